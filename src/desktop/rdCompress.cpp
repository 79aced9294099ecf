/*
 * Encodes lines of 4-byte pixel words as runs of one value, literal stretches, skips over words
 * unchanged against a reference, and a tail of 1 to 3 leftover bytes. Two formats share the tag
 * values. The single stream puts each tag directly before its count and payload. Two-stream lines
 * put tags and counts in a codes part and values and literals in a data part, joined by RdLinePack
 * behind a type and two lengths. Decoders go through bounds-checked Reader and Writer objects.
 * RdLineNormal and RdLineDelta add an optional reduced-colour first pass, choose the smaller
 * encoding and bring the reference line up to what a decoder will hold.
 */
#include "desktop/rdCompress.h"

#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// ---- Loads, stores, scans --------------------------------------------------

inline uint32_t ld32(const uint8_t *p)
{
    // Words are read little-endian on any host, matching the byte order put32 writes, so run
    // values round-trip.
    uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline uint32_t dw(const uint8_t *base, size_t i) { return ld32(base + 4 * i); }

inline uint8_t *put8(uint8_t *o, uint32_t v)
{
    *o = uint8_t(v);
    return o + 1;
}
inline uint8_t *put16(uint8_t *o, uint32_t v)
{
    o[0] = uint8_t(v);
    o[1] = uint8_t(v >> 8);
    return o + 2;
}
inline uint8_t *put32(uint8_t *o, uint32_t v)
{
    o[0] = uint8_t(v);
    o[1] = uint8_t(v >> 8);
    o[2] = uint8_t(v >> 16);
    o[3] = uint8_t(v >> 24);
    return o + 4;
}

// Callers pass only non-zero masks, since __builtin_ctz of zero is undefined.
inline unsigned ctz(unsigned m) { return unsigned(__builtin_ctz(m)); }

// First dword index k in [i, n) with a[k] != b[k] (compare while equal), or n.
size_t scanEqual(const uint8_t *a, const uint8_t *b, size_t i, size_t n)
{
#if defined(__SSE2__)
    // Eight words per step: each equal word sets four mask bits, so the lowest clear bit divided
    // by 4 is the first differing word; m = 0xFFFFFF0F gives ~m = 0xF0, ctz 4, word i + 1.
    while (i + 8 <= n) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 4 * i));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 4 * i));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 4 * i + 16));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 4 * i + 16));
        const unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi32(a0, b0)))
                         | unsigned(_mm_movemask_epi8(_mm_cmpeq_epi32(a1, b1))) << 16;
        if (m != 0xFFFFFFFFu)
            return i + ctz(~m) / 4;
        i += 8;
    }
#endif
    // Finishes the last fewer than eight words, or the whole range without SSE2.
    while (i < n && std::memcmp(a + 4 * i, b + 4 * i, 4) == 0)
        ++i;
    return i;
}

// First dword index k in [i, n) with a[k] == b[k] (compare while different), or n.
size_t scanDiffer(const uint8_t *a, const uint8_t *b, size_t i, size_t n)
{
    // Changed stretches are often short: look at a few words before going wide.
    for (size_t stop = i + 4 < n ? i + 4 : n; i < stop; ++i)
        if (std::memcmp(a + 4 * i, b + 4 * i, 4) == 0)
            return i;
#if defined(__SSE2__)
    // Here a set bit marks an equal word, so the first set bit gives the answer.
    while (i + 8 <= n) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 4 * i));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 4 * i));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 4 * i + 16));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 4 * i + 16));
        const unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi32(a0, b0)))
                         | unsigned(_mm_movemask_epi8(_mm_cmpeq_epi32(a1, b1))) << 16;
        if (m != 0)
            return i + ctz(m) / 4;
        i += 8;
    }
#endif
    while (i < n && std::memcmp(a + 4 * i, b + 4 * i, 4) != 0)
        ++i;
    return i;
}

