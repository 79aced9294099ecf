// The plain capture path on the fake desktop: block layout, records, colour
// depths and the grab → records → viewer round trip.
#include "CaptureTestSupport.h"
#include "desktop/rdCompress.h"
#include "platform/FakeDesktop.h"

#include <gtest/gtest.h>

using namespace capturetest;
using platform::FakeDesktop;

namespace {

// One set-up case: the desktop's size and bits, then the Setup arguments (depth limit, block
// count, size limit), then the expected bytes per pixel, block height, block count and height of
// the last block.
struct Layout {
    int width, height, bits, bppLimit, blocks, maxTotal;
    int bytes, blockHeight, blockCount, lastHeight;
};

class LayoutTest : public testing::TestWithParam<Layout> {};

TEST_P(LayoutTest, SetUpCutsBlocksAndDepthAsLaidOut)
{
    const Layout &c = GetParam();
    FakeDesktop fake(c.width, c.height, c.bits);
    TRdScreenEncoder enc(fake);
    // With a size limit of 0, the block count alone sets the block height. A non-zero limit caps a
    // block's bytes: 16384 over 3840-byte rows gives 4 rows.
    enc.Setup(c.bppLimit, c.blocks, c.maxTotal);
    ASSERT_TRUE(enc.Capture(0, false));
    EXPECT_EQ(enc.BytesPerPixel(), c.bytes);
    EXPECT_EQ(enc.BlockHeight(), c.blockHeight);
    EXPECT_EQ(enc.BlockCount(), c.blockCount);
    EXPECT_EQ(enc.LastBlockHeight(), c.lastHeight);
    TRdRecord *res = enc.GetScreenData()->asRecord(QStringLiteral("res"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->asInteger(QStringLiteral("Width")), c.width);
    EXPECT_EQ(res->asInteger(QStringLiteral("Height")), c.height);
    EXPECT_EQ(res->asInteger(QStringLiteral("Bits")), c.bits);
    EXPECT_EQ(res->asInteger(QStringLiteral("Bytes")), c.bytes);
    // A palette is present only at 1 byte per pixel or less.
    EXPECT_EQ(enc.GetScreenData()->isNull(QStringLiteral("pal")), c.bytes > 1);
}

// 1080 rows in 7 blocks: height 154 gives 7 × 154 = 1078, so an eighth block of 2 rows follows. A
// 24-bit desktop under limit 4 is expected at 2 bytes. Limit 0 gives 0 bytes, which shown() maps
// through RdColorTable4. Three rows in 2 blocks come out as 2 rows then 1.
INSTANTIATE_TEST_SUITE_P(Blocks, LayoutTest,
                         testing::Values(Layout{1920, 1080, 32, 4, 4, 0, 4, 270, 4, 270},
                                         Layout{1920, 1080, 32, 4, 7, 0, 4, 154, 8, 2},
                                         // 16384 bytes over rows of 1920 × 2 bytes: 4 rows
                                         Layout{1920, 1080, 16, 2, 1, 16384, 2, 4, 270, 4},
                                         Layout{1920, 1080, 24, 4, 1, 0, 2, 1080, 1, 1080},
                                         Layout{640, 480, 32, 1, 1, 0, 1, 480, 1, 480},
                                         Layout{640, 480, 32, 0, 1, 0, 0, 480, 1, 480},
                                         Layout{640, 480, 8, 4, 1, 0, 1, 480, 1, 480},
                                         Layout{640, 3, 32, 4, 2, 0, 4, 2, 2, 1},
                                         // at least 2 rows per block
                                         Layout{64, 10, 32, 4, 1, 100, 4, 2, 5, 2}));

// A requested region, and the left edge and width it is expected to become.
struct Region {
    QRect in;
    int left, width;
};

TEST(Capture, FixedRegionWidensToWholeDwords)
{
    // Widths round up to a multiple of 4, and the extra columns go on the left, so 1025 → 1028
    // moves left from 10 to 7. For x 1 that would give −2, so the left stays and the width grows
    // to the right instead.
    const Region cases[] = {
        {QRect(10, 0, 1025, 20), 7, 1028}, // left moves left by 3
        {QRect(1, 0, 5, 20), 1, 8},        // left would go negative: right moves
        {QRect(8, 0, 16, 20), 8, 16},      // already whole
        {QRect(0, 0, 3, 20), 0, 4},
    };
    for (const Region &c : cases) {
        FakeDesktop fake(2000, 100, 32);
        TRdScreenCapture cap(fake);
        cap.setFixedRegion(c.in);
        EXPECT_FALSE(cap.FullScreen());
        EXPECT_EQ(cap.FixedRegion().x(), c.left) << c.in.x();
        EXPECT_EQ(cap.FixedRegion().width(), c.width) << c.in.x();
    }
}

TEST(Capture, RegionLargerThanTheScreenIsClipped)
{
    FakeDesktop fake(320, 200, 32);
    fake.noise(QRect(0, 0, 320, 200), 7);
    TRdScreenCapture cap(fake);
    cap.setFixedRegion(QRect(-100, 50, 5000, 5000));
    ASSERT_TRUE(cap.GrabScreen());
    // The region is cut to the screen: x −100 becomes 0, the width becomes the screen's 320, and
    // the height runs from 50 to the bottom, 200 − 50 = 150.
    EXPECT_EQ(cap.CaptureLeft(), 0);
    EXPECT_EQ(cap.CaptureTop(), 50);
    EXPECT_EQ(cap.CaptureWidth(), 320);
    EXPECT_EQ(cap.CaptureHeight(), 150);
    TRdScreenView view;
    view.applyCode(cap.GetScreenDelta());
    // The viewer holds only the region, so its row y is desktop row y + 50.
    EXPECT_EQ(mismatches(view, [&](int x, int y) { return fake.pixel(x, y + 50); }), 0);
}

// The block records of a known image, byte for byte: blocks are kept
// bottom row first, so the last block sits at offset 0.
TEST(Capture, BlockOffsetsCountFromTheBottomRow)
{
    FakeDesktop fake(4, 10, 32);
    for (int y = 0; y < 10; ++y)
        fake.fill(QRect(0, y, 4, 1), uint32_t(0x010101 * (y + 1)));
    TRdScreenEncoder enc(fake);
    // Rows 0–2, 3–5, 6–8 and 9 make up the four blocks.
    enc.Setup(4, 3, 1 << 20); // block height 3: blocks of 3, 3, 3 and 1 rows
    ASSERT_TRUE(enc.Capture(0, false));
    TRdArray *scr = enc.GetScreenData()->asArray(QStringLiteral("scr"));
    ASSERT_EQ(scr->Count(), 4);
    const int row = 16, all = 10 * row;
    // Rows are 4 × 4 = 16 bytes and the image is 160. Counting from the bottom row, the block
    // starting at row 0 sits at 160 − 3 × 16 = 112, the next two at 64 and 16, and the one-row
    // last block at 0.
    const int expectAt[] = {all - 3 * row, all - 6 * row, all - 9 * row, 0};
    for (int b = 0; b < 4; ++b) {
        TRdRecord *block = scr->asRecord(b);
        EXPECT_EQ(block->asInteger(QStringLiteral("at")), expectAt[b]) << b;
        // Block b's rows, bottom row first.
        const int rows = b == 3 ? 1 : 3;
        std::vector<uint8_t> mem;
        // Rebuilds a block's raw memory bottom row first, with each pixel as three equal grey
        // bytes and a zero fourth byte.
        for (int r = rows - 1; r >= 0; --r) {
            const int y = b * 3 + r;
            for (int x = 0; x < 4; ++x)
                mem.insert(mem.end(), {uint8_t(y + 1), uint8_t(y + 1), uint8_t(y + 1), 0});
        }
        // RdCompressBound sizes the buffer, and the result is cut to the length RdCompressNormal
        // returns. "img" must equal that compressed stream byte for byte.
        std::vector<uint8_t> want(RdCompressBound(mem.size()));
        want.resize(RdCompressNormal(mem.data(), want.data(), mem.size()));
        const QByteArray img = block->asRawString(QStringLiteral("img"));
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(want.data()), qsizetype(want.size())), img) << b;
    }
}

