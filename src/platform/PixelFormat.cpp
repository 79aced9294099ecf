/*
 * Converts rows of 32-bit blue-green-red-x pixels to smaller formats. For the indexed formats it
 * builds a palette lookup: a table of 65536 cells over the 5-6-5 colour cube, filled once in the
 * constructor by nearest-entry search. After that, each pixel costs one array read.
 */
#include "platform/PixelFormat.h"

#include <cstring>
#include <stdexcept>

namespace platform {

int bitsPerPixel(PixelFormat format)
{
    switch (format) {
    case PixelFormat::Indexed4: return 4;
    case PixelFormat::Indexed8: return 8;
    case PixelFormat::Rgb565: return 16;
    case PixelFormat::Bgrx32: return 32;
    }
    // Reached only for a value outside the enum, which is treated as 32 bits.
    return 32;
}

size_t rowBytes(PixelFormat format, int width)
{
    const size_t w = width > 0 ? size_t(width) : 0;
    // At 4 bits an odd width rounds down: width 5 gives 2 bytes. A negative width gives 0.
    return format == PixelFormat::Indexed4 ? w / 2 : w * size_t(bitsPerPixel(format) / 8);
}

ColorTable::ColorTable(const std::vector<uint32_t> &entries)
    : FEntries(entries), FLookup(65536)
{
    if (entries.empty() || entries.size() > 256)
        throw std::invalid_argument("ColorTable: 1 to 256 entries");
    // Cell 0xF800 (red 31, green 0, blue 0) has the centre red 252, green 2, blue 4. The cost is
    // up to 256 × 65536 distance checks, paid once.
    for (unsigned cell = 0; cell < 65536; ++cell) {
        // Centre of the cell, in 8-bit channels.
        const int r = int(((cell >> 11) << 3) | 4), g = int((((cell >> 5) & 0x3F) << 2) | 2), b = int(((cell & 0x1F) << 3) | 4);
        int best = 0, bestDist = 1 << 30;
        for (size_t i = 0; i < FEntries.size(); ++i) {
            const int er = int(FEntries[i] >> 16 & 0xFF) - r, eg = int(FEntries[i] >> 8 & 0xFF) - g, eb = int(FEntries[i] & 0xFF) - b;
            const int d = er * er + eg * eg + eb * eb;
            // The comparison is strictly less, which keeps the lowest index among equally near
            // entries.
            if (d < bestDist) {
                bestDist = d;
                best = int(i);
            }
        }
        FLookup[cell] = uint8_t(best);
    }
}

void convertRow(const uint8_t *in, int width, PixelFormat format, const ColorTable *table, uint8_t *out)
{
    switch (format) {
    case PixelFormat::Bgrx32:
        for (int x = 0; x < width; ++x) {
            // Copies blue, green and red, and writes the fourth byte as 0.
            std::memcpy(out + 4 * x, in + 4 * x, 3);
            out[4 * x + 3] = 0;
        }
        break;
    case PixelFormat::Rgb565:
        for (int x = 0; x < width; ++x) {
            const unsigned b = in[4 * x], g = in[4 * x + 1], r = in[4 * x + 2];
            // For example, red 255, green 128, blue 0 gives 0xFC00 (31<<11 | 32<<5), stored low
            // byte first.
            const unsigned v = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
            out[2 * x] = uint8_t(v);
            out[2 * x + 1] = uint8_t(v >> 8);
        }
        break;
    case PixelFormat::Indexed8: {
        // Desktops are mostly runs of one colour: a pixel like the one
        // before it takes its index without a lookup.
        uint32_t last = 0;
        // Seeded with the index of pixel value 0, so a row starting with that value needs no
        // lookup; an empty row never touches the table.
        uint8_t idx = width > 0 ? table->index(last) : 0;
        for (int x = 0; x < width; ++x) {
            uint32_t v;
            std::memcpy(&v, in + 4 * x, 4);
            if (v != last) {
                last = v;
                idx = table->index(v);
            }
            out[x] = idx;
        }
        break;
    }
    case PixelFormat::Indexed4:
        // Works in pairs, so with an odd width the last pixel is left out, matching rowBytes.
        for (int x = 0; x + 1 < width; x += 2) {
            uint32_t a, b;
            std::memcpy(&a, in + 4 * x, 4);
            std::memcpy(&b, in + 4 * x + 4, 4);
            // The first pixel's index is shifted into the high nibble and the second is masked
            // into the low one.
            out[x / 2] = uint8_t(table->index(a) << 4 | (table->index(b) & 0x0F));
        }
        break;
    }
}

} // namespace platform
