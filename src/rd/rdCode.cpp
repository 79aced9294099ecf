// Code format primitives: text buffer, UTF-8 and 8-bit rules, number and
// date texts, element readers and writers.
#include "rd/rdCodeInternal.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <locale.h>
#include <stdlib.h>

using namespace rdcode::detail;

// ---------------------------------------------------------------------------
// Errors

ERdError::ERdError(const QString &message) : FMessage(message), FUtf8(message.toUtf8()) {}

// ---------------------------------------------------------------------------
// Buffer

namespace {
constexpr qsizetype ChunkSize = 64 * 1024;
constexpr qsizetype SharedThreshold = 4 * 1024;
}  // namespace

TRdCodeBuffer::TRdCodeBuffer() = default;
TRdCodeBuffer::~TRdCodeBuffer() = default;

void TRdCodeBuffer::seal()
{
    if (FPos > 0) {
        FBlock.truncate(FPos);
        FChunks.push_back(std::move(FBlock));
        FSealed += FPos;
    }
    FBlock = QByteArray();
    FCur = nullptr;
    FPos = FCap = 0;
}

void TRdCodeBuffer::grow(qsizetype need)
{
    seal();
    FCap = std::max(ChunkSize, need);
    FBlock.resize(FCap);
    FCur = FBlock.data();
}

void TRdCodeBuffer::appendLarge(const char *data, qsizetype len)
{
    if (len <= 0)
        return;
    if (FCap - FPos >= len) {
        std::memcpy(FCur + FPos, data, size_t(len));
        FPos += len;
        return;
    }
    if (len >= SharedThreshold) {
        seal();
        FChunks.emplace_back(data, len);
        FSealed += len;
        return;
    }
    std::memcpy(reserve(len), data, size_t(len));
}

void TRdCodeBuffer::appendShared(const QByteArray &bytes)
{
    if (bytes.size() < SharedThreshold) {
        append(bytes.constData(), bytes.size());
        return;
    }
    seal();
    FChunks.push_back(bytes);
    FSealed += bytes.size();
}

void TRdCodeBuffer::appendInt(qint64 v)
{
    if (FCap - FPos < 24)
        grow(24);
    FPos = std::to_chars(FCur + FPos, FCur + FCap, v).ptr - FCur;
}

void TRdCodeBuffer::appendUInt(quint64 v)
{
    if (FCap - FPos < 24)
        grow(24);
    FPos = std::to_chars(FCur + FPos, FCur + FCap, v).ptr - FCur;
}

qsizetype TRdCodeBuffer::size() const { return FSealed + FPos; }

void TRdCodeBuffer::assembleInto(QByteArray &out) const
{
    out.resize(size());
    char *p = out.data();
    for (const auto &c : FChunks) {
        std::memcpy(p, c.constData(), size_t(c.size()));
        p += c.size();
    }
    if (FPos)
        std::memcpy(p, FCur, size_t(FPos));
}

QByteArray TRdCodeBuffer::assemble() const
{
    if (FChunks.empty())
        return QByteArray(FCur, FPos);
    if (FChunks.size() == 1 && FPos == 0)
        return FChunks.front();
    QByteArray out(size(), Qt::Uninitialized);
    char *p = out.data();
    for (const auto &c : FChunks) {
        std::memcpy(p, c.constData(), size_t(c.size()));
        p += c.size();
    }
    if (FPos)
        std::memcpy(p, FCur, size_t(FPos));
    return out;
}

// ---------------------------------------------------------------------------
// Text rules

namespace rdcode {

const char16_t cp1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};

char narrowChar(char16_t c)
{
    if (c < 256)
        return char(c);
    for (int i = 0; i < 32; ++i)
        if (cp1252High[i] == c)
            return char(0x80 + i);
    return '?';
}

