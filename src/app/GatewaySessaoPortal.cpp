#include "app/GatewaySessaoPortal.h"

#include "log/Log.h"
#include "platform/QtClipboard.h"
#include "portal/rdPortalHttpCli.h"
#include "portal/rdpChat.h"
#include "portal/rdpDesktopHost.h"
#include "portal/rdpFileTrans.h"

namespace {

// Each connection's wait for the gateway's answer to the log out when the
// session goes away without Encerrar.
constexpr int kAdeusMs = 250;

} // namespace

TGatewaySessaoPortal::TGatewaySessaoPortal()
    : FClipboard(std::make_unique<platform::QtClipboard>())
    , FCliente(std::make_unique<TRdHttpPortalClient>())
    , FFileTrans(std::make_unique<TRdPFileTransfer>())
    , FDesktop(std::make_unique<TRdPDesktopHost>())
    , FChat(std::make_unique<TRdPChat>())
{
    // The customer hosts both: an attendant who asks joins the room and the
    // file group; the flags live on the gateway.
    FChat->setBeTheHost(true);
    FChat->setGwStoreParams(true);
    FChat->setClient(FCliente.get());
    FFileTrans->setBeTheHost(true);
    FFileTrans->setGwStoreParams(true);
    FFileTrans->setClient(FCliente.get());
    // The desktop host asks the window for consent (OnQueryAccess) before
    // it admits a viewer.
    FDesktop->setGwStoreParams(true);
    FDesktop->setGCaptureLayeredWindows(true);
    FDesktop->setFileTransfer(FFileTrans.get());
    FDesktop->setClipboard(FClipboard.get());
    FDesktop->setClient(FCliente.get());
    Configurar(TGatewayConfig());
    // Events arrive on the window's thread (AutoSyncEvents); the window's
    // handlers are looked up at the time of the event, so they may be set
    // after construction. The last ones may come while the client is being
    // destroyed: they reach it through its own pointer.
    TRdHttpPortalClient *c = FCliente.get();
    c->OnError = [this, c](TAbsPortalClient *, const QString &msg) {
        qCWarning(lcGateway).noquote() << QStringLiteral("gateway %1: %2").arg(Endereco(*c), msg);
        if (OnError)
            OnError(msg);
    };
    c->OnFatalError = [this, c](TAbsPortalClient *, const QString &msg) {
        qCWarning(lcGateway).noquote() << QStringLiteral("gateway %1: fatal: %2").arg(Endereco(*c), msg);
        if (OnFatalError)
            OnFatalError();
    };
    c->OnLogIn = [c](TAbsPortalClient *) {
        qCInfo(lcGateway).noquote() << QStringLiteral("gateway %1: logged in").arg(Endereco(*c));
    };
    c->OnLogOut = [c](TAbsPortalClient *) {
        qCInfo(lcGateway).noquote() << QStringLiteral("gateway %1: logged out").arg(Endereco(*c));
    };
}

TGatewaySessaoPortal::~TGatewaySessaoPortal()
{
    if (!FEncerrada)
        Encerrar(kAdeusMs);
    // A connection's worker may be inside a module's handler right now.
    FCliente->Shutdown();
    FChat.reset();
    FDesktop.reset();
    FFileTrans.reset();
    FCliente.reset();
}

QString TGatewaySessaoPortal::Endereco(const TRdHttpPortalClient &c)
{
    return c.GateAddr() + ":" + c.GatePort();
}

void TGatewaySessaoPortal::Configurar(const TGatewayConfig &config)
{
    TRdHttpPortalClient &c = *FCliente;
    c.setUserVisible(config.UserVisible);
    c.setGwStoreParams(config.GwStoreParams);
    c.setAutoSyncEvents(config.AutoSyncEvents);
    c.setDataEncrypt(config.DataEncrypt);
    c.setDataForceEncrypt(config.DataForceEncrypt);
    c.setMultiThreaded(config.MultiThreaded);
    c.setGate_Timeout(config.Gate_Timeout);
    // The order of the connect step: address, key, port, name, password,
    // reposts once logged in.
    c.setGateAddr(config.GateAddr);
    c.setDataSecureKey(config.DataSecureKey);
    c.setGatePort(config.GatePort.trimmed());
    c.setLoginUserName(config.LoginUserName);
    c.setLoginPassword(config.LoginPassword);
    c.setRetryOtherCalls(config.RetryOtherCalls);
    FFileTrans->setFileInboxPath(config.FileInboxPath);
}

TGatewayConfig TGatewaySessaoPortal::Configuracao() const
{
    const TRdHttpPortalClient &c = *FCliente;
    TGatewayConfig g;
    g.GateAddr = c.GateAddr();
    g.GatePort = c.GatePort();
    g.DataSecureKey = c.DataSecureKey();
    g.LoginUserName = c.LoginUserName();
    g.LoginPassword = c.LoginPassword();
    g.RetryOtherCalls = c.RetryOtherCalls();
    g.UserVisible = c.UserVisible();
    g.GwStoreParams = c.GwStoreParams();
    g.AutoSyncEvents = c.AutoSyncEvents();
    g.DataEncrypt = c.DataEncrypt();
    g.DataForceEncrypt = c.DataForceEncrypt();
    g.MultiThreaded = c.MultiThreaded();
    g.Gate_Timeout = c.Gate_Timeout();
    g.FileInboxPath = FFileTrans->FileInboxPath();
    return g;
}

void TGatewaySessaoPortal::setActive(bool ativo)
{
    if (ativo && !FCliente->Active())
        qCInfo(lcGateway).noquote() << QStringLiteral("logging in to the gateway %1 as %2")
                                           .arg(Endereco(*FCliente), FCliente->LoginUserName());
    else if (!ativo && FCliente->Active())
        qCInfo(lcGateway).noquote() << "logging out of the gateway" << Endereco(*FCliente);
    FCliente->setActive(ativo);
}

bool TGatewaySessaoPortal::Active() const
{
    return FCliente->Active();
}

void TGatewaySessaoPortal::FecharConexoes()
{
    qCInfo(lcGateway).noquote() << "dropping the connections to the gateway" << Endereco(*FCliente);
    FCliente->Disconnect();
}

void TGatewaySessaoPortal::Encerrar(int limiteMs)
{
    FEncerrada = true;
    // Nothing reaches a window that is going away; a customer still logged
    // in leaves the gateway at once instead of by its idle time-out, if the
    // gateway answers in time.
    OnError = nullptr;
    OnFatalError = nullptr;
    if (FCliente->Active()) {
        qCInfo(lcGateway).noquote() << QStringLiteral("leaving the gateway %1 (%2 ms for each connection's answer)")
                                           .arg(Endereco(*FCliente))
                                           .arg(limiteMs);
        const int espera = FCliente->LogoutWait();
        FCliente->setLogoutWait(limiteMs);
        FCliente->setActive(false);
        FCliente->setLogoutWait(espera);
    }
    FCliente->Disconnect();
}
