/*
 * Captures the desktop image and pointer and turns them into records for sending, along one of two
 * paths. The mirror path uses the TVideoDriver in vd and a TGridUpdRegion grid to keep a bottom-up
 * copy of the capture region in m_BackBm; the plain path hands capture to a TRdScreenEncoder in
 * ScrIn. GrabScreen must run before GetScreenDelta, and GrabMouse before GetMouseDelta. Dropping
 * the encoder or setting m_Init makes the next grab send a full image. FMirageFailed stops further
 * mirror attempts until freeObjects or setMirageDriver clears it.
 */
#include "desktop/rdScrCapture.h"

#include "desktop/rdBitmapFile.h"
#include "desktop/rdScreenView.h"
#include "rd/rdInfo.h"

#include <algorithm>

namespace {

// A null record gives an empty byte array, so callers need not check for one.
QByteArray codeOf(const TRdRecord *rec)
{
    return rec ? rec->toCode() : QByteArray();
}

// The pointer's colour image at the depth the byte limit allows, and its
// mask (white where the desktop shows through) at 4 bits.
void pointerImages(const platform::PointerShape &s, int bppLimit, QByteArray &colour, QByteArray &mask)
{
    const int w = s.size.width(), h = s.size.height();
    // The width is rounded up to even so that each mask byte holds two whole 4-bit pixels; for
    // example w = 5 gives even = 6 and maskRow = 3 bytes.
    const int even = (w + 1) & ~1;
    std::vector<uint8_t> bgrx(size_t(even) * 4);
    // A byte limit of 0 or less maps to 4-bit indexed, 1 to 8-bit indexed, 2 to RGB565, and
    // anything higher to 32-bit.
    const platform::PixelFormat fmt = bppLimit <= 0   ? platform::PixelFormat::Indexed4
                                      : bppLimit == 1 ? platform::PixelFormat::Indexed8
                                      : bppLimit == 2 ? platform::PixelFormat::Rgb565
                                                      : platform::PixelFormat::Bgrx32;
    // Only the indexed formats get a colour table; the direct-colour formats pass null.
    const platform::ColorTable *table = fmt == platform::PixelFormat::Indexed4   ? &RdColorTable4()
                                        : fmt == platform::PixelFormat::Indexed8 ? &RdColorTable8()
                                                                                 : nullptr;
    const size_t row = platform::rowBytes(fmt, even);
    const size_t maskRow = size_t(even) / 2;
    std::vector<uint8_t> pixels(row * size_t(h)), maskPixels(maskRow * size_t(h));
    for (int y = 0; y < h; ++y) {
        // The row is cleared on every line, so transparent pixels and the padding column convert
        // as black.
        std::fill(bgrx.begin(), bgrx.end(), uint8_t(0));
        uint8_t *m = maskPixels.data() + size_t(y) * maskRow;
        for (int x = 0; x < even; ++x) {
            const uint32_t p = x < w ? s.argb[size_t(y) * size_t(w) + size_t(x)] : 0;
            // Alpha of 128 or more counts as opaque; anything below is left black in the colour
            // image and marked 15 in the mask.
            const bool opaque = (p >> 24) >= 128;
            if (opaque) {
                bgrx[4 * x] = uint8_t(p);
                bgrx[4 * x + 1] = uint8_t(p >> 8);
                bgrx[4 * x + 2] = uint8_t(p >> 16);
            }
            const uint8_t idx = opaque ? 0 : 15;
            // An even x writes the high nibble and zeroes the low one, and the following odd x
            // keeps the high nibble and fills the low. For example, transparent then opaque gives
            // 0xF0.
            m[x / 2] = uint8_t(x & 1 ? (m[x / 2] & 0xF0) | idx : idx << 4);
        }
        platform::convertRow(bgrx.data(), even, fmt, table, pixels.data() + size_t(y) * row);
    }
    // The 8-bit palette goes with 8-bit indexed only; every other format, direct colour included,
    // is given the 4-bit palette.
    const QByteArray pal = fmt == platform::PixelFormat::Indexed8 ? RdPalette8() : RdPalette4();
    colour = RdBitmapFile(pixels.data(), w, h, row, platform::bitsPerPixel(fmt), pal);
    mask = RdBitmapFile(maskPixels.data(), w, h, maskRow, 4, RdPalette4());
}

} // namespace

TRdScreenCapture::TRdScreenCapture(platform::DesktopBackend &backend)
    : FBackend(backend)
{
}