// First dword index k in [i, n) with p[k] != v (scan while equal), or n.
size_t scanRun(const uint8_t *p, size_t i, size_t n, uint32_t v)
{
#if defined(__SSE2__)
    // The wide loop starts only when word i already equals v; the pattern is built from the raw
    // bytes so it compares like memory on any host.
    if (i + 8 <= n && dw(p, i) == v) {
        uint32_t raw;
        std::memcpy(&raw, p + 4 * i, 4);
        const __m128i pat = _mm_set1_epi32(int(raw));
        while (i + 8 <= n) {
            const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 4 * i));
            const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 4 * i + 16));
            const unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi32(a0, pat)))
                             | unsigned(_mm_movemask_epi8(_mm_cmpeq_epi32(a1, pat))) << 16;
            if (m != 0xFFFFFFFFu)
                return i + ctz(~m) / 4;
            i += 8;
        }
    }
#endif
    while (i < n && dw(p, i) == v)
        ++i;
    return i;
}

// End of a literal stretch that starts at i (whose word differs from the
// next one): just before the first word that equals its successor, or n.
size_t literalEnd(const uint8_t *p, size_t i, size_t n)
{
    // With at most two words left they all go into the literal: a run needs two equal neighbours,
    // and the caller found p[i] unequal to p[i + 1].
    if (i + 2 >= n)
        return n;
    // First k in [i + 1, n - 1) with p[k] == p[k + 1].
    const size_t k = scanDiffer(p + 4, p, i + 1, n - 1);
    // Comparing p shifted by one word against p finds a word equal to its successor; words A B C C
    // D from i = 0 give k = 2, so A B is the literal and C C becomes a run.
    return k < n - 1 ? k : n;
}

// Bytes a run value needs: 1 when all four bytes are equal, 2 when both
// halves are equal, else 4.
inline int valueSize(uint32_t v)
{
    // For example, 0x12341234 has equal halves but unequal low bytes and needs 2 bytes; 0x7F7F7F7F
    // needs 1.
    if ((v & 0xFFFF) == (v >> 16))
        return (v & 0xFF) == ((v >> 8) & 0xFF) ? 1 : 2;
    return 4;
}

inline uint8_t *putValue(uint8_t *o, uint32_t v, int size)
{
    if (size == 1)
        return put8(o, v);
    if (size == 2)
        return put16(o, v);
    return put32(o, v);
}

// ---- Token writers ---------------------------------------------------------

struct SingleSink {
    // Writes without bounds checks, so the caller's buffer must hold the worst-case output.
    uint8_t *o;

    void run(size_t count, uint32_t v)
    {
        const int vs = valueSize(v);
        // Run tags are 244 + 3 × count-width group + value-size index: 244 to 246 with an 8-bit
        // count, 247 to 249 with 16 bits, 250 to 252 with 32 bits.
        const uint8_t idx = vs == 1 ? 0 : vs == 2 ? 1 : 2;
        if (count <= 255) {
            *o++ = uint8_t(244 + idx);
            o = put8(o, uint32_t(count));
        } else if (count <= 65535) {
            *o++ = uint8_t(247 + idx);
            o = put16(o, uint32_t(count));
        } else {
            *o++ = uint8_t(250 + idx);
            o = put32(o, uint32_t(count));
        }
        o = putValue(o, v, vs);
    }
    void literal(const uint8_t *p, size_t count)
    {
        // Literal tags 253, 254 and 255 carry an 8-, 16- or 32-bit word count, followed by 4 ×
        // count bytes.
        if (count <= 255) {
            *o++ = 253;
            o = put8(o, uint32_t(count));
        } else if (count <= 65535) {
            *o++ = 254;
            o = put16(o, uint32_t(count));
        } else {
            *o++ = 255;
            o = put32(o, uint32_t(count));
        }
        std::memcpy(o, p, 4 * count);
        o += 4 * count;
    }
    void skip(size_t count)
    {
        if (count == 0)
            return;
        // A skip count up to 241 is the tag itself; larger counts use 242 or 243 with a 16- or
        // 32-bit count.
        if (count <= 241) {
            *o++ = uint8_t(count);
        } else if (count <= 65535) {
            *o++ = 242;
            o = put16(o, uint32_t(count));
        } else {
            *o++ = 243;
            o = put32(o, uint32_t(count));
        }
    }
    // Tag 0 with a byte count of 1 to 3 carries the bytes after the last whole word.
    void tail(const uint8_t *p, size_t r)
    {
        *o++ = 0;
        *o++ = uint8_t(r);
        std::memcpy(o, p, r);
        o += r;
    }
};

