/*
 * Implements the connection transport on top of libcurl. connect() opens a TCP socket itself, with
 * a deadline and an interrupt check, and parks it as the spare socket. The next perform() then
 * makes libcurl take that spare through openSocketCb instead of dialling again. When no spare
 * exists, libcurl connects a socket of its own, and perform() reads the peer address afterwards.
 * FSpareFd, FCurFd, FSocketsThisPerform and FInterrupt are shared by the socket callbacks,
 * alive(), close() and interrupt() under FSockLock, so at most one socket serves each request. The
 * header and write callbacks fill the response only while perform() has FPerfResp set.
 */
#include "rd/rdHttpCli.h"

#include <QRegularExpression>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Makes curl_global_init run one time per process, even when transports are built concurrently on
// several threads.
std::once_flag curlInitOnce;

// Returns the numeric text of an IPv4 or IPv6 address; any other family gives an empty array,
// because buf starts zeroed.
QByteArray numericAddress(const sockaddr *sa)
{
    char buf[INET6_ADDRSTRLEN] = {0};
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, buf, sizeof buf);
    return QByteArray(buf);
}

// Splits the list at commas, semicolons and spaces, and compares whole entries case-insensitively,
// with "*" matching every host. For "localhost; *.lan", host "LOCALHOST" matches but "a.lan" does
// not, since "*.lan" is not a pattern here. An empty list matches nothing.
bool hostInList(const QByteArray &host, const QString &list)
{
    for (const QString &entry : list.split(QRegularExpression(QStringLiteral("[,; ]")), Qt::SkipEmptyParts))
        if (entry.toLatin1().compare(host, Qt::CaseInsensitive) == 0 || entry == QLatin1String("*"))
            return true;
    return false;
}

}

TRdCurlTransport::TRdCurlTransport()
{
    std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// close() frees the easy handle and any parked spare socket, so a destroyed transport keeps no
// descriptor.
TRdCurlTransport::~TRdCurlTransport()
{
    close();
}

// Returns a copy taken under the lock, so connect and perform each work from one consistent
// snapshot while setters run on other threads.
TRdCurlTransport::Settings TRdCurlTransport::settings() const
{
    std::lock_guard<std::mutex> l(FSettingsLock);
    return FSettings;
}

bool TRdCurlTransport::UseSSL() const
{
    return settings().useSSL;
}

void TRdCurlTransport::setUseSSL(bool v)
{
    std::lock_guard<std::mutex> l(FSettingsLock);
    FSettings.useSSL = v;
}

QString TRdCurlTransport::SSLCAFile() const
{
    return settings().caFile;
}

void TRdCurlTransport::setSSLCAFile(const QString &f)
{
    std::lock_guard<std::mutex> l(FSettingsLock);
    FSettings.caFile = f;
}

bool TRdCurlTransport::UseProxy() const
{
    return settings().useProxy;
}

void TRdCurlTransport::setUseProxy(bool v)
{
    std::lock_guard<std::mutex> l(FSettingsLock);
    FSettings.useProxy = v;
}

TRdHttpUserLogin TRdCurlTransport::UserLogin() const
{
    return settings().login;
}

void TRdCurlTransport::setUserLogin(const TRdHttpUserLogin &u)
{
    std::lock_guard<std::mutex> l(FSettingsLock);
    FSettings.login = u;
}

// FPeer is written by connect(), or after perform() when libcurl dialled the socket itself.
QByteArray TRdCurlTransport::peerAddr()
{
    std::lock_guard<std::mutex> l(FErrorLock);
    return FPeer;
}

// The static_cast is valid because the base was just given a TRdCurlTransport, and FCurl keeps
// typed access to that transport.
TRdHttpClient::TRdHttpClient()
    : TRdDataClient(std::make_unique<TRdCurlTransport>()), FCurl(static_cast<TRdCurlTransport *>(&Transport()))
{
}

// Resolves host and tries each address in turn with a non-blocking connect, keeping the first that
// succeeds. It returns the descriptor, or -1 with err set. isError is true only when resolution
// fails, which lets connect() tell a name error from an unreachable server.
int TRdCurlTransport::connectSocket(const QByteArray &host, int port, int timeoutSecs, QString &err, bool &isError,
                                    QByteArray &peer)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    const QByteArray portText = QByteArray::number(port);
    const int gai = getaddrinfo(host.constData(), portText.constData(), &hints, &res);
    if (gai != 0 || !res) {
        isError = true;
        err = QString::fromLocal8Bit(gai_strerror(gai));
        return -1;
    }
    // A zero or negative timeout means 30 s. The one deadline covers every address, so a slow
    // first address leaves less time for the rest.
    int timeoutMs = timeoutSecs * 1000;
    if (timeoutMs <= 0)
        timeoutMs = 30000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int result = -1;
    isError = false;
    // This message stays when no address yields a socket or a more specific error.
    err = QStringLiteral("Connection failed");
    for (addrinfo *ai = res; ai && result < 0; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0)
            continue;
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc < 0 && errno == EINPROGRESS) {
            // Polls in slices of at most 50 ms, so an interrupt() from another thread is seen
            // within about that time, not only at the deadline. With 30000 ms left it polls 50 ms;
            // with 20 ms left it polls 20 ms.
            for (;;) {
                if (FInterrupt) {
                    err = QStringLiteral("Connection interrupted");
                    break;
                }
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                                .count();
                if (left <= 0) {
                    err = QStringLiteral("Connection timed out");
                    break;
                }
                pollfd p{fd, POLLOUT, 0};
                int n = ::poll(&p, 1, int(std::min<long long>(left, 50)));
                // Writable means the connect attempt finished, and SO_ERROR tells success from
                // refusal. A zero or negative poll result simply loops until the deadline or an
                // interrupt.
                if (n > 0) {
                    int soerr = 0;
                    socklen_t len = sizeof soerr;
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
                    if (soerr == 0)
                        rc = 0;
                    else
                        err = QString::fromLocal8Bit(std::strerror(soerr));
                    break;
                }
            }
        } else if (rc < 0) {
            err = QString::fromLocal8Bit(std::strerror(errno));
        }
        // TCP_NODELAY lets small requests leave without delay. peer records the address actually
        // reached, not the name.
        if (rc == 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            peer = numericAddress(ai->ai_addr);
            result = fd;
        } else {
            ::close(fd);
        }
    }
    freeaddrinfo(res);
    return result;
}