// A depth limit with the 16-bit and 32-bit colour masks. As in shown(), a mask of 0 means no
// masking.
struct Depth {
    int bppLimit;
    uint32_t mask16, mask32;
};

class RoundTrip : public testing::TestWithParam<std::tuple<Depth, int, int>> {};

// Grab → records → viewer reproduces the desktop at every depth, block
// count and size limit, through set-up, changes, scrolling and stills.
TEST_P(RoundTrip, ViewerShowsTheDesktop)
{
    const auto [depth, blocks, limit] = GetParam();
    FakeDesktop fake(200, 120, 32);
    fake.noise(QRect(0, 0, 200, 120), 11);
    fake.fill(QRect(20, 20, 80, 40), 0x3060C0);
    TRdScreenCapture cap(fake);
    cap.setBPPLimit(depth.bppLimit);
    cap.setScreenBlockCount(blocks);
    cap.setMaxTotalSize(limit);
    cap.setReduce16bit(depth.mask16);
    cap.setReduce32bit(depth.mask32);
    QByteArray script = "frame\nfill 50 50 30 30 FF0000\nnoise 0 100 200 5 3\nframe\ncopy 0 10 200 100 0 -7\nframe\nframe\n";
    QString error;
    ASSERT_TRUE(fake.loadScript(script, &error)) << error.toStdString();
    // The depth limit also serves as bytesPerPixel for shown(). So 4 compares raw colours under
    // mask32, 2 goes through the 5-6-5 conversion, and 1 and 0 go through the colour tables.
    const int bytes = depth.bppLimit;
    auto want = [&](int x, int y) { return shown(fake.pixel(x, y), bytes, depth.mask32, depth.mask16); };

    TRdScreenView view;
    for (int step = 0; step < 5; ++step) {
        // Each step grabs until a grab brings nothing, at most 200 times, so the check sees the
        // viewer after everything pending has gone.
        drain(cap, view, 200);
        QString bad;
        EXPECT_EQ(mismatches(view, want, &bad), 0) << "step " << step << " " << bad.toStdString();
        // A viewer that joins now gets the same image.
        TRdScreenView late;
        late.applyCode(cap.GetScreen());
        EXPECT_EQ(mismatches(late, want, &bad), 0) << "late viewer, step " << step << " " << bad.toStdString();
    }
    // Still: nothing more to send.
    cap.GrabScreen();
    EXPECT_TRUE(cap.GetScreenDelta().isEmpty());
}

