// The conversation on the "CHAT" screen with the real window against the
// real devstack and the real gateway, and an attendant made of the portal
// modules on that gateway: the room opens the screen, messages both ways
// with the log's headers and indents, the typing signal, the phrase banner
// and its link, the attention alert, the participants, and the bad input an
// attendant's side may send.

#include "app/Conversa.h"
#include "app/Transferencias.h"
#include "app/support/AtendenteModulos.h"
#include "app/support/JanelaTeste.h"
#include "controls/F_Chat_Funcoes.h"
#include "support/DevstackProcess.h"

#include <QTime>
#include <QUrl>

using namespace guiteste;
using testsupport::DevstackProcess;
using testsupport::GatewayProcess;

namespace {

const QString kID = "DEMO0001";
const QString kCNPJ = "11.222.333/0001-81";
const QString kAtendente = "ATENDENTE|07|Ana Souza|SUPORTE01|";
const QString kSenha = "senha-da-ana";
const QString kDigitando = QString(QChar(1));
const QString kParou = QString(QChar(2));

class ConversaTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app();
        static const QByteArray tmpInicial = qgetenv("TMPDIR");
        if (tmpInicial.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", tmpInicial);
        gateway = std::make_unique<GatewayProcess>();
        ASSERT_TRUE(gateway->addAccount(kAtendente, kSenha));
        ASSERT_TRUE(gateway->addAccount("Atendente", "senha-simples"));
        ASSERT_TRUE(gateway->start()) << "suvento-gateway did not start";
        devstack = std::make_unique<DevstackProcess>(
            QStringList{"--gateway-port", QString::number(gateway->port()), "--gateway-key", GatewayProcess::DataKey});
        ASSERT_TRUE(devstack->ok()) << "devstack did not start";
        caixa = std::make_unique<QTemporaryDir>();
        ambiente = std::make_unique<AmbienteJanela>(devstack->clientConfig());
        janela = ambiente->janela();
        janela->activateWindow();
        janela->Conversa()->OnAbrirEndereco = [this](const QUrl &u) { abertos << u.toString(); };
        janela->Transferencias()->OnAbrirPasta = [this](const QString &p) { pastasAbertas << p; };
        janela->UPDATE_Verificar();
        entrar(*janela, kID, kCNPJ);
        ASSERT_EQ(janela->Tela_Atual(), "FILA") << janela->lblErro_Mensagem->text().toStdString();
        ASSERT_TRUE(esperar([&] { return janela->PClient()->Active(); }, 60000));
    }

    void TearDown() override
    {
        janela.reset();
        atendente.reset();
        devstack.reset();
        gateway.reset();
    }

    QString cliente() const { return janela->PClient()->Configuracao().LoginUserName; }

    // The attendant joins; the window shows the conversation.
    void conversar(const QString &nome = kAtendente, const QString &senha = kSenha)
    {
        atendente = std::make_unique<AtendenteModulos>(gateway->port(), nome, senha, caixa->path());
        ASSERT_TRUE(atendente->online());
        ASSERT_TRUE(atendente->entrar(cliente()));
        ASSERT_TRUE(esperar([&] { return janela->Conversa()->FUserList.contains(nome); }));
        ASSERT_EQ(janela->Tela_Atual(), "CHAT");
    }

    // Sends and waits until the window wrote it (or showed it).
    void dizer(const QString &texto)
    {
        const QString antes = janela->FChatLogText;
        atendente->dizer(texto);
        ASSERT_TRUE(esperar([&] { return janela->FChatLogText != antes; })) << texto.left(60).toStdString();
    }

    // A marker message the attendant sends after whatever a test wants
    // settled: the window handles the room's messages in order.
    void marco(const QString &texto = "marco")
    {
        dizer(texto);
    }

    // Messages must not straddle a minute for the header checks.
    static void longeDaVirada()
    {
        esperar([] { return QTime::currentTime().second() < 50; }, 15000);
    }

