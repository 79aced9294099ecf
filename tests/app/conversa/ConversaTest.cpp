// The conversation on the "CHAT" screen with the real window against the
// real devstack and the real gateway, and an attendant made of the portal
// modules on that gateway: the room opens the screen, messages both ways
// with the log's headers and indents, the typing signal, the phrase banner
// and its link, the attention alert, the participants, and the bad input an
// attendant's side may send.

#include "app/Consentimento.h"
#include "app/Conversa.h"
#include "app/FimAtendimento.h"
#include "app/Inicio.h"
#include "app/Transferencias.h"
#include "app/support/AtendenteModulos.h"
#include "app/support/ClienteDemo.h"
#include "app/support/JanelaTeste.h"
#include "controls/F_Chat_Funcoes.h"
#include "platform/Files.h"
#include "platform/Wallpaper.h"
#include "portal/rdpDesktopHost.h"
#include "rd/rdInfo.h"
#include "support/DevstackProcess.h"

#include <QClipboard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QRandomGenerator>
#include <QTime>
#include <QUrl>

using namespace guiteste;
using testsupport::DevstackProcess;
using testsupport::GatewayProcess;

namespace {

const QString kDigitando = QString(QChar(1));
const QString kParou = QString(QChar(2));

class ConversaTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app();
        // Captured once, at the first SetUp, so every later test puts back the TMPDIR the program
        // started with, whatever an earlier window left in the environment.
        static const QByteArray tmpInicial = qgetenv("TMPDIR");
        if (tmpInicial.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", tmpInicial);
        gateway = std::make_unique<GatewayProcess>();
        // Both accounts are registered before start(): kAtendente for the module and scripted
        // attendants, and the plain "Atendente" login for the name without fields.
        ASSERT_TRUE(gateway->addAccount(kAtendente, kSenha));
        ASSERT_TRUE(gateway->addAccount("Atendente", "senha-simples"));
        ASSERT_TRUE(gateway->start()) << "suvento-gateway did not start";
        // The devstack is given the gateway's port and data key, so the status server and the
        // window meet on this test's gateway; no date is fixed here.
        devstack = std::make_unique<DevstackProcess>(
            QStringList{"--gateway-port", QString::number(gateway->port()), "--gateway-key", GatewayProcess::DataKey});
        ASSERT_TRUE(devstack->ok()) << "devstack did not start";
        caixa = std::make_unique<QTemporaryDir>();
        ambiente = std::make_unique<AmbienteJanela>(devstack->clientConfig());
        janela = ambiente->janela();
        janela->activateWindow();
        // These hooks record an opened link or folder instead of opening it, so tests compare
        // abertos and pastasAbertas without a browser or file manager.
        janela->Conversa()->OnAbrirEndereco = [this](const QUrl &u) { abertos << u.toString(); };
        janela->Transferencias()->OnAbrirPasta = [this](const QString &p) { pastasAbertas << p; };
        entrada = std::make_unique<QTemporaryDir>();
        // The trailing slash matters: FilesBothWaysWithTheFileLog expects pastasAbertas to hold
        // exactly this string.
        janela->FInboxFolder = entrada->path() + "/";
        janela->UPDATE_Verificar();
        // SetUp ends with the window in the queue and its client active, but with no attendant in
        // the room; FilesThatCannotGo relies on that state before it calls conversar.
        entrar(*janela, kID, kCNPJ);
        ASSERT_EQ(janela->Tela_Atual(), "FILA") << janela->lblErro_Mensagem->text().toStdString();
        ASSERT_TRUE(esperar([&] { return janela->PClient()->Active(); }, 60000));
    }

    // The window and the attendant both hold connections to the gateway, so they go before the
    // devstack and the gateway they talk to.
    void TearDown() override
    {
        janela.reset();
        atendente.reset();
        devstack.reset();
        gateway.reset();
    }

    // The customer's login on the gateway; attendants address the room and files by this name, and
    // the window's own room user carries it.
    QString cliente() const { return janela->PClient()->Configuracao().LoginUserName; }

    // The attendant joins; the window shows the conversation.
    void conversar(const QString &nome = kAtendente, const QString &senha = kSenha)
    {
        // A new attendant replaces any earlier one; files it receives land in caixa.
        atendente = std::make_unique<AtendenteModulos>(gateway->port(), nome, senha, caixa->path());
        ASSERT_TRUE(atendente->online());
        // The window counts as joined only when the attendant's name appears in FUserList, which
        // is what the wait below checks.
        ASSERT_TRUE(atendente->entrar(cliente()));
        ASSERT_TRUE(esperar([&] { return janela->Conversa()->FUserList.contains(nome); }));
        ASSERT_EQ(janela->Tela_Atual(), "CHAT");
    }

    // Sends and waits until the window wrote it (or showed it).
    void dizer(const QString &texto)
    {
        // The wait is on any change of FChatLogText, so dizer suits only messages the log writes;
        // banner phrases and typing signals leave the log unchanged and are waited on by other
        // means.
        const QString antes = janela->FChatLogText;
        atendente->dizer(texto);
        ASSERT_TRUE(esperar([&] { return janela->FChatLogText != antes; })) << texto.left(60).toStdString();
    }

