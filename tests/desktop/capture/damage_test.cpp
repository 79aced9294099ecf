// The damage-driven path on the fake desktop: the line grid, interlacing,
// refinement, and the round trip through the viewer.
#include "CaptureTestSupport.h"
#include "platform/FakeDesktop.h"

#include <gtest/gtest.h>

using namespace capturetest;
using platform::FakeDesktop;

namespace {

TEST(Grid, RectangleColumnsRoundOutToWholeDwords)
{
    TGridUpdRegion grid;
    grid.SetScrRect(QRect(0, 0, 100, 20));
    grid.StartAdd();
    grid.AddRect(QRect(5, 2, 5, 1)); // x 5 up to 10
    // Row 2's change covers columns 5 to 10 and is widened to 4..12, the nearest multiples of four
    // on each side.
    EXPECT_EQ(grid.changeX1(2), 4);
    EXPECT_EQ(grid.changeX2(2), 12);
    // Rows the rectangle did not touch report a right edge of 0, meaning no change.
    EXPECT_EQ(grid.changeX2(1), 0);
    EXPECT_EQ(grid.changeX2(3), 0);
}

TEST(Grid, RectanglesOutsideOrAbsurdAreClippedOrIgnored)
{
    TGridUpdRegion grid;
    grid.SetScrRect(QRect(10, 10, 100, 20));
    grid.StartAdd();
    // This rectangle ends before x 0, and its rows −5..−3 lie above the area starting at (10, 10),
    // so it adds nothing. The next one, at x 500, starts past the area's right edge of 110.
    grid.AddRect(QRect(-2147483647, -5, 2147483647, 3)); // above and left
    grid.AddRect(QRect(500, 12, 10, 10));                 // right of it
    EXPECT_FALSE(grid.HaveLines);
    grid.AddRect(QRect(0, 0, 2147483647, 2147483647));
    EXPECT_TRUE(grid.HaveLines);
    // A rectangle that overshoots on every side is clipped to the area. Columns are counted from
    // the area's own left edge, so row 0 starts at 0 and row 19 ends at 100.
    EXPECT_EQ(grid.changeX1(0), 0);
    EXPECT_EQ(grid.changeX2(19), 100);
}

// A fixture that runs the damage path on a fake desktop.
struct DamagePath : testing::Test {
    // At 64 × 48 and 32 bits, one line is 64 × 4 = 256 bytes, the row size that lines() divides
    // by.
    FakeDesktop fake{64, 48, 32};
    TRdScreenCapture cap{fake};
    TRdScreenView view;
    // Time source handed to the capture through setClock, so tests move time forward by adding to
    // clock instead of sleeping.
    uint32_t clock = 1000;

