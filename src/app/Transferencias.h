#pragma once

// The file strip of the "CHAT" screen: files dropped on the window or
// pasted into the input go to the last participant who joined; the file
// transfer bridge myUIF shows each transfer with its progress and time left,
// "Cancelar" stops them, every file goes to the file log of the history, and
// a received batch that completes opens the inbox.

#include "portal/rdpFileTransUI.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class TfrmPrincipal;

class TTransferencias : public QObject
{
    Q_OBJECT

public:
    // Wires "Cancelar" and the window's dropped files.
    explicit TTransferencias(TfrmPrincipal &janela);
    ~TTransferencias() override;

    // The session's file transfer module (none: nothing is sent).
    void Modulo_Ligar(TRdPFileTransfer *modulo);

    // Dropped files are taken only while the conversation is ready.
    void Aceitar(bool bolAceitar);
    bool Aceitando() const;
    // Sends the files, in order, to the last participant who joined; with
    // nobody there they are passed over. Answers how many were sent.
    int Arquivos_Enviar(const QStringList &caminhos);
    // Ctrl+V in mmChat: the first file on the clipboard is sent. False when
    // the clipboard holds no file (the input then pastes its text).
    bool Colar();
    void btnCancelarClick();
    // SERVIDOR_Desconectar: the file group is closed for this support call.
    void Fechar();

    void PFileTransNewUI(const QString &user);
    void myUIFSendStart();
    void myUIFSend();
    void myUIFSendStop();
    void myUIFRecvStart();
    void myUIFRecv();
    void myUIFRecvStop();
    void myUIFCancel();

    // Opens FInboxFolder in the system's file browser.
    void AbrirPastaArquivo();
    // How the folder is opened; the default hands it to the system.
    std::function<void(const QString &)> OnAbrirPasta;

    TRdPFileTransferUI &myUIF() { return FUIF; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Inicio(bool bolEnviando, bool bolPrimeira, const QString &strArquivo);
    void Progresso(qint64 intFeito, qint64 intTotal, const QString &strTempo);
    void Log_Adicionar(const QString &strLinha);
    static QStringList Arquivos_Locais(const class QMimeData *dados);

    TfrmPrincipal &FJanela;
    TRdPFileTransferUI FUIF;
};
