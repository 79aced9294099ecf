// The end of a support call and the remote-access consent, with the real
// window against the real devstack (web API over HTTPS, status server) and
// the real gateway: the close button, the tray and the status server end
// the call, the history and the rating reach the web API (checked in what
// the devstack stored), the rating screens, a stalled web API, and the
// consent strip with the answer travelling through the status server.
//
// The conversation itself is opened by the chat module; here its opening is
// played by showing "CHAT", setting FChatStarted and filling the chat and
// file logs, as the conversation's handlers do.

#include "app/Consentimento.h"
#include "app/FimAtendimento.h"
#include "app/GatewaySessaoPortal.h"
#include "app/support/ClienteDemo.h"
#include "app/support/JanelaTeste.h"
#include "support/DevstackProcess.h"
#include "support/GatewayProcess.h"

#include <QRegularExpression>

using namespace guiteste;
using testsupport::DevstackProcess;
using testsupport::GatewayProcess;

namespace {

const QString kData = "05/03/2026";

// What a conversation leaves in its logs: headers, three-blank indents,
// characters that the form encoding must carry (& = + % ; quotes, accents,
// a character outside the BMP) and a trailing blank.
const QString kHistorico = QString::fromUtf8("Ana Souza (10:15):\r\n   Olá! Podemos começar?\r\n   100% & a=b+c; \"aspas\" "
                                             "<b>?</b>\r\n\r\nPadaria Pão Quente Ltda (10:16):\r\n   Sim, obrigado "
                                             "\xF0\x9F\x98\x80 ");
const QString kArquivos = QString::fromUtf8("ENVIADO: relatório final.pdf\r\nRECEBIDO: nota+fiscal&1.xml");

// One stored record: its fields as the devstack keeps them.
struct Registro
{
    QJsonObject campos;
};

class AtendimentoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app();
        // The gateway's folder goes under the program's own temporary
        // folder, not under one an earlier test's window has dropped.
        static const QByteArray tmpInicial = qgetenv("TMPDIR");
        if (tmpInicial.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", tmpInicial);
        gateway = std::make_unique<GatewayProcess>();
        ASSERT_TRUE(gateway->start()) << "suvento-gateway did not start";
        devstack = std::make_unique<DevstackProcess>(QStringList{"--date", kData, "--gateway-port",
                                                                 QString::number(gateway->port()), "--gateway-key",
                                                                 GatewayProcess::DataKey});
        ASSERT_TRUE(devstack->ok()) << "devstack did not start";
    }

    void TearDown() override
    {
        janela.reset();
        devstack.reset();
        gateway.reset();
    }

    // A window at the login; tempos shortens the upload's time limit.
    void abrir(const QStringList &args = {"/opt/suvento/suvento"}, TTempos tempos = AmbienteJanela::rapidos())
    {
        ambiente = std::make_unique<AmbienteJanela>(devstack->clientConfig());
        janela = ambiente->janela(args, tempos);
        janela->activateWindow();
        janela->UPDATE_Verificar();
        // Every way the program ends is recorded with what the web API had
        // stored by then.
        janela->OnEncerrar = [this] {
            historicosAoEncerrar = registros("history").size();
            ++encerramentos;
        };
    }

    // Logged in, polled by the status server and on the gateway.
    void naFila(const QStringList &args = {"/opt/suvento/suvento"}, TTempos tempos = AmbienteJanela::rapidos())
    {
        abrir(args, tempos);
        if (!args.join(' ').contains("-D"))
            entrar(*janela, kID, kCNPJ);
        ASSERT_EQ(janela->Tela_Atual(), "FILA") << janela->lblErro_Mensagem->text().toStdString();
        ASSERT_TRUE(esperar([&] { return janela->PClient()->Active(); }, 60000));
        ASSERT_TRUE(esperar([&] { return cliente(janela->FCustomerID).value("polls").toInt() > 0; }));
    }

