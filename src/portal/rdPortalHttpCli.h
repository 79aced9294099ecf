#pragma once
// The gateway client on two HTTP connections: one for receiving ("Get"),
// one for sending, each driving one of the two remote-call clients.

#include "portal/rdPortalCli.h"
#include "rd/rdHttpCli.h"

enum TRdPHttpConnStatus { rdccClosed, rdccOpen, rdccSending, rdccReceiving, rdccError };

class TRdHttpPortalClient : public TRdPortalCli
{
public:
    using TRdHttpPortalClientEvent = std::function<void(TRdHttpPortalClient *Sender, TRdPHttpConnStatus Status)>;

    TRdHttpPortalClient();
    ~TRdHttpPortalClient() override;

    TRdHttpPortalClientEvent OnStatusGet, OnStatusPut;

    bool Connected() const;
    void setConnected(bool v);
    bool MultiThreaded() const { return FMultiThreaded; }
    void setMultiThreaded(bool v);
    QString GateAddr() const { return FGateAddr; }
    void setGateAddr(const QString &v);
    QString GatePort() const { return FGatePort; }
    void setGatePort(const QString &v);
    QString Gate_ISAPI() const { return FGateISAPI; }
    void setGate_ISAPI(const QString &v);
    int Gate_Timeout() const { return FGateTimeout; }
    void setGate_Timeout(int v);
    void *Gate_CryptPlugin() const { return FCryptPlugin; }
    void setGate_CryptPlugin(void *v);
    bool Gate_Proxy() const { return FProxy; }
    void setGate_Proxy(bool v);
    bool Gate_SSL() const { return FSSL; }
    void setGate_SSL(bool v);
    bool Gate_WinHttp() const { return FWinHttp; }
    void setGate_WinHttp(bool v);
    QString Gate_ProxyAddr() const { return FLogin.ProxyAddr; }
    void setGate_ProxyAddr(const QString &v);
    QString Gate_ProxyBypass() const { return FLogin.ProxyBypass; }
    void setGate_ProxyBypass(const QString &v);
    QString Gate_ProxyUserName() const { return FLogin.UserName; }
    void setGate_ProxyUserName(const QString &v);
    QString Gate_ProxyPassword() const { return FLogin.Password; }
    void setGate_ProxyPassword(const QString &v);
    // Certificate checks against this CA file instead of the system store.
    QString Gate_SSLCAFile() const { return FCAFile; }
    void setGate_SSLCAFile(const QString &v);

    // Both connections drop their queued requests, then disconnect.
    void Disconnect();
    // Stops both connections' workers for good, so that no handler of a
    // linked module runs any more: call it before the modules go.
    void Shutdown();

    TRdHttpClient *CliGet() const { return FCliGet.get(); }
    TRdHttpClient *CliPut() const { return FCliPut.get(); }

private:
    void applyBoth(const std::function<void(TRdHttpClient &)> &fn, bool disconnectFirst = true);
    void status(TRdHttpClient *cli, bool get, TRdPHttpConnStatus s);

    std::unique_ptr<TRdHttpClient> FCliGet, FCliPut;
    bool FMultiThreaded = false, FProxy = false, FSSL = false, FWinHttp = false;
    QString FGateAddr, FGatePort, FGateISAPI, FCAFile;
    int FGateTimeout = 30;
    void *FCryptPlugin = nullptr;
    TRdHttpClient::UserLoginParams FLogin;
};
