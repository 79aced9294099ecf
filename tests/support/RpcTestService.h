#pragma once
// The gateway's remote-call service in-process on a loopback port, with a
// handful of test functions in place of the portal ones: Login (refuse =
// true refuses), Echo (x comes back), Fail (raises msg), Logout (ends the
// session). The server's own tests use it directly; tests of the client run
// it as a program (suvento-rpc-testserver, see RpcTestServer.h).

#include "RpcHttpServer.h"
#include "RpcService.h"

#include "rd/rdInfo.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

class TestDispatcher : public gateway::CallDispatcher
{
public:
    std::atomic<int> logins{0}, calls{0};

    void dispatch(const gateway::RpcSessionPtr &session, TRdValue &call, Done done) override
    {
        ++calls;
        TRdFunctionInfo *fn = call.asFunction();
        const QString name = fn ? fn->FunctionName() : QString();
        {
            std::lock_guard<std::mutex> l(FLock);
            FNames.push_back(name.toStdString());
        }
        auto result = std::make_unique<TRdValue>();
        if (name == QLatin1String("Login")) {
            ++logins;
            if (fn->asBoolean(QStringLiteral("refuse")))
                throw std::runtime_error("refused");
            result->setAsBoolean(true);
        } else if (name == QLatin1String("Echo")) {
            if (TRdValueObject *x = fn->GetObject(QStringLiteral("x")))
                result->SetObject(x, true);
        } else if (name == QLatin1String("Fail")) {
            const QString msg = fn->asString(QStringLiteral("msg"));
            throw std::runtime_error(msg.isEmpty() ? std::string("it failed") : msg.toStdString());
        } else if (name == QLatin1String("Logout")) {
            if (session)
                session->requestClose();
            result->setAsBoolean(true);
        } else {
            result->setAsException(QStringLiteral("Unknown function"));
        }
        done(std::move(result));
    }
    std::vector<std::string> seenNames()
    {
        std::lock_guard<std::mutex> l(FLock);
        return FNames;
    }

private:
    std::mutex FLock;
    std::vector<std::string> FNames;
};

inline gateway::RpcServiceConfig testServiceConfig(gateway::EncryptionMode mode = gateway::EncryptionMode::On)
{
    gateway::RpcServiceConfig c;
    c.secureKey = "shared-test-key";
    c.encryption = mode;
    return c;
}

class RpcTestService
{
public:
    explicit RpcTestService(gateway::RpcServiceConfig cfg, gateway::HttpServerConfig http = {})
        : dispatcher(std::make_shared<TestDispatcher>()), service(std::move(cfg), dispatcher),
          server(std::move(http), service.handler())
    {
        server.start();
    }
    ~RpcTestService()
    {
        server.stop();
        service.closeAll();
    }
    uint16_t port() const { return server.port(); }

    std::shared_ptr<TestDispatcher> dispatcher;
    gateway::RpcService service;
    gateway::HttpServer server;
};

}  // namespace testsupport
