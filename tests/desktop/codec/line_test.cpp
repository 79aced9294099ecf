// Two-stream lines and the mirror-path line encoders.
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

Bytes line0(const Bytes &src)
{
    // The static buffers are reused across calls and sized for the longest line. The output holds
    // the 5-byte header plus both streams.
    static Bytes data(RdLineBufferSize), codes(RdLineBufferSize), out(5 + 2 * RdLineBufferSize);
    size_t dl, cl;
    RdLineEncodeNormal(src.data(), data.data(), codes.data(), src.size(), dl, cl);
    // Packs a type 0 line (no reference) and returns its length.
    const size_t n = RdLinePack(out.data(), 0, codes.data(), cl, data.data(), dl);
    return Bytes(out.begin(), out.begin() + ptrdiff_t(n));
}

Bytes line3(const Bytes &ref, const Bytes &src)
{
    static Bytes data(RdLineBufferSize), codes(RdLineBufferSize), out(5 + 2 * RdLineBufferSize);
    size_t dl, cl;
    RdLineEncodeDelta(ref.data(), src.data(), data.data(), codes.data(), src.size(), dl, cl);
    // Packs as type 3, the form decoded against the reference.
    const size_t n = RdLinePack(out.data(), 3, codes.data(), cl, data.data(), dl);
    return Bytes(out.begin(), out.begin() + ptrdiff_t(n));
}

// Pixel rows of a desktop: flat background, a frame, some noisy detail.
Bytes rowish(std::mt19937 &rng, size_t len)
{
    Bytes b(len);
    size_t i = 0;
    while (i < len) {
        // One draw in three allows stretches up to 400 bytes and the others up to 9, clipped to
        // the remaining length.
        const size_t n = std::min(len - i, size_t(1 + rng() % (rng() % 3 == 0 ? 400 : 9)));
        const int kind = int(rng() % 4);
        // Kind 1 gives greys that vary only in the low two bits of each colour byte, much like a
        // frame.
        const uint32_t v = kind == 0 ? 0x00FFFFFF : kind == 1 ? 0x00C0C0C0 + (rng() & 0x00030303) : uint32_t(rng());
        for (size_t k = 0; k < n; ++k) {
            const uint32_t x = kind == 3 ? uint32_t(rng()) : v;
            b[i + k] = uint8_t(x >> (8 * ((i + k) % 4)));
        }
        i += n;
    }
    return b;
}

Bytes mutate(std::mt19937 &rng, Bytes b)
{
    const int edits = int(rng() % 5);
    for (int e = 0; e < edits; ++e) {
        // b must be non-empty, because the modulo would divide by zero.
        const size_t at = rng() % b.size();
        const size_t n = std::min(b.size() - at, size_t(1 + rng() % 80));
        for (size_t k = 0; k < n; ++k)
            b[at + k] = uint8_t(b[at + k] + 1 + rng() % 4);
    }
    return b;
}

} // namespace

TEST(Line, WorkedExampleOfTypeZero)
{
    const Bytes src = dwords({1, 1, 1, 2, 3, 4, 4, 0x05050505}, {7, 8});
    // Codes 03 FD 02 02 FD 01 00 02 mean a run of 3, a literal of 2, a run of 2, a literal of 1
    // and a tail of 2. The data holds 4+8+4+4+2 = 22 bytes.
    EXPECT_EQ(line0(src), hex("00 0800 1600  03 FD 02 02 FD 01 00 02"
                              "01000000 02000000 03000000 04000000 05050505 0708"));
}

