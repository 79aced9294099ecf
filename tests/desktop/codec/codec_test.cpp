// Single-stream codec: worked examples, round trips and hostile input.
#include "desktop/rdCompress.h"
#include "CodecTestBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using codectest::Bytes;
using codectest::dwords;
using codectest::hex;

// Encodes src without a reference into a buffer sized by RdCompressBound, then trims it to the
// length the encoder returns.
Bytes normal(const Bytes &src)
{
    Bytes out(RdCompressBound(src.size()));
    out.resize(RdCompressNormal(src.data(), out.data(), src.size()));
    return out;
}

// Encodes src against ref. The encoder reads src.size() bytes of ref, so every caller passes
// buffers of equal length.
Bytes delta(const Bytes &ref, const Bytes &src)
{
    Bytes out(RdCompressBound(src.size()));
    out.resize(RdCompressDelta(ref.data(), src.data(), out.data(), src.size()));
    return out;
}

// Screen-like content: long flat stretches, short runs, noisy detail.
Bytes screenish(std::mt19937 &rng, size_t len)
{
    Bytes b(len);
    size_t i = 0;
    while (i < len) {
        // Stretch length is drawn from up to 600 bytes on one draw in four and up to 12 bytes
        // otherwise. It is clipped to what remains, so the last stretch ends exactly at len.
        const size_t n = std::min(len - i, size_t(1 + rng() % (rng() % 4 == 0 ? 600 : 12)));
        const int kind = int(rng() % 4);
        // Kind 0 is white, kind 1 is a colour with only the low nibbles set, kind 2 is one random
        // value, and kind 3 picks a fresh random value per byte (noise).
        const uint32_t v = kind == 0 ? 0x00FFFFFF : kind == 1 ? (rng() & 0x0F0F0F0F) : uint32_t(rng());
        for (size_t k = 0; k < n; ++k) {
            const uint32_t x = kind == 3 ? uint32_t(rng()) : v;
            // The byte is chosen by its absolute index modulo 4. Repeated values therefore form
            // whole little-endian dwords at multiples of 4, wherever the stretch starts.
            b[i + k] = uint8_t(x >> (8 * ((i + k) % 4)));
        }
        i += n;
    }
    return b;
}

Bytes mutate(std::mt19937 &rng, Bytes b)
{
    // Makes zero to five edits. The empty check keeps rng() % b.size() away from a division by
    // zero.
    const int edits = int(rng() % 6);
    for (int e = 0; e < edits && !b.empty(); ++e) {
        const size_t at = rng() % b.size();
        const size_t n = std::min(b.size() - at, size_t(1 + rng() % 64));
        const uint8_t v = uint8_t(rng());
        for (size_t k = 0; k < n; ++k)
            b[at + k] = rng() % 3 ? v : uint8_t(rng());
    }
    return b;
}

} // namespace

struct Example {
    const char *what;
    // An empty ref selects the normal encoder, and decoding then starts from a 0xEE fill instead
    // of a reference.
    Bytes ref; // empty: normal encoding
    Bytes src;
    Bytes expected;
};

class SingleStreamExamples : public testing::TestWithParam<Example> {};

TEST_P(SingleStreamExamples, EncodeGivesTheListedBytesAndDecodesBack)
{
    const Example &e = GetParam();
    const Bytes out = e.ref.empty() ? normal(e.src) : delta(e.ref, e.src);
    EXPECT_EQ(out, e.expected);
    // The 0xEE fill forces the normal decoder to write every byte, because none of them starts
    // equal to src. A delta decodes over a copy of ref.
    Bytes buf = e.ref.empty() ? Bytes(e.src.size(), 0xEE) : e.ref;
    ASSERT_TRUE(RdDecompressTry(out.data(), out.size(), buf.data(), buf.size(), 0));
    EXPECT_EQ(buf, e.src);
}

static Bytes repeated(uint32_t v, size_t n)
{
    Bytes b;
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 4; ++k)
            b.push_back(uint8_t(v >> (8 * k)));
    return b;
}