// Keys are released before the encoder and mirror driver are dropped.
TRdScreenCapture::~TRdScreenCapture()
{
    ReleaseAllKeys();
    freeObjects();
}

// Clearing the failure flag lets the next GrabScreen try the mirror driver again when it is
// enabled.
void TRdScreenCapture::freeObjects()
{
    ScrIn.reset();
    stopMirage();
    FMirageFailed = false;
}

void TRdScreenCapture::setBPPLimit(int v) { change(FBPPLimit, v); }
void TRdScreenCapture::setMaxTotalSize(int v) { change(FMaxTotalSize, v); }
void TRdScreenCapture::setScreenBlockCount(int v) { change(FScreenBlockCount, v); }
void TRdScreenCapture::setScreen2BlockCount(int v) { change(FScreen2BlockCount, v); }
void TRdScreenCapture::setScreen2Delay(uint32_t ms) { change(FScreen2Delay, ms); }
void TRdScreenCapture::setFullScreen(bool v) { change(FFullScreen, v); }
void TRdScreenCapture::setReduce16bit(uint32_t v) { change(FReduce16bit, v); }
void TRdScreenCapture::setReduce32bit(uint32_t v) { change(FReduce32bit, v); }
void TRdScreenCapture::setLowReduce16bit(uint32_t v) { change(FLowReduce16bit, v); }
void TRdScreenCapture::setLowReduce32bit(uint32_t v) { change(FLowReduce32bit, v); }
void TRdScreenCapture::setLowReducedColors(bool v) { change(FLowReduceColors, v); }
void TRdScreenCapture::setLowReduceType(uint32_t v) { change(FLowReduceType, v); }
void TRdScreenCapture::setLowReduceColorPercent(uint32_t v) { change(FLowReduceColorPercent, v); }
void TRdScreenCapture::setMultiMonitor(bool v) { change(FMultiMon, v); }

void TRdScreenCapture::setLayeredWindows(bool v)
{
    // Only the RdCaptureBlt bit is toggled; the other capture-mask bits are kept.
    const uint32_t mask = v ? (FCaptureMask | RdCaptureBlt) : (FCaptureMask & ~RdCaptureBlt);
    change(FCaptureMask, mask);
}

void TRdScreenCapture::setFixedRegion(const QRect &r)
{
    // Whole multiples of 4 pixels keep rows in whole dwords at every depth.
    qint64 left = r.x(), right = qint64(r.x()) + r.width();
    // For example, x = 10 with width 6 gives w = 2, so left moves to 8 and the width becomes 8.
    // With x = 1 and width 6, left would go negative, so right grows from 7 to 9 instead.
    const int w = r.width() % 4;
    if (w != 0) {
        if (left - (4 - w) >= 0)
            left -= 4 - w;
        else
            right += 4 - w;
    }
    // A fixed region turns full screen off. freeObjects then drops the encoder and mirror so the
    // next grab rebuilds them with this region.
    FFixedRegion = QRect(int(left), r.y(), int(std::clamp<qint64>(right - left, INT32_MIN, INT32_MAX)), r.height());
    FFullScreen = false;
    freeObjects();
}

void TRdScreenCapture::setMirageDriver(bool v)
{
    // Setting the current value does nothing; any real change clears the failure flag so the next
    // grab may start the mirror.
    if (v == FUseMirage)
        return;
    FUseMirage = v;
    if (!v)
        stopMirage();
    FMirageFailed = false;
}

// Stored so that GrabMouse can credit a pointer position to this user when the pointer is found
// exactly here.
void TRdScreenCapture::setLastMouseInput(const QString &user, int x, int y)
{
    FLastMouseUser = user;
    FLastMouseX = x;
    FLastMouseY = y;
}

QRect TRdScreenCapture::mirageRegion(const platform::ScreenGeometry &g) const
{
    const QRect scr = TRdScreenEncoder::screenRect(g, FMultiMon);
    if (FFullScreen)
        return scr;
    const QRect r = FFixedRegion.intersected(scr);
    // When the fixed region does not overlap the screen, the whole screen is used.
    return r.isEmpty() ? scr : r;
}

