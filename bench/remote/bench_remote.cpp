// Remote calls on loopback, one connection, encrypted: small calls per second
// against plain libcurl POSTs of the same size to the same server, and 1 MB
// call bodies with and without compression.

#include "RpcHttpServer.h"
#include "RpcService.h"

#include "rd/rdCliModule.h"
#include "rd/rdHttpCli.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

class BenchDispatcher : public gateway::CallDispatcher
{
public:
    void dispatch(const gateway::RpcSessionPtr &, TRdValue &call, Done done) override
    {
        auto r = std::make_unique<TRdValue>();
        TRdFunctionInfo *fn = call.asFunction();
        if (fn && fn->FunctionName() == QLatin1String("Size"))
            r->setAsInteger(fn->asRawString(QStringLiteral("x")).size());
        else if (fn)
            r->setAsString(fn->asString(QStringLiteral("x")));
        done(std::move(r));
    }
};

struct Env
{
    Env()
        : service(config(), std::make_shared<BenchDispatcher>()), http(gateway::HttpServerConfig{}, service.handler())
    {
        http.start();
    }
    static gateway::RpcServiceConfig config()
    {
        gateway::RpcServiceConfig c;
        c.secureKey = "bench-key";
        return c;
    }
    static Env &get()
    {
        static Env env;
        return env;
    }
    gateway::RpcService service;
    gateway::HttpServer http;
};

struct Client
{
    explicit Client(TRdCompressLevel level = cNone)
    {
        http.setServerAddr(QStringLiteral("127.0.0.1"));
        http.setServerPort(QString::number(Env::get().http.port()));
        http.setMultiThreaded(true);
        http.setAutoConnect(true);
        module.setClient(&http);
        module.setModuleFileName(QStringLiteral("/$rdgate"));
        module.setSecureKey(QStringLiteral("bench-key"));
        module.setForceEncryption(true);
        module.setCompression(level);
        handler.OnReturn = [this](TRdDataClient *, TRdValue &, TRdValue *) { ++results; };
    }
    ~Client()
    {
        http.DisconnectNow(true);
        module.setClient(nullptr);
    }
    TRdHttpClient http;
    TRdClientModule module;
    TRdResult handler;
    std::atomic<int> results{0};
};

const QString kSmall = QStringLiteral("0123456789abcdef0123456789abcdef");

void BM_SmallCallsEncrypted(benchmark::State &state)
{
    Client c;
    auto call = [&] {
        c.module.Data().NewFunction(QStringLiteral("Echo"))->setAsString(QStringLiteral("x"), kSmall);
        c.module.Call(&c.handler);
        c.module.WaitForCompletion(false, 30);
    };
    call();  // handshake
    for (auto _ : state)
        call();
    if (c.results != int(state.iterations()) + 1)
        state.SkipWithError("lost results");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallCallsEncrypted)->UseRealTime();

// The same calls posted without waiting for each: one request per call, one
// after another on the connection, results through the handler.
void BM_SmallCallsEncryptedQueued(benchmark::State &state)
{
    Client c;
    auto post = [&] {
        c.module.Data().NewFunction(QStringLiteral("Echo"))->setAsString(QStringLiteral("x"), kSmall);
        c.module.Call(&c.handler);
    };
    post();
    c.module.WaitForCompletion(false, 30);
    constexpr int kBatch = 100;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            post();
        c.module.WaitForCompletion(false, 60);
    }
    if (c.results != int(state.iterations()) * kBatch + 1)
        state.SkipWithError("lost results");
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SmallCallsEncryptedQueued)->UseRealTime();

size_t discard(char *, size_t size, size_t n, void *)
{
    return size * n;
}

// A plain libcurl POST of a small call's body to the same server, without
// queue, module or cipher.
struct PlainPost
{
    QByteArray body;
    CURL *c = curl_easy_init();
    curl_slist *h = curl_slist_append(nullptr, "Expect:");

    PlainPost()
    {
        TRdValue v;
        v.NewFunction(QStringLiteral("Echo"))->setAsString(QStringLiteral("x"), kSmall);
        body = v.asCode();  // plus about 11 bytes of control code when encrypted
        const std::string url = "http://127.0.0.1:" + std::to_string(Env::get().http.port()) + "/$rdgate";
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.constData());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body.size()));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    }
    ~PlainPost()
    {
        curl_slist_free_all(h);
        curl_easy_cleanup(c);
    }
    bool perform() { return curl_easy_perform(c) == CURLE_OK; }
};

// The same server and body size, without queue, module or cipher.
void BM_PlainCurlPostSameSize(benchmark::State &state)
{
    PlainPost post;
    for (auto _ : state) {
        if (!post.perform()) {
            state.SkipWithError("post failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainCurlPostSameSize)->UseRealTime();

// The plain POST run by a worker thread while the caller waits for it, as
// the connection does: shows what the two hand-overs between threads cost on
// this machine, apart from the queue, the module and the cipher.
void BM_PlainCurlPostOnWorkerThread(benchmark::State &state)
{
    PlainPost post;

    std::mutex m;
    std::condition_variable cv;
    int posted = 0, done = 0;
    bool stop = false, failed = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            cv.wait(l, [&] { return stop || posted > done; });
            if (stop)
                return;
            l.unlock();
            const bool ok = post.perform();
            l.lock();
            failed = failed || !ok;
            ++done;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> l(m);
        ++posted;
        cv.notify_all();
        cv.wait(l, [&] { return done == posted; });
    }
    {
        std::lock_guard<std::mutex> l(m);
        stop = true;
    }
    cv.notify_all();
    worker.join();
    if (failed)
        state.SkipWithError("post failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainCurlPostOnWorkerThread)->UseRealTime();

// 1 MB of text in one call; arg 0: uncompressed, 1: cFast.
void BM_OneMegabyteCall(benchmark::State &state)
{
    Client c(state.range(0) ? cFast : cNone);
    QByteArray payload(1024 * 1024, '\0');
    uint32_t x = 12345;
    for (char &b : payload) {
        x = x * 1103515245u + 12345u;
        b = char('a' + (x >> 16) % 16);  // text with some redundancy
    }
    auto call = [&] {
        c.module.Data().NewFunction(QStringLiteral("Size"))->setAsRawString(QStringLiteral("x"), payload);
        c.module.Call(&c.handler);
        c.module.WaitForCompletion(false, 60);
    };
    call();
    for (auto _ : state)
        call();
    state.SetBytesProcessed(state.iterations() * payload.size());
}
BENCHMARK(BM_OneMegabyteCall)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}

BENCHMARK_MAIN();
