/*
 * Rebuilds the host's screen image on the viewer from screen records and converts it to RGB.
 * applyCode parses a record and passes it to applyRecord. applyRecord resizes the buffer from
 * "res" (allocate, then fillWhite) and keeps "pal". It then writes blocks through RdDecompress on
 * the plain path, or packed lines through RdLineApply on the mirror path. Every malformed field
 * ends in ERdScreenError via bad. toRgb reads the buffer bottom row first and writes RGB top row
 * first.
 */
#include "desktop/rdScreenView.h"

#include "desktop/rdCompress.h"
#include "rd/rdInfo.h"

#include <algorithm>
#include <cstring>

namespace {

// Four header bytes (version, entry count) plus 256 entries of four bytes. The size is the same
// whatever the count; unused entries stay zero and read as black.
constexpr int PaletteBytes = 1028;

// Nearest integer to a / b, halves to even.
int roundHalfEven(int a, int b)
{
    // Valid for a >= 0 and b > 0. For 255 / 4: q = 63, r = 3, and 2r > 4 gives 64. For 255 / 6: q
    // = 42, r = 3, 2r == 6, and q is even, so the result stays 42.
    const int q = a / b, r = a % b;
    if (2 * r > b)
        return q + 1;
    if (2 * r == b)
        return q + (q & 1);
    return q;
}

QByteArray paletteHeader(int count)
{
    QByteArray p(PaletteBytes, 0);
    p[0] = 0x00;
    p[1] = 0x03; // version $0300
    p[2] = char(count & 0xFF);
    p[3] = char(count >> 8);
    return p;
}

// Entry index starts at byte 4 + 4 × index; its fourth (flags) byte stays zero.
void setEntry(QByteArray &p, int index, int r, int g, int b)
{
    p[4 + 4 * index] = char(r);
    p[5 + 4 * index] = char(g);
    p[6 + 4 * index] = char(b);
}

// Widens a 5-bit or 6-bit channel to 8 bits by repeating its high bits: 31 gives 248 | 7 = 255, 63
// gives 252 | 3 = 255, and 0 stays 0.
inline uint8_t expand5(unsigned v) { return uint8_t((v << 3) | (v >> 2)); }
inline uint8_t expand6(unsigned v) { return uint8_t((v << 2) | (v >> 4)); }

// Fields of a record may arrive wrapped in a variant value.
TRdValueObject *unwrap(TRdValueObject *o)
{
    // At most 8 levels of wrapping are removed; a value still wrapped after that is returned as it
    // is.
    for (int depth = 0; o && depth < 8; ++depth) {
        auto *v = dynamic_cast<TRdValue *>(o);
        if (!v)
            return o;
        o = v->GetObject();
    }
    return o;
}

[[noreturn]] void bad(const QString &what)
{
    // Every parse and range error of this file ends here, so callers of applyRecord see one
    // exception type with the field's name in its message.
    throw ERdScreenError(QStringLiteral("Registro de tela inválido: %1").arg(what).toStdString());
}

TRdValueObject *field(TRdRecord &rec, const char *name)
{
    return unwrap(rec.GetObject(QString::fromLatin1(name)));
}

qint64 integerOf(TRdValueObject *o, const QString &what)
{
    // Integer, Cardinal and LargeInt are all read as 64 bits. Any other type is rejected, and so
    // is a missing field, which is null after unwrap.
    auto *s = dynamic_cast<TRdSimpleValue *>(unwrap(o));
    if (!s)
        bad(what);
    const TRdValueTypes t = s->GetType();
    if (t != rd_Integer && t != rd_Cardinal && t != rd_LargeInt)
        bad(what);
    return s->GetLargeInt();
}

QByteArray bytesOf(TRdValueObject *o, const QString &what)
{
    auto *s = dynamic_cast<TRdSimpleValue *>(unwrap(o));
    if (!s || s->GetType() != rd_String)
        bad(what);
    return s->GetRawString();
}

int sideOf(TRdRecord &res, const char *name)
{
    const qint64 v = integerOf(field(res, name), QString::fromLatin1("res.%1").arg(QLatin1String(name)));
    // Checked before narrowing to int, so a large 64-bit value is refused rather than wrapped;
    // sign and size limits are left to allocate.
    if (v < INT32_MIN || v > INT32_MAX)
        bad(QString::fromLatin1("res.%1").arg(QLatin1String(name)));
    return int(v);
}

TRdArray *arrayOf(TRdValueObject *o, const char *what)
{
    auto *a = dynamic_cast<TRdArray *>(unwrap(o));
    if (!a)
        bad(QString::fromLatin1(what));
    return a;
}

} // namespace