// In the first example, dwords 1,1,1 become F6 03 plus the value (a run of 3). Dwords 2,3 become
// FD 02 plus two values (a literal). Dwords 4,4 become F6 02, and the lone 0x05050505 is a
// one-dword literal. The two trailing bytes go out as 00 02 07 08. In the delta example, 01 skips
// the unchanged 9, and 02 skips 9 and 0x12345678.
INSTANTIATE_TEST_SUITE_P(
    Worked, SingleStreamExamples,
    testing::Values(
        Example{"normal_runs_literals_tail", {},
                dwords({1, 1, 1, 2, 3, 4, 4, 0x05050505}, {7, 8}),
                hex("F6 03 01 00 00 00  FD 02 02 00 00 00 03 00 00 00  F6 02 04 00 00 00"
                    "FD 01 05 05 05 05  00 02 07 08")},
        Example{"delta_skips_runs_literal",
                dwords({9, 9, 9, 9, 0x12345678, 0x00010001}),
                dwords({9, 7, 7, 9, 0x12345678, 0x00020002}),
                hex("01  F6 02 07 00 00 00  02  FD 01 02 00 02 00")},
        Example{"run_256_two_byte_value", {}, repeated(0x00FF00FF, 256), hex("F8 00 01 FF 00")},
        Example{"run_70000_zero_bytes", {}, repeated(0, 70000), hex("FA 70 11 01 00 00")},
        Example{"run_255_and_65535_boundaries", {},
                [] { Bytes b = repeated(0x11111111, 255); Bytes c = repeated(0x00020002, 65535);
                     // Expected output: 255 copies of 0x11111111 give F4 FF 11, a run with a
                     // one-byte value. 65535 copies of 0x00020002 give F8 FF FF 02 00, with a
                     // 16-bit count and a two-byte value.
                     b.insert(b.end(), c.begin(), c.end()); return b; }(),
                hex("F4 FF 11  F8 FF FF 02 00")},
        Example{"skip_241_is_one_byte", repeated(5, 242), [] { Bytes b = repeated(5, 242); b[241 * 4] = 6; return b; }(),
                hex("F1 FD 01 06 00 00 00")},
        Example{"skip_242_uses_16_bits", repeated(5, 243), [] { Bytes b = repeated(5, 243); b[242 * 4] = 6; return b; }(),
                hex("F2 F2 00 FD 01 06 00 00 00")},
        Example{"skip_65536_uses_32_bits", repeated(5, 65537), [] { Bytes b = repeated(5, 65537); b[65536 * 4] = 6; return b; }(),
                hex("F3 00 00 01 00 FD 01 06 00 00 00")},
        Example{"delta_only_tail_changed", dwords({1, 2, 3}, {4, 5, 6}), dwords({1, 2, 3}, {4, 9, 6}),
                hex("03 00 03 04 09 06")},
        Example{"delta_tail_after_changed_end", dwords({1, 2}, {4}), dwords({1, 3}, {5}),
                hex("01 FD 01 03 00 00 00 00 01 05")},
        Example{"delta_unchanged_tail_not_mentioned", dwords({1, 2, 3}, {4}), dwords({7, 2, 3}, {4}),
                hex("FD 01 07 00 00 00")},
        Example{"literal_stops_before_next_run", {}, dwords({1, 2, 3, 3, 3}),
                hex("FD 02 01 00 00 00 02 00 00 00 F6 03 03 00 00 00")},
        Example{"delta_run_stays_inside_stretch", dwords({0, 0, 0, 0}), dwords({7, 7, 0, 7}),
                hex("F6 02 07 00 00 00 01 FD 01 07 00 00 00")},
        Example{"long_literal_uses_16_bit_count", {},
                [] { Bytes b; for (uint32_t i = 0; i < 300; ++i) { Bytes d = dwords({i * 0x01000193u + 1}); b.insert(b.end(), d.begin(), d.end()); } return b; }(),
                [] { Bytes b = hex("FE 2C 01"); for (uint32_t i = 0; i < 300; ++i) { Bytes d = dwords({i * 0x01000193u + 1}); b.insert(b.end(), d.begin(), d.end()); } return b; }()}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(SingleStream, IdenticalBuffersGiveAnEmptyDelta)
{
    std::mt19937 rng(3);
    // Lengths 5 and 7 leave trailing bytes, which must also produce no output when unchanged.
    for (size_t len : {4u, 5u, 7u, 64u, 1001u}) {
        const Bytes b = screenish(rng, len);
        EXPECT_TRUE(delta(b, b).empty()) << len;
    }
}

TEST(SingleStream, RandomRoundTripsReproduceTheNewBuffer)
{
    std::mt19937 rng(1234);
    for (int round = 0; round < 3000; ++round) {
        // The first 2000 rounds use short lengths of 4 to 67 bytes, and the rest go up to 20003.
        // The fixed seed makes any failing round reproducible.
        const size_t len = 4 + (round < 2000 ? rng() % 64 : rng() % 20000);
        const Bytes ref = screenish(rng, len);
        // Two rounds in three derive src from ref by mutation, so the delta is mostly skips. Every
        // third round uses unrelated content.
        const Bytes src = round % 3 ? mutate(rng, ref) : screenish(rng, len);

        const Bytes n = normal(src);
        ASSERT_LE(n.size(), 2 * len);
        // The all-0xFF start means a normal stream must write every byte to reproduce src.
        Bytes white(len, 0xFF);
        ASSERT_TRUE(RdDecompressTry(n.data(), n.size(), white.data(), len, 0));
        ASSERT_EQ(white, src) << "normal, round " << round;

        const Bytes d = delta(ref, src);
        ASSERT_LE(d.size(), 2 * len);
        Bytes buf = ref;
        ASSERT_TRUE(RdDecompressTry(d.data(), d.size(), buf.data(), len, 0));
        ASSERT_EQ(buf, src) << "delta, round " << round;
    }
}

TEST(SingleStream, WorstCaseOutputFitsTwiceTheInput)
{
    // Alternating single words and pairs is the costliest normal pattern;
    // single changed words between unchanged ones the costliest delta.
    for (size_t len : {4u, 5u, 6u, 7u, 8u, 12u, 13u, 4099u}) {
        Bytes src(len), ref(len);
        for (size_t i = 0; i < len / 4; ++i) {
            // With i%3 == 0 the value is unique. Indices 1,2 share 0xABCD0000, and 4,5 share
            // 0xABCD0001, so single words alternate with pairs.
            const uint32_t v = i % 3 == 0 ? 0x12345678u + uint32_t(i) : 0xABCD0000u + uint32_t(i / 3);
            std::memcpy(&src[4 * i], &v, 4);
            // ref differs from src at every even index, so changed and unchanged words alternate
            // for the delta.
            const uint32_t r = i % 2 ? v : v + 1;
            std::memcpy(&ref[4 * i], &r, 4);
        }
        // The trailing bytes always differ (k versus ~k), so the delta has to send the tail.
        for (size_t k = len / 4 * 4; k < len; ++k)
            src[k] = uint8_t(k), ref[k] = uint8_t(~k);
        EXPECT_LE(normal(src).size(), 2 * len) << len;
        EXPECT_LE(delta(ref, src).size(), 2 * len) << len;
    }
}

TEST(SingleStream, DecoderAppliesAtTheOffsetAndTouchesNothingElse)
{
    // Two equal dwords encode as a run. Decoding it at offset 4 must change only bytes 4 to 11 of
    // the 0xAA buffer.
    const Bytes block = normal(dwords({0x01020304, 0x01020304}));
    Bytes buf(16, 0xAA);
    ASSERT_TRUE(RdDecompressTry(block.data(), block.size(), buf.data(), buf.size(), 4));
    EXPECT_EQ(buf, hex("AAAAAAAA 04030201 04030201 AAAAAAAA"));
}

struct Hostile {
    const char *what;
    Bytes input;
    size_t dstSize;
    // Signed, so that negative offsets can be tested.
    int64_t at;
};

class SingleStreamHostile : public testing::TestWithParam<Hostile> {};

TEST_P(SingleStreamHostile, FailsWithoutWritingOutside)
{
    const Hostile &h = GetParam();
    // Guard bytes on both sides of the destination must stay intact.
    Bytes mem(h.dstSize + 64, 0x5A);
    // Writing through dst leaves 32 guard bytes before the window and 32 bytes plus the window's
    // end after it, so any stray write shows up in the checks below.
    uint8_t *dst = mem.data() + 32;
    EXPECT_FALSE(RdDecompressTry(h.input.data(), h.input.size(), dst, h.dstSize, h.at));
    for (size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(mem[i], 0x5A);
        EXPECT_EQ(mem[32 + h.dstSize + i], 0x5A);
    }
    // The throwing variant must reject the same input with ERdAssertionFailure where the Try
    // variant returns false.
    try {
        RdDecompress(h.input.data(), h.input.size(), dst, h.dstSize, h.at);
        ADD_FAILURE() << "no exception";
    } catch (const ERdAssertionFailure &e) {
        EXPECT_STREQ(e.what(), "Assertion failure");
    }
}

// Each case counts past dstSize from its offset, or ends before its count or value is complete, or
// names an offset outside the destination. For example, skip_past_end skips 3 dwords (12 bytes) in
// an 8-byte buffer.
INSTANTIATE_TEST_SUITE_P(
    Bounds, SingleStreamHostile,
    testing::Values(
        Hostile{"skip_past_end", hex("03"), 8, 0},
        Hostile{"skip16_past_end", hex("F2 03 00"), 8, 0},
        Hostile{"skip32_huge", hex("F3 FF FF FF FF"), 8, 0},
        Hostile{"run_past_end", hex("F4 03 11"), 8, 0},
        Hostile{"run32_huge", hex("FC FF FF FF FF 01 02 03 04"), 8, 0},
        Hostile{"literal_past_end", hex("FD 03 010203040506070809101112"), 8, 0},
        Hostile{"literal_short_input", hex("FD 02 01020304"), 64, 0},
        Hostile{"literal32_huge_count", hex("FF FF FF FF 3F 00"), 64, 0},
        Hostile{"tail_past_end", hex("00 03 01 02 03"), 10, 8},
        Hostile{"tail_short_input", hex("00 03 01"), 10, 0},
        Hostile{"count_cut_short", hex("F8 01"), 64, 0},
        Hostile{"value_cut_short", hex("F6 01 01 02"), 64, 0},
        Hostile{"offset_negative", hex("F4 01 00"), 64, -4},
        Hostile{"offset_beyond", hex("F4 01 00"), 64, 65},
        Hostile{"offset_at_end", hex("F4 01 00"), 64, 64},
        Hostile{"second_token_past_end", hex("F4 01 00 F4 02 00"), 8, 0}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(SingleStream, TokensBeforeAFaultyOneStayApplied)
{
    // The first run writes 0x77 over bytes 0 to 3. The second run of 9 dwords cannot fit in 8
    // bytes.
    const Bytes in = hex("F4 01 77 F4 09 00");
    Bytes buf(8, 0);
    EXPECT_FALSE(RdDecompressTry(in.data(), in.size(), buf.data(), buf.size(), 0));
    // A failure does not roll back earlier tokens, so the first four bytes keep 0x77.
    EXPECT_EQ(buf, hex("77777777 00000000"));
}

TEST(ColourHelpers, AndMaskLeavesTrailingBytes)
{
    Bytes b = dwords({0xFFFFFFFF, 0x12345678}, {0xFF, 0xFF});
    // Only whole dwords are masked: 0x12345678 & 0x00F8FCF8 gives 0x00305478, and the two trailing
    // 0xFF bytes are kept.
    RdAndMask(b.data(), b.size(), 0x00F8FCF8);
    EXPECT_EQ(b, dwords({0x00F8FCF8, 0x00305478}, {0xFF, 0xFF}));
}

TEST(ColourHelpers, SimilarMergeCollapsesIntoTheFirstColourOfEachStretch)
{
    const uint32_t m = 0xFFFFFFF0;
    // Under mask 0xFFFFFFF0, the first three dwords share 0x00102030 and become the first of them.
    // 0x00112030 starts a new stretch that absorbs the next dword. The last dword differs from
    // that stretch and stays as it is.
    Bytes b = dwords({0x00102030, 0x00102031, 0x0010203F, 0x00112030, 0x00112031, 0x00102030}, {9});
    RdSimilarMerge(b.data(), b.size(), m);
    EXPECT_EQ(b, dwords({0x00102030, 0x00102030, 0x00102030, 0x00112030, 0x00112030, 0x00102030}, {9}));
    Bytes one = dwords({0x12345678});
    // A single dword has no neighbour to merge with and stays unchanged even with mask 0.
    RdSimilarMerge(one.data(), one.size(), 0);
    EXPECT_EQ(one, dwords({0x12345678}));
}
