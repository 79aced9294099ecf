#pragma once
// The screen capture the desktop host owns while the desktop may be shown:
// it grabs the screen and the pointer on request and hands out the screen
// changes, the full screen and the pointer state as records in code form.
//
// Two paths behind one interface: the plain path (TRdScreenEncoder: blocks
// copied and compared) and the damage path (TVideoDriver + TGridUpdRegion:
// the system's changed rectangles, packed line by line), chosen with
// MirageDriver when the desktop can report changes.
//
// No lock of its own: the desktop host serialises every call.

#include "desktop/dfmVideoDriver.h"
#include "desktop/rdScreenEncoder.h"
#include "platform/DesktopBackend.h"

#include <QByteArray>
#include <QPoint>
#include <QRect>
#include <QString>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

class TRdRecord;

class TRdScreenCapture
{
public:
    // The backend outlives the capture.
    explicit TRdScreenCapture(platform::DesktopBackend &backend);
    ~TRdScreenCapture();
    TRdScreenCapture(const TRdScreenCapture &) = delete;
    TRdScreenCapture &operator=(const TRdScreenCapture &) = delete;

    // Settings. Writing a different value (FixedRegion: any value) frees the
    // encoder and the damage path, so the next grab builds them anew.
    int BPPLimit() const { return FBPPLimit; }
    void setBPPLimit(int v);            // bytes per pixel: 0 (4 bits), 1, 2, 4
    int MaxTotalSize() const { return FMaxTotalSize; }
    void setMaxTotalSize(int v);        // bytes per frame, 0 = none
    int ScreenBlockCount() const { return FScreenBlockCount; }
    void setScreenBlockCount(int v);
    int Screen2BlockCount() const { return FScreen2BlockCount; }
    void setScreen2BlockCount(int v);
    uint32_t Screen2Delay() const { return FScreen2Delay; }
    void setScreen2Delay(uint32_t ms);
    bool FullScreen() const { return FFullScreen; }
    void setFullScreen(bool v);
    QRect FixedRegion() const { return FFixedRegion; }
    // Also turns full screen off and widens the region to whole multiples
    // of 4 pixels.
    void setFixedRegion(const QRect &r);
    void setReduce16bit(uint32_t v);
    void setReduce32bit(uint32_t v);
    void setLowReduce16bit(uint32_t v);
    void setLowReduce32bit(uint32_t v);
    void setLowReducedColors(bool v);
    void setLowReduceType(uint32_t v);
    void setLowReduceColorPercent(uint32_t v);
    bool MultiMonitor() const { return FMultiMon; }
    void setMultiMonitor(bool v);
    // Windows composited over the desktop are captured (on X11 they always are).
    bool LayeredWindows() const { return (FCaptureMask & RdCaptureBlt) != 0; }
    void setLayeredWindows(bool v);
    // The damage path: used while on and the desktop reports changes; the
    // plain path otherwise.
    bool MirageDriver() const { return FMirage; }
    void setMirageDriver(bool v);
    bool MirageWanted() const { return FUseMirage; }

    // Screen geometry of the last set-up; captured area.
    int ScreenWidth() const { return FScreenWidth; }
    int ScreenHeight() const { return FScreenHeight; }
    int ScreenLeft() const { return FScreenLeft; }
    int ScreenTop() const { return FScreenTop; }
    int CaptureLeft() const { return FCaptureLeft; }
    int CaptureTop() const { return FCaptureTop; }
    int CaptureWidth() const { return FCaptureWidth; }
    int CaptureHeight() const { return FCaptureHeight; }

    // Grabs the screen. True when the result is a full image (with "res").
    // False also when the desktop is gone; LastError() then says why.
    bool GrabScreen();
    // The last grab's record in code form; empty when nothing changed.
    QByteArray GetScreenDelta();
    // The whole current image in code form ("res" and every block or line);
    // empty before the first grab.
    QByteArray GetScreen();

    void GrabMouse();
    // The pointer's changes since the last call in code form, empty when
    // none. GetMouse gives the complete state.
    QByteArray GetMouseDelta();
    QByteArray GetMouse();

    // The next grab sends everything again; the pointer counts as new.
    void Clear();

    // Remote input notes where it put the pointer and for whom, so a
    // pointer found there is credited to that user.
    void setLastMouseInput(const QString &user, int x, int y);

