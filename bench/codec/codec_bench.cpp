// Speed of the payload cipher and the screen codec on a 1920 × 1080 ×
// 32-bit frame, next to baselines measured in the same run (memcpy, memcmp,
// zlib level 1). The ratios are printed after the table.
#include "desktop/rdCompress.h"
#include "rd/rdCrypt.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define HAVE_TSC 1
#endif

namespace {

// FrameBytes is 1920 × 1080 × 4 = 8,294,400.
constexpr int W = 1920, H = 1080;
constexpr size_t FrameBytes = size_t(W) * H * 4;

using Bytes = std::vector<uint8_t>;

// Pixels outside the frame are dropped, so rect and the glyph strokes may reach past an edge
// without bounds checks of their own. The value is stored in native byte order; on little-endian,
// 0x00RRGGBB lands as B, G, R, 0.
inline void put(Bytes &img, int x, int y, uint32_t c)
{
    if (x >= 0 && x < W && y >= 0 && y < H)
        std::memcpy(&img[(size_t(y) * W + size_t(x)) * 4], &c, 4);
}

// Fills w × h pixels from (x0, y0) inclusive, clipped by put.
void rect(Bytes &img, int x0, int y0, int w, int h, uint32_t c)
{
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x)
            put(img, x, y, c);
}

// A desktop: flat wallpaper, windows with title bars and frames, lines of
// text-like glyphs, an anti-aliased photo-ish area and a task bar.
const Bytes &desktop()
{
    // Built once on first use. The fixed seed gives the same image in every run, so output sizes
    // stay comparable between runs.
    static const Bytes img = [] {
        Bytes b(FrameBytes);
        std::mt19937 rng(2024);
        rect(b, 0, 0, W, H, 0x00336699);
        struct Win { int x, y, w, h; };
        const Win wins[] = {{80, 60, 900, 640}, {600, 200, 1100, 700}, {1300, 90, 560, 420}};
        for (const Win &w : wins) {
            // The border rectangle is one pixel larger on each side; the 30-row title bar and the
            // white body are then drawn over it.
            rect(b, w.x - 1, w.y - 1, w.w + 2, w.h + 2, 0x00404040);
            rect(b, w.x, w.y, w.w, 30, 0x000078D7);
            rect(b, w.x, w.y + 30, w.w, w.h - 30, 0x00FFFFFF);
            rect(b, w.x + w.w - 40, w.y + 6, 30, 18, 0x00E81123);
            // Text: rows of glyph cells with a few dark strokes each.
            for (int ty = w.y + 44; ty + 14 < w.y + w.h - 20; ty += 18) {
                // Random line length below w - 60, so a line can be empty.
                const int lineLen = int(rng() % unsigned(w.w - 60));
                for (int tx = w.x + 12; tx < w.x + 12 + lineLen; tx += 8) {
                    if (rng() % 7 == 0)
                        continue; // space
                    // Five 2-pixel vertical strokes at random spots in a 6 × 12 cell, black two
                    // times in three, otherwise grey.
                    for (int s = 0; s < 5; ++s) {
                        const int gx = tx + int(rng() % 6), gy = ty + int(rng() % 12);
                        const uint32_t ink = rng() % 3 ? 0x00000000 : 0x00606060;
                        put(b, gx, gy, ink);
                        put(b, gx, gy + 1, ink);
                    }
                }
            }
        }
        // Photo-like area: smooth gradient with noise.
        for (int y = 760; y < 1000; ++y)
            for (int x = 100; x < 500; ++x)
                put(b, x, y, uint32_t(((x * 255 / 500) << 16) | ((y - 760) << 8) | (rng() & 0x1F)));
        // Task bar: 40 rows with 12 buttons 52 px apart, each a shade lighter than the last.
        rect(b, 0, H - 40, W, 40, 0x00202020);
        for (int i = 0; i < 12; ++i)
            rect(b, 60 + i * 52, H - 34, 40, 28, 0x00505050 + uint32_t(i) * 0x00080808);
        return b;
    }();
    return img;
}

// 5 % of the rows changed in scattered stretches (text typed, a cursor).
const Bytes &scattered()
{
    // Starts from a copy of desktop() and writes H / 20 = 54 stretches of 20 to 399 random pixels.
    // A start x below W - 400 keeps every stretch inside its row. Rows can repeat, so at most 54
    // rows differ.
    static const Bytes img = [] {
        Bytes b = desktop();
        std::mt19937 rng(77);
        for (int r = 0; r < H / 20; ++r) {
            const int y = int(rng() % H);
            const int x = int(rng() % (W - 400));
            const int n = 20 + int(rng() % 380);
            for (int k = 0; k < n; ++k)
                put(b, x + k, y, uint32_t(rng()) & 0x00FFFFFF);
        }
        return b;
    }();
    return img;
}

std::map<std::string, double> g_sec;  // real seconds per iteration
std::map<std::string, double> g_cpu;  // CPU seconds per iteration
std::map<std::string, double> g_bytes; // output bytes per iteration

