/*
 * Turns request bodies into call values and turns results back into answer bodies.
 * decodeRequestBody decrypts, checks the trailing control code, inflates when the separator byte
 * is 0, then hands the text to readCalls. decodeXmlRpcRequestBody feeds XML-RPC documents to the
 * same loop after skipping space, declarations and comments. When decryption or the control code
 * fails the status is WrongKey; every other failure keeps the default BadBody status with a
 * message. encodeResponseBody reverses the binary path: it joins the results, compresses them when
 * that saves bytes, appends the control code and encrypts.
 */
#include "RpcBodyCodec.h"

#include "rd/rdControlCode.h"
#include "rd/rdZlib.h"

#include <zlib.h>

#include <cstring>
#include <functional>

namespace gateway {

// Inflates into out in 64 KiB steps. It fails on a zlib error, when a step would push out past
// max, when bytes follow the end of the stream, or when the input runs out without producing more
// output, as with a truncated stream.
bool inflateBounded(const QByteArray &in, qsizetype max, QByteArray &out)
{
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return false;
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
    zs.avail_in = uInt(in.size());
    out.clear();
    char buf[65536];
    int rc = Z_OK;
    bool ok = false;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef *>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        const qsizetype got = qsizetype(sizeof buf - zs.avail_out);
        // The size is checked before appending, so out never exceeds max. With max 100 and 90
        // bytes held, a 20-byte step fails.
        if (out.size() + got > max)
            break;
        out.append(buf, got);
        if (rc == Z_STREAM_END) {
            // Bytes after the stream are not part of a valid body.
            ok = zs.avail_in == 0;
            break;
        }
        if (zs.avail_in == 0 && got == 0)
            break;
    }
    inflateEnd(&zs);
    return ok;
}

bool splitHandshake(const QByteArray &plain, QByteArray &key, QByteArray &code)
{
    // The last CR does the split, so a key containing CR stays whole: "AB<CR>C<CR>XY" gives key
    // "AB<CR>C" and code "XY". A cr of -1 (no CR) or 0 (empty key) fails.
    const qsizetype cr = plain.lastIndexOf('\r');
    if (cr <= 0)
        return false;
    key = plain.left(cr);
    code = plain.mid(cr + 1);
    return RdControlCode::check(code);
}

namespace {
// Reads calls back to back until the end of the body. Any failure leaves no
// calls behind, only the reader's message.
bool readCalls(DecodedBody &out, qsizetype size, qsizetype &pos, const CodecLimits &limits,
               const std::function<std::unique_ptr<TRdValue>(qsizetype &)> &readOne)
{
    try {
        while (pos < size) {
            // Reaching maxCalls with input still left is an error, not a silent truncation.
            if (out.calls.size() >= limits.maxCalls) {
                out.error = QStringLiteral("Too many calls.");
                break;
            }
            const qsizetype before = pos;
            std::unique_ptr<TRdValue> v = readOne(pos);
            // A reader that returns nothing, or does not advance pos, would loop forever, so
            // either case ends the read.
            if (!v || pos <= before) {
                out.error = QStringLiteral("Unreadable call.");
                break;
            }
            out.calls.push_back(std::move(v));
        }
    } catch (const ERdError &e) {
        out.error = e.Message();
    } catch (const std::exception &e) {
        out.error = QString::fromUtf8(e.what());
    }
    // Calls read before the failure are dropped, so callers see either all the calls or none.
    if (!out.error.isEmpty()) {
        out.calls.clear();
        return false;
    }
    return true;
}
}  // namespace

DecodedBody decodeRequestBody(QByteArray body, TRdCrypt *read, const CodecLimits &limits)
{
    DecodedBody out;
    QByteArray text;
    if (read) {
        // Decryption happens in place on the by-value copy. The tail must be non-empty and must
        // leave room for the separator byte in front of it.
        read->DeCryptEx(body);
        const size_t tail = RdControlCode::tailLength(body);
        if (tail == 0 || qsizetype(tail) >= body.size()) {
            out.status = DecodeStatus::WrongKey;
            out.error = QStringLiteral("Control code missing.");
            return out;
        }
        out.controlCode = body.right(qsizetype(tail));
        if (!RdControlCode::check(out.controlCode)) {
            out.status = DecodeStatus::WrongKey;
            out.error = QStringLiteral("Control code wrong.");
            return out;
        }
        // The byte before the control code picks the format. With a 4-byte code, "abc<CR>CODE" (8
        // bytes) has CR at index 3 and gives the text "abc". A 0 byte there means the part before
        // it is a zlib stream.
        const char sep = body.at(body.size() - qsizetype(tail) - 1);
        if (sep == '\r') {
            text = body.left(body.size() - qsizetype(tail) - 1);
        } else if (sep == '\0') {
            out.compressed = true;
            if (!inflateBounded(body.left(body.size() - qsizetype(tail) - 1), limits.maxInflated, text)) {
                // Inflate damage keeps the default BadBody status, because the key did decrypt the
                // body.
                out.error = QStringLiteral("Compressed body damaged.");
                return out;
            }
        } else {
            out.status = DecodeStatus::WrongKey;
            out.error = QStringLiteral("Control code not separated.");
            return out;
        }
    } else if (!body.isEmpty() && body.endsWith('\0')) {
        out.compressed = true;
        if (!inflateBounded(body.left(body.size() - 1), limits.maxInflated, text)) {
            out.error = QStringLiteral("Compressed body damaged.");
            return out;
        }
    } else {
        text = body;
    }
    // An empty body, or one that inflates to nothing, has no calls.
    if (text.isEmpty()) {
        out.error = QStringLiteral("No calls.");
        return out;
    }
    qsizetype pos = 0;
    if (!readCalls(out, text.size(), pos, limits, [&](qsizetype &at) { return TRdValue::FromCode(text, at); }))
        return out;
    out.status = DecodeStatus::Ok;
    return out;
}

