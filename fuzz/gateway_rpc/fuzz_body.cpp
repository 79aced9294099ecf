// Hostile remote-call request bodies into the gateway's decoder and service.
// The first byte picks the path: plain body, body encrypted with a known
// key, handshake bodies, or the whole service with a chosen ACTION.

#include "RpcBodyCodec.h"
#include "RpcService.h"

#include <cstddef>
#include <cstdint>

namespace {

// Answers every call without doing any work, so whole-service inputs run end to end with no real
// handlers behind them.
class NullDispatcher : public gateway::CallDispatcher
{
public:
    void dispatch(const gateway::RpcSessionPtr &, TRdValue &call, Done done) override
    {
        // The reply holds the call's field count when the call is a function object and stays an
        // empty value otherwise; done runs in both cases so the request can finish.
        auto r = std::make_unique<TRdValue>();
        if (TRdFunctionInfo *fn = call.asFunction())
            r->setAsInteger(fn->FieldCount());
        done(std::move(r));
    }
};

gateway::RpcService &service()
{
    // Built once on first use and shared by every later input; its limits match the ones the
    // direct decoder paths use below.
    static gateway::RpcServiceConfig cfg = [] {
        gateway::RpcServiceConfig c;
        c.secureKey = "fuzz-secure";
        c.limits.maxInflated = 1 << 20;
        c.limits.maxCalls = 1000;
        return c;
    }();
    static gateway::RpcService svc(cfg, std::make_shared<NullDispatcher>());
    return svc;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first two bytes are selectors, so anything shorter has nothing to test; the body may
    // still be empty.
    if (size < 2)
        return 0;
    // e.g. a first byte of 6 gives mode 2, the handshake path.
    const uint8_t mode = data[0] % 4;
    const uint8_t sub = data[1];
    const QByteArray body(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    gateway::CodecLimits limits;
    limits.maxInflated = 1 << 20;
    limits.maxCalls = 1000;
    switch (mode) {
    case 0:
        gateway::decodeRequestBody(body, nullptr, limits);
        break;
    case 1: {
        TRdCrypt read;
        read.setKeyEx("fuzz-key");
        gateway::decodeRequestBody(body, &read, limits);
        break;
    }
    case 2: {
        QByteArray key, code;
        gateway::splitHandshake(body, key, code);
        QByteArray out;
        // The same body goes through handshake splitting and through inflation capped at 65536
        // bytes; both results are discarded.
        gateway::inflateBounded(body, 1 << 16, out);
        break;
    }
    default: {
        static const char *actions[] = {"", "HELLO", "START", "RESET"};
        gateway::HttpRequestInfo req;
        req.method = "POST";
        req.path = "/$rdgate";
        // The low two bits of sub pick the ACTION, and index 0 sends none; bit 2 adds ID=NEW, so
        // sub 5 gives HELLO plus ID=NEW.
        const char *action = actions[sub % 4];
        if (*action)
            req.query.emplace_back("ACTION", action);
        if (sub & 4)
            req.query.emplace_back("ID", "NEW");
        req.body = body;
        int status = 0;
        service().handle(std::move(req), [&status](gateway::HttpAnswer a) { status = a.status; });
        // Runs after every request against the shared static service, before the next input
        // reaches it.
        service().closeAll();
        break;
    }
    }
    return 0;
}