    std::unique_ptr<GatewayProcess> gateway;
    std::unique_ptr<DevstackProcess> devstack;
    std::unique_ptr<QTemporaryDir> caixa;
    std::unique_ptr<AmbienteJanela> ambiente;
    std::unique_ptr<TfrmPrincipal> janela;
    std::unique_ptr<AtendenteModulos> atendente;
    QStringList abertos, pastasAbertas;
};

TEST_F(ConversaTest, TheRoomOpensTheChatScreen)
{
    EXPECT_FALSE(janela->FChatStarted);
    conversar();
    TConversa &c = *janela->Conversa();
    EXPECT_TRUE(janela->FChatStarted);
    EXPECT_TRUE(c.FReady);
    EXPECT_EQ(c.myUI().UserName(), cliente());
    EXPECT_EQ(janela->lblUsuario->text(), "Padaria Pão Quente Ltda");
    ASSERT_NE(c.FMe, nullptr);
    // The room's opening names the whole login.
    EXPECT_EQ(c.FMe->User(), "Nome: " + cliente());
    EXPECT_EQ(c.FUserList, QStringList{kAtendente});
    EXPECT_EQ(c.FOtherCnt, 1);
    EXPECT_TRUE(janela->Transferencias()->Aceitando());
    EXPECT_FALSE(janela->tmrFila->isActive());
    EXPECT_TRUE(janela->tmrDesktop->isActive());
    for (QWidget *w : std::initializer_list<QWidget *>{janela->pnlTopo, janela->pnlFrase, janela->pnlTransferencia, janela->lblDigitando})
        EXPECT_TRUE(w->isHidden());
    fotografar(janela.get(), "conversa_CHAT");
}

