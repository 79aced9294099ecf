/*
 * Produces single zlib streams with compress2, and first estimates the Shannon entropy of the
 * input's byte histogram so that data near eight bits per byte is sent at level zero rather than
 * deflated.
 */
#include "rdZlib.h"

#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdint>

namespace rdzlib {

bool looksIncompressible(const char *data, qsizetype size)
{
    // Short inputs have too few samples for the estimate, and cost little.
    if (size < 1024)
        return false;
    // Four interleaved tables keep the counting off one dependency chain.
    std::array<std::array<uint32_t, 256>, 4> counts{};
    const auto *p = reinterpret_cast<const uint8_t *>(data);
    qsizetype i = 0;
    for (; i + 4 <= size; i += 4) {
        ++counts[0][p[i]];
        ++counts[1][p[i + 1]];
        ++counts[2][p[i + 2]];
        ++counts[3][p[i + 3]];
    }
    // Handles the last one to three bytes when the size is not a multiple of four.
    for (; i < size; ++i)
        ++counts[0][p[i]];
    double bits = 0;
    const double n = double(size);
    // Sums the entropy −Σ q·log2 q. For example, all 256 values equally often gives 8 bits, and a
    // single repeated byte gives 0.
    for (int b = 0; b < 256; ++b) {
        const uint32_t c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
        if (c) {
            const double q = double(c) / n;
            bits -= q * std::log2(q);
        }
    }
    return bits > 7.5;
}

QByteArray compress(const QByteArray &in, int level)
{
    // compressBound is the worst-case output size, so one compress2 call always has enough room.
    // len then holds the real size.
    uLongf len = compressBound(uLong(in.size()));
    QByteArray out(qsizetype(len), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef *>(out.data()), &len, reinterpret_cast<const Bytef *>(in.constData()),
                  uLong(in.size()), level)
        != Z_OK)
        return QByteArray();
    out.truncate(qsizetype(len));
    return out;
}

QByteArray compressAdaptive(const QByteArray &in, int level)
{
    return compress(in, looksIncompressible(in) ? Z_NO_COMPRESSION : level);
}

}  // namespace rdzlib
