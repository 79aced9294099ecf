// Closing the window and the gateway's errors, against the real devstack,
// the real gateway and servers that do not answer: a close in any state of
// the support flow ends the program at once, stops the flow that was under
// way, tells the gateway when it is reachable, and leaves no thread behind;
// a gateway error raised while a connection's thread waits for the window
// logs out over that connection.

#include "app/GatewaySessaoPortal.h"
#include "app/support/GatewaySessaoNula.h"
#include "app/support/JanelaGateway.h"
#include "app/support/ServidorMudo.h"
#include "rd/rdMainThread.h"

#include <QDir>
#include <QGuiApplication>
#include <QMenu>
#include <QPlainTextEdit>

#include <csignal>
#include <optional>
#include <cstring>

#include <xcb/xcb.h>

using namespace guiteste;

namespace {

// What the window manager sends when a person closes a window.
void fecharPeloGerenciador(QWidget *janela)
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11) {
        janela->close();
        return;
    }
    xcb_connection_t *c = x11->connection();
    auto atomo = [c](const char *nome) {
        xcb_intern_atom_reply_t *r =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(nome)), nome), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_NONE;
        std::free(r);
        return a;
    };
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = xcb_window_t(janela->winId());
    e.type = atomo("WM_PROTOCOLS");
    e.data.data32[0] = atomo("WM_DELETE_WINDOW");
    e.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, e.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&e));
    xcb_flush(c);
}

// Threads of this process.
int threads()
{
    return int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Calls fn on the window's thread once cond holds, checking every 10 ms
// (also inside the window's own waits).
void quando(QObject *contexto, std::function<bool()> cond, std::function<void()> fn)
{
    auto *t = new QTimer(contexto);
    t->setInterval(10);
    QObject::connect(t, &QTimer::timeout, contexto, [t, cond = std::move(cond), fn = std::move(fn)] {
        if (!cond())
            return;
        t->stop();
        t->deleteLater();
        fn();
    });
    t->start();
}

// A time limit of our own for status connections that the test must never
// reach: closing may not wait for it.
TTempos semLimite()
{
    TTempos t = AmbienteJanela::rapidos();
    t.ConexaoStatus = 10 * 60 * 1000;
    return t;
}

class EncerrarTest : public JanelaGatewayTeste
{
protected:
    void TearDown() override
    {
        if (gatewayParado)
            ::kill(pid_t(gateway->pid()), SIGCONT);
        JanelaGatewayTeste::TearDown();
    }

    // The window is gone once the program ended: its destruction stops
    // every thread and leaves the gateway.
    void verEncerrado()
    {
        EXPECT_TRUE(janela->Encerrado());
        EXPECT_FALSE(janela->isVisible());
        EXPECT_FALSE(janela->FThreadRunning());
        janela.reset();
    }

    bool gatewayParado = false;
};

TEST_F(EncerrarTest, ClosingDuringTheLoginStopsTheLogin)
{
    struct Caso
    {
        const char *nome;
        std::function<void(TfrmPrincipal &)> fechar;
    };
    const Caso casos[] = {
        {"close button", [](TfrmPrincipal &j) { QTest::mouseClick(j.btnFechar, Qt::LeftButton); }},
        {"tray menu", [](TfrmPrincipal &j) { j.mmTerminar->trigger(); }},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nome);
        abrir();
        janela->edtID->setText("DEMO0001");
        janela->edtCNPJ->setText("11.222.333/0001-81");
        // The close comes while the first call of the login waits for its
        // answer.
        QTimer::singleShot(0, janela.get(), [&] { c.fechar(*janela); });
        QTest::mouseClick(janela->btnAcessar, Qt::LeftButton);

        // The login ended with the window: nothing after the call in
        // progress ran.
        EXPECT_TRUE(janela->Encerrado());
        EXPECT_NE(janela->Tela_Atual(), "FILA");
        EXPECT_NE(janela->Tela_Atual(), "ERRO");
        EXPECT_FALSE(janela->PClient()->Active());
        EXPECT_TRUE(devstack->list("clients").isEmpty());
        EXPECT_FALSE(QFile::exists(ambiente->temp + "/SUPORTE.TXT"));
        const QJsonArray pedidos = devstack->list("requests");
        for (const QJsonValue &p : pedidos)
            EXPECT_FALSE(p.toString().contains("versao=")) << p.toString().toStdString();
        EXPECT_FALSE(gateway->accessLog().contains("login user=")) << gateway->accessLog().toStdString();
        verEncerrado();
    }
}