// Lines never exceed 65535 bytes, so 16-bit counts always suffice.
struct LineSink {
    uint8_t *d; // data part
    uint8_t *c; // codes part
    bool normal; // type 0 tag table, else type 3

    void run(size_t count, uint32_t v)
    {
        const int vs = valueSize(v);
        if (normal) {
            // A type 0 run of 4-byte values needs no size tag: counts up to 244 are the tag
            // itself, never below 2 since encodeRange runs at least two words, and 245 takes a
            // 16-bit count; 2-byte values use 247/248 and 1-byte values 250/251.
            if (vs == 4) {
                if (count <= 244) {
                    *c++ = uint8_t(count);
                } else {
                    *c++ = 245;
                    c = put16(c, uint32_t(count));
                }
            } else {
                const uint8_t base = vs == 2 ? 247 : 250;
                if (count <= 255) {
                    *c++ = base;
                    c = put8(c, uint32_t(count));
                } else {
                    *c++ = uint8_t(base + 1);
                    c = put16(c, uint32_t(count));
                }
            }
        } else {
            // Type 3 runs use the single-stream run tags, limited to 8- and 16-bit counts.
            const uint8_t idx = vs == 1 ? 0 : vs == 2 ? 1 : 2;
            if (count <= 255) {
                *c++ = uint8_t(244 + idx);
                c = put8(c, uint32_t(count));
            } else {
                *c++ = uint8_t(247 + idx);
                c = put16(c, uint32_t(count));
            }
        }
        // The value always goes to the data part, in the fewest bytes valueSize allows.
        d = putValue(d, v, vs);
    }
    void literal(const uint8_t *p, size_t count)
    {
        if (count <= 255) {
            *c++ = 253;
            c = put8(c, uint32_t(count));
        } else {
            *c++ = 254;
            c = put16(c, uint32_t(count));
        }
        std::memcpy(d, p, 4 * count);
        d += 4 * count;
    }
    void skip(size_t count)
    {
        // Only encodeDelta calls skip, and RdLineEncodeDelta sets normal false, so skip tags never
        // mix with type 0 run tags.
        if (count == 0)
            return;
        if (count <= 241) {
            *c++ = uint8_t(count);
        } else {
            *c++ = 242;
            c = put16(c, uint32_t(count));
        }
    }
    void tail(const uint8_t *p, size_t r)
    {
        *c++ = 0;
        *c++ = uint8_t(r);
        std::memcpy(d, p, r);
        d += r;
    }
};

// ---- Encoders --------------------------------------------------------------

// Runs and literals of the dwords [i, end) of src, never reaching outside.
template <class Sink>
void encodeRange(Sink &s, const uint8_t *src, size_t i, size_t end)
{
    // j ends the run of v starting at i; two or more equal words become a run, otherwise
    // literalEnd decides how many words go out as they are.
    while (i < end) {
        const uint32_t v = dw(src, i);
        const size_t j = scanRun(src, i + 1, end, v);
        if (j - i >= 2) {
            s.run(j - i, v);
            i = j;
        } else {
            const size_t k = literalEnd(src, i, end);
            s.literal(src + 4 * i, k - i);
            i = k;
        }
    }
}

template <class Sink>
void encodeNormal(Sink &s, const uint8_t *src, size_t len)
{
    const size_t n = len / 4;
    encodeRange(s, src, 0, n);
    if (const size_t r = len % 4)
        s.tail(src + 4 * n, r);
}

template <class Sink>
void encodeDelta(Sink &s, const uint8_t *ref, const uint8_t *src, size_t len)
{
    const size_t n = len / 4;
    size_t i = 0;
    size_t pending = 0;
    for (;;) {
        // Alternates a skip over equal words with the encoding of the next differing stretch; e is
        // the next equal word, searched from j + 1 since word j is known to differ.
        const size_t j = scanEqual(ref, src, i, n);
        if (j == n) {
            // Equal words at the end are never written; the decoder leaves them as they are, so an
            // identical line gives no tokens and an empty data part.
            pending = n - i;
            break;
        }
        s.skip(j - i);
        const size_t e = scanDiffer(ref, src, j + 1, n);
        encodeRange(s, src, j, e);
        i = e;
    }
    const size_t r = len % 4;
    // Trailing equal words are skipped explicitly only when differing tail bytes follow, to move
    // the write position onto them; len 10 with equal words and a changed last 2 bytes gives skip
    // 2, then tail 2.
    if (r && std::memcmp(ref + 4 * n, src + 4 * n, r) != 0) {
        s.skip(pending);
        s.tail(src + 4 * n, r);
    }
}

