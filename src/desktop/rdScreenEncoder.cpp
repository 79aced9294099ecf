/*
 * Turns the screen into compressed block records for the plain path. Setup stores the limits and
 * frees all state. Capture reads the geometry and sets up again when it changed. It then asks the
 * damage source which blocks changed and grabs those into scratch buffers. Each is compressed
 * whole after a set-up, or else against the copy the viewers hold, and the fresh pixels are
 * swapped in. The output carries "res" and the palette once per set-up, plus a "scr" array of
 * blocks with byte offsets. GetInitialScreenData packs every stored block whole. release and setUp
 * hold CS while they rebuild the buffers.
 */
#include "desktop/rdScreenEncoder.h"

#include "desktop/rdCompress.h"
#include "desktop/rdScreenView.h"
#include "rd/rdInfo.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Reads a palette blob: the entry count little-endian in bytes 2 and 3, then four bytes per entry.
// The first three bytes of each entry land in bits 16, 8 and 0; the fourth is skipped.
std::vector<uint32_t> paletteEntries(const QByteArray &pal)
{
    const int count = uint8_t(pal[2]) | uint8_t(pal[3]) << 8;
    std::vector<uint32_t> e(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        e[size_t(i)] = uint32_t(uint8_t(pal[4 + 4 * i])) << 16 | uint32_t(uint8_t(pal[5 + 4 * i])) << 8 | uint8_t(pal[6 + 4 * i]);
    return e;
}

void sleepMs(unsigned ms)
{
    if (ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// White as each pixel format stores it, which is also where a viewer starts.
void fillWhite(std::vector<uint8_t> &img, int bytes)
{
    if (bytes == 1) {
        std::fill(img.begin(), img.end(), uint8_t(215));
    } else if (bytes == 4) {
        for (size_t i = 0; i + 4 <= img.size(); i += 4) {
            img[i] = img[i + 1] = img[i + 2] = 0xFF;
            img[i + 3] = 0;
        }
    } else {
        std::fill(img.begin(), img.end(), uint8_t(0xFF));
    }
}

QByteArray bytesOf(const std::vector<uint8_t> &v, size_t n)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(n));
}

} // namespace

// Built once on first use from the matching palette and shared by every encoder; table() hands
// these to the grab for the indexed formats.
const platform::ColorTable &RdColorTable8()
{
    static const platform::ColorTable t(paletteEntries(RdPalette8()));
    return t;
}

const platform::ColorTable &RdColorTable4()
{
    static const platform::ColorTable t(paletteEntries(RdPalette4()));
    return t;
}

TRdScreenEncoder::TRdScreenEncoder(platform::DesktopBackend &backend)
    : FBackend(backend)
{
}

TRdScreenEncoder::~TRdScreenEncoder()
{
    release();
}

// Stops the damage source only when this encoder started it.
void TRdScreenEncoder::stopDamage()
{
    if (!FDamageStarted)
        return;
    FDamageStarted = false;
    if (platform::DamageSource *d = FBackend.damage())
        d->stop();
}

// With no damage source, after a (re)start or when reading fails, every block is marked. Otherwise
// each rectangle is clipped to the capture area and marks the blocks its rows span; e.g. block
// height 100, capture top 0, rows 150..320 mark blocks 1 to 3. Marks are cleared only by
// successful grabs in Capture.
void TRdScreenEncoder::markChanged()
{
    platform::DamageSource *d = FBackend.damage();
    const auto markAll = [this] { std::fill(FMarked.begin(), FMarked.end(), true); };
    if (!d) {
        FDamageStarted = false;
        markAll();
        return;
    }
    if (!FDamageStarted || !d->isActive()) {
        // Changes before the start are unknown.
        FDamageStarted = d->start();
        markAll();
        return;
    }
    FDamageRects.clear();
    if (!d->read(FDamageRects)) {
        markAll();
        return;
    }
    const QRect area(FCaptureLeft, FCaptureTop, FCaptureWidth, FCaptureHeight);
    for (const QRect &r : FDamageRects) {
        const QRect c = r.intersected(area);
        if (c.isEmpty())
            continue;
        const int first = (c.y() - FCaptureTop) / FBlockHeight;
        const int last = std::min((c.y() + c.height() - 1 - FCaptureTop) / FBlockHeight, FBlockCount - 1);
        for (int b = first; b <= last; ++b)
            FMarked[size_t(b)] = true;
    }
}