QByteArray narrow(const QString &s)
{
    QByteArray out(s.size(), Qt::Uninitialized);
    const char16_t *src = reinterpret_cast<const char16_t *>(s.constData());
    char *dst = out.data();
    for (qsizetype i = 0; i < s.size(); ++i)
        dst[i] = src[i] < 256 ? char(src[i]) : narrowChar(src[i]);
    return out;
}

qsizetype utf8Length(const QString &s)
{
    qsizetype n = s.size();
    const char16_t *p = reinterpret_cast<const char16_t *>(s.constData());
    for (qsizetype i = 0, e = s.size(); i < e; ++i)
        n += (p[i] >= 0x80) + (p[i] >= 0x800);
    return n;
}

static inline char *utf8Write(char *d, const QString &s)
{
    const char16_t *p = reinterpret_cast<const char16_t *>(s.constData());
    qsizetype i = 0, e = s.size();
    while (i < e) {
        // Runs of ASCII four code units at a time.
        while (i + 4 <= e) {
            quint64 w;
            std::memcpy(&w, p + i, 8);
            if (w & 0xFF80FF80FF80FF80ULL)
                break;
            d[0] = char(p[i]);
            d[1] = char(p[i + 1]);
            d[2] = char(p[i + 2]);
            d[3] = char(p[i + 3]);
            d += 4;
            i += 4;
        }
        if (i >= e)
            break;
        char16_t c = p[i++];
        if (c < 0x80) {
            *d++ = char(c);
        } else if (c < 0x800) {
            *d++ = char(0xC0 | (c >> 6));
            *d++ = char(0x80 | (c & 0x3F));
        } else {
            *d++ = char(0xE0 | (c >> 12));
            *d++ = char(0x80 | ((c >> 6) & 0x3F));
            *d++ = char(0x80 | (c & 0x3F));
        }
    }
    return d;
}

QByteArray utf8Encode(const QString &s)
{
    QByteArray out(utf8Length(s), Qt::Uninitialized);
    utf8Write(out.data(), s);
    return out;
}