    // The attendant opens the conversation; it leaves these logs.
    void conversaAberta()
    {
        devstack->control("POST", "attended", QJsonObject{{"id", janela->FCustomerID}, {"by", "ANA SOUZA, BRUNO"}});
        devstack->control("POST", "queue", QJsonObject{{"id", janela->FCustomerID}, {"position", 0}});
        ASSERT_TRUE(esperar([&] { return janela->FAttendedBy.get() == "ANA SOUZA, BRUNO"; }));
        janela->Tela_Exibir("CHAT");
        janela->FChatStarted = true;
        janela->FChatLogText = kHistorico;
        janela->FFileLog = kArquivos;
    }

    QJsonObject cliente(const QString &id) const
    {
        for (const QJsonValue &v : devstack->list("clients"))
            if (v.toObject().value("id").toString() == id)
                return v.toObject();
        return {};
    }

    // "suvento-devstack records history|ratings": what the web API stored.
    QList<Registro> registros(const QString &qual) const
    {
        QProcess p;
        p.start(DevstackProcess::program(),
                {"records", "--data", devstack->dataDir(), qual});
        EXPECT_TRUE(p.waitForFinished(30000));
        QList<Registro> lista;
        for (const QJsonValue &v : QJsonDocument::fromJson(p.readAllStandardOutput()).array())
            lista.append({v.toObject().value("fields").toObject()});
        return lista;
    }

    // The field names of the last request to a resource, in the order sent.
    QStringList ordemCampos(const QString &recurso) const
    {
        QStringList nomes;
        for (const QJsonValue &v : devstack->list("requests")) {
            if (v.toObject().value("resource").toString() != recurso)
                continue;
            nomes.clear();
            for (const QString &par : v.toObject().value("body").toString().split('&'))
                nomes << par.section('=', 0, 0);
        }
        return nomes;
    }

    void verHistorico(const Registro &r, const QString &protocolo) const
    {
        const QJsonObject &c = r.campos;
        EXPECT_EQ(c.size(), 10);  // every field but the token, which the API checked
        EXPECT_EQ(c.value("id").toString(), janela->FCustomerID);
        EXPECT_EQ(c.value("cnpj").toString(), janela->FTempID ? QString() : kCNPJ);
        EXPECT_EQ(c.value("servidor").toString(), "4");
        EXPECT_EQ(c.value("data_inicio").toString(), kData);
        EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d$").match(c.value("hora_inicio").toString()).hasMatch())
            << c.value("hora_inicio").toString().toStdString();
        EXPECT_EQ(c.value("computador").toString(), cliente(janela->FCustomerID).value("computer").toString());
        EXPECT_EQ(c.value("protocolo").toString(), protocolo);
        EXPECT_EQ(c.value("operadores").toString(), "ANA SOUZA, BRUNO");
        EXPECT_EQ(c.value("historico").toString().toUtf8(), kHistorico.toUtf8());
        EXPECT_EQ(c.value("arquivos").toString().toUtf8(), kArquivos.toUtf8());
        EXPECT_EQ(ordemCampos("quimo_salvar_historico"),
                  QStringList({"id", "cnpj", "token", "servidor", "data_inicio", "hora_inicio", "computador",
                               "protocolo", "operadores", "historico", "arquivos"}));
    }

    void verAvaliacao(const Registro &r, const QString &protocolo, const QString &nota, const QString &mensagem) const
    {
        const QJsonObject &c = r.campos;
        EXPECT_EQ(c.size(), 7);
        EXPECT_EQ(c.value("id").toString(), kID);
        EXPECT_EQ(c.value("cnpj").toString(), kCNPJ);
        EXPECT_EQ(c.value("protocolo").toString(), protocolo);
        EXPECT_EQ(c.value("tipo").toString(), "2017");
        EXPECT_EQ(c.value("computador").toString(), cliente(kID).value("computer").toString());
        EXPECT_EQ(c.value("avaliacao").toString(), nota);
        EXPECT_EQ(c.value("mensagem").toString().toUtf8(), mensagem.toUtf8());
        EXPECT_EQ(ordemCampos("quimo_salvar_avaliacao"),
                  QStringList({"id", "cnpj", "token", "protocolo", "tipo", "computador", "avaliacao", "mensagem"}));
    }

