// Code format primitives: text buffer, UTF-8 and 8-bit rules, number and
// date texts, element readers and writers.
#include "rd/rdCodeInternal.h"

#include <atomic>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <utility>
#include <locale.h>
#include <stdlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace rdcode::detail;

// ---------------------------------------------------------------------------
// Errors

ERdError::ERdError(const QString &message) : FMessage(message), FUtf8(message.toUtf8()) {}

// ---------------------------------------------------------------------------
// Buffer

namespace {
// Size of each fresh block grow() allocates, unless a single write needs more; standardChunk also
// uses it to decide which chunks are worth keeping as spares.
constexpr qsizetype ChunkSize = 64 * 1024;
// Appends of at least this many bytes that do not fit the open block become a chunk of their own.
// appendLarge copies them, and appendShared keeps the given QByteArray itself. Neither packs them
// into blocks.
constexpr qsizetype SharedThreshold = 4 * 1024;
}  // namespace

namespace {
// Chunks kept per thread between writers: a writer fills them instead of
// taking fresh chunks from the heap each time (fresh memory is new pages to
// fault in, and releasing it hands the pages back to the system).
constexpr int SpareChunks = 4;
// Used as a stack: keepChunk pushes at spareCount and grow() pops from spareCount - 1. Every
// stored entry has been resized to exactly ChunkSize.
thread_local QByteArray spareChunks[SpareChunks];
thread_local int spareCount = 0;

// A chunk is reused only if this thread alone holds it and its capacity lies in [ChunkSize,
// 2*ChunkSize). A chunk shared with a caller, such as one kept by appendShared or returned by
// assemble(), is let go, and so is an oversized one.
bool standardChunk(const QByteArray &c)
{
    const bool free = c.isDetached();
    std::atomic_thread_fence(std::memory_order_acquire);  // see toCode's spare buffer
    return free && c.capacity() >= ChunkSize && c.capacity() < 2 * ChunkSize;
}

// Resizes to the full ChunkSize so that grow() can take size() as the block's capacity, then moves
// the chunk out and leaves c empty. Once SpareChunks spares are held, further chunks are simply
// freed with their owner.
void keepChunk(QByteArray &c)
{
    if (spareCount < SpareChunks && standardChunk(c)) {
        c.resize(ChunkSize);
        spareChunks[spareCount++] = std::exchange(c, QByteArray());
    }
}
}  // namespace

TRdCodeBuffer::TRdCodeBuffer() = default;

// Offers the open block and every sealed chunk to this thread's spare pool. Chunks still shared,
// for instance through an assemble() result, fail standardChunk and stay with their other holders.
TRdCodeBuffer::~TRdCodeBuffer()
{
    keepChunk(FBlock);
    for (QByteArray &c : FChunks)
        keepChunk(c);
}

// Turns the used part of the open block (FPos bytes) into a sealed chunk and adds it to FSealed.
// An empty block is dropped. Afterwards no block is open (FCur null, FCap 0), so the next write
// must go through grow() or reserve.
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

// A spare is used only when need fits in ChunkSize. Otherwise the block gets max(ChunkSize, need)
// bytes, so a need of 100000 opens a 100000-byte block. seal() runs first so the bytes already
// written keep their order.
void TRdCodeBuffer::grow(qsizetype need)
{
    seal();
    if (need <= ChunkSize && spareCount > 0) {
        FBlock = std::exchange(spareChunks[--spareCount], QByteArray());
        FCap = FBlock.size();
    } else {
        FCap = std::max(ChunkSize, need);
        FBlock.resize(FCap);
    }
    FCur = FBlock.data();
}

// There are three cases. If the data fits the open block, it is copied in. If it does not fit and
// is at least SharedThreshold bytes, it becomes its own chunk. Otherwise reserve provides room.
// Example: 5000 bytes with 1000 free gives a separate chunk, while 2000 bytes with 1000 free goes
// through reserve.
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

