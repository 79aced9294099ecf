#pragma once
// Remote-call bodies on the gateway side: request bodies in (decrypt, control
// code check, inflate, calls), answers out (results, compression, control
// code, encryption). Request bodies are outside input: every failure is a
// status, never a crash.

#include "rd/rdCrypt.h"
#include "rd/rdInfo.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

namespace gateway {

enum class DecodeStatus {
    Ok,
    WrongKey,  // does not decrypt, or the control code is missing or wrong
    BadBody,   // decrypts, but is not a list of calls
};

struct DecodedBody
{
    DecodeStatus status = DecodeStatus::BadBody;
    QByteArray controlCode;  // the code that ended the request (encrypted bodies)
    bool compressed = false;
    std::vector<std::unique_ptr<TRdValue>> calls;  // a null value for a null call
    QString error;
};

struct CodecLimits
{
    qsizetype maxInflated = 64 * 1024 * 1024;
    size_t maxCalls = 10000;
    qsizetype maxXmlBody = 16 * 1024 * 1024;
};

// Decodes a call request body. With read set the body is decrypted with it
// (the stream runs on) and must end with a valid control code.
DecodedBody decodeRequestBody(QByteArray body, TRdCrypt *read, const CodecLimits &limits = CodecLimits());

// Builds an answer: the joined results, compressed as one zlib stream plus a
// 0 byte when that saves bytes and the text is at least threshold long, then
// the control code, all encrypted with write when set.
QByteArray encodeResponseBody(const std::vector<QByteArray> &resultCodes, const QByteArray &controlCode,
                              TRdCrypt *write, int compressThreshold = 256, int level = -1);

// Splits a decrypted handshake body (key + CR + control code) and checks the
// code. False when it is malformed.
bool splitHandshake(const QByteArray &plain, QByteArray &key, QByteArray &code);

// Decodes an XML-RPC request body: one or more methodCall documents (each
// may start with an XML declaration), nothing else. Nesting is bounded by the
// value reader's cap; size and call count by limits. Never encrypted.
DecodedBody decodeXmlRpcRequestBody(const QByteArray &body, const CodecLimits &limits = CodecLimits());

// One methodResponse document for a result: an exception value becomes a
// fault, anything else (none included) the single parameter.
QByteArray encodeXmlRpcResponse(const TRdValue *result);

// Bounded zlib inflate; false on damage or when the output would exceed max.
bool inflateBounded(const QByteArray &in, qsizetype max, QByteArray &out);

}