    std::unique_ptr<GatewayProcess> gateway;
    std::unique_ptr<DevstackProcess> devstack;
    std::unique_ptr<AmbienteJanela> ambiente;
    std::unique_ptr<TfrmPrincipal> janela;
    int encerramentos = 0;
    qsizetype historicosAoEncerrar = -1;
};

TEST_F(AtendimentoTest, CloseButtonStoresTheHistoryOnceAndAsksForTheRating)
{
    naFila();
    conversaAberta();
    fotografar(janela.get(), "atendimento_CHAT");
    QTest::mouseClick(janela->btnFechar, Qt::LeftButton);

    // The call has stopped: gateway left, polling ended.
    ASSERT_EQ(janela->Tela_Atual(), "QUERAVALIAR");
    EXPECT_FALSE(janela->PClient()->Active());
    EXPECT_FALSE(janela->FThreadRunning());
    EXPECT_FALSE(janela->tmrEncerrar->isActive());
    EXPECT_TRUE(janela->FimAtendimento()->FHistorySaved);
    EXPECT_EQ(janela->lblAguarde_Mensagem->text(), "Desconectando do servidor.");
    EXPECT_TRUE(mostra(janela->pnlAvaliacao0, "Você quer avaliar esse atendimento ?"));
    EXPECT_EQ(janela->btnAvaliarSim->text(), "Avaliar o atendimento ?");
    EXPECT_EQ(janela->btnAvaliarNao->text(), "Não, obrigado - pode concluir !");
    fotografar(janela.get(), "atendimento_QUERAVALIAR");
    const QList<Registro> historicos = registros("history");
    ASSERT_EQ(historicos.size(), 1);
    verHistorico(historicos.first(), "00000001");

    // The tray's exit there ends the program without a second upload.
    janela->mmTerminar->trigger();
    EXPECT_TRUE(janela->Encerrado());
    EXPECT_EQ(encerramentos, 1);
    EXPECT_EQ(registros("history").size(), 1);
    EXPECT_TRUE(registros("ratings").isEmpty());
}

TEST_F(AtendimentoTest, RatingScreensSendWhatThePersonChose)
{
    struct Caso
    {
        const char *nome;
        std::function<void(TfrmPrincipal &)> escolher;
        QString nota, mensagem;  // empty nota: nothing sent
    };
    auto pesquisa = [](TButtonPNG *TfrmPrincipal::*botao) {
        return [botao](TfrmPrincipal &j) {
            QTest::mouseClick(j.btnAvaliarSim, Qt::LeftButton);
            QTest::mouseClick(j.btnNegativo, Qt::LeftButton);
            EXPECT_EQ(j.Tela_Atual(), "PESQUISA");
            EXPECT_EQ(j.FimAtendimento()->FRating, 1);
            QTest::mouseClick(j.*botao, Qt::LeftButton);
        };
    };
    const QList<Caso> casos = {
        {"positive",
         [](TfrmPrincipal &j) {
             QTest::mouseClick(j.btnAvaliarSim, Qt::LeftButton);
             EXPECT_EQ(j.Tela_Atual(), "AVALIAR");
             EXPECT_EQ(j.FimAtendimento()->FRating, -1);
             EXPECT_FALSE(j.tmrDesktop->isActive());
             fotografar(&j, "atendimento_AVALIAR");
             QTest::mouseClick(j.btnPositivo, Qt::LeftButton);
         },
         "NOTA 05", "Atendimento excelente"},
        {"first reason, trailing blank kept", pesquisa(&TfrmPrincipal::btnPesquisa1), "NOTA 01", "Fui mal atendido "},
        {"second reason", pesquisa(&TfrmPrincipal::btnPesquisa2), "NOTA 01", "A conexão caiu ou está ruim"},
        {"third reason", pesquisa(&TfrmPrincipal::btnPesquisa3), "NOTA 01", "Preciso de outro recurso no sistema"},
        {"close without rating", pesquisa(&TfrmPrincipal::btnPesquisa5), "", ""},
        {"no, thanks", [](TfrmPrincipal &j) { QTest::mouseClick(j.btnAvaliarNao, Qt::LeftButton); }, "", ""},
    };
    int protocolo = 0;
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nome);
        encerramentos = 0;
        naFila();
        ++protocolo;
        conversaAberta();
        QTest::mouseClick(janela->btnFechar, Qt::LeftButton);
        ASSERT_EQ(janela->Tela_Atual(), "QUERAVALIAR");
        const qsizetype antes = registros("ratings").size();
        c.escolher(*janela);
        EXPECT_TRUE(janela->Encerrado());
        EXPECT_EQ(encerramentos, 1);
        const QList<Registro> avaliacoes = registros("ratings");
        if (c.nota.isEmpty()) {
            EXPECT_EQ(avaliacoes.size(), antes);
        } else {
            ASSERT_EQ(avaliacoes.size(), antes + 1);
            verAvaliacao(avaliacoes.last(), QStringLiteral("%1").arg(protocolo, 8, 10, QChar('0')), c.nota, c.mensagem);
        }
        EXPECT_EQ(registros("history").size(), protocolo);
        janela.reset();
    }
}