// Small arrays are copied into the block. Large ones are stored as a QByteArray copy, which Qt
// shares implicitly, so their bytes are not copied until assembly. seal() first keeps the chunks
// in append order.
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

// 24 bytes cover a sign and the 20 digits of any 64-bit value. The magnitude is taken as 0 -
// quint64(v), so the minimum qint64 yields 9223372036854775808 without signed overflow.
void TRdCodeBuffer::appendInt(qint64 v)
{
    if (FCap - FPos < 24)
        grow(24);
    char *d = FCur + FPos;
    if (v < 0)
        *d++ = '-';
    // putDecimal returns the position just past the digits it wrote, and that position becomes the
    // new FPos.
    FPos = putDecimal(d, v < 0 ? 0 - quint64(v) : quint64(v)) - FCur;
}

void TRdCodeBuffer::appendUInt(quint64 v)
{
    if (FCap - FPos < 24)
        grow(24);
    FPos = putDecimal(FCur + FPos, v) - FCur;
}

// The sealed chunks plus the used part of the open block; this is also the length assemble()
// produces.
qsizetype TRdCodeBuffer::size() const { return FSealed + FPos; }

// Resizes out to size(), then copies each sealed chunk in order, followed by the open block's
// first FPos bytes.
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

// There are two fast paths. With nothing sealed, only the open block is copied. With a single
// sealed chunk and an empty block, that chunk is returned shared; keepChunk later declines it
// because it is no longer detached.
QByteArray TRdCodeBuffer::assemble() const
{
    if (FChunks.empty())
        return QByteArray(FCur, FPos);
    if (FChunks.size() == 1 && FPos == 0)
        return FChunks.front();
    QByteArray out(size(), Qt::Uninitialized);
    assembleInto(out);
    return out;
}

// ---------------------------------------------------------------------------
// Text rules

namespace rdcode {

// Indexed by byte value minus 0x80. The zero entries are never matched, because narrowChar handles
// every unit below 256 before it searches the table.
const char16_t cp1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};

// Units below 256 pass through as the same byte. Other units are searched for in cp1252High and
// become 0x80 plus the index found, so a unit equal to cp1252High[2] becomes byte 0x82. Anything
// absent from the table becomes '?'.
char narrowChar(char16_t c)
{
    if (c < 256)
        return char(c);
    for (int i = 0; i < 32; ++i)
        if (cp1252High[i] == c)
            return char(0x80 + i);
    return '?';
}

// Always one byte per UTF-16 unit, so the output length equals s.size(). Units the table lacks,
// including surrogate halves, become '?'.
QByteArray narrow(const QString &s)
{
    QByteArray out(s.size(), Qt::Uninitialized);
    const char16_t *src = reinterpret_cast<const char16_t *>(s.constData());
    char *dst = out.data();
    for (qsizetype i = 0; i < s.size(); ++i)
        dst[i] = src[i] < 256 ? char(src[i]) : narrowChar(src[i]);
    return out;
}

namespace {
// Writes one, two or three bytes for units below 0x80, below 0x800 and above. For example, 0xE9
// becomes 0xC3 0xA9. Each surrogate half is encoded on its own as three bytes.
inline char *utf8Put(char *d, char16_t c)
{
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
    return d;
}

#if defined(__SSE2__)
// Mask of the code units below 0x80 (two bits per unit).
inline int asciiMask(__m128i v)
{
    // The saturating subtract of 0x7F gives zero exactly for units up to 0x7F. The compare turns
    // those lanes into 0xFFFF, and movemask gives two bits per unit, so 0xFFFF means all eight
    // units are ASCII.
    return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_subs_epu16(v, _mm_set1_epi16(0x7F)), _mm_setzero_si128()));
}
#endif
}  // namespace

// The result is n plus one extra byte per unit at or above 0x80 and a second extra byte per unit
// at or above 0x800, matching utf8Put. For example, "a", 0xE9 and 0x20AC give 3 + 1 + 2 = 6.
qsizetype utf8Length(const char16_t *p, qsizetype n)
{
    qsizetype extra = 0, i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= n; i += 8) {
        if (asciiMask(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i))) == 0xFFFF)
            continue;
        for (qsizetype k = i; k < i + 8; ++k)
            extra += (p[k] >= 0x80) + (p[k] >= 0x800);
    }