// Six depths × three block counts × two limits make 36 cases.
INSTANTIATE_TEST_SUITE_P(Depths, RoundTrip,
                         testing::Combine(testing::Values(Depth{4, 0, 0}, Depth{4, 0, 0x00E0E0E0}, Depth{2, 0, 0},
                                                          Depth{2, 0xCF38CF38, 0}, Depth{1, 0, 0}, Depth{0, 0, 0}),
                                          testing::Values(1, 3, 7), testing::Values(0, 2048)));

TEST(Capture, WithoutLimitEachGrabCarriesOneChangedBlockRoundRobin)
{
    FakeDesktop fake(64, 40, 32);
    TRdScreenCapture cap(fake);
    // 40 rows in 4 blocks of 10. A row is 64 × 4 = 256 bytes, so a block is 2560.
    cap.setScreenBlockCount(4); // 4 blocks of 10 rows
    ASSERT_TRUE(cap.GrabScreen());
    TRdScreenView view;
    view.applyCode(cap.GetScreenDelta());
    // The same delta is read twice, once to apply and once to decode. Without a size limit, the
    // set-up record here carries a single block.
    EXPECT_EQ(record(cap.GetScreenDelta())->asArray(QStringLiteral("scr"))->Count(), 1);
    EXPECT_EQ(drain(cap, view), 0) << "white blocks equal the viewer's white";

    fake.noise(QRect(0, 0, 64, 40), 5);
    std::vector<int> ats;
    // After a whole-screen change, each grab sends one changed block, taking them in turn from the
    // top block down.
    for (int i = 0; i < 4; ++i) {
        cap.GrabScreen();
        auto rec = record(cap.GetScreenDelta());
        ASSERT_TRUE(rec);
        TRdArray *scr = rec->asArray(QStringLiteral("scr"));
        ASSERT_EQ(scr->Count(), 1);
        ats.push_back(scr->asRecord(0)->asInteger(QStringLiteral("at")));
        view.applyCode(cap.GetScreenDelta());
    }
    // Blocks 0, 1, 2, 3 in turn: offsets from the top block down to 0.
    EXPECT_EQ(ats, (std::vector<int>{3 * 2560, 2 * 2560, 2560, 0})); // 10 rows of 256 bytes
    cap.GrabScreen();
    EXPECT_TRUE(cap.GetScreenDelta().isEmpty());
    EXPECT_EQ(mismatches(view, [&](int x, int y) { return fake.pixel(x, y); }), 0);
}

