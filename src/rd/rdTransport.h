#pragma once
// The connection under a request queue: one persistent HTTP connection to one
// server, one request at a time. The queue calls every operation except
// interrupt() from the thread that runs its jobs.

#include "rd/rdHttpMessage.h"

#include <QByteArray>
#include <QString>

// Where and how to connect, read from the queue's settings for each
// operation.
struct TRdTransportTarget
{
    QByteArray host;
    int port = 0;            // 0: the scheme's default
    int connectTimeout = 0;  // seconds; 0: the transport's default
    bool http10 = false;     // request line "HTTP/1.0"
};

class TRdTransport
{
public:
    enum class Result { Ok, ConnectFail, ConnectError, Lost };

    virtual ~TRdTransport() = default;

    // Opens the connection. On failure fills err and sets isError when the
    // address itself could not be used (a connect error) rather than the
    // server not answering (a failed connect).
    virtual bool connect(const TRdTransportTarget &target, QString &err, bool &isError) = 0;
    // Sends req with its buffered body and fills resp with the whole answer.
    // A connection found closed may be opened again once inside; a request
    // is never sent twice.
    virtual Result perform(const TRdTransportTarget &target, TRdClientRequest &req, TRdClientResponse &resp) = 0;
    // True while the open connection (if any) is still usable.
    virtual bool alive() = 0;
    virtual void close() = 0;
    // Makes a blocking connect or perform return soon; any thread.
    virtual void interrupt() = 0;
    // True when the last perform left the connection closed by the server.
    virtual bool closedByPeer() = 0;
    // The numeric address of the connected server; empty before a connect.
    virtual QByteArray peerAddr() = 0;
};