// On any failure this returns false without keeping the driver. On success it sets m_Init so the
// first grabMirage sends the full region, and FMouseInit so the pointer is resent.
bool TRdScreenCapture::startMirage()
{
    const platform::ScreenGeometry g = FBackend.screen().geometry();
    if (!g.isValid())
        return false;
    auto drv = std::make_unique<TVideoDriver>(FBackend);
    drv->FMultiMon = FMultiMon;
    if (!drv->ExistMirrorDriver() || !drv->ActivateMirrorDriver()) {
        qCInfo(lcDesktop).noquote() << FBackend.name() << "reports no changed rectangles; the plain capture serves";
        return false;
    }
    drv->FReduce16bit = FReduce16bit;
    drv->FReduce32bit = FReduce32bit;
    drv->FLowReduce16bit = FLowReduce16bit;
    drv->FLowReduce32bit = FLowReduce32bit;
    drv->FLowReduceColors = FLowReduceColors;
    drv->FLowReduceType = uint8_t(FLowReduceType);
    drv->FLowReduceColorPercent = int(FLowReduceColorPercent);
    dfm_fixed = mirageRegion(g);
    // The grid tracks at most MaxLines lines.
    dfm_fixed.setHeight(std::min(dfm_fixed.height(), TGridUpdRegion::MaxLines));
    if (dfm_fixed.isEmpty())
        return false;
    drv->SetRegion(dfm_fixed);
    FMirageScreen = TRdScreenEncoder::screenRect(g, FMultiMon);
    const int row = drv->RowBytes();
    m_BackBm.assign(size_t(row) * size_t(dfm_fixed.height()), 0);
    dfm_DstStride = -row;
    dfm_ImgLine0 = m_BackBm.data() + size_t(row) * size_t(dfm_fixed.height() - 1);
    vd = std::move(drv);
    FMirage = true;
    m_Init = true;
    FMouseInit = true;
    // The geometry fields take the mirror's rectangles, so pointer coordinates in GetMouseDelta
    // are relative to this capture origin.
    FScreenLeft = FMirageScreen.x(), FScreenTop = FMirageScreen.y();
    FScreenWidth = FMirageScreen.width(), FScreenHeight = FMirageScreen.height();
    FCaptureLeft = dfm_fixed.x(), FCaptureTop = dfm_fixed.y();
    FCaptureWidth = dfm_fixed.width(), FCaptureHeight = dfm_fixed.height();
    return true;
}

void TRdScreenCapture::stopMirage()
{
    vd.reset();
    m_BackBm.clear();
    dfm_ImgLine0 = nullptr;
    dfm_urgn.reset();
    ScrDeltaRec.reset();
    FMirage = false;
}

// The encoder is built only when absent and takes the current settings; Setup runs after the
// setters. This never fails and always returns true.
bool TRdScreenCapture::ensureEncoder()
{
    if (ScrIn)
        return true;
    ScrIn = std::make_unique<TRdScreenEncoder>(FBackend);
    ScrIn->setFullScreen(FFullScreen);
    ScrIn->setFixedRegion(FFixedRegion);
    ScrIn->setMultiMon(FMultiMon);
    ScrIn->setReduce16bit(FReduce16bit);
    ScrIn->setReduce32bit(FReduce32bit);
    ScrIn->setCaptureMask(FCaptureMask);
    ScrIn->Setup(FBPPLimit, FScreenBlockCount, FMaxTotalSize);
    return true;
}

void TRdScreenCapture::takeGeometry()
{
    // With no encoder or a zero capture width, the earlier geometry is kept.
    if (!ScrIn || ScrIn->CaptureWidth() == 0)
        return;
    FScreenLeft = ScrIn->ScreenLeft(), FScreenTop = ScrIn->ScreenTop();
    FScreenWidth = ScrIn->ScreenWidth(), FScreenHeight = ScrIn->ScreenHeight();
    FCaptureLeft = ScrIn->CaptureLeft(), FCaptureTop = ScrIn->CaptureTop();
    FCaptureWidth = ScrIn->CaptureWidth(), FCaptureHeight = ScrIn->CaptureHeight();
}

// Returns true when this grab produced a full image. When the frame cannot begin, pending records
// and the encoder are dropped.
bool TRdScreenCapture::GrabScreen()
{
    if (!FBackend.beginFrame()) {
        ScrDeltaRec.reset();
        if (ScrIn)
            ScrIn.reset(); // a later desktop starts from a full image
        return false;
    }
    if (FUseMirage && !FMirage && !FMirageFailed) {
        // The plain encoder is dropped first, so if the mirror fails, ensureEncoder rebuilds it
        // and the plain path starts with a full image.
        ScrIn.reset();
        if (!startMirage())
            FMirageFailed = true;
    }
    if (FMirage)
        return grabMirage();
    ensureEncoder();
    const bool full = ScrIn->Capture(0, false);
    takeGeometry();
    return full;
}