TEST(Line, TagTablesOfBothTypes)
{
    struct Case {
        const char *what;
        Bytes ref; // empty: type 0
        Bytes src;
        Bytes codes;
        Bytes data;
    };
    // Builds n little-endian copies of v.
    auto rep = [](uint32_t v, size_t n) {
        Bytes b;
        for (size_t i = 0; i < n; ++i)
            for (int k = 0; k < 4; ++k)
                b.push_back(uint8_t(v >> (8 * k)));
        return b;
    };
    auto cat = [](Bytes a, const Bytes &b) { a.insert(a.end(), b.begin(), b.end()); return a; };
    const Case cases[] = {
        {"run of 244 four-byte values uses the count as tag", {}, rep(0x12345678, 244), hex("F4"), hex("78563412")},
        {"run of 245 four-byte values", {}, rep(0x12345678, 245), hex("F5 F5 00"), hex("78563412")},
        {"two-byte value, 8-bit count", {}, rep(0x00020002, 255), hex("F7 FF"), hex("0200")},
        {"two-byte value, 16-bit count", {}, rep(0x00020002, 256), hex("F8 00 01"), hex("0200")},
        {"one-byte value, 8-bit count", {}, rep(0x09090909, 2), hex("FA 02"), hex("09")},
        {"one-byte value, 16-bit count", {}, rep(0, 16383), hex("FB FF 3F"), hex("00")},
        {"delta run tags", rep(0, 300), cat(rep(0x0A0A0A0A, 3), cat(rep(0x000B000B, 256), rep(0, 41))),
         hex("F4 03 F8 00 01"), hex("0A 0B00")},
        {"delta skip of 242 and a four-byte run", rep(0, 245), cat(rep(0, 242), rep(0x01020304, 3)),
         hex("F2 F2 00 F6 03"), hex("04030201")},
        {"delta identical", rep(7, 10), rep(7, 10), {}, {}},
    };
    for (const Case &c : cases) {
        const Bytes line = c.ref.empty() ? line0(c.src) : line3(c.ref, c.src);
        // The header is the type, then the codes length and the data length, each as 16 bits low
        // byte first.
        Bytes expected{uint8_t(c.ref.empty() ? 0 : 3), uint8_t(c.codes.size()), uint8_t(c.codes.size() >> 8),
                       uint8_t(c.data.size()), uint8_t(c.data.size() >> 8)};
        expected = cat(cat(expected, c.codes), c.data);
        EXPECT_EQ(line, expected) << c.what;
        // Type 0 starts from a 0xFF fill so that it must write everything. Type 3 starts from ref.
        Bytes buf = c.ref.empty() ? Bytes(c.src.size(), 0xFF) : c.ref;
        EXPECT_TRUE(RdLineApplyTry(line.data(), line.size(), buf.data(), buf.size(), 0)) << c.what;
        EXPECT_EQ(buf, c.src) << c.what;
    }
}

TEST(Line, RandomRoundTripsOfBothTypes)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 2500; ++round) {
        // Round 0 exercises RdLineMaxLength. Later rounds are short until round 1500, then reach
        // up to 12003 bytes.
        const size_t len = round == 0 ? RdLineMaxLength : 4 + (round < 1500 ? rng() % 60 : rng() % 12000);
        const Bytes ref = rowish(rng, len);
        const Bytes src = round % 4 ? mutate(rng, ref) : rowish(rng, len);

        const Bytes l0 = line0(src);
        // A type 0 line never exceeds its 5 header bytes plus twice the input.
        ASSERT_LE(l0.size(), 5 + 2 * len);
        Bytes buf(len, 0);
        ASSERT_TRUE(RdLineApplyTry(l0.data(), l0.size(), buf.data(), len, 0));
        ASSERT_EQ(buf, src) << "type 0, round " << round;

        const Bytes l3 = line3(ref, src);
        buf = ref;
        ASSERT_TRUE(RdLineApplyTry(l3.data(), l3.size(), buf.data(), len, 0));
        ASSERT_EQ(buf, src) << "type 3, round " << round;
        // Empty data part exactly when nothing changed.
        const size_t dataLen = size_t(l3[3]) | size_t(l3[4]) << 8;
        ASSERT_EQ(dataLen == 0, ref == src);
    }
}

TEST(Line, DeltaDecoderAcceptsSingleStreamTags)
{
    // 243 skip with a 32-bit count, 250 run with a 32-bit count, 255 literal.
    const Bytes codes = hex("F3 01 00 00 00 FA 02 00 00 00 FF 01 00 00 00");
    const Bytes data = hex("AB 01020304");
    Bytes buf(16, 0);
    // Decodes the codes and data streams directly, without a line header.
    RdLineDecodeDelta(data.data(), data.size(), codes.data(), codes.size(), buf.data(), buf.size(), 0);
    EXPECT_EQ(buf, hex("00000000 ABABABAB ABABABAB 01020304"));
}