// Opens the connection ahead of a request. It applies the default port and any proxy routing,
// connects, then parks the socket as spare for openSocketCb to hand to libcurl.
bool TRdCurlTransport::connect(const TRdTransportTarget &target, QString &err, bool &isError)
{
    // Clears an earlier interrupt, so that a new attempt is not cut short at once.
    FInterrupt = false;
    const Settings set = settings();
    QByteArray host = target.host;
    int port = target.port;
    if (port <= 0)
        port = set.useSSL ? 443 : 80;
    // With a proxy, the socket goes to the proxy unless the host is in the bypass list.
    // "proxy.lan:3128" gives proxy.lan port 3128, and "proxy.lan" gives port 8080.
    if (set.useProxy && !set.login.ProxyAddr.isEmpty() && !hostInList(host, set.login.ProxyBypass)) {
        QString p = set.login.ProxyAddr;
        int colon = p.lastIndexOf(QLatin1Char(':'));
        host = (colon > 0 ? p.left(colon) : p).toLatin1();
        port = colon > 0 ? p.mid(colon + 1).toInt() : 8080;
    }
    if (host.isEmpty()) {
        isError = true;
        err = QStringLiteral("No server address");
        return false;
    }
    QByteArray peer;
    const int fd = connectSocket(host, port, target.connectTimeout, err, isError, peer);
    if (fd < 0)
        return false;
    {
        // An unused spare from an earlier connect is closed, so only one socket ever waits.
        std::lock_guard<std::mutex> l(FSockLock);
        if (FSpareFd >= 0)
            ::close(FSpareFd);
        FSpareFd = fd;
    }
    {
        std::lock_guard<std::mutex> l(FErrorLock);
        FPeer = peer;
    }
    // Makes the next perform ask libcurl for a new connection rather than a cached one, so the
    // request goes through openSocketCb and takes the spare.
    FFreshConnect = true;
    FClosedByPeer = false;
    return true;
}

