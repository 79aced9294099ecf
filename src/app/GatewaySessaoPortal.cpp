#include "app/GatewaySessaoPortal.h"

#include "portal/rdPortalHttpCli.h"

TGatewaySessaoPortal::TGatewaySessaoPortal()
    : FCliente(std::make_unique<TRdHttpPortalClient>())
{
    Configurar(TGatewayConfig());
    // Events arrive on the window's thread (AutoSyncEvents); the window's
    // handlers are looked up at the time of the event, so they may be set
    // after construction.
    FCliente->OnError = [this](TAbsPortalClient *, const QString &msg) {
        if (OnError)
            OnError(msg);
    };
    FCliente->OnFatalError = [this](TAbsPortalClient *, const QString &) {
        if (OnFatalError)
            OnFatalError();
    };
}

TGatewaySessaoPortal::~TGatewaySessaoPortal()
{
    // Nothing reaches a window that is going away; a customer still logged
    // in leaves the gateway at once instead of by its idle time-out.
    OnError = nullptr;
    OnFatalError = nullptr;
    if (FCliente->Active())
        FCliente->setActive(false);
    FCliente.reset();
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
    return g;
}

void TGatewaySessaoPortal::setActive(bool ativo)
{
    FCliente->setActive(ativo);
}

bool TGatewaySessaoPortal::Active() const
{
    return FCliente->Active();
}

void TGatewaySessaoPortal::FecharConexoes()
{
    FCliente->Disconnect();
}