// ---- Decoders --------------------------------------------------------------

// Reads little-endian numbers from one stream with bounds checks.
struct Reader {
    const uint8_t *p;
    size_t len;
    size_t at = 0;

    bool take(size_t bytes, uint64_t &v)
    {
        // at never exceeds len, so len − at cannot wrap, and reads past the end are refused.
        if (len - at < bytes)
            return false;
        v = 0;
        for (size_t k = 0; k < bytes; ++k)
            v |= uint64_t(p[at + k]) << (8 * k);
        at += bytes;
        return true;
    }
    bool span(size_t bytes, const uint8_t *&out)
    {
        if (len - at < bytes)
            return false;
        // A zero-length span yields null, which the following copy never touches.
        out = bytes ? p + at : nullptr;
        at += bytes;
        return true;
    }
};

// Writes into the destination with bounds checks; pos may start anywhere.
struct Writer {
    uint8_t *dst;
    size_t size;
    uint64_t pos;

    // pos ≤ size is tested first so that size − pos cannot wrap.
    bool room(uint64_t bytes) const { return pos <= size && bytes <= size - pos; }

    bool skip(uint64_t dwords)
    {
        if (!room(dwords * 4))
            return false;
        pos += dwords * 4;
        return true;
    }
    bool fill(uint64_t dwords, uint32_t value, int vs)
    {
        // dwords comes from a count of at most 32 bits, so × 4 fits in 64 bits.
        const uint64_t bytes = dwords * 4;
        if (!room(bytes))
            return false;
        if (bytes == 0)
            return true;
        uint8_t *o = dst + pos;
        if (vs == 1) {
            std::memset(o, int(value & 0xFF), bytes);
        } else {
            // A 2-byte value is widened to a full word, then stored eight bytes at a time with one
            // final four-byte store, since bytes is a multiple of four.
            if (vs == 2)
                value = (value & 0xFFFF) | (value << 16);
            uint8_t pat[4];
            put32(pat, value);
            uint64_t pat8;
            std::memcpy(&pat8, pat, 4);
            std::memcpy(reinterpret_cast<uint8_t *>(&pat8) + 4, pat, 4);
            uint64_t k = 0;
            for (; k + 8 <= bytes; k += 8)
                std::memcpy(o + k, &pat8, 8);
            if (k < bytes)
                std::memcpy(o + k, pat, 4);
        }
        pos += bytes;
        return true;
    }
    bool copy(const uint8_t *from, uint64_t bytes)
    {
        if (!room(bytes))
            return false;
        if (bytes == 0)
            return true;
        std::memcpy(dst + pos, from, bytes);
        pos += bytes;
        return true;
    }
};

inline bool startWriter(Writer &w, uint8_t *dst, size_t size, int64_t at)
{
    // at may equal size, an empty write at the very end, but not exceed it or be negative.
    if (at < 0 || uint64_t(at) > size)
        return false;
    w = Writer{dst, size, uint64_t(at)};
    return true;
}

// Count bytes and value bytes of the run tags 244 to 252.
inline void runShape(uint8_t tag, size_t &countBytes, int &valueBytes)
{
    // Tag 248 gives group 4 / 3 = 1, a 2-byte count, and index 4 % 3 = 1, a 2-byte value.
    const int g = (tag - 244) / 3;
    countBytes = g == 0 ? 1 : g == 1 ? 2 : 4;
    const int k = (tag - 244) % 3;
    valueBytes = k == 0 ? 1 : k == 1 ? 2 : 4;
}

