/*
 * Builds HttpResponse values for handlers and maps status codes to reason phrases for the response
 * head. It also decodes application/x-www-form-urlencoded bodies into ordered name/value pairs.
 */
#include "Http.h"

namespace devstack {

HttpResponse HttpResponse::text(int status, const QString &text)
{
    // Keeps the struct's default text/plain UTF-8 content type and Length framing.
    HttpResponse r;
    r.status = status;
    r.body = text.toUtf8();
    return r;
}

HttpResponse HttpResponse::json(int status, const QByteArray &json)
{
    HttpResponse r;
    r.status = status;
    r.contentType = "application/json; charset=UTF-8";
    r.body = json;
    return r;
}

const char *reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Any other code still gets a phrase, so the status line is always complete.
    default: return "Status";
    }
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent escapes are collected as raw bytes and decoded as UTF-8 only at the end, so %C3%A9
// becomes the single character é; '+' becomes a space. Returns false, with out unchanged, for a
// '%' not followed by two hex digits: "%4" at the end fails, while "%41" gives "A".
static bool decodeComponent(const QByteArray &in, QString &out)
{
    QByteArray bytes;
    bytes.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%') {
            if (i + 2 >= in.size())
                return false;
            const int hi = hexValue(in[i + 1]);
            const int lo = hexValue(in[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            bytes += char(hi * 16 + lo);
            i += 2;
        } else {
            bytes += c;
        }
    }
    out = QString::fromUtf8(bytes);
    return true;
}

bool parseForm(const QByteArray &body, QList<FormField> &fields)
{
    fields.clear();
    if (body.isEmpty())
        return true;
    // Empty pairs, as in "a=1&&b=2" or after a trailing '&', are skipped. A pair without '='
    // becomes a name with an empty value. Repeated names are all kept, in order.
    for (const QByteArray &pair : body.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        FormField f;
        if (!decodeComponent(eq < 0 ? pair : pair.left(eq), f.name))
            return false;
        // One bad escape fails the whole parse, leaving fields holding only the pairs decoded
        // before it.
        if (eq >= 0 && !decodeComponent(pair.mid(eq + 1), f.value))
            return false;
        fields.append(f);
    }
    return true;
}

}  // namespace devstack
