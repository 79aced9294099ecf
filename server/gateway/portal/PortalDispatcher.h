#pragma once
// Hands the remote-call service's calls to the portal core. Logins (slow
// password hashing) and stored-parameter calls run on a small worker pool so
// the network threads stay free; the rest is in-memory and runs inline.

#include "PortalCore.h"
#include "RpcService.h"

#include <boost/asio/thread_pool.hpp>

#include <memory>

namespace gateway::portal {

class PortalDispatcher : public gateway::CallDispatcher
{
public:
    explicit PortalDispatcher(PortalCore &core, int workers = 2);
    ~PortalDispatcher() override;

    void dispatch(const RpcSessionPtr &session, TRdValue &call, Done done) override;
    void sessionClosed(const RpcSessionPtr &session) override;
    void releaseHeld(const RpcSessionPtr &session, bool closed) override;
    // Waits for the worker pool; later calls are refused.
    void stop();

private:
    PortalCore &FCore;
    boost::asio::thread_pool FPool;
    std::atomic<bool> FStopped{false};
};

}