TEST_F(AtendimentoTest, StatusServerEndingTheConversationLeadsThroughTheRatingToTheRecords)
{
    naFila();
    conversaAberta();
    devstack->control("POST", "end", QJsonObject{{"id", kID}});
    ASSERT_TRUE(esperar([&] { return janela->Tela_Atual() == "QUERAVALIAR"; }, 60000));
    EXPECT_FALSE(janela->tmrEncerrar->isActive());
    EXPECT_FALSE(janela->PClient()->Active());
    EXPECT_FALSE(janela->FThreadRunning());
    ASSERT_EQ(registros("history").size(), 1);
    verHistorico(registros("history").first(), "00000001");

    QTest::mouseClick(janela->btnAvaliarSim, Qt::LeftButton);
    QTest::mouseClick(janela->btnNegativo, Qt::LeftButton);
    ASSERT_EQ(janela->Tela_Atual(), "PESQUISA");
    EXPECT_TRUE(mostra(janela->pnlAvaliacao2, "Escolha um dos motivos abaixo  :("));
    fotografar(janela.get(), "atendimento_PESQUISA");
    QTest::mouseClick(janela->btnPesquisa2, Qt::LeftButton);
    EXPECT_TRUE(janela->Encerrado());
    const QList<Registro> avaliacoes = registros("ratings");
    ASSERT_EQ(avaliacoes.size(), 1);
    verAvaliacao(avaliacoes.first(), "00000001", "NOTA 01", "A conexão caiu ou está ruim");
    EXPECT_EQ(registros("history").size(), 1);
}

TEST_F(AtendimentoTest, StatusServerEndingTheCallInTheQueueEndsWithoutRecords)
{
    naFila();
    devstack->control("POST", "end", QJsonObject{{"id", kID}});
    ASSERT_TRUE(esperar([&] { return janela->Encerrado(); }, 60000));
    EXPECT_FALSE(janela->PClient()->Active());
    EXPECT_TRUE(registros("history").isEmpty());
    EXPECT_TRUE(registros("ratings").isEmpty());
}