#endif
    for (; i < n; ++i)
        extra += (p[i] >= 0x80) + (p[i] >= 0x800);
    return n + extra;
}

qsizetype utf8Length(const QString &s)
{
    return utf8Length(reinterpret_cast<const char16_t *>(s.constData()), s.size());
}

// The caller must provide at least utf8Length(p, n) bytes at d; the return value is the end of
// what was written. Pure-ASCII blocks are narrowed with packus, which is exact because no unit
// exceeds 0x7F.
char *utf8Write(char *d, const char16_t *p, qsizetype n)
{
    qsizetype i = 0;
#if defined(__SSE2__)
    // ASCII runs sixteen or eight code units at a time; a block of eight
    // with other characters is encoded one by one.
    while (i + 8 <= n) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        if (i + 16 <= n) {
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 8));
            if ((asciiMask(a) & asciiMask(b)) == 0xFFFF) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_packus_epi16(a, b));
                d += 16;
                i += 16;
                continue;
            }
        }
        if (asciiMask(a) == 0xFFFF) {
            // Only the low eight bytes of the pack are stored, so exactly eight output bytes are
            // written for eight units.
            _mm_storel_epi64(reinterpret_cast<__m128i *>(d), _mm_packus_epi16(a, a));
            d += 8;
        } else {
            for (qsizetype k = i; k < i + 8; ++k)
                d = utf8Put(d, p[k]);
        }
        i += 8;
    }
#endif
    // Four ASCII code units at a time, then one by one.
    while (i + 4 <= n) {
        quint64 w;
        // Reads four UTF-16 units as one 64-bit word. The mask tests every unit bit above 0x7F,
        // and the first non-ASCII group ends this loop, leaving the rest of the text to utf8Put.
        std::memcpy(&w, p + i, 8);
        if (w & 0xFF80FF80FF80FF80ULL)
            break;
        // Gathers the low byte of each of the four units into four consecutive output bytes.
        const quint32 b = quint32((w & 0xFF) | ((w >> 8) & 0xFF00) | ((w >> 16) & 0xFF0000) | ((w >> 24) & 0xFF000000));
        std::memcpy(d, &b, 4);
        d += 4;
        i += 4;
    }
    for (; i < n; ++i)
        d = utf8Put(d, p[i]);
    return d;
}

// The length is measured exactly before writing, so the result has no unused tail.
QByteArray utf8Encode(const QString &s)
{
    const char16_t *p = reinterpret_cast<const char16_t *>(s.constData());
    QByteArray out(utf8Length(p, s.size()), Qt::Uninitialized);
    utf8Write(out.data(), p, s.size());
    return out;
}

// Decoding stops silently at the first truncated or malformed multi-byte sequence, and the text
// decoded so far is returned. A byte of 0x80 or more with bit 0x20 set is read as a three-byte
// lead; otherwise it is a two-byte lead. The output never has more units than input bytes, so n
// units of room followed by a truncation to k suffices.
QString utf8Decode(QByteArrayView bytes)
{
    const qsizetype n = bytes.size();
    QString out(n, Qt::Uninitialized);
    char16_t *d = reinterpret_cast<char16_t *>(out.data());
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
    qsizetype i = 0, k = 0;
    while (i < n) {
#if defined(__SSE2__)
        // Runs of ASCII sixteen bytes at a time.
        while (i + 16 <= n) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            // A nonzero movemask means some byte has its top bit set, so the block is left to the
            // slower paths below.
            if (_mm_movemask_epi8(v))
                break;
            const __m128i zero = _mm_setzero_si128();
            // Interleaving with zero bytes widens each ASCII byte into one UTF-16 unit.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + k), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + k + 8), _mm_unpackhi_epi8(v, zero));
            i += 16;
            k += 16;
        }
        if (i + 8 <= n) {
            __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + i));
            if (!(_mm_movemask_epi8(v) & 0xFF)) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d + k), _mm_unpacklo_epi8(v, _mm_setzero_si128()));
                i += 8;
                k += 8;
                continue;
            }
        }
        if (i >= n)
            break;
