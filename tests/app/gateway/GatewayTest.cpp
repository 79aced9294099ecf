// The window against the real gateway: the customer logs in after the
// status server admits it (seen by an attendant on the same gateway), the
// gateway refusing the login, the gateway going away while the customer
// waits in the queue (staying away, or coming back on the same port), the
// gateway down when the customer logs in, and the login taken over
// ("LOGGED OUT").

#include "app/GatewaySessaoPortal.h"
#include "app/Tema.h"
#include "app/support/JanelaGateway.h"

using namespace guiteste;
using testsupport::DevstackProcess;
using testsupport::GatewayProcess;

namespace {

using GatewayTest = JanelaGatewayTeste;

TEST_F(GatewayTest, AdmittedCustomerLogsInToTheGatewayAndLeavesItOnCancel)
{
    ASSERT_TRUE(atendenteOnline());
    abrir();
    // The program's own session, not a stand-in.
    ASSERT_NE(dynamic_cast<TGatewaySessaoPortal *>(janela->PClient()), nullptr);
    entrar("DEMO0001", "11.222.333/0001-81");
    ASSERT_EQ(janela->Tela_Atual(), "FILA") << janela->lblErro_Mensagem->text().toStdString();

    // The attendant sees the customer under the name the connect step built.
    const QString nome = nomeCliente("DEMO0001");
    ASSERT_TRUE(esperar([&] { return atendente->ve(nome); }, 60000)) << atendente->presentes.join(", ").toStdString();
    EXPECT_TRUE(esperar([&] { return janela->PClient()->Active(); }));
    const TGatewayConfig g = janela->PClient()->Configuracao();
    EXPECT_EQ(g.GatePort.toInt(), gateway->port());
    EXPECT_EQ(g.DataEncrypt, 16);
    EXPECT_TRUE(g.DataForceEncrypt && g.UserVisible && g.GwStoreParams && g.AutoSyncEvents && g.MultiThreaded);
    EXPECT_EQ(g.Gate_Timeout, 60);
    EXPECT_EQ(g.RetryOtherCalls, 10);
    // The gateway's own record: a customer login made visible; no password
    // in its log.
    const QString log = gateway->accessLog();
    EXPECT_TRUE(log.contains("login user=" + nome)) << log.toStdString();
    EXPECT_TRUE(log.contains("host user=" + nome)) << log.toStdString();
    EXPECT_FALSE(log.contains("-#-" + janela->FComputerName));

    // Still waiting in the queue as a person sees it.
    EXPECT_EQ(janela->Tela_Atual(), "FILA");
    EXPECT_TRUE(mostra(janela->pnlFila, "Aguarde, você é o número"));
    EXPECT_TRUE(janela->btnFila_Cancelar->isVisible() && janela->btnFila_Cancelar->isEnabled());
    fotografar(janela.get(), "gateway_FILA");

    // Cancelling logs out: the attendant sees the customer go.
    QTest::mouseClick(janela->btnFila_Cancelar, Qt::LeftButton);
    EXPECT_EQ(janela->Tela_Atual(), "LOGIN");
    EXPECT_FALSE(janela->PClient()->Active());
    EXPECT_TRUE(esperar([&] { return !atendente->ve(nome); }, 60000));
    EXPECT_TRUE(gateway->accessLog().contains("logout user=" + nome));
}

TEST_F(GatewayTest, LoginRefusedByTheGatewayReturnsToTheLogin)
{
    // A separator the gateway does not use: the customer's password is wrong.
    abrir("[gateway]\npassword_separator = =+=\n");
    entrar("DEMO0001", "11.222.333/0001-81");
    ASSERT_EQ(janela->Tela_Atual(), "FILA");
    ASSERT_TRUE(esperar([&] { return janela->Tela_Atual() == "LOGIN"; }, 60000));
    EXPECT_FALSE(janela->PClient()->Active());
    EXPECT_FALSE(janela->FThreadRunning());
    EXPECT_TRUE(janela->btnFechar->isVisible());
    EXPECT_TRUE(janela->btnMinimizar->isVisible());
    EXPECT_EQ(janela->frmID->Cor(), Tema::Prata);
    EXPECT_EQ(janela->frmCNPJ->Cor(), Tema::Prata);
    EXPECT_TRUE(esperar([&] { return janela->edtID->hasFocus(); }));
    EXPECT_TRUE(janela->btnAcessar->isEnabled());
    EXPECT_TRUE(gateway->accessLog().contains("login refused user=" + nomeCliente("DEMO0001")))
        << gateway->accessLog().toStdString();
    fotografar(janela.get(), "gateway_recusado_LOGIN");
}

// What the customer sees when the gateway went away: the lost-connection
// screen; "Conectar novamente" leads back to the login, from where the
// customer reaches the queue and the attendants again.
void verConexaoCaidaEVoltar(TfrmPrincipal &janela, GatewayProcess &gateway)
{
    ASSERT_TRUE(esperar([&] { return janela.Tela_Atual() == "ERRO"; }, 180000)) << gateway.accessLog().toStdString();
    EXPECT_EQ(janela.lblErro_Titulo->text(), "Erro na comunicação !!!");
    EXPECT_EQ(janela.lblErro_Mensagem->text(), "A conexão caiu: verifique sua conexão de internet !");
    EXPECT_EQ(janela.btnErro_Botao->text(), "Conectar novamente");
    EXPECT_FALSE(janela.PClient()->Active());
    EXPECT_FALSE(janela.FThreadRunning());
    QTest::mouseClick(janela.btnErro_Botao, Qt::LeftButton);
    EXPECT_EQ(janela.Tela_Atual(), "LOGIN");
}

TEST_F(GatewayTest, GatewayKilledWhileQueuedEndsInTheLostConnectionAndTheCustomerGetsBackVisible)
{
    struct Caso
    {
        const char *nome;
        bool reiniciaDuranteAsTentativas;
    };
    const Caso casos[] = {
        // The retries run out: "Unable to connect to the Gateway.".
        {"gateway stays away", false},
        // Back within the retries: the new gateway cannot continue the old
        // login and answers "LOGGED OUT".
        {"gateway back on the same port", true},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nome);
        abrir();
        entrar("DEMO0001", "11.222.333/0001-81");
        ASSERT_EQ(janela->Tela_Atual(), "FILA");
        const QString nome = nomeCliente("DEMO0001");
        ASSERT_TRUE(esperar([&] { return janela->PClient()->Active(); }, 60000));
        devstack->control("POST", "queue", QJsonObject{{"id", "DEMO0001"}, {"position", 4}});
        ASSERT_TRUE(esperar([&] { return janela->lblFila_Numero->text() == "004"; }));

        const int porta = gateway->port();
        gateway->kill();
        if (c.reiniciaDuranteAsTentativas) {
            ASSERT_TRUE(gateway->start(porta));
        } else {
            // The lost call is retried in the background meanwhile: the
            // customer still waits in the queue, which keeps following the
            // status server.
            pausar(3000);
            devstack->control("POST", "queue", QJsonObject{{"id", "DEMO0001"}, {"position", 2}});
            ASSERT_TRUE(esperar([&] { return janela->lblFila_Numero->text() == "002"; }));
            EXPECT_EQ(janela->Tela_Atual(), "FILA");
            fotografar(janela.get(), "gateway_morto_FILA");
        }
        verConexaoCaidaEVoltar(*janela, *gateway);
        if (!c.reiniciaDuranteAsTentativas)
            ASSERT_TRUE(gateway->start(porta));
        EXPECT_FALSE(gateway->accessLog().contains("relogin user=" + nome)) << gateway->accessLog().toStdString();

        QTest::mouseClick(janela->btnAcessar, Qt::LeftButton);
        ASSERT_EQ(janela->Tela_Atual(), "FILA");
        ASSERT_TRUE(atendenteOnline());
        EXPECT_TRUE(esperar([&] { return atendente->ve(nome); }, 60000)) << gateway->accessLog().toStdString();
        EXPECT_TRUE(janela->PClient()->Active());

        // Cancelling ends the login: the attendant sees the customer go.
        QTest::mouseClick(janela->btnFila_Cancelar, Qt::LeftButton);
        EXPECT_EQ(janela->Tela_Atual(), "LOGIN");
        EXPECT_FALSE(janela->PClient()->Active());
        EXPECT_TRUE(esperar([&] { return !atendente->ve(nome); }, 60000));
        janela.reset();
        atendente.reset();
    }
}

