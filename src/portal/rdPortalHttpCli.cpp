/*
 * The HTTP form of the portal client: two HTTP connections, one serving the receive module and one
 * the send module, both aimed at the same gate address and path. Every connection state change
 * goes through status, which picks the receive-side or send-side status event and raises it with
 * CallEvent. Each setter keeps its own copy of a gate setting, returns early when the value is
 * unchanged, and copies the new value to both connections through applyBoth. Shutdown stops both
 * connections' workers and must come before they are released.
 */
#include "portal/rdPortalHttpCli.h"

TRdHttpPortalClient::TRdHttpPortalClient()
    : FCliGet(std::make_unique<TRdHttpClient>()), FCliPut(std::make_unique<TRdHttpClient>())
{
    // Set before the loop because each connection's AfterConnecting timeout is copied from it.
    FGateTimeout = 30;
    for (TRdHttpClient *c : {FCliGet.get(), FCliPut.get()}) {
        // Decided here: the handlers run on the connections' threads, which
        // must not read FCliGet while the destructor resets it.
        const bool get = c == FCliGet.get();
        c->setAutoConnect(true);
        TRdReconnectParams r;
        // Both connections reconnect on their own after a connect error, a failed connect or a
        // lost connection.
        r.ConnectError = r.ConnectFail = r.ConnectLost = true;
        r.Wait = 2;
        c->setReconnectOn(r);
        TRdTimeoutParams t;
        t.AfterConnecting = FGateTimeout;
        c->setTimeout(t);
        // Each handler captures its connection and side by value, so status never has to compare
        // against the members.
        c->OnConnect = [this, c, get](TRdDataClient *) { status(c, get, rdccOpen); };
        c->OnBeginRequest = [this, c, get](TRdDataClient *) { status(c, get, rdccSending); };
        c->OnResponseData = [this, c, get](TRdDataClient *) { status(c, get, rdccReceiving); };
        c->OnResponseAbort = [this, c, get](TRdDataClient *) { status(c, get, rdccError); };
        c->OnResponseDone = [this, c, get](TRdDataClient *) { status(c, get, rdccOpen); };
        c->OnDisconnect = [this, c, get](TRdDataClient *) { status(c, get, rdccClosed); };
        c->OnConnectError = [this, c, get](TRdDataClient *) { status(c, get, rdccError); };
    }
    // Both modules start on the default gate path; setGate_ISAPI may replace it later.
    FGetModule->setClient(FCliGet.get());
    FPutModule->setClient(FCliPut.get());
    FGetModule->setModuleFileName(QStringLiteral("/$rdgate"));
    FPutModule->setModuleFileName(QStringLiteral("/$rdgate"));
}

TRdHttpPortalClient::~TRdHttpPortalClient()
{
    // The connections stop their workers first, so no handler runs while
    // the rest of the client goes away.
    Shutdown();
    FCliGet.reset();
    FCliPut.reset();
}

void TRdHttpPortalClient::Shutdown()
{
    BeginShutdown();
    FCliGet->Stop();
    FCliPut->Stop();
}

void TRdHttpPortalClient::status(TRdHttpClient *cli, bool get, TRdPHttpConnStatus s)
{
    // The event is chosen by side; when no handler is assigned, nothing is passed to CallEvent at
    // all.
    const TRdHttpPortalClientEvent &e = get ? OnStatusGet : OnStatusPut;
    if (e)
        CallEvent(cli, TRdPlainEvent([this, &e, s] { e(this, s); }));
}

bool TRdHttpPortalClient::Connected() const
{
    // Counts as connected while either connection is up, so a single dropped side still reads
    // true.
    return FCliGet->isConnected() || FCliPut->isConnected();
}

void TRdHttpPortalClient::setConnected(bool v)
{
    for (TRdHttpClient *c : {FCliGet.get(), FCliPut.get()}) {
        if (v)
            c->Connect();
        else
            c->Disconnect();
    }
}

void TRdHttpPortalClient::Disconnect()
{
    // Both connections skip their requests before either one is disconnected.
    FCliGet->SkipRequests();
    FCliPut->SkipRequests();
    FCliGet->Disconnect();
    FCliPut->Disconnect();
}

