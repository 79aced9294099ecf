// The portal modules through a running suvento-gateway on loopback, with
// the default chunk sizes:
// - file transfer MB/s of one 256 MiB file and of a folder of 10,000 small
//   files, each against the protocol's ceiling (MaxSendChunkSize per round
//   trip of an empty "Put", measured in the same run) and against plain
//   libcurl POSTs of the same bytes in chunks of the same size to the same
//   server; the resident set is sampled during the transfer;
// - chat round trip customer -> attendant -> customer, median and p99,
//   against a bare loopback TCP echo of the same run.
// SUVENTO_BENCH_BIG_FILE=1 adds a transfer of a file over 4 GiB.
#include "support/GatewayProcess.h"
#include "platform/Files.h"
#include "portal/rdPortalHttpCli.h"
#include "portal/rdpChat.h"
#include "portal/rdpFileTrans.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using testsupport::GatewayProcess;

namespace {

using Clock = std::chrono::steady_clock;

const QString Cust = QStringLiteral("USUARIO|BENCH001|Empresa|PC01|");
const QString Att = QStringLiteral("Atendente");

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the samples by value so sorting leaves the caller's order alone, then picks index
// size*p/100, clamped to the last element. For example, 200 samples at p=50 give index 100, 500
// samples at p=99 give index 495, and one sample at p=99 gives min(0, 0) = 0. An empty set yields
// 0, which callers read as "no figure" through their > 0 checks.
double percentile(std::vector<double> v, int p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * size_t(p) / 100)];
}

// Reads the resident set of this process, where both portal peers run, not the gateway's.
double rssMb()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> parts = f.readAll().split(' ');
    // The second field of statm is the count of resident pages, so pages times page size over 2^20
    // gives MiB: 25600 pages of 4096 bytes is 100 MiB. The result is 0 when the file cannot be
    // read or has fewer than two fields.
    return parts.size() > 1 ? double(parts[1].toLongLong()) * double(sysconf(_SC_PAGESIZE)) / 1048576.0 : 0;
}

// Counts named events and waits for them.
struct Events
{
    std::mutex lock;
    std::condition_variable cond;
    // Counts are never reset, so each wait compares against a running total. Callers pass ++stops
    // or ++n rather than 1 for every round after the first.
    std::map<QString, long> counts;
    void add(const QString &name)
    {
        std::lock_guard<std::mutex> g(lock);
        ++counts[name];
        cond.notify_all();
    }
    // Returns false on timeout. The 600 s default leaves room for multi-gigabyte transfers.
    // Reading counts[name] inserts a zero entry for a name not seen yet.
    bool wait(const QString &name, long n, int seconds = 600)
    {
        std::unique_lock<std::mutex> g(lock);
        return cond.wait_for(g, std::chrono::seconds(seconds), [&] { return counts[name] >= n; });
    }
    long count(const QString &name)
    {
        std::lock_guard<std::mutex> g(lock);
        return counts[name];
    }
};

// One logged-in portal client, with the chat and file modules bound to it and an event counter fed
// by their callbacks.
struct Peer
{
    std::unique_ptr<TRdHttpPortalClient> client = std::make_unique<TRdHttpPortalClient>();
    // Alias of the owned client. It is declared after client, so it is bound only once the object
    // exists.
    TRdHttpPortalClient &c = *client;
    TRdPChat chat;
    TRdPFileTransfer files;
    Events ev;
    // A customer is visible and hosts both modules. An attendant gets user notifications and joins
    // them instead. The inbox is where received files are written. Every handler is set before
    // setActive(true), so the "start" event of the login cannot be missed.
    Peer(int port, const QString &user, const QString &pwd, bool customer, const QString &inbox)
    {
        GatewayProcess::setUpClient(c, port, user, pwd);
        c.setUserVisible(customer);
        c.setUserNotify(!customer);
        c.OnStart = [this](TAbsPortalClient *, TRdValue *) { ev.add(QStringLiteral("start")); };
        chat.setClient(&c);
        files.setClient(&c);
        chat.setBeTheHost(customer);
        files.setBeTheHost(customer);
        files.setFileInboxPath(platform::wirePath(inbox));
        chat.On_ChatOpen = [this](TRdPChat *, const QString &) { ev.add(QStringLiteral("chat open")); };
        chat.On_ChatUserJoined = [this](TRdPChat *, const QString &, const QString &) {
            ev.add(QStringLiteral("chat joined"));
        };
        files.On_FileTransOpen = [this](TRdPFileTransfer *, const QString &) { ev.add(QStringLiteral("file open")); };
        files.On_FileRecvStop = [this](TRdPFileTransfer *, const QString &, const QString &, const QString &, qint64) {
            ev.add(QStringLiteral("recv stop"));
        };
        c.setActive(true);
    }
    // The connections stop before the modules go.
    ~Peer() { client.reset(); }
};

