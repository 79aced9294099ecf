// Screen capture on a 1920 × 1080 Xvfb of its own: the grab against memcpy
// and XGetImage, and the encoder on three workloads (idle, a window dragged
// across the screen, a terminal scrolling text) on both paths, next to
// x11vnc serving the same workloads to a minimal RFB reader. Ratios and
// bytes per frame are printed after the table.
#include "DeskScene.h"
#include "desktop/rdScrCapture.h"
#include "platform/X11Desktop.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace deskbench;
// Bytes of one full 32-bit frame, four per pixel; on the 1920 × 1080 screen that is 8,294,400, the
// amount every grab benchmark reports as processed per iteration.
constexpr size_t FrameBytes = size_t(W) * H * 4;

// main creates these before any benchmark runs, and every benchmark uses them without checking.
std::unique_ptr<x11test::XvfbServer> g_server;
std::unique_ptr<x11test::X11Scene> g_scene;
std::unique_ptr<DeskWorkloads> g_work;
std::unique_ptr<platform::DesktopBackend> g_desktop;
std::unique_ptr<X11vnc> g_vnc;
RfbReader g_rfb;

// RatioReporter fills these per benchmark name with real and CPU seconds per iteration and the two
// byte counters; main reads them after the run to print its ratios.
std::map<std::string, double> g_sec, g_cpu, g_bytes, g_zbytes;

// Callers pause timing around this call, so moving the scene never counts toward the capture cost.
void step(Workload w)
{
    g_work->step(w);
}

size_t zlibSize(const QByteArray &b)
{
    // An empty delta reports 0 without calling zlib.
    if (b.isEmpty())
        return 0;
    // compressBound is zlib's worst-case output size, so compress2 cannot run short of room; it
    // then overwrites n with the length it produced.
    uLongf n = compressBound(uLong(b.size()));
    std::vector<Bytef> out(n);
    // The gateway client packs each payload at zlib's default level.
    compress2(out.data(), &n, reinterpret_cast<const Bytef *>(b.constData()), uLong(b.size()), Z_DEFAULT_COMPRESSION);
    return n;
}

void BM_Memcpy_Frame(benchmark::State &st)
{
    // Source filled with ones and destination left zeroed; only the copy is timed.
    std::vector<uint8_t> a(FrameBytes, 1), b(FrameBytes);
    for (auto _ : st) {
        std::memcpy(b.data(), a.data(), FrameBytes);
        // DoNotOptimize and ClobberMemory stop the compiler from dropping a copy whose result is
        // never read.
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(FrameBytes));
}

void BM_Grab_XShm(benchmark::State &st)
{
    std::vector<uint8_t> buf(FrameBytes);
    // Grabs the whole screen as 32-bit BGRX with a stride of W * 4. A failed grab marks the run as
    // errored, and RatioReporter then records nothing for it.
    for (auto _ : st)
        if (!g_desktop->screen().grab(QRect(0, 0, W, H), platform::PixelFormat::Bgrx32, nullptr, buf.data(), W * 4, false))
            st.SkipWithError("grab failed");
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(FrameBytes));
}