    void SetUp() override
    {
        cap.setClock([this] { return clock; });
        // Asks for the damage-driven path. DamageUnavailable shows the capture dropping back to
        // the plain path when the desktop has no damage source.
        cap.setMirageDriver(true);
    }
    // One grab. A non-empty delta is both applied to the viewer and decoded; an empty delta yields
    // nullptr, so tests can assert that nothing was sent.
    std::unique_ptr<TRdRecord> grab()
    {
        cap.GrabScreen();
        const QByteArray d = cap.GetScreenDelta();
        if (d.isEmpty())
            return nullptr;
        view.applyCode(d);
        return record(d);
    }
    // "at" of every line in a record, as lines from the top.
    std::vector<int> lines(TRdRecord &rec)
    {
        std::vector<int> ys;
        TRdArray *at = rec.asArray(QStringLiteral("at"));
        const int row = 64 * 4;
        for (int i = 0; i < at->Count(); ++i)
            ys.push_back(-at->asInteger(i) / row + (at->asInteger(i) % row ? 1 : 0));
        return ys;
    }
    // Number of pixels where the viewer differs from the fake desktop. 0 means the records so far
    // reproduce it exactly.
    int bad() { return mismatches(view, [&](int x, int y) { return fake.pixel(x, y); }); }
};

TEST_F(DamagePath, FirstGrabIsFullThenOnlyChangedLines)
{
    fake.noise(QRect(0, 0, 64, 48), 3);
    auto full = grab();
    ASSERT_TRUE(full);
    EXPECT_TRUE(cap.MirageDriver());
    EXPECT_FALSE(full->isNull(QStringLiteral("res")));
    // The full grab lists one "pu" entry per row, 48 in all.
    EXPECT_EQ(full->asArray(QStringLiteral("pu"))->Count(), 48);
    EXPECT_EQ(full->asRecord(QStringLiteral("res"))->asInteger(QStringLiteral("Bits")), 32);
    EXPECT_EQ(bad(), 0);

    EXPECT_FALSE(grab()) << "a still screen sends nothing";
    fake.fill(QRect(8, 10, 4, 3), 0x123456);
    auto delta = grab();
    ASSERT_TRUE(delta);
    EXPECT_TRUE(delta->isNull(QStringLiteral("res")));
    // Only the three rows touched by the 4×3 fill travel. There is no "res", since the geometry is
    // unchanged.
    EXPECT_EQ(lines(*delta), (std::vector<int>{10, 11, 12}));
    EXPECT_EQ(bad(), 0);
}

TEST_F(DamagePath, SameRectangleTwiceChangesTheLinesOnce)
{
    grab();
    fake.fill(QRect(0, 5, 64, 1), 0x00FF00);
    fake.addDamage(QRect(0, 5, 64, 1));
    auto delta = grab();
    ASSERT_TRUE(delta);
    EXPECT_EQ(lines(*delta), (std::vector<int>{5}));
}

TEST_F(DamagePath, ScanStepFourSendsAFullHeightChangeInFourFrames)
{
    // Here the block count works as a scan step, so each frame sends every fourth changed line.
    cap.setScreenBlockCount(4);
    cap.setMirageDriver(true);
    grab();
    // Four extra grabs let any interlaced rest of the first image go out before the change is
    // made.
    for (int i = 0; i < 4; ++i)
        grab(); // the full grab's lines may interlace too
    fake.noise(QRect(0, 0, 64, 48), 8);
    std::vector<int> firstLines;
    for (int frame = 0; frame < 4; ++frame) {
        auto rec = grab();
        ASSERT_TRUE(rec) << frame;
        const std::vector<int> ys = lines(*rec);
        // 48 lines over 4 frames gives 12 per frame, spaced 4 apart.
        ASSERT_EQ(ys.size(), 12u) << frame;
        for (size_t i = 1; i < ys.size(); ++i)
            EXPECT_EQ(ys[i] - ys[i - 1], 4);
        firstLines.push_back(ys[0]);
    }
    EXPECT_EQ(firstLines, (std::vector<int>{0, 2, 1, 3}));
    EXPECT_FALSE(grab());
    EXPECT_EQ(bad(), 0);
}

TEST_F(DamagePath, ReducedLinesAreRefinedAfterTheDelay)
{
    // Changed lines first go out masked with 0x00C0C0C0. They are resent in full colour once they
    // are older than the 500 clock units set by setScreen2Delay.
    cap.setLowReduce32bit(0x00C0C0C0);
    cap.setLowReducedColors(true);
    cap.setLowReduceType(0);
    cap.setScreen2Delay(500);
    cap.setMirageDriver(true);
    grab(); // the full image goes out reduced as well
    // Moving past the delay lets the reduced first image be refined, so the viewer is exact before
    // the change.
    clock += 1000;
    ASSERT_TRUE(grab());
    EXPECT_EQ(bad(), 0);
    fake.noise(QRect(0, 20, 64, 2), 6);
    auto reduced = grab();
    ASSERT_TRUE(reduced);
    EXPECT_GT(bad(), 0) << "the first pass is in reduced colour";
    clock += 100;
    // Only 100 units have passed since the reduced send, under the 500 delay.
    EXPECT_FALSE(grab()) << "too young to refine";
    clock += 500;
    // At 600 units the refinement carries just rows 20 and 21, now in full colour.
    auto refined = grab();
    ASSERT_TRUE(refined);
    EXPECT_EQ(lines(*refined), (std::vector<int>{20, 21}));
    EXPECT_EQ(bad(), 0);
}

TEST_F(DamagePath, ChangeCoveringAReducedLineIsNotRefinedSeparately)
{
    cap.setLowReduce32bit(0x00C0C0C0);
    cap.setLowReducedColors(true);
    cap.setScreen2Delay(500);
    cap.setMirageDriver(true);
    grab();
    clock += 1000;
    grab();
    fake.noise(QRect(0, 20, 64, 1), 6);
    ASSERT_TRUE(grab());
    // Changed again over the whole reduced range before its refinement.
    fake.noise(QRect(0, 20, 64, 1), 10);
    clock += 2000;
    auto again = grab();
    ASSERT_TRUE(again);
    EXPECT_EQ(lines(*again), (std::vector<int>{20})) << "one line: the new change, not also a refinement";
    // The refinement of the newer change follows in the next grab, after a further 2000 units.
    clock += 2000;
    auto refined = grab();
    ASSERT_TRUE(refined);
    EXPECT_EQ(lines(*refined), (std::vector<int>{20}));
    EXPECT_EQ(bad(), 0);
}

TEST_F(DamagePath, RoundTripThroughScrollsMovesAndLostDamage)
{
    QString error;
    // The script uses damage far outside the screen and of zero size, two copies that shift
    // content, and a frame whose damage is lost. After each of the six grabs, the viewer must
    // match the desktop.
    ASSERT_TRUE(fake.loadScript("noise 0 0 64 48 1\nframe\nfill 10 10 20 20 FF8800\ndamage -500 -500 100000 3\n"
                                "damage 30 30 0 0\nframe\ncopy 0 8 64 40 0 -8\nframe\ncopy 5 5 20 20 17 9\n"
                                "frame\nnoise 60 0 4 48 9\ndamage-lost\nframe\n",
                                &error))
        << error.toStdString();
    for (int i = 0; i < 6; ++i) {
        grab();
        EXPECT_EQ(bad(), 0) << "frame " << i;
    }
    // A viewer joining now gets the same image.
    TRdScreenView late;
    // GetScreen gives the whole current image rather than a delta, so a fresh viewer can start
    // from it.
    late.applyCode(cap.GetScreen());
    EXPECT_EQ(mismatches(late, [&](int x, int y) { return fake.pixel(x, y); }), 0);
}

TEST_F(DamagePath, ChangesWhosePixelsCouldNotBeReadComeNextTime)
{
    // One rectangle (few changes), and more than the pull limit (their box).
    for (int rects : {1, 30}) {
        SCOPED_TRACE(rects);
        fake.noise(QRect(0, 0, 64, 48), uint32_t(rects));
        grab();
        ASSERT_EQ(bad(), 0);
        for (int i = 0; i < rects; ++i)
            fake.fill(QRect(2 * i, i, 2, 1), 0x00FF00 + uint32_t(i));
        // The next pixel read fails, so the first grab cannot send the changed lines, and the
        // second grab must still carry them.
        fake.failGrabs(1);
        grab();
        grab();
        EXPECT_EQ(bad(), 0);
    }
}

TEST_F(DamagePath, SixteenBitScreenTravelsInItsOwnFormat)
{
    FakeDesktop f16(64, 48, 16);
    TRdScreenCapture c16(f16);
    c16.setMirageDriver(true);
    f16.noise(QRect(0, 0, 64, 48), 2);
    TRdScreenView v;
    drain(c16, v);
    EXPECT_EQ(v.bits(), 16);
    // With no depth limit set, the 16-bit desktop reaches the viewer at 16 bits. Each pixel is
    // compared after the 5-6-5 cut and widening that shown() applies for 2 bytes.
    EXPECT_EQ(mismatches(v, [&](int x, int y) { return shown(f16.pixel(x, y), 2); }), 0);
}

TEST_F(DamagePath, ResizeStartsOverWithAFullImage)
{
    grab();
    QString error;
    // The script switches the desktop to 80×30 before the next grab, which must carry "res" with
    // the new width.
    ASSERT_TRUE(fake.loadScript("screen 80 30 32\nnoise 0 0 80 30 5\n", &error));
    auto full = grab();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->asRecord(QStringLiteral("res"))->asInteger(QStringLiteral("Width")), 80);
    EXPECT_EQ(bad(), 0);
}

TEST(DamageUnavailable, CaptureStaysOnThePlainPath)
{
    FakeDesktop fake(64, 48, 32);
    fake.setDamageAvailable(false);
    TRdScreenCapture cap(fake);
    cap.setMirageDriver(true);
    ASSERT_TRUE(cap.GrabScreen());
    // Damage was requested, but with setDamageAvailable(false) the first grab clears MirageDriver
    // and sends plain block records under "scr".
    EXPECT_FALSE(cap.MirageDriver());
    EXPECT_FALSE(record(cap.GetScreenDelta())->isNull(QStringLiteral("scr")));
}

} // namespace