QString utf8Decode(QByteArrayView bytes)
{
    QString out(bytes.size(), Qt::Uninitialized);
    char16_t *d = reinterpret_cast<char16_t *>(out.data());
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
    qsizetype i = 0, n = bytes.size(), k = 0;
    while (i < n) {
        unsigned c = p[i];
        if (c < 0x80) {
            d[k++] = char16_t(c);
            ++i;
            while (i < n && p[i] < 0x80)
                d[k++] = char16_t(p[i++]);
        } else if (c & 0x20) {
            if (i + 2 >= n || (p[i + 1] & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80)
                break;
            d[k++] = char16_t(((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F));
            i += 3;
        } else {
            if (i + 1 >= n || (p[i + 1] & 0xC0) != 0x80)
                break;
            d[k++] = char16_t(((c & 0x1F) << 6) | (p[i + 1] & 0x3F));
            i += 2;
        }
    }
    out.truncate(k);
    return out;
}

// ---------------------------------------------------------------------------
// Numbers

QByteArray floatText(double v)
{
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    return QByteArray(buf, r.ptr - buf);
}

QByteArray currencyText(qint64 units)
{
    quint64 mag = units < 0 ? 0 - quint64(units) : quint64(units);
    char buf[32];
    char *p = buf;
    if (units < 0)
        *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, mag / 10000).ptr;
    unsigned frac = unsigned(mag % 10000);
    if (frac) {
        *p++ = '.';
        char f[4] = {char('0' + frac / 1000), char('0' + frac / 100 % 10), char('0' + frac / 10 % 10),
                     char('0' + frac % 10)};
        int len = 4;
        while (f[len - 1] == '0')
            --len;
        std::memcpy(p, f, size_t(len));
        p += len;
    }
    return QByteArray(buf, p - buf);
}

static QString quoted(QByteArrayView t) { return QLatin1Char('\'') + latin1(t) + QLatin1Char('\''); }

static bool allDigits(QByteArrayView t)
{
    if (t.isEmpty())
        return false;
    for (char c : t)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Optional sign and decimal digits; false on overflow or other characters.
static bool parseSigned(QByteArrayView t, qint64 &out)
{
    bool neg = false;
    qsizetype i = 0;
    if (!t.isEmpty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        i = 1;
    }
    QByteArrayView digits = t.sliced(i);
    if (!allDigits(digits))
        return false;
    quint64 v = 0;
    const quint64 limit = neg ? quint64(1) << 63 : (quint64(1) << 63) - 1;
    for (char c : digits) {
        unsigned dgt = unsigned(c - '0');
        if (v > (limit - dgt) / 10)
            return false;
        v = v * 10 + dgt;
    }
    out = neg ? qint64(0 - v) : qint64(v);
    return true;
}

qint64 parseInt64(QByteArrayView text)
{
    if (text.isEmpty())
        return 0;
    qint64 v;
    if (!parseSigned(text, v))
        throw EConvertError(quoted(text) + QStringLiteral(" is not a valid integer value."));
    return v;
}

qint32 parseInteger(QByteArrayView text)
{
    if (text.isEmpty())
        return 0;
    qint64 v;
    if (!parseSigned(text, v) || v < INT32_MIN || v > INT32_MAX)
        throw EConvertError(quoted(text) + QStringLiteral(" is not a valid integer value."));
    return qint32(v);
}

bool parseBoolean(QByteArrayView text)
{
    QByteArray u = text.toByteArray().toUpper();
    return !(u.isEmpty() || u == "0" || u == "F" || u == "N" || u == "FALSE" || u == "NO");
}

static QByteArrayView trimSpaces(QByteArrayView t)
{
    qsizetype b = 0, e = t.size();
    while (b < e && (unsigned char)t[b] <= ' ')
        ++b;
    while (e > b && (unsigned char)t[e - 1] <= ' ')
        --e;
    return t.sliced(b, e - b);
}

// Decimal number shape: sign, digits with an optional ".", optional exponent.
struct DecimalParts {
    bool neg = false;
    QByteArray digits;  // mantissa digits without the point
    qint64 pointPos = 0;  // digits before the point
    qint64 exponent = 0;
};

static bool splitDecimal(QByteArrayView t, DecimalParts &p)
{
    qsizetype i = 0, n = t.size();
    if (i < n && (t[i] == '+' || t[i] == '-'))
        p.neg = t[i++] == '-';
    bool any = false, point = false;
    for (; i < n; ++i) {
        char c = t[i];
        if (c >= '0' && c <= '9') {
            p.digits.append(c);
            if (!point)
                ++p.pointPos;
            any = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!any)
        return false;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool eneg = false;
        if (i < n && (t[i] == '+' || t[i] == '-'))
            eneg = t[i++] == '-';
        if (i >= n)
            return false;
        qint64 e = 0;
        for (; i < n; ++i) {
            if (t[i] < '0' || t[i] > '9')
                return false;
            if (e < 100000000)
                e = e * 10 + (t[i] - '0');
        }
        p.exponent = eneg ? -e : e;
    }
    return i == n;
}

static locale_t cLocale()
{
    static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return loc;
}

double parseFloat(QByteArrayView text)
{
    QByteArrayView t = trimSpaces(text);
    if (t.isEmpty())
        return 0;
    QByteArray lower = t.toByteArray().toLower();
    if (lower == "nan")
        return std::nan("");
    if (lower == "inf" || lower == "+inf")
        return HUGE_VAL;
    if (lower == "-inf")
        return -HUGE_VAL;
    DecimalParts parts;
    if (!splitDecimal(t, parts))
        throw EConvertError(quoted(text) + QStringLiteral(" is not a valid floating point value."));
    QByteArray z = t.toByteArray();
    char *end = nullptr;
    double v = strtod_l(z.constData(), &end, cLocale());
    if (std::isinf(v))
        throw EConvertError(quoted(text) + QStringLiteral(" is not a valid floating point value."));
    return v;
}

qint64 parseCurrency(QByteArrayView text)
{
    QByteArrayView t = trimSpaces(text);
    if (t.isEmpty())
        return 0;
    DecimalParts p;
    if (!splitDecimal(t, p))
        throw EConvertError(quoted(text) + QStringLiteral(" is not a valid floating point value."));
    // Strip leading zeros so the digit positions stay small.
    qsizetype lead = 0;
    while (lead < p.digits.size() && p.digits[lead] == '0')
        ++lead;
    QByteArray d = p.digits.mid(lead);
    if (d.isEmpty())
        return 0;
    qint64 intDigits = p.pointPos - lead + p.exponent + 4;  // digits before the 1/10000 point
    auto overflow = [&]() -> qint64 {
        throw EConvertError(quoted(text) + QStringLiteral(" is not a valid currency value."));
    };
    if (intDigits > 19)
        return overflow();
    quint64 v = 0;
    qint64 i = 0;
    for (; i < intDigits; ++i) {
        unsigned dg = i < d.size() ? unsigned(d[i] - '0') : 0;
        if (v > (UINT64_MAX - dg) / 10)
            return overflow();
        v = v * 10 + dg;
    }
    // Rest decides the rounding (half to even).
    int first;
    bool moreNonZero = false;
    if (intDigits < 0) {
        first = 0;
        moreNonZero = true;  // d is not empty and not all zeros
    } else {
        first = intDigits < d.size() ? d[intDigits] - '0' : 0;
        for (qint64 k = intDigits + 1; k < d.size(); ++k)
            if (d[k] != '0') {
                moreNonZero = true;
                break;
            }
    }
    if (first > 5 || (first == 5 && (moreNonZero || (v & 1))))
        ++v;
    const quint64 limit = p.neg ? quint64(1) << 63 : (quint64(1) << 63) - 1;
    if (v > limit)
        return overflow();
    return p.neg ? qint64(0 - v) : qint64(v);
}

// ---------------------------------------------------------------------------
// Dates

QByteArray dateText(TDateTime v)
{
    if (v == 0)
        return QByteArray();
    qint64 date, t;
    if (!splitDateTime(v, date, t))
        throw EConvertError(QStringLiteral("Invalid date value."));
    int hh = int(t / 3600000), mm = int(t / 60000 % 60), ss = int(t / 1000 % 60), ms = int(t % 1000);
    TRdCodeBuffer b;
    if (date != 0) {
        int y, m, d;
        if (!decodeDate(date, y, m, d))
            throw EConvertError(QStringLiteral("Invalid date value."));
        b.appendInt(y);
        b.append('-');
        b.appendInt(m);
        b.append('-');
        b.appendInt(d);
        if (t == 0)
            return b.assemble();
        b.append(' ');
    }
    b.appendInt(hh);
    b.append(':');
    b.appendInt(mm);
    b.append(':');
    b.appendInt(ss);
    b.append('.');
    b.appendInt(ms);
    return b.assemble();
}

namespace {
const QString InvalidDateTime = QStringLiteral("Invalid DateTime format.");

struct DateField {
    bool present = false;
    bool endedAtSep = false;
    QByteArrayView text;
};

// One field of a date text: up to sep (consumed) or the end, at most max
// characters; the rest is trimmed afterwards.
DateField takeField(QByteArrayView &rest, char sep, qsizetype max)
{
    DateField f;
    if (rest.isEmpty())
        return f;
    f.present = true;
    qsizetype i = sep ? rest.indexOf(sep) : -1;
    if (i >= 0 && i <= max) {
        f.text = rest.first(i);
        f.endedAtSep = true;
        rest = rest.sliced(i + 1);
    } else if (rest.size() > max) {
        f.text = rest.first(max);
        rest = rest.sliced(max);
    } else {
        f.text = rest;
        rest = QByteArrayView();
    }
    rest = trimSpaces(rest);
    return f;
}

int fieldValue(const DateField &f)
{
    if (!f.present)
        return 0;
    if (!allDigits(f.text) || f.text.size() > 9)
        throw EConvertError(InvalidDateTime);
    int v = 0;
    for (char c : f.text)
        v = v * 10 + (c - '0');
    return v;
}
}  // namespace

TDateTime parseDate(QByteArrayView text)
{
    try {
        QByteArrayView rest = trimSpaces(text);
        if (rest.isEmpty())
            return 0;
        bool hasDate = false;
        int y = 0, mo = 0, d = 0;
        char sep = 0;
        bool compact = false;
        if (rest.contains('-'))
            sep = '-';
        else if (rest.contains('/'))
            sep = '/';
        else if (rest.contains('T') || !rest.contains(':'))
            compact = true;
        if (sep || compact) {
            hasDate = true;
            y = fieldValue(takeField(rest, sep, 4));
            mo = fieldValue(takeField(rest, sep, 2));
            d = fieldValue(takeField(rest, rest.contains('T') ? 'T' : ' ', 2));
        }
        qint64 timeMs = 0;
        if (rest.contains(':')) {
            int hh = fieldValue(takeField(rest, ':', 2));
            int mi = fieldValue(takeField(rest, ':', 2));
            int ss = fieldValue(takeField(rest, '.', 2));
            char msSep = rest.contains('+') ? '+' : rest.contains('-') ? '-' : 0;
            DateField msf = takeField(rest, msSep, 3);
            int ms = 0;
            if (msf.present) {
                if (!msf.endedAtSep && !allDigits(msf.text))
                    ms = parseInteger(msf.text);  // its own message
                ms = fieldValue(msf);
            }
            if (hh > 23 || mi > 59 || ss > 59 || ms > 999)
                throw EConvertError(QStringLiteral("Invalid time value."));
            timeMs = ((qint64(hh) * 60 + mi) * 60 + ss) * 1000 + ms;
        }
        qint64 serial = 0;
        if (hasDate && !(y == 0 && mo == 0 && d == 0)) {
            if (!detail::encodeDate(y, mo, d, serial))
                throw EConvertError(QStringLiteral("Invalid date value."));
        }
        double t = double(timeMs) / 86400000.0;
        return serial < 0 ? double(serial) - t : double(serial) + t;
    } catch (const EConvertError &e) {
        throw EConvertError(e.Message() + QStringLiteral("\r\nInvalid date format."));
    }
}

// ---------------------------------------------------------------------------
// Tags and field types

namespace {
const char *const Tags[21] = {"X", "V", "FC", "E", "AR", "RE", "DS", "T", "S", "W", "B",
                              "I", "K", "L", "F", "C", "D", "BS", "O", "BA", ""};
const char *const FieldCodes[RdFieldTypeCount] = {
    "U", "S", "SI", "I", "WI", "B", "F", "C", "BC", "DD", "T", "D", "BY", "VB", "AI", "O", "M", "G",
    "FM", "PO", "DO", "TB", "CU", "FC", "W", "L", "AD", "AR", "RF", "DS", "OB", "OC", "V", "IT", "ID",
    "GU", "DT", "FB", "WC", "WM", "OT", "OI", "WL", "SH", "BB", "FE", "CO", "PA", "ST", "TO", "OJ", "SN"};
}  // namespace

const char *typeTag(TRdValueTypes t) { return unsigned(t) <= 20 ? Tags[t] : ""; }

const char *fieldTypeCode(TRdFieldTypes t) { return unsigned(t) < RdFieldTypeCount ? FieldCodes[t] : "U"; }

int fieldTypeFromCode(QByteArrayView code)
{
    if (code.size() < 1 || code.size() > 2)
        return -1;
    for (int i = 0; i < RdFieldTypeCount; ++i)
        if (code == QByteArrayView(FieldCodes[i]))
            return i;
    return -1;
}

}  // namespace rdcode

// ---------------------------------------------------------------------------
// Element primitives

namespace rdcode::detail {

QString latin1(QByteArrayView v) { return QString::fromLatin1(v.data(), v.size()); }

int tagType(QByteArrayView tag)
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
        char a = tag[0], b = tag[1];
        if (a == 'F' && b == 'C') return rd_Function;
        if (a == 'A' && b == 'R') return rd_Array;
        if (a == 'R' && b == 'E') return rd_Record;
        if (a == 'D' && b == 'S') return rd_DataSet;
        if (a == 'B' && b == 'S') return rd_ByteStream;
        if (a == 'B' && b == 'A') return rd_ByteArray;
    }
    return -1;
}

