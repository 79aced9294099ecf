/*
 * TVideoDriver keeps a copy of a screen region in FSurface, filled by backend grabs of damaged
 * rectangles. It packs that copy's rows into segments compared against a reference buffer, each
 * segment stored as compressed bytes beside its byte offset. TGridUpdRegion marks changed row
 * spans from those rectangles. Its capture methods send the marked rows in interlaced sweeps
 * within a byte budget. Rows first sent colour-reduced are re-sent later as refinements, once a
 * delay has passed. The expected order is ActivateMirrorDriver, SetRegion, then UpdateIncremental
 * feeding AddRect, then a capture call.
 */
#include "desktop/dfmVideoDriver.h"

#include "desktop/rdCompress.h"
#include "rd/rdInfo.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstring>

namespace {

// Longest segment one two-stream line carries, in whole dwords.
constexpr size_t MaxSegmentBytes = RdLineMaxLength & ~size_t(3);

// More rectangles than this in one frame are read as their bounding box.
constexpr size_t MaxPulls = 24;

uint32_t steadyMs()
{
    // Started once on first use; the millisecond count wraps at 2^32.
    static QElapsedTimer t = [] {
        QElapsedTimer e;
        e.start();
        return e;
    }();
    return uint32_t(t.elapsed());
}

void append(TRdArray &lines, TRdArray &ats, const uint8_t *data, size_t n, qint64 at)
{
    // Each segment and its offset go in at the same index of the two parallel arrays.
    lines.setAsRawString(lines.Count(), QByteArray(reinterpret_cast<const char *>(data), qsizetype(n)));
    ats.setAsInteger(ats.Count(), qint32(at));
}

} // namespace

// ---- TVideoDriver ------------------------------------------------------------

TVideoDriver::TVideoDriver(platform::DesktopBackend &backend)
    : FBackend(backend), tempbuffer(RdLineMaxLength), tempbuffer2(RdLineHeaderSize + 2 * RdLineBufferSize)
{
}

TVideoDriver::~TVideoDriver()
{
    DeactivateMirrorDriver();
}

bool TVideoDriver::ActivateMirrorDriver()
{
    platform::DamageSource *d = FBackend.damage();
    // With no damage source or a failed start the driver stays inactive, and UpdateIncremental
    // returns false.
    if (!d || !d->start()) {
        FActive = false;
        return false;
    }
    FFormat = FBackend.screen().nativeFormat();
    // SetRegion sizes rows from m_bytesPerPixel, so a region set before activation uses the
    // previous pixel size.
    m_bitsPerPixel = uint8_t(platform::bitsPerPixel(FFormat));
    m_bytesPerPixel = uint8_t(m_bitsPerPixel / 8);
    FActive = true;
    return true;
}

bool TVideoDriver::DeactivateMirrorDriver()
{
    if (FActive)
        if (platform::DamageSource *d = FBackend.damage())
            d->stop();
    FActive = false;
    m_bytesPerRow = 0;
    return true;
}

void TVideoDriver::SetRegion(const QRect &R)
{
    FRegion = R;
    m_bytesPerRow = R.width() * m_bytesPerPixel;
    // For example, width 100 at 4 bytes per pixel gives 400-byte rows, and height 50 gives 20000
    // zeroed bytes; a negative height gives an empty buffer.
    FSurface.assign(size_t(m_bytesPerRow) * size_t(std::max(R.height(), 0)), 0);
}

bool TVideoDriver::pull(const QRect &r)
{
    const QRect c = r.intersected(FRegion);
    // A rectangle outside the region has nothing to grab and counts as success.
    if (c.isEmpty())
        return true;
    // Offset of the clipped rectangle's corner in FSurface: with the region at (10,20), c at
    // (15,22), 400-byte rows and 4 bytes per pixel, this is 2*400 + 5*4 = 820.
    uint8_t *dst = FSurface.data() + size_t(c.y() - FRegion.y()) * size_t(m_bytesPerRow)
                   + size_t(c.x() - FRegion.x()) * m_bytesPerPixel;
    return FBackend.screen().grab(c, FFormat, nullptr, dst, m_bytesPerRow, true);
}

bool TVideoDriver::GrabAll()
{
    return pull(FRegion);
}

