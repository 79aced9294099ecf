#pragma once

// The main window's view of the remote-support gateway client. The window
// configures it after the status server admitted the customer, switches it
// on and off, and reacts to its two error events. The program uses
// TGatewaySessaoPortal (the portal client); tests without a gateway may
// give the window a stand-in through TfrmPrincipal::setPClient.

#include <QString>

#include <functional>
#include <memory>

class TRdPChat;
class TRdPFileTransfer;
class TRdPDesktopHost;

// Settings handed to the gateway client. The fixed ones never change; the
// rest is filled by the connect step from the web API's answers.
struct TGatewayConfig
{
    QString GateAddr;
    QString GatePort;       // five characters, as the web API sends it
    QString DataSecureKey;  // the gateway's data key
    QString LoginUserName;  // "USUARIO|" + ID + "|" + company + "|" + computer + "|"
    QString LoginPassword;  // company + separator + computer, built at run time
    int RetryOtherCalls = 5;

    // Fixed settings of the customer's client.
    bool UserVisible = true;
    bool GwStoreParams = true;
    bool AutoSyncEvents = true;  // events reach the window's thread
    int DataEncrypt = 16;
    bool DataForceEncrypt = true;
    bool MultiThreaded = true;
    int Gate_Timeout = 60;

    // Where the file transfer module puts what it receives.
    QString FileInboxPath;
};

class TGatewaySessao
{
public:
    virtual ~TGatewaySessao() = default;

    // Called by the connect step before activation.
    virtual void Configurar(const TGatewayConfig &config) = 0;
    virtual TGatewayConfig Configuracao() const = 0;
    // true logs in and starts the modules; false logs out.
    virtual void setActive(bool ativo) = 0;
    virtual bool Active() const = 0;
    // Drops both connections at once (used by the error handlers).
    virtual void FecharConexoes() = 0;
    // Leaves the gateway for good when the program ends: logs out when
    // logged in, giving each connection at most limiteMs to answer, then
    // drops both connections. Raises no event.
    virtual void Encerrar(int limiteMs) = 0;

    // The modules that ride on the client: the chat (host of the
    // customer's room), the file transfer and the desktop host. None on a
    // session without a gateway.
    virtual TRdPChat *PChat() const { return nullptr; }
    virtual TRdPFileTransfer *PFileTrans() const { return nullptr; }
    virtual TRdPDesktopHost *PDesktopHost() const { return nullptr; }

    // Raised on the window's thread. OnError carries the failure's message;
    // recoverable ones are answered by reactivating.
    std::function<void(const QString &)> OnError;
    std::function<void()> OnFatalError;
};