// Type 3 line: tags and counts from `codes`, values and literals from `data`.
// With codes == data (the same reader) this is the single-stream format.
bool decodeDeltaTokens(Reader &codes, Reader &data, Writer &w)
{
    uint64_t cnt, val;
    const uint8_t *src;
    // A token that would read past either stream or write outside the destination fails the whole
    // decode; tokens before it have already been written.
    while (codes.at < codes.len) {
        const uint8_t tag = codes.p[codes.at++];
        if (tag >= 1 && tag <= 241) {
            if (!w.skip(tag))
                return false;
        } else if (tag == 242 || tag == 243) {
            if (!codes.take(tag == 242 ? 2 : 4, cnt) || !w.skip(cnt))
                return false;
        } else if (tag >= 244 && tag <= 252) {
            size_t cb;
            int vb;
            runShape(tag, cb, vb);
            // Count, then value: the order SingleSink writes, so one shared reader decodes the
            // single stream.
            if (!codes.take(cb, cnt) || !data.take(size_t(vb), val) || !w.fill(cnt, uint32_t(val), vb))
                return false;
        } else if (tag >= 253) {
            if (!codes.take(tag == 253 ? 1 : tag == 254 ? 2 : 4, cnt) || !data.span(size_t(cnt * 4), src)
                || !w.copy(src, cnt * 4))
                return false;
        } else { // 0: tail bytes
            if (!codes.take(1, cnt) || !data.span(size_t(cnt), src) || !w.copy(src, cnt))
                return false;
        }
    }
    return true;
}

bool decodeNormalLineTokens(Reader &codes, Reader &data, Writer &w)
{
    uint64_t cnt, val;
    const uint8_t *src;
    while (codes.at < codes.len) {
        const uint8_t tag = codes.p[codes.at++];
        // Tags 2 to 244 are run counts with a 4-byte value; 1 is never produced, since runs have
        // at least two words.
        if (tag >= 2 && tag <= 244) {
            if (!data.take(4, val) || !w.fill(tag, uint32_t(val), 4))
                return false;
        } else {
            switch (tag) {
            case 245:
            case 247:
            case 248:
            case 250:
            case 251: {
                // Tags 247 and 250 take an 8-bit count; 245, 248 and 251 take a 16-bit one. The
                // value has 4 bytes for 245, 2 for 247/248 and 1 for 250/251.
                const size_t cb = (tag == 247 || tag == 250) ? 1 : 2;
                const int vb = tag == 245 ? 4 : tag <= 248 ? 2 : 1;
                if (!codes.take(cb, cnt) || !data.take(size_t(vb), val) || !w.fill(cnt, uint32_t(val), vb))
                    return false;
                break;
            }
            case 253:
            case 254:
                if (!codes.take(tag == 253 ? 1 : 2, cnt) || !data.span(size_t(cnt * 4), src)
                    || !w.copy(src, cnt * 4))
                    return false;
                break;
            case 0:
                if (!codes.take(1, cnt) || !data.span(size_t(cnt), src) || !w.copy(src, cnt))
                    return false;
                break;
            default: // 1, 246, 249, 252, 255 have no meaning in a normal line
                return false;
            }
        }
    }
    return true;
}

// ---- Scratch space of the mirror-path line encoders ------------------------

struct Encoded {
    std::vector<uint8_t> data, codes;
    size_t dataLen = 0, codesLen = 0;
    // The encoders write here unchecked, so RdLineBufferSize has to cover the largest output of a
    // line up to RdLineMaxLength bytes.
    Encoded() : data(RdLineBufferSize), codes(RdLineBufferSize) {}
    size_t total() const { return dataLen + codesLen; }
};

struct LineScratch {
    std::vector<uint8_t> redRef, redNew;
    Encoded a, b, c;
    LineScratch() : redRef(RdLineMaxLength), redNew(RdLineMaxLength) {}
};

LineScratch &scratch()
{
    // Each thread reuses its own buffers, so encodings held in them last only until that thread's
    // next call.
    thread_local LineScratch s;
    return s;
}

void encode0(Encoded &e, const uint8_t *src, size_t len)
{
    RdLineEncodeNormal(src, e.data.data(), e.codes.data(), len, e.dataLen, e.codesLen);
}

void encode3(Encoded &e, const uint8_t *ref, const uint8_t *src, size_t len)
{
    RdLineEncodeDelta(ref, src, e.data.data(), e.codes.data(), len, e.dataLen, e.codesLen);
}