static qsizetype checkStart(QByteArrayView text, qsizetype pos, const char *tag, qsizetype extra)
{
    qsizetype tl = 0;
    while (tag[tl])
        ++tl;
    if (pos < 0)
        throw ERdInfo(QStringLiteral("Starting position < 0 !?"));
    if (pos >= text.size())
        throw ERdInfo(QStringLiteral("No more data. Starting position beyond end-of-String."));
    if (text.size() - pos < tl + 1 + extra)
        throw ERdInfo(QStringLiteral("Not enough data to include type info."));
    if (text[pos + tl] != '=')
        throw ERdInfo(QStringLiteral("End Mark not found."));
    for (qsizetype i = 0; i < tl; ++i)
        if (text[pos + i] != tag[i])
            throw ERdInfo(QStringLiteral("Expected object type specifier not found."));
    return pos + tl + 1;
}

QByteArrayView readPlain(QByteArrayView text, qsizetype &pos, const char *tag)
{
    qsizetype start = checkStart(text, pos, tag, 0);
    const char *b = text.data() + start;
    const void *e = std::memchr(b, ';', size_t(text.size() - start));
    if (!e)
        throw ERdInfo(QStringLiteral("END-MARK missing."));
    qsizetype len = static_cast<const char *>(e) - b;
    pos = start + len + 1;
    return QByteArrayView(b, len);
}