void BM_Grab_XGetImage(benchmark::State &st)
{
    // Opens a second connection to the same display, so the XShm path's connection is not shared.
    Display *d = XOpenDisplay(g_server->display().toLocal8Bit().constData());
    for (auto _ : st) {
        // Each iteration brings the whole root window over the protocol as a ZPixmap and frees it,
        // which makes this the round-trip baseline.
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
    // With bits32 set, up to 4 bytes per pixel are allowed. Otherwise 1 is used, together with the
    // two reduction masks.
    if (st.range(2)) {
        cap.setBPPLimit(4);
    } else {
        cap.setBPPLimit(1); // the desktop host's default colour limit
        cap.setReduce16bit(0xCF38CF38);
        cap.setReduce32bit(0x00E0E0E0);
    }
    // The damage argument switches setMirageDriver, which selects the damage path.
    cap.setMirageDriver(st.range(1) != 0);
    // Settle: the first full image is not what a running stream costs.
    for (int i = 0; i < 40; ++i)
        cap.GrabScreen();
    double bytes = 0, zbytes = 0;
    for (auto _ : st) {
        // Only GrabScreen and GetScreenDelta are timed. The workload step, and the zlib pass that
        // sizes the delta, are paused out.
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
    // Averages over the timed iterations; for example, 50,000 raw bytes over 10 iterations give
    // 5,000 B/frame.
    st.counters["B/frame"] = bytes / double(st.iterations());
    st.counters["zlib B/frame"] = zbytes / double(st.iterations());
}

void BM_X11vnc(benchmark::State &st)
{
    const auto w = Workload(st.range(0));
    // Without a reader connection the row is marked skipped, so its name never reaches g_sec and
    // main leaves it out.
    if (!g_rfb.connected()) {
        st.SkipWithError("x11vnc not available");
        return;
    }
    g_rfb.frame(false);
    double bytes = 0;
    for (auto _ : st) {
        st.PauseTiming();
        step(w);
        st.ResumeTiming();
        const size_t n = g_rfb.frame(true);
        // A frame of zero bytes ends the run as an error.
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
        // The table is printed first; the runs are then copied into the globals.
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred) {
                // Converts from the run's unit to seconds; with milliseconds the multiplier is
                // 1e3, so 12.5 ms becomes 0.0125.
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
    // 0 stands for "not measured", and main tests for values <= 0 to skip a row.
    return it == g_sec.end() ? 0 : it->second;
}

} // namespace

BENCHMARK(BM_Memcpy_Frame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Grab_XShm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Grab_XGetImage)->Unit(benchmark::kMillisecond);
// ArgsProduct gives 3 × 2 × 2 = 12 encoder runs, and MinTime appends "/min_time:1.000" to each
// name; main rebuilds those exact names to look them up.
BENCHMARK(BM_Encoder)
    ->ArgNames({"work", "damage", "bits32"})
    ->ArgsProduct({{Idle, Drag, Scroll}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
// Registers the x11vnc rows for the workload values from Drag through Scroll.
BENCHMARK(BM_X11vnc)->ArgNames({"work"})->DenseRange(Drag, Scroll)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Xvfb at the benchmark's size with a depth of 24.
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
    g_work = std::make_unique<DeskWorkloads>(*g_scene);
    // The port stays within 5940–5989; display number 3, for example, gives 5943.
    g_vnc = std::make_unique<X11vnc>(g_server->display(), 5900 + 40 + g_server->number() % 50);
    // An unreachable x11vnc does not end the run; only the BM_X11vnc rows are skipped.
    if (!g_rfb.connect(g_vnc->port(), false))
        std::fprintf(stderr, "capture_bench: x11vnc could not be reached; its rows are skipped\n");

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nGrab of a 1920x1080x32 frame (baseline time / our time, same run)\n");
    // Each ratio is baseline time over our time: a 2 ms memcpy against a 5 ms grab prints 0.40.
    if (secs("BM_Grab_XShm") > 0) {
        std::printf("  XShm grab vs memcpy of the same bytes (goal >= 0.3):   %.2f\n", secs("BM_Memcpy_Frame") / secs("BM_Grab_XShm"));
        std::printf("  XShm grab vs XGetImage (goal >= 5):                    %.2f\n", secs("BM_Grab_XGetImage") / secs("BM_Grab_XShm"));
    }
    const char *works[] = {"idle", "drag", "scroll"};
    std::printf("\nEncoder: frames/s, bytes/frame (raw record; after zlib as the gateway client packs it)\n");
    for (int w = 0; w < 3; ++w)
        for (int damage = 0; damage < 2; ++damage)
            for (int b32 = 0; b32 < 2; ++b32) {
                // This must match the registered name exactly, suffix included, or secs returns 0
                // and the row is skipped.
                const std::string n = "BM_Encoder/work:" + std::to_string(w) + "/damage:" + std::to_string(damage)
                                      + "/bits32:" + std::to_string(b32) + "/min_time:1.000";
                if (secs(n) <= 0)
                    continue;
                // 1 / seconds per frame gives frames/s; 4 ms prints 250.0.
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
    // Resources are released before returning, starting with the RFB reader and then x11vnc.
    g_rfb.close();
    g_vnc.reset();
    g_desktop.reset();
    g_scene.reset();
    return 0;
}
