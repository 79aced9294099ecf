#pragma once
// The viewer's side of the screen stream: the receiver's copy of the host's
// image, rebuilt from screen records, and its conversion to RGB.
//
// Plain path: one buffer of Height × R bytes (R = Width × Bytes, Width / 2
// at 4 bits), bottom row first; single-stream blocks apply at byte offset
// "at". Mirror path: the back buffer in the driver's pixel format, bottom
// row first as well; two-stream lines apply at "at" counted from the start
// of the top row (x × bytes-per-pixel − y × row bytes).
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

class TRdRecord;

// The 1028-byte palette structures (version $0300, entry count, 256 entries
// of red, green, blue, flags) of 8-bit and 4-bit images.
QByteArray RdPalette8();
QByteArray RdPalette4();

// A screen record the viewer cannot apply (bad geometry, a block or line
// outside the image, a malformed field).
class ERdScreenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TRdScreenView {
public:
    enum class Path { None, Plain, Mirror };

    // Largest image accepted from a peer.
    static constexpr int MaxSide = 32767;
    static constexpr size_t DefaultMaxBufferBytes = size_t(256) << 20;
    void setMaxBufferBytes(size_t n) { FMaxBufferBytes = n; }

    // New geometry: the buffer is re-created filled with white.
    // Plain path: bytes is 0 (4 bits), 1, 2 or 4; bits is informational.
    void setPlainGeometry(int width, int height, int bits, int bytes);
    // Mirror path: the pixel format comes from bits (16: 5-6-5, 15: 5-5-5,
    // 24: BGR, 32 and anything else: BGRX; 1 and 4 packed).
    void setMirrorGeometry(int width, int height, int bits, int bytes);
    // The 1028-byte palette of a plain 4-bit or 8-bit image.
    void setPalette(const QByteArray &pal);

    // Single-stream block (plain path) at byte offset at. Throws
    // ERdScreenError when it does not fit; blocks before stay applied.
    void applyBlock(int64_t at, const uint8_t *data, size_t len);
    // Packed two-stream line (mirror path) at "at" relative to the top row.
    void applyLine(int64_t at, const uint8_t *line, size_t len);

    // Applies one screen record of either path: "res" first (new white
    // buffer), then "pal", then the blocks of "scr" or the lines of "pu"/"di"
    // with their "at". Throws ERdScreenError (or the value model's errors
    // for malformed fields).
    void applyRecord(TRdRecord &rec);
    // Same from the record's code text.
    void applyCode(const QByteArray &code);

    Path path() const { return FPath; }
    int width() const { return FWidth; }
    int height() const { return FHeight; }
    int bits() const { return FBits; }
    int bytes() const { return FBytes; }
    size_t rowBytes() const { return FRowBytes; }
    const std::vector<uint8_t> &buffer() const { return FBuffer; }
    std::vector<uint8_t> &buffer() { return FBuffer; }
    const QByteArray &palette() const { return FPalette; }

    // The image as RGB, 3 bytes per pixel, top row first, no row padding.
    std::vector<uint8_t> toRgb() const;
    // The same for a part of the image; the part is first clipped to the
    // image, whose size then gives the layout.
    std::vector<uint8_t> toRgb(int left, int top, int &width, int &height) const;

private:
    void allocate(Path path, int width, int height, int bits, int bytes, size_t rowBytes);
    void fillWhite();
    void rgbRowPlain(const uint8_t *row, uint8_t *out, const uint8_t *pal) const;
    void rgbRowMirror(const uint8_t *row, uint8_t *out) const;

    size_t FMaxBufferBytes = DefaultMaxBufferBytes;
    Path FPath = Path::None;
    int FWidth = 0;
    int FHeight = 0;
    int FBits = 0;
    int FBytes = 0;
    size_t FRowBytes = 0;
    QByteArray FPalette;
    std::vector<uint8_t> FBuffer;
};
