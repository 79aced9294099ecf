// Single-stream decoder on hostile blocks, and encoder round trips.
// Input: 2 bytes destination size, 2 bytes signed offset, 1 mode byte, then
// the block (or, in round-trip mode, the two buffers to encode).
#include "desktop/rdCompress.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    const size_t dstSize = (size_t(data[0]) | size_t(data[1]) << 8) % 8192;
    const int64_t at = int16_t(uint16_t(data[2] | data[3] << 8));
    const uint8_t mode = data[4];
    data += 5;
    size -= 5;

    if (mode & 1) {
        // Exactly sized heap buffer: any stray write is caught.
        std::vector<uint8_t> dst(dstSize, 0xEE);
        RdDecompressTry(data, size, dst.data(), dst.size(), at);
        return 0;
    }
    // Round trip: first half is the reference, second half the new buffer.
    const size_t len = size / 2;
    if (len < 4)
        return 0;
    const uint8_t *ref = data, *src = data + len;
    std::vector<uint8_t> out(RdCompressBound(len));
    size_t n = RdCompressNormal(src, out.data(), len);
    if (n > 2 * len)
        std::abort();
    std::vector<uint8_t> buf(len, 0xFF);
    if (!RdDecompressTry(out.data(), n, buf.data(), len, 0) || std::memcmp(buf.data(), src, len) != 0)
        std::abort();
    n = RdCompressDelta(ref, src, out.data(), len);
    if (n > 2 * len || (n == 0) != (std::memcmp(ref, src, len) == 0))
        std::abort();
    buf.assign(ref, ref + len);
    if (!RdDecompressTry(out.data(), n, buf.data(), len, 0) || std::memcmp(buf.data(), src, len) != 0)
        std::abort();
    return 0;
}
