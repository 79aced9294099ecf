// Whole-process memory of a running suvento-gateway with idle logged-in
// users: starts the program, logs in N customers (default 1000) the way the
// portal client's receive side does (key handshake, "Login" with "Host",
// then a held "Get" renewed whenever it comes back), and reads the
// gateway's VmRSS before and after.
//
// One client thread drives every user over its own keep-alive connection,
// so the figure is the gateway's, not the client's.
//
//   bench_gateway_memory [users] [concurrent-logins]
#include "support/GatewayProcess.h"
#include "rd/rdControlCode.h"
#include "rd/rdCrypt.h"
#include "rd/rdInfo.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include <sys/resource.h>
#include <zlib.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using testsupport::GatewayProcess;

namespace {

// Length in bytes of every random key sent in the handshake.
constexpr int KeyLength = 16;

// Returns the VmRSS value in kB. stol skips the spaces and stops at " kB". Returns -1 when no such
// line is found, for example if the process is gone.
long vmRssKb(qint64 pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Each user keeps one socket open, so the soft descriptor limit is raised to the hard one. A
// failed setrlimit is ignored.
void raiseFileLimit()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

QByteArray randomKey()
{
    QByteArray k(KeyLength, '\0');
    for (char &c : k)
        c = char(QRandomGenerator::system()->bounded(256));
    return k;
}

// Inflates a zlib stream through a 16 KiB buffer, appending each pass to out. Returns true only on
// Z_STREAM_END, so truncated or corrupt input gives false.
bool inflateText(const QByteArray &in, QByteArray &out)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
    z.avail_in = uInt(in.size());
    char buf[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, qsizetype(sizeof buf - z.avail_out));
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

// Shared by every user. All handlers run on the single io_context thread, so no lock is used.
struct Stats
{
    int idle = 0;
    int failed = 0;
    long gets = 0;
    std::string firstError;
};

// One customer on one connection: HELLO, START, Login + Host, then Get
// for ever.
class User : public std::enable_shared_from_this<User>
{
public:
    // onIdle tells main that this user has either sent its first held "Get" or failed, which lets
    // main launch the next user.
    User(asio::io_context &io, tcp::endpoint ep, int index, Stats &stats, std::function<void()> onIdle)
        : FSocket(io), FEp(ep), FIndex(index), FStats(stats), FOnIdle(std::move(onIdle))
    {
    }

    // Needs the object to be owned by a shared_ptr. The captured self keeps it alive until the
    // connect completes.
    void start()
    {
        FSocket.async_connect(FEp, [self = shared_from_this()](beast::error_code ec) {
            if (ec)
                return self->fail("connect: " + ec.message());
            self->FSocket.set_option(tcp::no_delay(true));
            self->hello();
        });
    }

private:
    QString userName() const { return QStringLiteral("USUARIO|M%1|Empresa|PC|").arg(FIndex, 7, 10, QLatin1Char('0')); }

    // Sends a fresh client key and control code, encrypted with the shared data key, under ID=NEW.
    // The answer, decrypted with that client key, must end with the control code. What precedes it
    // becomes the write key.
    void hello()
    {
        FClientHello = randomKey();
        FControl = RdControlCode::make(FCounter);
        QByteArray body = FClientHello + '\r' + FControl;
        TRdCrypt first;
        first.setKey(QString::fromLatin1(GatewayProcess::DataKey));
        first.CryptEx(body);
        // Handlers capture this rather than a shared pointer. post's own handlers hold self until
        // the handler runs.
        post("ID=NEW&ACTION=HELLO", body, [this](QByteArray answer) {
            TRdCrypt read;
            read.setKeyEx(FClientHello);
            read.DeCryptEx(answer);
            if (!answer.endsWith(FControl))
                return fail("hello answer does not decrypt");
            FServerHello = answer.left(answer.size() - FControl.size());
            FWrite.setKeyEx(FServerHello);
            startKeys();
        });
    }

    // Sends a second client key under the session id taken from the HELLO cookie. The answer
    // decrypts with clientKey plus the server hello, and its body plus the client hello becomes
    // the final write key.
    void startKeys()
    {
        const QByteArray clientKey = randomKey();
        FControl = RdControlCode::make(FCounter);
        QByteArray body = clientKey + '\r' + FControl;
        FWrite.CryptEx(body);
        post("ID=" + FSid + "&ACTION=START", body, [this, clientKey](QByteArray answer) {
            FRead.setKeyEx(clientKey + FServerHello);
            FRead.DeCryptEx(answer);
            if (!answer.endsWith(FControl))
                return fail("start answer does not decrypt");
            FWrite.setKeyEx(answer.left(answer.size() - FControl.size()) + FClientHello);
            login();
        });
    }

    // Sends "Login" and "Host" as two calls in one body. Only the first object of the answer is
    // checked: if it is unreadable or an exception, the user fails.
    void login()
    {
        TRdValue login, host;
        TRdFunctionInfo *f = login.NewFunction(QStringLiteral("Login"));
        f->setAsText(QStringLiteral("user"), userName());
        f->setAsText(QStringLiteral("pwd"), QStringLiteral("Empresa-#-PC"));
        f->setAsText(QStringLiteral("id"), QStringLiteral("mem%1").arg(FIndex));
        TRdRecord info;
        info.setAsText(QStringLiteral("nome"), QStringLiteral("Empresa"));
        f->setAsRecord(QStringLiteral("info"), &info);
        host.NewFunction(QStringLiteral("Host"))->setAsBoolean(QStringLiteral("on"), true);
        call(login.asCode() + host.asCode(), [this](const QByteArray &text) {
            qsizetype pos = 0;
            TRdObjectPtr first;
            try {
                first = ObjectFromCode(text, pos);
            } catch (const std::exception &e) {
                return fail(std::string("login answer unreadable: ") + e.what());
            }
            if (!first || first->GetType() == rd_Exception)
                return fail("login refused: " + text.left(200).toStdString());
            ++FStats.idle;
            get(true);
        });
    }

    // Each "Get" carries a rising x. Each answer sends the next one at once, so the gateway always
    // holds one request per user.
    void get(bool first)
    {
        TRdValue g;
        g.NewFunction(QStringLiteral("Get"))->setAsInteger(QStringLiteral("x"), ++FTick);
        call(g.asCode(), [this](const QByteArray &) {
            ++FStats.gets;
            get(false);
        });
        // The held "Get" is on its way: this user is idle now.
        if (first)
            FOnIdle();
    }

    // Every request ends with a new control code, and its answer must end with the same one. A
    // trailing NUL then marks a deflated body, which is inflated without that byte.
    void call(const QByteArray &calls, std::function<void(const QByteArray &)> done)
    {
        FControl = RdControlCode::make(FCounter);
        QByteArray body = calls + '\r' + FControl;
        FWrite.CryptEx(body);
        post("ID=" + FSid, body, [this, done = std::move(done)](QByteArray answer) {
            FRead.DeCryptEx(answer);
            if (!answer.endsWith(FControl))
                return fail("call answer does not decrypt");
            answer.chop(FControl.size());
            if (answer.endsWith('\0')) {
                QByteArray plain;
                if (!inflateText(answer.left(answer.size() - 1), plain))
                    return fail("call answer does not inflate");
                answer = plain;
            }
            done(answer);
        });
    }

    // One request is in flight per user, so the request, response and callback members are reused.
    // FReq is cleared first to drop the last request's headers.
    void post(const QByteArray &query, const QByteArray &body, std::function<void(QByteArray)> done)
    {
        FReq = {};
        FReq.method(http::verb::post);
        FReq.target("/$rdgate?" + query.toStdString());
        FReq.version(11);
        FReq.set(http::field::host, "127.0.0.1");
        FReq.set(http::field::content_type, "application/octet-stream");
        FReq.body().assign(body.constData(), size_t(body.size()));
        FReq.prepare_payload();
        FDone = std::move(done);
        http::async_write(FSocket, FReq, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec)
                return self->fail("write: " + ec.message());
            self->FRes = {};
            http::async_read(self->FSocket, self->FBuf, self->FRes, [self](beast::error_code ec2, size_t) {
                if (ec2)
                    return self->fail("read: " + ec2.message());
                if (self->FRes.result_int() != 200)
                    return self->fail("status " + std::to_string(self->FRes.result_int()));
                const std::string cookie(self->FRes[http::field::set_cookie]);
                // The session id is read from the first cookie starting with "ID=". "ID=abc;
                // Path=/" gives "abc", and with no ';' the rest of the cookie is taken.
                if (self->FSid.isEmpty() && cookie.starts_with("ID="))
                    self->FSid = QByteArray::fromStdString(cookie.substr(3, cookie.find(';') - 3));
                const std::string &b = self->FRes.body();
                // Moved out before the call, because the callback usually starts the next post,
                // which sets FDone again.
                auto done = std::move(self->FDone);
                done(QByteArray(b.data(), qsizetype(b.size())));
            });
        });
    }

