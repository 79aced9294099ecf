// Hostile XML-RPC request bodies into the gateway's methodCall reader and,
// through the whole service, its answer writer. The first byte picks the path.

#include "RpcBodyCodec.h"
#include "RpcService.h"

#include <cstddef>
#include <cstdint>

namespace {

// Echoes the first parameter back, so whatever was read is also written.
class EchoDispatcher : public gateway::CallDispatcher
{
public:
    // When the call has a first parameter object, the reply takes it over, so the answer writer
    // sees exactly what the reader built; otherwise the reply stays empty.
    void dispatch(const gateway::RpcSessionPtr &, TRdValue &call, Done done) override
    {
        auto r = std::make_unique<TRdValue>();
        TRdFunctionInfo *fn = call.asFunction();
        if (fn && fn->FieldCount() > 0 && fn->GetObjectAt(0))
            r->SetObject(fn->GetObjectAt(0), true);
        done(std::move(r));
    }
};

gateway::RpcService &service()
{
    static gateway::RpcServiceConfig cfg = [] {
        gateway::RpcServiceConfig c;
        // Encryption is off because plain XML bodies are sent straight in; the limits match the
        // direct decoding path.
        c.encryption = gateway::EncryptionMode::Off;
        c.limits.maxCalls = 1000;
        c.limits.maxXmlBody = 1 << 20;
        return c;
    }();
    static gateway::RpcService svc(cfg, std::make_shared<EchoDispatcher>());
    return svc;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One selector byte is needed; the body is everything after it and may be empty.
    if (size < 1)
        return 0;
    const QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    // Odd first bytes decode directly and write each call back as a response with no service
    // involved; even ones go through the service, with ID=NEW added when bit 1 is set, e.g. 2
    // gives ID=NEW and 0 does not.
    if (data[0] & 1) {
        gateway::CodecLimits limits;
        limits.maxCalls = 1000;
        limits.maxXmlBody = 1 << 20;
        gateway::DecodedBody d = gateway::decodeXmlRpcRequestBody(body, limits);
        for (auto &call : d.calls)
            (void)gateway::encodeXmlRpcResponse(call.get());
    } else {
        gateway::HttpRequestInfo req;
        req.method = "POST";
        req.path = "/$rdgate";
        // The content type marks the body as XML for the service.
        req.contentType = "text/xml";
        if (data[0] & 2)
            req.query.emplace_back("ID", "NEW");
        req.body = body;
        int status = 0;
        service().handle(std::move(req), [&status](gateway::HttpAnswer a) { status = a.status; });
        service().closeAll();
    }
    return 0;
}
