#pragma once
// zlib streams (RFC 1950) as the message bodies and portal payloads carry
// them. Readers accept any level, stored blocks included, so a sender may
// choose how hard to try.
#include <QByteArray>

namespace rdzlib {

// True when the bytes are spread so evenly over all 256 values (more than
// 7.5 bits per byte) that deflate cannot win anything worth its time:
// already packed or enciphered data, such as most file contents.
bool looksIncompressible(const char *data, qsizetype size);
inline bool looksIncompressible(const QByteArray &data) { return looksIncompressible(data.constData(), data.size()); }

// One zlib stream of in at the zlib level (-1 to 9); empty on failure.
QByteArray compress(const QByteArray &in, int level);

// The same, but bytes that look incompressible go out in stored blocks:
// still one valid stream, at the cost of a copy.
QByteArray compressAdaptive(const QByteArray &in, int level);

}  // namespace rdzlib
