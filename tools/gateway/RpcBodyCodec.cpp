/*
 * Turns a gateway request body into a list of decoded call values, and builds a reply body from
 * result codes. With a cipher, the body is decrypted first. It must then end in a control code
 * accepted by RdControlCode. A separator byte sits just before that code: '\r' for plain code
 * text, '\0' for zlib data. Without a cipher, a trailing '\0' alone marks zlib data. Inflation is
 * capped at limits.maxInflated. Values are then read back to back with TRdValue::FromCode, up to
 * limits.maxCalls. encodeResponseBody concatenates the result codes, compresses them only when
 * that saves space, appends the control code and encrypts with the write cipher.
 */
#include "RpcBodyCodec.h"

#include "rd/rdControlCode.h"

#include <zlib.h>

namespace gateway {

// Inflates in 64 KiB steps. It succeeds only when the stream ends, no input is left after it, and
// out stays within max bytes. Output that would pass max fails rather than being cut short.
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
        // Checked before appending, so a small body that inflates hugely stops at the limit
        // without growing out.
        if (out.size() + got > max)
            break;
        out.append(buf, got);
        if (rc == Z_STREAM_END) {
            // Bytes after the stream are not part of a valid body.
            ok = zs.avail_in == 0;
            break;
        }
        // Input used up with no new output means a truncated stream. Stopping here prevents an
        // endless loop, and ok stays false.
        if (zs.avail_in == 0 && got == 0)
            break;
    }
    inflateEnd(&zs);
    return ok;
}

// Cuts at the last '\r', so the key may itself contain '\r'. For "ab\rXY", key is "ab" and code is
// "XY", and the code must then pass the check. A '\r' at index 0, or none at all, fails.
bool splitHandshake(const QByteArray &plain, QByteArray &key, QByteArray &code)
{
    const qsizetype cr = plain.lastIndexOf('\r');
    if (cr <= 0)
        return false;
    key = plain.left(cr);
    code = plain.mid(cr + 1);
    return RdControlCode::check(code);
}

DecodedBody decodeRequestBody(QByteArray body, TRdCrypt *read, const CodecLimits &limits)
{
    DecodedBody out;
    QByteArray text;
    if (read) {
        // Decrypts in place before the control code is looked for. A wrong key therefore shows up
        // as a missing or failing control code, reported as WrongKey.
        read->DeCryptEx(body);
        const size_t tail = RdControlCode::tailLength(body);
        // At least one byte must precede the control code to serve as the separator.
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
        const char sep = body.at(body.size() - qsizetype(tail) - 1);
        if (sep == '\r') {
            text = body.left(body.size() - qsizetype(tail) - 1);
        } else if (sep == '\0') {
            out.compressed = true;
            if (!inflateBounded(body.left(body.size() - qsizetype(tail) - 1), limits.maxInflated, text)) {
                // Damaged zlib data only sets error, leaving status as initialised, so it is told
                // apart from the WrongKey cases.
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
    if (text.isEmpty()) {
        out.error = QStringLiteral("No calls.");
        return out;
    }
    qsizetype pos = 0;
    try {
        while (pos < text.size()) {
            // Checked before each read, so at most maxCalls values are kept. Every failure path
            // clears the list, so a caller never sees part of a request.
            if (out.calls.size() >= limits.maxCalls) {
                out.error = QStringLiteral("Too many calls.");
                out.calls.clear();
                return out;
            }
            const qsizetype before = pos;
            std::unique_ptr<TRdValue> v = TRdValue::FromCode(text, pos);
            // Requiring pos to advance guards against an endless loop on a reader that consumes
            // nothing.
            if (!v || pos <= before) {
                out.error = QStringLiteral("Unreadable call.");
                out.calls.clear();
                return out;
            }
            out.calls.push_back(std::move(v));
        }
    } catch (const ERdError &e) {
        out.error = e.Message();
        out.calls.clear();
        return out;
    } catch (const std::exception &e) {
        out.error = QString::fromUtf8(e.what());
        out.calls.clear();
        return out;
    }
    out.status = DecodeStatus::Ok;
    return out;
}

QByteArray encodeResponseBody(const std::vector<QByteArray> &resultCodes, const QByteArray &controlCode,
                              TRdCrypt *write, int compressThreshold, int level)
{
    QByteArray text;
    for (const QByteArray &r : resultCodes)
        text += r;
    QByteArray body = text;
    // A negative threshold disables compression. Packed data is used only if it plus its '\0'
    // marker is shorter than the text: 100 bytes packed to 98 gives 99 and is kept; packed to 99
    // it would be 100 and is dropped.
    if (compressThreshold >= 0 && text.size() >= compressThreshold) {
        uLongf len = compressBound(uLong(text.size()));
        QByteArray packed(qsizetype(len), '\0');
        if (compress2(reinterpret_cast<Bytef *>(packed.data()), &len, reinterpret_cast<const Bytef *>(text.constData()),
                      uLong(text.size()), level)
                == Z_OK
            && qsizetype(len) + 1 < text.size()) {
            packed.truncate(qsizetype(len));
            body = packed + '\0';
        }
    }
    body += controlCode;
    if (write)
        write->CryptEx(body);
    return body;
}

}