// The gateway, a customer hosting the modules and an attendant in both of
// its groups.
struct World
{
    // Holds both inboxes and the generated test files, and is removed together with the World.
    QTemporaryDir dir;
    GatewayProcess gw{30000};
    // Stays null when construction stops early. Benchmarks check error before touching them.
    std::unique_ptr<Peer> cust, att;
    QString error;
    // Stops at the first failed step and leaves error set. The attendant opens the file and chat
    // modules on the customer's name, and success is judged by "file open" on the attendant side
    // and "chat joined" on the customer side, each within 30 s.
    World()
    {
        if (!gw.addAccount(Att, QStringLiteral("senha")) || !gw.start()) {
            error = QStringLiteral("gateway did not start");
            return;
        }
        cust = std::make_unique<Peer>(gw.port(), Cust, QStringLiteral("Empresa-#-PC01"), true, dir.filePath("in-c"));
        att = std::make_unique<Peer>(gw.port(), Att, QStringLiteral("senha"), false, dir.filePath("in-a"));
        if (!cust->ev.wait(QStringLiteral("start"), 1, 30) || !att->ev.wait(QStringLiteral("start"), 1, 30)) {
            error = QStringLiteral("login failed");
            return;
        }
        att->files.Open(Cust);
        att->chat.Open(Cust);
        if (!att->ev.wait(QStringLiteral("file open"), 1, 30) || !cust->ev.wait(QStringLiteral("chat joined"), 1, 30))
            error = QStringLiteral("join failed");
    }
    ~World()
    {
        // The attendant goes first, then the customer that hosts the modules.
        att.reset();
        cust.reset();
    }
};

// Median round trip of an empty "Put" on the attendant's send side, which
// is logged in once the attendant has sent anything.
double emptyPutMs(Peer &p)
{
    // Calls go straight through the client's module, bypassing the file transfer module.
    TRdClientModule *m = p.c.Module();
    std::mutex lock;
    std::condition_variable cond;
    // Shared with the OnReturn callback. The same result object serves every call, so call i has
    // returned once done > i.
    int done = 0;
    TRdResult r;
    r.OnReturn = [&](TRdDataClient *, TRdValue &, TRdValue *) {
        std::lock_guard<std::mutex> g(lock);
        ++done;
        cond.notify_all();
    };
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) {
        TRdFunctionInfo *f = m->Data().NewFunction(QStringLiteral("Put"));
        f->setAsInteger(QStringLiteral("x"), 1);
        f->SetObject(QStringLiteral("p"), new TRdDataSet, false);
        // Taken after the function is built, so only the call and its answer are timed.
        const auto t0 = Clock::now();
        m->Call(&r);
        std::unique_lock<std::mutex> g(lock);
        // A 30 s silence makes the whole figure 0. transfer then reports ceiling_MBps and
        // vs_ceiling as 0.
        if (!cond.wait_for(g, std::chrono::seconds(30), [&] { return done > i; }))
            return 0;
        times.push_back(ms(Clock::now() - t0));
    }
    // Median of 200 samples, which is sorted index 100.
    return percentile(times, 50);
}

