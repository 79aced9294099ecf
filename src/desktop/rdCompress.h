#pragma once
// Run-length codec of the screen data: runs of equal 32-bit words (dwords),
// literal stretches and skips over unchanged words, in two packings:
//  - single stream (plain capture path): tags, counts, values and literal
//    words interleaved in one byte string;
//  - two-stream line (mirror path): a 5-byte header (type, codes length,
//    data length), then all tags and counts, then all values and literals.
// Both are applied in place to the receiver's image at a byte offset.
// All multi-byte numbers are little-endian.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

// Raised when a token would read past its input or write or skip past the
// end of the destination.
class ERdAssertionFailure : public std::runtime_error {
public:
    ERdAssertionFailure() : std::runtime_error("Assertion failure") {}
};

// ---- Single stream ---------------------------------------------------------

// Output space that no input of len bytes can exceed (the host keeps
// 2 × block size; the few extra bytes cover inputs shorter than 8 bytes).
constexpr size_t RdCompressBound(size_t len) { return 2 * len + 8; }

// Normal block: runs and literals of src. Returns the output length.
size_t RdCompressNormal(const uint8_t *src, uint8_t *dst, size_t len);

// Delta block of src against ref. Returns the output length, 0 when the two
// are equal.
size_t RdCompressDelta(const uint8_t *ref, const uint8_t *src, uint8_t *dst, size_t len);

// Applies a single-stream block to dst at byte offset at. Tokens before a
// faulty one stay applied; nothing outside dst[0, dstSize) is touched.
bool RdDecompressTry(const uint8_t *in, size_t inLen, uint8_t *dst, size_t dstSize, int64_t at) noexcept;
// Same, raising ERdAssertionFailure on a faulty token.
void RdDecompress(const uint8_t *in, size_t inLen, uint8_t *dst, size_t dstSize, int64_t at);

// ---- Two-stream lines ------------------------------------------------------

constexpr size_t RdLineMaxLength = 65535;      // bytes of one line segment
constexpr size_t RdLineBufferSize = 128 * 1024; // per codes / data buffer
constexpr size_t RdLineHeaderSize = 5;
constexpr uint8_t RdLineNormalType = 0;
constexpr uint8_t RdLineDeltaType = 3;

// Type 0 (normal) line of src; len at most RdLineMaxLength.
void RdLineEncodeNormal(const uint8_t *src, uint8_t *data, uint8_t *codes, size_t len,
                        size_t &dataLen, size_t &codesLen);
// Type 3 (delta) line of src against ref; an empty data part means no change.
void RdLineEncodeDelta(const uint8_t *ref, const uint8_t *src, uint8_t *data, uint8_t *codes,
                       size_t len, size_t &dataLen, size_t &codesLen);

// Apply the codes and data of one line to dst at byte offset `offset`.
bool RdLineDecodeDeltaTry(const uint8_t *data, size_t dataLen, const uint8_t *codes, size_t codesLen,
                          uint8_t *dst, size_t dstSize, int64_t offset) noexcept;
bool RdLineDecodeNormalTry(const uint8_t *data, size_t dataLen, const uint8_t *codes, size_t codesLen,
                           uint8_t *dst, size_t dstSize, int64_t offset) noexcept;
void RdLineDecodeDelta(const uint8_t *data, size_t dataLen, const uint8_t *codes, size_t codesLen,
                       uint8_t *dst, size_t dstSize, int64_t offset);

// Writes the packed line (header, codes, data) to out; returns its length.
size_t RdLinePack(uint8_t *out, uint8_t type, const uint8_t *codes, size_t codesLen,
                  const uint8_t *data, size_t dataLen);
// Applies one packed line (type 0 or 3, lengths exactly filling lineLen).
bool RdLineApplyTry(const uint8_t *line, size_t lineLen, uint8_t *dst, size_t dstSize, int64_t at) noexcept;
void RdLineApply(const uint8_t *line, size_t lineLen, uint8_t *dst, size_t dstSize, int64_t at);

// ---- Colour helpers --------------------------------------------------------

// ANDs every whole dword with mask; trailing bytes are left alone.
void RdAndMask(uint8_t *buf, size_t len, uint32_t mask);
// Collapses dwords that match the start of their stretch under mask into
// the colour of that start.
void RdSimilarMerge(uint8_t *buf, size_t len, uint32_t mask);

// ---- Mirror-path line encoders ---------------------------------------------
// out receives a packed line (at most 5 + 2 × RdLineBufferSize bytes).
// firstPass is cleared when the line went out in full colour and stays set
// when it went out reduced. With update the reference is brought in step with
// what was sent. At most one of simMask and andMask is non-zero.

size_t RdLineNormal(uint8_t *ref, const uint8_t *src, uint8_t *out, bool update, size_t len,
                    int percent, bool &firstPass, uint32_t simMask, uint32_t andMask);
// Returns 0 when nothing has to be sent.
size_t RdLineDelta(uint8_t *ref, const uint8_t *src, uint8_t *out, bool update, size_t len,
                   int percent, bool &firstPass, uint32_t simMask, uint32_t andMask);
