// The client's log through whole support flows against the real devstack,
// the real gateway and a real SMTP server, at its most talkative level: it
// says what was tried, against which address and how it ended, and never
// holds a password, a token, the data key, the mail credentials or what the
// customer wrote.

#include "app/Inicio.h"
#include "app/support/JanelaGateway.h"
#include "log/Log.h"
#include "services/F_Funcoes_Simples.h"
#include "suvento_config.h"
#include "support/SmtpServer.h"

#include <QDir>
#include <QPlainTextEdit>

using namespace guiteste;

namespace {

class RegistroTest : public JanelaGatewayTeste
{
protected:
    void SetUp() override
    {
        JanelaGatewayTeste::SetUp();
        if (HasFatalFailure())
            return;
        QString regras;
        logging::rulesForLevel("debug", regras);
        logging::Options o;
        o.folder = pasta.path();
        o.rules = regras;
        ASSERT_TRUE(logging::install(o));
    }

    void TearDown() override
    {
        JanelaGatewayTeste::TearDown();
        logging::uninstall();
    }

    // The whole log, every file.
    QString registro() const
    {
        QString tudo;
        QDir d(pasta.path());
        for (const QString &f : d.entryList({"suvento.log*"}, QDir::Files, QDir::Name | QDir::Reversed)) {
            QFile arq(d.filePath(f));
            if (arq.open(QIODevice::ReadOnly))
                tudo += QString::fromUtf8(arq.readAll());
        }
        return tudo;
    }

    QTemporaryDir pasta;
};

TEST_F(RegistroTest, AWholeSupportFlowIsLoggedWithoutASecret)
{
    const QString usuarioCorreio = "correio-do-suporte";
    const QString senhaCorreio = "Senha-Do-Correio-8127";
    const QString texto = "Minha senha do banco e 4417 e preciso de ajuda";
    testsupport::SmtpServer smtp;
    ASSERT_GT(smtp.port(), 0);
    ASSERT_TRUE(atendenteOnline());

    // Login to the queue, seen by the attendant, then the end of the program.
    abrir();
    devstack->control("POST", "mail", QJsonObject{{"host", "127.0.0.1"}, {"port", smtp.port()}, {"auth", 1},
                                                   {"user", usuarioCorreio}, {"password", senhaCorreio},
                                                   {"from", "suporte@suvento.test"}});
    entrar("DEMO0001", "11.222.333/0001-81");
    ASSERT_EQ(janela->Tela_Atual(), "FILA") << janela->lblErro_Mensagem->text().toStdString();
    const QString nome = nomeCliente("DEMO0001");
    ASSERT_TRUE(esperar([&] { return atendente->ve(nome); }, 60000));
    devstack->control("POST", "queue", QJsonObject{{"id", "DEMO0001"}, {"position", 2}});
    ASSERT_TRUE(esperar([&] { return janela->lblFila_Numero->text() == "002"; }));
    // What the flow learnt and sent, to look for in the log.
    const QStringList segredos = {
        janela->FGatewayKey,
        GatewayProcess::DataKey,
        janela->PClient()->Configuracao().LoginPassword,
        "-#-" + janela->FComputerName,
        janela->FMailUser,
        janela->FMailPassword,
        usuarioCorreio,
        senhaCorreio,
        API_Token("DEMO0001", QString()).toLower(),
        API_Token2("DEMO0001", "11.222.333/0001-81").toLower(),
        API_Token("DEMO0001", janela->FCompanyCNPJ).toLower(),
        ClientConfig::instance().token1Prefix() + "DEMO0001",
        texto,
    };
    ASSERT_EQ(janela->FMailPassword, senhaCorreio);
    const QString portaApi = QUrl(devstack->value("api-base-url")).authority();
    QTest::mouseClick(janela->btnFechar, Qt::LeftButton);
    ASSERT_TRUE(janela->Encerrado());
    janela.reset();
    ASSERT_TRUE(esperar([&] { return !atendente->ve(nome); }, 60000));

    // Out of hours: a message to the team, signing in, through the mail
    // server (which takes it without a sign-in: it offers none), then
    // through a port where no server listens.
    devstack->control("POST", "status", QJsonObject{{"open", 0}});
    for (int porta : {smtp.port(), 9}) {
        SCOPED_TRACE(porta);
        devstack->control("POST", "mail", QJsonObject{{"host", "127.0.0.1"}, {"port", porta}, {"auth", 1},
                                                       {"user", usuarioCorreio}, {"password", senhaCorreio},
                                                       {"from", "suporte@suvento.test"}});
        abrir();
        entrar("DEMO0001", "11.222.333/0001-81");
        ASSERT_EQ(janela->Tela_Atual(), "FORAHORARIO");
        janela->mmForaHorario_Mensagem->setPlainText(texto);
        QTest::mouseClick(janela->btnForaHorario_Mensagem, Qt::LeftButton);
        ASSERT_TRUE(janela->grpForaHorario_Enviado->isVisibleTo(janela.get()));
        janela.reset();
    }
    ASSERT_EQ(smtp.messages().size(), 1);
    ASSERT_TRUE(smtp.messages().first().contains(texto.toUtf8()));

    logging::uninstall();
    const QString log = registro();
    for (const QString &s : segredos) {
        ASSERT_FALSE(s.isEmpty());
        EXPECT_FALSE(log.contains(s, Qt::CaseInsensitive)) << "the log holds \"" << s.toStdString() << "\"";
    }

    // What a support team reads: every step, its address and its outcome.
    const QString gw = "127.0.0.1:" + QString::number(gateway->port());
    const QString status = "127.0.0.1:" + devstack->value("status-port");
    const QStringList passos = {
        " D suvento.",  // the level asked for reaches the file
        " I suvento.api: POST https://" + portaApi + "/index.php/api/info_versao: status 200",
        " I suvento.update: version " SUVENTO_VERSION " is current",
        " I suvento.app: login of ID DEMO0001",
        " I suvento.api: POST https://" + portaApi + "/index.php/api/info_servidor_email: status 200",
        " I suvento.api: POST https://" + portaApi + "/index.php/api/aux2_ler: status 200",
        " I suvento.api: POST https://" + portaApi + "/index.php/api/quimo_servidor: status 200",
        " I suvento.status: status server " + status + ": STATUS answered \"OK|0|1\"",
        " I suvento.gateway: logging in to the gateway " + gw + " as " + nome,
        " I suvento.gateway: gateway " + gw + ": logged in",
        " I suvento.app: screen FILA",
        " I suvento.status: polling " + status,
        " I suvento.status: queue position 2",
        " I suvento.app: the program ends",
        " I suvento.gateway: leaving the gateway " + gw,
        " I suvento.gateway: gateway " + gw + ": logged out",
        " I suvento.status: status server " + status + ": STATUS answered \"OK|0|0\"",
        " I suvento.app: screen FORAHORARIO",
        " I suvento.mail: sending ",
        " bytes through smtp://127.0.0.1:" + QString::number(smtp.port()) + ", signing in, STARTTLS when offered",
        " I suvento.mail: sent through smtp://127.0.0.1:" + QString::number(smtp.port()),
        " W suvento.mail: sending through smtp://127.0.0.1:9 failed: ",
    };
    for (const QString &p : passos)
        EXPECT_TRUE(log.contains(p)) << "missing: " << p.toStdString() << "\n" << log.toStdString();
}

} // namespace
