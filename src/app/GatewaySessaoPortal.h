#pragma once

// The window's gateway session on the real portal client: two HTTP
// connections to the remote-support gateway, encrypted calls, events
// delivered on the window's thread. The log (suvento.gateway) says which
// gateway was tried under which login name, when the login and the log out
// happened, and every error; never the password or the data key.

#include "app/GatewaySessao.h"

#include <memory>

class TRdHttpPortalClient;
class TRdPChat;
class TRdPFileTransfer;
class TRdPDesktopHost;
namespace platform {
class Clipboard;
}

class TGatewaySessaoPortal : public TGatewaySessao
{
public:
    TGatewaySessaoPortal();
    // Leaves the gateway as Encerrar does when that was not done yet.
    ~TGatewaySessaoPortal() override;

    void Configurar(const TGatewayConfig &config) override;
    TGatewayConfig Configuracao() const override;
    void setActive(bool ativo) override;
    bool Active() const override;
    void FecharConexoes() override;
    void Encerrar(int limiteMs) override;

    // The portal client itself, for the modules that link to it.
    TRdHttpPortalClient *Cliente() const { return FCliente.get(); }
    TRdPChat *PChat() const override { return FChat.get(); }
    TRdPFileTransfer *PFileTrans() const override { return FFileTrans.get(); }
    TRdPDesktopHost *PDesktopHost() const override { return FDesktop.get(); }

private:
    static QString Endereco(const TRdHttpPortalClient &c);

    // The modules go before the client they are linked to; the desktop
    // host sits under FFileTrans (it sends files through it) and goes
    // before it. The clipboard it exchanges outlives them all.
    std::unique_ptr<platform::Clipboard> FClipboard;
    std::unique_ptr<TRdHttpPortalClient> FCliente;
    std::unique_ptr<TRdPFileTransfer> FFileTrans;
    std::unique_ptr<TRdPDesktopHost> FDesktop;
    std::unique_ptr<TRdPChat> FChat;
    bool FEncerrada = false;
};