// libcurl write callback. It claims every byte so the transfer goes on, and it drops the gateway's
// answer.
size_t discard(char *, size_t size, size_t n, void *)
{
    return size * n;
}

// Plain libcurl POSTs of the file's bytes, chunk by chunk, on one
// connection to the gateway: the same bytes to the same server, without
// the protocol. MB/s.
double curlMBps(int port, const QString &file, qint64 chunk)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    CURL *c = curl_easy_init();
    // An empty "Expect:" header stops libcurl from sending Expect: 100-continue before large
    // bodies and waiting for the server's go-ahead.
    curl_slist *h = curl_slist_append(nullptr, "Expect:");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/$rdgate";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
    // An empty proxy string keeps libcurl from using a proxy from the environment, so requests
    // stay on loopback.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    qint64 total = 0;
    const auto t0 = Clock::now();
    // Reads one chunk per POST. An empty read, at end of file or on error, ends the loop.
    for (;;) {
        const QByteArray data = f.read(chunk);
        if (data.isEmpty())
            break;
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, data.constData());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(data.size()));
        // The loop stops at the first transport failure. total then holds only the chunks already
        // sent, and the HTTP status is not checked.
        if (curl_easy_perform(c) != CURLE_OK)
            break;
        total += data.size();
    }
    const double secs = ms(Clock::now() - t0) / 1000.0;
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    // MiB per second: 256 MiB in 2 s gives 128.
    return secs > 0 ? double(total) / 1048576.0 / secs : 0;
}

void writeRandom(const QString &path, qint64 size, quint32 seed)
{
    // Creates any missing parent folders before opening the file.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    QRandomGenerator g(seed);
    // A 1 MiB block is refilled from the seeded generator on each pass, so the same seed always
    // gives the same bytes. fillRange fills block.size()/4 = 262144 words.
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        g.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        // The last write is trimmed to what is left. A size of 1500000 gives one full block and
        // then 451424 bytes.
        const qint64 n = std::min<qint64>(left, block.size());
        f.write(block.constData(), n);
        left -= n;
    }
}