TEST_F(AtendimentoTest, TemporaryIdGetsNoRatingScreen)
{
    // Ended by the status server: the history is stored and the wait screen
    // stays; closing then ends without a second upload.
    naFila({"/opt/suvento/suvento", "-D"});
    conversaAberta();
    devstack->control("POST", "end", QJsonObject{{"id", janela->FCustomerID}});
    ASSERT_TRUE(esperar([&] { return janela->FimAtendimento()->FHistorySaved; }, 60000));
    EXPECT_TRUE(esperar([&] { return !janela->tmrEncerrar->isActive(); }));
    EXPECT_EQ(janela->Tela_Atual(), "AGUARDE");
    EXPECT_TRUE(mostra(janela->pnlAguarde, "Desconectando do servidor."));
    fotografar(janela.get(), "atendimento_AGUARDE_temporario");
    ASSERT_EQ(registros("history").size(), 1);
    verHistorico(registros("history").first(), "00000001");
    QTest::mouseClick(janela->btnFechar, Qt::LeftButton);
    EXPECT_TRUE(janela->Encerrado());
    EXPECT_EQ(registros("history").size(), 1);
    janela.reset();

    // The close button stores the history and ends; the tray ends without it.
    naFila({"/opt/suvento/suvento", "-D"});
    conversaAberta();
    QTest::mouseClick(janela->btnFechar, Qt::LeftButton);
    EXPECT_TRUE(janela->Encerrado());
    EXPECT_EQ(registros("history").size(), 2);
    janela.reset();
    naFila({"/opt/suvento/suvento", "-DEMO"});
    conversaAberta();
    janela->mmTerminar->trigger();
    EXPECT_TRUE(janela->Encerrado());
    EXPECT_EQ(registros("history").size(), 2);
    EXPECT_TRUE(registros("ratings").isEmpty());
}

TEST_F(AtendimentoTest, TrayExitDuringTheConversationStoresTheHistoryAndAsksNothing)
{
    naFila();
    conversaAberta();
    janela->mmTerminar->trigger();
    EXPECT_TRUE(janela->Encerrado());
    EXPECT_EQ(historicosAoEncerrar, 1);
    ASSERT_EQ(registros("history").size(), 1);
    verHistorico(registros("history").first(), "00000001");
    EXPECT_TRUE(registros("ratings").isEmpty());
}

TEST_F(AtendimentoTest, StalledWebApiDelaysTheEndOnlyByTheTimeLimit)
{
    // The web API holds both answers for ten minutes.
    for (const char *recurso : {"quimo_salvar_historico", "quimo_salvar_avaliacao"})
        devstack->control("POST", "fault", QJsonObject{{"resource", recurso}, {"delay_ms", 600000}});
    TTempos tempos = AmbienteJanela::rapidos();
    tempos.EnvioLimite = 1000;
    naFila({"/opt/suvento/suvento"}, tempos);
    conversaAberta();
    QTest::mouseClick(janela->btnFechar, Qt::LeftButton);
    EXPECT_EQ(janela->Tela_Atual(), "QUERAVALIAR");
    EXPECT_TRUE(janela->FimAtendimento()->FHistorySaved);
    QTest::mouseClick(janela->btnAvaliarSim, Qt::LeftButton);
    QTest::mouseClick(janela->btnPositivo, Qt::LeftButton);
    EXPECT_TRUE(janela->Encerrado());
    EXPECT_EQ(encerramentos, 1);
    // Both were asked for; neither was answered in time.
    EXPECT_EQ(ordemCampos("quimo_salvar_historico").size(), 11);
    EXPECT_EQ(ordemCampos("quimo_salvar_avaliacao").size(), 8);
}

TEST_F(AtendimentoTest, EndingWhileTheHistoryIsOnItsWayWaitsForIt)
{
    // The history takes a while; meanwhile the person presses the close
    // button again, picks the tray's exit and the window manager closes
    // the window. One history is stored, then the program ends.
    devstack->control("POST", "fault", QJsonObject{{"resource", "quimo_salvar_historico"}, {"delay_ms", 1500}});
    naFila();
    conversaAberta();
    bool insistiu = false;
    QTimer::singleShot(300, janela.get(), [&] {
        ASSERT_TRUE(janela->FimAtendimento()->Enviando());
        EXPECT_EQ(janela->Tela_Atual(), "AGUARDE");
        fotografar(janela.get(), "atendimento_AGUARDE");
        QTest::mouseClick(janela->btnFechar, Qt::LeftButton);
        janela->mmTerminar->trigger();
        janela->close();
        EXPECT_FALSE(janela->Encerrado());
        insistiu = true;
    });
    QTest::mouseClick(janela->btnFechar, Qt::LeftButton);
    ASSERT_TRUE(insistiu);
    EXPECT_TRUE(janela->Encerrado());
    EXPECT_EQ(encerramentos, 1);
    EXPECT_EQ(historicosAoEncerrar, 1);
    EXPECT_EQ(registros("history").size(), 1);
    EXPECT_TRUE(registros("ratings").isEmpty());
}