// libcurl asks here for each socket it needs. The first socket of a perform is the spare when one
// is parked, marked for sockOptCb to report as connected. Otherwise it is a new socket that
// libcurl connects itself, with its peer read after the perform.
int TRdCurlTransport::openSocketCb(void *clientp, int purpose, void *address)
{
    auto *self = static_cast<TRdCurlTransport *>(clientp);
    auto *addr = static_cast<curl_sockaddr *>(address);
    // Only sockets for ordinary connections are served; any other purpose is refused.
    if (purpose != CURLSOCKTYPE_IPCXN)
        return CURL_SOCKET_BAD;
    std::lock_guard<std::mutex> l(self->FSockLock);
    if (self->FSocketsThisPerform++ > 0) {
        // libcurl would send the request a second time on a new connection
        // when the old one died unanswered; the queue decides about that.
        self->FRefusedRetry = true;
        return CURL_SOCKET_BAD;
    }
    if (self->FSpareFd >= 0) {
        const int fd = self->FSpareFd;
        self->FSpareFd = -1;
        self->FCurFd = fd;
        self->FSpareUsed = true;
        return fd;
    }
    // libcurl found the connection gone and opens a new one itself.
    if (self->FInterrupt)
        return CURL_SOCKET_BAD;
    // libcurl itself connects this socket, so FInlineConnect tells perform() to fetch the peer
    // address afterwards.
    const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0)
        return CURL_SOCKET_BAD;
    self->FCurFd = fd;
    self->FSpareUsed = false;
    self->FInlineConnect = true;
    return fd;
}

// libcurl calls this after openSocketCb. Answering ALREADY_CONNECTED for the spare makes libcurl
// skip connecting a socket that connectSocket already connected. The flag is cleared, so a later
// socket gets a normal connect.
int TRdCurlTransport::sockOptCb(void *clientp, int, int)
{
    auto *self = static_cast<TRdCurlTransport *>(clientp);
    std::lock_guard<std::mutex> l(self->FSockLock);
    if (self->FSpareUsed) {
        self->FSpareUsed = false;
        return CURL_SOCKOPT_ALREADY_CONNECTED;
    }
    return CURL_SOCKOPT_OK;
}

// Every socket libcurl drops closes here. Dropping the current one clears FCurFd, so alive() and
// the socket count of the next perform see no kept connection.
int TRdCurlTransport::closeSocketCb(void *clientp, int fd)
{
    auto *self = static_cast<TRdCurlTransport *>(clientp);
    std::lock_guard<std::mutex> l(self->FSockLock);
    if (fd == self->FCurFd) {
        self->FCurFd = -1;
        self->FClosedByPeer = true;
    }
    ::close(fd);
    return 0;
}

// Fills the response line by line. An empty line ends the header block, and a status line starts
// it over.
size_t TRdCurlTransport::headerCb(char *data, size_t size, size_t n, void *userp)
{
    auto *self = static_cast<TRdCurlTransport *>(userp);
    const size_t len = size * n;
    TRdClientResponse *resp = self->FPerfResp;
    QByteArray line(data, qsizetype(len));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty()) {
        self->FHeadersComplete = true;
        return len;
    }
    if (line.startsWith("HTTP/")) {
        self->FHeadersComplete = false;
        // A new status line (also after "100 Continue") starts the header over.
        resp->Clear();
        resp->setStarted();
        const int sp1 = line.indexOf(' ');
        const int sp2 = sp1 < 0 ? -1 : line.indexOf(' ', sp1 + 1);
        // For "HTTP/1.1 404 Not Found", sp1=8 and sp2=12, so the code is mid(9,3)="404" and the
        // text is "Not Found". For "HTTP/1.1 200", sp2 is -1, which gives code 200 and empty text.
        resp->setStatusCode(sp1 < 0 ? 0 : line.mid(sp1 + 1, sp2 < 0 ? -1 : sp2 - sp1 - 1).toInt());
        resp->setStatusText(sp2 < 0 ? QByteArray() : line.mid(sp2 + 1));
        return len;
    }
    const int colon = line.indexOf(':');
    if (colon <= 0)
        return len;
    const QByteArray name = line.left(colon).trimmed();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name.compare("Set-Cookie", Qt::CaseInsensitive) == 0) {
        // Keeps only the name=value before the first ';', so "sid=ab12; Path=/" stores sid=ab12. A
        // pair with no '=' or an empty name is dropped.
        QByteArray pair = value;
        const int semi = pair.indexOf(';');
        if (semi >= 0)
            pair.truncate(semi);
        const int eq = pair.indexOf('=');
        if (eq > 0) {
            const QByteArray cname = pair.left(eq).trimmed();
            const QByteArray cvalue = pair.mid(eq + 1).trimmed();
            resp->Cookie().add(cname, cvalue);
        }
        return len;
    }
    // A repeated header is joined, so "Via: a" followed by "Via: b" gives "a, b".
    const QByteArray old = resp->Value(name);
    resp->setValue(name, old.isEmpty() ? value : old + ", " + value);
    return len;
}