    // Records only the first error of the run, closes the socket and reports the user as settled
    // if that was not yet done.
    void fail(const std::string &why)
    {
        if (FStats.firstError.empty())
            FStats.firstError = "user " + std::to_string(FIndex) + ": " + why;
        ++FStats.failed;
        beast::error_code ec;
        FSocket.close(ec);
        if (!FIdleReported) {
            FIdleReported = true;
            FOnIdle();
        }
    }

    tcp::socket FSocket;
    tcp::endpoint FEp;
    int FIndex;
    Stats &FStats;
    std::function<void()> FOnIdle;
    bool FIdleReported = false;
    beast::flat_buffer FBuf;
    http::request<http::string_body> FReq;
    http::response<http::string_body> FRes;
    std::function<void(QByteArray)> FDone;
    // FControl holds the control code of the request in flight.
    QByteArray FSid, FClientHello, FServerHello, FControl;
    TRdCrypt FRead, FWrite;
    uint32_t FCounter = 0;
    int FTick = 0;
};

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int users = argc > 1 ? std::atoi(argv[1]) : 1000;
    // Caps logins in progress: each settled user launches the next one, so at most window users
    // handshake at a time.
    const int window = argc > 2 ? std::atoi(argv[2]) : 50;
    if (users <= 0 || window <= 0) {
        std::cerr << "usage: bench_gateway_memory [users] [concurrent-logins]\n";
        return 2;
    }
    raiseFileLimit();

    GatewayProcess gw(30000);
    if (!gw.start()) {
        std::cerr << "suvento-gateway did not start\n";
        return 1;
    }
    // Let the process settle before the baseline.
    QThread::msleep(500);
    const long before = vmRssKb(gw.pid());

    asio::io_context io;
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), uint16_t(gw.port()));
    Stats stats;
    int next = 0, settled = 0;
    std::function<void()> launch;
    const auto t0 = std::chrono::steady_clock::now();
    // Refers to itself through the captured std::function, which must outlive io.run().
    launch = [&] {
        if (next >= users)
            return;
        const int i = next++;
        std::make_shared<User>(io, ep, i, stats, [&] {
            // Stops once every user has settled, whether idle or failed, leaving the held "Get"s
            // pending.
            if (++settled == users)
                io.stop();
            else
                launch();
        })->start();
    };
    for (int i = 0; i < window; ++i)
        launch();
    io.run();
    const double loginSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // The last held "Get"s reach the gateway; then measure while they wait.
    io.restart();
    io.run_for(std::chrono::seconds(2));
    const long after = vmRssKb(gw.pid());
    const int idle = stats.idle;

    std::printf("users logged in and idle: %d of %d (failed %d) in %.1f s; Get answers meanwhile: %ld\n", idle,
                users, stats.failed, loginSec, stats.gets);
    if (!stats.firstError.empty())
        std::printf("first failure: %s\n", stats.firstError.c_str());
    std::printf("gateway VmRSS before: %ld kB, after: %ld kB\n", before, after);
    if (idle > 0)
        std::printf("growth: %.1f MB total, %.1f kB per idle user\n", double(after - before) / 1024.0,
                    double(after - before) / idle);
    const bool ok = gw.stop();
    // Succeeds only if every user went idle and the gateway stopped cleanly.
    return idle == users && ok ? 0 : 1;
}