#endif
        unsigned c = p[i];
        if (c < 0x80) {
            d[k++] = char16_t(c);
            ++i;
            // A short ASCII run (the block loops above take the long ones).
            for (qsizetype stop = std::min(n, i + 7); i < stop && p[i] < 0x80;)
                d[k++] = char16_t(p[i++]);
        } else if (c & 0x20) {
            // Both continuation bytes must exist and have the form 10xxxxxx. For example, E2 82 AC
            // gives (2<<12)|(2<<6)|0x2C = 0x20AC.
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
    // k falls short of n whenever a multi-byte sequence was decoded or decoding stopped early.
    if (k != n)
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

// units counts ten-thousandths. The integer part is written first, then up to four fraction digits
// with trailing zeros dropped: -12345 gives "-1.2345", 15000 gives "1.5" and 20000 gives "2".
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
    const char *p = t.data();
    const qsizetype n = t.size();
    bool neg = false;
    qsizetype i = 0;
    if (n > 0 && (p[0] == '+' || p[0] == '-')) {
        neg = p[0] == '-';
        i = 1;
    }
    if (i == n)
        return false;
    // 2^63 / 10 for both signs; the last digit may reach 8 when negative.
    constexpr quint64 tenth = (quint64(1) << 63) / 10;
    const unsigned lastMax = neg ? 8 : 7;
    quint64 v = 0;
    for (; i < n; ++i) {
        const unsigned dgt = unsigned((unsigned char)p[i]) - unsigned('0');
        if (dgt > 9)
            return false;
        if (v >= tenth && (v > tenth || dgt > lastMax))
            return false;
        v = v * 10 + dgt;
    }
    // Negating in unsigned arithmetic lets the magnitude 2^63 map to the minimum qint64.
    out = neg ? qint64(0 - v) : qint64(v);
    return true;
}

// Empty text reads as 0. A lone sign, spaces or any non-digit raises EConvertError.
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
    // The 32-bit range is checked after the 64-bit parse, so "3000000000" is rejected with the
    // same message as malformed text.
    if (!parseSigned(text, v) || v < INT32_MIN || v > INT32_MAX)
        throw EConvertError(quoted(text) + QStringLiteral(" is not a valid integer value."));
    return qint32(v);
}

// Case-insensitive. Only empty text, "0", "F", "N", "FALSE" and "NO" are false; anything else,
// such as "2" or "off", is true.
bool parseBoolean(QByteArrayView text)
{
    QByteArray u = text.toByteArray().toUpper();
    return !(u.isEmpty() || u == "0" || u == "F" || u == "N" || u == "FALSE" || u == "NO");
}

// Strips every byte at or below 0x20 from both ends, which covers control characters as well as
// spaces.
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

// Needs at least one digit, so ".5" and "5." pass but "." fails. An "e" must be followed by
// digits, and any trailing character fails. The returned parts are filled as the text is scanned.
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
            // Digits beyond this size are still checked but no longer added, so an exponent of any
            // length cannot overflow.
            if (e < 100000000)
                e = e * 10 + (t[i] - '0');
        }
        p.exponent = eneg ? -e : e;
    }
    return i == n;
}

// Created once on first use. strtod_l with this locale reads '.' as the decimal point whatever the
// process locale is.
static locale_t cLocale()
{
    static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return loc;
}

