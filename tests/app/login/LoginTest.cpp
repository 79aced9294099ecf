// From the login screen to the queue, against the real devstack (web API,
// status server) and a real SMTP server: admissions, every refusal, the
// expired plan and out-of-hours messages, the busy countdown, the queue.

#include "app/support/GatewaySessaoNula.h"
#include "app/support/JanelaTeste.h"
#include "app/Tema.h"
#include "services/F_Funcoes_Simples.h"
#include "support/DevstackProcess.h"
#include "support/SmtpServer.h"

#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>

using namespace guiteste;
using testsupport::DevstackProcess;
using testsupport::SmtpServer;

namespace {

class LoginTest : public ::testing::Test
{
protected:
    // Each test gets its own devstack. The window environment is built from that devstack's client
    // configuration, so the window talks to it.
    void SetUp() override
    {
        app();
        devstack = std::make_unique<DevstackProcess>();
        ASSERT_TRUE(devstack->ok()) << "devstack did not start";
        ambiente = std::make_unique<AmbienteJanela>(devstack->clientConfig());
    }

    // The window is released before the devstack it talks to is stopped.
    void TearDown() override
    {
        janela.reset();
        devstack.reset();
    }

    // Starts the window through the version check to the login screen.
    void abrir(const QStringList &args = {"/opt/suvento/suvento"})
    {
        janela = ambiente->janela(args);
        // These tests stop at the queue without a gateway (GatewayTest has one).
        janela->setPClient(std::make_unique<TGatewaySessaoNula>());
        janela->activateWindow();
        // Runs the version check; the tests expect it to end on the LOGIN screen when the devstack
        // answers.
        janela->UPDATE_Verificar();
    }

    void entrar(const QString &id, const QString &cnpj) { guiteste::entrar(*janela, id, cnpj); }

    void configurarEmail(int porta)
    {
        // Points the devstack's mail sending at a local SMTP server on porta, without
        // authentication.
        QJsonObject o{{"host", "127.0.0.1"}, {"port", porta}, {"auth", 0}, {"from", "suporte@suvento.test"}};
        devstack->control("POST", "mail", o);
    }

    QString suporteTxt() const
    {
        // Read as Latin-1; empty when the file does not exist.
        QFile f(ambiente->temp + "/SUPORTE.TXT");
        return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QString();
    }

    QJsonObject cliente(const QString &id) const
    {
        // Looks through the devstack's client list for the id. An empty object when none matches,
        // so value("polls") then reads as 0.
        for (const QJsonValue &v : devstack->list("clients"))
            if (v.toObject().value("id").toString() == id)
                return v.toObject();
        return {};
    }