bool TVideoDriver::UpdateIncremental(TUpdateRegionBase &region)
{
    platform::DamageSource *d = FBackend.damage();
    if (!d || !FActive)
        return false;
    // Rectangles whose pull failed last time come first: the damage that
    // reported them has been read and will not report them again.
    FRects.swap(FRetry);
    FRetry.clear();
    // A failed read is treated as damage over the whole region.
    if (!d->read(FRects)) {
        FRects.clear();
        FRects.push_back(FRegion);
    }
    // Clip first: rectangles may lie anywhere, with any size.
    size_t n = 0;
    QRect box;
    for (const QRect &r : FRects) {
        const QRect c = r.intersected(FRegion);
        if (c.isEmpty())
            continue;
        // Kept rectangles are compacted in place at the front of FRects.
        FRects[n++] = c;
        box = box.united(c);
    }
    FRects.resize(n);
    bool ok = true;
    // More than MaxPulls rectangles are grabbed as one bounding box, and only that box is retried
    // on failure.
    if (n > MaxPulls) {
        ok = pull(box);
        if (!ok)
            FRetry.push_back(box);
    } else {
        for (const QRect &r : FRects)
            if (!pull(r)) {
                FRetry.push_back(r);
                ok = false;
            }
    }
    // Failed rectangles are still reported, as well as queued for retry.
    for (const QRect &r : FRects)
        region.AddRect(r);
    return ok;
}

void TVideoDriver::pack(Kind kind, int y, int x1, int x2, int DstStride, uint8_t *line0, bool &FirstPass,
                        TRdArray &lines, TRdArray &ats, qint64 *total)
{
    const int bpp = m_bytesPerPixel;
    // Pixel columns are clipped to the region width before being turned into byte offsets.
    x1 = std::max(x1, 0);
    x2 = std::min(x2, FRegion.width());
    if (x2 <= x1 || y < 0 || y >= FRegion.height() || !bpp)
        return;
    // Masks of a reduced first pass: the low-colour ones, and only then.
    uint32_t sim = 0, andMask = 0;
    // Low-colour masks apply only to Normal and Delta packing, a 2- or 4-byte pixel, low reduction
    // switched on and a first pass. FLowReduceType 1 selects sim and any other value selects
    // andMask. In every other case FirstPass is cleared, so the caller sees no reduction.
    if (kind != Kind::Old && FLowReduceColors && FirstPass && (bpp == 2 || bpp == 4)) {
        const uint32_t m = bpp == 2 ? FLowReduce16bit : FLowReduce32bit;
        (FLowReduceType == 1 ? sim : andMask) = m;
    } else {
        FirstPass = false;
    }
    const uint32_t permanent = bpp == 2 ? FReduce16bit : bpp == 4 ? FReduce32bit : 0;
    bool anyReduced = false;
    for (size_t off = size_t(x1) * bpp, end = size_t(x2) * bpp; off < end;) {
        // Rows longer than MaxSegmentBytes are split; each segment's offset is y * DstStride plus
        // its byte column.
        const size_t len = std::min(end - off, MaxSegmentBytes);
        const qint64 at = qint64(y) * DstStride + qint64(off);
        uint8_t *ref = line0 + at;
        bool pass = FirstPass;
        size_t n;
        if (kind == Kind::Old) {
            bool none = false;
            n = RdLineNormal(ref, ref, tempbuffer2.data(), false, len, 0, none, 0, 0);
        } else {
            // The source is the FSurface row, copied so the permanent mask can be applied without
            // changing the stored copy.
            std::memcpy(tempbuffer.data(), FSurface.data() + size_t(y) * size_t(m_bytesPerRow) + off, len);
            if (permanent)
                RdAndMask(tempbuffer.data(), len, permanent);
            n = kind == Kind::Normal
                    ? RdLineNormal(ref, tempbuffer.data(), tempbuffer2.data(), true, len, FLowReduceColorPercent, pass, sim, andMask)
                    : RdLineDelta(ref, tempbuffer.data(), tempbuffer2.data(), true, len, FLowReduceColorPercent, pass, sim, andMask);
        }
        // FirstPass comes back true when any segment was sent reduced; segments that compress to
        // zero bytes add nothing.
        anyReduced = anyReduced || pass;
        if (n) {
            append(lines, ats, tempbuffer2.data(), n, at);
            if (total)
                *total += qint64(n);
        }
        off += len;
    }
    FirstPass = anyReduced;
}

void TVideoDriver::DeltaCompressLine(int y, int x1, int x2, int DstStride, uint8_t *line0, bool &FirstPass,
                                     TRdArray &lines, TRdArray &ats, qint64 &total)
{
    pack(Kind::Delta, y, x1, x2, DstStride, line0, FirstPass, lines, ats, &total);
}

