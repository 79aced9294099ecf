#pragma once
// The mouse pointer: where it is, whether it is shown, and its shape.

#include <QPoint>
#include <QSize>
#include <QString>

#include <cstdint>
#include <vector>

namespace platform {

struct PointerState {
    bool visible = false;
    QPoint position;        // virtual-screen coordinates
    uint64_t shapeId = 0;   // changes whenever the shape changes; equal ids, equal shapes
};

struct PointerShape {
    // -22 .. 0: one of the standard shapes (see standardPointerIndex);
    // 1: a custom shape given by image.
    int standard = 1;
    QPoint hotSpot;               // inside the image
    QSize size;                   // of image
    std::vector<uint32_t> argb;   // size.width() × size.height(), 0xAARRGGBB, not premultiplied, top row first
};

// Largest pointer image passed on; larger ones are cut to a window of this
// size around the hot spot.
constexpr int MaxPointerSide = 128;

// The standard index of a named pointer shape (X cursor and CSS names:
// "left_ptr" and "default" -2, "xterm" and "text" -4, "fleur" and "move"
// -22, ...), or 1 when the name is not a standard shape.
int standardPointerIndex(const QString &name);

// Cuts an oversized or inconsistent shape to at most MaxPointerSide on each
// side around its hot spot and clamps the hot spot into the image. Returns
// false when nothing usable is left (empty image, pixel count not matching
// the size).
bool clampPointerShape(PointerShape &shape);

// All calls come from one thread at a time (the capturing thread).
class PointerSource
{
public:
    virtual ~PointerSource() = default;

    // Current position, visibility and shape id. Returns false when the
    // system cannot tell; callers then treat the pointer as hidden.
    virtual bool state(PointerState &out) = 0;

    // The shape with out.shapeId as last returned by state(), already
    // passed through clampPointerShape. Returns false when it cannot be read.
    virtual bool shape(PointerShape &out) = 0;
};

} // namespace platform