// A negative bpp limit becomes 0. The geometry is cleared and the buffers released, leaving FSetUp
// false so the next Capture sets up anew.
void TRdScreenEncoder::Setup(int BPPLimit, int MaxBlockCount, int MaxTotalSize)
{
    FBPPLimit = std::max(BPPLimit, 0);
    FMaxBlockCount = MaxBlockCount;
    FMaxTotalSize = MaxTotalSize;
    FCaptureWidth = FCaptureHeight = FCaptureLeft = FCaptureTop = 0;
    release();
}

// Damage is stopped before the lock is taken; afterwards FSetUp is false.
void TRdScreenEncoder::release()
{
    stopDamage();
    QMutexLocker lock(&CS);
    FImages.clear();
    FMarked.clear();
    FTmpImage.clear();
    FTmpLastImage.clear();
    FTmpStorage.clear();
    FScreenData.reset();
    FInitialScreenData.reset();
    FSetUp = false;
    FScreenGrabBroken = false;
}

QRect TRdScreenEncoder::screenRect(const platform::ScreenGeometry &g, bool multiMon)
{
    return multiMon ? g.virtualScreen : g.primary;
}

// Compares with the values setUp stored; any change of depth, size or position forces a new
// set-up.
bool TRdScreenEncoder::screenChanged(const platform::ScreenGeometry &g) const
{
    const QRect r = screenRect(g, FMultiMon);
    return uint32_t(g.bitsPerPixel) != FScreenBPP || r.width() != FScreenWidth || r.height() != FScreenHeight
           || r.x() != FScreenLeft || r.y() != FScreenTop;
}

platform::PixelFormat TRdScreenEncoder::format() const
{
    switch (FBytesPerPixel) {
    case 0: return platform::PixelFormat::Indexed4;
    case 1: return platform::PixelFormat::Indexed8;
    case 2: return platform::PixelFormat::Rgb565;
    default: return platform::PixelFormat::Bgrx32;
    }
}

const platform::ColorTable *TRdScreenEncoder::table() const
{
    return FBytesPerPixel == 0 ? &RdColorTable4() : FBytesPerPixel == 1 ? &RdColorTable8() : nullptr;
}

// Returns false and keeps the old state for invalid geometry or a zero row width. Depth maps to
// bytes per pixel: up to 4 bits gives 0, 8 gives 1, 16 gives 2, 32 gives 4, others 3. This is
// capped by FBPPLimit, and 3 then drops to 2; e.g. 24 bits with limit 4 gives 2.
bool TRdScreenEncoder::setUp(const platform::ScreenGeometry &g)
{
    if (!g.isValid())
        return false; // the last geometry stays
    const QRect scr = screenRect(g, FMultiMon);
    const int bpp = g.bitsPerPixel;
    int bytes = bpp <= 4 ? 0 : bpp <= 8 ? 1 : bpp <= 16 ? 2 : bpp == 32 ? 4 : 3;
    bytes = std::min(bytes, FBPPLimit);
    if (bytes == 3)
        bytes = 2; // 24-bit screens travel at 16 bits per pixel

    QRect area = scr;
    if (!FFullScreen) {
        // Clipped to the screen; 64-bit sums, as a region may come from a peer.
        const qint64 l = std::max<qint64>(FFixedRegion.x(), scr.x()), t = std::max<qint64>(FFixedRegion.y(), scr.y());
        const qint64 r = std::min<qint64>(qint64(FFixedRegion.x()) + FFixedRegion.width(), qint64(scr.x()) + scr.width());
        const qint64 b = std::min<qint64>(qint64(FFixedRegion.y()) + FFixedRegion.height(), qint64(scr.y()) + scr.height());
        // An empty intersection falls back to the whole screen.
        if (r > l && b > t)
            area = QRect(int(l), int(t), int(r - l), int(b - t));
        else
            qCWarning(lcDesktop) << "capture region" << FFixedRegion << "lies outside the screen" << scr
                                 << "- capturing the whole screen";
    }
    FBytesPerPixel = uint8_t(bytes);
    const int rowBytes = int(platform::rowBytes(format(), area.width()));
    if (rowBytes <= 0) {
        qCWarning(lcDesktop) << "capture area" << area << "too narrow for" << bytes << "bytes per pixel";
        return false;
    }

    QMutexLocker lock(&CS);
    FScreenLeft = scr.x();
    FScreenTop = scr.y();
    FScreenWidth = scr.width();
    FScreenHeight = scr.height();
    FScreenBPP = uint32_t(bpp);
    FCaptureLeft = area.x();
    FCaptureTop = area.y();
    FCaptureWidth = area.width();
    FCaptureHeight = area.height();
    FBPPWidth = rowBytes;
    FBlockWidth = FCaptureWidth;

    // With a block count of 2 or more, the block height is the height divided by it. Otherwise,
    // with a size limit, it is as many rows as fit that many bytes. Either way it is at least 2
    // and used only when smaller than the whole; e.g. 1080 rows and count 7 give 154 rows, 8
    // blocks, a last block of 2 rows.
    const int height = FCaptureHeight;
    int bh = height;
    if (FMaxBlockCount >= 2) {
        const int h = std::max(height / FMaxBlockCount, 2);
        if (h < height)
            bh = h;
    } else if (FMaxTotalSize > 0) {
        const int h = std::max(FMaxTotalSize / FBPPWidth, 2);
        if (h < height)
            bh = h;
    }
    FBlockHeight = bh;
    FBlockSize = bh * FBPPWidth;
    FBlockCount = height / bh + (height % bh ? 1 : 0);
    FLastBlockHeight = height % bh ? height % bh : bh;
    FLastBlockSize = FLastBlockHeight * FBPPWidth;
    FAllBlockSize = FLastBlockSize + (FBlockCount - 1) * FBlockSize;

    FScreenPalette = bytes == 0 ? RdPalette4() : bytes == 1 ? RdPalette8() : QByteArray();
    FNewScreenPalette = !FScreenPalette.isEmpty();
    // Stored blocks start white, matching what a fresh viewer shows.
    FImages.assign(size_t(FBlockCount), {});
    for (int b = 0; b < FBlockCount; ++b) {
        FImages[size_t(b)].resize(size_t(blockRows(b)) * size_t(FBPPWidth));
        fillWhite(FImages[size_t(b)], bytes);
    }
    // The last block has its own scratch buffer as it may be shorter; the others share FTmpImage,
    // which stays empty with one block. FTmpStorage fits the worst compressed size of a full
    // block.
    FTmpLastImage.assign(size_t(FLastBlockSize), 0);
    FTmpImage.assign(FBlockCount > 1 ? size_t(FBlockSize) : 0, 0);
    FTmpStorage.assign(RdCompressBound(size_t(FBlockSize)), 0);
    FMarked.assign(size_t(FBlockCount), true);
    FScreenInfoChanged = true;
    FScreenGrabBroken = false;
    FSetUp = true;
    // Makes the next record that actually carries a block also carry "res".
    FResPending = true;
    return true;
}