bool TRdScreenCapture::grabMirage()
{
    // Cleared first so a delta from an earlier grab is never sent again.
    ScrDeltaRec.reset();
    const platform::ScreenGeometry g = FBackend.screen().geometry();
    if (!g.isValid())
        return false;
    // A change in screen rectangle or colour depth means the back bitmap no longer fits. In that
    // case the mirror restarts, or the plain path takes over when the restart fails.
    if (TRdScreenEncoder::screenRect(g, FMultiMon) != FMirageScreen || vd->BitsPerPixel() != platform::bitsPerPixel(FBackend.screen().nativeFormat())) {
        // The screen was reconfigured: start over with its new size.
        stopMirage();
        if (!startMirage()) {
            FMirageFailed = true;
            ensureEncoder();
            const bool full = ScrIn->Capture(0, false);
            takeGeometry();
            return full;
        }
    }
    auto rec = std::make_unique<TRdRecord>();
    if (m_Init) {
        if (!dfm_urgn)
            dfm_urgn = std::make_unique<TGridUpdRegion>(FClock);
        TGridUpdRegion &grid = *dfm_urgn;
        grid.SetScrRect(dfm_fixed);
        // Block counts are held to 1..12 and the size limit to zero or more before they reach the
        // grid.
        grid.FScanStep = std::clamp(FScreenBlockCount, 1, 12);
        grid.FScanStep2 = std::clamp(FScreen2BlockCount, 1, 12);
        grid.FScan2Delay = int(FScreen2Delay);
        grid.FMaxSize = uint32_t(std::max(FMaxTotalSize, 0));
        grid.StartAdd();
        grid.AddRect(dfm_fixed);
        std::vector<QRect> stale;
        // Damage reported before this point is read and discarded.
        if (platform::DamageSource *d = FBackend.damage())
            d->read(stale); // changes before now are in the full image
        if (!vd->GrabAll())
            return false;
        TRdRecord *res = rec->NewRecord(QStringLiteral("res"));
        res->setAsInteger(QStringLiteral("Width"), dfm_fixed.width());
        res->setAsInteger(QStringLiteral("Height"), dfm_fixed.height());
        res->setAsInteger(QStringLiteral("Bits"), vd->BitsPerPixel());
        res->setAsInteger(QStringLiteral("Bytes"), vd->BytesPerPixel());
        grid.CaptureRgnNormal(*vd, dfm_DstStride, dfm_ImgLine0, *rec);
        m_Init = false;
        ScrDeltaRec = std::move(rec);
        return true;
    }
    // Incremental grabs always return false. The delta record is kept only when CaptureRgnDelta
    // reports that it holds something.
    dfm_urgn->StartAdd();
    vd->UpdateIncremental(*dfm_urgn);
    if (dfm_urgn->CaptureRgnDelta(*vd, dfm_DstStride, dfm_ImgLine0, *rec))
        ScrDeltaRec = std::move(rec);
    return false;
}

QByteArray TRdScreenCapture::GetScreenDelta()
{
    // On the mirror path this is empty unless the last grab stored a delta.
    if (FMirage)
        return codeOf(ScrDeltaRec.get());
    return ScrIn ? codeOf(ScrIn->GetScreenData()) : QByteArray();
}

QByteArray TRdScreenCapture::GetScreen()
{
    if (FMirage) {
        // Nothing can be sent before the first full mirror grab has filled the back bitmap.
        if (!dfm_urgn || m_Init)
            return QByteArray();
        TRdRecord rec;
        TRdRecord *res = rec.NewRecord(QStringLiteral("res"));
        res->setAsInteger(QStringLiteral("Width"), dfm_fixed.width());
        res->setAsInteger(QStringLiteral("Height"), dfm_fixed.height());
        res->setAsInteger(QStringLiteral("Bits"), vd->BitsPerPixel());
        res->setAsInteger(QStringLiteral("Bytes"), vd->BytesPerPixel());
        // The full image comes from the grid's CaptureRgnOld into a fresh record, leaving
        // ScrDeltaRec untouched.
        dfm_urgn->CaptureRgnOld(*vd, dfm_DstStride, dfm_ImgLine0, rec);
        return rec.toCode();
    }
    return ScrIn ? codeOf(ScrIn->GetInitialScreenData()) : QByteArray();
}