// splitDecimal only validates the shape, which keeps forms like hex or "infinity" away from
// strtod_l. Only the exact words nan, inf, +inf and -inf are special. A result that overflows to
// infinity is rejected; underflow is not.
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
    // The copy ends at the trimmed end and carries the terminating NUL that strtod_l needs.
    QByteArray z = t.toByteArray();
    char *end = nullptr;
    double v = strtod_l(z.constData(), &end, cLocale());
    if (std::isinf(v))
        throw EConvertError(quoted(text) + QStringLiteral(" is not a valid floating point value."));
    return v;
}

// The result is in ten-thousandths and is computed from the digits without going through double.
// For example, "1.23456" has intDigits 5, so v is 12345; the next digit is 6, so the result rounds
// up to 12346.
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
    // The number of d's digits that land at or above the 1/10000 place; places beyond d's end are
    // filled with zeros. For "0.00005", d is "5" and intDigits is 1 - 5 + 0 + 4 = 0.
    qint64 intDigits = p.pointPos - lead + p.exponent + 4;  // digits before the 1/10000 point
    auto overflow = [&]() -> qint64 {
        throw EConvertError(quoted(text) + QStringLiteral(" is not a valid currency value."));
    };
    // A count above 19 is certain to exceed 64 bits. Counts up to 19 are checked digit by digit in
    // the loop.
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
    // With intDigits below zero the whole value is under half a unit, so first stays 0 and the
    // result is 0 (or -0). In the "0.00005" case, intDigits is 0 and first is exactly 5 with v
    // even, so the result stays 0.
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
    // A magnitude of 2^63 is allowed only for negative values.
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

// present is false when nothing was left to read. endedAtSep tells whether the separator was found
// within the allowed width.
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

// An absent field counts as 0. A present field must be one to nine digits, which always fits an
// int; an empty field fails because allDigits rejects it.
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

