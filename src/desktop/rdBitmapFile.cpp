/*
 * Builds a complete BMP file in memory from pixel rows given top row first. put16 and put32 write
 * the header fields little-endian at their fixed offsets in the 14-byte file header and 40-byte
 * info header. A colour table (4 and 8 bits) or three bit-field masks (16 bits) follows. The rows
 * come last, in reverse order, each padded to a multiple of four bytes.
 */
#include "desktop/rdBitmapFile.h"

#include <cstring>

namespace {

void put16(QByteArray &b, int at, uint32_t v)
{
    b[at] = char(v & 0xFF);
    b[at + 1] = char((v >> 8) & 0xFF);
}

void put32(QByteArray &b, int at, uint32_t v)
{
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

} // namespace

QByteArray RdBitmapFile(const uint8_t *pixels, int width, int height, size_t rowBytes, int bitsPerPixel,
                        const QByteArray &palette)
{
    const int colours = bitsPerPixel == 4 ? 16 : bitsPerPixel == 8 ? 256 : 0;
    const int extra = colours ? colours * 4 : bitsPerPixel == 16 ? 12 : 0; // colour table or bit-field masks
    // Rows are padded to whole 32-bit words: width 5 at 4 bits gives (20 + 31) / 32 × 4 = 4 bytes,
    // and width 10 at 16 bits gives 20.
    const int fileRow = ((width * bitsPerPixel + 31) / 32) * 4;
    const int headers = 14 + 40 + extra;
    QByteArray b(headers + fileRow * height, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, uint32_t(b.size()));
    put32(b, 10, uint32_t(headers));
    put32(b, 14, 40);
    put32(b, 18, uint32_t(width));
    put32(b, 22, uint32_t(height)); // positive: bottom-up
    put16(b, 26, 1);
    put16(b, 28, uint32_t(bitsPerPixel));
    put32(b, 30, bitsPerPixel == 16 ? 3 : 0); // BI_BITFIELDS or BI_RGB
    put32(b, 34, uint32_t(fileRow * height));
    put32(b, 46, uint32_t(colours));
    // Palette entries start 4 bytes into the structure; a palette too short for all entries stops
    // the loop early, leaving the rest of the table zero.
    if (colours) {
        // The palette structure holds red, green, blue, flags; the file blue, green, red, 0.
        for (int i = 0; i < colours && 4 + 4 * i + 2 < palette.size(); ++i) {
            b[54 + 4 * i] = palette[4 + 4 * i + 2];
            b[55 + 4 * i] = palette[4 + 4 * i + 1];
            b[56 + 4 * i] = palette[4 + 4 * i];
        }
    } else if (bitsPerPixel == 16) {
        put32(b, 54, 0xF800);
        put32(b, 58, 0x07E0);
        put32(b, 62, 0x001F);
    }
    // Only min(rowBytes, fileRow) bytes per row are copied: longer source rows are cut, and
    // padding or any shortfall stays zero from the initial fill.
    const size_t copy = std::min(rowBytes, size_t(fileRow));
    // Source row y lands at file row height − 1 − y, so the top row is stored last, as the
    // positive height requires.
    for (int y = 0; y < height; ++y)
        std::memcpy(b.data() + headers + size_t(height - 1 - y) * size_t(fileRow), pixels + size_t(y) * rowBytes, copy);
    return b;
}