void TRdHttpPortalClient::applyBoth(const std::function<void(TRdHttpClient &)> &fn, bool disconnectFirst)
{
    if (disconnectFirst)
        Disconnect();
    fn(*FCliGet);
    fn(*FCliPut);
}

void TRdHttpPortalClient::setMultiThreaded(bool v)
{
    // Unchanged values return early, so the connections are not touched for nothing.
    if (v == FMultiThreaded)
        return;
    FMultiThreaded = v;
    applyBoth([v](TRdHttpClient &c) { c.setMultiThreaded(v); });
}

void TRdHttpPortalClient::setGateAddr(const QString &v)
{
    if (v == FGateAddr)
        return;
    FGateAddr = v;
    applyBoth([v](TRdHttpClient &c) { c.setServerAddr(v); });
    // The modules' host follows the gate address; the port is given only to the connections.
    FGetModule->setModuleHost(v);
    FPutModule->setModuleHost(v);
}

void TRdHttpPortalClient::setGatePort(const QString &v)
{
    if (v == FGatePort)
        return;
    FGatePort = v;
    applyBoth([v](TRdHttpClient &c) { c.setServerPort(v); });
}

void TRdHttpPortalClient::setGate_ISAPI(const QString &v)
{
    // Trimmed before comparing, so " /app " and "/app" count as the same value. Empty gives
    // "/$rdgate"; "/app" gives "/app/gate".
    const QString t = v.trimmed();
    if (t == FGateISAPI)
        return;
    FGateISAPI = t;
    Disconnect();
    const QString path = t.isEmpty() ? QStringLiteral("/$rdgate") : t + QStringLiteral("/gate");
    FGetModule->setModuleFileName(path);
    FPutModule->setModuleFileName(path);
}

void TRdHttpPortalClient::setGate_Timeout(int v)
{
    // Stored and applied even when unchanged, and without disconnecting; only AfterConnecting
    // changes, and the other timeout fields are kept.
    FGateTimeout = v;
    applyBoth(
        [v](TRdHttpClient &c) {
            TRdTimeoutParams t = c.Timeout();
            t.AfterConnecting = v;
            c.setTimeout(t);
        },
        false);
}

void TRdHttpPortalClient::setGate_CryptPlugin(void *v)
{
    if (v == FCryptPlugin)
        return;
    // The connections are disconnected before the plugin changes; the plugin is only stored, not
    // handed to either connection here.
    Disconnect();
    FCryptPlugin = v;
}

void TRdHttpPortalClient::setGate_Proxy(bool v)
{
    if (v == FProxy)
        return;
    FProxy = v;
    applyBoth([v](TRdHttpClient &c) { c.setUseProxy(v); });
}

void TRdHttpPortalClient::setGate_SSL(bool v)
{
    if (v == FSSL)
        return;
    FSSL = v;
    applyBoth([v](TRdHttpClient &c) { c.setUseSSL(v); });
}

void TRdHttpPortalClient::setGate_WinHttp(bool v)
{
    if (v == FWinHttp)
        return;
    FWinHttp = v;
    applyBoth([v](TRdHttpClient &c) { c.setUseWinHTTP(v); });
}

void TRdHttpPortalClient::setGate_SSLCAFile(const QString &v)
{
    if (v == FCAFile)
        return;
    FCAFile = v;
    applyBoth([v](TRdHttpClient &c) { c.setSSLCAFile(v); });
}

// Each generated setter changes one field of FLogin, then passes the whole FLogin to both
// connections.
#define PROXY_SETTER(Name, Field)                                                   \
    void TRdHttpPortalClient::set##Name(const QString &v)                            \
    {                                                                                \
        if (v == FLogin.Field)                                                       \
            return;                                                                  \
        FLogin.Field = v;                                                            \
        applyBoth([this](TRdHttpClient &c) { c.setUserLogin(FLogin); });             \
    }
PROXY_SETTER(Gate_ProxyAddr, ProxyAddr)
PROXY_SETTER(Gate_ProxyBypass, ProxyBypass)
PROXY_SETTER(Gate_ProxyUserName, UserName)
PROXY_SETTER(Gate_ProxyPassword, Password)
#undef PROXY_SETTER
