#pragma once
// The plain capture path: the captured area is cut into horizontal blocks,
// each block is copied from the screen, compared with what the viewers
// hold, and the changes are encoded in the single-stream format. When the
// desktop reports changed rectangles, blocks it reports unchanged since
// they were last copied are not copied again: they would compare equal, so
// the records are the same as with a copy of every block.
//
// The image the viewers rebuild is one buffer of Height × R bytes (R = Width
// × Bytes, Width / 2 at 4 bits), bottom row first and without row padding;
// a block's "at" is its byte offset in that buffer.

#include "platform/DesktopBackend.h"

#include <QByteArray>
#include <QMutex>
#include <QRect>

#include <cstdint>
#include <memory>
#include <vector>

class TRdRecord;

// Nearest-colour tables of the two palettes (RdPalette8, RdPalette4).
const platform::ColorTable &RdColorTable8();
const platform::ColorTable &RdColorTable4();

// Raster operation flags of the capture mask.
constexpr uint32_t RdSrcCopy = 0x00CC0020;
constexpr uint32_t RdCaptureBlt = 0x40000000; // windows composited over the desktop are captured

class TRdScreenEncoder
{
public:
    // The backend outlives the encoder; all calls come from one thread at a
    // time (the desktop host's lock).
    explicit TRdScreenEncoder(platform::DesktopBackend &backend);
    ~TRdScreenEncoder();
    TRdScreenEncoder(const TRdScreenEncoder &) = delete;
    TRdScreenEncoder &operator=(const TRdScreenEncoder &) = delete;

    // Capture area and colour choices; read at the next set-up.
    void setFullScreen(bool v) { FFullScreen = v; }
    void setFixedRegion(const QRect &r) { FFixedRegion = r; }
    void setMultiMon(bool v) { FMultiMon = v; }
    void setReduce16bit(uint32_t v) { FReduce16bit = v; }
    void setReduce32bit(uint32_t v) { FReduce32bit = v; }
    void setCaptureMask(uint32_t v) { FCaptureMask = v; }

    // Stores the limits (bytes per pixel: 0 = 4 bits, 1, 2 or 4; blocks;
    // bytes per frame, 0 = none) and forgets the geometry, so the next
    // capture sets up anew.
    void Setup(int BPPLimit, int MaxBlockCount, int MaxTotalSize);

    // Grabs and encodes changed blocks. True when the geometry was set up
    // anew and the result holds "res". Initial forces a set-up. SleepTime
    // (ms) is slept after each block visited.
    bool Capture(unsigned SleepTime, bool Initial);

    // The record of the last Capture ("res", "pal", "scr"), none when
    // nothing changed. Owned by the encoder until the next Capture.
    TRdRecord *GetScreenData() const { return FScreenData.get(); }
    // The whole image the viewers hold, as a record with "res", "pal" and
    // "scr" (normal blocks). Computed once per capture, on first request;
    // none before the first set-up.
    TRdRecord *GetInitialScreenData();

    // Geometry of the last set-up (zero before).
    int CaptureLeft() const { return FCaptureLeft; }
    int CaptureTop() const { return FCaptureTop; }
    int CaptureWidth() const { return FCaptureWidth; }
    int CaptureHeight() const { return FCaptureHeight; }
    int ScreenLeft() const { return FScreenLeft; }
    int ScreenTop() const { return FScreenTop; }
    int ScreenWidth() const { return FScreenWidth; }
    int ScreenHeight() const { return FScreenHeight; }
    int ScreenBPP() const { return int(FScreenBPP); }
    int BytesPerPixel() const { return FBytesPerPixel; }
    int BlockCount() const { return FBlockCount; }
    int BlockHeight() const { return FBlockHeight; }
    int LastBlockHeight() const { return FLastBlockHeight; }
    int BPPWidth() const { return FBPPWidth; }
    bool ScreenInfoChanged() const { return FScreenInfoChanged; }

    // The screen rectangle the capture takes its area from: the virtual
    // screen with all monitors, else the primary monitor.
    static QRect screenRect(const platform::ScreenGeometry &g, bool multiMon);

private:
    bool screenChanged(const platform::ScreenGeometry &g) const;
    bool setUp(const platform::ScreenGeometry &g);
    void release();
    platform::PixelFormat format() const;
    const platform::ColorTable *table() const;
    bool grabBlock(int b, uint8_t *into);
    void markChanged();
    void stopDamage();
    int blockRows(int b) const { return b == FBlockCount - 1 ? FLastBlockHeight : FBlockHeight; }
    int64_t blockAt(int b) const;

    platform::DesktopBackend &FBackend;
    QMutex CS; // guards the images during set-up and release

    std::vector<uint8_t> FTmpImage, FTmpLastImage; // scratch blocks
    std::vector<uint8_t> FTmpStorage;              // 2 × block size
    int FAllBlockSize = 0, FBlockSize = 0, FLastBlockSize = 0;
    int FBlockWidth = 0, FBlockHeight = 0, FLastBlockHeight = 0;
    uint8_t FBytesPerPixel = 0;
    int FBlockCount = 0;
    int FCaptureWidth = 0, FCaptureHeight = 0, FCaptureLeft = 0, FCaptureTop = 0;
    int FScreenWidth = 0, FScreenHeight = 0, FScreenLeft = 0, FScreenTop = 0;
    uint32_t FScreenBPP = 0;
    int FBPPWidth = 0;
    int FBPPLimit = 4, FMaxTotalSize = 0, FMaxBlockCount = 1;
    std::vector<std::vector<uint8_t>> FImages; // what the viewers hold, per block
    std::vector<bool> FMarked; // block may differ from what the viewers hold
    bool FDamageStarted = false;
    std::vector<QRect> FDamageRects;
    std::unique_ptr<TRdRecord> FScreenData, FInitialScreenData;
    bool FInitialDone = false;
    bool FNewScreenPalette = false;
    QByteArray FScreenPalette;
    bool FScreenInfoChanged = false;
    bool FScreenGrabBroken = false;
    int FScreenGrabFrom = 0;
    bool FFullScreen = true;
    QRect FFixedRegion;
    uint32_t FReduce16bit = 0, FReduce32bit = 0, FCaptureMask = RdSrcCopy;
    bool FMultiMon = false;
    bool FSetUp = false;
    bool FResPending = false; // "res" not sent since the last set-up
};
