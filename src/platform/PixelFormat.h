#pragma once
// Pixel formats in which the desktop's pixels are handed to callers, and the
// conversion from the 32-bit form every backend reads first.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

enum class PixelFormat {
    Indexed4, // 4 bits per pixel, palette index, high nibble first
    Indexed8, // 8 bits per pixel, palette index
    Rgb565,   // 16 bits little-endian: red 5 (highest), green 6, blue 5
    Bgrx32,   // blue, green, red, one byte ignored (written as 0)
};

int bitsPerPixel(PixelFormat format);
// Bytes of one row of width pixels, unaligned (width / 2 at 4 bits).
size_t rowBytes(PixelFormat format, int width);

// Maps colours to the nearest entry of a palette (squared distance in RGB,
// lowest index on a tie), through a table over the 5-6-5 colour cube: a
// colour is mapped as the centre of its 5-6-5 cell. Immutable, so one table
// may serve several threads.
class ColorTable
{
public:
    // entries: 0xRRGGBB, 1 to 256 of them.
    explicit ColorTable(const std::vector<uint32_t> &entries);

    uint8_t index(uint32_t bgrx) const
    {
        const unsigned b = bgrx & 0xFF, g = (bgrx >> 8) & 0xFF, r = (bgrx >> 16) & 0xFF;
        return FLookup[(r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)];
    }
    uint32_t entry(int i) const { return FEntries[size_t(i)]; }
    int count() const { return int(FEntries.size()); }

private:
    std::vector<uint32_t> FEntries;
    std::vector<uint8_t> FLookup; // 65536 cells
};

// Converts one row of width 32-bit pixels (blue, green, red, x) to format.
// table is required for the indexed formats. At 4 bits an odd last pixel is
// dropped, as rowBytes rounds down.
void convertRow(const uint8_t *bgrx, int width, PixelFormat format, const ColorTable *table, uint8_t *out);

} // namespace platform