    // Remote input, replayed through the desktop's input sink (none: the
    // calls do nothing). X and Y are relative to the captured area; buttons
    // 0 left, 1 right, 2 middle; keys are Windows virtual-key codes.
    void MouseDown(const QString &user, int X, int button, int Y);
    void MouseUp(const QString &user, int X, int button, int Y);
    void MouseMove(const QString &user, int X, int Y);
    void MouseWheel(int wheel);
    // Where remote input last put the pointer, in screen coordinates.
    QPoint LastMousePoint() const { return {FLastMouseX, FLastMouseY}; }
    // Whether remote input holds the viewer's button down (0 left, 1
    // right, 2 middle).
    bool ButtonHeld(int button);
    void KeyDown(int key);
    void KeyUp(int key);
    // Typed text: 8-bit text (Windows-1252) and wide text; key is pressed
    // for a character the layout cannot type (never a modifier or lock key).
    void KeyPress(const QByteArray &text, int key);
    void KeyPressW(const QString &text, int key);
    void LWinKey(int key);
    void RWinKey(int key);
    // "CAD", "COPY", "AT", "SAT", "CAT", "SCAT", "WIN", "RWIN"; any other
    // name does nothing. Gives what was done, in words (empty: nothing).
    QString SpecialKey(const QString &name);
    // Lets go of the modifiers held on a viewer's behalf.
    void ReleaseAllKeys();
    bool ShiftDown() const { return FShiftDown; }
    bool CtrlDown() const { return FCtrlDown; }
    bool AltDown() const { return FAltDown; }
    // Where a Ctrl+Alt+Del request for a host service is written.
    void setWorkFolder(const QString &folder) { FWorkFolder = folder; }

    QString LastError() const { return FBackend.error(); }
    // Clock for the refinement delay of the damage path (tests).
    void setClock(TGridUpdRegion::Clock clock) { FClock = std::move(clock); }

private:
    void freeObjects();
    void mouseButton(const QString &user, int X, int button, int Y, bool down);
    void noteMouse(const QString &user, int X, int Y);
    void vkey(int vk, bool down);
    void setUpModifiers(bool s, bool c, bool a, bool caps);
    void restoreModifiers(bool s, bool c, bool a, bool caps);
    bool capsFlag() const;
    void typeChar(char32_t ch, int key);
    void winKey(int win, int key);
    void modifiedKey(bool s, bool c, bool a, int key);
    QString ctrlAltDel();
    bool ensureEncoder();
    bool startMirage();
    void stopMirage();
    QRect mirageRegion(const platform::ScreenGeometry &g) const;
    bool grabMirage();
    void takeGeometry();
    template <class T>
    void change(T &field, T v)
    {
        if (field != v) {
            field = v;
            freeObjects();
        }
    }

    platform::DesktopBackend &FBackend;

    // damage path
    std::unique_ptr<TVideoDriver> vd;
    std::vector<uint8_t> m_BackBm; // what the viewers hold, rows bottom-up
    bool m_Init = true;
    bool FMirage = false;
    bool FUseMirage = false;
    bool FMirageFailed = false;
    uint8_t *dfm_ImgLine0 = nullptr;
    int dfm_DstStride = 0;
    std::unique_ptr<TGridUpdRegion> dfm_urgn;
    QRect dfm_fixed;
    QRect FMirageScreen; // screen rectangle at set-up
    std::unique_ptr<TRdRecord> ScrDeltaRec;
    TGridUpdRegion::Clock FClock;

    // plain path
    std::unique_ptr<TRdScreenEncoder> ScrIn;

    uint32_t FCaptureMask = RdSrcCopy;
    int FBPPLimit = 4;
    int FMaxTotalSize = 0;
    uint32_t FScreen2Delay = 0;
    int FScreenBlockCount = 1, FScreen2BlockCount = 1;
    bool FFullScreen = true;
    QRect FFixedRegion;

    // pointer
    int FMouseX = -1, FMouseY = -1;
    uint32_t FMouseHotX = 0, FMouseHotY = 0;
    bool FMouseVisible = false;
    uint64_t FMouseHandle = 0;
    QByteArray FMouseIcon, FMouseIconMask; // BMP files
    int FMouseShape = 0;
    bool FMouseChangedShape = false, FMouseMoved = false, FMouseLastVisible = false, FMouseInit = true;
    QString FMouseUser, FLastMouseUser;
    int FLastMouseX = -1, FLastMouseY = -1;

    // input
    bool FShiftDown = false, FCtrlDown = false, FAltDown = false;
    std::set<int> FHeldKeys;     // other keys down on a viewer's behalf
    unsigned FHeldButtons = 0;   // physical buttons down, bit per button
    QString FWorkFolder;

    uint32_t FReduce32bit = 0, FReduce16bit = 0, FLowReduce32bit = 0, FLowReduce16bit = 0;
    bool FLowReduceColors = false;
    uint32_t FLowReduceType = 0, FLowReduceColorPercent = 0;
    int FCaptureWidth = 0, FCaptureHeight = 0, FCaptureLeft = 0, FCaptureTop = 0;
    int FScreenWidth = 0, FScreenHeight = 0, FScreenLeft = 0, FScreenTop = 0;
    bool FMultiMon = false;
};