    // A marker message the attendant sends after whatever a test wants
    // settled: the window handles the room's messages in order.
    void marco(const QString &texto = "marco")
    {
        // Since messages are handled in order, the marker changing the log means every earlier
        // message from the attendant has already been handled.
        dizer(texto);
    }

    // Messages must not straddle a minute for the header checks.
    static void longeDaVirada()
    {
        // Holds off while the current second is 50 or more, for at most 15 seconds, so messages
        // sent right after share one hh:mm header; the outcome is not checked, and the header test
        // rechecks the minute itself.
        esperar([] { return QTime::currentTime().second() < 50; }, 15000);
    }

    std::unique_ptr<GatewayProcess> gateway;
    std::unique_ptr<DevstackProcess> devstack;
    std::unique_ptr<QTemporaryDir> caixa;    // the attendant's downloads
    std::unique_ptr<QTemporaryDir> entrada;  // the customer's inbox
    std::unique_ptr<AmbienteJanela> ambiente;
    std::unique_ptr<TfrmPrincipal> janela;
    std::unique_ptr<AtendenteModulos> atendente;
    // Addresses given to OnAbrirEndereco and folders given to OnAbrirPasta, in the order they
    // came.
    QStringList abertos, pastasAbertas;
};

TEST_F(ConversaTest, TheRoomOpensTheChatScreen)
{
    EXPECT_FALSE(janela->FChatStarted);
    conversar();
    TConversa &c = *janela->Conversa();
    EXPECT_TRUE(janela->FChatStarted);
    EXPECT_TRUE(c.FReady);
    // The window's own user in the room is the customer's login.
    EXPECT_EQ(c.myUI().UserName(), cliente());
    EXPECT_EQ(janela->lblUsuario->text(), "Padaria Pão Quente Ltda");
    ASSERT_NE(c.FMe, nullptr);
    // The room's opening names the whole login.
    EXPECT_EQ(c.FMe->User(), "Nome: " + cliente());
    // Only the attendant is listed as another participant; the customer is FMe and not in
    // FUserList, so FOtherCnt is 1.
    EXPECT_EQ(c.FUserList, QStringList{kAtendente});
    EXPECT_EQ(c.FOtherCnt, 1);
    // Once the room opens, file transfers are accepted and the queue timer stops, while the
    // desktop timer keeps polling for a screen request.
    EXPECT_TRUE(janela->Transferencias()->Aceitando());
    EXPECT_FALSE(janela->tmrFila->isActive());
    EXPECT_TRUE(janela->tmrDesktop->isActive());
    // The consent strip, phrase banner, transfer strip and typing label all start hidden.
    for (QWidget *w : std::initializer_list<QWidget *>{janela->pnlTopo, janela->pnlFrase, janela->pnlTransferencia, janela->lblDigitando})
        EXPECT_TRUE(w->isHidden());
    fotografar(janela.get(), "conversa_CHAT");
}

