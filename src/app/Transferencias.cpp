/*
 * Connects the main window to the file transfer bridge FUIF. The constructor routes each bridge
 * callback to a my* handler, installs this object as an event filter on the window for drag and
 * drop, and wires the cancel button. Files from a drop or from the clipboard go through
 * Arquivos_Enviar to the last entry of the conversation's user list. Start handlers show the strip
 * and add a line to the window's file log, progress handlers size the bar, and stop or cancel
 * handlers hide the strip. Modulo_Ligar hooks a module's new-UI event so that FUIF is pointed at
 * the client's module.
 */
#include "app/Transferencias.h"

#include "app/Conversa.h"
#include "app/F_Principal.h"
#include "platform/Files.h"
#include "platform/QtClipboard.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <algorithm>

TTransferencias::TTransferencias(TfrmPrincipal &janela)
    : FJanela(janela)
{
    FUIF.OnSendStart = [this](TRdPFileTransferUI *) { myUIFSendStart(); };
    FUIF.OnSend = [this](TRdPFileTransferUI *) { myUIFSend(); };
    FUIF.OnSendUpdate = [this](TRdPFileTransferUI *) { myUIFSend(); };
    FUIF.OnSendStop = [this](TRdPFileTransferUI *) { myUIFSendStop(); };
    FUIF.OnRecvStart = [this](TRdPFileTransferUI *) { myUIFRecvStart(); };
    FUIF.OnRecv = [this](TRdPFileTransferUI *) { myUIFRecv(); };
    FUIF.OnRecvStop = [this](TRdPFileTransferUI *) { myUIFRecvStop(); };
    FUIF.OnSendCancel = [this](TRdPFileTransferUI *) { myUIFCancel(); };
    FUIF.OnRecvCancel = [this](TRdPFileTransferUI *) { myUIFCancel(); };
    OnAbrirPasta = [](const QString &pasta) { QDesktopServices::openUrl(QUrl::fromLocalFile(pasta)); };
    connect(FJanela.btnCancelar, &QPushButton::clicked, this, [this] { btnCancelarClick(); });
    // Filtering the window's events here means drag and drop needs no code in the window class;
    // eventFilter answers only for this window.
    FJanela.installEventFilter(this);
}

TTransferencias::~TTransferencias()
{
    // The callbacks are cleared before CloseAndClear, so anything that call fires reaches no
    // handler of the object being destroyed.
    FUIF.OnSendStart = nullptr;
    FUIF.OnSend = nullptr;
    FUIF.OnSendUpdate = nullptr;
    FUIF.OnSendStop = nullptr;
    FUIF.OnRecvStart = nullptr;
    FUIF.OnRecv = nullptr;
    FUIF.OnRecvStop = nullptr;
    FUIF.OnSendCancel = nullptr;
    FUIF.OnRecvCancel = nullptr;
    FUIF.CloseAndClear();
}

void TTransferencias::Modulo_Ligar(TRdPFileTransfer *modulo)
{
    if (!modulo)
        return;
    // The user name reported by the module becomes FUIF's user, and FUIF is pointed at the
    // client's current module.
    modulo->OnNewUI = [this](TRdPFileTransfer *, const QString &user) { PFileTransNewUI(user); };
}

void TTransferencias::PFileTransNewUI(const QString &user)
{
    FUIF.setUserName(user);
    FUIF.setModule(FJanela.PClient()->PFileTrans());
}

void TTransferencias::Aceitar(bool bolAceitar)
{
    // The window's own acceptDrops flag holds the state, so Aceitando reads back the same value
    // and Qt stops offering drops while it is false.
    FJanela.setAcceptDrops(bolAceitar);
}

bool TTransferencias::Aceitando() const
{
    return FJanela.acceptDrops();
}

int TTransferencias::Arquivos_Enviar(const QStringList &caminhos)
{
    TRdPFileTransfer *modulo = FJanela.PClient()->PFileTrans();
    const QStringList &participantes = FJanela.Conversa()->FUserList;
    // With no module or an empty user list nothing is sent, and the answer is 0.
    if (!modulo || participantes.isEmpty())
        return 0;
    int enviados = 0;
    for (const QString &caminho : caminhos) {
        if (caminho.isEmpty())
            continue;
        // User and module are set again for each path. Empty paths are skipped and not counted, so
        // ["a", "", "b"] sends two files and answers 2.
        FUIF.setUserName(participantes.last());
        FUIF.setModule(modulo);
        // The module takes names in their wire form.
        FUIF.Send(platform::wirePath(caminho), QString());
        ++enviados;
    }
    return enviados;
}

QStringList TTransferencias::Arquivos_Locais(const QMimeData *dados)
{
    return platform::QtClipboard::localFiles(dados);
}

bool TTransferencias::Colar()
{
    const QStringList caminhos = Arquivos_Locais(QApplication::clipboard()->mimeData());
    if (caminhos.isEmpty())
        return false;
    // Only the first local file is sent, even when the clipboard holds several; true tells the
    // caller that the paste was taken as a file.
    Arquivos_Enviar({caminhos.first()});
    return true;
}

