#pragma once
// An in-memory transport for the request queue: a handler plays the server,
// and the n-th operation (a connect or a request) fails in a chosen way, so
// each error path of the queue runs without sockets. A test loops n from 1
// until the failure no longer happens.

#include "rd/rdTransport.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class MemoryTransport : public TRdTransport
{
public:
    // How a failing request fails; a failing connect is a failed connect.
    enum class Fault {
        LostBeforeServer, // the connection breaks before the server sees the request
        LostAfterServer,  // the server handled it, its answer is lost
        ClosedAfterAnswer // the answer arrives, then the server closes
    };

    // What the test sees; shared with the transport the client owns.
    struct Script
    {
        std::mutex lock;
        int failAt = 0; // the operation that fails, counted from 1; 0: none
        bool down = false; // every connect fails
        int connectAttempts = 0;
        Fault fault = Fault::LostBeforeServer;
        int operations = 0;
        bool failed = false;
        bool failedConnect = false; // the failed operation was a connect
        int connects = 0;
        std::vector<std::string> served; // bodies the server handled, in order
        // The server; by default it answers "echo:" + body.
        std::function<void(const TRdClientRequest &, TRdClientResponse &)> server;

        std::vector<std::string> servedBodies()
        {
            std::lock_guard<std::mutex> l(lock);
            return served;
        }
        bool hasFailed()
        {
            std::lock_guard<std::mutex> l(lock);
            return failed;
        }
        int attempts()
        {
            std::lock_guard<std::mutex> l(lock);
            return connectAttempts;
        }
        bool requestFailed()
        {
            std::lock_guard<std::mutex> l(lock);
            return failed && !failedConnect;
        }
    };

    explicit MemoryTransport(std::shared_ptr<Script> s) : FScript(std::move(s)) {}

    bool connect(const TRdTransportTarget &, QString &err, bool &isError) override
    {
        std::lock_guard<std::mutex> l(FScript->lock);
        isError = false;
        ++FScript->connectAttempts;
        if (FScript->down) {
            err = QStringLiteral("connection refused");
            return false;
        }
        if (failsNow()) {
            FScript->failedConnect = true;
            err = QStringLiteral("connection refused");
            FOpen = false;
            return false;
        }
        ++FScript->connects;
        FOpen = true;
        FClosedByPeer = false;
        return true;
    }

    Result perform(const TRdTransportTarget &, TRdClientRequest &req, TRdClientResponse &resp) override
    {
        std::lock_guard<std::mutex> l(FScript->lock);
        FClosedByPeer = false;
        if (!FOpen)
            return Result::Lost;
        const bool fail = failsNow();
        resp.Clear();
        resp.setStarted();
        if (fail && FScript->fault == Fault::LostBeforeServer) {
            FOpen = false;
            return Result::Lost;
        }
        FScript->served.push_back(req.Body().toStdString());
        if (FScript->server) {
            FScript->server(req, resp);
        } else {
            resp.setStatus(200, "OK");
            const QByteArray body = "echo:" + req.Body();
            resp.appendBody(body.constData(), body.size());
        }
        if (fail && FScript->fault == Fault::LostAfterServer) {
            FOpen = false;
            return Result::Lost;
        }
        if (fail && FScript->fault == Fault::ClosedAfterAnswer) {
            FOpen = false;
            FClosedByPeer = true;
        }
        return Result::Ok;
    }

    bool alive() override
    {
        std::lock_guard<std::mutex> l(FScript->lock);
        return FOpen;
    }
    void close() override
    {
        std::lock_guard<std::mutex> l(FScript->lock);
        FOpen = false;
    }
    void interrupt() override {}
    bool closedByPeer() override
    {
        std::lock_guard<std::mutex> l(FScript->lock);
        return FClosedByPeer;
    }
    QByteArray peerAddr() override { return "10.0.0.1"; }

private:
    bool failsNow()
    {
        if (++FScript->operations != FScript->failAt)
            return false;
        FScript->failed = true;
        return true;
    }

    std::shared_ptr<Script> FScript;
    bool FOpen = false;
    bool FClosedByPeer = false;
};
