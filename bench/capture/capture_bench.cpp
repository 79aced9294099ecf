// Screen capture on a 1920 × 1080 Xvfb of its own: the grab against memcpy
// and XGetImage, and the encoder on three workloads (idle, a window dragged
// across the screen, a terminal scrolling text) on both paths, next to
// x11vnc serving the same workloads to a minimal RFB reader. Ratios and
// bytes per frame are printed after the table.
#include "X11Scene.h"
#include "desktop/rdScrCapture.h"
#include "platform/X11Desktop.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int W = 1920, H = 1080;
constexpr size_t FrameBytes = size_t(W) * H * 4;

std::unique_ptr<x11test::XvfbServer> g_server;
std::unique_ptr<x11test::X11Scene> g_scene;
std::unique_ptr<platform::DesktopBackend> g_desktop;
unsigned long g_dragged = 0, g_terminal = 0;
int g_step = 0;

std::map<std::string, double> g_sec, g_cpu, g_bytes, g_zbytes;

void setUpDesktop()
{
    g_scene->window(QRect(0, 0, W, H), 0x336699);
    const unsigned long editor = g_scene->window(QRect(60, 40, 1000, 700), 0xF4F4F4);
    g_scene->drawPattern(editor, QRect(0, 0, 1000, 700), 2);
    g_terminal = g_scene->window(QRect(1100, 300, 780, 700), 0x101010);
    g_scene->drawPattern(g_terminal, QRect(0, 0, 740, 700), 3);
    g_dragged = g_scene->window(QRect(100, 200, 500, 350), 0xE0E8F0);
    g_scene->drawPattern(g_dragged, QRect(0, 0, 500, 350), 4);
    g_scene->sync();
}

enum Workload { Idle, Drag, Scroll };

// One step of a workload; the server has finished drawing when it returns.
void step(Workload w)
{
    ++g_step;
    if (w == Drag) {
        const int t = g_step % 280;
        g_scene->move(g_dragged, 100 + 5 * t, 200 + (t % 70) * 3);
    } else if (w == Scroll) {
        g_scene->scroll(g_terminal, 780, 700, 16, uint32_t(g_step));
    }
    g_scene->sync();
}

size_t zlibSize(const QByteArray &b)
{
    if (b.isEmpty())
        return 0;
    uLongf n = compressBound(uLong(b.size()));
    std::vector<Bytef> out(n);
    // The gateway client packs each payload at zlib's default level.
    compress2(out.data(), &n, reinterpret_cast<const Bytef *>(b.constData()), uLong(b.size()), Z_DEFAULT_COMPRESSION);
    return n;
}

void BM_Memcpy_Frame(benchmark::State &st)
{
    std::vector<uint8_t> a(FrameBytes, 1), b(FrameBytes);
    for (auto _ : st) {
        std::memcpy(b.data(), a.data(), FrameBytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(FrameBytes));
}

void BM_Grab_XShm(benchmark::State &st)
{
    std::vector<uint8_t> buf(FrameBytes);
    for (auto _ : st)
        if (!g_desktop->screen().grab(QRect(0, 0, W, H), platform::PixelFormat::Bgrx32, nullptr, buf.data(), W * 4, false))
            st.SkipWithError("grab failed");
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(FrameBytes));
}

void BM_Grab_XGetImage(benchmark::State &st)
{
    Display *d = XOpenDisplay(g_server->display().toLocal8Bit().constData());
    for (auto _ : st) {
        XImage *img = XGetImage(d, DefaultRootWindow(d), 0, 0, W, H, AllPlanes, ZPixmap);
        benchmark::DoNotOptimize(img->data);
        XDestroyImage(img);
    }
    XCloseDisplay(d);
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(FrameBytes));
}

// args: workload, damage path, 32 bits (else the default 8-bit limit)
void BM_Encoder(benchmark::State &st)
{
    const auto w = Workload(st.range(0));
    TRdScreenCapture cap(*g_desktop);
    if (st.range(2)) {
        cap.setBPPLimit(4);
    } else {
        cap.setBPPLimit(1); // the desktop host's default colour limit
        cap.setReduce16bit(0xCF38CF38);
        cap.setReduce32bit(0x00E0E0E0);
    }
    cap.setMirageDriver(st.range(1) != 0);
    // Settle: the first full image is not what a running stream costs.
    for (int i = 0; i < 40; ++i)
        cap.GrabScreen();
    double bytes = 0, zbytes = 0;
    for (auto _ : st) {
        st.PauseTiming();
        step(w);
        st.ResumeTiming();
        cap.GrabScreen();
        const QByteArray d = cap.GetScreenDelta();
        st.PauseTiming();
        bytes += double(d.size());
        zbytes += double(zlibSize(d));
        st.ResumeTiming();
    }
    st.counters["B/frame"] = bytes / double(st.iterations());
    st.counters["zlib B/frame"] = zbytes / double(st.iterations());
}

