// Message latency and routed messages per second between portal clients
// through a running suvento-gateway, and the gateway's memory per idle
// logged-in user (the portal core in-process, 1000 users; bench_gateway_memory
// measures the whole program).
#include "PortalCore.h"
#include "support/GatewayProcess.h"
#include "portal/rdPortalHttpCli.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <malloc.h>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using testsupport::GatewayProcess;

namespace {

using Clock = std::chrono::steady_clock;

// Counts the messages that arrive.
class Sink : public TRdPModule
{
public:
    // Each message from any sender counts once. notify_all wakes waitCount, which rechecks its
    // predicate under the same lock.
    void Notify_DataFromUser(TRdDataClient *, const QString &, TRdFunctionInfo *) override
    {
        std::lock_guard<std::mutex> g(lock);
        ++received;
        cond.notify_all();
    }
    // Only records that some login happened; later notifications leave the flag true.
    void Notify_LogIn(TRdDataClient *) override
    {
        std::lock_guard<std::mutex> g(lock);
        loggedIn = true;
        cond.notify_all();
    }
    // Waits up to 30 s and returns false on timeout. n is compared with the running total, so
    // callers pass everything sent so far, not the size of the last batch.
    bool waitCount(long n)
    {
        std::unique_lock<std::mutex> g(lock);
        return cond.wait_for(g, std::chrono::seconds(30), [&] { return received >= n; });
    }
    bool waitLogin()
    {
        std::unique_lock<std::mutex> g(lock);
        return cond.wait_for(g, std::chrono::seconds(30), [&] { return loggedIn; });
    }
    // lock guards received and loggedIn, which the notification callbacks set and the benchmark
    // thread reads.
    std::mutex lock;
    std::condition_variable cond;
    long received = 0;
    bool loggedIn = false;
};

struct Client
{
    TRdHttpPortalClient c;
    Sink sink;
    Client(int port, const QString &user, const QString &pwd)
    {
        GatewayProcess::setUpClient(c, port, user, pwd);
        c.setUserVisible(true);
        // The sink is attached before setActive, so it is already registered with the client when
        // the connection is switched on.
        sink.setClient(&c);
        c.setActive(true);
    }
    // Members are destroyed in reverse order, sink before c, so the sink is detached here rather
    // than left registered with c while it is destroyed.
    ~Client() { sink.setClient(nullptr); }
};

// Baseline of the same run: median time of one small message over a bare
// loopback TCP connection (TCP_NODELAY, written and read by one thread).
double loopbackHopMs()
{
    // The listener binds port 0 on loopback, so the kernel picks a free port, which getsockname
    // writes back into a for connect.
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(l);
        // 0 means no baseline; Latency then leaves out the ratio counter.
        return 0;
    }
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(l);
        return 0;
    }
    const int s = ::accept(l, nullptr, nullptr);
    // TCP_NODELAY on the writing socket keeps Nagle's algorithm from holding back the small
    // writes.
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<double> ms;
    char buf[64] = "ping";
    // Each of the 300 one-way samples writes 64 bytes on c and reads them on s, looping over short
    // reads; the time covers the write plus the complete read.
    for (int i = 0; i < 300; ++i) {
        const auto t0 = Clock::now();
        if (::write(c, buf, sizeof buf) != ssize_t(sizeof buf))
            break;
        size_t got = 0;
        while (got < sizeof buf) {
            const ssize_t n = ::read(s, buf + got, sizeof buf - got);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    ::close(s);
    ::close(c);
    ::close(l);
    if (ms.empty())
        return 0;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

QString customer(int i)
{
    // Pads i to 7 decimal digits, so customer(12) gives "USUARIO|B0000012|Empresa|PC|" and each
    // index is a distinct user.
    return QStringLiteral("USUARIO|B%1|Empresa|PC|").arg(i, 7, 10, QLatin1Char('0'));
}

void Latency(benchmark::State &state)
{
    const int pairs = int(state.range(0));
    GatewayProcess gw(30000);
    if (!gw.start()) {
        state.SkipWithError("gateway did not start");
        return;
    }
    std::vector<std::unique_ptr<Client>> a, b;
    // Pair i logs in users 2i and 2i+1, and a[i] always sends to its partner b[i]; pair 3 sends
    // from customer(6) to customer(7).
    for (int i = 0; i < pairs; ++i) {
        a.push_back(std::make_unique<Client>(gw.port(), customer(2 * i), "Empresa-#-PC"));
        b.push_back(std::make_unique<Client>(gw.port(), customer(2 * i + 1), "Empresa-#-PC"));
    }
    // Logins are awaited only after all clients exist; any failure skips the run, and the vectors
    // destroy the clients on return.
    for (int i = 0; i < pairs; ++i)
        if (!a[size_t(i)]->sink.waitLogin() || !b[size_t(i)]->sink.waitLogin()) {
            state.SkipWithError("login failed");
            return;
        }
    std::vector<double> ms;
    long sent = 0;
    for (auto _ : state) {
        // Pair 0 is timed; the other pairs keep the gateway busy meanwhile.
        ++sent;
        // Load messages are sent but never awaited; with Arg(1) there is no load at all.
        for (int i = 1; i < pairs; ++i) {
            auto *f = new TRdFunctionInfo("chat");
            f->setAsText("t", "load");
            a[size_t(i)]->c.SendToUser(nullptr, customer(2 * i + 1), f);
        }
        auto *f = new TRdFunctionInfo("chat");
        f->setAsText("t", "ping");
        // The timer starts after the load is queued, so its send cost is outside the measured
        // time.
        const auto t0 = Clock::now();
        a[0]->c.SendToUser(nullptr, customer(1), f);
        if (!b[0]->sink.waitCount(sent)) {
            state.SkipWithError("message lost");
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        state.counters["median_ms"] = ms[ms.size() / 2];
        // With 300 samples, the median is ms[150] and p99 is ms[min(299, 297)] = ms[297].
        state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
        const double base = loopbackHopMs();
        state.counters["tcp_hop_ms"] = base;
        if (base > 0)
            state.counters["median_vs_tcp_hop"] = ms[ms.size() / 2] / base;
    }
    // The clients are destroyed while gw still exists.
    a.clear();
    b.clear();
}
BENCHMARK(Latency)->Arg(1)->Arg(100)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void Throughput(benchmark::State &state)
{
    GatewayProcess gw(30000);
    if (!gw.start()) {
        state.SkipWithError("gateway did not start");
        return;
    }
    Client a(gw.port(), customer(1), "Empresa-#-PC"), b(gw.port(), customer(2), "Empresa-#-PC");
    if (!a.sink.waitLogin() || !b.sink.waitLogin()) {
        state.SkipWithError("login failed");
        return;
    }
    // Iteration k waits until the running total of 2000k arrives, so five iterations route 10000
    // messages.
    const int batch = 2000;
    long total = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            auto *f = new TRdFunctionInfo("chat");
            f->setAsText("t", "x");
            a.c.SendToUser(nullptr, customer(2), f);
        }
        total += batch;
        if (!b.sink.waitCount(total)) {
            state.SkipWithError("messages lost");
            break;
        }
    }
    // After a break on lost messages, total still includes the batch that did not arrive.
    state.SetItemsProcessed(total);
}
BENCHMARK(Throughput)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap bytes in use: resident size would hide what earlier benchmarks of
// the run freed and this one reuses.
double heapKb()
{
    // glibc's uordblks counts bytes in chunks handed out from malloc's arenas; blocks big enough
    // to be mapped on their own are counted in hblkhd instead, not here.
    return double(mallinfo2().uordblks) / 1024.0;
}

void IdleUserMemory(benchmark::State &state)
{
    for (auto _ : state) {
        gateway::portal::PortalConfig c;
        c.passwordSeparator = "-#-";
        // The core exists before the baseline is taken, so its own allocations are not charged to
        // users.
        auto core = std::make_unique<gateway::portal::PortalCore>(c, nullptr);
        const double before = heapKb();
        // Each user logs in twice, as sessions "<i>g" and "<i>p" (i 7 gives "7g" and "7p"), with
        // the same credentials; the callbacks drop the results.
        for (int i = 0; i < 1000; ++i)
            for (const char *side : {"g", "p"}) {
                TRdFunctionInfo f("Login");
                f.setAsText("user", customer(i));
                f.setAsText("pwd", "Empresa-#-PC");
                f.setAsText("id", "id");
                core->call(std::to_string(i) + side, "bench", f, [](TRdObjectPtr) {});
            }
        // A Host call follows on each "g" session only.
        for (int i = 0; i < 1000; ++i) {
            TRdFunctionInfo h("Host");
            core->call(std::to_string(i) + "g", "bench", h, [](TRdObjectPtr) {});
        }
        // Both sessions and the Host call of each user are included, averaged over 1000 users.
        state.counters["heap_kb_per_user"] = (heapKb() - before) / 1000.0;
        state.counters["logins"] = core->stats().logins;
    }
}
BENCHMARK(IdleUserMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    // QCoreApplication is created before any benchmark runs, so the Qt objects they create have an
    // application instance.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
