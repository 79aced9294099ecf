// The capture driven by hostile fake-desktop scripts: damage lists, resizes,
// failing grabs and pointer changes, under every block, size and depth
// setting. Whatever the viewer rebuilds at 32 bits must equal the desktop.
#include "desktop/rdScrCapture.h"
#include "desktop/rdScreenView.h"
#include "platform/FakeDesktop.h"
#include "rd/rdInfo.h"

#include <QLoggingCategory>

#include <QByteArray>
#include <QList>

#include <cstdlib>
#include <exception>

namespace {

// Keeps frames small: no screen command above 256 × 256.
bool smallScreens(const QByteArray &script)
{
    // simplified() collapses runs of whitespace, so splitting on one space yields the words of the
    // line.
    for (const QByteArray &line : script.split('\n')) {
        const QList<QByteArray> w = line.simplified().split(' ');
        // toLongLong gives 0 for a word that is not a number, so such screen lines pass.
        if (w.size() >= 3 && w[0] == "screen" && (w[1].toLongLong() > 256 || w[2].toLongLong() > 256))
            return false;
        if (w.size() >= 1 && w[0] == "image")
            return false; // no files
    }
    return true;
}

} // namespace

constexpr int kDepths[] = {0, 1, 2, 4};
// Indexed by the low two bits of data[2]; two of the four choices give a limit of 0.
constexpr int kLimits[] = {0, 0, 1024, 65536};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool silenced = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("suvento.desktop=false"));
        return true;
    }();
    (void)silenced;
    // Four header bytes pick the depth limit, block count, total-size limit and flags; the rest is
    // the script.
    if (size < 4)
        return 0;
    const int bppLimit = kDepths[data[0] & 3];
    const int blocks = 1 + data[1] % 12;
    const int limit = kLimits[data[2] & 3];
    const uint8_t flags = data[3];
    const QByteArray script(reinterpret_cast<const char *>(data + 4), qsizetype(size - 4));
    if (!smallScreens(script))
        return 0;

    platform::FakeDesktop fake(64, 48, 32);
    QString error;
    if (!fake.loadScript(script, &error))
        return 0;
    uint32_t clock = 0;
    TRdScreenCapture cap(fake);
    // The capture reads time only from this counter, which the loop advances by 700 per round, so
    // a run depends on the input alone.
    cap.setClock([&clock] { return clock; });
    cap.setBPPLimit(bppLimit);
    cap.setScreenBlockCount(blocks);
    cap.setScreen2BlockCount(1 + (flags >> 4) % 12);
    cap.setMaxTotalSize(limit);
    // Flag bits: 1 mirage driver, 2 multi-monitor, 4 low-colour reduction, 8 the low-reduce type,
    // high nibble the second block count.
    cap.setMultiMonitor(flags & 2);
    const bool lowColour = flags & 4;
    if (lowColour) {
        cap.setLowReduce32bit(0x00C0C0C0);
        cap.setLowReduce16bit(0x8E308E30);
        cap.setLowReducedColors(true);
        cap.setLowReduceType((flags >> 3) & 1);
    }
    cap.setMirageDriver(flags & 1);

    TRdScreenView view;
    view.setMaxBufferBytes(size_t(1) << 20);
    // The loop covers every script step and up to 400 more, ending once three rounds after the
    // script produce no screen delta.
    const int steps = fake.pendingSteps();
    bool broken = false;
    int quiet = 0;
    for (int i = 0; i < steps + 400 && quiet < 3; ++i) {
        clock += 700;
        cap.GrabScreen();
        const QByteArray delta = cap.GetScreenDelta();
        cap.GrabMouse();
        const QByteArray mouse = cap.GetMouseDelta();
        if (!mouse.isEmpty() && !TRdValue::FromCode(QByteArrayView(mouse)))
            std::abort();
        // Only empty rounds after the script count as quiet; any delta resets the count.
        quiet = delta.isEmpty() && i >= steps ? quiet + 1 : 0;
        if (delta.isEmpty())
            continue;
        try {
            view.applyCode(delta);
        } catch (const std::exception &) {
            broken = true; // the host never sends what its viewer cannot apply
        }
        if (broken)
            std::abort();
    }
    const platform::ScreenGeometry g = fake.geometry();
    // The pixel check runs only at full depth, without colour reduction, on a viewer that has a
    // path, matches the capture size and has settled.
    const bool exact = g.isValid() && bppLimit == 4 && !lowColour && view.path() != TRdScreenView::Path::None
                       && view.width() == cap.CaptureWidth() && view.height() == cap.CaptureHeight() && quiet >= 3;
    if (exact) {
        // A 16-bit screen travels at 16 bits on both paths; a screen of 8 bits
        // or fewer as palette indices on the plain path.
        const bool plain = view.path() == TRdScreenView::Path::Plain;
        // On the plain path depth shows as bytes per pixel, on the other as bits.
        const bool sixteen = plain ? view.bytes() == 2 : view.bits() == 16;
        // One byte per pixel compares against the 8-bit table, zero bytes against the 4-bit table.
        const platform::ColorTable *palette = !plain ? nullptr
                                              : view.bytes() == 1 ? &RdColorTable8()
                                              : view.bytes() == 0 ? &RdColorTable4()
                                                                  : nullptr;
        const std::vector<uint8_t> rgb = view.toRgb();
        for (int y = 0; y < view.height(); ++y)
            for (int x = 0; x < view.width(); ++x) {
                // The capture may cover only part of the desktop, so desktop coordinates are
                // offset by its left and top.
                uint32_t want = fake.pixel(cap.CaptureLeft() + x, cap.CaptureTop() + y);
                if (sixteen) {
                    // 5-6-5 as a 16-bit screen keeps it, widened back.
                    const uint32_t r = want >> 19 & 0x1F, g = want >> 10 & 0x3F, b = want >> 3 & 0x1F;
                    // For 0xFF8040: r = 0x1F, g = 0x20, b = 0x08, widened to 0xFF, 0x82 and 0x42,
                    // so want becomes 0xFF8242.
                    want = (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
                } else if (palette) {
                    want = palette->entry(palette->index(want));
                }
                // toRgb is row-major with three bytes per pixel, red first.
                const size_t o = (size_t(y) * size_t(view.width()) + size_t(x)) * 3;
                const uint32_t got = uint32_t(rgb[o]) << 16 | uint32_t(rgb[o + 1]) << 8 | rgb[o + 2];
                if (got != want)
                    std::abort();
            }
    }
    return 0;
}