// ---- x11vnc and a minimal RFB reader -----------------------------------------

pid_t g_vnc = -1;
int g_sock = -1;

bool readAll(int fd, void *p, size_t n)
{
    auto *c = static_cast<uint8_t *>(p);
    while (n) {
        const ssize_t r = ::read(fd, c, n);
        if (r <= 0)
            return false;
        c += r, n -= size_t(r);
    }
    return true;
}

bool skip(int fd, size_t n)
{
    uint8_t buf[65536];
    while (n) {
        const size_t k = std::min(n, sizeof buf);
        if (!readAll(fd, buf, k))
            return false;
        n -= k;
    }
    return true;
}

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

bool startVnc()
{
    const int port = 5900 + 40 + g_server->number() % 50;
    g_vnc = ::fork();
    if (g_vnc == 0) {
        const std::string disp = g_server->display().toStdString(), p = std::to_string(port);
        ::freopen("/dev/null", "w", stderr);
        ::freopen("/dev/null", "w", stdout);
        ::execlp("x11vnc", "x11vnc", "-display", disp.c_str(), "-rfbport", p.c_str(), "-localhost", "-nopw", "-shared",
                 "-forever", "-xdamage", "-wait", "1", "-defer", "1", "-nonap", "-noxrecord", "-nocursor", "-quiet",
                 static_cast<char *>(nullptr));
        ::_exit(127);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 100; ++i) {
        g_sock = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(g_sock, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            break;
        ::close(g_sock);
        g_sock = -1;
        ::usleep(100000);
    }
    if (g_sock < 0)
        return false;
    uint8_t buf[64];
    if (!readAll(g_sock, buf, 12) || std::memcmp(buf, "RFB 003.", 8) != 0)
        return false;
    ::write(g_sock, "RFB 003.008\n", 12);
    uint8_t n = 0;
    if (!readAll(g_sock, &n, 1) || n == 0 || !readAll(g_sock, buf, n))
        return false;
    const uint8_t none = 1;
    ::write(g_sock, &none, 1);
    if (!readAll(g_sock, buf, 4) || be32(buf) != 0)
        return false;
    const uint8_t shared = 1;
    ::write(g_sock, &shared, 1);
    if (!readAll(g_sock, buf, 24))
        return false;
    if (!skip(g_sock, be32(buf + 20)))
        return false;
    // 32 bits per pixel, depth 24, little-endian true colour; ZRLE, CopyRect, Raw.
    const uint8_t fmt[20] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    ::write(g_sock, fmt, sizeof fmt);
    const uint8_t enc[16] = {2, 0, 0, 3, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0};
    ::write(g_sock, enc, sizeof enc);
    return true;
}

// Asks for an incremental update and reads it; returns its bytes, 0 on error.
size_t vncFrame(bool incremental)
{
    const uint8_t req[10] = {3, uint8_t(incremental), 0, 0, 0, 0, W >> 8, W & 0xFF, H >> 8, H & 0xFF};
    ::write(g_sock, req, sizeof req);
    for (;;) {
        uint8_t type = 0;
        if (!readAll(g_sock, &type, 1))
            return 0;
        if (type == 0) {
            uint8_t h[3];
            readAll(g_sock, h, 3);
            size_t total = 4;
            for (int r = be16(h + 1); r > 0; --r) {
                uint8_t rh[12];
                if (!readAll(g_sock, rh, 12))
                    return 0;
                total += 12;
                const int32_t e = int32_t(be32(rh + 8));
                const size_t w = be16(rh + 4), hgt = be16(rh + 6);
                if (e == 0) {
                    skip(g_sock, w * hgt * 4);
                    total += w * hgt * 4;
                } else if (e == 1) {
                    skip(g_sock, 4);
                    total += 4;
                } else if (e == 16) {
                    uint8_t l[4];
                    readAll(g_sock, l, 4);
                    skip(g_sock, be32(l));
                    total += 4 + be32(l);
                } else {
                    return 0; // not asked for
                }
            }
            return total;
        }
        if (type == 2)
            continue; // bell
        if (type == 3) {
            uint8_t h[7];
            readAll(g_sock, h, 7);
            skip(g_sock, be32(h + 3));
            continue;
        }
        return 0;
    }
}

void BM_X11vnc(benchmark::State &st)
{
    const auto w = Workload(st.range(0));
    if (g_sock < 0) {
        st.SkipWithError("x11vnc not available");
        return;
    }
    vncFrame(false);
    double bytes = 0;
    for (auto _ : st) {
        st.PauseTiming();
        step(w);
        st.ResumeTiming();
        const size_t n = vncFrame(true);
        if (!n) {
            st.SkipWithError("RFB stream broke");
            return;
        }
        bytes += double(n);
    }
    st.counters["B/frame"] = bytes / double(st.iterations());
    st.counters["zlib B/frame"] = bytes / double(st.iterations());
}

class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred) {
                g_sec[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
                g_cpu[r.benchmark_name()] = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
                if (auto it = r.counters.find("B/frame"); it != r.counters.end())
                    g_bytes[r.benchmark_name()] = it->second;
                if (auto it = r.counters.find("zlib B/frame"); it != r.counters.end())
                    g_zbytes[r.benchmark_name()] = it->second;
            }
    }
};