// Entries 0 to 5 are the fixed colours below. Entries 6 to 215 are a 5 × 6 × 7 cube, indexed 6 +
// 42 × blue level + 7 × red level + green level. Entries 216 to 255 are greys. Entry 215 is the
// cube's corner 255/255/255, which fillWhite relies on.
QByteArray RdPalette8()
{
    QByteArray p = paletteHeader(256);
    static const int first[6][3] = {{0, 0, 128}, {0, 128, 0}, {128, 0, 0}, {0, 128, 128}, {128, 128, 0}, {128, 0, 128}};
    for (int e = 0; e < 6; ++e)
        setEntry(p, e, first[e][0], first[e][1], first[e][2]);
    for (int i = 0; i <= 4; ++i)
        for (int j = 0; j <= 5; ++j)
            for (int k = 0; k <= 6; ++k)
                setEntry(p, 6 + 42 * i + 7 * j + k, roundHalfEven(j * 255, 5), roundHalfEven(k * 255, 6),
                         roundHalfEven(i * 255, 4));
    for (int n = 1; n <= 40; ++n) {
        // The greys leave out black and white, which the cube already holds: n = 1 gives 6 and n =
        // 40 gives 249.
        const int g = roundHalfEven(n * 255, 41);
        setEntry(p, 215 + n, g, g, g);
    }
    return p;
}

