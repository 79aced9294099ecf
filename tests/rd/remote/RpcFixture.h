/*
 * Runs a remote-call service behind a loopback HTTP server and gives it a dispatcher with a few
 * functions, so tests can drive logins, echoes, failures and logouts. Each HTTP request is first
 * recorded in bodies. It is then offered to the current raw-answer override and reaches the
 * service only when no override answers it. The dispatcher counts calls and logins and records
 * function names under its own mutex, while the server guards bodies and the override with a
 * separate one. The HTTP server starts in the constructor and is stopped before the service closes
 * its sessions in the destructor.
 */
#pragma once
// A gateway remote-call server on loopback with a small set of test
// functions, and a way to answer raw bodies for the client's error paths.

#include "RpcHttpServer.h"
#include "RpcService.h"

#include "rd/rdInfo.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

class TestDispatcher : public gateway::CallDispatcher
{
public:
    // Atomic, so tests can read the counters without taking lock while requests are dispatched.
    std::atomic<int> logins{0}, calls{0};
    std::mutex lock;
    // Guarded by lock; tests read a copy through seenNames.
    std::vector<std::string> names;

    void dispatch(const gateway::RpcSessionPtr &session, TRdValue &call, Done done) override
    {
        ++calls;
        // A call that is not a function gives an empty name and ends in the "Unknown function"
        // branch, so the later fn dereferences only happen for matched names.
        TRdFunctionInfo *fn = call.asFunction();
        const QString name = fn ? fn->FunctionName() : QString();
        {
            std::lock_guard<std::mutex> l(lock);
            names.push_back(name.toStdString());
        }
        auto result = std::make_unique<TRdValue>();
        if (name == QLatin1String("Login")) {
            ++logins;
            // A true "refuse" argument throws before done is reached, but the attempt has already
            // been counted in logins.
            if (fn->asBoolean(QStringLiteral("refuse")))
                throw std::runtime_error("refused");
            result->setAsBoolean(true);
        } else if (name == QLatin1String("Echo")) {
            // Without an "x" object the result stays a default value.
            if (TRdValueObject *x = fn->GetObject(QStringLiteral("x")))
                result->SetObject(x, true);
        } else if (name == QLatin1String("Fail")) {
            const QString msg = fn->asString(QStringLiteral("msg"));
            // An empty or missing "msg" falls back to "it failed", which the tests expect back as
            // an exception value.
            throw std::runtime_error(msg.isEmpty() ? std::string("it failed") : msg.toStdString());
        } else if (name == QLatin1String("Logout")) {
            // Closing is only requested, and a null session skips it; the call still answers true.
            if (session)
                session->requestClose();
            result->setAsBoolean(true);
        } else {
            // Unknown names are answered with an exception value rather than a throw, so done is
            // still called.
            result->setAsException(QStringLiteral("Unknown function"));
        }
        done(std::move(result));
    }
    std::vector<std::string> seenNames()
    {
        std::lock_guard<std::mutex> l(lock);
        return names;
    }
};

class RpcTestServer
{
public:
    // Answers a request directly when it returns true (raw bodies).
    using Override = std::function<bool(const gateway::HttpRequestInfo &, gateway::HttpAnswer &)>;

    // Members are built in declaration order: dispatcher, service and http first, then lock,
    // bodies and rawAnswer. The handler uses the later members, so http is started only in the
    // body, once all of them exist.
    explicit RpcTestServer(gateway::RpcServiceConfig cfg)
        : dispatcher(std::make_shared<TestDispatcher>()), service(cfg, dispatcher),
          http(gateway::HttpServerConfig{}, [this](gateway::HttpRequestInfo &&req, gateway::HttpResponder respond) {
              {
                  std::lock_guard<std::mutex> l(lock);
                  // Every body is recorded, including those that an override answers raw.
                  bodies.push_back(req.body);
              }
              // The override is copied under lock and called outside it, so an override that calls
              // setRaw or seenBodies does not deadlock on the non-recursive mutex.
              Override o;
              {
                  std::lock_guard<std::mutex> l(lock);
                  o = rawAnswer;
              }
              gateway::HttpAnswer a;
              // When the override returns false, the unused answer is dropped and the request goes
              // to the service.
              if (o && o(req, a))
                  return respond(std::move(a));
              service.handle(std::move(req), std::move(respond));
          })
    {
        http.start();
    }
    ~RpcTestServer()
    {
        // Stopping HTTP first keeps new requests away from the service while it closes its
        // sessions.
        http.stop();
        service.closeAll();
    }

    // Encryption is on by default, and the secure key must match the one the client sets.
    static gateway::RpcServiceConfig makeConfig(gateway::EncryptionMode mode = gateway::EncryptionMode::On)
    {
        gateway::RpcServiceConfig c;
        c.secureKey = "shared-test-key";
        c.encryption = mode;
        return c;
    }

    // An empty function turns raw answering off again.
    void setRaw(Override o)
    {
        std::lock_guard<std::mutex> l(lock);
        rawAnswer = std::move(o);
    }
    std::vector<QByteArray> seenBodies()
    {
        std::lock_guard<std::mutex> l(lock);
        return bodies;
    }
    // The ACTION of every request, "" for calls.
    std::vector<std::string> actions()
    {
        std::vector<std::string> out;
        for (const auto &s : http.seen())
            out.push_back(s.action);
        return out;
    }
    uint16_t port() const { return http.port(); }

    std::shared_ptr<TestDispatcher> dispatcher;
    gateway::RpcService service;
    gateway::HttpServer http;
    std::mutex lock;
    std::vector<QByteArray> bodies;
    Override rawAnswer;
};