bool TTransferencias::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != &FJanela)
        return QObject::eventFilter(watched, event);
    // Both enter and move are answered, so the cursor shows a refused drop while drops are off or
    // when the data holds no local file. Returning true keeps the window from also handling these
    // events.
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
        auto *arrasto = static_cast<QDropEvent *>(event);
        if (Aceitando() && !Arquivos_Locais(arrasto->mimeData()).isEmpty())
            arrasto->acceptProposedAction();
        else
            arrasto->ignore();
        return true;
    }
    // A drop while not accepting is consumed without being accepted, so nothing is sent.
    if (event->type() == QEvent::Drop) {
        auto *soltar = static_cast<QDropEvent *>(event);
        if (Aceitando()) {
            Arquivos_Enviar(Arquivos_Locais(soltar->mimeData()));
            soltar->acceptProposedAction();
        }
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void TTransferencias::Log_Adicionar(const QString &strLinha)
{
    // Lines are joined with CR LF, and no separator goes before the first line.
    QString &log = FJanela.FFileLog;
    if (!log.isEmpty())
        log += "\r\n";
    log += strLinha;
}

void TTransferencias::Inicio(bool bolEnviando, bool bolPrimeira, const QString &strArquivo)
{
    // Only the first file of a batch picks the send or receive picture and shows the strip; later
    // files only change the name, clear the time and restart the bar.
    if (bolPrimeira) {
        FJanela.imgEnviando->setVisible(bolEnviando);
        FJanela.imgRecebendo->setVisible(!bolEnviando);
        FJanela.pnlTransferencia->show();
        FJanela.pnlTransferencia->repaint();
    }
    // Every file of a batch goes to the history, not only the first.
    Log_Adicionar((bolEnviando ? "ENVIADO: " : "RECEBIDO: ") + strArquivo);
    FJanela.lblTempo->clear();
    FJanela.lblNomeArquivo->setText("Arquivo: " + strArquivo);
    // The bar goes back to zero width for each new file.
    Progresso(0, 0, QString());
}

void TTransferencias::Progresso(qint64 intFeito, qint64 intTotal, const QString &strTempo)
{
    // The percentage is 0 when the total is unknown and is clamped to 0..100. For example, 750 of
    // 1000 bytes gives 75, so a 200-pixel track shows a 150-pixel bar.
    const int percentual = intTotal > 0 ? int(std::clamp<qint64>(intFeito * 100 / intTotal, 0, 100)) : 0;
    FJanela.Progresso_Barra->resize(FJanela.Progresso->width() * percentual / 100, FJanela.Progresso_Barra->height());
    // The time left is shown only once some bytes are done, because before that the estimate has
    // nothing to go on.
    FJanela.lblTempo->setText(intFeito > 0 ? strTempo : QString());
    FJanela.pnlTransferencia->repaint();
}

void TTransferencias::myUIFSendStart()
{
    Inicio(true, FUIF.Send_FirstTime(), FUIF.Send_FileName());
}

void TTransferencias::myUIFSend()
{
    Progresso(FUIF.Send_BytesComplete(), FUIF.Send_BytesTotal(), FUIF.Send_ETA());
}

void TTransferencias::myUIFSendStop()
{
    FJanela.pnlTransferencia->hide();
}

void TTransferencias::myUIFRecvStart()
{
    Inicio(false, FUIF.Recv_FirstTime(), FUIF.Recv_FileName());
}

void TTransferencias::myUIFRecv()
{
    Progresso(FUIF.Recv_BytesComplete(), FUIF.Recv_BytesTotal(), FUIF.Recv_ETA());
}

void TTransferencias::myUIFRecvStop()
{
    // The inbox is opened only when Recv_FileCount is 0, the completed bytes equal the total, no
    // target folder was set and a file name was received.
    if (FUIF.Recv_FileCount() == 0 && FUIF.Recv_BytesComplete() == FUIF.Recv_BytesTotal()
        && FUIF.Recv_ToFolder().isEmpty() && !FUIF.Recv_FileName().isEmpty())
        AbrirPastaArquivo();
    FJanela.pnlTransferencia->hide();
}

void TTransferencias::myUIFCancel()
{
    // A transfer cancelled by either side, or refused here, ends the strip.
    FJanela.pnlTransferencia->hide();
}

void TTransferencias::AbrirPastaArquivo()
{
    if (OnAbrirPasta)
        OnAbrirPasta(FJanela.FInboxFolder);
}

void TTransferencias::btnCancelarClick()
{
    // Closing the file group alone would leave the attendant with
    // transfers that just stop: each running item is cancelled first, so
    // that it ends there as cancelled.
    if (FUIF.Module()) {
        // Sends are cancelled by item name; fetches are cancelled together with the folder they
        // were going to.
        for (const QString &item : FUIF.Send_Items())
            FUIF.Cancel_Send(item, QString());
        const QString pasta = FUIF.Recv_ToFolder();
        for (const QString &item : FUIF.Recv_Items())
            FUIF.Cancel_Fetch(item, pasta);
        // The send-update that ends a batch never reaches the bridge once
        // it is unlinked below; without it the next batch would not count
        // as a first one and its strip would never show.
        FUIF.Notify_SendUpdate(nullptr);
    }
    // Closing, unlinking and reopening leaves FUIF empty and ready for the next batch, and drops
    // are accepted again.
    FUIF.Close();
    FUIF.setModule(nullptr);
    FUIF.Open();
    Aceitar(true);
    FJanela.pnlTransferencia->hide();
}

void TTransferencias::Fechar()
{
    // The group is closed only when a module is linked, so a disconnect without any transfer
    // leaves FUIF as it is.
    if (FUIF.Module())
        FUIF.Close();
}