    std::unique_ptr<DevstackProcess> devstack;
    std::unique_ptr<AmbienteJanela> ambiente;
    std::unique_ptr<TfrmPrincipal> janela;
};

TEST_F(LoginTest, AdmittedCustomerWaitsInTheQueueThatTheStatusServerReports)
{
    abrir();
    EXPECT_EQ(janela->Tela_Atual(), "LOGIN");
    fotografar(janela.get(), "fluxo_LOGIN");
    entrar("DEMO0001", "11.222.333/0001-81");
    ASSERT_EQ(janela->Tela_Atual(), "FILA") << janela->lblErro_Mensagem->text().toStdString();
    EXPECT_EQ(janela->btnAcessar->text(), "Clique aqui para acessar");
    EXPECT_EQ(janela->FCompanyName, "Padaria Pão Quente Ltda");
    EXPECT_EQ(janela->FCustomerID, "DEMO0001");
    EXPECT_EQ(janela->FHost, "127.0.0.1");
    EXPECT_EQ(janela->FStatusPort.toInt(), devstack->statusPort());
    // Only the length of the gateway port is pinned: five characters.
    EXPECT_EQ(janela->FGatewayPort.size(), 5);

    // The gateway session got its settings and was switched on.
    const TGatewayConfig g = janela->PClient()->Configuracao();
    EXPECT_TRUE(janela->PClient()->Active());
    EXPECT_EQ(g.GateAddr, "127.0.0.1");
    // Fields are joined by '|' with a trailing '|', and the computer name comes from the window
    // itself.
    EXPECT_EQ(g.LoginUserName, "USUARIO|DEMO0001|Padaria Pão Quente Ltda|" + janela->FComputerName + "|");
    EXPECT_EQ(g.LoginPassword, "Padaria Pão Quente Ltda-#-" + janela->FComputerName);
    EXPECT_EQ(g.RetryOtherCalls, 10);
    EXPECT_EQ(g.DataEncrypt, 16);
    EXPECT_EQ(g.Gate_Timeout, 60);

    // The login was remembered.
    CONFIG_Abrir(ambiente->temp + "/SUPORTE.TXT");
    EXPECT_EQ(CONFIG_Ler("LOGIN", "USUARIO ID"), "DEMO0001");
    EXPECT_EQ(CONFIG_Ler("LOGIN", "USUARIO CNPJ"), "11.222.333/0001-81");

    // The polling thread reports the position the status server gives.
    ASSERT_TRUE(esperar([&] { return cliente("DEMO0001").value("polls").toInt() > 0; }));
    devstack->control("POST", "queue", QJsonObject{{"id", "DEMO0001"}, {"position", 7}});
    // The position is shown zero-padded to three digits: 7 becomes "007", 12 becomes "012".
    EXPECT_TRUE(esperar([&] { return janela->lblFila_Numero->text() == "007"; }));
    fotografar(janela.get(), "fluxo_FILA");
    devstack->control("POST", "queue", QJsonObject{{"id", "DEMO0001"}, {"position", 12}});
    EXPECT_TRUE(esperar([&] { return janela->lblFila_Numero->text() == "012"; }));
    devstack->control("POST", "attended", QJsonObject{{"id", "DEMO0001"}, {"by", "OPERADOR1"}});
    EXPECT_TRUE(esperar([&] { return janela->FAttendedBy.get() == "OPERADOR1"; }));

    // Cancel: back to the login, everything stopped.
    QTest::mouseClick(janela->btnFila_Cancelar, Qt::LeftButton);
    EXPECT_EQ(janela->Tela_Atual(), "LOGIN");
    EXPECT_FALSE(janela->PClient()->Active());
    EXPECT_FALSE(janela->FThreadRunning());
    EXPECT_FALSE(janela->tmrFila->isActive());
    EXPECT_TRUE(janela->btnFechar->isVisible());
    EXPECT_FALSE(janela->Encerrado());
}

TEST_F(LoginTest, RefusalsShowTheirMessageAndKeepTheStoredLogin)
{
    // falhaRecurso names a devstack resource to fault and falha the reply it returns instead. An
    // empty mensagem means only the "Não foi possível conectar ao servidor: " prefix is checked.
    struct Caso
    {
        QString id, cnpj;
        QString falhaRecurso;
        QJsonObject falha;
        QString titulo, mensagem;
    };
    const QList<Caso> casos = {
        {"DEMO0003", "11.444.777/0001-61", {}, {}, "Erro na autorização !!!",
         "O ID DEMO0003 não está habilitado para permitir conexões de suporte."},
        {"DEMO0004", "52.998.224/0001-38", {}, {}, "Erro na autorização !!!",
         "O servidor configurado para o ID DEMO0004 está bloqueado."},
        {"DEMO0001", "52.998.224/0001-38", {}, {}, "Erro na autorização !!!",
         "O ID ou CNPJ digitados não foram encontrados no servidor de suporte."},
        {"DEMO0001", "11.222.333/0001-81", "aux2_ler",
         QJsonObject{{"status", 500}, {"body", "Serviço em manutenção"}, {"content_type", "text/plain"}},
         "Erro na autorização !!!", "Não foi possível comunicar: Serviço em manutenção"},
        {"DEMO0001", "11.222.333/0001-81", "quimo_servidor",
         QJsonObject{{"status", 200},
                     {"body", "{\"RETORNO_Tipo\":\"ERRO\",\"RETORNO_Mensagem\":\"Cliente bloqueado pelo financeiro\"}"},
                     {"content_type", "application/json"}},
         "Erro na autorização !!!", "Cliente bloqueado pelo financeiro"},
        {"DEMO0001", "11.222.333/0001-81", "info_servidor_email",
         QJsonObject{{"status", 200}, {"body", "<html>proxy</html>"}, {"content_type", "text/html"}},
         "Erro de comunicação !!!", ""},
        {"DEMO0001", "11.222.333/0001-81", "quimo_servidor",
         QJsonObject{{"status", 200},
                     {"body", "{\"RETORNO_Tipo\":\"OK\",\"RETORNO_Mensagem\":\"\",\"RETORNO_Dados\":{\"host_ip\":\"x\"}}"},
                     {"content_type", "application/json"}},
         "Erro de comunicação !!!", ""},
    };
    // A stored login is written first; each refusal must leave the file byte for byte as it was.
    CONFIG_Abrir(ambiente->temp + "/SUPORTE.TXT");
    CONFIG_Gravar("LOGIN", "USUARIO ID", "ANTES001");
    CONFIG_Salvar();
    const QString antes = suporteTxt();
    abrir();
    int n = 0;
    for (const Caso &c : casos) {
        SCOPED_TRACE((c.id + " " + c.falhaRecurso).toStdString());
        // A fault is set only for rows that name a resource, and it is cleared after the row, so
        // it cannot leak into the next row.
        if (!c.falhaRecurso.isEmpty()) {
            QJsonObject f = c.falha;
            f.insert("resource", c.falhaRecurso);
            devstack->control("POST", "fault", f);
        }
        entrar(c.id, c.cnpj);
        EXPECT_EQ(janela->Tela_Atual(), "ERRO");
        EXPECT_EQ(janela->lblErro_Titulo->text(), c.titulo);
        if (c.mensagem.isEmpty())
            EXPECT_TRUE(janela->lblErro_Mensagem->text().startsWith("Não foi possível conectar ao servidor: "))
                << janela->lblErro_Mensagem->text().toStdString();
        else
            EXPECT_EQ(janela->lblErro_Mensagem->text(), c.mensagem);
        EXPECT_TRUE(janela->btnErro_Botao->isVisible());
        EXPECT_EQ(janela->btnErro_Botao->text(), "Voltar");
        EXPECT_EQ(suporteTxt(), antes);
        // n numbers the snapshots, one per row.
        fotografar(janela.get(), QStringLiteral("fluxo_ERRO_%1").arg(++n));
        if (!c.falhaRecurso.isEmpty())
            devstack->control("POST", "fault", QJsonObject{{"resource", c.falhaRecurso}, {"clear", true}});
        QTest::mouseClick(janela->btnErro_Botao, Qt::LeftButton);
        // ASSERT because the next row types into the login screen.
        ASSERT_EQ(janela->Tela_Atual(), "LOGIN");
    }
}

// Both numbers fail their check digits: the first as a CPF, the second as a CNPJ.
TEST_F(LoginTest, RefusedCpfOrCnpjNeverReachesTheApiHoweverQuickTheTap)
{
    // A number refused for its check digit, then a tap on the button with
    // press and release back to back (as a touchpad sends them): nothing
    // leaves for the web API and the refusal stays on show.
    const QString numeros[] = {"12345678900", "11222333000182"};
    abrir();
    ASSERT_EQ(janela->Tela_Atual(), "LOGIN");
    // The request count before the taps. It must not grow after any of them.
    const qsizetype pedidos = devstack->list("requests").size();
    for (const QString &numero : numeros) {
        SCOPED_TRACE(numero.toStdString());
        janela->edtID->setFocus();
        janela->edtID->setText("DEMO0002");
        janela->edtCNPJ->setFocus();
        // The focus change is awaited because setFocus need not take effect at once.
        ASSERT_TRUE(esperar([&] { return janela->edtCNPJ->hasFocus(); }));
        janela->edtCNPJ->clear();
        QTest::keyClicks(janela->edtCNPJ, numero);
        QTest::mouseClick(janela->btnAcessar, Qt::LeftButton);
        EXPECT_EQ(janela->Tela_Atual(), "LOGIN");
        // The CNPJ frame turning Tema::Rosa is the visible refusal, and the typed number stays in
        // the field.
        EXPECT_EQ(janela->frmCNPJ->Cor(), Tema::Rosa);
        EXPECT_EQ(janela->edtCNPJ->text(), numero);
        EXPECT_TRUE(esperar([&] { return janela->edtCNPJ->hasFocus(); }));
        EXPECT_EQ(janela->btnAcessar->text(), "Clique aqui para acessar");
        EXPECT_EQ(devstack->list("requests").size(), pedidos);
    }
}

TEST_F(LoginTest, UnreachableApiShowsTheCommunicationError)
{
    // A new environment whose API is loopback port 1, so both the version check and the login fail
    // to connect. The devstack from SetUp is not used by this window.
    ambiente = std::make_unique<AmbienteJanela>("[api]\nbase_url = https://127.0.0.1:1/\n");
    janela = ambiente->janela();
    janela->UPDATE_Verificar();
    EXPECT_EQ(janela->Tela_Atual(), "ERRO");
    EXPECT_EQ(janela->lblErro_Titulo->text(), "Erro na atualização !!!");
    EXPECT_TRUE(janela->lblErro_Mensagem->text().startsWith("Não foi possível co"));
    // Back from a failed version check still leads to the login. The login attempt then fails with
    // a communication error.
    QTest::mouseClick(janela->btnErro_Botao, Qt::LeftButton);
    EXPECT_EQ(janela->Tela_Atual(), "LOGIN");
    entrar("DEMO0001", "11.222.333/0001-81");
    EXPECT_EQ(janela->Tela_Atual(), "ERRO");
    EXPECT_EQ(janela->lblErro_Titulo->text(), "Erro de comunicação !!!");
}

TEST_F(LoginTest, ExpiredPlanOffersRenewalByMail)
{
    SmtpServer smtp;
    ASSERT_GT(smtp.port(), 0);
    configurarEmail(smtp.port());
    abrir();
    entrar("DEMO0002", "123.456.789-09");
    // DEMO0002 with this CPF is the devstack's expired plan.
    ASSERT_EQ(janela->Tela_Atual(), "EXPIRADO");
    EXPECT_TRUE(janela->lblExpirado_Periodo->text().startsWith("de " + janela->FPlanStart + " a "));
    EXPECT_TRUE(janela->grpExpirado_Oferta->isVisible());
    EXPECT_FALSE(janela->grpExpirado_Enviado->isVisible());
    // An expired plan does not store the login.
    EXPECT_TRUE(suporteTxt().isEmpty());  // not remembered
    fotografar(janela.get(), "fluxo_EXPIRADO");

    QTest::mouseClick(janela->btnExpirado_Enviar, Qt::LeftButton);
    EXPECT_FALSE(janela->grpExpirado_Oferta->isVisible());
    EXPECT_TRUE(janela->grpExpirado_Enviado->isVisible());
    EXPECT_TRUE(mostra(janela->pnlExpirado, "Solicitação enviada !"));
    EXPECT_TRUE(janela->btnFechar->isEnabled());
    // The button keeps its offer text after sending; only the panels switch.
    EXPECT_EQ(janela->btnExpirado_Enviar->text(), "Enviar solicitação de renovação ?");
    fotografar(janela.get(), "fluxo_EXPIRADO_enviado");

    ASSERT_TRUE(esperar([&] { return smtp.messages().size() == 1; }));
    const QByteArray m = smtp.messages().first();
    // The envelope recipient is the same address configured as the sender above.
    EXPECT_EQ(smtp.meta(1).value("rcpt_tos").toArray(), QJsonArray{"suporte@suvento.test"});
    EXPECT_TRUE(m.contains("text/html"));
    EXPECT_TRUE(m.contains("<p>SUVENTO - Solicitacao de renovacao<br><br>Empresa .: "));
    EXPECT_TRUE(m.contains("<br>ID ......: DEMO0002<br>Plano ...: "));
    // The period line is built from the window's plan start and end and compared as Latin-1 bytes
    // of the message.
    EXPECT_TRUE(m.contains(("Periodo .: " + janela->FPlanStart + " - " + janela->FPlanEnd + "<br>").toLatin1()));
    EXPECT_TRUE(m.contains("<title>Solicitacao Norvalis</title>"));
}

TEST_F(LoginTest, OutOfHoursSendsAMessageToTheTeam)
{
    SmtpServer smtp;
    ASSERT_GT(smtp.port(), 0);
    configurarEmail(smtp.port());
    // open = 0 makes the status server report the service closed, which leads to the out-of-hours
    // screen.
    devstack->control("POST", "status", QJsonObject{{"open", 0}, {"online", 3}});
    abrir();
    entrar("DEMO0001", "11.222.333/0001-81");
    ASSERT_EQ(janela->Tela_Atual(), "FORAHORARIO");
    EXPECT_EQ(janela->lblForaHorario_Mensagem->text(),
              "Nosso atendimento funciona de segunda a sexta-feira, das 08h às 18h.");
    // Send stays disabled until the message box has text, and is enabled after typing.
    EXPECT_FALSE(janela->btnForaHorario_Mensagem->isEnabled());
    // Out of hours, the gateway session is never switched on.
    EXPECT_FALSE(janela->PClient()->Active());
    ASSERT_TRUE(esperar([&] { return janela->mmForaHorario_Mensagem->hasFocus(); }));
    QTest::keyClicks(janela->mmForaHorario_Mensagem, "Preciso de ajuda com a nota fiscal");
    EXPECT_TRUE(janela->btnForaHorario_Mensagem->isEnabled());
    QTest::mouseClick(janela->btnForaHorario_Mensagem, Qt::LeftButton);
    EXPECT_FALSE(janela->mmForaHorario_Mensagem->isVisible());
    EXPECT_FALSE(janela->btnForaHorario_Mensagem->isVisible());
    EXPECT_TRUE(janela->grpForaHorario_Enviado->isVisible());
    EXPECT_TRUE(mostra(janela->pnlForaHorario, "Mensagem enviada !"));
    fotografar(janela.get(), "fluxo_FORAHORARIO_enviado");

    ASSERT_TRUE(esperar([&] { return smtp.messages().size() == 1; }));
    const QByteArray m = smtp.messages().first();
    // Unlike the renewal mail, this one is plain text with CRLF line ends.
    EXPECT_TRUE(m.contains("text/plain"));
    EXPECT_TRUE(m.contains("SUVENTO - Mensagem para o suporte\r\n\r\nEmpresa .: "));
    EXPECT_TRUE(m.contains("\r\nCNPJ.....: 11.222.333/0001-81\r\nID ......: DEMO0001\r\nPlano ...: "));
    EXPECT_TRUE(m.contains("\r\n\r\nMensagem : Preciso de ajuda com a nota fiscal\r\n"));
}

TEST_F(LoginTest, BusyServiceCountsDownAndRetries)
{
    // Eleven online against a limit of ten sends the customer to the busy screen. There the close
    // button is hidden until the queue is reached.
    devstack->control("POST", "status", QJsonObject{{"online", 11}});  // limit 10
    abrir();
    entrar("DEMO0001", "11.222.333/0001-81");
    ASSERT_EQ(janela->Tela_Atual(), "MAXIMO");
    EXPECT_FALSE(janela->btnFechar->isVisible());
    fotografar(janela.get(), "fluxo_MAXIMO");
    // vistos gathers each distinct countdown text, starting with the one on show.
    QStringList vistos{janela->lblMaximo_Tempo->text()};
    // As many customers as the limit still pass: the retry reaches the queue.
    devstack->control("POST", "status", QJsonObject{{"online", 10}});
    ASSERT_TRUE(esperar([&] {
        const QString t = janela->lblMaximo_Tempo->text();
        if (vistos.last() != t)
            vistos << t;
        return janela->Tela_Atual() == "FILA";
    }));
    // The countdown must step once through every second from 00:05 to 00:00 before the retry
    // reaches the queue.
    EXPECT_EQ(vistos, QStringList({"00:05", "00:04", "00:03", "00:02", "00:01", "00:00"}));
    EXPECT_TRUE(janela->btnFechar->isVisible());
    EXPECT_TRUE(janela->PClient()->Active());
}

TEST_F(LoginTest, RemoteAccessStateAndAnswerTravelThroughTheStatusServer)
{
    abrir();
    entrar("DEMO0001", "11.222.333/0001-81");
    ASSERT_EQ(janela->Tela_Atual(), "FILA");
    devstack->control("POST", "desktop", QJsonObject{{"id", "DEMO0001"}, {"state", "TALVEZ"}});
    ASSERT_TRUE(esperar([&] { return janela->FDesktopState.get() == "TALVEZ"; }));

    // The customer's answer goes out once, as ASCII ("?" for the rest).
    janela->FConsentAnswer.set("SIM");
    // Every non-ASCII character becomes '?': "Pão" becomes "P?o", and the computer name is treated
    // the same. OPERADOR is empty because no operator attended.
    const QString esperado = "COMANDO=DESKTOP_SIM|ID=DEMO0001|NOME=Padaria P?o Quente Ltda|COMPUTADOR="
        + QString(janela->FComputerName).replace(QRegularExpression("[^\\x00-\\x7f]"), "?")
        + "|OPERADOR=|";
    ASSERT_TRUE(esperar([&] { return janela->FConsentAnswer.get().isEmpty(); }));
    const QJsonArray comandos = devstack->list("commands");
    // Exactly one command is recorded, so the answer went out once even though polling continued.
    ASSERT_EQ(comandos.size(), 1);
    EXPECT_EQ(comandos.at(0).toString(), esperado);
    // The server now reports the answer back as the state.
    EXPECT_TRUE(esperar([&] { return janela->FDesktopState.get() == "SIM"; }));
}

TEST_F(LoginTest, ServerEndingTheCallInTheQueueEndsTheProgram)
{
    abrir();
    entrar("DEMO0001", "11.222.333/0001-81");
    ASSERT_EQ(janela->Tela_Atual(), "FILA");
    ASSERT_TRUE(esperar([&] { return cliente("DEMO0001").value("polls").toInt() > 0; }));
    devstack->control("POST", "end", QJsonObject{{"id", "DEMO0001"}});
    // An end request from the status server ends the program and switches the gateway session off.
    EXPECT_TRUE(esperar([&] { return janela->Encerrado(); }));
    EXPECT_FALSE(janela->PClient()->Active());
}

TEST_F(LoginTest, GatewayErrorsReconnectOrReturnToTheLogin)
{
    abrir();
    entrar("DEMO0001", "11.222.333/0001-81");
    ASSERT_EQ(janela->Tela_Atual(), "FILA");
    // The cast holds because abrir gave the window a TGatewaySessaoNula.
    auto *sessao = static_cast<TGatewaySessaoNula *>(janela->PClient());
    // Activations before the error, to count the reconnect that follows.
    const int ativacoes = sessao->Ativacoes();

    // A passing error only logs in again (handled once the connection's
    // thread that raised it was let go).
    sessao->OnError("Connection reset by peer");
    EXPECT_TRUE(esperar([&] { return sessao->Ativacoes() == ativacoes + 1; }));
    EXPECT_EQ(janela->Tela_Atual(), "FILA");

    // A lost gateway ends the call with the connection error.
    sessao->OnError("Unable to connect to the Gateway");
    ASSERT_TRUE(esperar([&] { return janela->Tela_Atual() == "ERRO"; }));
    EXPECT_EQ(janela->lblErro_Mensagem->text(), "A conexão caiu: verifique sua conexão de internet !");
    EXPECT_EQ(janela->btnErro_Botao->text(), "Conectar novamente");
    EXPECT_FALSE(janela->FThreadRunning());
    EXPECT_FALSE(sessao->Active());
    fotografar(janela.get(), "fluxo_ERRO_gateway");
    QTest::mouseClick(janela->btnErro_Botao, Qt::LeftButton);
    EXPECT_EQ(janela->Tela_Atual(), "LOGIN");

    // A fatal error goes straight back to the login.
    entrar("DEMO0001", "11.222.333/0001-81");
    ASSERT_EQ(janela->Tela_Atual(), "FILA");
    sessao = static_cast<TGatewaySessaoNula *>(janela->PClient());
    sessao->OnFatalError();
    EXPECT_TRUE(esperar([&] { return janela->Tela_Atual() == "LOGIN"; }));
    EXPECT_FALSE(sessao->Active());
}

TEST_F(LoginTest, TemporaryIdsSkipTheCompanyAndEndOnCancel)
{
    CONFIG_Abrir(ambiente->temp + "/SUPORTE.TXT");
    CONFIG_Gravar("LOGIN", "USUARIO ID", "ANTES001");
    CONFIG_Salvar();
    const QString antes = suporteTxt();
    // -D asks for a temporary id: the window goes straight to the queue, with no company lookup
    // and no stored login.
    abrir({"/opt/suvento/suvento", "-D"});
    ASSERT_EQ(janela->Tela_Atual(), "FILA") << janela->lblErro_Mensagem->text().toStdString();
    EXPECT_TRUE(janela->FCustomerID.startsWith("TMP"));
    EXPECT_EQ(janela->FCompanyName, "PRIMEIRO ACESSO DO CLIENTE");
    EXPECT_TRUE(janela->FCompanyCNPJ.isEmpty());
    EXPECT_EQ(suporteTxt(), antes);
    bool leuEmpresa = false;
    // Scans every request the devstack logged for a company lookup.
    for (const QJsonValue &v : devstack->list("requests"))
        leuEmpresa |= v.toObject().value("resource").toString() == "aux2_ler";
    EXPECT_FALSE(leuEmpresa);
    QTest::mouseClick(janela->btnFila_Cancelar, Qt::LeftButton);
    EXPECT_TRUE(janela->Encerrado());
}

// The id from -IDdemo0001 ends up upper-cased as DEMO0001.
TEST_F(LoginTest, AutomaticLoginWithoutCpfReachesTheQueue)
{
    abrir({"/opt/suvento/suvento", "-IDdemo0001"});
    ASSERT_EQ(janela->Tela_Atual(), "FILA") << janela->lblErro_Mensagem->text().toStdString();
    EXPECT_EQ(janela->FCustomerID, "DEMO0001");
    bool cnpjVazio = false;
    // Each matching request overwrites cnpjVazio, so the last company lookup decides. "cnpj=&" is
    // an empty cnpj field followed by another field.
    for (const QJsonValue &v : devstack->list("requests"))
        if (v.toObject().value("resource").toString() == "aux2_ler")
            cnpjVazio = v.toObject().value("body").toString().contains("cnpj=&");
    EXPECT_TRUE(cnpjVazio);
}

// Unlike -D, cancelling a -DEMO session returns to the login instead of ending the program.
TEST_F(LoginTest, DemonstrationIdReachesTheQueue)
{
    abrir({"/opt/suvento/suvento", "-DEMO", "-SIM"});
    ASSERT_EQ(janela->Tela_Atual(), "FILA") << janela->lblErro_Mensagem->text().toStdString();
    EXPECT_TRUE(janela->FCustomerID.startsWith("DEM"));
    EXPECT_EQ(janela->FCompanyName, "DEMONSTRACAO DO SISTEMA");
    EXPECT_TRUE(janela->edtCNPJ->text().isEmpty());
    QTest::mouseClick(janela->btnFila_Cancelar, Qt::LeftButton);
    EXPECT_EQ(janela->Tela_Atual(), "LOGIN");
}

// A status server of its own (tests/app/support/status_hostil.py) on an
// address of its own: the web API hands out its own status port, and the
// loopback address keeps that port free for this server.
class StatusHostil : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app();
        // bounded(1, 250) excludes 250, so both octets fall in 1 to 249.
        endereco = QStringLiteral("127.77.%1.%2")
                       .arg(QRandomGenerator::global()->bounded(1, 250))
                       .arg(QRandomGenerator::global()->bounded(1, 250));
        devstack = std::make_unique<DevstackProcess>();
        ASSERT_TRUE(devstack->ok());
        // The status port is read from the devstack's state, so the hostile server can listen on
        // that same port number at its own address.
        portaStatus = QString::number(
            QJsonDocument::fromJson(devstack->control("GET", "state").body).object().value("status_port").toInt());
        // Makes the web API hand out endereco as the server's address, steering the window's
        // status connection to the hostile server.
        devstack->control("POST", "server", QJsonObject{{"host_ip", endereco}});
    }

    // Starts the server with its replies; false when it did not come up.
    bool iniciar(QProcess &servidor, const QStringList &respostas)
    {
        // The script receives the address, the port, and then each reply in order.
        servidor.start(QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3",
                       QStringList{QStringLiteral(SUVENTO_SOURCE_DIR "/tests/app/support/status_hostil.py"), endereco,
                                   portaStatus}
                           + respostas);
        // The server counts as up once its announcement, read within 30 s, carries a port.
        return !testsupport::readAnnouncement(servidor, 30000).value("port").isEmpty();
    }

    // A window at the login of DEMO0001, its access button pressed.
    std::unique_ptr<TfrmPrincipal> entrar(AmbienteJanela &ambiente)
    {
        // The same steps as LoginTest's abrir and entrar, with the fields filled directly instead
        // of typed.
        auto janela = ambiente.janela();
        janela->setPClient(std::make_unique<TGatewaySessaoNula>());
        janela->UPDATE_Verificar();
        janela->edtID->setText("DEMO0001");
        janela->edtCNPJ->setText("11.222.333/0001-81");
        QTest::mouseClick(janela->btnAcessar, Qt::LeftButton);
        return janela;
    }

    QString endereco;
    QString portaStatus;
    std::unique_ptr<DevstackProcess> devstack;
};