// Sends item from the attendant to the customer and reports the figures.
void transfer(benchmark::State &state, World &w, const QString &item, qint64 bytes, const QString &curlSource)
{
    // Measured once, before the timed loop, on the attendant's own connection.
    const double putMs = emptyPutMs(*w.att);
    // One maximum-size chunk per empty round trip. A 1 MiB chunk with a 2 ms Put gives 500 MiB/s,
    // and a Put time of 0 (timeout) gives a ceiling of 0.
    const double ceiling = putMs > 0 ? double(w.att->files.MaxSendChunkSize()) / 1048576.0 / (putMs / 1000.0) : 0;
    std::vector<double> rates;
    double rssStart = 0, rssMax = 0;
    // Highest resident set in the first and in the second half of the
    // transfer: flat when the second half adds nothing to the first.
    std::vector<std::pair<double, double>> rssSamples;
    // Running total that matches the never-reset "recv stop" count of the customer.
    long stops = 0;
    for (auto _ : state) {
        // Empties the customer's inbox so each iteration writes the item afresh.
        QDir(w.dir.filePath("in-c")).removeRecursively();
        std::atomic<bool> sampling{true};
        rssStart = rssMb();
        rssMax = rssStart;
        rssSamples.clear();
        // The sampler thread alone writes rssMax and rssSamples while it runs. They are read only
        // after join. Sample times count from the thread's start.
        std::thread sampler([&, t0 = Clock::now()] {
            while (sampling) {
                const double now = rssMb();
                rssMax = std::max(rssMax, now);
                rssSamples.emplace_back(ms(Clock::now() - t0), now);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        const auto t0 = Clock::now();
        w.att->files.Send(Cust, platform::wirePath(item), QString());
        // Uses the 600 s default timeout of Events::wait.
        const bool ok = w.cust->ev.wait(QStringLiteral("recv stop"), ++stops);
        const double secs = ms(Clock::now() - t0) / 1000.0;
        sampling = false;
        sampler.join();
        if (!ok) {
            // Leaves without setting any counters, because the timed figure would be meaningless.
            state.SkipWithError("transfer did not end");
            return;
        }
        rates.push_back(double(bytes) / 1048576.0 / secs);
    }
    const double rate = percentile(rates, 50);
    state.counters["MBps"] = rate;
    state.counters["empty_put_ms"] = putMs;
    state.counters["ceiling_MBps"] = ceiling;
    state.counters["vs_ceiling"] = ceiling > 0 ? rate / ceiling : 0;
    // The one-file benchmark passes no source above 1 GiB, so the 4608 MiB run has no curl
    // figures.
    if (!curlSource.isEmpty()) {
        // Uses the module's own MaxSendChunkSize, so curl posts chunks of the same size as the
        // protocol.
        const double curl = curlMBps(w.gw.port(), curlSource, w.att->files.MaxSendChunkSize());
        state.counters["curl_MBps"] = curl;
        state.counters["vs_curl"] = curl > 0 ? rate / curl : 0;
    }
    state.counters["rss_start_MB"] = rssStart;
    state.counters["rss_growth_MB"] = rssMax - rssStart;
    if (!rssSamples.empty()) {
        // Splits at half the time of the last sample. With the last sample at 4000 ms, samples
        // before 2000 ms go to the first half. Both halves start from rssStart, so the difference
        // can be negative.
        const double half = rssSamples.back().first / 2;
        double first = rssStart, second = rssStart;
        for (const auto &[t, rss] : rssSamples) {
            double &m = t < half ? first : second;
            m = std::max(m, rss);
        }
        state.counters["rss_2nd_half_growth_MB"] = second - first;
    }
    // Lets the benchmark library report bytes per second over all iterations.
    state.SetBytesProcessed(qint64(state.iterations()) * bytes);
}

void FileTransferOneFile(benchmark::State &state)
{
    World w;
    if (!w.error.isEmpty()) {
        state.SkipWithError(w.error.toStdString().c_str());
        return;
    }
    // The argument is in MiB: 256 << 20 = 268435456 bytes.
    const qint64 size = state.range(0) << 20;
    const QString file = w.dir.filePath("grande.bin");
    writeRandom(file, size, 1);
    transfer(state, w, file, size, size <= (qint64(1) << 30) ? file : QString());
}
// Real time is used because the work happens on client and gateway threads, not on the benchmark
// thread.
BENCHMARK(FileTransferOneFile)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void FileTransferSmallFiles(benchmark::State &state)
{
    World w;
    if (!w.error.isEmpty()) {
        state.SkipWithError(w.error.toStdString().c_str());
        return;
    }
    const int files = int(state.range(0));
    // Each file holds 1024 random bytes, a multiple of 4 as fillRange needs.
    const qint64 each = 1024;
    const QString folder = w.dir.filePath("pequenos");
    QRandomGenerator g(2);
    QByteArray all;
    for (int i = 0; i < files; ++i) {
        QByteArray data(each, Qt::Uninitialized);
        g.fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
        // 500 files per subfolder, so 10000 files land in d0 through d19.
        QFile f(folder + QStringLiteral("/d%1/f%2.bin").arg(i / 500).arg(i));
        QDir().mkpath(QFileInfo(f).absolutePath());
        f.open(QIODevice::WriteOnly);
        f.write(data);
        all += data;
    }
    // The same bytes in one flat file feed the curl comparison. There they are posted in
    // MaxSendChunkSize pieces with no per-file cost.
    const QString flat = w.dir.filePath("pequenos.bin");
    QFile out(flat);
    out.open(QIODevice::WriteOnly);
    out.write(all);
    out.close();
    transfer(state, w, folder, qint64(files) * each, flat);
    // kIsRate divides the file count by the elapsed time of the run.
    state.counters["files_per_s"] = benchmark::Counter(double(files) * double(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(FileTransferSmallFiles)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Round trips over a bare loopback TCP connection with an echo thread.
std::vector<double> tcpEchoMs(int n)
{
    std::vector<double> out;
    // The zeroed address has port 0, so bind picks a free port. getsockname then writes it back
    // into a for connect.
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(l);
        return out;
    }
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(l);
        return out;
    }
    // The connection already sits in the listen backlog, so accept returns at once.
    const int s = ::accept(l, nullptr, nullptr);
    // TCP_NODELAY on both ends keeps each 64-byte write from being held back by Nagle's algorithm.
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Echoes until read returns 0 or fails. The shutdown after the loop is what ends it.
    std::thread echo([s] {
        char buf[64];
        ssize_t r;
        while ((r = ::read(s, buf, sizeof buf)) > 0)
            if (::write(s, buf, size_t(r)) != r)
                break;
    });
    // All 64 bytes go out each round, and the reads below wait for all 64 to come back.
    char buf[64] = "ping";
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        if (::write(c, buf, sizeof buf) != ssize_t(sizeof buf))
            break;
        size_t got = 0;
        while (got < sizeof buf) {
            const ssize_t r = ::read(c, buf + got, sizeof buf - got);
            if (r <= 0)
                break;
            got += size_t(r);
        }
        out.push_back(ms(Clock::now() - t0));
    }
    ::shutdown(c, SHUT_RDWR);
    echo.join();
    ::close(s);
    ::close(c);
    ::close(l);
    return out;
}

void ChatRoundTrip(benchmark::State &state)
{
    World w;
    if (!w.error.isEmpty()) {
        state.SkipWithError(w.error.toStdString().c_str());
        return;
    }
    // The attendant answers every message of the room; the customer counts
    // the answers.
    w.att->chat.On_ChatMessage = [&](TRdPChat *c, const QString &room, const QString &user, const QString &) {
        if (user != Att)
            c->Send(room, QStringLiteral("resposta"));
    };
    // Counts only the attendant's messages, so the customer's own question does not count as an
    // answer.
    w.cust->chat.On_ChatMessage = [&](TRdPChat *, const QString &, const QString &user, const QString &) {
        if (user == Att)
            w.cust->ev.add(QStringLiteral("answer"));
    };
    std::vector<double> times;
    long n = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // The room is named after the customer that hosts the chat.
        w.cust->chat.Send(Cust, QStringLiteral("pergunta"));
        if (!w.cust->ev.wait(QStringLiteral("answer"), ++n, 30)) {
            state.SkipWithError("answer lost");
            return;
        }
        times.push_back(ms(Clock::now() - t0));
    }
    // Runs the same number of echo rounds as chat rounds, so the percentiles are comparable.
    const std::vector<double> echo = tcpEchoMs(int(times.size()));
    state.counters["median_ms"] = percentile(times, 50);
    state.counters["p99_ms"] = percentile(times, 99);
    state.counters["tcp_echo_median_ms"] = percentile(echo, 50);
    state.counters["tcp_echo_p99_ms"] = percentile(echo, 99);
    if (percentile(echo, 50) > 0)
        state.counters["median_vs_tcp_echo"] = percentile(times, 50) / percentile(echo, 50);
}
// With 500 samples, p99 is sorted index 495.
BENCHMARK(ChatRoundTrip)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    // The application object must exist before the Qt-based clients are created.
    QCoreApplication app(argc, argv);
    // Must run before any easy handle is made. It is matched by curl_global_cleanup on exit.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Registered before Initialize so command-line filters also apply to it. 4608 MiB is 4.5 GiB,
    // above the 4 GiB mark.
    if (qEnvironmentVariableIntValue("SUVENTO_BENCH_BIG_FILE") == 1)
        benchmark::RegisterBenchmark("FileTransferOneFile/4608", FileTransferOneFile)
            ->Arg(4608)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