TEST_F(EncerrarTest, ClosingWhileTheWebApiDoesNotAnswerEndsAtOnce)
{
    ServidorMudo api;
    criar(QStringLiteral("[api]\nbase_url = https://127.0.0.1:%1/\n").arg(api.porta()));
    // The person closes the window while the version check waits.
    quando(janela.get(), [&] { return api.conectado(); }, [&] { fecharPeloGerenciador(janela.get()); });
    janela->UPDATE_Verificar();
    EXPECT_EQ(janela->Tela_Atual(), "NADA");
    verEncerrado();
}

TEST_F(EncerrarTest, ClosingWhileTheStatusServerDoesNotAnswerEndsAtOnce)
{
    ServidorMudo status;
    iniciarDevstack({"--no-status", "--status-port", QString::number(status.porta())});
    abrir({}, {"/opt/suvento/suvento"}, semLimite());
    quando(janela.get(), [&] { return status.conectado(); }, [&] { fecharPeloGerenciador(janela.get()); });
    entrar("DEMO0001", "11.222.333/0001-81");
    // The connect step ended with the window: no error screen, no gateway.
    EXPECT_EQ(janela->Tela_Atual(), "LOGIN");
    EXPECT_FALSE(janela->PClient()->Active());
    verEncerrado();
    EXPECT_FALSE(gateway->accessLog().contains("login user=")) << gateway->accessLog().toStdString();
}

TEST_F(EncerrarTest, ClosingInTheQueueWhileNoServerAnswersEndsAtOnce)
{
    // The status server answers the connect step, then lets the polling
    // thread's connection hang; the gateway stops answering once the
    // customer is logged in.
    ServidorStatusTravado status;
    iniciarDevstack({"--no-status", "--status-port", QString::number(status.porta())});
    abrir({}, {"/opt/suvento/suvento"}, semLimite());
    entrar("DEMO0001", "11.222.333/0001-81");
    ASSERT_EQ(janela->Tela_Atual(), "FILA") << janela->lblErro_Mensagem->text().toStdString();
    ASSERT_TRUE(esperar([&] { return janela->PClient()->Active(); }, 60000));
    ASSERT_EQ(::kill(pid_t(gateway->pid()), SIGSTOP), 0);
    gatewayParado = true;

    QTest::mouseClick(janela->btnFechar, Qt::LeftButton);
    verEncerrado();
}

TEST_F(EncerrarTest, ClosingInTheQueueTellsAReachableGateway)
{
    ASSERT_TRUE(atendenteOnline());
    abrir();
    entrar("DEMO0001", "11.222.333/0001-81");
    ASSERT_EQ(janela->Tela_Atual(), "FILA") << janela->lblErro_Mensagem->text().toStdString();
    const QString nome = nomeCliente("DEMO0001");
    ASSERT_TRUE(esperar([&] { return atendente->ve(nome); }, 60000));

    fecharPeloGerenciador(janela.get());
    ASSERT_TRUE(esperar([&] { return janela->Encerrado(); }));
    verEncerrado();
    EXPECT_TRUE(esperar([&] { return !atendente->ve(nome); }, 60000));
    EXPECT_TRUE(gateway->accessLog().contains("logout user=" + nome)) << gateway->accessLog().toStdString();
}

TEST_F(EncerrarTest, ClosingWhileAMessageToTheTeamIsSentEndsAtOnce)
{
    ServidorMudo smtp(true);
    abrir();
    devstack->control("POST", "status", QJsonObject{{"open", 0}});
    devstack->control("POST", "mail", QJsonObject{{"host", "127.0.0.1"}, {"port", smtp.porta()}, {"auth", 0},
                                                   {"from", "suporte@suvento.test"}});
    entrar("DEMO0001", "11.222.333/0001-81");
    ASSERT_EQ(janela->Tela_Atual(), "FORAHORARIO");
    janela->mmForaHorario_Mensagem->setPlainText("Preciso de ajuda com a nota fiscal");
    ASSERT_TRUE(janela->btnForaHorario_Mensagem->isEnabled());
    quando(janela.get(), [&] { return smtp.conectado(); }, [&] { fecharPeloGerenciador(janela.get()); });
    QTest::mouseClick(janela->btnForaHorario_Mensagem, Qt::LeftButton);
    EXPECT_FALSE(janela->grpForaHorario_Enviado->isVisibleTo(janela.get()));
    verEncerrado();
}