TEST_F(ConversaTest, MessagesBothWaysWithHeadersAndIndents)
{
    conversar();
    longeDaVirada();
    const QString hora = QTime::currentTime().toString("hh:mm");
    dizer("Bom dia!");
    dizer("Linha um\r\nLinha dois");

    // Own message: Enter sends it, written under the customer's header.
    QTest::keyClicks(janela->mmChat, "O sistema fecha");
    EXPECT_TRUE(atendente->ouviu(kDigitando) || esperar([&] { return atendente->ouviu(kDigitando); }));
    QTest::keyClick(janela->mmChat, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(janela->mmChat, "ao emitir a nota");
    QTest::keyClick(janela->mmChat, Qt::Key_Return);
    EXPECT_TRUE(janela->mmChat->toPlainText().isEmpty());
    EXPECT_TRUE(janela->tmrLimparChat->isActive());
    ASSERT_TRUE(esperar([&] { return atendente->ouviu("O sistema fecha\r\nao emitir a nota"); }));
    // The stop signal went before the message.
    const int parou = [&] {
        for (int i = atendente->mensagens.size() - 1; i >= 0; --i)
            if (atendente->mensagens[i].texto == kParou)
                return i;
        return -1;
    }();
    EXPECT_GE(parou, 0);

    // The room relays our message back to us: the attendant's next message
    // comes after it, and it is not written twice.
    marco("Vou verificar.");
    const QString esperado = "Ana Souza (" + hora + "):\r\n   Bom dia!\r\n   Linha um\r\n   Linha dois\r\n\r\n"
                             "Padaria Pão Quente Ltda (" + hora + "):\r\n   O sistema fecha\r\n   ao emitir a nota\r\n\r\n"
                             "Ana Souza (" + hora + "):\r\n   Vou verificar.";
    if (QTime::currentTime().toString("hh:mm") == hora)
        EXPECT_EQ(janela->FChatLogText, esperado);
    EXPECT_EQ(janela->FChatLogText, janela->mChatLog->toPlainText().replace("\n", "\r\n"));

    // A new minute gives a new header after an empty line.
    janela->Conversa()->FLastUser.clear();
    dizer("Pronto.");
    EXPECT_TRUE(janela->FChatLogText.endsWith("   Vou verificar.\r\n\r\nAna Souza (" + QTime::currentTime().toString("hh:mm")
                                               + "):\r\n   Pronto."))
        << janela->FChatLogText.right(80).toStdString();
    fotografar(janela.get(), "conversa_mensagens");
}

TEST_F(ConversaTest, TypingSignalBothWays)
{
    conversar();
    const QString antes = janela->FChatLogText;
    atendente->dizer(kDigitando);
    ASSERT_TRUE(esperar([&] { return janela->lblDigitando->isVisible(); }));
    EXPECT_EQ(janela->FChatLogText, antes);
    atendente->dizer(kParou);
    ASSERT_TRUE(esperar([&] { return janela->lblDigitando->isHidden(); }));

    atendente->mensagens.clear();
    QTest::keyClicks(janela->mmChat, "a");
    ASSERT_TRUE(esperar([&] { return atendente->ouviu(kDigitando); }));
    QTest::keyClick(janela->mmChat, Qt::Key_Backspace);
    ASSERT_TRUE(esperar([&] { return atendente->mensagens.last().texto == kParou; }));
    // Enter on a blank input sends nothing.
    atendente->mensagens.clear();
    QTest::keyClicks(janela->mmChat, "   ");
    QTest::keyClick(janela->mmChat, Qt::Key_Return);
    marco();
    EXPECT_TRUE(atendente->textos().isEmpty()) << atendente->textos().join(',').toStdString();
}

TEST_F(ConversaTest, PhraseBannerAndItsLink)
{
    conversar();
    struct Caso
    {
        const char *nome;
        QString mensagem;
        QString frase;
        bool link;
        QString legenda;
        int altura;
        QString aberto;  // what a click opens; empty: nothing
    };
    const QList<Caso> casos = {
        {"link and caption", "##Atualize o sistema.<link>https://suporte.example.com/a?b=1</link><label>Veja como</label>##",
         "Atualize o sistema.", true, "Veja como", 78, "https://suporte.example.com/a?b=1"},
        {"link without caption", "antes ##Reinicie.<link>http://example.com/x</link>## depois", "Reinicie.", true,
         "Clique aqui para saber mais", 78, "http://example.com/x"},
        {"no link", "##Só uma frase.##", "Só uma frase.", false, "", 65, ""},
        {"only ##", "##", "", false, "", 65, ""},
        {"javascript address", "##Clique<link>javascript:alert(1)</link>##", "Clique", true,
         "Clique aqui para saber mais", 78, ""},
        {"file address", "##Veja<link>file:///etc/passwd</link><label>abrir</label>##", "Veja", true, "abrir", 78, ""},
        {"address without a host", "##Veja<link>https:///x</link>##", "Veja", true, "Clique aqui para saber mais", 78,
         ""},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nome);
        abertos.clear();
        janela->pnlFrase->hide();
        const QString antes = janela->FChatLogText;
        atendente->dizer(c.mensagem);
        ASSERT_TRUE(esperar([&] { return janela->pnlFrase->isVisible(); }));
        EXPECT_EQ(janela->lblFrase->text(), c.frase);
        EXPECT_EQ(janela->lblFrase_Link->isVisible(), c.link);
        if (c.link)
            EXPECT_EQ(janela->lblFrase_Link->text(), c.legenda);
        EXPECT_EQ(janela->pnlFrase->height(), c.altura);
        EXPECT_EQ(janela->FChatLogText, antes);  // not written to the log
        if (c.link) {
            QTest::mouseClick(janela->lblFrase_Link, Qt::LeftButton);
            EXPECT_EQ(abertos, c.aberto.isEmpty() ? QStringList() : QStringList{c.aberto});
        }
    }
    fotografar(janela.get(), "conversa_frase");

    // Once the log holds more than 18 lines, the banner gives way.
    atendente->dizer("##Dica do dia.##");
    ASSERT_TRUE(esperar([&] { return janela->pnlFrase->isVisible(); }));
    QStringList linhas;
    // The header and 17 lines: 18, still shown; one more line hides it.
    for (int i = 1; i <= 17; ++i)
        linhas << QString("linha %1").arg(i);
    dizer(linhas.join("\r\n"));
    EXPECT_EQ(janela->mChatLog->document()->blockCount(), 18);
    EXPECT_TRUE(janela->pnlFrase->isVisible());
    dizer("linha 18");
    EXPECT_TRUE(janela->pnlFrase->isHidden());
}

