/*
 * Routes each decoded remote call to the portal core, either inline on the caller's thread or on a
 * worker pool. dispatch rejects non-function values, missing sessions and calls after stop, in
 * that order, and answers each one at once through done. Otherwise it copies the session's id,
 * peer address and connection number, so the core call does not need the session object. Calls
 * named Login, ReLogin or User.* go to the pool and work on a copy of the call. stop sets the flag
 * before joining the pool, so queued work still runs while new calls are refused.
 */
#include "PortalDispatcher.h"

#include <boost/asio/post.hpp>

namespace gateway::portal {

namespace {

// A null object gives an empty value rather than a null pointer, so done always receives a value.
std::unique_ptr<TRdValue> wrap(TRdObjectPtr o)
{
    auto v = std::make_unique<TRdValue>();
    if (o)
        v->SetObject(o.release(), false);
    return v;
}

std::unique_ptr<TRdValue> failure(const QString &text)
{
    auto v = std::make_unique<TRdValue>();
    v->setAsException(text);
    return v;
}

// The match ignores case: "user.Set" and "LOGIN" match, but "LoginX" does not.
bool runsOnPool(const QString &name)
{
    return name.compare(QLatin1String("Login"), Qt::CaseInsensitive) == 0 ||
           name.compare(QLatin1String("ReLogin"), Qt::CaseInsensitive) == 0 ||
           name.startsWith(QLatin1String("User."), Qt::CaseInsensitive);
}

}  // namespace

PortalDispatcher::PortalDispatcher(PortalCore &core, int workers)
    : FCore(core), FPool(size_t(std::max(1, workers)))
{
}

PortalDispatcher::~PortalDispatcher()
{
    stop();
}

void PortalDispatcher::stop()
{
    FStopped = true;
    FPool.join();
}

void PortalDispatcher::dispatch(const RpcSessionPtr &session, TRdValue &call, Done done)
{
    auto *fn = dynamic_cast<TRdFunctionInfo *>(call.GetObject());
    if (!fn) {
        done(failure(QStringLiteral("Invalid call.")));
        return;
    }
    if (!session) {
        done(failure(QStringLiteral("A session is required.")));
        return;
    }
    if (FStopped) {
        done(failure(QStringLiteral("The gateway is shutting down.")));
        return;
    }
    auto reply = [done](TRdObjectPtr r) { done(wrap(std::move(r))); };
    const std::string id = session->id();
    const QString peer = QString::fromStdString(session->peerAddress());
    const quint64 connection = session->connection();
    if (!runsOnPool(fn->FunctionName())) {
        FCore.call(id, peer, *fn, reply, connection);
        return;
    }
    // The call value belongs to the service; the pool works on a copy.
    std::shared_ptr<TRdFunctionInfo> copy(rdCopy(*fn).release());
    // The task captures this, so the dispatcher must outlive queued work; stop and the destructor
    // join the pool for that reason.
    boost::asio::post(FPool, [this, id, peer, copy, reply, connection] {
        FCore.call(id, peer, *copy, reply, connection);
    });
}

void PortalDispatcher::sessionClosed(const RpcSessionPtr &session)
{
    if (session)
        FCore.sessionClosed(session->id());
}

void PortalDispatcher::releaseHeld(const RpcSessionPtr &session, bool closed)
{
    if (session)
        FCore.releaseHeld(session->id(), closed);
}

}
