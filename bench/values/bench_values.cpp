// Code format speed against baselines measured in the same run:
//  - a frame-like tree (20 records, each an integer and a 50 KB byte string)
//    written and read, against memcpy of the same bytes (target ratio >= 0.5);
//  - a chat-batch-like tree (1,000 records of three short texts and an
//    integer) written and read, against nlohmann::json dump and parse of the
//    same data (target ratio >= 3).
// Each benchmark times its operation and its baseline alternately and reports
// "ratio" = baseline time / operation time (higher is better).
#include "rd/rdInfo.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<TRdArray> frameTree()
{
    auto a = std::make_unique<TRdArray>();
    for (int i = 0; i < 20; ++i) {
        QByteArray block(50 * 1024, Qt::Uninitialized);
        for (qsizetype k = 0; k < block.size(); ++k)
            block[k] = char((k * 31 + i) & 0xFF);
        TRdRecord *r = a->NewRecord(i);
        r->setAsInteger(QStringLiteral("x"), i * 64);
        r->setAsRawString(QStringLiteral("d"), block);
    }
    return a;
}

std::unique_ptr<TRdArray> chatTree()
{
    auto a = std::make_unique<TRdArray>();
    for (int i = 0; i < 1000; ++i) {
        TRdRecord *r = a->NewRecord(i);
        r->setAsText(QStringLiteral("from"), QStringLiteral("atendente%1").arg(i % 7));
        r->setAsText(QStringLiteral("msg"), QStringLiteral("Olá, como posso ajudar? %1").arg(i));
        r->setAsText(QStringLiteral("time"), QStringLiteral("12:%1").arg(i % 60));
        r->setAsInteger(QStringLiteral("id"), i);
    }
    return a;
}

nlohmann::json chatJson()
{
    nlohmann::json a = nlohmann::json::array();
    for (int i = 0; i < 1000; ++i) {
        a.push_back({{"from", "atendente" + std::to_string(i % 7)},
                     {"msg", "Olá, como posso ajudar? " + std::to_string(i)},
                     {"time", "12:" + std::to_string(i % 60)},
                     {"id", i}});
    }
    return a;
}

template <class Op, class Base>
void measure(benchmark::State &state, Op op, Base base, qsizetype bytes)
{
    double opTime = 0, baseTime = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        base();
        auto t1 = Clock::now();
        op();
        auto t2 = Clock::now();
        baseTime += std::chrono::duration<double>(t1 - t0).count();
        opTime += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ratio"] = opTime > 0 ? baseTime / opTime : 0;
    state.counters["op_us"] = 1e6 * opTime / double(state.iterations());
    state.counters["base_us"] = 1e6 * baseTime / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_FrameWrite(benchmark::State &state)
{
    auto tree = frameTree();
    QByteArray code = tree->toCode();
    std::vector<char> src(size_t(code.size()), 'a'), dst(size_t(code.size()));
    measure(
        state, [&] { benchmark::DoNotOptimize(tree->toCode()); },
        [&] {
            std::memcpy(dst.data(), src.data(), src.size());
            benchmark::ClobberMemory();
        },
        code.size());
}

// The same with one output buffer kept across writes, as a send loop does.
void BM_FrameWriteReuse(benchmark::State &state)
{
    auto tree = frameTree();
    QByteArray code = tree->toCode();
    std::vector<char> src(size_t(code.size()), 'a'), dst(size_t(code.size()));
    QByteArray out;
    measure(
        state,
        [&] {
            tree->toCodeInto(out);
            benchmark::DoNotOptimize(out.constData());
        },
        [&] {
            std::memcpy(dst.data(), src.data(), src.size());
            benchmark::ClobberMemory();
        },
        code.size());
}

void BM_FrameRead(benchmark::State &state)
{
    QByteArray code = frameTree()->toCode();
    std::vector<char> dst(size_t(code.size()));
    measure(
        state, [&] { benchmark::DoNotOptimize(TRdValue::FromCode(code)); },
        [&] {
            std::memcpy(dst.data(), code.constData(), size_t(code.size()));
            benchmark::ClobberMemory();
        },
        code.size());
}

void BM_ChatWrite(benchmark::State &state)
{
    auto tree = chatTree();
    nlohmann::json j = chatJson();
    measure(
        state, [&] { benchmark::DoNotOptimize(tree->toCode()); }, [&] { benchmark::DoNotOptimize(j.dump()); },
        tree->toCode().size());
}

void BM_ChatRead(benchmark::State &state)
{
    QByteArray code = chatTree()->toCode();
    std::string text = chatJson().dump();
    measure(
        state, [&] { benchmark::DoNotOptimize(TRdValue::FromCode(code)); },
        [&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); }, code.size());
}

}  // namespace

BENCHMARK(BM_FrameWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameWriteReuse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatRead)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
