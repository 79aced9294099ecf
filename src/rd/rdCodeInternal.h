#pragma once
// Element-level primitives shared by the value classes' readers and writers.
#include "rd/rdInfo.h"

namespace rdcode::detail {

// Checks at the start of every element reader, then the plain value text
// (up to ";") or the counted content; pos moves past the element.
QByteArrayView readPlain(QByteArrayView text, qsizetype &pos, const char *tag);
QByteArrayView readCounted(QByteArrayView text, qsizetype &pos, const char *tag);

void writePlain(TRdCodeBuffer &out, const char *tag, QByteArrayView value);
void writeCounted(TRdCodeBuffer &out, const char *tag, const QByteArray &content);
void writeCountedUtf8(TRdCodeBuffer &out, const char *tag, const QString &text);
void appendUtf8(TRdCodeBuffer &out, const QString &text);

// Type of a tag, -1 when unknown.
int tagType(QByteArrayView tag);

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
