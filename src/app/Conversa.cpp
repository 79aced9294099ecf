/*
 * Joins the chat bridge FUI to the window. The constructor wires FUI's callbacks and the input's
 * events. PChatNewUI binds a room and shows "CHAT", and myUIInit/myUIOpen prepare the customer's
 * own element and let files in, while myUICloseOrError releases the participants and refuses
 * files. myUIMessage sorts incoming text into typing signals, banner phrases (any "##") and
 * ordinary lines; an ordinary line goes to the sender's element and to the rich-text log through
 * Chat_Adicionar. FOthers maps each name to its element, whose parent is the hidden FGuarda.
 * Log_Mudou copies the log as CR LF text into FChatLogText.
 */
#include "app/Conversa.h"

#include "app/F_Principal.h"
#include "app/Tema.h"
#include "app/Transferencias.h"
#include "controls/F_Chat_Funcoes.h"
#include "services/F_Funcoes_Simples.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QUrl>

namespace {

// A whole message made of one of these control characters marks that the sender started or stopped
// typing; it never reaches the log.
const QString kDigitando = QString(QChar(1));
const QString kParou = QString(QChar(2));
// What a line element keeps of a long message.
constexpr int kElementoMaximo = 2048;
// Above this many lines in the log the banner gives way to the conversation.
constexpr int kLinhasFrase = 18;

// Every line break of a message (CR LF, or a lone CR or LF) as CR LF.
QString Quebras_Normalizar(const QString &s)
{
    // "\r\n" is collapsed first so it is not doubled: "a\r\nb\rc" becomes "a\nb\nc", then
    // "a\r\nb\r\nc".
    QString r = s;
    r.replace("\r\n", "\n");
    r.replace('\r', '\n');
    r.replace(QChar::LineSeparator, '\n');
    r.replace(QChar::ParagraphSeparator, '\n');
    r.replace("\n", "\r\n");
    return r;
}

} // namespace

TConversa::TConversa(TfrmPrincipal &janela)
    : FJanela(janela)
{
    // No parent: the destructor deletes it after the room is closed.
    FGuarda = new QWidget();
    FGuarda->hide();

    FUI.OnInit = [this](TRdPChatUI *) { myUIInit(); };
    FUI.OnOpen = [this](TRdPChatUI *) { myUIOpen(); };
    FUI.OnClose = [this](TRdPChatUI *) { myUICloseOrError(); };
    FUI.OnError = [this](TRdPChatUI *) { myUICloseOrError(); };
    FUI.OnUserJoined = [this](TRdPChatUI *ui) { Usuario_Adicionar(ui->Recv_User()); };
    FUI.OnUserLeft = [this](TRdPChatUI *ui) { Usuario_Remover(ui->Recv_User()); };
    FUI.OnMessage = [this](TRdPChatUI *) { myUIMessage(); };

    // lblFrase_LinkClick calls this only with an address that Endereco_Permitido passed.
    OnAbrirEndereco = [](const QUrl &u) { QDesktopServices::openUrl(u); };

    // The filter takes Enter and paste in mmChat, and mouse presses on the banner's link.
    FJanela.mmChat->installEventFilter(this);
    FJanela.lblFrase_Link->installEventFilter(this);
    connect(FJanela.mmChat, &QPlainTextEdit::textChanged, this, [this] { mmChatChange(); });
    // tmrLimparChat is single-shot and started by Enviar, so the input is cleared once more after
    // its interval.
    connect(FJanela.tmrLimparChat, &QTimer::timeout, this, [this] {
        FJanela.mmChat->clear();
    });
}

TConversa::~TConversa()
{
    // The handlers are cleared before CloseAndClear, so closing the room calls nothing on an
    // object being destroyed.
    FUI.OnInit = nullptr;
    FUI.OnOpen = nullptr;
    FUI.OnClose = nullptr;
    FUI.OnError = nullptr;
    FUI.OnUserJoined = nullptr;
    FUI.OnUserLeft = nullptr;
    FUI.OnMessage = nullptr;
    FUI.CloseAndClear();
    delete FGuarda;
}

void TConversa::Modulo_Ligar(TRdPChat *modulo)
{
    if (!modulo)
        return;
    modulo->OnNewUI = [this](TRdPChat *, const QString &user) { PChatNewUI(user); };
}

