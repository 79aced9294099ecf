#pragma once

// The devstack's listeners: HTTP (optionally over TLS) for the web API and
// the control endpoint, and the status server's line protocol. Each
// connection is served by its own thread with blocking calls: the load is a
// handful of local clients, and blocking code keeps every flow readable.

#include "Http.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

namespace boost::asio::ssl {
class context;
}

namespace devstack {

class State;

class Listener
{
public:
    virtual ~Listener() = default;
    // The bound port (the chosen one when 0 was asked for).
    virtual uint16_t port() const = 0;
    // Starts accepting on a thread of its own; returns at once.
    virtual void start() = 0;
};

// Throws std::runtime_error when the address cannot be bound.
std::unique_ptr<Listener> makeHttpListener(const QString &bindAddress, uint16_t port, HttpHandler handler,
                                           std::shared_ptr<boost::asio::ssl::context> tls = {});
std::unique_ptr<Listener> makeStatusListener(const QString &bindAddress, uint16_t port, State &state);

// TLS server context from PEM files; throws std::runtime_error.
std::shared_ptr<boost::asio::ssl::context> makeServerTls(const QString &certFile, const QString &keyFile);

// The status server's answer to one line (without its line end).
QString statusReply(State &state, const QString &line);

}  // namespace devstack