// A '-' or '/' anywhere selects separated date fields. Otherwise a 'T', or the absence of ':',
// selects a compact date of fixed widths 4, 2 and 2. Any other text is time only. A time is then
// read if a ':' remains.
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
            // The day ends at a 'T' if one remains, else at a space, and is at most two characters
            // wide.
            d = fieldValue(takeField(rest, rest.contains('T') ? 'T' : ' ', 2));
        }
        qint64 timeMs = 0;
        if (rest.contains(':')) {
            int hh = fieldValue(takeField(rest, ':', 2));
            int mi = fieldValue(takeField(rest, ':', 2));
            int ss = fieldValue(takeField(rest, '.', 2));
            // The millisecond field ends at a following '+' or '-', and whatever comes after that
            // sign is not read.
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
        // All-zero date fields count as no date, so the serial stays 0 and only the time is
        // returned.
        if (hasDate && !(y == 0 && mo == 0 && d == 0)) {
            if (!detail::encodeDate(y, mo, d, serial))
                throw EConvertError(QStringLiteral("Invalid date value."));
        }
        // The time becomes a fraction of a day. For a negative serial it is subtracted, matching
        // splitDateTime, which splits the absolute value.
        double t = double(timeMs) / 86400000.0;
        return serial < 0 ? double(serial) - t : double(serial) + t;
    } catch (const EConvertError &e) {
        // Only EConvertError is caught; it is rethrown with a further line appended to its
        // message.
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

// Indexed by the value; index 20 and any larger value give the empty tag.
const char *typeTag(TRdValueTypes t) { return unsigned(t) <= 20 ? Tags[t] : ""; }

// A value outside the table gives "U", which fieldTypeFromCode maps back to index 0.
const char *fieldTypeCode(TRdFieldTypes t) { return unsigned(t) < RdFieldTypeCount ? FieldCodes[t] : "U"; }

// Only codes of one or two bytes are searched. The table is scanned linearly, the index of the
// first equal entry is returned, and -1 means unknown.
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

// Reached only after checkStart has failed. It rechecks the same conditions in order to choose a
// message, and a tag that does not match falls through to the last one.
[[noreturn]] static void failStart(QByteArrayView text, qsizetype pos, const char *tag, qsizetype tl, qsizetype extra)
{
    if (pos < 0)
        throw ERdInfo(QStringLiteral("Starting position < 0 !?"));
    if (pos >= text.size())
        throw ERdInfo(QStringLiteral("No more data. Starting position beyond end-of-String."));
    if (text.size() - pos < tl + 1 + extra)
        throw ERdInfo(QStringLiteral("Not enough data to include type info."));
    if (text[pos + tl] != '=')
        throw ERdInfo(QStringLiteral("End Mark not found."));
    (void)tag;
    throw ERdInfo(QStringLiteral("Expected object type specifier not found."));
}

// Position after the tag and its "=", or the element's error.
static inline qsizetype checkStart(QByteArrayView text, qsizetype pos, const char *tag, qsizetype tl, qsizetype extra)
{
    if (pos >= 0 && pos < text.size() && text.size() - pos >= tl + 1 + extra && text[pos + tl] == '=') {
        const char *d = text.data() + pos;
        qsizetype i = 0;
        while (i < tl && d[i] == tag[i])
            ++i;
        if (i == tl)
            return pos + tl + 1;
    }
    failStart(text, pos, tag, tl, extra);
}

// The value runs from start to the first ';' at or after from. pos moves past that ';', so with
// text "X=12;", start 2 and from 2, the value is "12" and pos is 5.
QByteArrayView plainValueSlow(QByteArrayView text, qsizetype start, qsizetype from, qsizetype &pos)
{
    const char *d = text.data();
    const void *e = from < text.size() ? std::memchr(d + from, ';', size_t(text.size() - from)) : nullptr;
    if (!e)
        throw ERdInfo(QStringLiteral("END-MARK missing."));
    const qsizetype end = static_cast<const char *>(e) - d;
    pos = end + 1;
    return QByteArrayView(d + start, end - start);
}

void failCounted(QByteArrayView text, qsizetype q, int what)
{
    switch (what) {
    case 0:
        // With no '"' left after q, the missing quote is reported; otherwise the length is blamed.
        if (!std::memchr(text.data() + q, '"', size_t(text.size() - q)))
            throw ERdInfo(QStringLiteral("String START-MARK missing."));
        throw ERdInfo(QStringLiteral("Length value missing."));
    case 1:
        throw ERdInfo(QStringLiteral("Length value missing."));
    case 2:
        throw ERdInfo(QStringLiteral("Not enough data."));
    case 3:
        throw ERdInfo(QStringLiteral("String END-MARK missing."));
    default:
        throw ERdInfo(QStringLiteral("COMMAND END-MARK missing."));
    }
}

void failTypeInfo() { throw ERdInfo(QStringLiteral("Not enough data to include type info.")); }

// Reads "tag=value;" at pos and moves pos past the ';'.
QByteArrayView readPlain(QByteArrayView text, qsizetype &pos, const char *tag, qsizetype tagLen)
{
    return plainValue(text, checkStart(text, pos, tag, tagLen, 0), pos);
}

// extra 1 requires at least one byte after the '=' before the counted content is parsed.
QByteArrayView readCounted(QByteArrayView text, qsizetype &pos, const char *tag, qsizetype tagLen)
{
    return countedContent(text, checkStart(text, pos, tag, tagLen, 1), pos);
}

// The value is written as is, so it must not contain ';': on reading, plainValueSlow ends the
// value at the first ';'.
void writePlain(TRdCodeBuffer &out, const char *tag, QByteArrayView value)
{
    out.append(tag);
    out.append('=');
    out.append(value);
    out.append(';');
}

// Output is tag=length"content"; for example, content "abc" with tag "T" gives T=3"abc";. Empty
// content gives tag=; with no length and no quotes.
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
// Up to this many code units a text is encoded into room for three bytes
// per unit; longer ones are measured first so the room is exact.
constexpr qsizetype OnePassLimit = 16 * 1024;
}  // namespace