QByteArrayView readCounted(QByteArrayView text, qsizetype &pos, const char *tag)
{
    qsizetype start = checkStart(text, pos, tag, 1);
    const char *d = text.data();
    qsizetype n = text.size();
    if (d[start] == ';') {
        pos = start + 1;
        return QByteArrayView();
    }
    // Length digits up to the opening quote.
    qsizetype q = start;
    quint64 len = 0;
    bool ok = true;
    while (q < n && d[q] >= '0' && d[q] <= '9') {
        if (len > (quint64(1) << 50))
            ok = false;
        len = len * 10 + unsigned(d[q] - '0');
        ++q;
    }
    if (q >= n || d[q] != '"') {
        if (!std::memchr(d + q, '"', size_t(n - q)))
            throw ERdInfo(QStringLiteral("String START-MARK missing."));
        throw ERdInfo(QStringLiteral("Length value missing."));
    }
    if (q == start)
        throw ERdInfo(QStringLiteral("Length value missing."));
    qsizetype content = q + 1;
    if (!ok || quint64(n - content) < len + 2)
        throw ERdInfo(QStringLiteral("Not enough data."));
    qsizetype end = content + qsizetype(len);
    if (d[end] != '"')
        throw ERdInfo(QStringLiteral("String END-MARK missing."));
    if (d[end + 1] != ';')
        throw ERdInfo(QStringLiteral("COMMAND END-MARK missing."));
    pos = end + 2;
    return QByteArrayView(d + content, qsizetype(len));
}