TEST(Line, HostileLinesFailInsideTheDestination)
{
    const Bytes bad[] = {
        hex("00 01 00 04 00 F4 01020304"),          // type 0 run of 244 in a 16-byte buffer
        hex("03 01 00 00 00 05"),                   // skip past the end
        hex("03 02 00 01 00 FD 01 AA"),             // literal without its data
        hex("00 02 00 00 00 F6 01"),                // tag 246 means nothing in type 0
        hex("00 01 00 00 00 01"),                   // nor does 1
        hex("03 02 00 03 00 00 03 01 02 03 04"),    // lengths do not fill the line
        hex("05 00 00 00 00"),                      // unknown type
        hex("03 00 00"),                            // header cut short
        hex("03 05 00 04 00 F3 FF FF FF 7F"),       // 32-bit skip, codes longer than the line
        hex("03 02 00 01 00 F4 FF 00"),             // run of 255 dwords
    };
    for (const Bytes &l : bad) {
        // The 16-byte window starts at byte 32, so bytes 0 to 31 and 48 to 79 are guard bytes that
        // must stay 0x5A.
        Bytes mem(16 + 64, 0x5A);
        EXPECT_FALSE(RdLineApplyTry(l.data(), l.size(), mem.data() + 32, 16, 0));
        for (size_t i = 0; i < 32; ++i)
            ASSERT_TRUE(mem[i] == 0x5A && mem[48 + i] == 0x5A);
    }
    // A one-dword skip is valid at offsets 0 to 4 of an 8-byte buffer. Offset 5 would end at byte
    // 9 and offset -1 is negative.
    const Bytes ok = hex("03 01 00 00 00 01");
    Bytes buf(8);
    EXPECT_FALSE(RdLineApplyTry(ok.data(), ok.size(), buf.data(), buf.size(), -1));
    EXPECT_FALSE(RdLineApplyTry(ok.data(), ok.size(), buf.data(), buf.size(), 5));
    EXPECT_TRUE(RdLineApplyTry(ok.data(), ok.size(), buf.data(), buf.size(), 4));
    // The throwing variant rejects offset 5 as the Try variant does.
    EXPECT_THROW(RdLineApply(ok.data(), ok.size(), buf.data(), buf.size(), 5), ERdAssertionFailure);
}

// ---- Mirror-path line encoders --------------------------------------------

namespace {

struct Sent {
    Bytes line;
    // Holds the flag as the encoder left it, and refAfter holds its reference buffer after
    // encoding.
    bool firstPass;
    Bytes refAfter;
};

Sent normalLine(Bytes ref, const Bytes &src, int percent, bool firstPass, uint32_t sim, uint32_t andm)
{
    static Bytes buf(5 + 2 * RdLineBufferSize);
    Bytes &out = buf;
    // ref is a by-value copy, so the encoder can update it as the host's reference without
    // touching the caller's buffer. The output buffer is static and reused.
    const size_t n = (RdLineNormal(ref.data(), src.data(), out.data(), true, src.size(), percent, firstPass, sim, andm));
    return {Bytes(out.begin(), out.begin() + ptrdiff_t(n)), firstPass, ref};
}

Sent deltaLine(Bytes ref, const Bytes &src, int percent, bool firstPass, uint32_t sim, uint32_t andm)
{
    static Bytes buf(5 + 2 * RdLineBufferSize);
    Bytes &out = buf;
    const size_t n = (RdLineDelta(ref.data(), src.data(), out.data(), true, src.size(), percent, firstPass, sim, andm));
    return {Bytes(out.begin(), out.begin() + ptrdiff_t(n)), firstPass, ref};
}

Bytes noisy(uint32_t base, size_t n, std::mt19937 &rng)
{
    Bytes b;
    for (size_t i = 0; i < n; ++i) {
        // Randomises only the low three bits of each colour byte, so a mask such as 0x00F8F8F8
        // removes all of the noise.
        const uint32_t v = base | (rng() & 0x00070707);
        for (int k = 0; k < 4; ++k)
            b.push_back(uint8_t(v >> (8 * k)));
    }
    return b;
}

} // namespace

TEST(MirrorLine, NormalLineWithoutMaskSendsFullColour)
{
    std::mt19937 rng(5);
    const Bytes src = rowish(rng, 4000);
    // With both masks zero, the first-pass flag comes back cleared. The line equals a plain type 0
    // line, and the reference becomes src.
    const Sent s = normalLine(Bytes(4000, 0), src, 50, true, 0, 0);
    EXPECT_FALSE(s.firstPass);
    EXPECT_EQ(s.line, line0(src));
    EXPECT_EQ(s.refAfter, src);
}

TEST(MirrorLine, NormalLineChoosesReducedOnlyWhenItSavesThePercent)
{
    std::mt19937 rng(6);
    const uint32_t andMask = 0x00F8F8F8;
    // Noise below the mask: reduced is a single run, far below 50 %.
    const Bytes noise = noisy(0x00406080, 500, rng);
    // ref has the same 2000-byte length as the noise.
    Sent s = normalLine(Bytes(2000, 0), noise, 50, true, 0, andMask);
    EXPECT_TRUE(s.firstPass);
    Bytes reduced = noise;
    RdAndMask(reduced.data(), reduced.size(), andMask);
    EXPECT_EQ(s.line, line0(reduced));
    EXPECT_EQ(s.refAfter, reduced);

    // Already flat: reducing saves nothing, the full line goes out.
    const Bytes flat = dwords({0x00406080, 0x00406080, 0x00406080});
    // Three equal dwords already make one run, and masking cannot shrink that, so the full-colour
    // line is sent.
    s = normalLine(Bytes(12, 0), flat, 50, true, 0, andMask);
    EXPECT_FALSE(s.firstPass);
    EXPECT_EQ(s.line, line0(flat));

    // Percent 0 on a first pass always reduces.
    s = normalLine(Bytes(12, 0), flat, 0, true, 0x00F0F0F0, 0);
    EXPECT_TRUE(s.firstPass);
    // Without the first-pass flag the mask is ignored.
    s = normalLine(Bytes(2000, 0), noise, 50, false, 0, andMask);
    EXPECT_FALSE(s.firstPass);
    EXPECT_EQ(s.line, line0(noise));
}

