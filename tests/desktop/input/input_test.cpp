// Remote input through TRdScreenCapture on the fake desktop: the key and
// button sequences the host sends for each viewer operation.
#include "desktop/rdScrCapture.h"
#include "platform/FakeDesktop.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

using platform::FakeDesktop;

struct Input : ::testing::Test {
    FakeDesktop desk{640, 480};
    TRdScreenCapture scr{desk};
    // Returns and empties the fake desktop's log, so each expectation sees only what came after
    // the previous take.
    QStringList take()
    {
        QStringList l = desk.inputLog();
        desk.clearInputLog();
        return l;
    }
};

TEST_F(Input, MouseButtonsMovesAndWheel)
{
    // With the region at (100, 50), viewer point (10, 20) goes out as 110, 70. The arguments are
    // user, x, button, y, and each press or release first moves to its point.
    scr.setFixedRegion(QRect(100, 50, 200, 100));
    ASSERT_TRUE(scr.GrabScreen());
    scr.MouseDown("att", 10, 0, 20);
    scr.MouseUp("att", 10, 0, 20);
    scr.MouseMove("att", 5, 6);
    scr.MouseWheel(-240);
    scr.MouseDown("att", 1, 2, 1);
    EXPECT_EQ(take(), (QStringList{"move 110 70", "down 0", "move 110 70", "up 0", "move 105 56", "wheel -240",
                                   "move 101 51", "down 2"}));
}

TEST_F(Input, CoordinatesOutsideTheScreenAreBroughtToItsEdge)
{
    ASSERT_TRUE(scr.GrabScreen());
    // Points are clamped to 0..639 and 0..479, also at the int limits.
    scr.MouseMove("att", -50, 100000);
    scr.MouseMove("att", INT32_MAX, INT32_MIN);
    EXPECT_EQ(take(), (QStringList{"move 0 479", "move 639 0"}));
}

TEST_F(Input, SwappedButtonsPressThePhysicalRightButtonForLeft)
{
    desk.setButtonsSwapped(true);
    // Without a grab, points go out as given. With swapped buttons, 0 presses physical 1 and 1
    // presses 0, while 2 stays.
    scr.MouseDown("att", 1, 0, 1);
    scr.MouseDown("att", 1, 1, 1);
    scr.MouseDown("att", 1, 2, 1);
    EXPECT_EQ(take(), (QStringList{"move 1 1", "down 1", "move 1 1", "down 0", "move 1 1", "down 2"}));
}

TEST_F(Input, ModifiersAreHeldOnceAndReleasedOnce)
{
    // The repeated down and up add nothing, and neither does the up of 17, which was never
    // pressed.
    scr.KeyDown(16);
    scr.KeyDown(16);
    scr.KeyUp(16);
    scr.KeyUp(16);
    scr.KeyUp(17);
    EXPECT_EQ(take(), (QStringList{"key 16 down", "key 16 up"}));
}

TEST_F(Input, NavigationKeysGoOutWithNumLockOff)
{
    // With Num Lock on, each press and release of the navigation key is wrapped in Num Lock taps,
    // and the lock ends on as it began; with it off, Delete goes out alone.
    desk.setLock(144, true);
    scr.KeyDown(37);
    scr.KeyUp(37);
    EXPECT_EQ(take(), (QStringList{"key 144 down", "key 144 up", "key 37 down", "key 144 up", "key 144 down",
                                   "key 144 down", "key 144 up", "key 37 up", "key 144 down", "key 144 up"}));
    EXPECT_TRUE(desk.lockOn(144));
    desk.setLock(144, false);
    scr.KeyDown(46);
    scr.KeyUp(46);
    EXPECT_EQ(take(), (QStringList{"key 46 down", "key 46 up"}));
}

TEST_F(Input, TypedCapitalWithCapsLockOnTogglesItAroundShift)
{
    // Caps Lock is tapped off, Shift is held for the capital, then Caps Lock is tapped back on.
    desk.setLock(20, true);
    scr.KeyPressW("A", 0);
    EXPECT_EQ(take(), (QStringList{"key 20 down", "key 20 up", "key 16 down", "typed 65 down", "typed 65 up",
                                   "key 16 up", "key 20 down", "key 20 up"}));
    EXPECT_TRUE(desk.lockOn(20));
}