void TConversa::PChatNewUI(const QString &user)
{
    // The module is read again from the window's current client; when there is none, no room
    // opens.
    TRdPChat *modulo = FJanela.PClient()->PChat();
    if (!modulo)
        return;
    FUI.setUserName(user);
    FUI.setModule(modulo);
    FJanela.Tela_Exibir("CHAT");
    FJanela.FChatStarted = true;
}

TRdUserChatField *TConversa::novoElemento()
{
    return new TRdUserChatField(FGuarda);
}

// The customer's own line, empty, under the name shown; files may come.
void TConversa::Eu_Preparar(const QString &nome)
{
    // An empty FLastUser makes the next log entry start with a header even for the same name and
    // minute.
    FLastUser.clear();
    // The element is created once and reused by every later room.
    if (!FMe)
        FMe = novoElemento();
    FMe->setPrefix(QString());
    FMe->setCursor(QStringLiteral("|"));
    FMe->setText(QString());
    FMe->setUser("Nome: " + nome);
    // Files are taken only while a room is open; myUICloseOrError turns this off.
    FJanela.Transferencias()->Aceitar(true);
    FReady = true;
}

void TConversa::myUIInit()
{
    const QString eu = FJanela.PClient()->Configuracao().LoginUserName;
    // Init writes the display name, while Open writes the raw login name.
    Eu_Preparar(Nome_Exibir(eu));
    FJanela.lblUsuario->setText(Nome_Exibir(eu).trimmed());
}

void TConversa::myUIOpen()
{
    Eu_Preparar(FJanela.PClient()->Configuracao().LoginUserName);
}

void TConversa::Participantes_Liberar()
{
    // The keys are copied first because Usuario_Remover writes into FOthers; the entries left
    // flagged absent are dropped afterwards.
    const QStringList nomes = FOthers.keys();
    for (auto it = nomes.crbegin(); it != nomes.crend(); ++it)
        Usuario_Remover(*it);
    FOthers.clear();
}

void TConversa::myUICloseOrError()
{
    Participantes_Liberar();
    if (FMe) {
        FMe->setPrefix(QString());
        FMe->setCursor(QStringLiteral("|"));
        FMe->setText(QString());
        // After the text is cleared, the cursor becomes blank to mark the line as closed.
        FMe->setCursor(QStringLiteral("  "));
    }
    FJanela.Transferencias()->Aceitar(false);
    FReady = false;
}

void TConversa::Fechar()
{
    if (FUI.Module())
        FUI.Close();
}

void TConversa::Usuario_Adicionar(const QString &strUsuario)
{
    // operator[] inserts an empty entry for a new name. An entry whose element was removed gets a
    // new element, so a participant who returns is shown again. FOtherCnt counts live elements.
    Participante &p = FOthers[strUsuario];
    if (p.elemento)
        return;
    ++FOtherCnt;
    p.elemento = novoElemento();
    p.elemento->setTitleColor(Qt::black);
    p.elemento->setBackColor(Qt::white);
    p.elemento->setText(QString());
    p.elemento->setCursor(QStringLiteral("~"));
    p.elemento->setUser(strUsuario);
    p.presente = true;
    FUserList.append(strUsuario);
}

void TConversa::Usuario_Remover(const QString &strUsuario)
{
    auto it = FOthers.find(strUsuario);
    if (it == FOthers.end() || !it->elemento)
        return;
    --FOtherCnt;
    TRdUserChatField *e = it->elemento;
    // The element's last text is written to the log as another participant's before the element is
    // deleted.
    if (!e->Text().isEmpty())
        Chat_Adicionar(strUsuario, e->Text(), 1);
    FUserList.removeOne(strUsuario);
    e->hide();
    delete e;
    // The lookup again: writing to the log may not change the table, but
    // the iterator is not trusted across it.
    Participante &p = FOthers[strUsuario];
    p.presente = false;
    p.elemento = nullptr;
}