TEST_F(ConversaTest, AttentionOnEveryMessage)
{
    conversar();
    janela->showMinimized();
    ASSERT_TRUE(esperar([&] { return janela->isMinimized(); }, 5000));
    janela->Tela_Exibir("FILA");
    dizer("Está aí?");
    ASSERT_TRUE(esperar([&] { return !janela->isMinimized() && janela->Tela_Atual() == "CHAT"; }));
    EXPECT_TRUE(janela->tmrAlerta->isActive() || janela->FAlertaContador > 0);
    EXPECT_TRUE(esperar([&] { return janela->mmChat->hasFocus(); }, 5000));
}

TEST_F(ConversaTest, BadInputKeepsTheLog)
{
    conversar();
    TConversa &c = *janela->Conversa();

    // 100,000 characters: the log holds all of them, the line element the
    // first 2048 and "...".
    const QString longa(100000, QChar('x'));
    dizer(longa);
    EXPECT_TRUE(janela->FChatLogText.endsWith("   " + longa));
    TRdUserChatField *e = c.FOthers.value(kAtendente).elemento;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Text2(), QString(2048, QChar('x')) + "...");

    // Control characters and markup-looking text are written as text.
    dizer("<b>negrito?</b> & \t fim");
    EXPECT_TRUE(janela->FChatLogText.endsWith("   <b>negrito?</b> & \t fim"));
    // A lone LF and a lone CR are line breaks like CR LF, each indented.
    dizer("um\ndois\rtrês");
    EXPECT_TRUE(janela->FChatLogText.endsWith("   um\r\n   dois\r\n   três"));

    // A message from a user who never joined: written under that user,
    // who becomes a participant.
    const QString estranho = "OUTRO|9|Carlos|PC|#x";
    const QString antes = janela->FChatLogText;
    c.myUI().Notify_Message(nullptr, estranho, "oi");
    ASSERT_TRUE(esperar([&] { return janela->FChatLogText != antes; }));
    EXPECT_TRUE(janela->FChatLogText.startsWith(antes));
    EXPECT_TRUE(janela->FChatLogText.contains("\r\nCarlos (")) << janela->FChatLogText.right(40).toStdString();
    EXPECT_TRUE(c.FUserList.contains(estranho));
    EXPECT_EQ(c.FOtherCnt, 2);
}

TEST_F(ConversaTest, DisplayNames)
{
    struct Caso
    {
        QString usuario, exibido;
    };
    const QList<Caso> casos = {
        {"ATENDENTE|07|Ana Souza|SUPORTE01|", "Ana Souza"},
        {"ATENDENTE|07|Ana Souza|SUPORTE01|#2", "Ana Souza"},
        {"ATENDENTE|07|Ana#Souza|X|", "Ana"},
        {"Atendente", "Atendente"},
        {"A|B", "B"},
        {"A|B||", "A|B||"},
        {"", ""},
    };
    for (const Caso &c : casos)
        EXPECT_EQ(TConversa::Nome_Exibir(c.usuario), c.exibido) << c.usuario.toStdString();
    janela.reset();
}

TEST_F(ConversaTest, AttendantWithoutFieldsAndLeaving)
{
    conversar("Atendente", "senha-simples");
    dizer("Olá");
    EXPECT_TRUE(janela->FChatLogText.startsWith("Atendente (")) << janela->FChatLogText.toStdString();

    // Leaving: the participant goes, the room closes, files are refused.
    atendente->sair();
    ASSERT_TRUE(esperar([&] { return !janela->Conversa()->FReady; }));
    EXPECT_TRUE(janela->Conversa()->FUserList.isEmpty());
    EXPECT_EQ(janela->Conversa()->FOtherCnt, 0);
    EXPECT_FALSE(janela->Transferencias()->Aceitando());
    EXPECT_TRUE(janela->FChatStarted);
    EXPECT_TRUE(janela->FChatLogText.contains("   Olá"));
}

} // namespace