// Byte offset of block b in the bottom-up whole image; e.g. 3 blocks of 100 rows, 1000 bytes per
// row, last block 50 rows: total 250000, block 0 at 150000, block 1 at 50000, block 2 at 0.
int64_t TRdScreenEncoder::blockAt(int b) const
{
    // Rows are kept bottom-up, so the last block starts the buffer.
    if (b == FBlockCount - 1)
        return 0;
    return int64_t(FAllBlockSize) - int64_t(b + 1) * FBlockHeight * FBPPWidth;
}

// Writes from the buffer's last row with a negative stride, so the block is stored bottom-up like
// the whole image.
bool TRdScreenEncoder::grabBlock(int b, uint8_t *into)
{
    const int rows = blockRows(b);
    const QRect r(FCaptureLeft, FCaptureTop + b * FBlockHeight, FCaptureWidth, rows);
    return FBackend.screen().grab(r, format(), table(), into + ptrdiff_t(rows - 1) * FBPPWidth, -ptrdiff_t(FBPPWidth),
                                  (FCaptureMask & RdCaptureBlt) != 0);
}

// Records from the previous call are dropped first. Blocks are scanned from the one after where a
// stopped pass ended, wrapping round. A failed grab ends the pass and leaves that block and the
// rest marked for the next call.
bool TRdScreenEncoder::Capture(unsigned SleepTime, bool Initial)
{
    FScreenData.reset();
    FInitialScreenData.reset();
    FInitialDone = false;

    const platform::ScreenGeometry g = FBackend.screen().geometry();
    bool setup = false;
    if (Initial || !FSetUp || screenChanged(g))
        setup = setUp(g);
    else
        FScreenInfoChanged = false;
    if (!FSetUp)
        return false;

    markChanged();
    const int start = FScreenGrabBroken ? (FScreenGrabFrom + 1) % FBlockCount : 0;
    FScreenGrabBroken = false;

    auto scr = std::make_unique<TRdArray>();
    qint64 total = 0;
    for (int i = 0; i < FBlockCount; ++i) {
        const int b = (start + i) % FBlockCount;
        if (!FMarked[size_t(b)])
            continue;
        std::vector<uint8_t> &fresh = b == FBlockCount - 1 ? FTmpLastImage : FTmpImage;
        if (!grabBlock(b, fresh.data())) {
            qCDebug(lcDesktop).noquote() << "block" << b << "not copied:" << FBackend.error();
            break;
        }
        FMarked[size_t(b)] = false;
        // Masks apply only to 16- and 32-bit pixels, before compression, so bits masked away are
        // never compared.
        if (FBytesPerPixel == 2 && FReduce16bit)
            RdAndMask(fresh.data(), fresh.size(), FReduce16bit);
        else if (FBytesPerPixel == 4 && FReduce32bit)
            RdAndMask(fresh.data(), fresh.size(), FReduce32bit);
        // A zero size sends nothing and keeps the stored copy unchanged.
        const size_t n = setup ? RdCompressNormal(fresh.data(), FTmpStorage.data(), fresh.size())
                               : RdCompressDelta(FImages[size_t(b)].data(), fresh.data(), FTmpStorage.data(), fresh.size());
        if (n == 0) {
            sleepMs(SleepTime);
            continue;
        }
        TRdRecord *block = scr->NewRecord(scr->Count());
        block->setAsInteger(QStringLiteral("at"), qint32(blockAt(b)));
        block->setAsRawString(QStringLiteral("img"), bytesOf(FTmpStorage, n));
        total += qint64(n);
        // The fresh pixels become the stored copy, and the old buffer serves as scratch next time.
        std::swap(FImages[size_t(b)], fresh);
        // With FMaxTotalSize 0 or less, the pass stops after the first block sent and resumes
        // after it next call. Otherwise it stops once the total passes the limit, except during a
        // set-up or on the pass's last block.
        if (FMaxTotalSize <= 0 || (!setup && i + 1 < FBlockCount && total > FMaxTotalSize)) {
            FScreenGrabFrom = b;
            FScreenGrabBroken = true;
            break;
        }
        sleepMs(SleepTime);
    }
    // With nothing sent there is no record, and "res" stays pending.
    if (scr->Count() == 0)
        return false;

    // The geometry goes out with the first block sent after a set-up, even
    // when the set-up's own capture could copy nothing.
    auto out = std::make_unique<TRdRecord>();
    const bool withRes = FResPending;
    if (withRes) {
        if (!FScreenPalette.isEmpty())
            out->setAsRawString(QStringLiteral("pal"), FScreenPalette);
        TRdRecord *res = out->NewRecord(QStringLiteral("res"));
        res->setAsInteger(QStringLiteral("Width"), FCaptureWidth);
        res->setAsInteger(QStringLiteral("Height"), FCaptureHeight);
        res->setAsInteger(QStringLiteral("Bits"), qint32(FScreenBPP));
        res->setAsInteger(QStringLiteral("Bytes"), FBytesPerPixel);
        FNewScreenPalette = false;
        FResPending = false;
    } else if (FNewScreenPalette) {
        out->setAsRawString(QStringLiteral("pal"), FScreenPalette);
        FNewScreenPalette = false;
    }
    out->SetObject(QStringLiteral("scr"), scr.release(), false);
    FScreenData = std::move(out);
    // True only when this record carries "res".
    return withRes;
}