double secs(const std::string &n)
{
    auto it = g_sec.find(n);
    return it == g_sec.end() ? 0 : it->second;
}

} // namespace

BENCHMARK(BM_Memcpy_Frame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Grab_XShm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Grab_XGetImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encoder)
    ->ArgNames({"work", "damage", "bits32"})
    ->ArgsProduct({{Idle, Drag, Scroll}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_X11vnc)->ArgNames({"work"})->DenseRange(Drag, Scroll)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    g_server = std::make_unique<x11test::XvfbServer>(W, H, 24);
    if (!g_server->running()) {
        std::fprintf(stderr, "capture_bench: Xvfb did not start\n");
        return 1;
    }
    g_scene = std::make_unique<x11test::X11Scene>(g_server->display());
    QString error;
    g_desktop = platform::openX11Desktop(g_server->display(), &error);
    if (!g_desktop) {
        std::fprintf(stderr, "capture_bench: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    setUpDesktop();
    if (!startVnc())
        std::fprintf(stderr, "capture_bench: x11vnc could not be reached; its rows are skipped\n");

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nGrab of a 1920x1080x32 frame (baseline time / our time, same run)\n");
    if (secs("BM_Grab_XShm") > 0) {
        std::printf("  XShm grab vs memcpy of the same bytes (goal >= 0.3):   %.2f\n", secs("BM_Memcpy_Frame") / secs("BM_Grab_XShm"));
        std::printf("  XShm grab vs XGetImage (goal >= 5):                    %.2f\n", secs("BM_Grab_XGetImage") / secs("BM_Grab_XShm"));
    }
    const char *works[] = {"idle", "drag", "scroll"};
    std::printf("\nEncoder: frames/s, bytes/frame (raw record; after zlib as the gateway client packs it)\n");
    for (int w = 0; w < 3; ++w)
        for (int damage = 0; damage < 2; ++damage)
            for (int b32 = 0; b32 < 2; ++b32) {
                const std::string n = "BM_Encoder/work:" + std::to_string(w) + "/damage:" + std::to_string(damage)
                                      + "/bits32:" + std::to_string(b32) + "/min_time:1.000";
                if (secs(n) <= 0)
                    continue;
                std::printf("  %-6s %-6s %-9s %8.1f frames/s  %10.0f B  %9.0f B zlib", works[w], damage ? "damage" : "plain",
                            b32 ? "32 bits" : "default", 1 / secs(n), g_bytes[n], g_zbytes[n]);
                if (w == Idle)
                    std::printf("   idle cost at 16 ms pacing: %.2f %% of a core", 100 * secs(n) / 0.016);
                std::printf("\n");
            }
    std::printf("\nAgainst x11vnc (ZRLE), damage path at 32 bits: frames/s ratio (ours / x11vnc), bytes ratio (ours zlib / x11vnc)\n");
    for (int w = Drag; w <= Scroll; ++w) {
        const std::string v = "BM_X11vnc/work:" + std::to_string(w) + "/min_time:1.000";
        const std::string o = "BM_Encoder/work:" + std::to_string(w) + "/damage:1/bits32:1/min_time:1.000";
        if (secs(v) <= 0 || secs(o) <= 0)
            continue;
        std::printf("  %-6s x11vnc %8.1f frames/s %10.0f B | ours %8.1f frames/s %10.0f B | fps x%.2f, bytes x%.2f\n",
                    works[w], 1 / secs(v), g_bytes[v], 1 / secs(o), g_zbytes[o], secs(v) / secs(o),
                    g_zbytes[o] / std::max(g_bytes[v], 1.0));
    }
    if (g_sock >= 0)
        ::close(g_sock);
    if (g_vnc > 0) {
        ::kill(g_vnc, SIGTERM);
        ::waitpid(g_vnc, nullptr, 0);
    }
    g_desktop.reset();
    g_scene.reset();
    return 0;
}
