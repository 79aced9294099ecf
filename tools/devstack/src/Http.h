#pragma once

// The small HTTP model shared by the devstack's handlers and its servers.
// Handlers are plain functions of a request, so they can be driven without
// sockets.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace devstack {

struct HttpRequest
{
    QByteArray method;       // "GET", "POST", ...
    QByteArray target;       // path and query as sent
    QByteArray contentType;  // header value, may be empty
    QByteArray body;
};

// How a body is framed on the wire. Only the update download uses the
// unusual forms, to let clients be tested against them.
enum class Framing {
    Length,   // Content-Length announced and honoured
    None,     // no length: the body ends when the connection closes
    Chunked,  // Transfer-Encoding: chunked
};

struct HttpResponse
{
    int status = 200;
    QByteArray contentType = "text/plain; charset=UTF-8";
    QByteArray body;
    Framing framing = Framing::Length;
    // Content-Length to announce when it is not body.size() (HEAD replies,
    // downloads cut short on purpose).
    std::optional<qint64> announcedLength;
    bool headOnly = false;  // write the head, no body

    static HttpResponse text(int status, const QString &text);
    static HttpResponse json(int status, const QByteArray &json);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest &)>;

const char *reasonPhrase(int status);

// application/x-www-form-urlencoded: pairs in order. Returns false on a
// malformed percent escape.
struct FormField
{
    QString name;
    QString value;
};
bool parseForm(const QByteArray &body, QList<FormField> &fields);

}  // namespace devstack