// Short texts reserve three bytes per unit, the most utf8Put writes, and unreserve hands back what
// was not used. Long texts are measured first so that a mostly ASCII text does not reserve three
// times its size.
void appendUtf8(TRdCodeBuffer &out, const QString &text)
{
    const char16_t *p = reinterpret_cast<const char16_t *>(text.constData());
    qsizetype n = text.size();
    if (n <= OnePassLimit) {
        char *b = out.reserve(3 * n);
        char *e = rdcode::utf8Write(b, p, n);
        out.unreserve(3 * n - (e - b));
        return;
    }
    rdcode::utf8Write(out.reserve(rdcode::utf8Length(p, n)), p, n);
}

// Same layout as writeCounted, with the length counted in UTF-8 bytes. An empty text gives tag=;.
void writeCountedUtf8(TRdCodeBuffer &out, char tag, const QString &text)
{
    const char16_t *p = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype n = text.size();
    if (n == 0) {
        char *d = out.reserve(3);
        d[0] = tag;
        d[1] = '=';
        d[2] = ';';
        return;
    }
    if (n > OnePassLimit) {
        const qsizetype len = rdcode::utf8Length(p, n);
        // Twenty digits hold any qsizetype length; unreserve then hands back the unused part of
        // the 23 reserved bytes.
        char *d = out.reserve(2 + 20 + 1);
        d[0] = tag;
        d[1] = '=';
        char *e = std::to_chars(d + 2, d + 22, len).ptr;
        *e++ = '"';
        out.unreserve(23 - (e - d));
        rdcode::utf8Write(out.reserve(len), p, n);
        out.append("\";", 2);
        return;
    }
    // Written as if every character were ASCII (length n); when the UTF-8 is
    // longer the length is rewritten, moving the content only when the
    // length gains a digit.
    const qsizetype room = 2 + 20 + 1 + 3 * n + 2;
    char *base = out.reserve(room);
    base[0] = tag;
    base[1] = '=';
    char *digits = base + 2;
    char *content = putDecimal(digits, quint64(n));
    *content++ = '"';
    char *end = rdcode::utf8Write(content, p, n);
    const qsizetype len = end - content;
    // Example: nine units of 0xE9 encode to 18 bytes. The old length "9" has one digit and "18"
    // has two, so shift is 1 and the content moves one byte right before "18" and the quote are
    // written. The room includes 20 digit places, so the shift always fits.
    if (len != n) {
        char buf[20];
        const qsizetype dl = std::to_chars(buf, buf + sizeof buf, len).ptr - buf;
        const qsizetype shift = dl - (content - 1 - digits);
        // len is never below n, so the new length never has fewer digits and shift is never
        // negative.
        if (shift > 0) {
            std::memmove(content + shift, content, size_t(len));
            end += shift;
        }
        std::memcpy(digits, buf, size_t(dl));
        digits[dl] = '"';
    }
    end[0] = '"';
    end[1] = ';';
    out.unreserve(room - (end + 2 - base));
}

// Counted per thread, so readers on different threads do not add to each other's depth.
static thread_local int readDepth = 0;

// The check comes before the increment. A guard that throws is never constructed, so its
// destructor never runs and the count stays balanced.
DepthGuard::DepthGuard()
{
    if (readDepth >= RdMaxNesting)
        throw ERdInfo(QStringLiteral("Data nested too deeply: more than %1 levels.").arg(RdMaxNesting));
    ++readDepth;
}

DepthGuard::~DepthGuard() { --readDepth; }

// Empty text counts as 0. Otherwise the rules of parseSigned apply, with failure reported by
// returning false instead of throwing; negative counts are not rejected here.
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

// The inverse of daysFromCivil after shifting by Epoch1899. Years outside 1..9999 return false; m
// and d are already written by then, but y is not.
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

// Rejects out-of-range fields and month lengths that do not exist. A year divisible by 100 but not
// by 400 has no February 29, and one divisible by 400 does.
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

// Rounds |v| days to whole milliseconds. The date is the whole days with v's sign, and the time is
// always non-negative, so -1.25 gives date -1 and 21600000 ms. The 3.0e6-day limit keeps the
// millisecond count near 2.6e14, far inside qint64.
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