// Built at most once per capture, since Capture resets FInitialDone, with every stored block
// compressed whole. Before a set-up it gives the held record, which Capture has reset.
TRdRecord *TRdScreenEncoder::GetInitialScreenData()
{
    if (FInitialDone || !FSetUp)
        return FInitialScreenData.get();
    FInitialDone = true;
    auto rec = std::make_unique<TRdRecord>();
    TRdRecord *res = rec->NewRecord(QStringLiteral("res"));
    res->setAsInteger(QStringLiteral("Width"), FCaptureWidth);
    res->setAsInteger(QStringLiteral("Height"), FCaptureHeight);
    res->setAsInteger(QStringLiteral("Bits"), qint32(FScreenBPP));
    res->setAsInteger(QStringLiteral("Bytes"), FBytesPerPixel);
    if (!FScreenPalette.isEmpty())
        rec->setAsRawString(QStringLiteral("pal"), FScreenPalette);
    TRdArray *scr = rec->NewArray(QStringLiteral("scr"));
    std::vector<uint8_t> out(FTmpStorage.size());
    for (int b = 0; b < FBlockCount; ++b) {
        const std::vector<uint8_t> &img = FImages[size_t(b)];
        const size_t n = RdCompressNormal(img.data(), out.data(), img.size());
        // A block the compressor gives no bytes for is left out.
        if (n == 0)
            continue;
        TRdRecord *block = scr->NewRecord(scr->Count());
        block->setAsInteger(QStringLiteral("at"), qint32(blockAt(b)));
        block->setAsRawString(QStringLiteral("img"), bytesOf(out, n));
    }
    FInitialScreenData = std::move(rec);
    return FInitialScreenData.get();
}