TEST_F(StatusHostil, BadStatusRepliesEndOnTheErrorScreen)
{
    // noAr and status are the server's first two replies, "-" among them. mensagem is the prefix
    // the error text must start with.
    struct Caso
    {
        QString noAr, status, mensagem;
    };
    // "99999999999999999999" has 20 digits, more than a 64-bit integer can hold, and ends in the
    // same error as "abc".
    const Caso casos[] = {
        {"NAO", "OK|0|1", "Comando enviado com sucesso para o servidor, porém ele não respondeu."},
        {"-", "OK|0|1", "Retorno do erro: "},
        {"OK", "ERRO|x", "Comando enviado com sucesso para o servidor, porém a resposta veio incompleta."},
        {"OK", "OK|abc|1", "Retorno do erro: "},
        {"OK", "OK|99999999999999999999|1", "Retorno do erro: "},
        {"OK", "-", "Retorno do erro: "},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE((c.noAr + " / " + c.status).toStdString());
        QProcess hostil;
        ASSERT_TRUE(iniciar(hostil, {c.noAr, c.status}));
        // A new environment and window per row, since each row leaves the window on the error
        // screen.
        AmbienteJanela ambiente(devstack->clientConfig());
        auto janela = entrar(ambiente);
        EXPECT_EQ(janela->Tela_Atual(), "ERRO");
        EXPECT_EQ(janela->lblErro_Titulo->text(), "Erro na comunicação !!!");
        EXPECT_TRUE(janela->lblErro_Mensagem->text().startsWith(c.mensagem))
            << janela->lblErro_Mensagem->text().toStdString();
        EXPECT_FALSE(janela->PClient()->Active());
        // Killed each row so the next row's server can bind the same address and port.
        hostil.kill();
        hostil.waitForFinished(5000);
    }
}

