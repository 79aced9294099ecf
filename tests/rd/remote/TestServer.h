#pragma once
// A loopback HTTP server for the request-queue tests: answers "echo:" + body,
// holds requests whose body starts with "HOLD" until released, and logs what
// it saw in order.

#include "RpcHttpServer.h"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class EchoServer
{
public:
    explicit EchoServer(const std::string &address = "127.0.0.1")
        : server(makeConfig(address), [this](gateway::HttpRequestInfo &&req, gateway::HttpResponder respond) {
              handle(std::move(req), std::move(respond));
          })
    {
        server.start();
    }
    ~EchoServer() { server.stop(); }

    uint16_t port() const { return server.port(); }

    std::vector<std::string> log()
    {
        std::lock_guard<std::mutex> l(lock);
        return events;
    }
    // Waits until a held request is there (at most 10 s).
    bool waitHeld(size_t n = 1)
    {
        std::unique_lock<std::mutex> l(lock);
        return cond.wait_for(l, std::chrono::seconds(10), [&] { return held.size() >= n; });
    }
    void releaseAll()
    {
        std::vector<std::pair<QByteArray, gateway::HttpResponder>> h;
        {
            std::lock_guard<std::mutex> l(lock);
            h.swap(held);
            for (auto &x : h)
                events.push_back("answer " + x.first.toStdString());
        }
        for (auto &x : h) {
            gateway::HttpAnswer a;
            a.body = "echo:" + x.first;
            x.second(std::move(a));
        }
    }

    gateway::HttpServer server;

private:
    static gateway::HttpServerConfig makeConfig(const std::string &address)
    {
        gateway::HttpServerConfig c;
        c.address = address;
        return c;
    }

    void handle(gateway::HttpRequestInfo &&req, gateway::HttpResponder respond)
    {
        std::unique_lock<std::mutex> l(lock);
        events.push_back("recv " + req.body.toStdString());
        targets.push_back(req.target);
        if (req.body.startsWith("HOLD")) {
            held.emplace_back(req.body, std::move(respond));
            cond.notify_all();
            return;
        }
        events.push_back("answer " + req.body.toStdString());
        l.unlock();
        gateway::HttpAnswer a;
        a.body = "echo:" + req.body;
        a.headers.emplace_back("Set-Cookie", "ID=S" + std::to_string(port()) + "; path=/");
        respond(std::move(a));
    }

public:
    std::mutex lock;
    std::condition_variable cond;
    std::vector<std::string> events;
    std::vector<std::string> targets;
    std::vector<std::pair<QByteArray, gateway::HttpResponder>> held;
};
