#pragma once
// The damage-driven capture path. The system reports changed rectangles
// (on X11: XDamage); TVideoDriver pulls the changed pixels into its surface
// and packs changed line segments as two-stream lines against the back
// buffer (what the viewers hold); TGridUpdRegion collects the changed lines
// and decides which go out in a frame, in which interlaced order, and when
// lines first sent in reduced colour are sent again in full colour.
//
// Lines are counted from the top of the captured region; "at" of a line
// segment is y × DstStride + x × bytes per pixel relative to the back
// buffer's top row, with DstStride negative (rows bottom-up).

#include "platform/DesktopBackend.h"

#include <QByteArray>
#include <QRect>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class TRdRecord;
class TRdArray;

class TVideoDriver
{
public:
    // The backend outlives the driver; calls come from the capturing thread.
    explicit TVideoDriver(platform::DesktopBackend &backend);
    ~TVideoDriver();
    TVideoDriver(const TVideoDriver &) = delete;
    TVideoDriver &operator=(const TVideoDriver &) = delete;

    // The desktop can report changes at all.
    bool ExistMirrorDriver() const { return FBackend.damage() != nullptr; }
    bool IsMirrorDriverActive() const { return FActive; }
    // Starts recording changes and takes the surface format from the
    // screen. False when changes cannot be recorded.
    bool ActivateMirrorDriver();
    bool DeactivateMirrorDriver();

    int BytesPerPixel() const { return m_bytesPerPixel; }
    int BitsPerPixel() const { return m_bitsPerPixel; }

    // The captured region in virtual-screen coordinates; the surface is
    // sized to it (its contents are read anew by GrabAll).
    void SetRegion(const QRect &R);
    const QRect &Region() const { return FRegion; }
    int RowBytes() const { return m_bytesPerRow; }

    // Reads the rectangles changed since the last call, copies their pixels
    // into the surface and adds them to region. A lost record of changes
    // counts as a change of the whole region. False when the screen could
    // not be read (the region then still gets the rectangles).
    bool UpdateIncremental(class TUpdateRegionBase &region);
    // Copies the whole region into the surface.
    bool GrabAll();

    // Pack line y's segment [x1, x2) (pixels, relative to the region) from
    // the surface against the back buffer (line0 = its top row, DstStride
    // its signed row step), updating the back buffer. at receives the
    // segment's offset. FirstPass in: a reduced first pass may be sent;
    // out: still set when the line went out reduced. Empty when nothing
    // has to be sent. A segment longer than one line can carry is sent in
    // pieces, appended to lines/ats.
    void DeltaCompressLine(int y, int x1, int x2, int DstStride, uint8_t *line0, bool &FirstPass,
                           TRdArray &lines, TRdArray &ats, qint64 &total);
    void NormalCompressLine(int y, int DstStride, uint8_t *line0, bool &FirstPass, TRdArray &lines, TRdArray &ats,
                            qint64 &total);
    // The back buffer's line as it is (full image requests).
    void OldCompressLine(int y, int DstStride, uint8_t *line0, TRdArray &lines, TRdArray &ats);

    // Colour settings (see TRdScreenCapture).
    uint32_t FLowReduce16bit = 0, FLowReduce32bit = 0, FReduce16bit = 0, FReduce32bit = 0;
    bool FMultiMon = false, FLowReduceColors = false;
    int FLowReduceColorPercent = 0;
    uint8_t FLowReduceType = 0; // 0 AND mask, 1 similarity merge

private:
    enum class Kind { Delta, Normal, Old };
    void pack(Kind kind, int y, int x1, int x2, int DstStride, uint8_t *line0, bool &FirstPass, TRdArray &lines,
              TRdArray &ats, qint64 *total);
    bool pull(const QRect &r);

    platform::DesktopBackend &FBackend;
    bool FActive = false;
    QRect FRegion;
    std::vector<uint8_t> FSurface; // the region's current pixels, top row first
    std::vector<uint8_t> tempbuffer, tempbuffer2;
    std::vector<QRect> FRects;
    std::vector<QRect> FRetry; // changed, but their pixels could not be pulled yet
    uint8_t m_bitsPerPixel = 0, m_bytesPerPixel = 0;
    int m_bytesPerRow = 0;
    platform::PixelFormat FFormat = platform::PixelFormat::Bgrx32;
};

class TUpdateRegionBase
{
public:
    virtual ~TUpdateRegionBase() = default;
    // A rectangle changed (virtual-screen coordinates, any values).
    virtual void AddRect(const QRect &) {}
    // A new frame's rectangles follow.
    virtual void StartAdd() {}
};

class TGridUpdRegion : public TUpdateRegionBase
{
public:
    static constexpr int MaxLines = 8192;
    // Milliseconds of a monotonic clock; tests pass their own.
    using Clock = std::function<uint32_t()>;

    explicit TGridUpdRegion(Clock clock = {});

    void Flush();
    void SetScrRect(const QRect &R);
    void StartAdd() override;
    void AddRect(const QRect &R) override;

    // Each fills rec's "pu" or "di" with its "at" and returns true, or
    // leaves rec alone and returns false when no line produced output.
    // Every changed line (a full grab).
    bool CaptureRgnNormal(TVideoDriver &drv, int DstStride, uint8_t *line0, TRdRecord &rec);
    // Changed lines as the interlace order and byte budget allow, then due
    // refinements.
    bool CaptureRgnDelta(TVideoDriver &drv, int DstStride, uint8_t *line0, TRdRecord &rec);
    // The back buffer as it is, every line.
    bool CaptureRgnOld(TVideoDriver &drv, int DstStride, uint8_t *line0, TRdRecord &rec);

    // Settings, taken at the first full grab.
    int FScanStep = 1, FScanStep2 = 1; // 1 .. 12
    int FScan2Delay = 0;               // ms
    uint32_t FMaxSize = 0;             // bytes per frame, 0 = one sweep

    bool HaveLines = false, HaveLines2 = false;
    const QRect &ScrRect() const { return FScrRect; }

    // Line state, for tests: the pending change range, x2 = 0 when none.
    int changeX1(int y) const { return FLines[size_t(y)].x1; }
    int changeX2(int y) const { return FLines[size_t(y)].x2; }
    int refineState(int y) const { return FLines[size_t(y)].state; }

private:
    struct Line {
        uint16_t x1 = 0, x2 = 0; // first table: changed range
        bool changed = false;
        uint16_t r1 = 0, r2 = 0; // second table: refinement range
        uint8_t state = 0;       // 0 none, 1 whole range, 2 outside the current change
        uint16_t c1 = 0, c2 = 0; // state 2: the change it stays outside of
        uint32_t time = 0;       // when first sent reduced
        bool reduced = false;    // LinesM: went out reduced in this frame
    };
    uint32_t now() const { return FClock(); }
    // A line sent reduced: its changed range joins its refinement range.
    static void awaitRefinement(Line &ln, uint32_t t);
    void extendRefinement(int top, int bottom, uint32_t t);
    static int passOf(int step, int index);
    static bool older(uint32_t t, uint32_t threshold) { return int32_t(threshold - t) > 0; }

    Clock FClock;
    QRect FScrRect;
    std::vector<Line> FLines;
    uint32_t LinesTimeStart = 0;
    int FTop = 0, FBottom = -1, FTop2 = 0, FBottom2 = -1;
    int ScanPass = 0, ScanPass2 = 0; // index into the pass order
    bool FStarted = false;
    int FX1 = 0, FX2 = 0, FY1 = 0, FY2 = 0;
};