// The polls against a server that keeps only to the lines: the markers of a
// reply in any order or missing, a reply without "OK|", a number that is
// not one.
TEST_F(StatusHostil, PollRepliesAreReadByTheirMarkersWhateverTheirOrder)
{
    QProcess servidor;
    // As many customers as the limit (10) still pass; a trailing "|" is
    // only one more separator.
    ASSERT_TRUE(iniciar(servidor, {"OK", "OK|10|2|", "AGUARDE"}));
    AmbienteJanela ambiente(devstack->clientConfig());
    auto janela = entrar(ambiente);
    ASSERT_EQ(janela->Tela_Atual(), "FILA") << janela->lblErro_Mensagem->text().toStdString();

    QStringList ouvidas;  // what the server printed, in order
    // Reads only whole lines the server has printed so far.
    auto ler = [&] {
        while (servidor.canReadLine())
            ouvidas << QString::fromLatin1(servidor.readLine()).trimmed();
    };
    auto contar = [&](const QString &inicio) {
        ler();
        return int(std::count_if(ouvidas.cbegin(), ouvidas.cend(), [&](const QString &l) { return l.startsWith(inicio); }));
    };
    // Hands the server its next reply and waits until a poll got it.
    auto responder = [&](const QString &resposta) {
        // Counts "reply set" lines before writing, so the wait below sees the acknowledgement for
        // this reply.
        const int definidas = contar("reply set");
        servidor.write((resposta + "\n").toLatin1());
        if (!esperar([&] { return contar("reply set") > definidas; }))
            return false;
        const int polls = contar("got INFO|");
        // Two more INFO polls than before, not one: the first may have started before the reply
        // was in place, so the second surely read it.
        return esperar([&] { return contar("got INFO|") > polls + 1; });
    };

    // The markers arrive in an order of their own, and ATENDIDOPOR keeps its comma and space.
    ASSERT_TRUE(responder("OK|ATENDIDOPOR=ANA SOUZA, BRUNO|DESKTOP=TALVEZ|FILA=7|"));
    EXPECT_TRUE(esperar([&] { return janela->lblFila_Numero->text() == "007"; }));
    EXPECT_EQ(janela->FDesktopState.get(), "TALVEZ");
    EXPECT_EQ(janela->FAttendedBy.get(), "ANA SOUZA, BRUNO");
    EXPECT_FALSE(janela->FEndRequested.load());
    const QString computador = QString(janela->FComputerName).replace(QRegularExpression("[^\\x00-\\x7f]"), "?");
    // Each poll sends INFO|id|computer|, with the computer name's non-ASCII characters replaced by
    // '?'.
    EXPECT_TRUE(ouvidas.contains("got INFO|DEMO0001|" + computador + "|")) << ouvidas.join('\n').toStdString();

    // Without "OK|" nothing is taken, and the polls go on.
    ASSERT_TRUE(responder("AGUARDE|FILA=3|ENCERRAR=1|DESKTOP=NAO|ATENDIDOPOR=X|"));
    // The position and desktop state from the last accepted reply remain.
    EXPECT_EQ(janela->FQueuePos.load(), 7);
    EXPECT_EQ(janela->FDesktopState.get(), "TALVEZ");
    EXPECT_FALSE(janela->FEndRequested.load());

    // Missing markers are empty values: position 0, no end, no request.
    ASSERT_TRUE(responder("OK|FILA=2|"));
    // Markers absent from an accepted reply reset their values: desktop state and attended-by
    // become empty.
    EXPECT_EQ(janela->FQueuePos.load(), 2);
    EXPECT_EQ(janela->FDesktopState.get(), "");
    EXPECT_EQ(janela->FAttendedBy.get(), "");
    EXPECT_FALSE(janela->FEndRequested.load());

    // A queue position that is not a number ends the polling: the thread
    // closes its connection; the queue screen and the gateway stay.
    const int fechadas = contar("closed");
    // Written directly instead of through responder, because no poll follows once the thread
    // closes its connection.
    servidor.write("OK|ENCERRAR=1|FILA=x|\n");
    ASSERT_TRUE(esperar([&] { return contar("closed") > fechadas; })) << ouvidas.join('\n').toStdString();
    EXPECT_EQ(janela->Tela_Atual(), "FILA");
    EXPECT_TRUE(janela->PClient()->Active());
    // ENCERRAR=1 was in the same reply but is not taken, because the bad position rejects that
    // reply.
    EXPECT_FALSE(janela->FEndRequested.load());
    servidor.kill();
    servidor.waitForFinished(5000);
}

TEST_F(LoginTest, StatusServerDownShowsNoAnswer)
{
    // The devstack runs without its status server and hands out status port 1.
    devstack = std::make_unique<DevstackProcess>(QStringList{"--no-status", "--status-port", "1"});
    ASSERT_TRUE(devstack->ok());
    ambiente = std::make_unique<AmbienteJanela>(devstack->clientConfig());
    abrir();
    entrar("DEMO0001", "11.222.333/0001-81");
    EXPECT_EQ(janela->Tela_Atual(), "ERRO");
    EXPECT_EQ(janela->lblErro_Titulo->text(), "Erro na comunicação !!!");
    const QString m = janela->lblErro_Mensagem->text();
    // Either message is accepted, depending on how the failed connection to port 1 is reported.
    EXPECT_TRUE(m == "Sem resposta do servidor de acesso"
                || m.startsWith("Não foi possível conectar, verifique sua conexão de internet."))
        << m.toStdString();
}

} // namespace
