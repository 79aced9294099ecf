#pragma once
// Windows bitmap (BMP) files of small images, as the pointer record carries
// its custom shapes: bottom-up rows padded to 4 bytes, a colour table at 4
// and 8 bits, 5-6-5 bit fields at 16 bits.
#include <QByteArray>

#include <cstdint>

// pixels: width × height rows top first, in the layout of bits per pixel
// (4: index nibbles high first, 8: indices, 16: 5-6-5 little-endian, 32:
// blue, green, red, x), each row rowBytes long. palette: the 1028-byte
// palette structure, used at 4 and 8 bits.
QByteArray RdBitmapFile(const uint8_t *pixels, int width, int height, size_t rowBytes, int bitsPerPixel,
                        const QByteArray &palette);