// ---------------------------------------------------------------------------
// Remote-access consent

TEST(AcessoRemoto, OnlyTheCustomersConsentAdmitsAViewer)
{
    const QString viewer = "USUARIO|ATENDENTE|Ana|PC|";
    struct Caso
    {
        const char *nome;
        bool sim;            // started with "-SIM"
        const char *passos;  // Q: the viewer asks, P: "Permitir", N: "Não permitir", C: a new support call
        bool permitido;
        int admitidos;  // requests that waited and were admitted later
    };
    const Caso casos[] = {
        {"nothing asked", false, "", false, 0},
        {"allowed", false, "P", true, 0},
        {"refused", false, "N", false, 0},
        {"allowed, then refused", false, "PN", false, 0},
        {"refused, then allowed again", false, "NP", true, 0},
        {"allowed in an earlier call", false, "PC", false, 0},
        {"-SIM", true, "", true, 0},
        {"-SIM, then refused", true, "N", false, 0},
        {"-SIM, refused in an earlier call", true, "NC", true, 0},
        {"asked before the answer, then allowed", false, "QP", true, 1},
        {"asked twice, then allowed", false, "QQP", true, 1},
        {"asked, refused, then allowed", false, "QNP", true, 0},
        {"asked in an earlier call", false, "QCP", true, 0},
        {"allowed, then asked", false, "PQ", true, 0},
        {"asked with -SIM", true, "QP", true, 0},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nome);
        TAcessoRemoto a;
        QStringList admitidos;
        a.OnAdmitir = [&](const QString &u) { admitidos << u; };
        a.Iniciar(c.sim);
        for (const char *p = c.passos; *p; ++p) {
            if (*p == 'Q') {
                bool allow = true;
                a.OnQueryAccess(viewer, allow);
                EXPECT_EQ(allow, a.Permitido());
            } else if (*p == 'P') {
                a.Permitir();
            } else if (*p == 'N') {
                a.Negar();
            } else {
                a.Atendimento_Iniciar();
            }
        }
        EXPECT_EQ(a.Permitido(), c.permitido);
        EXPECT_EQ(admitidos, QStringList(c.admitidos, viewer));
        // The desktop host's question: the answer is the consent, whatever
        // Allow held before it asked.
        for (bool antes : {true, false}) {
            bool allow = antes;
            a.OnQueryAccess(viewer, allow);
            EXPECT_EQ(allow, c.permitido);
        }
    }
}