void TVideoDriver::NormalCompressLine(int y, int DstStride, uint8_t *line0, bool &FirstPass, TRdArray &lines,
                                      TRdArray &ats, qint64 &total)
{
    pack(Kind::Normal, y, 0, FRegion.width(), DstStride, line0, FirstPass, lines, ats, &total);
}

void TVideoDriver::OldCompressLine(int y, int DstStride, uint8_t *line0, TRdArray &lines, TRdArray &ats)
{
    bool none = false;
    pack(Kind::Old, y, 0, FRegion.width(), DstStride, line0, none, lines, ats, nullptr);
}

// ---- TGridUpdRegion -----------------------------------------------------------

TGridUpdRegion::TGridUpdRegion(Clock clock)
    : FClock(clock ? std::move(clock) : Clock(steadyMs))
{
    // FScrRect starts out empty, so no rows exist until SetScrRect.
    Flush();
}

void TGridUpdRegion::Flush()
{
    // Every row is reset: no marks, no refinement state.
    FLines.assign(size_t(std::clamp(FScrRect.height(), 0, MaxLines)), Line{});
    HaveLines = HaveLines2 = false;
    FTop = FTop2 = 0;
    FBottom = FBottom2 = -1;
    ScanPass = ScanPass2 = 0;
    FStarted = false;
}

void TGridUpdRegion::SetScrRect(const QRect &R)
{
    FScrRect = QRect(R.x(), R.y(), R.width(), std::min(R.height(), MaxLines));
    Flush();
}

void TGridUpdRegion::StartAdd()
{
    // Forgets the previous rectangle, so the next AddRect is never skipped as contained in it.
    FStarted = false;
}

void TGridUpdRegion::AddRect(const QRect &R)
{
    // 64-bit edges: a reported rectangle may have any values.
    const qint64 rl = FScrRect.x(), rt = FScrRect.y(), rr = rl + FScrRect.width(), rb = rt + FScrRect.height();
    // 64-bit edges keep x + width from overflowing int.
    const qint64 l = R.x(), t = R.y(), r = l + R.width(), b = t + R.height();
    if (r < rl || l > rr || b < rt || t > rb)
        return;
    const qint64 y1 = std::max<qint64>(t - rt, 0), y2 = std::min(b, rb) - rt;
    if (y1 >= y2)
        return;
    // Columns widen to multiples of 4 pixels. For example, with the screen at x 0 and width 1000,
    // a rectangle at x 5 with width 10 gives l 5 and r 15, so x1 is 4 and x2 is 16.
    const qint64 x1 = l <= rl ? 0 : ((l - rl) & ~qint64(3));
    const qint64 x2 = std::min<qint64>(((std::min(r, rr) - rl) + 3) & ~qint64(3), FScrRect.width());
    if (x1 >= x2)
        return;
    if (!HaveLines) {
        FTop = int(y1);
        FBottom = int(y2 - 1);
        ScanPass = 0;
        HaveLines = true;
    } else {
        FTop = std::min(FTop, int(y1));
        FBottom = std::max(FBottom, int(y2 - 1));
    }
    // A rectangle inside the previous one since StartAdd only updates the row range above; its
    // rows are already marked.
    if (FStarted && x1 >= FX1 && x2 <= FX2 && y1 >= FY1 && y2 <= FY2)
        return;
    FStarted = true;
    FX1 = int(x1), FX2 = int(x2), FY1 = int(y1), FY2 = int(y2);
    for (qint64 y = y1; y < y2; ++y) {
        Line &ln = FLines[size_t(y)];
        // A row whose x2 is 0 is unmarked, so the new span replaces it instead of being merged
        // into it.
        if (ln.x2 == 0) {
            ln.x1 = uint16_t(x1);
            ln.x2 = uint16_t(x2);
        } else {
            ln.x1 = uint16_t(std::min<qint64>(ln.x1, x1));
            ln.x2 = uint16_t(std::max<qint64>(ln.x2, x2));
        }
        ln.changed = true;
    }
}

int TGridUpdRegion::passOf(int step, int index)
{
    static const int order[12][12] = {
        {0},
        {0, 1},
        {0, 1, 2},
        {0, 2, 1, 3},
        {0, 2, 4, 1, 3},
        {0, 3, 5, 1, 4, 2},
        {0, 3, 5, 1, 6, 2, 4},
        {0, 4, 6, 2, 7, 3, 1, 5},
        {0, 4, 6, 2, 8, 1, 5, 3, 7},
        {0, 5, 2, 7, 9, 4, 1, 6, 3, 8},
        {0, 5, 8, 2, 10, 4, 7, 1, 6, 3, 9},
        {0, 6, 9, 3, 11, 5, 8, 2, 7, 1, 10, 4},
    };
    step = std::clamp(step, 1, 12);
    // For example, step 4 and index 5 wrap to entry 1 of the four-entry row, which gives offset 2.
    return order[step - 1][index % step];
}