void TConversa::myUIMessage()
{
    const QString nome = FUI.Recv_User();
    const QString texto = FUI.Recv_Message();
    // The log name is the part before any "#".
    const QString nomeLog = nome.section('#', 0, 0);

    const QString eu = FJanela.PClient()->Configuracao().LoginUserName;
    // The room returns the customer's own messages; Enviar has already logged them.
    if (nome.compare(eu, Qt::CaseInsensitive) == 0)
        return;

    // A message from a name that never joined adds that name first.
    Usuario_Adicionar(nome);
    TRdUserChatField *e = FOthers.value(nome).elemento;
    if (!e)
        return;

    if (texto == kDigitando) {
        FJanela.lblDigitando->show();
        FJanela.lblDigitando->repaint();
        return;
    }
    if (texto == kParou) {
        FJanela.lblDigitando->hide();
        FJanela.lblDigitando->repaint();
        return;
    }
    // A "##" anywhere makes the message a banner; it is not logged.
    if (texto.contains("##")) {
        Frase_Exibir(texto);
        return;
    }
    if (texto.isEmpty())
        return;

    e->setCursor(QStringLiteral("~"));
    if (!e->Text().isEmpty()) {
        Chat_Adicionar(nomeLog, e->Text(), 1);
        e->NewLine();
    }
    // Only the element is cut: a 3000-character message shows its first 2048 characters plus
    // "...", and the log gets it whole.
    e->setText(texto.size() > kElementoMaximo ? texto.left(kElementoMaximo) + "..." : texto);
    Chat_Adicionar(nomeLog, texto, 1);
    e->NewLine();
    // The attention waits until the gateway's connection is let go: the
    // sound may take a while.
    QMetaObject::invokeMethod(this, [this] { Atencao(); }, Qt::QueuedConnection);
}

void TConversa::Atencao()
{
    FJanela.Atencao_Chamar();
    // Tela_Exibir("CHAT") clears mmChat and hides the strips, so it is called only when another
    // screen is shown.
    if (FJanela.Tela_Atual() != "CHAT")
        FJanela.Tela_Exibir("CHAT");
    FJanela.mmChat->setFocus();
}

void TConversa::Frase_Exibir(const QString &strTexto)
{
    // Each non-empty piece (link, label and the four tags) is removed, so the banner keeps only
    // the phrase.
    QString dentro = Texto_Entre(strTexto, "##", "##");
    const QString link = Texto_Entre(dentro, "<link>", "</link>");
    const QString legenda = Texto_Entre(dentro, "<label>", "</label>");
    for (const QString &parte : {link, legenda, QStringLiteral("<link>"), QStringLiteral("</link>"),
                                 QStringLiteral("<label>"), QStringLiteral("</label>")})
        if (!parte.isEmpty())
            dentro = Texto_Remover(parte, dentro);

    FJanela.lblFrase->setText(dentro);
    // The panel is 65 high for the phrase alone and 78 when the link line shows.
    FJanela.pnlFrase->setFixedHeight(65);
    FJanela.lblFrase_Link->hide();
    if (!link.trimmed().isEmpty()) {
        FPhraseLink = link;
        FJanela.lblFrase_Link->setText(legenda.trimmed().isEmpty() ? QStringLiteral("Clique aqui para saber mais")
                                                                    : legenda);
        FJanela.lblFrase_Link->show();
        FJanela.pnlFrase->setFixedHeight(78);
    }
    FJanela.pnlFrase->show();
    // The strips take their new places before the repaint.
    FJanela.pnlChat->layout()->activate();
    FJanela.pnlFrase->repaint();
}

bool TConversa::Endereco_Permitido(const QUrl &endereco)
{
    // The scheme is lowercased, so "HTTPS" passes. "file", "javascript" and an address without a
    // host are refused.
    const QString esquema = endereco.scheme().toLower();
    return endereco.isValid() && (esquema == "http" || esquema == "https") && !endereco.host().isEmpty();
}

void TConversa::lblFrase_LinkClick()
{
    // StrictMode makes a malformed address invalid instead of repairing it.
    const QUrl endereco(FPhraseLink.trimmed(), QUrl::StrictMode);
    // An attendant's banner may name any address; a script or a local file
    // is not opened from a chat.
    if (!Endereco_Permitido(endereco) || !OnAbrirEndereco)
        return;
    OnAbrirEndereco(endereco);
}

QString TConversa::Nome_Exibir(const QString &strUsuario)
{
    const QString nome = strUsuario.section('#', 0, 0);
    const QString campo = Texto_Campo(nome, 3);
    if (campo.trimmed().isEmpty())
        return nome;
    return campo;
}