TEST_F(AtendimentoTest, ConsentStripAsksAndTheAnswerTravelsThroughTheStatusServer)
{
    naFila();
    conversaAberta();
    TConsentimento &consentimento = *janela->Consentimento();
    EXPECT_TRUE(janela->tmrDesktop->isActive());
    EXPECT_FALSE(janela->pnlTopo->isVisible());
    EXPECT_FALSE(consentimento.Acesso().Permitido());

    auto pedir = [&] {
        devstack->control("POST", "desktop", QJsonObject{{"id", kID}, {"state", "TALVEZ"}});
        return esperar([&] { return janela->pnlTopo->isVisible(); });
    };
    auto comandos = [&] { return devstack->list("commands"); };
    const QString fim = "|ID=DEMO0001|NOME=Padaria P?o Quente Ltda|COMPUTADOR=" + cliente(kID).value("computer").toString()
                        + "|OPERADOR=|";

    // The attendant asks: the strip shows with the alert.
    ASSERT_TRUE(pedir());
    EXPECT_EQ(janela->lblAcessoRemoto->text(),
              "O atendente solicitou a confirmação para ter acesso a tela do seu computador.");
    EXPECT_TRUE(janela->btnAcessoSim->isVisible() && janela->btnAcessoNao->isVisible());
    EXPECT_EQ(janela->btnAcessoSim->text(), "Permitir");
    EXPECT_EQ(janela->btnAcessoNao->text(), "Não permitir");
    EXPECT_TRUE(janela->tmrAlerta->isActive());
    fotografar(janela.get(), "atendimento_CHAT_acesso");

    // "Não permitir": refused, the server hears it and reports it back.
    QTest::mouseClick(janela->btnAcessoNao, Qt::LeftButton);
    EXPECT_FALSE(janela->pnlTopo->isVisible());
    EXPECT_FALSE(consentimento.Acesso().Permitido());
    ASSERT_TRUE(esperar([&] { return comandos().size() == 1; }));
    EXPECT_EQ(comandos().at(0).toString(), "COMANDO=DESKTOP_NEGADO" + fim);
    EXPECT_TRUE(esperar([&] { return cliente(kID).value("desktop").toString() == "NEGADO"; }));
    EXPECT_TRUE(esperar([&] { return janela->FDesktopState.get() == "NEGADO"; }));
    bool allow = true;
    consentimento.Acesso().OnQueryAccess("USUARIO|ATENDENTE|Ana|PC|", allow);
    EXPECT_FALSE(allow);

    // Asked again: "Permitir". While the answer waits, the strip stays
    // hidden though the server may still say "TALVEZ".
    ASSERT_TRUE(pedir());
    QTest::mouseClick(janela->btnAcessoSim, Qt::LeftButton);
    EXPECT_FALSE(janela->pnlTopo->isVisible());
    EXPECT_TRUE(consentimento.Acesso().Permitido());
    consentimento.tmrDesktopTimer();
    EXPECT_FALSE(janela->pnlTopo->isVisible());
    ASSERT_TRUE(esperar([&] { return comandos().size() == 2; }));
    EXPECT_EQ(comandos().at(1).toString(), "COMANDO=DESKTOP_SIM" + fim);
    EXPECT_TRUE(esperar([&] { return janela->FDesktopState.get() == "SIM"; }));
    EXPECT_FALSE(janela->pnlTopo->isVisible());
    consentimento.Acesso().OnQueryAccess("USUARIO|ATENDENTE|Ana|PC|", allow);
    EXPECT_TRUE(allow);

    // Once the answer has gone, a new request shows the strip again; the
    // server withdrawing it hides it.
    ASSERT_TRUE(pedir());
    devstack->control("POST", "desktop", QJsonObject{{"id", kID}, {"state", "NAO"}});
    EXPECT_TRUE(esperar([&] { return !janela->pnlTopo->isVisible(); }));
    EXPECT_EQ(comandos().size(), 2);

    // The next support call starts without consent.
    QTest::mouseClick(janela->btnFechar, Qt::LeftButton);
    ASSERT_EQ(janela->Tela_Atual(), "QUERAVALIAR");
    janela->SERVIDOR_Conectar();
    ASSERT_EQ(janela->Tela_Atual(), "FILA");
    EXPECT_FALSE(consentimento.Acesso().Permitido());
}

TEST_F(AtendimentoTest, StartingWithSimConsentsUntilTheCustomerRefuses)
{
    naFila({"/opt/suvento/suvento", "-DEMO", "-SIM"});
    TConsentimento &consentimento = *janela->Consentimento();
    EXPECT_TRUE(consentimento.Acesso().Permitido());
    conversaAberta();
    devstack->control("POST", "desktop", QJsonObject{{"id", janela->FCustomerID}, {"state", "TALVEZ"}});
    ASSERT_TRUE(esperar([&] { return janela->pnlTopo->isVisible(); }));
    QTest::mouseClick(janela->btnAcessoNao, Qt::LeftButton);
    EXPECT_FALSE(consentimento.Acesso().Permitido());
    ASSERT_TRUE(esperar([&] { return devstack->list("commands").size() == 1; }));
    EXPECT_TRUE(devstack->list("commands").at(0).toString().startsWith("COMANDO=DESKTOP_NEGADO|ID=DEM"));
}

} // namespace