// Returning the full size tells libcurl that every byte was taken; any smaller count would abort
// the transfer.
size_t TRdCurlTransport::writeCb(char *data, size_t size, size_t n, void *userp)
{
    auto *self = static_cast<TRdCurlTransport *>(userp);
    self->FPerfResp->appendBody(data, qsizetype(size * n));
    return size * n;
}

// A nonzero return aborts the transfer, so interrupt() also stops a running perform. This works
// only because NOPROGRESS is turned off below.
int TRdCurlTransport::progressCb(void *clientp, long long, long long, long long, long long)
{
    return static_cast<TRdCurlTransport *>(clientp)->FInterrupt ? 1 : 0;
}

// Sends one request on the kept easy handle, which is made and wired to the callbacks on first
// use. It returns Ok only when the header block ended. Resolution failures give ConnectError,
// refused connects give ConnectFail, and every other failure gives Lost.
TRdTransport::Result TRdCurlTransport::perform(const TRdTransportTarget &target, TRdClientRequest &req,
                                               TRdClientResponse &resp)
{
    CURL *c = static_cast<CURL *>(FCurl);
    if (!c) {
        c = curl_easy_init();
        FCurl = c;
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &TRdCurlTransport::openSocketCb);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &TRdCurlTransport::sockOptCb);
        curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, this);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &TRdCurlTransport::closeSocketCb);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &TRdCurlTransport::headerCb);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &TRdCurlTransport::writeCb);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &TRdCurlTransport::progressCb);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
        // At most one cached connection, so the handle speaks over a single socket, as the
        // one-at-a-time queue expects.
        curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
    }
    const Settings set = settings();
    QByteArray host = target.host;
    // Brackets an IPv6 literal for the URL, so "::1" becomes "[::1]".
    if (host.contains(':') && !host.startsWith('['))
        host = '[' + host + ']';
    int port = target.port;
    if (port <= 0)
        port = set.useSSL ? 443 : 80;
    QByteArray uri = req.URI();
    if (!uri.startsWith('/'))
        uri.prepend('/');
    const QByteArray url = (set.useSSL ? "https://" : "http://") + host + ':' + QByteArray::number(port) + uri;
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                     target.http10 ? long(CURL_HTTP_VERSION_1_0) : long(CURL_HTTP_VERSION_1_1));
    // Our own paths and query texts go out exactly as given.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);

    const QByteArray method = req.Method().isEmpty() ? QByteArray("GET") : req.Method();
    const QByteArray &body = req.Body();
    // Options persist on the reused handle, so the method override and NOBODY from a previous
    // request are reset first.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, static_cast<const char *>(nullptr));
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    if (method == "GET" && body.isEmpty()) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        // Any method other than a bodiless GET or HEAD sends the body as POST data. CUSTOMREQUEST
        // then puts the real name, such as PUT or a GET with a body, on the request line. libcurl
        // does not copy POSTFIELDS, so the body must live until the perform ends.
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.constData());
        if (method != "POST")
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.constData());
    }

    curl_slist *headers = nullptr;
    std::vector<QByteArray> keep;
    auto addHeader = [&](const QByteArray &h) {
        keep.push_back(h);
        headers = curl_slist_append(headers, keep.back().constData());
    };
    for (int i = 0; i < req.HeaderCount(); ++i) {
        const QByteArray name = req.HeaderName(i);
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0 || name.compare("Connection", Qt::CaseInsensitive) == 0)
            continue; // libcurl writes these from the body and the Close flag
        addHeader(name + ": " + req.HeaderValue(i));
    }
    if (!req.Cookie().isEmpty())
        addHeader("Cookie: " + req.Cookie().Text("; "));
    if (req.Close())
        addHeader("Connection: close");
    // An empty "Name:" removes libcurl's own header, so there is no wait for 100-continue and no
    // default Accept.
    addHeader("Expect:");
    addHeader("Accept:");
    // A body without a type of its own goes without one: libcurl would
    // otherwise label it as a form, which the gateway's body is not.
    if (req.ContentType().isEmpty())
        addHeader("Content-Type:");
    if (req.UserAgent().isEmpty())
        addHeader("User-Agent:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

    // The bypass list also goes to libcurl, matching the routing done in connect(). An empty user
    // or password is passed as null, which means no proxy login.
    if (set.useProxy && !set.login.ProxyAddr.isEmpty()) {
        const QByteArray proxy = set.login.ProxyAddr.toLatin1();
        const QByteArray bypass = set.login.ProxyBypass.toLatin1();
        const QByteArray user = set.login.UserName.toUtf8();
        const QByteArray pass = set.login.Password.toUtf8();
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.constData());
        curl_easy_setopt(c, CURLOPT_NOPROXY, bypass.constData());
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, user.isEmpty() ? nullptr : user.constData());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, pass.isEmpty() ? nullptr : pass.constData());
    } else {
        // Never a proxy from the environment.
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    }
    const QByteArray caFile = set.caFile.toLocal8Bit();
    if (set.useSSL && !caFile.isEmpty())
        curl_easy_setopt(c, CURLOPT_CAINFO, caFile.constData());
    const int connectTimeout = target.connectTimeout;
    // Uses the same 30-second default as connectSocket.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, long(connectTimeout > 0 ? connectTimeout : 30));
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, FFreshConnect ? 1L : 0L);

    resp.Clear();
    resp.setStarted();
    FPerfResp = &resp;
    FClosedByPeer = false;
    FInlineConnect = false;
    FHeadersComplete = false;
    {
        // A kept connection counts as this request's one connection.
        std::lock_guard<std::mutex> l(FSockLock);
        // With a kept socket (FCurFd 7), the count starts at 1, so any socket libcurl asks for
        // during this perform is refused. Without one it starts at 0, and the first request gets
        // one.
        FSocketsThisPerform = FCurFd >= 0 ? 1 : 0;
    }
    FRefusedRetry = false;
    FErrorBuf[0] = '\0';
    // The error buffer must stay valid through the perform, which a member array does.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, FErrorBuf);
    const CURLcode rc = curl_easy_perform(c);
    FPerfResp = nullptr;
    {
        std::lock_guard<std::mutex> l(FErrorLock);
        FLastError = rc == CURLE_OK ? QString()
                                    : QString::fromLocal8Bit(FErrorBuf[0] ? FErrorBuf : curl_easy_strerror(rc));
    }
    // Detaches the header list from the handle before freeing it, so the handle holds no freed
    // pointer.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist *>(nullptr));
    curl_slist_free_all(headers);
    FFreshConnect = false;
    if (FInlineConnect) {
        char *ip = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) {
            std::lock_guard<std::mutex> l(FErrorLock);
            FPeer = QByteArray(ip);
        }
    }
    // A refused second socket means the connection died before answering. It is reported as Lost,
    // so the queue decides whether to post again.
    if (FRefusedRetry && rc != CURLE_OK)
        return Result::Lost;
    switch (rc) {
    case CURLE_OK:
        // A connection that ends inside the header is a lost answer.
        return FHeadersComplete ? Result::Ok : Result::Lost;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return Result::ConnectError;
    case CURLE_COULDNT_CONNECT:
        return Result::ConnectFail;
    default:
        return Result::Lost;
    }
}

