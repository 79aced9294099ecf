#pragma once
// The HTTP/1.1 transport on libcurl (one persistent connection, one request
// at a time) and the client connection that queues requests on it.

#include "rd/rdDataCli.h"
#include "rd/rdTransport.h"

#include <atomic>
#include <mutex>

struct TRdHttpUserLogin
{
    QString ProxyAddr;   // host:port
    QString ProxyBypass; // comma-separated hosts
    QString UserName;
    QString Password;
};

class TRdCurlTransport : public TRdTransport
{
public:
    TRdCurlTransport();
    ~TRdCurlTransport() override;

    // Settings; read at each connect and request, so they may be changed
    // from any thread.
    bool UseSSL() const;
    void setUseSSL(bool v);
    QString SSLCAFile() const;
    void setSSLCAFile(const QString &f);
    bool UseProxy() const;
    void setUseProxy(bool v);
    TRdHttpUserLogin UserLogin() const;
    void setUserLogin(const TRdHttpUserLogin &u);
    QString LastError() const;

    bool connect(const TRdTransportTarget &target, QString &err, bool &isError) override;
    Result perform(const TRdTransportTarget &target, TRdClientRequest &req, TRdClientResponse &resp) override;
    bool alive() override;
    void close() override;
    void interrupt() override;
    bool closedByPeer() override { return FClosedByPeer; }
    QByteArray peerAddr() override;

private:
    struct Settings
    {
        bool useSSL = false, useProxy = false;
        QString caFile;
        TRdHttpUserLogin login;
    };
    Settings settings() const;
    static int openSocketCb(void *clientp, int purpose, void *address);
    static int sockOptCb(void *clientp, int fd, int purpose);
    static int closeSocketCb(void *clientp, int fd);
    static size_t headerCb(char *data, size_t size, size_t n, void *userp);
    static size_t writeCb(char *data, size_t size, size_t n, void *userp);
    static int progressCb(void *clientp, long long, long long, long long, long long);
    int connectSocket(const QByteArray &host, int port, int timeoutSecs, QString &err, bool &isError,
                      QByteArray &peer);

    mutable std::mutex FSettingsLock;
    Settings FSettings;

    void *FCurl = nullptr;
    char FErrorBuf[256] = {};  // CURL_ERROR_SIZE
    mutable std::mutex FErrorLock;
    QString FLastError;
    QByteArray FPeer;

    std::mutex FSockLock; // guards FCurFd/FSpareFd against interrupts
    int FSpareFd = -1;  // connected, not yet handed to libcurl
    int FCurFd = -1;    // the socket libcurl uses
    bool FSpareUsed = false;
    bool FClosedByPeer = false;
    bool FFreshConnect = false;
    bool FInlineConnect = false;
    bool FHeadersComplete = false;
    int FSocketsThisPerform = 0;
    bool FRefusedRetry = false;
    std::atomic<bool> FInterrupt{false};
    TRdClientResponse *FPerfResp = nullptr;
};

// A client connection over HTTP(S) through libcurl.
class TRdHttpClient : public TRdDataClient
{
public:
    using UserLoginParams = TRdHttpUserLogin;

    TRdHttpClient();

    bool UseSSL() const { return FCurl->UseSSL(); }
    void setUseSSL(bool v) { FCurl->setUseSSL(v); }
    // Certificate checks against this CA file instead of the system store.
    QString SSLCAFile() const { return FCurl->SSLCAFile(); }
    void setSSLCAFile(const QString &f) { FCurl->setSSLCAFile(f); }
    // Why the last transfer failed, in the transport's words (a refused
    // certificate, a reset connection...); empty after a good one.
    QString LastTransportError() const { return FCurl->LastError(); }
    bool UseProxy() const { return FCurl->UseProxy(); }
    void setUseProxy(bool v) { FCurl->setUseProxy(v); }
    bool UseWinHTTP() const { return FUseWinHTTP; }
    void setUseWinHTTP(bool v) { FUseWinHTTP = v; }
    UserLoginParams UserLogin() const { return FCurl->UserLogin(); }
    void setUserLogin(const UserLoginParams &u) { FCurl->setUserLogin(u); }

private:
    TRdHttpClient(std::unique_ptr<TRdCurlTransport> t);
    TRdCurlTransport *FCurl;
    std::atomic<bool> FUseWinHTTP{false};
};
