// Remote input on a private Xvfb through XTest: real windows receive the
// clicks and the typed text.
#include "X11Probe.h"
#include "X11Scene.h"
#include "desktop/rdScrCapture.h"
#include "platform/X11Desktop.h"
#include "platform/X11Input.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using x11test::X11Probe;
using x11test::XvfbServer;

struct X11Input : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.running());
        QString error;
        desk = platform::openX11Desktop(xvfb.display(), &error);
        ASSERT_TRUE(desk) << error.toStdString();
        ASSERT_TRUE(desk->input()) << "no XTest";
        scr = std::make_unique<TRdScreenCapture>(*desk);
        ASSERT_TRUE(scr->GrabScreen());
    }
    XvfbServer xvfb{640, 480, 24};
    std::unique_ptr<platform::DesktopBackend> desk;
    std::unique_ptr<TRdScreenCapture> scr;
};

TEST_F(X11Input, ClicksReachTheWindowUnderThePointer)
{
    X11Probe probe(xvfb.display(), QRect(100, 100, 200, 100));
    ASSERT_TRUE(probe.ok());
    scr->MouseDown("att", 150, 0, 130);
    scr->MouseUp("att", 150, 0, 130);
    scr->MouseDown("att", 110, 1, 105);
    scr->MouseUp("att", 110, 1, 105);
    scr->MouseWheel(120);
    EXPECT_TRUE(probe.waitButtons({"press 1 50 30", "release 1 50 30", "press 3 10 5", "release 3 10 5",
                                   "press 4 10 5", "release 4 10 5"}))
        << probe.buttons().join(", ").toStdString();
}

// Wheel amounts are 120 a notch; fine wheels and touchpads send parts of
// one, which add up to whole clicks (a turn the other way starts afresh).
TEST_F(X11Input, WheelPartsOfANotchAddUp)
{
    X11Probe probe(xvfb.display(), QRect(100, 100, 200, 100));
    ASSERT_TRUE(probe.ok());
    scr->MouseMove("att", 150, 130);
    for (int amount : {40, 40, 40, 100, -30, -90, -360, 60})
        scr->MouseWheel(amount);
    scr->MouseDown("att", 150, 0, 130); // marks the end
    scr->MouseUp("att", 150, 0, 130);
    EXPECT_TRUE(probe.waitButtons({"press 4 50 30", "release 4 50 30", "press 5 50 30", "release 5 50 30",
                                   "press 5 50 30", "release 5 50 30", "press 5 50 30", "release 5 50 30",
                                   "press 5 50 30", "release 5 50 30", "press 1 50 30", "release 1 50 30"}))
        << probe.buttons().join(", ").toStdString();
}

TEST_F(X11Input, TypedTextArrivesWithShiftAndCharactersOffTheLayout)
{
    X11Probe probe(xvfb.display(), QRect(0, 0, 300, 100));
    ASSERT_TRUE(probe.ok());
    scr->MouseDown("att", 10, 0, 10);
    scr->MouseUp("att", 10, 0, 10);
    const QString text = QString::fromUtf8("Olá, Mundo! 123 ação €");
    scr->KeyPressW(text, 0);
    EXPECT_TRUE(probe.waitText(text)) << probe.text().toStdString();
}

TEST_F(X11Input, KeysByVirtualKeyCodeWithShiftHeld)
{
    X11Probe probe(xvfb.display(), QRect(0, 0, 300, 100));
    ASSERT_TRUE(probe.ok());
    scr->KeyDown(16);
    scr->KeyDown(65);
    scr->KeyUp(65);
    scr->KeyUp(16);
    scr->KeyDown(66);
    scr->KeyUp(66);
    scr->KeyDown(0x31);
    scr->KeyUp(0x31);
    scr->KeyDown(999); // no such key: nothing
    scr->KeyUp(999);
    scr->KeyDown(13);
    scr->KeyUp(13);
    EXPECT_TRUE(probe.waitText("Ab1\r")) << probe.text().toStdString();
}

// The extra key of the Brazilian keyboard (right of the full stop) types
// the slash, and the question mark with Shift, whatever layout this desktop
// has.
TEST_F(X11Input, BrazilianSlashKeyByVirtualKeyCode)
{
    X11Probe probe(xvfb.display(), QRect(0, 0, 300, 100));
    ASSERT_TRUE(probe.ok());
    scr->KeyDown(0xC1);
    scr->KeyUp(0xC1);
    scr->KeyDown(16);
    scr->KeyDown(0xC1);
    scr->KeyUp(0xC1);
    scr->KeyUp(16);
    EXPECT_TRUE(probe.waitText("/?")) << probe.text().toStdString();
}

// A viewer names the keys of its own keyboard with the same table: a key
// reads back as its code whatever the modifiers make of it, the right-hand
// modifiers as the plain ones, the keypad as the keys it stands for.
TEST_F(X11Input, KeysOfTheKeyboardReadBackAsVirtualKeyCodes)
{
    Display *dpy = XOpenDisplay(xvfb.display().toLocal8Bit().constData());
    ASSERT_TRUE(dpy);
    const struct {
        KeySym sym;
        int vk;
    } cases[] = {
        {XK_a, 'A'},           {XK_A, 'A'},          {XK_7, '7'},          {XK_exclam, '1'},
        {XK_F5, 116},          {XK_Return, 13},      {XK_KP_Enter, 13},    {XK_Tab, 9},
        {XK_Shift_L, 16},      {XK_Shift_R, 16},     {XK_Control_R, 17},   {XK_Alt_L, 18},
        {XK_Print, 44},        {XK_Left, 37},        {XK_KP_Home, 36},     {XK_Delete, 46},
        {XK_semicolon, 186},   {XK_colon, 186},      {XK_Super_L, 91},     {XK_Escape, 27},
    };
    for (const auto &c : cases) {
        const KeyCode code = XKeysymToKeycode(dpy, c.sym);
        ASSERT_NE(code, 0) << XKeysymToString(c.sym);
        EXPECT_EQ(platform::vkOfKeyCode(dpy, code), c.vk) << XKeysymToString(c.sym);
    }
    EXPECT_EQ(platform::vkOfKeySym(XK_KP_Enter), 13);
    EXPECT_EQ(platform::vkOfKeySym(XK_Shift_R), 16);
    EXPECT_EQ(platform::vkOfKeySym(XK_ssharp), 0);
    EXPECT_EQ(platform::vkOfKeyCode(dpy, 0), 0);
    XCloseDisplay(dpy);
}

} // namespace