void TRdScreenCapture::Clear()
{
    ReleaseAllKeys();
    // On the mirror path the next grab re-sends the full region; on the plain path the encoder is
    // rebuilt.
    if (FMirage)
        m_Init = true;
    else
        ScrIn.reset();
    FMouseInit = true;
}

void TRdScreenCapture::GrabMouse()
{
    platform::PointerSource &src = FBackend.pointer();
    platform::PointerState st;
    if (src.state(st)) {
        if (!st.visible) {
            FMouseVisible = false;
            // FMouseInit stays set, so the next visible state sends position and shape in full.
            return; // still new: the next visible state is sent whole
        }
        FMouseVisible = true;
        if (FMouseInit || st.position.x() != FMouseX || st.position.y() != FMouseY) {
            FMouseMoved = true;
            FMouseX = st.position.x();
            FMouseY = st.position.y();
            // The user is named only when the pointer sits exactly where that user's last input
            // put it.
            FMouseUser = FMouseX == FLastMouseX && FMouseY == FLastMouseY ? FLastMouseUser : QString();
        }
        if (FMouseInit || st.shapeId != FMouseHandle) {
            FMouseChangedShape = true;
            FMouseHandle = st.shapeId;
            FMouseIcon.clear();
            FMouseIconMask.clear();
            platform::PointerShape shape;
            bool ok = src.shape(shape);
            // Standard shapes in -22..0 are kept as they are. Any other shape becomes custom (1)
            // and is clamped, and a failed read or clamp falls back to -2.
            if (ok && !(shape.standard >= -22 && shape.standard <= 0)) {
                shape.standard = 1;
                ok = platform::clampPointerShape(shape);
            }
            if (!ok) {
                shape = platform::PointerShape();
                shape.standard = -2; // unreadable: shown as the arrow
            }
            FMouseShape = shape.standard;
            // Only custom shapes carry a hotspot and images.
            if (FMouseShape == 1) {
                FMouseHotX = uint32_t(shape.hotSpot.x());
                FMouseHotY = uint32_t(shape.hotSpot.y());
                pointerImages(shape, FBPPLimit, FMouseIcon, FMouseIconMask);
            }
        }
    } else {
        FMouseVisible = false;
    }
    FMouseInit = false;
}

QByteArray TRdScreenCapture::GetMouseDelta()
{
    // V is sent only when visibility differs from what was last sent.
    const bool visibility = FMouseVisible != FMouseLastVisible;
    if (!FMouseMoved && !FMouseChangedShape && !visibility)
        return QByteArray();
    TRdRecord rec;
    if (visibility)
        rec.setAsBoolean(QStringLiteral("V"), FMouseVisible);
    if (FMouseMoved) {
        // For example, FMouseX = 1300 with FCaptureLeft = 1280 sends X = 20.
        rec.setAsInteger(QStringLiteral("X"), FMouseX - FCaptureLeft);
        rec.setAsInteger(QStringLiteral("Y"), FMouseY - FCaptureTop);
        if (!FMouseUser.isEmpty())
            rec.setAsText(QStringLiteral("U"), FMouseUser);
    }
    if (FMouseChangedShape) {
        if (FMouseShape == 1) {
            rec.setAsInteger(QStringLiteral("HX"), qint32(FMouseHotX));
            rec.setAsInteger(QStringLiteral("HY"), qint32(FMouseHotY));
            if (!FMouseIcon.isEmpty()) {
                TRdMemoryStream icon(FMouseIcon), mask(FMouseIconMask);
                rec.setAsByteStream(QStringLiteral("I"), &icon);
                rec.setAsByteStream(QStringLiteral("M"), &mask);
            }
        } else {
            // Standard shapes are sent negated, so -2 goes out as C = 2.
            rec.setAsInteger(QStringLiteral("C"), -FMouseShape);
        }
    }
    // The flags are cleared only once the record is built, so each change goes out once.
    FMouseMoved = false;
    FMouseChangedShape = false;
    FMouseLastVisible = FMouseVisible;
    return rec.toCode();
}

QByteArray TRdScreenCapture::GetMouse()
{
    FMouseMoved = true;
    FMouseChangedShape = true;
    // Making the last-sent visibility differ forces V into the record along with position and
    // shape.
    FMouseLastVisible = !FMouseVisible;
    return GetMouseDelta();
}