TEST(Capture, SizeLimitCarriesBlocksUntilTheTotalPassesIt)
{
    FakeDesktop fake(64, 40, 32);
    TRdScreenCapture cap(fake);
    cap.setScreenBlockCount(4);
    // A 1-byte limit is passed by any single block. After set-up, one grab then carries just one
    // block.
    cap.setMaxTotalSize(1);
    ASSERT_TRUE(cap.GrabScreen());
    // After a set-up every block goes out at once.
    EXPECT_EQ(record(cap.GetScreenDelta())->asArray(QStringLiteral("scr"))->Count(), 4);
    fake.noise(QRect(0, 0, 64, 40), 9);
    cap.GrabScreen();
    EXPECT_EQ(record(cap.GetScreenDelta())->asArray(QStringLiteral("scr"))->Count(), 1);
    cap.setMaxTotalSize(1 << 20);
    fake.noise(QRect(0, 0, 64, 40), 10);
    // Changing the limit makes this grab a set-up. On the following grab, 4 blocks of 2560 bytes
    // stay far under the 1 MiB limit, so all four go out.
    cap.GrabScreen(); // set-up again: the setting changed
    fake.noise(QRect(0, 0, 64, 40), 12);
    cap.GrabScreen();
    EXPECT_EQ(record(cap.GetScreenDelta())->asArray(QStringLiteral("scr"))->Count(), 4);
}

// Capture settings for one damage comparison: depth limit, block count and size limit.
struct DamageCase {
    int bppLimit, blocks, maxTotal;
};

// The same desktop with and without a damage source: every grab gives the
// same record, but with damage the blocks reported unchanged are not copied.
TEST(Capture, DamageSparesUnchangedBlocksAndKeepsTheRecords)
{
    // Covers four depths, block counts from 1 to 6, and runs with and without a size limit.
    const DamageCase cases[] = {{4, 4, 0}, {4, 4, 1}, {1, 1, 2000}, {0, 6, 0}, {2, 1, 0}};
    for (const DamageCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "bpp " << c.bppLimit << " blocks " << c.blocks << " max " << c.maxTotal);
        FakeDesktop withDamage(96, 60, 32), compared(96, 60, 32);
        // Both desktops start from the same noise and get the same steps. Only the second lacks a
        // damage source, so comparing their pixel reads shows what damage saves.
        compared.setDamageAvailable(false);
        FakeDesktop *both[] = {&withDamage, &compared};
        std::unique_ptr<TRdScreenCapture> caps[2];
        for (int i = 0; i < 2; ++i) {
            both[i]->noise(QRect(0, 0, 96, 60), 3);
            caps[i] = std::make_unique<TRdScreenCapture>(*both[i]);
            caps[i]->setBPPLimit(c.bppLimit);
            caps[i]->setScreenBlockCount(c.blocks);
            caps[i]->setMaxTotalSize(c.maxTotal);
        }
        // The steps are: a still frame, a small fill, a 7-row scroll, another still frame, noise
        // along the bottom, the bottom-right pixel alone, and damage reported far beyond the
        // screen with no pixel change.
        const std::function<void(FakeDesktop &)> steps[] = {
            [](FakeDesktop &) {},
            [](FakeDesktop &d) { d.fill(QRect(5, 2, 10, 3), 0xFF0000); },
            [](FakeDesktop &d) { d.copy(QRect(0, 10, 96, 40), 0, -7); },
            [](FakeDesktop &) {},
            [](FakeDesktop &d) { d.noise(QRect(40, 55, 50, 5), 8); },
            [](FakeDesktop &d) { d.setPixel(95, 59, 0x00FF00); },
            [](FakeDesktop &d) { d.addDamage(QRect(-50, -50, 1000, 1000)); },
        };
        TRdScreenView view;
        // Grabs with both captures and requires byte-identical deltas. The shared viewer follows
        // the first. Returns whether anything was sent.
        const auto grabBoth = [&] {
            for (int i = 0; i < 2; ++i)
                caps[i]->GrabScreen();
            const QByteArray d = caps[0]->GetScreenDelta();
            EXPECT_EQ(d, caps[1]->GetScreenDelta());
            if (!d.isEmpty())
                view.applyCode(d);
            return !d.isEmpty();
        };
        for (int round = 0; round < 3; ++round)
            for (const auto &step : steps) {
                for (FakeDesktop *f : both)
                    step(*f);
                grabBoth();
            }
        // Grabs until a grab sends nothing, at most 64 times, so both captures have sent
        // everything before reads are counted.
        for (int i = 0; i < 64 && grabBoth(); ++i) {
        }
        // grabCount counts pixel reads on the fake desktop. Over three rounds of steps, the damage
        // source must have saved some.
        EXPECT_LT(withDamage.grabCount(), compared.grabCount());
        // Only at 4 bytes per pixel with no mask does the viewer hold the exact desktop colours.
        // The other depths rest on the identical-delta check.
        if (c.bppLimit == 4) {
            EXPECT_EQ(mismatches(view, [&](int x, int y) { return withDamage.pixel(x, y); }), 0);
        }

        const int damageBefore = withDamage.grabCount(), comparedBefore = compared.grabCount();
        EXPECT_FALSE(grabBoth());
        // On an unchanged desktop, the damage path reads nothing, while the plain path still reads
        // at least one block to compare.
        EXPECT_EQ(withDamage.grabCount(), damageBefore) << "an unchanged desktop copies nothing";
        const int blocks = compared.grabCount() - comparedBefore;
        EXPECT_GE(blocks, 1);

        // A lost damage record copies every block again.
        withDamage.loseDamage();
        caps[0]->GrabScreen();
        // After loseDamage, the next grab reads as many blocks as the plain path read on the still
        // screen.
        EXPECT_EQ(withDamage.grabCount() - damageBefore, blocks);
    }
}

