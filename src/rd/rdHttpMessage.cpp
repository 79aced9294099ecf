/*
 * Two layers of HTTP message state live here. TRdHttpValues keeps name/value pairs in insertion
 * order and finds names by a linear, case-insensitive scan, so a repeated name replaces the value
 * in place rather than adding a second entry. TRdHttpHeader stores its headers in such a list, and
 * its typed accessors (length, chunking, host…) read and write through Value/setValue, where an
 * empty value removes the header. The request and response methods at the end reset per-send or
 * per-answer state so that one object can be sent again or refilled.
 */
#include "rd/rdHttpMessage.h"

namespace {

bool sameName(const QByteArray &a, const QByteArray &b)
{
    // The size check comes first, so qstrnicmp compares exactly a.size() bytes and "Host" never
    // matches "Hostname".
    return a.size() == b.size() && qstrnicmp(a.constData(), b.constData(), a.size()) == 0;
}

}

// ---------------------------------------------------------------------------
// TRdHttpValues

int TRdHttpValues::indexOf(const QByteArray &name) const
{
    for (int i = 0; i < FItems.size(); ++i)
        if (sameName(FItems[i].first, name))
            return i;
    return -1;
}

QByteArray TRdHttpValues::Value(const QByteArray &name) const
{
    int i = indexOf(name);
    return i < 0 ? QByteArray() : FItems[i].second;
}

bool TRdHttpValues::contains(const QByteArray &name) const
{
    return indexOf(name) >= 0;
}

void TRdHttpValues::setValue(const QByteArray &name, const QByteArray &value)
{
    int i = indexOf(name);
    // Unlike add, an empty value for an absent name is dropped, while an existing name keeps its
    // slot with an empty value.
    if (i >= 0)
        FItems[i].second = value;
    else if (!value.isEmpty())
        FItems.append({name, value});
}

void TRdHttpValues::add(const QByteArray &name, const QByteArray &value)
{
    int i = indexOf(name);
    if (i >= 0)
        FItems[i].second = value;
    else
        FItems.append({name, value});
}

void TRdHttpValues::remove(const QByteArray &name)
{
    int i = indexOf(name);
    if (i >= 0)
        FItems.removeAt(i);
}

QByteArray TRdHttpValues::Text(const QByteArray &sep) const
{
    QByteArray out;
    for (int i = 0; i < FItems.size(); ++i) {
        if (i)
            out += sep;
        out += FItems[i].first;
        out += '=';
        out += FItems[i].second;
    }
    return out;
}

void TRdHttpValues::setText(const QByteArray &text, char sep)
{
    FItems.clear();
    for (const QByteArray &part : text.split(sep)) {
        // Query text ('&') keeps its spaces as they are; other separators, such as a cookie list,
        // have the spaces around each pair trimmed.
        QByteArray p = sep == '&' ? part : part.trimmed();
        if (p.isEmpty())
            continue;
        int eq = p.indexOf('=');
        QByteArray name = eq < 0 ? p : p.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : p.mid(eq + 1);
        // A name seen twice keeps its first position and takes the last value: "a=1&b=2&a=3" gives
        // a=3, b=2.
        int i = indexOf(name);
        if (i >= 0)
            FItems[i].second = value;
        else
            FItems.append({name, value});
    }
}

// ---------------------------------------------------------------------------
// Headers, requests, responses

QByteArray TRdHttpHeader::Value(const QByteArray &name) const
{
    return FHeaders.Value(name);
}

void TRdHttpHeader::setValue(const QByteArray &name, const QByteArray &value)
{
    if (value.isEmpty())
        FHeaders.remove(name);
    else
        FHeaders.setValue(name, value);
}

qint64 TRdHttpHeader::ContentLength() const
{
    QByteArray v = Value("CONTENT-LENGTH").trimmed();
    if (v.isEmpty())
        return -1;
    bool ok = false;
    qint64 n = v.toLongLong(&ok);
    // A negative or non-numeric length ("-5", "abc") reads as -1, the same as a missing header.
    return ok && n >= 0 ? n : -1;
}

void TRdHttpHeader::setContentLength(qint64 len)
{
    if (len < 0)
        FHeaders.remove("Content-Length");
    else
        FHeaders.setValue("Content-Length", QByteArray::number(len));
}

bool TRdHttpHeader::isChunked() const
{
    // A substring match on the upper-cased value, so "gzip, chunked" also counts as chunked.
    return Value("TRANSFER-ENCODING").toUpper().contains("CHUNKED");
}

void TRdHttpHeader::ClearHeader()
{
    FHeaders.Clear();
    FCookie.Clear();
}

QByteArray TRdRequest::URI() const
{
    QByteArray q = FQuery.Text();
    // Example: file "/x" with query a=1, b=2 gives "/x?a=1&b=2"; an empty query gives just "/x".
    return q.isEmpty() ? FFileName : FFileName + '?' + q;
}

void TRdClientRequest::resetSendState()
{
    FStarted = FActive = FComplete = false;
    FDataOut = 0;
    FBody.clear();
    // Only a Content-Length that was filled in automatically is dropped; a length set by the
    // caller survives the reset.
    if (FAutoLength) {
        setContentLength(-1);
        FAutoLength = false;
    }
}

void TRdClientRequest::Repost()
{
    // A second Repost while one is pending does nothing, so Reposted counts each repost once.
    if (FReposting)
        return;
    resetSendState();
    FReposting = true;
    ++FReposted;
}

void TRdClientResponse::Clear()
{
    ClearHeader();
    FStatusCode = 0;
    FStatusText.clear();
    FStarted = FRejected = FReceiving = FDone = FManualRead = false;
    FBody.clear();
}