TEST_F(EncerrarTest, GatewayErrorDeliveredWhileItsThreadWaitsLogsOutBeforeTheScreenChanges)
{
    abrir();
    entrar("DEMO0001", "11.222.333/0001-81");
    ASSERT_EQ(janela->Tela_Atual(), "FILA");
    ASSERT_TRUE(esperar([&] { return janela->PClient()->Active(); }, 60000));
    auto *sessao = dynamic_cast<TGatewaySessaoPortal *>(janela->PClient());
    ASSERT_NE(sessao, nullptr);
    TRdHttpPortalClient *cliente = sessao->Cliente();

    // The gateway's answer to the log out, and what had arrived when the
    // customer saw the lost connection.
    bool saiu = false;
    std::optional<bool> saiuAntesDaTela;
    const auto anterior = cliente->OnLogOut;
    cliente->OnLogOut = [&, anterior](TAbsPortalClient *s) {
        saiu = true;
        if (anterior)
            anterior(s);
    };
    struct Filtro : QObject
    {
        std::function<void()> aoMostrar;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Show)
                aoMostrar();
            return false;
        }
    } aoMostrarErro;
    aoMostrarErro.aoMostrar = [&] {
        if (!saiuAntesDaTela)
            saiuAntesDaTela = saiu;
    };
    janela->pnlErro->installEventFilter(&aoMostrarErro);

    // The send connection fails the way its thread reports it: the event
    // reaches the window while that thread waits for it.
    auto pedido = std::make_unique<TRdClientRequest>();
    TRdClientRequest *bruto = pedido.get();
    pedido->OnBegin = [sessao, bruto](TRdDataClient *) {
        rd::runOnMainThread([sessao] {
            if (sessao->OnError)
                sessao->OnError("Unable to connect to the Gateway.");
        });
        bruto->Skip();
    };
    cliente->CliPut()->PostRequest(std::move(pedido));

    ASSERT_TRUE(esperar([&] { return janela->Tela_Atual() == "ERRO"; }, 60000));
    EXPECT_EQ(janela->lblErro_Mensagem->text(), "A conexão caiu: verifique sua conexão de internet !");
    ASSERT_TRUE(saiuAntesDaTela.has_value());
    EXPECT_TRUE(*saiuAntesDaTela);
    EXPECT_TRUE(gateway->accessLog().contains("logout user=" + nomeCliente("DEMO0001")))
        << gateway->accessLog().toStdString();
    janela->pnlErro->removeEventFilter(&aoMostrarErro);
    cliente->OnLogOut = anterior;
}

TEST(EncerrarThreads, ConnectingAgainLeavesNoThreadBehind)
{
    app();
    // Every polling thread's connection hangs until the client gives up.
    ServidorStatusTravado status;
    DevstackProcess devstack({"--no-status", "--status-port", QString::number(status.porta())});
    ASSERT_TRUE(devstack.ok());
    AmbienteJanela ambiente(devstack.clientConfig());
    auto janela = ambiente.janela({"/opt/suvento/suvento"}, semLimite());
    janela->setPClient(std::make_unique<TGatewaySessaoNula>());
    janela->UPDATE_Verificar();
    ASSERT_EQ(janela->Tela_Atual(), "LOGIN");
    const int antes = threads();

    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        if (i > 1)
            status.liberar();
        entrar(*janela, "DEMO0001", "11.222.333/0001-81");
        ASSERT_EQ(janela->Tela_Atual(), "FILA") << janela->lblErro_Mensagem->text().toStdString();
        EXPECT_EQ(status.atendidos(), i);
        QTest::mouseClick(janela->btnFila_Cancelar, Qt::LeftButton);
        ASSERT_EQ(janela->Tela_Atual(), "LOGIN");
    }
    // The cancelled calls' threads are gone while the window lives on (a
    // thread left behind would wait for its connection for half a minute).
    EXPECT_TRUE(esperar([&] { return threads() <= antes; }, 10000)) << threads() << " threads, " << antes << " before";
    janela.reset();
}

} // namespace
