// The viewer: palettes, white starts, records of both capture paths.
#include "desktop/rdCompress.h"
#include "desktop/rdScreenView.h"
#include "rd/rdInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Channels are ints, so values read from uint8_t bytes and the literal expectations compare by
// number, and gtest prints them as numbers.
struct Rgb {
    int r, g, b;
    bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};

// A palette is a 4-byte header followed by 4 bytes per entry (red, green, blue, flags), so entry i
// starts at 4 + 4i; entry 3 reads bytes 16, 17 and 18. The casts keep bytes above 127 from turning
// negative through QByteArray's char.
Rgb entry(const QByteArray &pal, int i)
{
    return {uint8_t(pal[4 + 4 * i]), uint8_t(pal[5 + 4 * i]), uint8_t(pal[6 + 4 * i])};
}

// toRgb yields 3 bytes per pixel, rows from the top of the picture, width pixels to a row: at
// width 4, pixel (3, 1) starts at (1 × 4 + 3) × 3 = 21.
Rgb pixel(const TRdScreenView &v, const std::vector<uint8_t> &rgb, int x, int y)
{
    const size_t o = (size_t(y) * size_t(v.width()) + size_t(x)) * 3;
    return {rgb[o], rgb[o + 1], rgb[o + 2]};
}

// Compresses into a buffer of the bound size, then shrinks it to the length RdCompressNormal
// reports, giving the bytes a block's "img" carries.
QByteArray normalBlock(const Bytes &src)
{
    Bytes out(RdCompressBound(src.size()));
    out.resize(RdCompressNormal(src.data(), out.data(), src.size()));
    return QByteArray(reinterpret_cast<const char *>(out.data()), qsizetype(out.size()));
}

// Encodes one line into separate data and code streams, then packs both into out; only the n bytes
// RdLinePack reports are kept, as a mirror record's "pu" entry holds them.
QByteArray line0(const Bytes &src)
{
    Bytes data(RdLineBufferSize), codes(RdLineBufferSize), out(5 + 2 * RdLineBufferSize);
    size_t dl, cl;
    RdLineEncodeNormal(src.data(), data.data(), codes.data(), src.size(), dl, cl);
    const size_t n = RdLinePack(out.data(), 0, codes.data(), cl, data.data(), dl);
    return QByteArray(reinterpret_cast<const char *>(out.data()), qsizetype(n));
}

// Adds the "res" sub-record a record uses to set a new geometry; Bytes is bytes per pixel, with 0
// for 4 bits as the cases below use it.
void setRes(TRdRecord &rec, int w, int h, int bits, int bytes)
{
    TRdRecord *res = rec.NewRecord(QStringLiteral("res"));
    res->setAsInteger(QStringLiteral("Width"), w);
    res->setAsInteger(QStringLiteral("Height"), h);
    res->setAsInteger(QStringLiteral("Bits"), bits);
    res->setAsInteger(QStringLiteral("Bytes"), bytes);
}

// Appends a block to the "scr" array, creating the array on first use; "at" is the byte offset in
// the viewer's buffer where the decompressed bytes land, narrowed to 32 bits.
void addBlock(TRdRecord &rec, qint64 at, const QByteArray &img)
{
    TRdArray *scr = rec.isNull(QStringLiteral("scr")) ? rec.NewArray(QStringLiteral("scr")) : rec.asArray(QStringLiteral("scr"));
    TRdRecord *b = scr->NewRecord(scr->Count());
    b->setAsInteger(QStringLiteral("at"), qint32(at));
    b->setAsRawString(QStringLiteral("img"), img);
}

} // namespace