TEST_F(Input, TypedTextKeepsHeldModifiersAndFallsBackToTheKey)
{
    scr.KeyDown(16); // the viewer holds Shift
    take();
    scr.KeyPressW(QString::fromUtf8("a€"), 69);
    // Shift is let go for the lower-case a and held again before the euro falls back to key 69.
    EXPECT_EQ(take(), (QStringList{"key 16 up", "typed 65 down", "typed 65 up", "key 16 down", "key 69 down",
                                   "key 69 up"}));
    // Modifier and lock keys are never pressed as a fallback.
    for (int k : {16, 17, 18, 20, 144})
        scr.KeyPressW(QString::fromUtf8("€"), k);
    EXPECT_TRUE(take().isEmpty());
}

TEST_F(Input, EightBitTextIsWindows1252)
{
    // 0x80 is the euro sign, which this layout cannot type: the fallback goes.
    scr.KeyPress(QByteArray("b\x80", 2), 90);
    EXPECT_EQ(take(), (QStringList{"typed 66 down", "typed 66 up", "key 90 down", "key 90 up"}));
}

TEST_F(Input, WindowsKeyCombinationsAndSpecialKeys)
{
    scr.KeyDown(17); // held Control is let go around the combination
    take();
    scr.LWinKey(69);
    // Held Control is released before the Win combination (91 with 69) and pressed again after it.
    EXPECT_EQ(take(), (QStringList{"key 17 up", "key 91 down", "key 69 down", "key 69 up", "key 91 up",
                                   "key 17 down"}));
    scr.KeyUp(17);
    take();
    struct Case {
        const char *name;
        QStringList keys;
    };
    // Each name maps to a fixed press and release sequence, with the modifiers nested outside the
    // main key; an unknown name sends nothing.
    const Case cases[] = {
        {"COPY", {"key 17 down", "key 67 down", "key 67 up", "key 17 up"}},
        {"AT", {"key 18 down", "key 9 down", "key 9 up", "key 18 up"}},
        {"SAT", {"key 16 down", "key 18 down", "key 9 down", "key 9 up", "key 18 up", "key 16 up"}},
        {"CAT", {"key 17 down", "key 18 down", "key 9 down", "key 9 up", "key 18 up", "key 17 up"}},
        {"SCAT", {"key 16 down", "key 17 down", "key 18 down", "key 9 down", "key 9 up", "key 18 up", "key 17 up",
                  "key 16 up"}},
        {"WIN", {"key 91 down", "key 91 up"}},
        {"RWIN", {"key 92 down", "key 92 up"}},
        {"NOPE", {}},
    };
    for (const Case &c : cases) {
        scr.SpecialKey(c.name);
        EXPECT_EQ(take(), c.keys) << c.name;
    }
}

TEST_F(Input, ClearLetsGoOfEverythingAViewerHeld)
{
    scr.KeyDown(16);
    scr.KeyDown(18);
    scr.KeyDown(17);
    scr.KeyDown(65);
    scr.MouseDown("att", 3, 0, 4);
    take();
    scr.Clear();
    // Clear lets go of keys in the order they were pressed, then the held button; a second Clear
    // has nothing left to release.
    EXPECT_EQ(take(), (QStringList{"key 16 up", "key 18 up", "key 17 up", "key 65 up", "up 0"}));
    scr.Clear();
    EXPECT_TRUE(take().isEmpty());
}

TEST_F(Input, PointerIsCreditedToTheUserWhoPutItThere)
{
    ASSERT_TRUE(scr.GrabScreen());
    scr.GrabMouse();
    // The first delta is taken and dropped, so the next one reflects only the move by "Atendente".
    scr.GetMouseDelta();
    scr.MouseMove("Atendente", 30, 40);
    scr.GrabMouse();
    const QByteArray delta = scr.GetMouseDelta();
    EXPECT_TRUE(delta.contains("Atendente")) << delta.toStdString();
}

} // namespace