TEST_F(ConversaTest, MessagesBothWaysWithHeadersAndIndents)
{
    conversar();
    longeDaVirada();
    // Read after longeDaVirada, so the expected headers carry the minute the messages are sent in.
    const QString hora = QTime::currentTime().toString("hh:mm");
    dizer("Bom dia!");
    // A CR LF inside one message becomes two log lines, each indented by three blanks under a
    // single header.
    dizer("Linha um\r\nLinha dois");

    // Own message: Enter sends it, written under the customer's header.
    QTest::keyClicks(janela->mmChat, "O sistema fecha");
    // The typing signal goes out with the first keys; the first operand checks without waiting in
    // case it has already arrived.
    EXPECT_TRUE(atendente->ouviu(kDigitando) || esperar([&] { return atendente->ouviu(kDigitando); }));
    // Shift+Enter adds a line break in the input; plain Enter sends, which the next steps show.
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
    // Worked example with hora 10:15: "Ana Souza (10:15):" then each line indented by three
    // blanks, an empty line, the customer's block under its own header, an empty line, and the
    // marker's block; no line break after the last line.
    const QString esperado = "Ana Souza (" + hora + "):\r\n   Bom dia!\r\n   Linha um\r\n   Linha dois\r\n\r\n"
                             "Padaria Pão Quente Ltda (" + hora + "):\r\n   O sistema fecha\r\n   ao emitir a nota\r\n\r\n"
                             "Ana Souza (" + hora + "):\r\n   Vou verificar.";
    // Compared only if the minute has not turned since hora was read, as a later message would
    // carry a different hh:mm.
    if (QTime::currentTime().toString("hh:mm") == hora)
        EXPECT_EQ(janela->FChatLogText, esperado);
    // The shown log's plain text uses LF; with each LF turned into CR LF it must equal
    // FChatLogText, so what is stored matches what is displayed.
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
    // Sent with the raw call rather than dizer, since the signal leaves the log as it is.
    atendente->dizer(kDigitando);
    ASSERT_TRUE(esperar([&] { return janela->lblDigitando->isVisible(); }));
    EXPECT_EQ(janela->FChatLogText, antes);
    atendente->dizer(kParou);
    ASSERT_TRUE(esperar([&] { return janela->lblDigitando->isHidden(); }));

    // Cleared so the checks below see only what the customer's side sends from here on.
    atendente->mensagens.clear();
    QTest::keyClicks(janela->mmChat, "a");
    ASSERT_TRUE(esperar([&] { return atendente->ouviu(kDigitando); }));
    // Deleting the only character empties the input, and the stop signal is then the last thing
    // the attendant heard.
    QTest::keyClick(janela->mmChat, Qt::Key_Backspace);
    ASSERT_TRUE(esperar([&] { return atendente->mensagens.last().texto == kParou; }));
    // Enter on a blank input sends nothing.
    atendente->mensagens.clear();
    QTest::keyClicks(janela->mmChat, "   ");
    QTest::keyClick(janela->mmChat, Qt::Key_Return);
    marco();
    // The room sends the attendant's own "marco" back to it; by then
    // anything the customer sent before has arrived too.
    ASSERT_TRUE(esperar([&] { return atendente->ouviu("marco"); }));
    // None of the customer's text reached the attendant: the three blanks were not sent.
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
    // Each case: text between ## becomes the banner; <link> gives the address and <label> its
    // caption, with "Clique aqui para saber mais" when no label is given; the panel is 78 high
    // with a link and 65 without.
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
        // Hidden first, so each case's wait sees its own message show the banner, not the previous
        // case's.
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
            // Addresses with javascript:, file: or no host still show the link, but a click opens
            // nothing; http and https addresses with a host reach OnAbrirEndereco.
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
    // All 17 lines come in one message under one header, so mChatLog holds 18 blocks.
    dizer(linhas.join("\r\n"));
    EXPECT_EQ(janela->mChatLog->document()->blockCount(), 18);
    EXPECT_TRUE(janela->pnlFrase->isVisible());
    // One more line takes the log past 18 lines, and the banner hides.
    dizer("linha 18");
    EXPECT_TRUE(janela->pnlFrase->isHidden());
}

TEST_F(ConversaTest, AttentionOnEveryMessage)
{
    conversar();
    // Minimized and switched to the queue screen, so the incoming message must both restore the
    // window and bring CHAT back.
    janela->showMinimized();
    ASSERT_TRUE(esperar([&] { return janela->isMinimized(); }, 5000));
    janela->Tela_Exibir("FILA");
    dizer("Está aí?");
    ASSERT_TRUE(esperar([&] { return !janela->isMinimized() && janela->Tela_Atual() == "CHAT"; }));
    // Either the alert timer is still running or its counter has already moved.
    EXPECT_TRUE(janela->tmrAlerta->isActive() || janela->FAlertaContador > 0);
    // Focus lands in the input so the customer can answer at once.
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
    // The attendant's latest line element in the view, looked up by name in FOthers.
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
    // Calls the room handler directly with no sender object, as if the room had relayed a message
    // from this user.
    c.myUI().Notify_Message(nullptr, estranho, "oi");
    ASSERT_TRUE(esperar([&] { return janela->FChatLogText != antes; }));
    // The new block is appended; the text already there is unchanged.
    EXPECT_TRUE(janela->FChatLogText.startsWith(antes));
    EXPECT_TRUE(janela->FChatLogText.contains("\r\nCarlos (")) << janela->FChatLogText.right(40).toStdString();
    EXPECT_TRUE(c.FUserList.contains(estranho));
    // FOtherCnt goes from 1 to 2: the stranger is counted next to the attendant.
    EXPECT_EQ(c.FOtherCnt, 2);
}

TEST_F(ConversaTest, DisplayNames)
{
    struct Caso
    {
        QString usuario, exibido;
    };
    // Worked through the table: with four or more |-separated fields the third is shown; a #
    // inside it cuts it, so Ana#Souza gives Ana; a #2 after the last | does not touch it; two
    // fields show the second; a plain name or an empty string stays; A|B|| has an empty third
    // field and is shown whole.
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
    // Dropped here, since these cases need no window; TearDown's reset then finds it empty.
    janela.reset();
}

TEST_F(ConversaTest, AttendantWithoutFieldsAndLeaving)
{
    conversar("Atendente", "senha-simples");
    dizer("Olá");
    // A login without | fields is shown in the header as it is.
    EXPECT_TRUE(janela->FChatLogText.startsWith("Atendente (")) << janela->FChatLogText.toStdString();

    // Leaving: the participant goes, the room closes, files are refused.
    atendente->sair();
    // FReady falls once the room closes; FChatStarted stays true and the log keeps what was said.
    ASSERT_TRUE(esperar([&] { return !janela->Conversa()->FReady; }));
    EXPECT_TRUE(janela->Conversa()->FUserList.isEmpty());
    EXPECT_EQ(janela->Conversa()->FOtherCnt, 0);
    EXPECT_FALSE(janela->Transferencias()->Aceitando());
    EXPECT_TRUE(janela->FChatStarted);
    EXPECT_TRUE(janela->FChatLogText.contains("   Olá"));
}

