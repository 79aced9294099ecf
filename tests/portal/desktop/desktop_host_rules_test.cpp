// The desktop host's own rules, without a gateway: frame pacing, the
// capture settings derived from the properties, and "chgdesk".
#include "desktop/rdScrCapture.h"
#include "platform/FakeDesktop.h"
#include "portal/rdpDesktopHost.h"

#include <gtest/gtest.h>

namespace {

// Each rate has to set both outputs, so they start at 1 before each call; a rate that is not in
// the enumeration (77) is expected to pace like rdFramesMax, a 16 ms pause with no sleep.
TEST(DesktopHostRules, FramePacingByRate)
{
    struct Case {
        TrdFrameRate rate;
        // A rate either keeps a minimum pause between grabs or sleeps a fixed time before each
        // grab; no case expects both to be non-zero.
        uint32_t pause, sleep;
    };
    const Case cases[] = {
        {rdFramesMax, 16, 0},     {rdFrames50, 20, 0},      {rdFrames40, 25, 0},       {rdFrames25, 40, 0},
        {rdFrames20, 50, 0},      {rdFrames10, 100, 0},     {rdFrames8, 125, 0},       {rdFrames5, 200, 0},
        {rdFrames4, 250, 0},      {rdFrames2, 500, 0},      {rdFrames1, 1000, 0},      {rdFrameSleep10, 0, 10},
        {rdFrameSleep20, 0, 20},  {rdFrameSleep40, 0, 40},  {rdFrameSleep50, 0, 50},   {rdFrameSleep80, 0, 80},
        {rdFrameSleep100, 0, 100}, {rdFrameSleep200, 0, 200}, {rdFrameSleep250, 0, 250}, {rdFrameSleep400, 0, 400},
        {rdFrameSleep500, 0, 500}, {TrdFrameRate(77), 16, 0},
    };
    for (const Case &c : cases) {
        uint32_t pause = 1, sleep = 1;
        TRdPDesktopHost::FramePacing(c.rate, pause, sleep);
        EXPECT_EQ(pause, c.pause) << int(c.rate);
        EXPECT_EQ(sleep, c.sleep) << int(c.rate);
    }
}

// RefineDelayMs turns seconds into milliseconds, except that 0 gives 500 ms and -1 gives 0;
// SizeLimitBytes gives 0 for rdBlockAnySize and otherwise the size in bytes, for example 12 KB
// gives 12 × 1024 = 12288.
TEST(DesktopHostRules, RefineBlocksDelayAndSizeLimit)
{
    EXPECT_EQ(TRdPDesktopHost::RefineBlockCount(rdBlocks1, rdBlocks1), 4);
    EXPECT_EQ(TRdPDesktopHost::RefineBlockCount(rdBlocks3, rdBlocks1), 6);
    EXPECT_EQ(TRdPDesktopHost::RefineBlockCount(rdBlocks8, rdBlocks1), 12);
    EXPECT_EQ(TRdPDesktopHost::RefineBlockCount(rdBlocks8, rdBlocks3), 3);
    EXPECT_EQ(TRdPDesktopHost::RefineDelayMs(0), 500u);
    EXPECT_EQ(TRdPDesktopHost::RefineDelayMs(-1), 0u);
    EXPECT_EQ(TRdPDesktopHost::RefineDelayMs(3), 3000u);
    EXPECT_EQ(TRdPDesktopHost::SizeLimitBytes(rdBlockAnySize), 0);
    EXPECT_EQ(TRdPDesktopHost::SizeLimitBytes(rdBlock1KB), 1024);
    EXPECT_EQ(TRdPDesktopHost::SizeLimitBytes(rdBlock12KB), 12288);
    EXPECT_EQ(TRdPDesktopHost::SizeLimitBytes(rdBlock512KB), 524288);
}

// A host on the fake desktop with one subscriber and an injected clock.
struct HostOnFake : ::testing::Test {
    // The host reads time only through Clock and waits only through Sleep, so pacing is checked
    // without real waits.
    void SetUp() override
    {
        host.setDesktop(&desk);
        host.Clock = [this] { return clock; };
        // Sleeping moves the fake clock forward by the time slept, so the next frame sees that
        // time as already passed.
        host.Sleep = [this](uint32_t ms) {
            slept.push_back(ms);
            clock += ms;
        };
    }
    // Notify_Start must build the capture before a viewer is subscribed; the frame and command
    // helpers depend on both.
    void start()
    {
        host.Notify_Start(nullptr, nullptr);
        ASSERT_TRUE(host.HasCapture());
        host.SetSubscribed("viewer", true);
    }
    // Check must succeed before Prepare and Execute run, in the same order a send cycle uses.
    void frame()
    {
        ASSERT_TRUE(host.SendCycle_Check(nullptr));
        host.SendCycle_Prepare(nullptr);
        host.SendCycle_Execute(nullptr);
    }
    void command(const QString &user, TRdFunctionInfo *f)
    {
        // The host gets only the pointer, so the helper owns the record and frees it after
        // AfterData.
        std::unique_ptr<TRdFunctionInfo> owned(f);
        host.Notify_BeforeData(nullptr);
        host.Notify_DataFromUser(nullptr, user, f);
        host.Notify_AfterData(nullptr);
    }
    platform::FakeDesktop desk{320, 200};
    TRdPDesktopHost host;
    uint32_t clock = 1000;
    std::vector<uint32_t> slept;
};

// The first grab has no earlier grab to pace against, so it never sleeps.
TEST_F(HostOnFake, FirstGrabNeverWaitsThenThePauseIsKept)
{
    start();
    frame();
    EXPECT_TRUE(slept.empty());
    // 5 ms after a grab, a 16 ms pause needs 16 - 5 = 11 ms more sleep; 40 ms later the pause has
    // already passed, so nothing is added.
    clock += 5;
    frame();
    EXPECT_EQ(slept, std::vector<uint32_t>{11});
    clock += 40;
    frame();
    EXPECT_EQ(slept, std::vector<uint32_t>{11});
}

TEST_F(HostOnFake, FixedSleepBeforeEveryGrab)
{
    host.setGFrameRate(rdFrameSleep100);
    start();
    frame();
    // Unlike a pause, a fixed sleep does not count time that has already passed: 500 ms later the
    // next grab still sleeps 100 ms.
    clock += 500;
    frame();
    frame();
    EXPECT_EQ(slept, (std::vector<uint32_t>{100, 100}));
}

TEST_F(HostOnFake, NoCaptureWithoutAnyPermission)
{
    host.setGAllowView(false);
    host.setGAllowView_Super(false);
    host.setGAllowControl(false);
    host.setGAllowControl_Super(false);
    // With all four view and control permissions off, starting builds no capture; one permission
    // and a Restart are enough to build one.
    host.Notify_Start(nullptr, nullptr);
    EXPECT_FALSE(host.HasCapture());
    host.setGAllowControl_Super(true);
    host.Restart();
    EXPECT_TRUE(host.HasCapture());
}

TEST_F(HostOnFake, ChgdeskRestartsOnlyOnRealChangesInRange)
{
    start();
    // CaptureBuilds counts rebuilds of the capture, so each check below shows whether a chgdesk
    // rebuilt it.
    const int builds = host.CaptureBuilds();
    auto chg = [](std::initializer_list<std::pair<const char *, int>> ints, std::initializer_list<std::pair<const char *, bool>> flags = {}) {
        auto *f = new TRdFunctionInfo("chgdesk");
        for (auto &[k, v] : ints)
            f->setAsInteger(k, v);
        for (auto &[k, v] : flags)
            f->setAsBoolean(k, v);
        return f;
    };
    // Everything as it is: nothing happens.
    command("viewer", chg({{"color", rdColor8bit}, {"frame", rdFramesMax}, {"scr2delay", 0}}, {{"mirror", false}}));
    frame();
    EXPECT_EQ(host.CaptureBuilds(), builds);
    // Values outside their enumeration, and fields of the wrong type, are ignored.
    auto *bad = chg({{"color", 10}, {"colorlow", 13}, {"frame", 21}, {"scrblocks", -1}, {"scrlimit", 300}});
    bad->setAsText("scrblocks2", "3");
    bad->setAsInteger("mirror", 1);
    command("viewer", bad);
    frame();
    EXPECT_EQ(host.CaptureBuilds(), builds);
    EXPECT_EQ(host.GColorLimit(), rdColor8bit);
    EXPECT_EQ(host.GFrameRate(), rdFramesMax);
    // A change with a viewer present waits for the next frame, once.
    command("viewer", chg({{"color", rdColor32bit}, {"scrblocks", 3}}, {{"monitors", true}}));
    EXPECT_EQ(host.CaptureBuilds(), builds);
    frame();
    // The pending change is applied by exactly one frame; the frame after it rebuilds nothing.
    EXPECT_EQ(host.CaptureBuilds(), builds + 1);
    frame();
    EXPECT_EQ(host.CaptureBuilds(), builds + 1);
    EXPECT_EQ(host.GColorLimit(), rdColor32bit);
    EXPECT_EQ(host.GSendScreenInBlocks(), rdBlocks4);
    EXPECT_TRUE(host.GCaptureAllMonitors());
    // Without viewers it takes effect at once.
    host.SetSubscribed("viewer", false);
    command("viewer", chg({{"frame", rdFrames10}}));
    EXPECT_EQ(host.CaptureBuilds(), builds + 2);
}

TEST_F(HostOnFake, InputOnlyFromSubscribedViewersWithControl)
{
    start();
    auto mouse = [](std::initializer_list<std::pair<const char *, int>> ints) {
        auto *f = new TRdFunctionInfo("mouse");
        for (auto &[k, v] : ints)
            f->setAsInteger(k, v);
        return f;
    };
    // A user who is not subscribed sends no input, even with a well-formed press.
    command("stranger", mouse({{"d", 1}, {"x", 5}, {"y", 5}}));
    EXPECT_TRUE(desk.inputLog().isEmpty());
    // d:1 is expected as button 0 and u:2 as button 1, each after a move to the given position.
    command("viewer", mouse({{"d", 1}, {"x", 5}, {"y", 6}}));
    command("viewer", mouse({{"u", 2}, {"x", 7}, {"y", 8}}));
    command("viewer", mouse({{"d", 9}, {"x", 7}, {"y", 8}})); // no such button
    command("viewer", mouse({{"d", 1}}));                     // a press needs its position
    command("viewer", mouse({{"w", -120}}));
    command("viewer", mouse({{"x", 1}, {"y", 2}}));
    EXPECT_EQ(desk.inputLog(), (QStringList{"move 5 6", "down 0", "move 7 8", "up 1", "wheel -120", "move 1 2"}));
    EXPECT_EQ(host.LastMouseUser(), "viewer");
    desk.clearInputLog();

    auto key = [](const char *field, int v) {
        auto *f = new TRdFunctionInfo("key");
        f->setAsInteger(field, v);
        return f;
    };
    command("viewer", key("d", 65));
    command("viewer", key("u", 65));
    // A code of 100000 and a one-million-character wide string each reach the desktop as nothing.
    command("viewer", key("d", 100000)); // unknown codes send nothing
    auto *big = new TRdFunctionInfo("key");
    big->setAsWideString("p", QString(1 << 20, QChar(0x20AC)));
    big->setAsInteger("k", 0);
    command("viewer", big);
    EXPECT_EQ(desk.inputLog(), (QStringList{"key 65 down", "key 65 up"}));
    desk.clearInputLog();

    // "desk" with a field is no request.
    auto *desk = new TRdFunctionInfo("desk");
    // No expectation follows: the record comes from a user who is not subscribed and carries a
    // field, and only has to pass through the host.
    desk->setAsInteger("x", 1);
    command("other", desk);
}

TEST_F(HostOnFake, WallpaperRequestsFromControllingUsersEvenWhenNotViewing)
{
    start();
    QStringList calls;
    host.OnWallpaper = [&calls](bool hide) { calls << (hide ? "hide" : "show"); };
    auto key = [](const char *s) {
        auto *f = new TRdFunctionInfo("key");
        f->setAsText("s", s);
        return f;
    };
    // Wallpaper keys are taken from a user who is not subscribed, while CAT from the same user is
    // dropped and reaches no input.
    command("stranger", key("HDESK"));
    command("viewer", key("SDESK"));
    command("stranger", key("CAT")); // other keys need a subscription
    EXPECT_EQ(calls, (QStringList{"hide", "show"}));
    EXPECT_TRUE(desk.inputLog().isEmpty());

    // The wallpaper comes back when the last viewer leaves, not before.
    host.SetSubscribed("second", true);
    calls.clear();
    // Two viewers are subscribed, so the first one leaving the group keeps the wallpaper hidden;
    // only the second one leaving brings it back.
    host.Notify_UserLeftMyGroup(nullptr, "desk", "viewer");
    EXPECT_TRUE(calls.isEmpty());
    host.Notify_UserLeftMyGroup(nullptr, "desk", "second");
    EXPECT_EQ(calls, QStringList{"show"});
}

} // namespace