TEST(MirrorLine, DeltaLineSendsNothingForAnUnchangedLine)
{
    std::mt19937 rng(7);
    const Bytes row = rowish(rng, 1024);
    for (int percent : {0, 30}) {
        for (bool first : {false, true}) {
            const Sent s = deltaLine(row, row, percent, first, 0, first ? 0x00F0F0F0 : 0);
            EXPECT_TRUE(s.line.empty());
            EXPECT_EQ(s.refAfter, row);
        }
    }
    // Change only below the mask on a reduced first pass: nothing to send and
    // the line stays marked for refinement.
    Bytes ref = dwords({0x00102030, 0x00102030});
    Bytes src = dwords({0x00102031, 0x00102030});
    Sent s = deltaLine(ref, src, 0, true, 0, 0x00F0F0F0);
    EXPECT_TRUE(s.line.empty());
    EXPECT_TRUE(s.firstPass);
    s = deltaLine(ref, src, 30, true, 0, 0x00F0F0F0);
    EXPECT_TRUE(s.line.empty());
    EXPECT_TRUE(s.firstPass);
}

TEST(MirrorLine, DeltaLinePrefersTypeThreeOnlyWhenStrictlySmaller)
{
    std::mt19937 rng(8);
    const Bytes ref = rowish(rng, 8000);
    Bytes small = ref;
    // A single changed byte in 8000 makes a type 3 line with long skips far smaller than type 0.
    small[4000] ^= 0x40;
    Sent s = deltaLine(ref, small, 0, false, 0, 0);
    ASSERT_FALSE(s.line.empty());
    EXPECT_EQ(s.line[0], 3);
    EXPECT_EQ(s.line, line3(ref, small));

    // Every dword changed into one colour: type 0 is no larger.
    const Bytes flat(8000, 0x11);
    // With every dword changed into one colour, type 3 is not strictly smaller, so type 0 is sent.
    s = deltaLine(ref, flat, 0, false, 0, 0);
    EXPECT_EQ(s.line, line0(flat));
    EXPECT_FALSE(s.firstPass);
}

// Whatever the encoder decides, the receiver that applies the sent line to
// its copy ends with exactly the host's updated reference, and a cleared
// first-pass flag means that copy is the full-colour line.
TEST(MirrorLine, ReceiverStaysInStepWithTheReference)
{
    std::mt19937 rng(42);
    for (int round = 0; round < 3000; ++round) {
        const size_t len = 4 + rng() % 3000;
        const Bytes ref = rowish(rng, len);
        const Bytes src = round % 3 ? mutate(rng, ref) : rowish(rng, len);
        // One round in three uses percent 0, and the others use 0 to 89.
        const int percent = int(rng() % 3) == 0 ? 0 : int(rng() % 90);
        const bool first = rng() % 4 != 0;
        const int maskKind = int(rng() % 3);
        // One third of rounds use the similarity mask, one third the AND mask, and one third
        // neither.
        const uint32_t sim = maskKind == 1 ? 0x00F0F0F0 : 0;
        const uint32_t andm = maskKind == 2 ? 0x00F8FCF8 : 0;

        const bool normal = rng() % 4 == 0;
        const Sent s = normal ? normalLine(ref, src, percent, first, sim, andm)
                              : deltaLine(ref, src, percent, first, sim, andm);
        // The receiver starts from the old reference, and an empty line means it applies nothing.
        Bytes receiver = ref;
        if (!s.line.empty()) {
            ASSERT_TRUE(RdLineApplyTry(s.line.data(), s.line.size(), receiver.data(), len, 0)) << round;
        }
        ASSERT_EQ(receiver, s.refAfter) << "round " << round;
        if (!s.firstPass && !s.line.empty()) {
            ASSERT_EQ(receiver, src) << "round " << round;
        }
        // Without a first pass or any mask, the encoder must return the flag cleared.
        if (!first || !(sim || andm)) {
            ASSERT_FALSE(s.firstPass);
        }
    }
}