QString TRdCurlTransport::LastError() const
{
    std::lock_guard<std::mutex> l(FErrorLock);
    return FLastError;
}

// Checks without blocking whether the current or the spare socket still works. No socket, an
// error, a hang-up, or a readable socket that peeks zero bytes all mean dead; nothing pending, or
// pending data, means alive.
bool TRdCurlTransport::alive()
{
    int fd;
    {
        std::lock_guard<std::mutex> l(FSockLock);
        fd = FCurFd >= 0 ? FCurFd : FSpareFd;
    }
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
            return false;
        if (p.revents & POLLIN) {
            char ch;
            const ssize_t n = ::recv(fd, &ch, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return false;
        }
    }
    return true;
}

// Frees the easy handle, which is rebuilt on the next perform, then closes any spare and forgets
// both descriptors.
void TRdCurlTransport::close()
{
    if (FCurl) {
        curl_easy_cleanup(static_cast<CURL *>(FCurl));
        FCurl = nullptr;
    }
    std::lock_guard<std::mutex> l(FSockLock);
    if (FSpareFd >= 0)
        ::close(FSpareFd);
    FSpareFd = -1;
    FCurFd = -1;
    FClosedByPeer = false;
}

// May run on another thread. The flag stops the connect poll loop, openSocketCb and progressCb,
// and shutdown ends blocked I/O while the descriptors stay open until their normal close.
void TRdCurlTransport::interrupt()
{
    FInterrupt = true;
    std::lock_guard<std::mutex> l(FSockLock);
    if (FCurFd >= 0)
        ::shutdown(FCurFd, SHUT_RDWR);
    if (FSpareFd >= 0)
        ::shutdown(FSpareFd, SHUT_RDWR);
}