TEST(Capture, PaletteTravelsWithTheGeometryOnly)
{
    FakeDesktop fake(64, 40, 32);
    TRdScreenCapture cap(fake);
    cap.setBPPLimit(1);
    ASSERT_TRUE(cap.GrabScreen());
    auto first = record(cap.GetScreenDelta());
    // At 1 byte per pixel, the set-up record carries the RdPalette8 palette. A later record for a
    // changed area carries neither "pal" nor "res".
    EXPECT_EQ(first->asRawString(QStringLiteral("pal")), RdPalette8());
    fake.fill(QRect(0, 0, 10, 10), 0xFF0000);
    // GrabScreen returns false here although a block changed, so its result does not signal a
    // change. The delta is read regardless.
    EXPECT_FALSE(cap.GrabScreen());
    auto next = record(cap.GetScreenDelta());
    EXPECT_TRUE(next->isNull(QStringLiteral("pal")));
    EXPECT_TRUE(next->isNull(QStringLiteral("res")));
}

TEST(Capture, ScreenResizedBetweenGrabsSendsTheNewGeometry)
{
    FakeDesktop fake(320, 200, 32);
    fake.noise(QRect(0, 0, 320, 200), 1);
    TRdScreenCapture cap(fake);
    TRdScreenView view;
    drain(cap, view);
    QString error;
    // The script resizes the desktop to 200×300. The next grab must succeed and give the viewer
    // the new size before the remaining blocks are drained.
    ASSERT_TRUE(fake.loadScript("screen 200 300 32\nnoise 0 0 200 300 4\n", &error));
    ASSERT_TRUE(cap.GrabScreen());
    view.applyCode(cap.GetScreenDelta());
    EXPECT_EQ(view.width(), 200);
    EXPECT_EQ(view.height(), 300);
    drain(cap, view);
    EXPECT_EQ(mismatches(view, [&](int x, int y) { return fake.pixel(x, y); }), 0);
}

TEST(Capture, FailedFirstGrabStillSendsTheGeometryNextTime)
{
    FakeDesktop fake(64, 40, 32);
    fake.noise(QRect(0, 0, 64, 40), 2);
    // The first pixel read fails, so the first grab returns false and sends nothing, and the
    // geometry goes out with the next grab.
    fake.failGrabs(1);
    TRdScreenCapture cap(fake);
    EXPECT_FALSE(cap.GrabScreen());
    EXPECT_TRUE(cap.GetScreenDelta().isEmpty());
    EXPECT_TRUE(cap.GrabScreen()) << "the record that first carries a block carries \"res\"";
    TRdScreenView view;
    view.applyCode(cap.GetScreenDelta());
    EXPECT_EQ(mismatches(view, [&](int x, int y) { return fake.pixel(x, y); }), 0);
}