namespace {

struct Out {
    std::unique_ptr<TRdArray> lines = std::make_unique<TRdArray>(), ats = std::make_unique<TRdArray>();
    // Writes nothing and returns false when no segment was produced; otherwise ownership of both
    // arrays leaves Out.
    bool put(TRdRecord &rec, const char *name)
    {
        if (lines->Count() == 0)
            return false;
        rec.SetObject(QString::fromLatin1(name), lines.release(), false);
        rec.SetObject(QStringLiteral("at"), ats.release(), false);
        return true;
    }
};

} // namespace

void TGridUpdRegion::awaitRefinement(Line &ln, uint32_t t)
{
    // A first refinement takes the current span and time; later ones widen the span and keep the
    // older time.
    if (ln.state == 0) {
        ln.r1 = ln.x1, ln.r2 = ln.x2;
        ln.time = t;
    } else {
        ln.r1 = std::min(ln.r1, ln.x1), ln.r2 = std::max(ln.r2, ln.x2);
    }
    ln.state = 1;
}

void TGridUpdRegion::extendRefinement(int top, int bottom, uint32_t t)
{
    // Only the first extension stamps LinesTimeStart and restarts the refinement sweep.
    if (HaveLines2) {
        FTop2 = std::min(FTop2, top);
        FBottom2 = std::max(FBottom2, bottom);
    } else {
        FTop2 = top;
        FBottom2 = bottom;
        LinesTimeStart = t;
        ScanPass2 = 0;
    }
    HaveLines2 = true;
}

bool TGridUpdRegion::CaptureRgnNormal(TVideoDriver &drv, int DstStride, uint8_t *line0, TRdRecord &rec)
{
    Out o;
    qint64 total = 0;
    bool anyReduced = false;
    const uint32_t t = now();
    // Marked rows are sent across the full width, top to bottom; every mark is cleared whether the
    // row was reduced or not.
    for (int y = FTop; HaveLines && y <= FBottom; ++y) {
        Line &ln = FLines[size_t(y)];
        if (ln.x2 == 0)
            continue;
        bool first = true;
        drv.NormalCompressLine(y, DstStride, line0, first, *o.lines, *o.ats, total);
        if (first) {
            anyReduced = true;
            awaitRefinement(ln, t);
        }
        ln.x1 = ln.x2 = 0;
        ln.changed = false;
    }
    if (anyReduced) {
        // The whole FTop..FBottom range becomes the refinement range, even when only some rows
        // were reduced.
        extendRefinement(FTop, FBottom, t);
    } else {
        HaveLines2 = false;
    }
    HaveLines = false;
    return o.put(rec, "pu");
}

bool TGridUpdRegion::CaptureRgnOld(TVideoDriver &drv, int DstStride, uint8_t *line0, TRdRecord &rec)
{
    Out o;
    // Every row is packed, marked or not, and no marks are read or cleared.
    for (int y = 0; y < int(FLines.size()); ++y)
        drv.OldCompressLine(y, DstStride, line0, *o.lines, *o.ats);
    return o.put(rec, "pu");
}

