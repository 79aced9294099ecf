#pragma once

// An attendant made of the portal modules, as the attendant's program is:
// a gateway client with the chat and file transfer modules (not hosts), a
// bridge of each for one customer, a desktop viewer, and what they heard. Lets a test send
// what the console would refuse (a "javascript:" banner link, a bare "##").

#include "app/support/GuiTeste.h"
#include "portal/rdPortalHttpCli.h"
#include "portal/rdpChatUI.h"
#include "portal/rdpDesktopViewer.h"
#include "portal/rdpFileTransUI.h"
#include "support/GatewayProcess.h"

#include <QStringList>

namespace guiteste {

class AtendenteModulos
{
public:
    AtendenteModulos(int porta, const QString &nome, const QString &senha, const QString &caixa)
    {
        TRdHttpPortalClient &c = cliente;
        c.setAutoSyncEvents(true);
        c.setMultiThreaded(true);
        c.setGateAddr("127.0.0.1");
        c.setGatePort(QString::number(porta));
        c.setGate_Timeout(10);
        c.setDataEncrypt(16);
        c.setDataForceEncrypt(true);
        c.setDataSecureKey(testsupport::GatewayProcess::DataKey);
        c.setLoginUserName(nome);
        c.setLoginPassword(senha);
        c.OnStart = [this](TAbsPortalClient *, TRdValue *) { iniciado = true; };
        chat.setClient(&c);
        arquivos.setClient(&c);
        arquivos.setFileInboxPath(caixa);
        tela.setClient(&c);
        chatUI.OnOpen = [this](TRdPChatUI *) { salaAberta = true; };
        chatUI.OnClose = [this](TRdPChatUI *) { salaAberta = false; };
        chatUI.OnMessage = [this](TRdPChatUI *ui) { mensagens << Mensagem{ui->Recv_User(), ui->Recv_Message()}; };
        arquivosUI.OnOpen = [this](TRdPFileTransferUI *) { arquivosAbertos = true; };
        arquivosUI.OnRecvStop = [this](TRdPFileTransferUI *ui) { recebidos << ui->Recv_FileName(); };
        arquivosUI.OnSendStop = [this](TRdPFileTransferUI *ui) { enviados << ui->Send_FileName(); };
        arquivosUI.OnRecvCancel = [this](TRdPFileTransferUI *ui) { cancelados << "recebendo " + ui->Recv_FileName(); };
        arquivosUI.OnSendCancel = [this](TRdPFileTransferUI *ui) { cancelados << "enviando " + ui->Send_FileName(); };
        c.setActive(true);
    }
    ~AtendenteModulos()
    {
        cliente.OnStart = nullptr;
        if (cliente.Active())
            cliente.setActive(false);
        chatUI.OnOpen = chatUI.OnClose = chatUI.OnMessage = nullptr;
        arquivosUI.OnOpen = arquivosUI.OnRecvStop = arquivosUI.OnSendStop = nullptr;
        arquivosUI.OnRecvCancel = arquivosUI.OnSendCancel = nullptr;
        chatUI.CloseAndClear();
        arquivosUI.CloseAndClear();
    }

    bool online() { return esperar([&] { return iniciado; }, 60000); }

    // Joins the customer's room and file group.
    bool entrar(const QString &customer)
    {
        chatUI.setUserName(customer);
        chatUI.setModule(&chat);
        chatUI.setActive(true);
        arquivosUI.setUserName(customer);
        arquivosUI.setModule(&arquivos);
        arquivosUI.setActive(true);
        return esperar([&] { return salaAberta && arquivosAbertos; }, 30000);
    }
    void sair()
    {
        chatUI.setActive(false);
        arquivosUI.setActive(false);
    }
    void dizer(const QString &texto) { chatUI.Send(texto); }

    struct Mensagem
    {
        QString usuario, texto;
    };
    // The ordinary messages heard from others: typing signals left out, and
    // our own messages, which the customer's room sends back to everyone.
    QStringList textos() const
    {
        QStringList t;
        for (const Mensagem &m : mensagens)
            if (m.texto != QString(QChar(1)) && m.texto != QString(QChar(2))
                && m.usuario.compare(cliente.LoginUserName(), Qt::CaseInsensitive) != 0)
                t << m.texto;
        return t;
    }
    bool ouviu(const QString &texto) const
    {
        for (const Mensagem &m : mensagens)
            if (m.texto == texto)
                return true;
        return false;
    }

    TRdHttpPortalClient cliente;
    TRdPChat chat;
    TRdPFileTransfer arquivos;
    TRdPChatUI chatUI;
    TRdPFileTransferUI arquivosUI;
    TRdPDesktopViewer tela;
    QList<Mensagem> mensagens;
    QStringList recebidos, enviados;
    QStringList cancelados;  // "recebendo NAME" or "enviando NAME"
    bool iniciado = false, salaAberta = false, arquivosAbertos = false;
};

} // namespace guiteste
