#pragma once
// The HTTP messages of the request queue: query and header values, requests
// and responses, and the errors raised to the queue's callers.

#include "rd/rdInfo.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <stdexcept>

class TRdDataClient;

// Errors raised to the callers of the request queue.
class ERdClientError : public std::runtime_error
{
public:
    explicit ERdClientError(const QString &msg) : std::runtime_error(msg.toStdString()), FMessage(msg) {}
    QString Message() const { return FMessage; }

private:
    QString FMessage;
};

class ERdWaitForCompletion : public ERdClientError
{
public:
    using ERdClientError::ERdClientError;
};

// Ordered name/value pairs (query values, cookies). Names are looked up
// case-insensitively; nothing is escaped.
class TRdHttpValues
{
public:
    QByteArray Value(const QByteArray &name) const;
    bool contains(const QByteArray &name) const;
    // An empty value for a missing name adds nothing; for a present name it
    // keeps the name with an empty value.
    void setValue(const QByteArray &name, const QByteArray &value);
    // Sets the value even when it is empty.
    void add(const QByteArray &name, const QByteArray &value);
    void remove(const QByteArray &name);
    int count() const { return int(FItems.size()); }
    QByteArray Name(int i) const { return FItems[i].first; }
    QByteArray ValueAt(int i) const { return FItems[i].second; }
    bool isEmpty() const { return FItems.isEmpty(); }
    void Clear() { FItems.clear(); }
    // name=value pairs joined by sep, in the order the names were first set.
    QByteArray Text(const QByteArray &sep = "&") const;
    void setText(const QByteArray &text, char sep = '&');

private:
    int indexOf(const QByteArray &name) const;
    QList<QPair<QByteArray, QByteArray>> FItems;
};

// Header values by name, looked up case-insensitively.
class TRdHttpHeader
{
public:
    virtual ~TRdHttpHeader() = default;
    QByteArray Value(const QByteArray &name) const;
    // An empty value removes the header.
    void setValue(const QByteArray &name, const QByteArray &value);
    bool hasValue(const QByteArray &name) const { return FHeaders.contains(name); }
    int HeaderCount() const { return FHeaders.count(); }
    QByteArray HeaderName(int i) const { return FHeaders.Name(i); }
    QByteArray HeaderValue(int i) const { return FHeaders.ValueAt(i); }

    QByteArray ContentType() const { return Value("CONTENT-TYPE"); }
    void setContentType(const QByteArray &v) { setValue("Content-Type", v); }
    // -1 when no Content-Length header is set.
    qint64 ContentLength() const;
    void setContentLength(qint64 len);
    bool isChunked() const;
    QByteArray Host() const { return Value("HOST"); }
    void setHost(const QByteArray &v) { setValue("Host", v); }
    QByteArray UserAgent() const { return Value("USER-AGENT"); }
    void setUserAgent(const QByteArray &v) { setValue("User-Agent", v); }
    QByteArray Referer() const { return Value("REFERER"); }
    void setReferer(const QByteArray &v) { setValue("Referer", v); }
    QByteArray ForwardedFor() const { return Value("X-FORWARDED-FOR"); }
    // Request: values of "COOKIE"; response: values of "SET-COOKIE".
    TRdHttpValues &Cookie() { return FCookie; }
    const TRdHttpValues &Cookie() const { return FCookie; }
    void ClearHeader();

protected:
    TRdHttpValues FHeaders;
    TRdHttpValues FCookie;
};

class TRdRequest : public TRdHttpHeader
{
public:
    // Private to the request: markers and objects of its handler.
    TRdInfo &Info() { return FInfo; }
    TRdHttpValues &Query() { return FQuery; }
    const TRdHttpValues &Query() const { return FQuery; }
    TRdHttpValues &Params() { return FParams; }
    QByteArray Method() const { return FMethod; }
    void setMethod(const QByteArray &m) { FMethod = m.toUpper(); }
    QByteArray FileName() const { return FFileName; }
    void setFileName(const QByteArray &f) { FFileName = f; }
    QByteArray FilePath() const { return FFilePath; }
    void setFilePath(const QByteArray &f) { FFilePath = f; }
    QByteArray FullName() const { return FFullName; }
    void setFullName(const QByteArray &f) { FFullName = f; }
    bool Close() const { return FClose; }
    void setClose(bool c) { FClose = c; }
    // File name, then "?" and the query text when there is one.
    QByteArray URI() const;

private:
    TRdInfo FInfo;
    TRdHttpValues FQuery, FParams;
    QByteArray FMethod = "GET", FFileName, FFilePath, FFullName;
    bool FClose = false;
};

class TRdClientRequest : public TRdRequest
{
public:
    using Event = std::function<void(TRdDataClient *Sender)>;
    Event OnBegin, OnData, OnDone, OnAbort, OnReject;

    bool Started() const { return FStarted; }
    bool Active() const { return FActive; }
    bool Complete() const { return FComplete; }
    qint64 DataOut() const { return FDataOut; }
    bool Skipped() const { return FSkipped; }
    bool Reposting() const { return FReposting; }
    bool AutoLength() const { return FAutoLength; }
    int Reposted() const { return FReposted; }
    void Skip() { FSkipped = true; }
    void Repost();
    // Body buffered for the next send.
    const QByteArray &Body() const { return FBody; }

private:
    friend class TRdDataClient;
    void resetSendState();
    bool FStarted = false, FActive = false, FComplete = false, FSkipped = false;
    bool FReposting = false, FAutoLength = false;
    qint64 FDataOut = 0;
    int FReposted = 0;
    QByteArray FBody;
};

class TRdResponse : public TRdHttpHeader
{
public:
    int StatusCode() const { return FStatusCode; }
    void setStatusCode(int c) { FStatusCode = c; }
    QByteArray StatusText() const { return FStatusText; }
    void setStatusText(const QByteArray &t) { FStatusText = t; }
    void setStatus(int code, const QByteArray &text) { FStatusCode = code; FStatusText = text; }

protected:
    int FStatusCode = 0;
    QByteArray FStatusText;
};

class TRdClientResponse : public TRdResponse
{
public:
    bool Started() const { return FStarted; }
    bool Rejected() const { return FRejected; }
    bool Receiving() const { return FReceiving; }
    bool Done() const { return FDone; }
    bool ManualRead() const { return FManualRead; }
    void setManualRead(bool v) { FManualRead = v; }
    qint64 DataIn() const { return FBody.size(); }
    void Reject() { FRejected = true; }
    // The body received so far, as an 8-bit string and as bytes.
    QByteArray Read() const { return FBody; }
    QByteArray ReadEx() const { return FBody; }
    void Clear();
    // For transports filling the response: the answer has begun; body data
    // arrived.
    void setStarted() { FStarted = true; }
    void appendBody(const char *data, qsizetype len)
    {
        FReceiving = true;
        FBody.append(data, len);
    }

private:
    friend class TRdDataClient;
    bool FStarted = false, FRejected = false, FReceiving = false, FDone = false, FManualRead = false;
    QByteArray FBody;
};