bool TGridUpdRegion::CaptureRgnDelta(TVideoDriver &drv, int DstStride, uint8_t *line0, TRdRecord &rec)
{
    Out o;
    qint64 total = 0;
    const uint32_t t = now();

    // 1. Refinements that a new change covers are dropped; others wait.
    int pending2 = 0;
    if (HaveLines2) {
        // Line state 0 means no refinement and state 1 means refine r1..r2. State 2 means refine
        // r1..r2 except c1..c2, which a newer change already sends. For example, r 0..40 with a
        // change at 8..16 becomes state 2, and later sends 0..8 and 16..40.
        for (int y = FTop2; y <= FBottom2; ++y) {
            Line &ln = FLines[size_t(y)];
            if (ln.state == 0)
                continue;
            if (ln.changed) {
                ln.changed = false;
                if (ln.r1 >= ln.x2 || ln.x1 >= ln.r2) {
                    ln.state = 1;
                } else if (ln.r1 < ln.x1 || ln.x2 < ln.r2) {
                    ln.state = 2;
                    ln.c1 = ln.x1, ln.c2 = ln.x2;
                } else {
                    // A change covering the whole refinement span makes the refinement
                    // unnecessary.
                    ln.r1 = ln.r2 = 0;
                    ln.state = 0;
                    continue;
                }
            }
            ++pending2;
        }
    }

    // 2. Changed lines, interlaced.
    int remaining = 0;
    if (HaveLines)
        for (int y = FTop; y <= FBottom; ++y)
            remaining += FLines[size_t(y)].x2 != 0;
    bool reducedNow = false;
    const int step = std::clamp(FScanStep, 1, 12);
    // Each sweep takes every step-th row from an interlace offset. From the second sweep on, it
    // stops once total exceeds FMaxSize. Rows not reached keep their marks for the next call.
    for (int sweep = 0; remaining > 0 && sweep < step; ++sweep) {
        if (sweep > 0 && total > qint64(FMaxSize))
            break;
        for (int y = FTop + passOf(step, ScanPass); y <= FBottom && remaining > 0; y += step) {
            Line &ln = FLines[size_t(y)];
            if (ln.x2 == 0)
                continue;
            --remaining;
            bool first = true;
            drv.DeltaCompressLine(y, ln.x1, ln.x2, DstStride, line0, first, *o.lines, *o.ats, total);
            // Reduced rows keep their span until step 5 turns it into a refinement.
            if (first) {
                ln.reduced = true;
                reducedNow = true;
            } else {
                ln.x1 = ln.x2 = 0;
            }
            ln.changed = false;
        }
        // The next sweep, in this call or a later one, starts at the next interlace offset.
        ScanPass = (ScanPass + 1) % step;
    }

    // 3. Refinement of lines sent reduced, once they are old enough.
    if (HaveLines2 && pending2 > 0) {
        const uint32_t delay = uint32_t(std::max(FScan2Delay, 0));
        // Refinement waits delay milliseconds, doubled while changed rows are still being sent
        // reduced or left unsent. For example, t 10000 with delay 500 and reducedNow gives
        // threshold 9000.
        const uint32_t threshold = t - (reducedNow || remaining > 0 ? 2 * delay : delay);
        const bool due = older(LinesTimeStart, threshold) && !(FMaxSize != 0 && total > qint64(FMaxSize));
        if (due) {
            if (FMaxSize == 0)
                total = 0;
            const int step2 = std::clamp(FScanStep2, 1, 12);
            for (int sweep = 0; pending2 > 0 && sweep < step2; ++sweep) {
                if (FMaxSize != 0 && total > qint64(FMaxSize))
                    break;
                for (int y = FTop2 + passOf(step2, ScanPass2); y <= FBottom2 && pending2 > 0; y += step2) {
                    Line &ln = FLines[size_t(y)];
                    if (ln.state == 0 || !older(ln.time, threshold))
                        continue;
                    // Refinement segments start with FirstPass false, so pack applies no
                    // low-colour reduction.
                    bool full = false;
                    if (ln.state == 1) {
                        drv.DeltaCompressLine(y, ln.r1, ln.r2, DstStride, line0, full, *o.lines, *o.ats, total);
                    } else {
                        if (ln.r1 < ln.c1)
                            drv.DeltaCompressLine(y, ln.r1, ln.c1, DstStride, line0, full, *o.lines, *o.ats, total);
                        full = false;
                        if (ln.c2 < ln.r2)
                            drv.DeltaCompressLine(y, ln.c2, ln.r2, DstStride, line0, full, *o.lines, *o.ats, total);
                    }
                    // The row's refinement is finished even when its half-spans were empty.
                    ln.r1 = ln.r2 = 0;
                    ln.state = 0;
                    --pending2;
                    if (FMaxSize != 0 && total > qint64(FMaxSize))
                        break;
                }
                ScanPass2 = (ScanPass2 + 1) % step2;
            }
        }
    }

    // 4.
    HaveLines = remaining > 0;
    HaveLines2 = pending2 > 0;

    // 5. Lines sent reduced now wait for their refinement.
    if (reducedNow) {
        int top = -1, bottom = -1;
        for (int y = FTop; y <= FBottom; ++y) {
            Line &ln = FLines[size_t(y)];
            if (!ln.reduced)
                continue;
            awaitRefinement(ln, t);
            ln.x1 = ln.x2 = 0;
            ln.reduced = false;
            if (top < 0)
                top = y;
            bottom = y;
        }
        // The refinement range widens only over the rows reduced in this call.
        extendRefinement(top, bottom, t);
    }
    return o.put(rec, "di");
}