size_t pack(uint8_t *out, uint8_t type, const Encoded &e)
{
    return RdLinePack(out, type, e.codes.data(), e.codesLen, e.data.data(), e.dataLen);
}

void reduce(uint8_t *buf, size_t len, uint32_t simMask, uint32_t andMask)
{
    // A non-zero AND mask takes precedence over the similarity merge.
    if (andMask)
        RdAndMask(buf, len, andMask);
    else
        RdSimilarMerge(buf, len, simMask);
}

void checkLineLength(size_t len)
{
    if (len > RdLineMaxLength)
        throw std::length_error("line segment longer than 65535 bytes");
}

} // namespace

// ---- Single stream ---------------------------------------------------------

size_t RdCompressNormal(const uint8_t *src, uint8_t *dst, size_t len)
{
    SingleSink s{dst};
    encodeNormal(s, src, len);
    return size_t(s.o - dst);
}

size_t RdCompressDelta(const uint8_t *ref, const uint8_t *src, uint8_t *dst, size_t len)
{
    SingleSink s{dst};
    encodeDelta(s, ref, src, len);
    return size_t(s.o - dst);
}

// Reports any bad token or out-of-range write as false; one reader serves as both codes and data.
bool RdDecompressTry(const uint8_t *in, size_t inLen, uint8_t *dst, size_t dstSize, int64_t at) noexcept
{
    Writer w;
    if (!startWriter(w, dst, dstSize, at))
        return false;
    Reader r{in, inLen};
    return decodeDeltaTokens(r, r, w);
}

void RdDecompress(const uint8_t *in, size_t inLen, uint8_t *dst, size_t dstSize, int64_t at)
{
    if (!RdDecompressTry(in, inLen, dst, dstSize, at))
        throw ERdAssertionFailure();
}

// ---- Two-stream lines ------------------------------------------------------

void RdLineEncodeNormal(const uint8_t *src, uint8_t *data, uint8_t *codes, size_t len,
                        size_t &dataLen, size_t &codesLen)
{
    checkLineLength(len);
    LineSink s{data, codes, true};
    encodeNormal(s, src, len);
    dataLen = size_t(s.d - data);
    codesLen = size_t(s.c - codes);
}

void RdLineEncodeDelta(const uint8_t *ref, const uint8_t *src, uint8_t *data, uint8_t *codes,
                       size_t len, size_t &dataLen, size_t &codesLen)
{
    checkLineLength(len);
    LineSink s{data, codes, false};
    encodeDelta(s, ref, src, len);
    dataLen = size_t(s.d - data);
    codesLen = size_t(s.c - codes);
}

bool RdLineDecodeDeltaTry(const uint8_t *data, size_t dataLen, const uint8_t *codes, size_t codesLen,
                          uint8_t *dst, size_t dstSize, int64_t offset) noexcept
{
    Writer w;
    if (!startWriter(w, dst, dstSize, offset))
        return false;
    Reader c{codes, codesLen};
    Reader d{data, dataLen};
    return decodeDeltaTokens(c, d, w);
}

bool RdLineDecodeNormalTry(const uint8_t *data, size_t dataLen, const uint8_t *codes, size_t codesLen,
                           uint8_t *dst, size_t dstSize, int64_t offset) noexcept
{
    Writer w;
    if (!startWriter(w, dst, dstSize, offset))
        return false;
    Reader c{codes, codesLen};
    Reader d{data, dataLen};
    return decodeNormalLineTokens(c, d, w);
}

void RdLineDecodeDelta(const uint8_t *data, size_t dataLen, const uint8_t *codes, size_t codesLen,
                       uint8_t *dst, size_t dstSize, int64_t offset)
{
    if (!RdLineDecodeDeltaTry(data, dataLen, codes, codesLen, dst, dstSize, offset))
        throw ERdAssertionFailure();
}

