// The remote desktop end to end on a 1920 × 1080 Xvfb of its own: the
// desktop host module in a customer process of its own serving the screen
// through a real suvento-gateway on loopback to a viewer logged in as an
// attendant in this process, which decodes every frame; next to x11vnc
// serving the same display to an RFB reader that rebuilds the framebuffer.
// Both run the three workloads of the capture benchmark (idle, drag,
// scrolling text) while a marker square changes colour every 150 ms; the
// time from the marker's change on the screen to its appearance in the
// decoded image is the added latency. Ours and x11vnc take turns; ratios
// are printed after the table.
//
// SUVENTO_DESK_BENCH_SECONDS: measured seconds per workload and server
// (default 12), in SUVENTO_DESK_BENCH_TURNS turns (default 4).
// SUVENTO_DESK_BENCH_HZ: workload steps per second (default 60, a
// display's refresh: no screen changes faster than it shows them).
// SUVENTO_DESK_BENCH_HOST: settings of the host, separated by commas:
// "mirror" (the damage path), "color=N", "frame=N", "blocks=N" (the
// enumerations' ordinals) and "compress=N" (the client's payload packing).
#include "DeskScene.h"
#include "support/GatewayProcess.h"
#include "platform/X11Desktop.h"
#include "portal/rdPortalHttpCli.h"
#include "portal/rdpDesktopHost.h"
#include "portal/rdpDesktopViewer.h"

#include <QCoreApplication>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace deskbench;
using testsupport::GatewayProcess;

namespace {

using Clock = std::chrono::steady_clock;

const QString Cust = QStringLiteral("USUARIO|BENCH001|Empresa|PC01|");
const QString CustPwd = QStringLiteral("Empresa-#-PC01");
const QString Att = QStringLiteral("Atendente");
const QString AttPwd = QStringLiteral("senha");

// The marker: a square in the top right corner, clear of every workload.
constexpr QRect MarkerRect(1880, 16, 24, 24);
constexpr int MarkerX = 1892, MarkerY = 28;
constexpr int MarkerEveryMs = 150;

// Marker colours are told apart by the top bit of each channel, which
// survives every colour reduction of the host.
int colourCode(uint32_t rgb)
{
    return (rgb >> 23 & 1) << 2 | (rgb >> 15 & 1) << 1 | (rgb >> 7 & 1);
}
uint32_t codeColour(int code)
{
    return (code & 4 ? 0xF00000u : 0x100000u) | (code & 2 ? 0x00F000u : 0x001000u) | (code & 1 ? 0x0000F0u : 0x000010u);
}

double percentile(std::vector<double> v, int p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * size_t(p) / 100)];
}

// Processor seconds (user + system) and bytes written of a process.
double cpuSeconds(qint64 pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = s.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    double ut = 0, st = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            ut = std::stod(field);
        else if (i == 15)
            st = std::stod(field);
    }
    return (ut + st) / double(sysconf(_SC_CLK_TCK));
}

// Bytes this process received on its connections to the gateway, as the
// kernel counts them: the answers' bytes on the wire, headers included.
double bytesFromGateway(int port)
{
    double sum = 0;
    for (int f = 0; f < 4096; ++f) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(f, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET
            || ntohs(peer.sin_port) != port)
            continue;
        tcp_info info{};
        socklen_t il = sizeof info;
        if (::getsockopt(f, IPPROTO_TCP, TCP_INFO, &info, &il) == 0)
            sum += double(info.tcpi_bytes_received);
    }
    return sum;
}

void setUpClient(TRdHttpPortalClient &c, int port, const QString &user, const QString &pwd, bool customer)
{
    GatewayProcess::setUpClient(c, port, user, pwd);
    c.setUserVisible(customer);
    c.setUserNotify(!customer);
}

// ---- the customer's process -------------------------------------------------

