#pragma once
// Shared by the capture tests: a viewer fed with the capture's records and
// the colour a viewer should show for a desktop colour at each depth.
#include "desktop/rdScrCapture.h"
#include "desktop/rdScreenEncoder.h"
#include "desktop/rdScreenView.h"
#include "rd/rdInfo.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace capturetest {

// 0xRRGGBB as a viewer shows a desktop colour sent with bytesPerPixel
// (plain path) after the colour mask.
inline uint32_t shown(uint32_t rgb, int bytesPerPixel, uint32_t mask32 = 0, uint32_t mask16 = 0)
{
    const uint32_t bgrx = rgb; // same bit positions for B, G, R
    switch (bytesPerPixel) {
    case 0: return RdColorTable4().entry(RdColorTable4().index(bgrx));
    case 1: return RdColorTable8().entry(RdColorTable8().index(bgrx));
    case 2: {
        uint32_t v = ((rgb >> 19) & 0x1F) << 11 | ((rgb >> 10) & 0x3F) << 5 | ((rgb >> 3) & 0x1F);
        if (mask16)
            v &= mask16 & 0xFFFF;
        const uint32_t r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
        return (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
    }
    default: return mask32 ? (rgb & mask32 & 0xFFFFFF) : rgb;
    }
}

struct Rgb {
    std::vector<uint8_t> rgb;
    int width = 0, height = 0;
    uint32_t at(int x, int y) const
    {
        const size_t o = (size_t(y) * size_t(width) + size_t(x)) * 3;
        return uint32_t(rgb[o]) << 16 | uint32_t(rgb[o + 1]) << 8 | rgb[o + 2];
    }
};

inline Rgb image(const TRdScreenView &v)
{
    return Rgb{v.toRgb(), v.width(), v.height()};
}

// Number of pixels where the viewer differs from expected(x, y); the first
// difference is described in firstBad.
inline int mismatches(const TRdScreenView &v, const std::function<uint32_t(int, int)> &expected, QString *firstBad = nullptr)
{
    const Rgb img = image(v);
    int bad = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const uint32_t got = img.at(x, y), want = expected(x, y);
            if (got != want && bad++ == 0 && firstBad)
                *firstBad = QStringLiteral("(%1,%2): got %3, want %4").arg(x).arg(y).arg(got, 6, 16, QChar(u'0')).arg(want, 6, 16, QChar(u'0'));
        }
    return bad;
}

// Grabs until a grab brings no change (at most limit grabs), applying every
// record to view. Returns the number of grabs that carried something.
inline int drain(TRdScreenCapture &cap, TRdScreenView &view, int limit = 64)
{
    int carried = 0;
    for (int i = 0; i < limit; ++i) {
        cap.GrabScreen();
        const QByteArray d = cap.GetScreenDelta();
        if (d.isEmpty())
            return carried;
        view.applyCode(d);
        ++carried;
    }
    return carried;
}

inline std::unique_ptr<TRdRecord> record(const QByteArray &code)
{
    std::unique_ptr<TRdValue> v = TRdValue::FromCode(QByteArrayView(code));
    auto *rec = dynamic_cast<TRdRecord *>(v->GetObject());
    return rec ? rdCopy(*rec) : nullptr;
}

} // namespace capturetest