QByteArray RdPalette4()
{
    // The 16 colours of the system palette: its first and last 8 entries.
    static const int vga[16][3] = {
        {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0}, {0, 0, 128},   {128, 0, 128},
        {0, 128, 128},   {192, 192, 192}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
        {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
    };
    QByteArray p = paletteHeader(16);
    for (int e = 0; e < 16; ++e)
        setEntry(p, e, vga[e][0], vga[e][1], vga[e][2]);
    return p;
}

// Every check comes before any member changes, so a refused "res" leaves the previous image
// intact. For 1920 × 1080 at 4 bytes, rows are 7680 bytes and the buffer 8,294,400 bytes. A
// zero-byte row is refused, for example width 1 at 4 bits or a width under 8 at 1 bit.
void TRdScreenView::allocate(Path path, int width, int height, int bits, int bytes, size_t rowBytes)
{
    if (width <= 0 || height <= 0 || width > MaxSide || height > MaxSide)
        bad(QStringLiteral("tamanho %1 × %2").arg(width).arg(height));
    if (rowBytes == 0 || rowBytes * size_t(height) > FMaxBufferBytes)
        bad(QStringLiteral("imagem grande demais"));
    FPath = path;
    FWidth = width;
    FHeight = height;
    FBits = bits;
    FBytes = bytes;
    FRowBytes = rowBytes;
    FPalette.clear();
    FBuffer.assign(rowBytes * size_t(height), 0);
    fillWhite();
}

void TRdScreenView::fillWhite()
{
    // White as the host's reference images start out.
    const bool dword = FPath == Path::Plain ? FBytes == 4 : !(FBits == 1 || FBits == 4 || FBits == 15 || FBits == 16 || FBits == 24);
    // Index 215 of RdPalette8 is white. All other formats take the memset of 0xFF, which is also
    // white: nibble 15 is white in RdPalette4, and all-ones pixels are white at 1, 15, 16 and 24
    // bits.
    if (FPath == Path::Plain && FBytes == 1) {
        std::memset(FBuffer.data(), 215, FBuffer.size());
    } else if (dword) {
        // Four-byte pixels are BGRX, so the fourth byte is zero rather than 0xFF.
        for (size_t i = 0; i + 4 <= FBuffer.size(); i += 4) {
            FBuffer[i] = FBuffer[i + 1] = FBuffer[i + 2] = 0xFF;
            FBuffer[i + 3] = 0;
        }
    } else {
        std::memset(FBuffer.data(), 0xFF, FBuffer.size());
    }
}

void TRdScreenView::setPlainGeometry(int width, int height, int bits, int bytes)
{
    if (bytes != 0 && bytes != 1 && bytes != 2 && bytes != 4)
        bad(QStringLiteral("Bytes = %1").arg(bytes));
    // At 4 bits the row is width / 2 rounded down, so an odd width leaves the last pixel outside
    // the row. A negative width gives a zero row, but allocate's side check refuses it first.
    const size_t row = bytes == 0 ? size_t(width > 0 ? width : 0) / 2 : size_t(width > 0 ? width : 0) * size_t(bytes);
    allocate(Path::Plain, width, height, bits, bytes, row);
}

void TRdScreenView::setMirrorGeometry(int width, int height, int bits, int bytes)
{
    const size_t w = size_t(width > 0 ? width : 0);
    size_t row;
    // The row size follows bits only; bytes is stored but not used for the layout. Width 1001 at 1
    // bit gives 125 bytes, which leaves out the last column.
    switch (bits) {
    case 1: row = w / 8; break;
    case 4: row = w / 2; break;
    case 15:
    case 16: row = 2 * w; break;
    case 24: row = 3 * w; break;
    default: row = 4 * w; break;
    }
    allocate(Path::Mirror, width, height, bits, bytes, row);
}

void TRdScreenView::setPalette(const QByteArray &pal)
{
    // Stored without a size check; toRgb copies only what is there and leaves the rest black.
    FPalette = pal;
}

void TRdScreenView::applyBlock(int64_t at, const uint8_t *data, size_t len)
{
    // Needs a plain geometry set by a "res" in this record or an earlier one; RdDecompress gets
    // the buffer size along with the offset.
    if (FPath != Path::Plain)
        bad(QStringLiteral("bloco sem \"res\""));
    RdDecompress(data, len, FBuffer.data(), FBuffer.size(), at);
}

void TRdScreenView::applyLine(int64_t at, const uint8_t *line, size_t len)
{
    if (FPath != Path::Mirror)
        bad(QStringLiteral("linha sem \"res\""));
    // "at" counts from the top row, which is the last one in memory.
    const int64_t top = int64_t(FHeight - 1) * int64_t(FRowBytes);
    // Allowed from −top (x = 0 of the bottom row, memory offset 0) up to the end of the top row.
    // With height 3 and 10-byte rows, top = 20: at = −20 writes from offset 0, and at = 10 points
    // at the buffer end.
    if (at < -top || at > int64_t(FRowBytes))
        throw ERdAssertionFailure();
    RdLineApply(line, len, FBuffer.data(), FBuffer.size(), top + at);
}

void TRdScreenView::applyRecord(TRdRecord &rec)
{
    TRdValueObject *pu = field(rec, "pu");
    TRdValueObject *di = field(rec, "di");
    // The path is chosen only by "pu" or "di" in this record. That choice covers both a "res" in
    // the record and what is applied after it.
    const bool mirror = pu || di;

    if (auto *resObj = field(rec, "res")) {
        auto *res = dynamic_cast<TRdRecord *>(resObj);
        if (!res)
            bad(QStringLiteral("\"res\""));
        const int w = sideOf(*res, "Width"), h = sideOf(*res, "Height");
        const int bits = sideOf(*res, "Bits"), bytes = sideOf(*res, "Bytes");
        if (mirror)
            setMirrorGeometry(w, h, bits, bytes);
        else
            setPlainGeometry(w, h, bits, bytes);
    }
    if (auto *pal = field(rec, "pal"))
        setPalette(bytesOf(pal, QStringLiteral("\"pal\"")));

    // Mirror records require "at", and "pu" and "di" share it: the i-th line of each goes to the
    // i-th position. Lines of "pu" are applied before those of "di", and any "scr" is ignored.
    if (mirror) {
        TRdArray *at = arrayOf(field(rec, "at"), "\"at\"");
        for (TRdValueObject *linesObj : {pu, di}) {
            if (!linesObj)
                continue;
            TRdArray *lines = arrayOf(linesObj, linesObj == pu ? "\"pu\"" : "\"di\"");
            if (lines->Count() != at->Count())
                bad(QStringLiteral("\"at\" e linhas de tamanhos diferentes"));
            for (int i = 0; i < lines->Count(); ++i) {
                const QByteArray line = bytesOf(lines->GetObject(i), QStringLiteral("linha %1").arg(i));
                const qint64 pos = integerOf(at->GetObject(i), QStringLiteral("\"at\" %1").arg(i));
                applyLine(pos, reinterpret_cast<const uint8_t *>(line.constData()), size_t(line.size()));
            }
        }
        return;
    }
    // Each block is a record with "at" and "img". A bad block throws after the earlier blocks were
    // already applied.
    if (auto *scrObj = field(rec, "scr")) {
        TRdArray *scr = arrayOf(scrObj, "\"scr\"");
        for (int i = 0; i < scr->Count(); ++i) {
            auto *block = dynamic_cast<TRdRecord *>(unwrap(scr->GetObject(i)));
            if (!block)
                bad(QStringLiteral("bloco %1").arg(i));
            const qint64 pos = integerOf(field(*block, "at"), QStringLiteral("\"at\" do bloco %1").arg(i));
            const QByteArray img = bytesOf(field(*block, "img"), QStringLiteral("\"img\" do bloco %1").arg(i));
            applyBlock(pos, reinterpret_cast<const uint8_t *>(img.constData()), size_t(img.size()));
        }
    }
}

void TRdScreenView::applyCode(const QByteArray &code)
{
    std::unique_ptr<TRdValue> v = TRdValue::FromCode(QByteArrayView(code));
    auto *rec = dynamic_cast<TRdRecord *>(unwrap(v.get()));
    if (!rec)
        bad(QStringLiteral("não é um registro"));
    applyRecord(*rec);
}

// pal points past the 4-byte header, so index i is at 4 × i. At Bytes 0 the even pixel is the high
// nibble.
void TRdScreenView::rgbRowPlain(const uint8_t *row, uint8_t *out, const uint8_t *pal) const
{
    const int w = FWidth;
    switch (FBytes) {
    case 0:
        for (int x = 0; x < w; ++x) {
            const size_t b = size_t(x) / 2;
            // An odd width leaves the last pixel without a byte of its own.
            const unsigned idx = b < FRowBytes ? (x & 1 ? row[b] & 0x0F : row[b] >> 4) : 15;
            std::memcpy(out + 3 * x, pal + 4 * idx, 3);
        }
        break;
    case 1:
        for (int x = 0; x < w; ++x)
            std::memcpy(out + 3 * x, pal + 4 * row[x], 3);
        break;
    case 2:
        for (int x = 0; x < w; ++x) {
            // Little-endian 5-6-5: 0xF800 gives red 31, expanded to 255, with green and blue 0.
            const unsigned v = unsigned(row[2 * x]) | unsigned(row[2 * x + 1]) << 8;
            out[3 * x] = expand5(v >> 11);
            out[3 * x + 1] = expand6((v >> 5) & 0x3F);
            out[3 * x + 2] = expand5(v & 0x1F);
        }
        break;
    default:
        for (int x = 0; x < w; ++x) {
            out[3 * x] = row[4 * x + 2];
            out[3 * x + 1] = row[4 * x + 1];
            out[3 * x + 2] = row[4 * x];
        }
        break;
    }
}

void TRdScreenView::rgbRowMirror(const uint8_t *row, uint8_t *out) const
{
    const int w = FWidth;
    switch (FBits) {
    case 1:
        for (int x = 0; x < w; ++x) {
            const size_t b = size_t(x) / 8;
            // The most significant bit is the leftmost pixel; set bits are white and clear bits
            // black.
            const uint8_t v = b < FRowBytes && (row[b] >> (7 - x % 8)) & 1 ? 255 : 0;
            out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = v;
        }
        break;
    case 4: {
        // The mirror path keeps no palette of its own: 4-bit pixels always use RdPalette4, which
        // is built on each call.
        const QByteArray p4 = RdPalette4();
        const uint8_t *pal = reinterpret_cast<const uint8_t *>(p4.constData()) + 4;
        for (int x = 0; x < w; ++x) {
            const size_t b = size_t(x) / 2;
            const unsigned idx = b < FRowBytes ? (x & 1 ? row[b] & 0x0F : row[b] >> 4) : 15;
            std::memcpy(out + 3 * x, pal + 4 * idx, 3);
        }
        break;
    }
    case 15:
    case 16:
        for (int x = 0; x < w; ++x) {
            const unsigned v = unsigned(row[2 * x]) | unsigned(row[2 * x + 1]) << 8;
            // 16 bits is 5-6-5, and 15 bits is 5-5-5 with the top bit unused; blue is the low five
            // bits in both.
            if (FBits == 16) {
                out[3 * x] = expand5(v >> 11);
                out[3 * x + 1] = expand6((v >> 5) & 0x3F);
            } else {
                out[3 * x] = expand5((v >> 10) & 0x1F);
                out[3 * x + 1] = expand5((v >> 5) & 0x1F);
            }
            out[3 * x + 2] = expand5(v & 0x1F);
        }
        break;
    case 24:
        for (int x = 0; x < w; ++x) {
            out[3 * x] = row[3 * x + 2];
            out[3 * x + 1] = row[3 * x + 1];
            out[3 * x + 2] = row[3 * x];
        }
        break;
    default:
        for (int x = 0; x < w; ++x) {
            out[3 * x] = row[4 * x + 2];
            out[3 * x + 1] = row[4 * x + 1];
            out[3 * x + 2] = row[4 * x];
        }
        break;
    }
}

std::vector<uint8_t> TRdScreenView::toRgb() const
{
    int w = FWidth, h = FHeight;
    return toRgb(0, 0, w, h);
}

// Width and height are clipped and written back. For an image 100 wide, left −10 with width 30
// gives x0 = 0 and width 20; left 90 with width 30 gives x0 = 90 and width 10. Before any geometry
// the image is 0 × 0 and the result is empty.
std::vector<uint8_t> TRdScreenView::toRgb(int left, int top, int &width, int &height) const
{
    const int x0 = std::clamp(left, 0, FWidth), y0 = std::clamp(top, 0, FHeight);
    width = std::clamp(left + std::max(width, 0), x0, FWidth) - x0;
    height = std::clamp(top + std::max(height, 0), y0, FHeight) - y0;
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    if (FPath == Path::None || rgb.empty())
        return rgb;
    // The palette as sent, else the system one for the depth; entries past
    // the end of a short palette are black.
    uint8_t pal[4 * 256] = {};
    if (FPath == Path::Plain && (FBytes == 0 || FBytes == 1)) {
        // A sent palette needs at least its 4-byte header, else the default for the depth is used.
        // At most 1024 entry bytes are copied, so a 1028-byte palette fills all 256 entries.
        const QByteArray p = FPalette.size() >= 4 ? FPalette : (FBytes == 0 ? RdPalette4() : RdPalette8());
        std::memcpy(pal, p.constData() + 4, std::min<size_t>(sizeof pal, size_t(p.size()) - 4));
    }
    // Rows are converted whole; a part takes its columns from a row copy.
    std::vector<uint8_t> whole(width == FWidth ? 0 : size_t(FWidth) * 3);
    for (int y = 0; y < height; ++y) {
        // Bottom row first in the buffer, top row first in the output.
        const uint8_t *row = FBuffer.data() + size_t(FHeight - 1 - (y0 + y)) * FRowBytes;
        uint8_t *out = rgb.data() + size_t(y) * size_t(width) * 3;
        uint8_t *to = whole.empty() ? out : whole.data();
        if (FPath == Path::Plain)
            rgbRowPlain(row, to, pal);
        else
            rgbRowMirror(row, to);
        if (!whole.empty())
            std::memcpy(out, whole.data() + size_t(x0) * 3, size_t(width) * 3);
    }
    return rgb;
}