// desktop_bench --host DISPLAY PORT [OPTIONS]: serves DISPLAY until its
// standard input closes.
int hostMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString error;
    auto desktop = platform::openX11Desktop(QString::fromLocal8Bit(argv[2]), &error);
    if (!desktop) {
        std::fprintf(stderr, "desktop_bench host: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    auto client = std::make_unique<TRdHttpPortalClient>();
    setUpClient(*client, std::atoi(argv[3]), Cust, CustPwd, true);
    TRdPDesktopHost host;
    host.setDesktop(desktop.get());
    host.OnQueryAccess = [](TRdPModule *, const QString &, bool &allow) { allow = true; };
    for (const QString &o : QString::fromLocal8Bit(argc > 4 ? argv[4] : "").split(',', Qt::SkipEmptyParts)) {
        const int v = o.section('=', 1).toInt();
        if (o == QLatin1String("mirror"))
            host.setGUseMirrorDriver(true);
        else if (o.startsWith(QLatin1String("color=")))
            host.setGColorLimit(TrdColorLimit(std::clamp(v, 0, rdColorLimitCount - 1)));
        else if (o.startsWith(QLatin1String("frame=")))
            host.setGFrameRate(TrdFrameRate(std::clamp(v, 0, rdFrameRateCount - 1)));
        else if (o.startsWith(QLatin1String("compress=")))
            client->setDataCompress(TrdpCompressLevel(std::clamp(v, 0, int(rdpCompOff))));
        else if (o.startsWith(QLatin1String("blocks=")))
            host.setGSendScreenInBlocks(TrdScreenBlocks(std::clamp(v, 0, rdScreenBlocksCount - 1)));
        else
            std::fprintf(stderr, "desktop_bench host: unknown option %s\n", o.toLocal8Bit().constData());
    }
    host.setClient(client.get());
    client->setActive(true);
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    client->setActive(false);
    client.reset();
    return 0;
}

// ---- measuring --------------------------------------------------------------

// The marker painted last and not yet seen, and the latencies found.
struct Marker
{
    std::mutex lock;
    int code = -1;
    Clock::time_point shown;
    bool counting = false;
    std::vector<double> latencies;
    void painted(int c)
    {
        std::lock_guard g(lock);
        code = c;
        shown = Clock::now();
    }
    bool pending()
    {
        std::lock_guard g(lock);
        return code >= 0;
    }
    // A decoded image shows colour at the marker.
    void seen(uint32_t rgb)
    {
        const auto now = Clock::now();
        std::lock_guard g(lock);
        if (code < 0 || colourCode(rgb) != code)
            return;
        if (counting)
            latencies.push_back(std::chrono::duration<double, std::milli>(now - shown).count());
        code = -1;
    }
};

// Steps the workload at the set rate and repaints the marker every 150 ms
// once the last one was seen (or after a second without it).
class Driver
{
public:
    Driver(x11test::X11Scene &scene, DeskWorkloads &work, unsigned long marker, Marker &m, Workload w, int hz)
    {
        FThread = std::thread([&scene, &work, marker, &m, w, hz, this] {
            const auto period = std::chrono::microseconds(1000000 / std::max(1, hz));
            auto next = Clock::now(), nextMarker = next;
            int code = 0;
            while (!FStop) {
                if (w != Idle)
                    work.step(w);
                const auto now = Clock::now();
                if (now >= nextMarker && (!m.pending() || now - nextMarker > std::chrono::seconds(1))) {
                    code = code % 7 + 1;
                    scene.fill(marker, QRect(QPoint(0, 0), MarkerRect.size()), codeColour(code));
                    scene.sync();
                    m.painted(code);
                    nextMarker = Clock::now() + std::chrono::milliseconds(MarkerEveryMs);
                }
                next += period;
                std::this_thread::sleep_until(next);
                if (Clock::now() > next + period * 4)
                    next = Clock::now(); // behind: no burst to catch up
            }
        });
    }
    ~Driver()
    {
        FStop = true;
        FThread.join();
    }

private:
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// The viewer, checking the marker in every frame it decodes on the
// connection's thread, and timing its own decoding.
class BenchViewer : public TRdPDesktopViewer
{
public:
    Marker *marker = nullptr;
    std::atomic<double> decodeSec{0};
    void Notify_DataFromUser(TRdDataClient *Sender, const QString &User, TRdFunctionInfo *Data) override
    {
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        TRdPDesktopViewer::Notify_DataFromUser(Sender, User, Data);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        decodeSec = decodeSec + double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
        std::vector<uint8_t> rgb;
        int w = 1, h = 1;
        if (marker && Image(rgb, MarkerX, MarkerY, w, h) && rgb.size() == 3)
            marker->seen(uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | rgb[2]);
    }
};

// What one server did over the measured windows of its rounds.
struct Tally
{
    double seconds = 0, frames = 0, bytes = 0, codeBytes = 0, cpu = 0, decode = 0, gatewayCpu = 0;
    std::vector<double> latencies;

    double fps() const { return seconds > 0 ? frames / seconds : 0; }
    double perSec(double v) const { return seconds > 0 ? v / seconds : 0; }
    double perFrameMs(double v) const { return frames > 0 ? 1000 * v / frames : 0; }
    double latency(int p) const { return percentile(latencies, p); }
};

struct World
{
    std::unique_ptr<x11test::XvfbServer> server;
    std::unique_ptr<x11test::X11Scene> scene;
    std::unique_ptr<DeskWorkloads> work;
    unsigned long marker = 0;
    GatewayProcess gw{30000};
    QProcess host;
    std::unique_ptr<TRdHttpPortalClient> att;
    BenchViewer viewer;
    std::atomic<bool> started{false};
    std::unique_ptr<X11vnc> vnc;
    double seconds = 12;
    int hz = 60;
    QString error;

    bool setUp(const char *self)
    {
        server = std::make_unique<x11test::XvfbServer>(W, H, 24);
        if (!server->running())
            return fail("Xvfb did not start");
        scene = std::make_unique<x11test::X11Scene>(server->display());
        work = std::make_unique<DeskWorkloads>(*scene);
        marker = scene->window(MarkerRect, codeColour(0));
        scene->sync();
        if (!gw.addAccount(Att, AttPwd) || !gw.start())
            return fail("the gateway did not start");
        host.setProcessChannelMode(QProcess::ForwardedChannels);
        host.start(QString::fromLocal8Bit(self), {"--host", server->display(), QString::number(gw.port()),
                                                  qEnvironmentVariable("SUVENTO_DESK_BENCH_HOST")});
        if (!host.waitForStarted(10000))
            return fail("the host process did not start");
        att = std::make_unique<TRdHttpPortalClient>();
        setUpClient(*att, gw.port(), Att, AttPwd, false);
        att->OnStart = [this](TAbsPortalClient *, TRdValue *) { started = true; };
        viewer.setClient(att.get());
        att->setActive(true);
        if (!waitFor([this] { return started.load(); }, 30))
            return fail("the attendant's login failed");
        vnc = std::make_unique<X11vnc>(server->display(), 5900 + 60 + server->number() % 30);
        return true;
    }
    ~World()
    {
        if (att)
            att->setActive(false);
        att.reset();
        if (host.state() != QProcess::NotRunning) {
            host.closeWriteChannel();
            if (!host.waitForFinished(20000))
                host.kill();
        }
    }
    bool fail(const char *why)
    {
        error = QString::fromLatin1(why);
        return false;
    }
    template <class F>
    static bool waitFor(F done, int sec)
    {
        const auto end = Clock::now() + std::chrono::seconds(sec);
        while (!done()) {
            if (Clock::now() > end)
                return false;
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Ours: the viewer opens the customer's screen; after 1.5 s of
    // warming up the frames, bytes and processor time are counted.
    bool measureOurs(Workload w, double sec, Tally &t)
    {
        Marker m;
        viewer.marker = &m;
        // The customer may still be logging in: the request is repeated.
        bool open = false;
        for (int i = 0; i < 6 && !open; ++i) {
            viewer.Open(Cust);
            open = waitFor([this] { return viewer.Viewing() && viewer.Frames() > 0; }, 5);
        }
        if (!open) {
            viewer.marker = nullptr;
            return fail("the viewer was not admitted");
        }
        {
            Driver d(*scene, *work, marker, m, w, hz);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            const quint64 f0 = viewer.Frames(), b0 = viewer.BytesReceived();
            const double c0 = cpuSeconds(host.processId()), g0 = cpuSeconds(gw.pid()), w0 = bytesFromGateway(gw.port());
            const double d0 = viewer.decodeSec;
            const auto t0 = Clock::now();
            {
                std::lock_guard g(m.lock);
                m.counting = true;
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(sec));
            {
                std::lock_guard g(m.lock);
                m.counting = false;
            }
            t.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
            t.frames += double(viewer.Frames() - f0);
            t.codeBytes += double(viewer.BytesReceived() - b0);
            t.bytes += bytesFromGateway(gw.port()) - w0;
            t.cpu += cpuSeconds(host.processId()) - c0;
            t.decode += viewer.decodeSec - d0;
            t.gatewayCpu += cpuSeconds(gw.pid()) - g0;
        }
        viewer.Close();
        waitFor([this] { return !viewer.Viewing(); }, 10);
        viewer.marker = nullptr;
        std::lock_guard g(m.lock);
        t.latencies.insert(t.latencies.end(), m.latencies.begin(), m.latencies.end());
        return true;
    }

    // x11vnc: the RFB reader asks for the next update as soon as it has
    // rebuilt the last one.
    bool measureVnc(Workload w, double sec, Tally &t)
    {
        RfbReader rfb;
        if (!vnc || !rfb.connect(vnc->port(), true))
            return fail("x11vnc could not be reached");
        if (!rfb.frame(false))
            return fail("no first image from x11vnc");
        Marker m;
        Driver d(*scene, *work, marker, m, w, hz);
        const auto warm = Clock::now() + std::chrono::milliseconds(1500);
        Clock::time_point t0, end;
        double frames = 0, bytes = 0, c0 = 0;
        bool counting = false;
        for (;;) {
            const auto now = Clock::now();
            if (!counting && now >= warm) {
                counting = true;
                t0 = now;
                end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sec));
                c0 = cpuSeconds(vnc->pid());
                std::lock_guard g(m.lock);
                m.counting = true;
            }
            if (counting && now >= end)
                break;
            const size_t n = rfb.frame(true, 2000);
            if (n == 0)
                continue; // nothing changed within the time (idle)
            m.seen(rfb.pixel(MarkerX, MarkerY));
            if (counting)
                frames += 1, bytes += double(n);
        }
        t.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        t.frames += frames;
        t.bytes += bytes;
        t.cpu += cpuSeconds(vnc->pid()) - c0;
        std::lock_guard g(m.lock);
        t.latencies.insert(t.latencies.end(), m.latencies.begin(), m.latencies.end());
        return true;
    }
};

World *g_world = nullptr;
std::map<std::string, Tally> g_results;
int g_rounds = 4;

void report(benchmark::State &st, const char *who, const Tally &t)
{
    const std::string p = std::string(who) + " ";
    st.counters[p + "frames/s"] = t.fps();
    st.counters[p + "lat50 ms"] = t.latency(50);
    st.counters[p + "KB/s"] = t.perSec(t.bytes) / 1000;
    st.counters[p + "cpu ms/frame"] = t.perFrameMs(t.cpu);
}

// One workload: ours and x11vnc take turns for the rounds, so that a change
// in the machine's load falls on both.
void BM_Workload(benchmark::State &st)
{
    const auto w = Workload(st.range(0));
    Tally ours, vnc;
    const double sec = g_world->seconds / g_rounds;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        for (int i = 0; i < g_rounds; ++i)
            if (!g_world->measureOurs(w, sec, ours) || !g_world->measureVnc(w, sec, vnc)) {
                st.SkipWithError(g_world->error.toStdString().c_str());
                return;
            }
        st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    report(st, "ours", ours);
    report(st, "x11vnc", vnc);
    g_results[std::string("ours/") + workloadName(w)] = ours;
    g_results[std::string("x11vnc/") + workloadName(w)] = vnc;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "--host") == 0)
        return hostMain(argc, argv);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    World world;
    world.seconds = std::max(1.0, qEnvironmentVariable("SUVENTO_DESK_BENCH_SECONDS", "12").toDouble());
    g_rounds = std::clamp(qEnvironmentVariable("SUVENTO_DESK_BENCH_TURNS", "4").toInt(), 1, 100);
    world.hz = std::clamp(qEnvironmentVariable("SUVENTO_DESK_BENCH_HZ", "60").toInt(), 1, 1000);
    if (!world.setUp(argv[0])) {
        std::fprintf(stderr, "desktop_bench: %s\n", world.error.toLocal8Bit().constData());
        return 1;
    }
    g_world = &world;
    for (int w = Idle; w <= Scroll; ++w)
        benchmark::RegisterBenchmark((std::string("Desktop/") + workloadName(w)).c_str(), BM_Workload)
            ->Arg(w)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nEnd to end, %d workload steps/s, %.0f s per row in %d turns (host: %s)\n", world.hz, world.seconds,
                g_rounds, qEnvironmentVariable("SUVENTO_DESK_BENCH_HOST", "defaults").toLocal8Bit().constData());
    std::printf("  %-6s %-7s %9s %9s %9s %6s %10s %7s %10s %10s\n", "work", "server", "frames/s", "lat50 ms", "lat95 ms",
                "marks", "KB/s wire", "cpu %", "cpu ms/fr", "decode ms");
    for (int w = Idle; w <= Scroll; ++w)
        for (const char *who : {"ours", "x11vnc"}) {
            const auto it = g_results.find(std::string(who) + "/" + workloadName(w));
            if (it == g_results.end())
                continue;
            const Tally &t = it->second;
            std::printf("  %-6s %-7s %9.1f %9.1f %9.1f %6zu %10.1f %7.1f %10.2f", workloadName(w), who, t.fps(),
                        t.latency(50), t.latency(95), t.latencies.size(), t.perSec(t.bytes) / 1000,
                        100 * t.perSec(t.cpu), t.perFrameMs(t.cpu));
            if (std::strcmp(who, "ours") == 0)
                std::printf(" %10.2f   (gateway cpu %.1f %%, code %.1f KB/s)", t.perFrameMs(t.decode),
                            100 * t.perSec(t.gatewayCpu), t.perSec(t.codeBytes) / 1000);
            std::printf("\n");
        }
    std::printf("\nOurs against x11vnc in this run (ours / x11vnc; latency also as ours - x11vnc)\n");
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    for (int w = Idle; w <= Scroll; ++w) {
        const auto o = g_results.find(std::string("ours/") + workloadName(w));
        const auto v = g_results.find(std::string("x11vnc/") + workloadName(w));
        if (o == g_results.end() || v == g_results.end())
            continue;
        const Tally &a = o->second, &b = v->second;
        std::printf("  %-6s frames/s x%.2f   median latency x%.2f (%+.1f ms)   bytes/s x%.2f   cpu/frame x%.2f\n",
                    workloadName(w), ratio(a.fps(), b.fps()), ratio(a.latency(50), b.latency(50)),
                    a.latency(50) - b.latency(50), ratio(a.perSec(a.bytes), b.perSec(b.bytes)),
                    ratio(a.perFrameMs(a.cpu), b.perFrameMs(b.cpu)));
    }
    const auto s = g_results.find("ours/scroll"), vs = g_results.find("x11vnc/scroll");
    if (s != g_results.end() && vs != g_results.end()) {
        double worst = 0;
        for (int w = Idle; w <= Scroll; ++w)
            if (const auto o = g_results.find(std::string("ours/") + workloadName(w)); o != g_results.end())
                worst = std::max(worst, o->second.latency(50));
        std::printf("\nGoals: scrolling %.1f frames/s (>= 30); highest median latency %.1f ms (< 50); "
                    "scrolling frames/s x%.2f of x11vnc (> 1)\n",
                    s->second.fps(), worst, ratio(s->second.fps(), vs->second.fps()));
    }
    return 0;
}