TEST(Capture, DesktopThatGoesAwayEndsGrabsWithAReason)
{
    FakeDesktop fake(64, 40, 32);
    TRdScreenCapture cap(fake);
    ASSERT_TRUE(cap.GrabScreen());
    // Disconnecting makes later grabs fail, and LastError then returns the given reason text.
    fake.disconnect(QStringLiteral("display :9 closed"));
    EXPECT_FALSE(cap.GrabScreen());
    EXPECT_TRUE(cap.GetScreenDelta().isEmpty());
    EXPECT_EQ(cap.LastError(), QStringLiteral("display :9 closed"));
    cap.GrabMouse();
    EXPECT_EQ(cap.GetMouseDelta(), QByteArray()) << "a pointer never seen stays unsent";
}

TEST(Capture, LayeredWindowsReachTheScreenSource)
{
    FakeDesktop fake(64, 40, 32);
    TRdScreenCapture cap(fake);
    cap.GrabScreen();
    EXPECT_FALSE(fake.lastGrabWithOverlays());
    // The layered-window setting reaches the desktop's grab call, which records whether overlays
    // were asked for.
    cap.setLayeredWindows(true);
    EXPECT_TRUE(cap.LayeredWindows());
    cap.GrabScreen();
    EXPECT_TRUE(fake.lastGrabWithOverlays());
}

TEST(Capture, AllMonitorsOrThePrimaryOne)
{
    FakeDesktop fake;
    QString error;
    ASSERT_TRUE(fake.loadScript("screen 300 100 32 -100 0\nmonitor 0 0 200 100\nmonitor -100 0 100 100\n"
                                "noise -100 0 300 100 3\n", &error)) << error.toStdString();
    TRdScreenCapture cap(fake);
    ASSERT_TRUE(cap.GrabScreen());
    // The desktop spans x −100 to 200, with one monitor at 0..200 and one at −100..0. By default
    // only the monitor at the origin is captured: left 0, width 200. Multi-monitor mode takes the
    // whole 300-wide desktop from x −100.
    EXPECT_EQ(cap.CaptureLeft(), 0);
    EXPECT_EQ(cap.CaptureWidth(), 200);
    cap.setMultiMonitor(true);
    ASSERT_TRUE(cap.GrabScreen());
    EXPECT_EQ(cap.CaptureLeft(), -100);
    EXPECT_EQ(cap.CaptureWidth(), 300);
    TRdScreenView view;
    view.applyCode(cap.GetScreenDelta());
    // Viewer column x is desktop column x − 100.
    EXPECT_EQ(mismatches(view, [&](int x, int y) { return fake.pixel(x - 100, y); }), 0);
}

TEST(FakeScript, ErrorsNameTheLine)
{
    const struct {
        const char *script;
        const char *error;
    } cases[] = {
        {"fill 0 0 10 10 FF00\n", "line 1: 'FF00' is not a colour RRGGBB"},
        {"frame\nbogus 1\n", "line 2: unknown command 'bogus'"},
        {"screen 0 10 32\n", "line 1: screen size out of 1..8192"},
        {"damage 0 0 2147483647 1\n", "line 1: coordinate 2147483647 out of range"},
        {"cursor-image 5000 5000 0 0 1\n", "line 1: pointer image size out of 0..1024"},
        {"cursor nothing\n", "line 1: 'nothing' is not a standard pointer name"},
    };
    for (const auto &c : cases) {
        FakeDesktop fake;
        QString error;
        EXPECT_FALSE(fake.loadScript(c.script, &error)) << c.script;
        EXPECT_EQ(error.toStdString(), c.error);
        // pendingSteps of 0 shows that a failed script leaves nothing queued, including lines
        // before the bad one, such as case 2's "frame".
        EXPECT_EQ(fake.pendingSteps(), 0);
    }
}

} // namespace

TEST(FakeScript, EmptyMonitorsAreNotListed)
{
    FakeDesktop fake;
    QString error;
    // A monitor of width 0 and one starting at x 500, outside the 50-wide screen, are dropped, so
    // only (10, 0, 20, 60) is listed.
    ASSERT_TRUE(fake.loadScript("screen 50 60 16\nmonitor 0 0 0 60\nmonitor 500 0 20 60\nmonitor 10 0 20 60\n", &error));
    fake.beginFrame();
    EXPECT_EQ(fake.geometry().monitors, QList<QRect>{QRect(10, 0, 20, 60)});
    // Both the plain and the damage path capture just the listed monitor, 20 wide.
    for (bool damage : {false, true}) {
        TRdScreenCapture cap(fake);
        cap.setMirageDriver(damage);
        ASSERT_TRUE(cap.GrabScreen());
        EXPECT_EQ(cap.CaptureWidth(), 20);
    }
}