size_t RdLinePack(uint8_t *out, uint8_t type, const uint8_t *codes, size_t codesLen,
                  const uint8_t *data, size_t dataLen)
{
    out[0] = type;
    // Both lengths are stored as 16-bit little-endian values after the type byte; the codes
    // precede the data.
    put16(out + 1, uint32_t(codesLen));
    put16(out + 3, uint32_t(dataLen));
    std::memcpy(out + RdLineHeaderSize, codes, codesLen);
    std::memcpy(out + RdLineHeaderSize + codesLen, data, dataLen);
    return RdLineHeaderSize + codesLen + dataLen;
}

bool RdLineApplyTry(const uint8_t *line, size_t lineLen, uint8_t *dst, size_t dstSize, int64_t at) noexcept
{
    if (lineLen < RdLineHeaderSize)
        return false;
    const size_t codesLen = size_t(line[1]) | size_t(line[2]) << 8;
    const size_t dataLen = size_t(line[3]) | size_t(line[4]) << 8;
    // The lengths must account for every byte exactly; a line with extra or missing bytes is
    // refused before decoding.
    if (RdLineHeaderSize + codesLen + dataLen != lineLen)
        return false;
    const uint8_t *codes = line + RdLineHeaderSize;
    const uint8_t *data = codes + codesLen;
    switch (line[0]) {
    case RdLineNormalType:
        return RdLineDecodeNormalTry(data, dataLen, codes, codesLen, dst, dstSize, at);
    case RdLineDeltaType:
        return RdLineDecodeDeltaTry(data, dataLen, codes, codesLen, dst, dstSize, at);
    default:
        return false;
    }
}

void RdLineApply(const uint8_t *line, size_t lineLen, uint8_t *dst, size_t dstSize, int64_t at)
{
    if (!RdLineApplyTry(line, lineLen, dst, dstSize, at))
        throw ERdAssertionFailure();
}

// ---- Colour helpers --------------------------------------------------------

void RdAndMask(uint8_t *buf, size_t len, uint32_t mask)
{
    const size_t n = len / 4;
    uint8_t m[4];
    // The mask bytes are laid out as put32 stores them, so its low byte applies to each pixel's
    // first byte on any host; bytes after the last whole word stay untouched.
    put32(m, mask);
    uint32_t raw;
    std::memcpy(&raw, m, 4);
    for (size_t i = 0; i < n; ++i) {
        uint32_t v;
        std::memcpy(&v, buf + 4 * i, 4);
        v &= raw;
        std::memcpy(buf + 4 * i, &v, 4);
    }
}

void RdSimilarMerge(uint8_t *buf, size_t len, uint32_t mask)
{
    const size_t n = len / 4;
    if (n < 2)
        return;
    // Each word whose masked value matches the first word of the current stretch becomes that
    // word, turning near-equal neighbours into runs; with mask 0xF0F0F0F0, 0x11213141 after
    // 0x10203040 becomes 0x10203040, and a non-matching word starts a new stretch.
    uint32_t first = dw(buf, 0);
    uint32_t firstMasked = first & mask;
    for (size_t i = 1; i < n; ++i) {
        const uint32_t v = dw(buf, i);
        if ((v & mask) == firstMasked) {
            if (v != first)
                put32(buf + 4 * i, first);
        } else {
            first = v;
            firstMasked = v & mask;
        }
    }
}

// ---- Mirror-path line encoders ---------------------------------------------

size_t RdLineNormal(uint8_t *ref, const uint8_t *src, uint8_t *out, bool update, size_t len,
                    int percent, bool &firstPass, uint32_t simMask, uint32_t andMask)
{
    checkLineLength(len);
    LineScratch &s = scratch();
    const bool mask = simMask || andMask;
    const uint8_t *sent = src;
    Encoded *e = &s.a;
    // With a threshold, the reduced encoding goes out only below (100 − percent)% of the full one;
    // percent 20 with a 1000-byte full line needs under 800 bytes, otherwise firstPass is cleared
    // and the full line goes out.
    if (firstPass && mask && percent > 0) {
        encode0(s.a, src, len);
        std::memcpy(s.redNew.data(), src, len);
        reduce(s.redNew.data(), len, simMask, andMask);
        encode0(s.b, s.redNew.data(), len);
        if (double(s.b.total()) >= (100.0 - percent) * double(s.a.total()) / 100.0) {
            firstPass = false;
        } else {
            e = &s.b;
            sent = s.redNew.data();
        }
    } else if (firstPass && mask) {
        // Without a threshold the first pass is always reduced, and firstPass stays set.
        std::memcpy(s.redNew.data(), src, len);
        reduce(s.redNew.data(), len, simMask, andMask);
        encode0(s.a, s.redNew.data(), len);
        sent = s.redNew.data();
    } else {
        firstPass = false;
        encode0(s.a, src, len);
    }
    const size_t n = pack(out, RdLineNormalType, *e);
    // ref receives the bytes the viewer will decode, reduced or full; memmove and the pointer test
    // allow ref to alias src.
    if (update && ref != sent)
        std::memmove(ref, sent, len);
    return n;
}

