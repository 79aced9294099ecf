#pragma once
// Element-level primitives shared by the value classes' readers and writers.
#include "rd/rdInfo.h"

#include <algorithm>
#include <charconv>

namespace rdcode {
// UTF-8 of UTF-16 code units: exact length, and the bytes written at d
// (returns the end).
qsizetype utf8Length(const char16_t *p, qsizetype n);
char *utf8Write(char *d, const char16_t *p, qsizetype n);
}  // namespace rdcode

namespace rdcode::detail {

// Decimal digits of v at d (room for 20); returns the end.
inline char *putDecimal(char *d, quint64 v)
{
    if (v < 10) {
        *d = char('0' + v);
        return d + 1;
    }
    if (v < 100) {
        d[0] = char('0' + v / 10);
        d[1] = char('0' + v % 10);
        return d + 2;
    }
    if (v < 1000) {
        d[0] = char('0' + v / 100);
        d[1] = char('0' + v / 10 % 10);
        d[2] = char('0' + v % 10);
        return d + 3;
    }
    return std::to_chars(d, d + 20, v).ptr;
}

// Checks at the start of every element reader, then the plain value text
// (up to ";") or the counted content; pos moves past the element.
QByteArrayView readPlain(QByteArrayView text, qsizetype &pos, const char *tag, qsizetype tagLen);
QByteArrayView readCounted(QByteArrayView text, qsizetype &pos, const char *tag, qsizetype tagLen);

// The value of a plain element and the content of a counted one whose tag
// and "=" are known to be in place, from start (after the "="); pos moves
// past the element only when it is complete.
QByteArrayView plainValueSlow(QByteArrayView text, qsizetype start, qsizetype from, qsizetype &pos);
[[noreturn]] void failCounted(QByteArrayView text, qsizetype q, int what);
[[noreturn]] void failTypeInfo();

inline QByteArrayView plainValue(QByteArrayView text, qsizetype start, qsizetype &pos)
{
    // Plain values are short: a plain scan first, the library call after.
    const char *d = text.data();
    const qsizetype stop = std::min(text.size(), start + 24);
    for (qsizetype q = start; q < stop; ++q) {
        if (d[q] == ';') {
            pos = q + 1;
            return QByteArrayView(d + start, q - start);
        }
    }
    return plainValueSlow(text, start, stop, pos);
}

inline QByteArrayView countedContent(QByteArrayView text, qsizetype start, qsizetype &pos)
{
    const char *d = text.data();
    const qsizetype n = text.size();
    if (d[start] == ';') {
        pos = start + 1;
        return QByteArrayView();
    }
    // Length digits up to the opening quote.
    qsizetype q = start;
    quint64 len = 0;
    while (q < n && unsigned(d[q] - '0') <= 9 && q - start < 16)
        len = len * 10 + unsigned(d[q++] - '0');
    if (q < n && unsigned(d[q] - '0') <= 9) {
        // More than 15 digits: no content can be that long.
        while (q < n && unsigned(d[q] - '0') <= 9)
            ++q;
        if (q < n && d[q] == '"')
            failCounted(text, q, 2);
    }
    if (q >= n || d[q] != '"')
        failCounted(text, q, 0);
    if (q == start)
        failCounted(text, q, 1);
    const qsizetype content = q + 1;
    if (quint64(n - content) < len + 2)
        failCounted(text, q, 2);
    const qsizetype end = content + qsizetype(len);
    if (d[end] != '"')
        failCounted(text, q, 3);
    if (d[end + 1] != ';')
        failCounted(text, q, 4);
    pos = end + 2;
    return QByteArrayView(d + content, qsizetype(len));
}

// Length of a tag (one or two letters, "ROWS" for the row block).
inline qsizetype tagLength(const char *tag)
{
    return !tag[1] ? 1 : !tag[2] ? 2 : qsizetype(std::char_traits<char>::length(tag));
}
inline QByteArrayView readPlain(QByteArrayView text, qsizetype &pos, const char *tag)
{
    return readPlain(text, pos, tag, tagLength(tag));
}
inline QByteArrayView readCounted(QByteArrayView text, qsizetype &pos, const char *tag)
{
    return readCounted(text, pos, tag, tagLength(tag));
}

void writePlain(TRdCodeBuffer &out, const char *tag, QByteArrayView value);
void writeCounted(TRdCodeBuffer &out, const char *tag, const QByteArray &content);
// Counted element of UTF-8 text under a one-letter tag (T, V, E).
void writeCountedUtf8(TRdCodeBuffer &out, char tag, const QString &text);
void appendUtf8(TRdCodeBuffer &out, const QString &text);

// Type of a tag, -1 when unknown.
inline int tagType(QByteArrayView tag)
{
    if (tag.size() == 1) {
        switch (tag[0]) {
        case 'X': return rd_Null;
        case 'V': return rd_Variable;
        case 'E': return rd_Exception;
        case 'T': return rd_Text;
        case 'S': return rd_String;
        case 'W': return rd_WideString;
        case 'B': return rd_Boolean;
        case 'I': return rd_Integer;
        case 'K': return rd_Cardinal;
        case 'L': return rd_LargeInt;
        case 'F': return rd_Float;
        case 'C': return rd_Currency;
        case 'D': return rd_DateTime;
        case 'O': return rd_OID;
        default: return -1;
        }
    }
    if (tag.size() == 2) {
        const char a = tag[0], b = tag[1];
        if (a == 'F' && b == 'C') return rd_Function;
        if (a == 'A' && b == 'R') return rd_Array;
        if (a == 'R' && b == 'E') return rd_Record;
        if (a == 'D' && b == 'S') return rd_DataSet;
        if (a == 'B' && b == 'S') return rd_ByteStream;
        if (a == 'B' && b == 'A') return rd_ByteArray;
    }
    return -1;
}

// Nesting limit of the readers (per thread).
class DepthGuard {
public:
    DepthGuard();
    ~DepthGuard();
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;
};

// Count of a container element: empty is 0; -1 when it is not a number.
bool parseCount(QByteArrayView text, qint64 &count);

// Milliseconds since 1899-12-30 of a day serial and back.
bool decodeDate(qint64 serial, int &y, int &m, int &d);
bool encodeDate(int y, int m, int d, qint64 &serial);
// Splits a date-time value into date serial and time of day in ms
// (|v| rounded to whole ms, half to even); false when out of range.
bool splitDateTime(double v, qint64 &date, qint64 &timeMs);

QString latin1(QByteArrayView v);
}  // namespace rdcode::detail