void BM_Memcpy(benchmark::State &st)
{
    const Bytes &src = desktop();
    Bytes dst(FrameBytes);
    // memcpy is the baseline that both cipher rows are divided by.
    for (auto _ : st) {
        std::memcpy(dst.data(), src.data(), FrameBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(FrameBytes));
}

void BM_Crypt(benchmark::State &st)
{
    Bytes buf = desktop();
    TRdCrypt c;
    c.setKeyEx(QByteArray("0123456789abcdef0123456789ABCDEF"));
#ifdef HAVE_TSC
    uint64_t ticks = 0;
#endif
    // Encrypts in place, so each iteration works on the output of the previous one.
    for (auto _ : st) {
#ifdef HAVE_TSC
        // The timestamp counter brackets only the cipher call. For example, 16,588,800 ticks per
        // iteration over 8,294,400 bytes gives tsc_per_byte 2.0.
        const uint64_t t0 = __rdtsc();
#endif
        c.CryptEx(buf.data(), buf.size());
#ifdef HAVE_TSC
        ticks += __rdtsc() - t0;
#endif
        benchmark::DoNotOptimize(buf.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(FrameBytes));
#ifdef HAVE_TSC
    st.counters["tsc_per_byte"] = double(ticks) / double(st.iterations()) / double(FrameBytes);
#endif
}

void BM_DeCrypt(benchmark::State &st)
{
    Bytes buf = desktop();
    TRdCrypt c;
    c.setKeyEx(QByteArray("0123456789abcdef0123456789ABCDEF"));
    for (auto _ : st) {
        // Decrypts the same buffer in place on every pass.
        c.DeCryptEx(buf.data(), buf.size());
        benchmark::DoNotOptimize(buf.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(FrameBytes));
}

void BM_Memcmp_Identical(benchmark::State &st)
{
    const Bytes &a = desktop();
    const Bytes b = a;
    for (auto _ : st)
        benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), FrameBytes));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(FrameBytes));
}

void BM_Delta_Identical(benchmark::State &st)
{
    const Bytes &a = desktop();
    const Bytes b = a;
    // RdCompressBound sizes the output for the largest result the delta can give.
    Bytes out(RdCompressBound(FrameBytes));
    size_t n = 0;
    for (auto _ : st)
        benchmark::DoNotOptimize(n = RdCompressDelta(a.data(), b.data(), out.data(), FrameBytes));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(FrameBytes));
    // out_bytes is the size from the last iteration; every iteration encodes the same input.
    st.counters["out_bytes"] = double(n);
}

// One memcmp would stop at the first change; comparing row by row is what
// finding the changed rows costs.
void BM_Memcmp_Scattered(benchmark::State &st)
{
    const Bytes &a = desktop();
    const Bytes &b = scattered();
    const size_t row = size_t(W) * 4;
    for (auto _ : st) {
        int changed = 0;
        // Finding the changed rows means comparing all 1080 rows of 7,680 bytes each.
        for (size_t y = 0; y < size_t(H); ++y)
            changed += std::memcmp(a.data() + y * row, b.data() + y * row, row) != 0;
        benchmark::DoNotOptimize(changed);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(FrameBytes));
}

void BM_Delta_Scattered(benchmark::State &st)
{
    const Bytes &a = desktop();
    const Bytes &b = scattered();
    Bytes out(RdCompressBound(FrameBytes));
    size_t n = 0;
    for (auto _ : st)
        benchmark::DoNotOptimize(n = RdCompressDelta(a.data(), b.data(), out.data(), FrameBytes));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(FrameBytes));
    st.counters["out_bytes"] = double(n);
    // g_bytes keeps the last output size for the size summary in main.
    g_bytes["BM_Delta_Scattered"] = double(n);
}

size_t zlib1(const uint8_t *src, size_t len, Bytes &out)
{
    uLongf n = uLongf(out.size());
    // Level 1 is zlib's fastest setting. A failure returns 0; out must already hold compressBound
    // bytes.
    if (compress2(out.data(), &n, src, uLong(len), 1) != Z_OK)
        return 0;
    return size_t(n);
}

void BM_Zlib1_Desktop(benchmark::State &st)
{
    const Bytes &img = desktop();
    Bytes out(compressBound(uLong(FrameBytes)));
    size_t n = 0;
    for (auto _ : st)
        benchmark::DoNotOptimize(n = zlib1(img.data(), FrameBytes, out));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(FrameBytes));
    st.counters["out_bytes"] = double(n);
    g_bytes["BM_Zlib1_Desktop"] = double(n);
}

void BM_Normal_Desktop(benchmark::State &st)
{
    const Bytes &img = desktop();
    Bytes out(RdCompressBound(FrameBytes));
    size_t n = 0;
    for (auto _ : st)
        benchmark::DoNotOptimize(n = RdCompressNormal(img.data(), out.data(), FrameBytes));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(FrameBytes));
    st.counters["out_bytes"] = double(n);
    g_bytes["BM_Normal_Desktop"] = double(n);
}

