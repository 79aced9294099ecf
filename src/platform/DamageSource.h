#pragma once
// Which parts of the desktop changed: the system reports rectangles as
// windows draw, so a capture copies and compares only those.

#include <QRect>

#include <vector>

namespace platform {

// All calls come from one thread at a time (the capturing thread).
class DamageSource
{
public:
    virtual ~DamageSource() = default;

    // Starts recording changes from now on. Returns false when this desktop
    // cannot report them; callers then compare pixels instead.
    virtual bool start() = 0;
    // Stops recording; read() returns nothing until the next start().
    virtual void stop() = 0;
    virtual bool isActive() const = 0;

    // Appends the rectangles changed since the previous read (or start) to
    // out, in virtual-screen coordinates. They may overlap and may lie
    // partly or wholly outside the screen; callers clip. Returns false when
    // the record of changes was lost (event overflow, the screen was
    // reconfigured): everything must then be taken as changed.
    virtual bool read(std::vector<QRect> &out) = 0;
};

} // namespace platform