void TConversa::Chat_Adicionar(const QString &strUsuario, const QString &strTexto, int intTipo)
{
    QTextEdit *log = FJanela.mChatLog;
    // Updates are off while several blocks go in, and come back before the scroll.
    log->setUpdatesEnabled(false);

    const QString nome = Nome_Exibir(strUsuario);
    const QString hora = Hora_Minuto();
    // The key joins name and minute. Messages from the same sender within one minute share one
    // header, and a new sender or a new minute starts a new one.
    const QString chave = nome + hora;

    QTextCursor c(log->document());
    c.movePosition(QTextCursor::End);
    QTextBlockFormat bloco;
    bloco.setTextIndent(0);

    QTextCharFormat normal;
    normal.setFontWeight(QFont::Normal);
    normal.setForeground(Tema::Log);

    // In an empty document, the first line fills the existing empty block, so the log never starts
    // with a blank line.
    const bool vazio = log->document()->isEmpty();
    bool primeira = vazio;
    auto linha = [&](const QString &t, const QTextCharFormat &f) {
        if (primeira) {
            c.setBlockFormat(bloco);
            c.setCharFormat(f);
            primeira = false;
        } else {
            c.insertBlock(bloco, f);
        }
        c.insertText(t, f);
    };

    if (chave != FLastUser) {
        FLastUser = chave;
        // A blank line separates groups, except at the top.
        if (!vazio)
            linha(QString(), normal);
        QTextCharFormat cabecalho;
        cabecalho.setFontWeight(QFont::Bold);
        // Headers are blue for another participant (1) and in the log colour for the customer's
        // own (0).
        cabecalho.setForeground(intTipo == 1 ? Tema::Azul : Tema::Log);
        linha(nome + " (" + hora + "):", cabecalho);
    }
    // Each line of the message is its own block, indented three spaces; "a\rb" gives two blocks.
    for (const QString &parte : Quebras_Normalizar(strTexto).split("\r\n"))
        linha("   " + parte, normal);

    log->setUpdatesEnabled(true);
    log->moveCursor(QTextCursor::End);
    log->ensureCursorVisible();
    Log_Mudou();
}

void TConversa::Log_Mudou()
{
    QTextDocument *doc = FJanela.mChatLog->document();
    QStringList linhas;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        linhas << b.text();
    FJanela.FChatLogText = linhas.join("\r\n");
    // Headers and blank separators count as blocks, so the banner goes after 18 blocks, not 18
    // messages.
    if (doc->blockCount() > kLinhasFrase)
        FJanela.pnlFrase->hide();
}

bool TConversa::Enviar()
{
    QPlainTextEdit *mm = FJanela.mmChat;
    const QString texto = mm->toPlainText();
    if (texto.trimmed().isEmpty())
        return false;
    Chat_Adicionar(FJanela.PClient()->Configuracao().LoginUserName, texto, 0);
    // The stop signal goes before the text, so the other side hides its typing sign first.
    FUI.Send(kParou);
    // Lines leave as CR LF, as the attendant's side writes them.
    FUI.Send(Quebras_Normalizar(texto));
    mm->clear();
    FJanela.tmrLimparChat->start();
    return true;
}

void TConversa::mmChatChange()
{
    // This runs on every change, so each keystroke sends a signal; the clear after sending sends
    // kParou.
    FUI.Send(FJanela.mmChat->toPlainText().trimmed().isEmpty() ? kParou : kDigitando);
}

bool TConversa::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == FJanela.mmChat && event->type() == QEvent::KeyPress) {
        auto *tecla = static_cast<QKeyEvent *>(event);
        // Enter with no modifier, Ctrl or the keypad sends, and Shift alone reaches the edit as a
        // new line. An empty input makes Enviar return false, so the key passes through.
        if ((tecla->key() == Qt::Key_Return || tecla->key() == Qt::Key_Enter)
            && (tecla->modifiers() & ~Qt::KeypadModifier) != Qt::ShiftModifier)
            return Enviar();
        if (tecla->matches(QKeySequence::Paste)) {
            // Text is pasted here as plain text: the edit's own paste reads
            // the clipboard's data object again, and one left behind by a
            // program that gave the clipboard up crashes it.
            if (!FJanela.Transferencias()->Colar())
                FJanela.mmChat->insertPlainText(QApplication::clipboard()->text());
            // Paste is consumed either way, so the edit's own paste never runs.
            return true;
        }
    } else if (watched == FJanela.lblFrase_Link
               && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease)) {
        // The press stays here: on the window it would start moving it.
        if (static_cast<QMouseEvent *>(event)->button() != Qt::LeftButton)
            return false;
        if (event->type() == QEvent::MouseButtonRelease)
            lblFrase_LinkClick();
        return true;
    }
    return QObject::eventFilter(watched, event);
}