DecodedBody decodeXmlRpcRequestBody(const QByteArray &body, const CodecLimits &limits)
{
    DecodedBody out;
    if (body.size() > limits.maxXmlBody) {
        out.error = QStringLiteral("XML-RPC request too large.");
        return out;
    }
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    qsizetype pos = 0;
    // White space, declarations and comments between documents; the reader
    // skips them too, but a body of nothing else has no calls.
    auto skipSpace = [&] {
        for (;;) {
            while (pos < body.size() && isSpace(body.at(pos)))
                ++pos;
            // Only declarations and comments are skipped. An unterminated one leaves pos at its
            // start for the reader.
            const char *close = body.sliced(pos).startsWith("<?")     ? "?>"
                                : body.sliced(pos).startsWith("<!--") ? "-->"
                                                                      : nullptr;
            if (!close)
                return;
            const qsizetype end = body.indexOf(close, pos + 2);
            if (end < 0)
                return;  // the reader reports it
            pos = end + qsizetype(std::strlen(close));
        }
    };
    skipSpace();
    const bool read = readCalls(out, body.size(), pos, limits, [&](qsizetype &at) {
        std::unique_ptr<TRdValue> v = TRdValue::FromXMLrpc(body, at);
        // A value of any other type is thrown rather than returned, numbered from 1: after two
        // calls, the message names call 3.
        if (v && v->GetType() != rd_Function)
            throw ERdInfo(QStringLiteral("XML-RPC Error: methodCall expected at call %1.").arg(out.calls.size() + 1));
        // Skipping after each document lets the loop end at the end of the body instead of reading
        // trailing space as a call.
        skipSpace();
        return v;
    });
    if (!read)
        return out;
    // A body that holds only space, declarations and comments reads without error but has no
    // calls.
    if (out.calls.empty()) {
        out.error = QStringLiteral("No calls.");
        return out;
    }
    out.status = DecodeStatus::Ok;
    return out;
}

QByteArray encodeXmlRpcResponse(const TRdValue *result)
{
    QByteArray out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse>";
    if (result && result->GetType() == rd_Exception) {
        out += "<fault>\r\n";
        out += result->asXMLrpc();
        out += "\r\n</fault>";
    } else {
        out += "<params>\r\n<param>";
        // A null result is sent as an XML-RPC nil parameter.
        out += result ? result->asXMLrpc() : QByteArray("<value><nil/></value>");
        out += "</param>\r\n</params>";
    }
    out += "</methodResponse>\r\n";
    return out;
}

QByteArray encodeResponseBody(const std::vector<QByteArray> &resultCodes, const QByteArray &controlCode,
                              TRdCrypt *write, int compressThreshold, int level)
{
    QByteArray text;
    for (const QByteArray &r : resultCodes)
        text += r;
    // The text goes out as it is unless all the conditions below hold; a negative threshold turns
    // compression off.
    QByteArray body = text;
    // Answers that carry packed payloads or file data cannot shrink; they go
    // as they are, which the marker at their end tells the reader.
    if (compressThreshold >= 0 && text.size() >= compressThreshold && !rdzlib::looksIncompressible(text)) {
        const QByteArray packed = rdzlib::compress(text, level);
        // The +1 counts the marker byte. If 1000 bytes of text pack to 999, the text stays
        // uncompressed, because 999 + 1 is not less than 1000.
        if (!packed.isEmpty() && packed.size() + 1 < text.size())
            body = packed + '\0';
    }
    // The control code and the text, compressed or not, are encrypted together in one pass.
    body += controlCode;
    if (write)
        write->CryptEx(body);
    return body;
}

}