TEST_F(GatewayTest, GatewayDownWhenTheCustomerLogsInShowsTheLostConnection)
{
    const int porta = gateway->port();
    gateway->kill();
    abrir();
    entrar("DEMO0001", "11.222.333/0001-81");
    verConexaoCaidaEVoltar(*janela, *gateway);

    // Once the gateway the web API named runs, connecting again reaches it
    // and the customer becomes visible to the attendants.
    ASSERT_TRUE(gateway->start(porta));
    QTest::mouseClick(janela->btnAcessar, Qt::LeftButton);
    ASSERT_EQ(janela->Tela_Atual(), "FILA");
    ASSERT_TRUE(atendenteOnline());
    EXPECT_TRUE(esperar([&] { return atendente->ve(nomeCliente("DEMO0001")); }, 60000))
        << gateway->accessLog().toStdString();
    EXPECT_TRUE(janela->PClient()->Active());
    EXPECT_EQ(janela->Tela_Atual(), "FILA");
}

TEST_F(GatewayTest, LoginTakenOverShowsTheLostConnection)
{
    struct Caso
    {
        QStringList args;
        QString botao;
        bool temporario;
    };
    const Caso casos[] = {
        {{"/opt/suvento/suvento"}, "Conectar novamente", false},
        {{"/opt/suvento/suvento", "-D"}, "Cancelar", true},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        abrir({}, c.args);
        if (!c.temporario)
            entrar("DEMO0001", "11.222.333/0001-81");
        ASSERT_EQ(janela->Tela_Atual(), "FILA") << janela->lblErro_Mensagem->text().toStdString();
        ASSERT_TRUE(esperar([&] { return janela->PClient()->Active(); }, 60000));

        // The same customer logs in elsewhere: the gateway ends this login
        // and answers it "LOGGED OUT".
        const TGatewayConfig g = janela->PClient()->Configuracao();
        TRdHttpPortalClient outro;
        outro.setAutoSyncEvents(true);
        outro.setMultiThreaded(true);
        outro.setGateAddr("127.0.0.1");
        outro.setGatePort(QString::number(gateway->port()));
        outro.setDataEncrypt(16);
        outro.setDataForceEncrypt(true);
        outro.setDataSecureKey(GatewayProcess::DataKey);
        outro.setLoginUserName(g.LoginUserName);
        outro.setLoginPassword(g.LoginPassword);
        outro.setUserVisible(true);
        outro.setActive(true);

        ASSERT_TRUE(esperar([&] { return janela->Tela_Atual() == "ERRO"; }, 60000)) << gateway->accessLog().toStdString();
        EXPECT_EQ(janela->lblErro_Titulo->text(), "Erro na comunicação !!!");
        EXPECT_EQ(janela->lblErro_Mensagem->text(), "A conexão caiu: verifique sua conexão de internet !");
        EXPECT_EQ(janela->btnErro_Botao->text(), c.botao);
        EXPECT_TRUE(janela->btnErro_Botao->isVisible() && janela->btnErro_Botao->isEnabled());
        EXPECT_FALSE(janela->btnFila_Cancelar->isVisible());
        EXPECT_FALSE(janela->PClient()->Active());
        EXPECT_FALSE(janela->FThreadRunning());
        fotografar(janela.get(), c.temporario ? "gateway_caiu_ERRO_temporario" : "gateway_caiu_ERRO");
        QTest::mouseClick(janela->btnErro_Botao, Qt::LeftButton);
        if (c.temporario) {
            EXPECT_TRUE(janela->Encerrado());
        } else {
            EXPECT_EQ(janela->Tela_Atual(), "LOGIN");
            EXPECT_TRUE(janela->btnFechar->isVisible());
            EXPECT_EQ(janela->edtID->text(), "DEMO0001");
            EXPECT_EQ(janela->frmID->Cor(), Tema::Prata);
            // Connecting again after the connections were dropped works.
            QTest::mouseClick(janela->btnAcessar, Qt::LeftButton);
            ASSERT_EQ(janela->Tela_Atual(), "FILA");
            EXPECT_TRUE(esperar([&] { return janela->PClient()->Active(); }, 60000));
        }
        janela.reset();
        if (outro.Active())
            outro.setActive(false);
    }
}

} // namespace