size_t RdLineDelta(uint8_t *ref, const uint8_t *src, uint8_t *out, bool update, size_t len,
                   int percent, bool &firstPass, uint32_t simMask, uint32_t andMask)
{
    checkLineLength(len);
    LineScratch &s = scratch();
    const bool mask = simMask || andMask;

    // Reduced copies of both lines; sends the smaller of their type 3 and
    // type 0 encodings (type 3 only when strictly smaller).
    auto sendReduced = [&](Encoded &d3, Encoded &n0) -> size_t {
        // After a reduced delta, the delta is decoded onto the real ref, so skipped words keep
        // their unreduced values, just as in the viewer's copy; after a type 0 line ref becomes
        // the reduced line.
        encode0(n0, s.redNew.data(), len);
        if (d3.total() < n0.total()) {
            const size_t n = pack(out, RdLineDeltaType, d3);
            if (update)
                RdLineDecodeDelta(d3.data.data(), d3.dataLen, d3.codes.data(), d3.codesLen, ref, len, 0);
            return n;
        }
        const size_t n = pack(out, RdLineNormalType, n0);
        if (update)
            std::memcpy(ref, s.redNew.data(), len);
        return n;
    };
    auto reduceBoth = [&] {
        std::memcpy(s.redRef.data(), ref, len);
        std::memcpy(s.redNew.data(), src, len);
        reduce(s.redRef.data(), len, simMask, andMask);
        reduce(s.redNew.data(), len, simMask, andMask);
    };

    // Always reduced: the delta runs between the reduced reference and the reduced new line; no
    // difference after reduction returns 0, leaving firstPass set and ref unchanged.
    if (firstPass && mask && percent <= 0) {
        reduceBoth();
        encode3(s.a, s.redRef.data(), s.redNew.data(), len);
        if (s.a.dataLen == 0)
            return 0;
        return sendReduced(s.a, s.b);
    }
    if (firstPass && mask) {
        // An unchanged line ends the first pass with nothing to send.
        encode3(s.a, ref, src, len); // full delta
        if (s.a.dataLen == 0) {
            firstPass = false;
            return 0;
        }
        reduceBoth();
        encode3(s.b, s.redRef.data(), s.redNew.data(), len); // reduced delta
        // Changes that vanish under reduction send nothing yet keep firstPass set, so the line can
        // still go out reduced later.
        if (s.b.dataLen == 0)
            return 0;
        if (double(s.b.total()) < (100.0 - percent) * double(s.a.total()) / 100.0)
            return sendReduced(s.b, s.c);
        firstPass = false;
        encode0(s.c, src, len);
        // For the full line the delta wins only when strictly smaller than type 0, ties going to
        // type 0; ref then equals src.
        const size_t n = s.a.total() >= s.c.total() ? pack(out, RdLineNormalType, s.c)
                                                     : pack(out, RdLineDeltaType, s.a);
        if (update)
            std::memcpy(ref, src, len);
        return n;
    }
    firstPass = false;
    encode3(s.a, ref, src, len);
    // dataLen 0 means no word or tail byte differs, since every changed stretch puts a value,
    // literal or tail into the data part; 0 means nothing to send.
    if (s.a.dataLen == 0)
        return 0;
    encode0(s.b, src, len);
    // The same strict choice: the delta only when smaller, otherwise type 0.
    const size_t n = s.a.total() < s.b.total() ? pack(out, RdLineDeltaType, s.a)
                                                : pack(out, RdLineNormalType, s.b);
    if (update)
        std::memcpy(ref, src, len);
    return n;
}
