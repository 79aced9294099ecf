#pragma once
// The pixels of the desktop: geometry of the virtual screen and its monitors,
// and copies of rectangles of it.

#include "platform/PixelFormat.h"

#include <QList>
#include <QRect>

#include <cstddef>
#include <cstdint>

namespace platform {

struct ScreenGeometry {
    QRect virtualScreen;   // bounding box of all monitors
    QRect primary;         // the primary monitor (the whole screen when none is known)
    QList<QRect> monitors; // every monitor, the primary first
    int bitsPerPixel = 0;  // of the framebuffer as stored (24-bit colour usually 32)
    bool isValid() const { return !virtualScreen.isEmpty() && !primary.isEmpty() && bitsPerPixel > 0; }
};

// All calls come from one thread at a time (the capturing thread; the
// desktop host serialises them under its lock). Rectangles are in
// virtual-screen coordinates: QRect(x, y, width, height).
class ScreenSource
{
public:
    virtual ~ScreenSource() = default;

    // The geometry as of the last DesktopBackend::beginFrame. Invalid (see
    // isValid) when the desktop cannot be reached.
    virtual ScreenGeometry geometry() const = 0;

    // The format in which the framebuffer keeps its pixels (Bgrx32 or
    // Rgb565): grabs in it need no conversion.
    virtual PixelFormat nativeFormat() const = 0;

    // Copies rect into the caller's buffer: row r of the rectangle (r = 0 at
    // its top) goes to dst + r × stride, rowBytes(format, width) bytes each;
    // a negative stride writes the rows bottom-up. table is required for the
    // indexed formats and maps colours to palette entries. withOverlays asks
    // for windows that the system composites over the desktop
    // (translucent or layered windows) to be in the copy.
    // rect must lie inside geometry().virtualScreen and not be empty.
    // Returns false, leaving dst partly written, when the copy failed (the
    // screen changed under it, the desktop went away); error() tells why.
    virtual bool grab(const QRect &rect, PixelFormat format, const ColorTable *table, uint8_t *dst,
                      ptrdiff_t stride, bool withOverlays) = 0;
};

} // namespace platform