void writePlain(TRdCodeBuffer &out, const char *tag, QByteArrayView value)
{
    out.append(tag);
    out.append('=');
    out.append(value);
    out.append(';');
}

void writeCounted(TRdCodeBuffer &out, const char *tag, const QByteArray &content)
{
    out.append(tag);
    out.append('=');
    if (!content.isEmpty()) {
        out.appendInt(content.size());
        out.append('"');
        out.appendShared(content);
        out.append('"');
    }
    out.append(';');
}

namespace {
// Above this a text is measured first instead of reserving three bytes per
// code unit.
constexpr qsizetype OnePassLimit = 16 * 1024;

int decimalDigits(quint64 v)
{
    int d = 1;
    while (v >= 10) {
        v /= 10;
        ++d;
    }
    return d;
}
}  // namespace

void appendUtf8(TRdCodeBuffer &out, const QString &text)
{
    qsizetype n = text.size();
    if (n <= OnePassLimit) {
        char *b = out.reserve(3 * n);
        char *e = rdcode::utf8Write(b, text);
        out.unreserve(3 * n - (e - b));
        return;
    }
    qsizetype len = rdcode::utf8Length(text);
    rdcode::utf8Write(out.reserve(len), text);
}

void writeCountedUtf8(TRdCodeBuffer &out, const char *tag, const QString &text)
{
    out.append(tag);
    out.append('=');
    qsizetype n = text.size();
    if (n == 0) {
        out.append(';');
        return;
    }
    if (n > OnePassLimit) {
        qsizetype len = rdcode::utf8Length(text);
        out.appendInt(len);
        out.append('"');
        rdcode::utf8Write(out.reserve(len), text);
        out.append("\";", 2);
        return;
    }
    // One pass: encode after room for the longest length text, then move
    // the content next to the actual length.
    const int maxDigits = decimalDigits(quint64(3 * n));
    const qsizetype room = maxDigits + 1 + 3 * n + 2;
    char *base = out.reserve(room);
    char *content = base + maxDigits + 1;
    qsizetype len = rdcode::utf8Write(content, text) - content;
    int digits = int(std::to_chars(base, base + maxDigits, len).ptr - base);
    base[digits] = '"';
    if (digits != maxDigits) {
        char *to = base + digits + 1;
        if (len <= 64) {
            for (qsizetype i = 0; i < len; ++i)  // moves left: forward copy is safe
                to[i] = content[i];
        } else {
            std::memmove(to, content, size_t(len));
        }
    }
    char *end = base + digits + 1 + len;
    end[0] = '"';
    end[1] = ';';
    out.unreserve(room - (end + 2 - base));
}

