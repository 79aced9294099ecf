// Two-stream line decoder on hostile lines, and the line encoders (plain
// and mirror-path) in step with the receiver.
// Input: 2 bytes destination size, 2 bytes signed offset, 1 mode byte, then
// the packed line (or the two buffers to encode).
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
        std::vector<uint8_t> dst(dstSize, 0xEE);
        RdLineApplyTry(data, size, dst.data(), dst.size(), at);
        return 0;
    }
    const size_t len = std::min(size / 2, RdLineMaxLength);
    if (len < 4)
        return 0;
    std::vector<uint8_t> ref(data, data + len);
    const uint8_t *src = data + len;
    static std::vector<uint8_t> out(RdLineHeaderSize + 2 * RdLineBufferSize);

    // Mirror-path encoders: the receiver applying what was sent must end
    // with the host's updated reference.
    const int percent = (mode >> 1) % 4 == 0 ? 0 : int((mode >> 3) % 100);
    bool firstPass = mode & 2;
    const uint32_t sim = (mode & 4) ? 0x00F0F0F0u : 0;
    const uint32_t andm = !sim && (mode & 8) ? 0x00F8FCF8u : 0;
    std::vector<uint8_t> receiver = ref;
    const size_t n = (mode & 0x80) ? RdLineNormal(ref.data(), src, out.data(), true, len, percent, firstPass, sim, andm)
                                   : RdLineDelta(ref.data(), src, out.data(), true, len, percent, firstPass, sim, andm);
    if (n && !RdLineApplyTry(out.data(), n, receiver.data(), len, 0))
        std::abort();
    if (receiver != ref)
        std::abort();
    if (n && !firstPass && std::memcmp(receiver.data(), src, len) != 0)
        std::abort();
    return 0;
}