// What the portal sends: the run-length block, then zlib level 1 over it.
void BM_NormalThenZlib1_Desktop(benchmark::State &st)
{
    const Bytes &img = desktop();
    Bytes rle(RdCompressBound(FrameBytes));
    // The bound of the whole run-length buffer covers any length r that RdCompressNormal returns.
    Bytes out(compressBound(uLong(rle.size())));
    size_t n = 0;
    for (auto _ : st) {
        const size_t r = RdCompressNormal(img.data(), rle.data(), FrameBytes);
        // Only the r bytes actually produced are handed to zlib.
        benchmark::DoNotOptimize(n = zlib1(rle.data(), r, out));
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(FrameBytes));
    st.counters["out_bytes"] = double(n);
    g_bytes["BM_NormalThenZlib1_Desktop"] = double(n);
}

void BM_Decode_Desktop(benchmark::State &st)
{
    const Bytes &img = desktop();
    Bytes enc(RdCompressBound(FrameBytes));
    // The frame is encoded once outside the loop and the buffer shrunk to the encoded length, so
    // only decoding is timed.
    enc.resize(RdCompressNormal(img.data(), enc.data(), FrameBytes));
    Bytes dst(FrameBytes);
    for (auto _ : st) {
        RdDecompress(enc.data(), enc.size(), dst.data(), dst.size(), 0);
        benchmark::DoNotOptimize(dst.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(FrameBytes));
}

// Keeps each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
            {
                // Converts to seconds. Aggregate rows are excluded, so only the plain run is kept.
                g_sec[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
                g_cpu[r.benchmark_name()] = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            }
    }
};

double secs(const char *name)
{
    auto it = g_sec.find(name);
    // 0 marks a benchmark that did not run, for example one filtered out on the command line.
    return it == g_sec.end() ? 0 : it->second;
}

double cpu(const char *name)
{
    auto it = g_cpu.find(name);
    return it == g_cpu.end() ? 0 : it->second;
}

void ratio(const char *what, const char *fast, const char *base)
{
    // Prints only when all four times were recorded. Each column is baseline over ours; for
    // example, memcpy at 1.5 ms against the cipher at 3 ms prints 0.500.
    if (secs(fast) > 0 && secs(base) > 0 && cpu(fast) > 0 && cpu(base) > 0)
        std::printf("  %-52s %8.3f %8.3f\n", what, secs(base) / secs(fast), cpu(base) / cpu(fast));
}

} // namespace

// All rows are reported in milliseconds; RatioReporter converts them back to seconds.
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeCrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcmp_Identical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delta_Identical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcmp_Scattered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delta_Scattered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zlib1_Desktop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Normal_Desktop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalThenZlib1_Desktop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_Desktop)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // Initialize removes the benchmark flags from argv, so anything left over is unrecognised and
    // ends the program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // On a loaded machine the CPU-time column is the steadier one.
    std::printf("\nRatios (baseline time / our time; same run, 1920x1080x32 frame)    wall      cpu\n");
    ratio("cipher encrypt vs memcpy", "BM_Crypt", "BM_Memcpy");
    ratio("cipher decrypt vs memcpy", "BM_DeCrypt", "BM_Memcpy");
    ratio("delta, identical frames vs memcmp (target >= 0.5)", "BM_Delta_Identical", "BM_Memcmp_Identical");
    ratio("delta, 5% rows changed vs memcmp (target >= 0.25)", "BM_Delta_Scattered", "BM_Memcmp_Scattered");
    ratio("normal encode vs zlib level 1 (target >= 5)", "BM_Normal_Desktop", "BM_Zlib1_Desktop");
    ratio("normal + zlib 1 vs zlib 1 alone", "BM_NormalThenZlib1_Desktop", "BM_Zlib1_Desktop");
    // n[3] is the first letter after "BM_": 'C' for BM_Crypt and 'D' for BM_DeCrypt. Throughput is
    // frame bytes over seconds, so 0.004 s gives 2073.6 MB/s.
    for (const char *n : {"BM_Crypt", "BM_DeCrypt"})
        if (secs(n) > 0 && cpu(n) > 0)
            std::printf("  %-52s %8.1f %8.1f\n", n[3] == 'C' ? "cipher encrypt MB/s" : "cipher decrypt MB/s",
                        double(FrameBytes) / secs(n) / 1e6, double(FrameBytes) / cpu(n) / 1e6);
    // A missing size gives 0. The zlib size is checked above 0 before it is used as a divisor.
    auto size = [](const char *n) { auto it = g_bytes.find(n); return it == g_bytes.end() ? 0.0 : it->second; };
    if (size("BM_Zlib1_Desktop") > 0) {
        std::printf("Sizes (bytes of a %zu-byte frame):\n", FrameBytes);
        std::printf("  zlib 1 %.0f, normal %.0f (%.3f of zlib), normal + zlib 1 %.0f (%.3f of zlib)\n",
                    size("BM_Zlib1_Desktop"), size("BM_Normal_Desktop"),
                    size("BM_Normal_Desktop") / size("BM_Zlib1_Desktop"), size("BM_NormalThenZlib1_Desktop"),
                    size("BM_NormalThenZlib1_Desktop") / size("BM_Zlib1_Desktop"));
    }
    return 0;
}