static thread_local int readDepth = 0;

DepthGuard::DepthGuard()
{
    if (readDepth >= RdMaxNesting)
        throw ERdInfo(QStringLiteral("Data nested too deeply: more than %1 levels.").arg(RdMaxNesting));
    ++readDepth;
}

DepthGuard::~DepthGuard() { --readDepth; }

bool parseCount(QByteArrayView text, qint64 &count)
{
    if (text.isEmpty()) {
        count = 0;
        return true;
    }
    return rdcode::parseSigned(text, count);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
static qint64 daysFromCivil(qint64 y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + qint64(doe) - 719468;
}

static const qint64 Epoch1899 = -25569;  // 1899-12-30 in days since 1970-01-01

bool decodeDate(qint64 serial, int &y, int &m, int &d)
{
    qint64 z = serial + Epoch1899 + 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    qint64 yy = qint64(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    yy += m <= 2;
    if (yy < 1 || yy > 9999)
        return false;
    y = int(yy);
    return true;
}

bool encodeDate(int y, int m, int d, qint64 &serial)
{
    static const int dim[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1)
        return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > dim[m - 1] + (m == 2 && leap ? 1 : 0))
        return false;
    serial = daysFromCivil(y, unsigned(m), unsigned(d)) - Epoch1899;
    return true;
}

bool splitDateTime(double v, qint64 &date, qint64 &timeMs)
{
    if (!std::isfinite(v) || std::fabs(v) > 3.0e6)
        return false;
    double ms = std::nearbyint(std::fabs(v) * 86400000.0);
    qint64 total = qint64(ms);
    qint64 days = total / 86400000;
    timeMs = total % 86400000;
    date = v < 0 ? -days : days;
    return true;
}

}  // namespace rdcode::detail