TEST(Palette, EightBitEntries)
{
    const QByteArray p = RdPalette8();
    // 4 header bytes plus 256 entries of 4 bytes: 4 + 1024 = 1028.
    ASSERT_EQ(p.size(), 1028);
    // The header is two little-endian 16-bit values: 0x0300 first, then the entry count.
    EXPECT_EQ(uint8_t(p[0]) | uint8_t(p[1]) << 8, 0x0300);
    EXPECT_EQ(uint8_t(p[2]) | uint8_t(p[3]) << 8, 256);
    // Indices 6 to 215 step green fastest by 255/6 (7, 9 and 11 give 42.5, 127.5 and 212.5), red
    // every 7 entries by 255/5 (13 gives 51) and blue every 42 by 255/4 (48 gives 63.75, 132 gives
    // 191.25). From 216 on, grey is k × 255/41 with k = index − 215, so 255 gives 248.8, stored as
    // 249.
    const struct { int index; Rgb c; } cases[] = {
        {0, {0, 0, 128}}, {2, {128, 0, 0}}, {5, {128, 0, 128}},
        {6, {0, 0, 0}},
        {7, {0, 42, 0}},     // 42.5 rounds to even
        {9, {0, 128, 0}},    // 127.5 rounds to even
        {11, {0, 212, 0}},   // 212.5 rounds to even
        {13, {51, 0, 0}},    // j = 1
        {48, {0, 0, 64}},    // i = 1: 63.75
        {6 + 42 * 3, {0, 0, 191}},
        {215, {255, 255, 255}},
        {216, {6, 6, 6}},    // 255 / 41 = 6.2
        {235, {124, 124, 124}}, // 20 × 255 / 41 = 124.39
        {255, {249, 249, 249}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(entry(p, c.index), c.c) << c.index;
    // The fourth byte of every entry, the flags, is zero.
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(p[7 + 4 * i], 0) << "flags of " << i;
}

TEST(Palette, FourBitIsTheSixteenSystemColours)
{
    const QByteArray p = RdPalette4();
    ASSERT_EQ(p.size(), 1028);
    EXPECT_EQ(uint8_t(p[2]), 16);
    EXPECT_EQ(entry(p, 0), (Rgb{0, 0, 0}));
    EXPECT_EQ(entry(p, 7), (Rgb{192, 192, 192}));
    EXPECT_EQ(entry(p, 8), (Rgb{128, 128, 128}));
    EXPECT_EQ(entry(p, 9), (Rgb{255, 0, 0}));
    EXPECT_EQ(entry(p, 15), (Rgb{255, 255, 255}));
    // From byte 4 + 16 × 4 = 68 to the end, 960 bytes, all zero: the 4-bit table keeps the full
    // 256-entry size.
    EXPECT_EQ(p.mid(4 + 16 * 4), QByteArray(1028 - 4 - 64, 0));
}

TEST(ScreenView, NewGeometryStartsWhiteAtEveryDepth)
{
    struct Case { int bytes; Bytes firstPixelBytes; size_t row; };
    // Per bytes per pixel, the bytes of a white pixel and the row size at width 7: 0 packs two
    // pixels a byte (7 / 2 = 3, no rounding up), 1 uses palette index 215, 2 and 4 set every
    // colour bit; rows are width × bytes with no padding (7, 14, 28).
    const Case cases[] = {{0, {0xFF}, 3}, {1, {215}, 7}, {2, {0xFF, 0xFF}, 14}, {4, {0xFF, 0xFF, 0xFF, 0x00}, 28}};
    for (const Case &c : cases) {
        TRdScreenView v;
        v.setPlainGeometry(7, 3, 32, c.bytes);
        EXPECT_EQ(v.rowBytes(), c.row);
        // The buffer holds exactly row bytes × height.
        ASSERT_EQ(v.buffer().size(), c.row * 3);
        EXPECT_TRUE(std::equal(c.firstPixelBytes.begin(), c.firstPixelBytes.end(), v.buffer().begin()));
        const auto rgb = v.toRgb();
        // An odd width at 4 bits leaves the last pixel outside the row bytes:
        // it shows white as well.
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 7; ++x)
                EXPECT_EQ(pixel(v, rgb, x, y), (Rgb{255, 255, 255})) << c.bytes << " " << x << "," << y;
    }
}

TEST(ScreenView, PlainRecordsDrawBottomUpRows)
{
    // 4 × 2 at 32 bits: the first buffer row is the bottom of the picture.
    TRdRecord rec;
    setRes(rec, 4, 2, 32, 4);
    // 4 × 2 pixels × 4 bytes = 32; bytes 0 to 15 are the first buffer row.
    Bytes img(32);
    for (int i = 0; i < 4; ++i) {
        const uint8_t bottom[4] = {0x00, 0x00, 0xFF, 0}; // red (B, G, R, x)
        std::memcpy(&img[4 * size_t(i)], bottom, 4);
    }
    for (int i = 4; i < 8; ++i) {
        const uint8_t top[4] = {0xFF, 0x00, 0x00, 0}; // blue
        std::memcpy(&img[4 * size_t(i)], top, 4);
    }
    addBlock(rec, 0, normalBlock(img));
    TRdScreenView v;
    v.applyRecord(rec);
    auto rgb = v.toRgb();
    // Picture row 0 is the second buffer row, so the top shows blue and pixel (3, 1) shows the red
    // bottom.
    EXPECT_EQ(pixel(v, rgb, 0, 0), (Rgb{0, 0, 255}));
    EXPECT_EQ(pixel(v, rgb, 3, 1), (Rgb{255, 0, 0}));

    // A delta record without "res" keeps the buffer and patches one pixel.
    TRdRecord next;
    Bytes changed = img;
    // Bytes 4 to 6 are pixel 1 of the first buffer row, which the picture shows at (1, 1).
    changed[4] = 0x00, changed[5] = 0xFF, changed[6] = 0x00; // green, bottom row, x 1
    Bytes out(RdCompressBound(32));
    // The delta is encoded against img, so it decodes correctly only over a buffer that already
    // holds img, as v does after the first record.
    out.resize(RdCompressDelta(img.data(), changed.data(), out.data(), 32));
    addBlock(next, 0, QByteArray(reinterpret_cast<const char *>(out.data()), qsizetype(out.size())));
    // The record passes through its serialised form; having no "res", it leaves geometry and
    // buffer in place.
    v.applyCode(next.toCode());
    rgb = v.toRgb();
    EXPECT_EQ(pixel(v, rgb, 1, 1), (Rgb{0, 255, 0}));
    // The neighbouring pixel keeps the red of the first record.
    EXPECT_EQ(pixel(v, rgb, 0, 1), (Rgb{255, 0, 0}));
}

TEST(ScreenView, APartIsTheWholeImageCutAndClipped)
{
    TRdScreenView v;
    v.setPlainGeometry(7, 3, 32, 4);
    // Each byte differs from its neighbours (i × 7 + 1, wrapping at 256), so a row or column taken
    // from the wrong place shows in the comparison.
    for (size_t i = 0; i < v.buffer().size(); ++i)
        v.buffer()[i] = uint8_t(i * 7 + 1);
    const auto whole = v.toRgb();
    // A requested rectangle, then the origin and size expected after clipping to 7 × 3.
    struct Case { int left, top, width, height; int x0, y0, w, h; };
    // For example, {-2, -1, 4, 3} spans x −2..1 and y −1..1 and is clipped to (0, 0), 2 × 2; {5,
    // 2, 10, 10} keeps only x 5..6 and y 2; a rectangle starting at x 7 or having a negative width
    // clips to width 0.
    const Case cases[] = {
        {1, 1, 3, 2, 1, 1, 3, 2},  {-2, -1, 4, 3, 0, 0, 2, 2}, {5, 2, 10, 10, 5, 2, 2, 1},
        {7, 0, 1, 1, 7, 0, 0, 1},  {0, 0, 7, 3, 0, 0, 7, 3},   {2, 1, -4, 1, 2, 1, 0, 1},
    };
    for (const Case &c : cases) {
        // toRgb takes the size by reference and writes back the clipped one.
        int w = c.width, h = c.height;
        const auto part = v.toRgb(c.left, c.top, w, h);
        ASSERT_EQ(w, c.w) << c.left << "," << c.top;
        ASSERT_EQ(h, c.h) << c.left << "," << c.top;
        ASSERT_EQ(part.size(), size_t(w) * size_t(h) * 3);
        // Rows of a zero-width part have nothing to compare; row y of the part must equal the
        // whole image from (x0, y0 + y), with 7 pixels to a row.
        for (int y = 0; y < h && w > 0; ++y)
            EXPECT_EQ(0, std::memcmp(part.data() + size_t(y * w) * 3,
                                     whole.data() + (size_t(c.y0 + y) * 7 + size_t(c.x0)) * 3, size_t(w) * 3))
                << c.left << "," << c.top << " row " << y;
    }
}

TEST(ScreenView, PalettedAndSixteenBitPixels)
{
    // 8 bits with the record's palette, 4 bits with the default one.
    TRdRecord rec;
    setRes(rec, 4, 1, 8, 1);
    QByteArray pal = RdPalette8();
    // Entry 3 of the record's palette is changed, so pixel 0 can read 10, 20, 30 only if that
    // palette replaces the default.
    pal[4 + 4 * 3] = char(10), pal[5 + 4 * 3] = char(20), pal[6 + 4 * 3] = char(30);
    rec.setAsRawString(QStringLiteral("pal"), pal);
    addBlock(rec, 0, normalBlock({3, 215, 0, 255}));
    TRdScreenView v;
    v.applyRecord(rec);
    auto rgb = v.toRgb();
    EXPECT_EQ(pixel(v, rgb, 0, 0), (Rgb{10, 20, 30}));
    EXPECT_EQ(pixel(v, rgb, 1, 0), (Rgb{255, 255, 255}));
    EXPECT_EQ(pixel(v, rgb, 2, 0), (Rgb{0, 0, 128}));

    // 8 pixels at 4 bits take 4 bytes, two pixels each.
    v.setPlainGeometry(8, 1, 4, 0);
    // The pixels read 0, 9, 15, 0, 7, 12, 1, 2; index 12 is blue in the sixteen-colour table.
    Bytes four = {0x09, 0xF0, 0x7C, 0x12};
    v.applyBlock(0, reinterpret_cast<const uint8_t *>(normalBlock(four).constData()), size_t(normalBlock(four).size()));
    rgb = v.toRgb();
    EXPECT_EQ(pixel(v, rgb, 0, 0), (Rgb{0, 0, 0}));       // high nibble first
    EXPECT_EQ(pixel(v, rgb, 1, 0), (Rgb{255, 0, 0}));     // 9
    EXPECT_EQ(pixel(v, rgb, 2, 0), (Rgb{255, 255, 255})); // 15
    EXPECT_EQ(pixel(v, rgb, 4, 0), (Rgb{192, 192, 192})); // 7
    EXPECT_EQ(pixel(v, rgb, 5, 0), (Rgb{0, 0, 255}));     // 12

    v.setPlainGeometry(2, 1, 16, 2);
    // Little-endian 16-bit values 0xF800 and 0x07E0, full red and full green, each expected to
    // come out as 255.
    Bytes sixteen = {0x00, 0xF8, 0xE0, 0x07}; // 5-6-5: pure red, pure green
    v.applyBlock(0, reinterpret_cast<const uint8_t *>(normalBlock(sixteen).constData()), size_t(normalBlock(sixteen).size()));
    rgb = v.toRgb();
    EXPECT_EQ(pixel(v, rgb, 0, 0), (Rgb{255, 0, 0}));
    EXPECT_EQ(pixel(v, rgb, 1, 0), (Rgb{0, 255, 0}));
}

TEST(ScreenView, MirrorLinesCountFromTheTopRow)
{
    // 4 × 3 at 16 bits, row 8 bytes: the segment of row y at pixel x has
    // "at" = 2 x - 8 y.
    TRdRecord rec;
    // A row is 4 pixels × 2 bytes = 8 and the buffer 24 bytes; the top picture row is the last in
    // memory, at offset 16.
    setRes(rec, 4, 3, 16, 2);
    TRdArray *pu = rec.NewArray(QStringLiteral("pu"));
    TRdArray *at = rec.NewArray(QStringLiteral("at"));
    const Bytes red = {0x00, 0xF8, 0x00, 0xF8, 0x00, 0xF8, 0x00, 0xF8};
    const Bytes blue = {0x1F, 0x00, 0x1F, 0x00};
    pu->setAsRawString(0, line0(red));  // whole top row
    at->setAsInteger(0, 0);
    pu->setAsRawString(1, line0(blue)); // row 2, pixels 2 and 3
    // x 2, y 2 gives 4 − 16 = −12, which from the top row's offset 16 lands on byte 4: pixels 2
    // and 3 of the bottom row, picture row 2.
    at->setAsInteger(1, 2 * 2 - 8 * 2);
    TRdScreenView v;
    v.applyRecord(rec);
    // A record with "pu" and "at" instead of "scr" takes the mirror path.
    EXPECT_EQ(v.path(), TRdScreenView::Path::Mirror);
    const auto rgb = v.toRgb();
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(pixel(v, rgb, x, 0), (Rgb{255, 0, 0}));
    // Pixel 1 of row 2 lies outside the line, so it keeps the white of the new geometry.
    EXPECT_EQ(pixel(v, rgb, 1, 2), (Rgb{255, 255, 255}));
    EXPECT_EQ(pixel(v, rgb, 2, 2), (Rgb{0, 0, 255}));
    EXPECT_EQ(pixel(v, rgb, 3, 2), (Rgb{0, 0, 255}));
    // The top row is the last one in memory.
    EXPECT_EQ(v.buffer()[16], 0x00);
    EXPECT_EQ(v.buffer()[17], 0xF8);
}

TEST(ScreenView, HostileRecordsAreRefused)
{
    auto expectRefused = [](TRdRecord &rec, const char *what) {
        TRdScreenView v;
        // A 1 MiB cap: 100000 × 100000 × 4 bytes is far above it.
        v.setMaxBufferBytes(1 << 20);
        EXPECT_ANY_THROW(v.applyRecord(rec)) << what;
    };
    {
        TRdRecord rec;
        setRes(rec, 100000, 100000, 32, 4);
        expectRefused(rec, "huge image");
    }
    {
        TRdRecord rec;
        setRes(rec, 0, 10, 32, 4);
        expectRefused(rec, "zero width");
    }
    {
        TRdRecord rec;
        // Bytes 3 is refused, while 1, 2 and 4 work above.
        setRes(rec, 10, 10, 24, 3);
        expectRefused(rec, "Bytes 3");
    }
    {
        TRdRecord rec;
        setRes(rec, 4, 1, 32, 4);
        // The buffer is 4 × 1 × 4 = 16 bytes, and 16 bytes at offset 8 would reach 24.
        addBlock(rec, 8, normalBlock(Bytes(16, 1)));
        expectRefused(rec, "block past the end");
    }
    {
        TRdRecord rec;
        // With no "res" and no earlier geometry there is no buffer to write into.
        addBlock(rec, 0, normalBlock(Bytes(4, 1)));
        expectRefused(rec, "block before any geometry");
    }
    {
        TRdRecord rec;
        setRes(rec, 4, 2, 16, 2);
        rec.NewArray(QStringLiteral("pu"))->setAsRawString(0, line0(Bytes(8, 0)));
        TRdArray *at = rec.NewArray(QStringLiteral("at"));
        at->setAsInteger(0, 0);
        // Two offsets for one line.
        at->setAsInteger(1, 0);
        expectRefused(rec, "at and pu of different lengths");
    }
    {
        TRdRecord rec;
        setRes(rec, 4, 2, 16, 2);
        rec.NewArray(QStringLiteral("pu"))->setAsRawString(0, line0(Bytes(8, 0)));
        // At 4 × 2 and 16 bits the buffer is 16 bytes with the top row at offset 8, so "at" 8 puts
        // the 8-byte line at 16..23, past the buffer.
        rec.NewArray(QStringLiteral("at"))->setAsInteger(0, 8); // below the bottom row
        expectRefused(rec, "line outside the back buffer");
    }
    {
        TRdRecord rec;
        setRes(rec, 4, 1, 32, 4);
        // "scr" holds an integer where an array of blocks is expected.
        rec.setAsInteger(QStringLiteral("scr"), 5);
        expectRefused(rec, "scr not an array");
    }
}