// Repeatable bytes: the same n and seed give the same content, so what was sent can be compared
// byte by byte with what arrived.
QByteArray aleatorios(int n, quint32 semente)
{
    QRandomGenerator g(semente);
    QByteArray b(n, Qt::Uninitialized);
    for (char &c : b)
        c = char(g.bounded(256));
    return b;
}

QByteArray ler(const QString &caminho)
{
    QFile f(caminho);
    // A file that cannot be opened reads as "<missing>", which differs from every content written
    // in these tests, so the comparison fails instead of matching an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void gravar(const QString &caminho, const QByteArray &dados)
{
    // Truncates any earlier content; the file is closed and flushed when f goes out of scope.
    QFile f(caminho);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(dados);
}

// Drops files on the window as the desktop does; answers whether the
// window took them.
bool soltar(QWidget *janela, const QStringList &caminhos)
{
    QMimeData m;
    QList<QUrl> urls;
    for (const QString &c : caminhos)
        urls << QUrl::fromLocalFile(c);
    m.setUrls(urls);
    // Any point inside the window; both events go straight to it through sendEvent, not through
    // the platform's drag system.
    const QPoint ponto(200, 200);
    QDragEnterEvent entrar(ponto, Qt::CopyAction, &m, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(janela, &entrar);
    // A refused drag-enter means the window takes no files now, so no drop is sent and the answer
    // is false.
    if (!entrar.isAccepted())
        return false;
    // The drop carries the same mime data and urls as the drag-enter; QDropEvent takes the point
    // as QPointF.
    QDropEvent soltura(QPointF(ponto), Qt::CopyAction, &m, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(janela, &soltura);
    return soltura.isAccepted();
}

TEST_F(ConversaTest, FilesBothWaysWithTheFileLog)
{
    conversar();
    QTemporaryDir origem;

    // The attendant sends a file: it lands in the inbox, the strip shows it
    // while it comes, and the inbox opens once the batch is complete.
    const QByteArray nota = aleatorios(2500000, 1);
    gravar(origem.filePath("nota fiscal.xml"), nota);
    bool viuFaixa = false;
    int larguraMaxima = 0;
    // The attendant sends by the file's path in wire form with no target name; the customer's side
    // saves it under its own name in FInboxFolder.
    atendente->arquivosUI.Send(platform::wirePath(origem.filePath("nota fiscal.xml")), QString());
    // Evaluated on each poll: it notes whether the strip was ever visible and the widest the bar
    // got, and ends once a folder was opened.
    ASSERT_TRUE(esperar(
        [&] {
            viuFaixa = viuFaixa || janela->pnlTransferencia->isVisible();
            larguraMaxima = std::max(larguraMaxima, janela->Progresso_Barra->width());
            return !pastasAbertas.isEmpty();
        },
        60000));
    EXPECT_EQ(pastasAbertas, QStringList{janela->FInboxFolder});
    EXPECT_EQ(ler(entrada->filePath("nota fiscal.xml")), nota);
    EXPECT_EQ(janela->FFileLog, "RECEBIDO: nota fiscal.xml");
    EXPECT_TRUE(viuFaixa);
    // No sampled width of the bar went past its frame, Progresso.
    EXPECT_LE(larguraMaxima, janela->Progresso->width());
    EXPECT_TRUE(janela->pnlTransferencia->isHidden());
    EXPECT_EQ(janela->lblNomeArquivo->text(), "Arquivo: nota fiscal.xml");
    // After the strip hides, the name and icons stay as the last item left them: receiving shown,
    // sending not.
    EXPECT_TRUE(janela->imgRecebendo->isVisibleTo(janela->pnlTransferencia));
    EXPECT_FALSE(janela->imgEnviando->isVisibleTo(janela->pnlTransferencia));

    // Three files dropped on the window go to the attendant, in order.
    QStringList soltos;
    // Sizes of 1000, 2000 and 3000 bytes from seeds 11, 12 and 13, so each file's content differs.
    for (int i = 1; i <= 3; ++i) {
        soltos << origem.filePath(QString("relatório %1.bin").arg(i));
        gravar(soltos.last(), aleatorios(1000 * i, 10 + i));
    }
    ASSERT_TRUE(soltar(janela.get(), soltos));
    ASSERT_TRUE(esperar([&] { return atendente->recebidos.size() == 3; }, 60000));
    for (const QString &s : soltos)
        EXPECT_EQ(ler(caixa->filePath(QFileInfo(s).fileName())), ler(s)) << s.toStdString();

    // Ctrl+V of files in the input sends the first one.
    const QString colado = origem.filePath("colado.txt");
    gravar(colado, "colado\n");
    // The clipboard takes ownership of m; two files are offered, yet only colado.txt is expected
    // to go, taking recebidos from 3 to 4.
    auto *m = new QMimeData;
    m->setUrls({QUrl::fromLocalFile(colado), QUrl::fromLocalFile(soltos.first())});
    QApplication::clipboard()->setMimeData(m);
    janela->mmChat->setFocus();
    QTest::keyClick(janela->mmChat, Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(esperar([&] { return atendente->recebidos.size() == 4; }, 60000));
    EXPECT_EQ(ler(caixa->filePath("colado.txt")), QByteArray("colado\n"));
    // Pasting files leaves no text in the input.
    EXPECT_TRUE(janela->mmChat->toPlainText().isEmpty());
    ASSERT_TRUE(esperar([&] { return janela->pnlTransferencia->isHidden(); }));

    // Lines in the order the transfers happened, parted by CR LF with no trailing break: one
    // received, then four sent.
    EXPECT_EQ(janela->FFileLog, "RECEBIDO: nota fiscal.xml\r\nENVIADO: relatório 1.bin\r\nENVIADO: relatório 2.bin\r\n"
                                "ENVIADO: relatório 3.bin\r\nENVIADO: colado.txt");
    fotografar(janela.get(), "conversa_arquivos");
}

TEST_F(ConversaTest, CancelStopsTheTransfer)
{
    conversar();
    QTemporaryDir origem;
    const QString grande = origem.filePath("grande.bin");
    // A 30,000,000-byte file gives the cancel time to land while it is still moving; the last
    // checks of each case require that only part of it arrived.
    const QByteArray dados = aleatorios(30000000, 3);
    gravar(grande, dados);
    struct Caso
    {
        const char *nome;
        bool enviando;  // the customer sends; else the attendant does
        QString log;
        QString cancelado;  // what the attendant's side saw end
        QString parcial;    // where what arrived stays
    };
    // The cases run one after another on the same window, so each case's file log adds one line to
    // the last.
    const Caso casos[] = {
        {"while sending", true, "ENVIADO: grande.bin", "recebendo grande.bin", caixa->filePath("grande.bin")},
        // A new batch right after a cancelled one shows its strip again.
        {"sending again", true, "ENVIADO: grande.bin\r\nENVIADO: grande.bin", "recebendo grande.bin",
         caixa->filePath("grande.bin")},
        {"while receiving", false, "ENVIADO: grande.bin\r\nENVIADO: grande.bin\r\nRECEBIDO: grande.bin",
         "enviando grande.bin", entrada->filePath("grande.bin")},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nome);
        // Cleared so each case looks only for its own cancellation.
        atendente->cancelados.clear();
        if (c.enviando)
            ASSERT_TRUE(soltar(janela.get(), {grande}));
        else
            atendente->arquivosUI.Send(platform::wirePath(grande), QString());
        ASSERT_TRUE(esperar([&] { return janela->pnlTransferencia->isVisible(); }, 30000));
        EXPECT_EQ(janela->lblNomeArquivo->text(), "Arquivo: grande.bin");
        // The sending icon shows when the customer sends, and the receiving one when the attendant
        // does.
        EXPECT_EQ(janela->imgEnviando->isVisibleTo(janela->pnlTransferencia), c.enviando);
        QTest::mouseClick(janela->btnCancelar, Qt::LeftButton);
        EXPECT_TRUE(janela->pnlTransferencia->isHidden());
        // Cancelling ends the batch but still leaves transfers accepted.
        EXPECT_TRUE(janela->Transferencias()->Aceitando());
        EXPECT_EQ(janela->FFileLog, c.log);
        // The attendant's side ends it as cancelled, not only closed.
        ASSERT_TRUE(esperar([&] { return atendente->cancelados.contains(c.cancelado); }, 30000))
            << atendente->cancelados.join(',').toStdString();
        // The conversation goes on.
        marco("Cancelado?");
        EXPECT_TRUE(janela->FChatLogText.endsWith("   Cancelado?"));
        EXPECT_TRUE(atendente->recebidos.isEmpty());
        EXPECT_TRUE(atendente->enviados.isEmpty());
        // What arrived before the cancel stays as it came, and no more.
        const QByteArray parte = QFile::exists(c.parcial) ? ler(c.parcial) : QByteArray();
        EXPECT_LT(parte.size(), dados.size());
        EXPECT_TRUE(dados.startsWith(parte));
    }
}

TEST_F(ConversaTest, FilesThatCannotGo)
{
    QTemporaryDir origem;
    const QString a = origem.filePath("a.txt");
    gravar(a, "a");

    // Before anyone joined, the window takes no files.
    EXPECT_FALSE(soltar(janela.get(), {a}));
    // Arquivos_Enviar returns how many files it took: 0 while no attendant is in the room.
    EXPECT_EQ(janela->Transferencias()->Arquivos_Enviar({a}), 0);

    conversar();
    // A text on the clipboard is pasted as text.
    QApplication::clipboard()->setText("só texto");
    janela->mmChat->setFocus();
    QTest::keyClick(janela->mmChat, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(janela->mmChat->toPlainText(), "só texto");
    janela->mmChat->clear();

    // A name the inbox refuses: the announcement is shown and logged as
    // the attendant named it, nothing is written, the conversation goes on.
    auto *f = new TRdFunctionInfo("putfile");
    f->setAsInteger("id", 0);
    f->setAsText("path", "..\\fora.txt");
    f->setAsText("to", "");
    f->setAsLargeInt("size", 4);
    // Both items go straight to the customer's login through the attendant's client.
    atendente->cliente.SendToUser(nullptr, cliente(), f);
    auto *d = new TRdFunctionInfo("file");
    d->setAsText("file", "..\\fora.txt");
    d->setAsText("path", "..\\fora.txt");
    d->SetObject("data", new TRdStringValue(QByteArray("fora")), false);
    d->setAsLargeInt("at", 0);
    d->setAsBoolean("stop", true);
    atendente->cliente.SendToUser(nullptr, cliente(), d);
    const QString antes = janela->FChatLogText;
    // The marker arriving shows that both file items were handled before it, and the log only
    // grew.
    marco();
    EXPECT_TRUE(janela->FChatLogText.startsWith(antes));
    EXPECT_EQ(janela->FFileLog, "RECEBIDO: ..\\fora.txt");
    // The refused item ended here: the strip does not wait for it.
    EXPECT_TRUE(janela->pnlTransferencia->isHidden());
    // Nothing landed in the inbox, and nothing beside it under the climbing name.
    EXPECT_TRUE(QDir(entrada->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    EXPECT_FALSE(QFile::exists(QDir(entrada->path()).absoluteFilePath("../fora.txt")));
    EXPECT_TRUE(pastasAbertas.isEmpty());

    // Once the attendant left, dropped files are refused again.
    atendente->sair();
    ASSERT_TRUE(esperar([&] { return !janela->Conversa()->FReady; }));
    // With the room closed, drops and direct sends are refused as before anyone joined, and the
    // file log keeps its one line.
    EXPECT_FALSE(soltar(janela.get(), {a}));
    EXPECT_EQ(janela->Transferencias()->Arquivos_Enviar({a}), 0);
    EXPECT_EQ(janela->FFileLog, "RECEBIDO: ..\\fora.txt");
    // The refused item ended here: the strip does not wait for it.
    EXPECT_TRUE(janela->pnlTransferencia->isHidden());
}

// The attendant's program run on a script, its JSON events read as they
// come.
class Atendimento
{
public:
    // Writes the gateway data key and the script into pasta, then starts the attendant program on
    // them with JSON events on its output; the password goes in SUVENTO_ATTENDANT_PASSWORD.
    Atendimento(int porta, const QString &script, const QString &pasta, const QString &baixados)
    {
        QFile chave(pasta + "/chave");
        chave.open(QIODevice::WriteOnly);
        chave.write(QByteArray(GatewayProcess::DataKey) + "\n");
        chave.close();
        QFile roteiro(pasta + "/roteiro.txt");
        roteiro.open(QIODevice::WriteOnly);
        roteiro.write(script.toUtf8());
        roteiro.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SUVENTO_ATTENDANT_PASSWORD", kSenha);
        processo.setProcessEnvironment(env);
        processo.start(SUVENTO_ATTENDANT_EXE,
                       {"--gateway", "127.0.0.1:" + QString::number(porta), "--user", kAtendente, "--key-file",
                        chave.fileName(), "--downloads", baixados, "--json", "--script", roteiro.fileName()});
        processo.waitForStarted(10000);
    }
    // A script still running when the test ends is killed and waited for, so the process does not
    // outlive the test.
    ~Atendimento()
    {
        if (processo.state() != QProcess::NotRunning) {
            processo.kill();
            processo.waitForFinished(10000);
        }
    }
    // Reads whatever the process has written so far, turns each complete line into a JSON object
    // and keeps a partial last line in saida for the next call; for example "{a}\n{b" yields one
    // event and leaves "{b"; it returns every event since start, not only new ones.
    QList<QJsonObject> eventos()
    {
        saida += processo.readAllStandardOutput();
        qsizetype nl;
        while ((nl = saida.indexOf('\n')) >= 0) {
            lidos << QJsonDocument::fromJson(saida.left(nl)).object();
            saida.remove(0, nl + 1);
        }
        return lidos;
    }
    // True if any event read so far has this event type and this string in the given field; each
    // call reads new output first.
    bool viu(const QString &tipo, const QString &campo, const QString &valor)
    {
        for (const QJsonObject &o : eventos())
            if (o.value("event").toString() == tipo && o.value(campo).toString() == valor)
                return true;
        return false;
    }
    QProcess processo;
    QByteArray saida;
    QList<QJsonObject> lidos;
};

TEST_F(ConversaTest, TheScreenIsShownOnlyAfterTheCustomerAllowsIt)
{
    conversar();
    TRdPDesktopHost &host = *janela->PClient()->PDesktopHost();
    // Opened before the customer has answered, so the host has no subscriber yet.
    atendente->tela.Open(cliente());
    marco();
    EXPECT_EQ(host.SubscriberCount(), 0);

    devstack->control("POST", "desktop", QJsonObject{{"id", kID}, {"state", "TALVEZ"}});
    ASSERT_TRUE(esperar([&] { return janela->pnlTopo->isVisible(); }));
    QTest::mouseClick(janela->btnAcessoSim, Qt::LeftButton);
    ASSERT_TRUE(janela->Consentimento()->Acesso().Permitido());
    // The request made before the answer is admitted by it: a viewer that
    // asks once, whenever it asks, sees the screen once the customer allows.
    ASSERT_TRUE(esperar([&] { return atendente->tela.Viewing() && host.SubscriberCount() == 1; }, 60000))
        << atendente->tela.LastError().toStdString();
    // A frame with positive width and height arrives once the viewer sees the screen.
    std::vector<uint8_t> rgb;
    int largura = 0, altura = 0;
    EXPECT_TRUE(esperar([&] { return atendente->tela.Image(rgb, largura, altura) && largura > 0 && altura > 0; },
                        60000));
}

TEST_F(ConversaTest, TheWallpaperHiddenByTheAttendantComesBackWhenTheViewerLeaves)
{
    conversar();
    TRdPDesktopHost &host = *janela->PClient()->PDesktopHost();
    devstack->control("POST", "desktop", QJsonObject{{"id", kID}, {"state", "TALVEZ"}});
    ASSERT_TRUE(esperar([&] { return janela->pnlTopo->isVisible(); }));
    QTest::mouseClick(janela->btnAcessoSim, Qt::LeftButton);
    atendente->tela.Open(cliente());
    ASSERT_TRUE(esperar([&] { return atendente->tela.Viewing() && host.SubscriberCount() == 1; }, 60000))
        << atendente->tela.LastError().toStdString();

    // The file at this path exists while the attendant has the wallpaper hidden, and goes once it
    // is back.
    const QString estado = platform::wallpaperStatePath(Pasta_Trabalho());
    atendente->tela.Wallpaper(cliente(), true);
    EXPECT_TRUE(esperar([&] { return QFile::exists(estado); }, 60000));
    // Closing the viewer, not a wallpaper command, brings the wallpaper back.
    atendente->tela.Close();
    EXPECT_TRUE(esperar([&] { return !QFile::exists(estado); }, 60000));
}

// One field's value from each stored record of the given kind, in the devstack's order; a record
// without the field gives an empty string.
QStringList registros(const DevstackProcess &d, const QString &qual, const QString &campo)
{
    QProcess p;
    p.start(DevstackProcess::program(), {"records", "--data", d.dataDir(), qual});
    p.waitForFinished(30000);
    QStringList valores;
    for (const QJsonValue &v : QJsonDocument::fromJson(p.readAllStandardOutput()).array())
        valores << v.toObject().value("fields").toObject().value(campo).toString();
    return valores;
}

TEST_F(ConversaTest, AWholeSupportCall)
{
    QTemporaryDir pasta;
    const QByteArray correcao = aleatorios(300000, 7);
    gravar(pasta.filePath("correcao.bin"), correcao);
    // Step by step: wait for the customer's login, join, wait for chat and files to open, greet,
    // wait for a reply, send a banner with link and caption, send a file, wait until it has gone
    // and erro.log has come, thank, then wait for a message starting with Até; the trailing 60 is
    // each wait's limit.
    const QString script = "wait customer-in *DEMO0001* 60\n"
                           "join DEMO0001\n"
                           "wait chat-open * 60\n"
                           "wait files-open * 60\n"
                           "say Bom dia! Em que posso ajudar?\n"
                           "wait message * 60\n"
                           "phrase \"Veja a correção.\" https://suporte.example.com/correcao Instruções\n"
                           "send '" + pasta.filePath("correcao.bin") + "'\n"
                           "wait send-done correcao.bin 60\n"
                           "wait recv-done erro.log 60\n"
                           "say Recebi o log, obrigado.\n"
                           "wait message Até* 60\n";
    Atendimento ana(gateway->port(), script, pasta.path(), caixa->path());
    // Marks the call on the status server as attended by ANA SOUZA, the name the history stores in
    // operadores.
    devstack->control("POST", "attended", QJsonObject{{"id", kID}, {"by", "ANA SOUZA"}});

    // The attendant opens the conversation and greets.
    ASSERT_TRUE(esperar([&] { return janela->FChatLogText.contains("Bom dia!"); }, 60000))
        << ana.processo.readAllStandardError().toStdString();
    EXPECT_EQ(janela->Tela_Atual(), "CHAT");
    EXPECT_TRUE(janela->FChatStarted);
    QTest::keyClicks(janela->mmChat, "O sistema fecha");
    QTest::keyClick(janela->mmChat, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(janela->mmChat, "quando emito a nota.");
    QTest::keyClick(janela->mmChat, Qt::Key_Return);
    // The script's "wait message" step lets it go on only after this message.
    ASSERT_TRUE(esperar([&] { return ana.viu("message", "text", "O sistema fecha\r\nquando emito a nota."); }));

    // The banner and the attendant's file.
    ASSERT_TRUE(esperar([&] { return janela->lblFrase_Link->isVisible(); }));
    EXPECT_EQ(janela->lblFrase->text(), "Veja a correção.");
    EXPECT_EQ(janela->lblFrase_Link->text(), "Instruções");
    // The inbox opening means the whole batch, the attendant's file, has arrived.
    ASSERT_TRUE(esperar([&] { return !pastasAbertas.isEmpty(); }, 60000));
    EXPECT_EQ(ler(entrada->filePath("correcao.bin")), correcao);

    // The customer's file.
    const QByteArray erro = "2026-12-14 erro ao emitir\n";
    gravar(pasta.filePath("erro.log"), erro);
    ASSERT_TRUE(soltar(janela.get(), {pasta.filePath("erro.log")}));
    ASSERT_TRUE(esperar([&] { return ana.viu("recv-done", "file", "erro.log"); }, 60000));
    EXPECT_EQ(ler(caixa->filePath("erro.log")), erro);
    ASSERT_TRUE(esperar([&] { return janela->FChatLogText.contains("Recebi o log, obrigado."); }));
    // The farewell matches the script's last wait, Até*, after which the program ends and must
    // exit with 0.
    janela->mmChat->insertPlainText("Até logo!");
    QTest::keyClick(janela->mmChat, Qt::Key_Return);
    ASSERT_TRUE(esperar([&] { return ana.processo.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(ana.processo.exitCode(), 0) << ana.processo.readAllStandardError().toStdString();

    // The attendant asks for the screen; the customer allows it.
    devstack->control("POST", "desktop", QJsonObject{{"id", kID}, {"state", "TALVEZ"}});
    ASSERT_TRUE(esperar([&] { return janela->pnlTopo->isVisible(); }));
    QTest::mouseClick(janela->btnAcessoSim, Qt::LeftButton);
    // The customer's consent leaves as a command to the status server.
    ASSERT_TRUE(esperar([&] { return devstack->list("commands").size() == 1; }));
    EXPECT_TRUE(devstack->list("commands").at(0).toString().startsWith("COMANDO=DESKTOP_SIM|ID=DEMO0001|"));
    EXPECT_TRUE(janela->Consentimento()->Acesso().Permitido());

    // The status server ends the call: the history is stored as shown.
    const QString mostrado = janela->mChatLog->toPlainText().replace("\n", "\r\n");
    devstack->control("POST", "end", QJsonObject{{"id", kID}});
    ASSERT_TRUE(esperar([&] { return janela->Tela_Atual() == "QUERAVALIAR"; }, 60000));
    const QStringList historicos = registros(*devstack, "history", "historico");
    ASSERT_EQ(historicos.size(), 1);
    EXPECT_EQ(historicos.first().toUtf8(), mostrado.toUtf8());
    // Four blocks in order with the minutes left open: greeting, the customer's two lines, the
    // thanks and the farewell.
    const QRegularExpression forma(
        "^Ana Souza \\(\\d\\d:\\d\\d\\):\r\n   Bom dia! Em que posso ajudar\\?\r\n\r\n"
        "Padaria Pão Quente Ltda \\(\\d\\d:\\d\\d\\):\r\n   O sistema fecha\r\n   quando emito a nota\\.\r\n\r\n"
        "Ana Souza \\(\\d\\d:\\d\\d\\):\r\n   Recebi o log, obrigado\\.\r\n\r\n"
        "Padaria Pão Quente Ltda \\(\\d\\d:\\d\\d\\):\r\n   Até logo!$");
    EXPECT_TRUE(forma.match(historicos.first()).hasMatch()) << historicos.first().toStdString();
    // One line per file in the order they happened: the attendant's file came first and was
    // received, then the customer's was sent.
    EXPECT_EQ(registros(*devstack, "history", "arquivos"), QStringList{"RECEBIDO: correcao.bin\r\nENVIADO: erro.log"});
    EXPECT_EQ(registros(*devstack, "history", "operadores"), QStringList{"ANA SOUZA"});
    fotografar(janela.get(), "chamada_QUERAVALIAR");

    // The rating.
    QTest::mouseClick(janela->btnAvaliarSim, Qt::LeftButton);
    QTest::mouseClick(janela->btnPositivo, Qt::LeftButton);
    EXPECT_TRUE(janela->Encerrado());
    // A positive rating stores NOTA 05 with its fixed message.
    EXPECT_EQ(registros(*devstack, "ratings", "avaliacao"), QStringList{"NOTA 05"});
    EXPECT_EQ(registros(*devstack, "ratings", "mensagem"), QStringList{"Atendimento excelente"});
}

} // namespace
