#pragma once
// The desktop host: lets attendants logged in to the same gateway see and
// control this desktop. Viewers ask with "desk"; those who pass the view
// check and OnQueryAccess are admitted through the group "idesk" (where
// they get the full image) into the group "desk" (where the changes of
// every frame go). "mouse" and "key" from viewers with the control
// permission become input; "cbrd" and "gcbrd" exchange the clipboard;
// "chgdesk" changes the capture settings.
//
// Frames are grabbed in the client's send cycle, at most one in flight,
// paced by GFrameRate. The capture object lives from the client's start to
// its next reset, and only while some permission is granted.
//
// Consent: OnQueryAccess is asked (through the client's CallEvent, so on
// the main thread with AutoSyncEvents) for every "desk" request; leaving
// Allow true admits the viewer.

#include "portal/rdPortalMod.h"
#include "portal/rdpDesktopConst.h"

#include <QRect>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>

class TRdScreenCapture;
class TRdPFileTransfer;

namespace platform {
class Clipboard;
class DesktopBackend;
}

class TRdPDesktopHost : public TRdPModule
{
public:
    static constexpr const char *InitGroup = "idesk";
    static constexpr const char *GroupName = "desk";

    TRdPDesktopHost();
    ~TRdPDesktopHost() override;

    // The desktop to serve; the caller keeps it alive until the module is
    // destroyed or given another one (the capture releases held keys on it
    // when it goes). Without one the module opens the platform's default
    // desktop when it first needs it.
    void setDesktop(platform::DesktopBackend *desktop);

    // The clipboard viewers exchange ("cbrd", "gcbrd") and whose copied
    // files "COPY" sends; the caller keeps it alive. Without one the
    // clipboard requests are ignored.
    void setClipboard(platform::Clipboard *clipboard) { FClipboard = clipboard; }

    // Permissions (stored inverted as "NoViewDesktop", ...).
    bool GAllowView() const { return FView.Value; }
    void setGAllowView(bool v) { SetPermission(FView, false, v); }
    bool GAllowView_Super() const { return FView.SuperValue; }
    void setGAllowView_Super(bool v) { SetPermission(FView, true, v); }
    bool GAllowControl() const { return FControl.Value; }
    void setGAllowControl(bool v) { SetPermission(FControl, false, v); }
    bool GAllowControl_Super() const { return FControl.SuperValue; }
    void setGAllowControl_Super(bool v) { SetPermission(FControl, true, v); }

    // Capture settings. A setter stores a changed value on the gateway
    // (GwStoreParams) and never rebuilds a running capture: Restart does.
    bool GFullScreen() const { return FShowFullScreen; }
    void setGFullScreen(bool v);
    bool GUseMirrorDriver() const { return FUseMirrorDriver; }
    void setGUseMirrorDriver(bool v);
    bool GUseMouseDriver() const { return FUseMouseDriver; }
    void setGUseMouseDriver(bool v);
    bool GCaptureAllMonitors() const { return FCaptureAllMonitors; }
    void setGCaptureAllMonitors(bool v);
    bool GCaptureLayeredWindows() const { return FCaptureLayeredWindows; }
    void setGCaptureLayeredWindows(bool v);
    TrdScreenBlocks GSendScreenInBlocks() const { return FScreenInBlocks; }
    void setGSendScreenInBlocks(TrdScreenBlocks v);
    TrdScreenBlocks GSendScreenRefineBlocks() const { return FScreenRefineBlocks; }
    void setGSendScreenRefineBlocks(TrdScreenBlocks v);
    int GSendScreenRefineDelay() const { return FScreenRefineDelay; }
    void setGSendScreenRefineDelay(int v);
    TrdScreenLimit GSendScreenSizeLimit() const { return FScreenSizeLimit; }
    void setGSendScreenSizeLimit(TrdScreenLimit v);
    TrdColorLimit GColorLimit() const { return FColorLimit; }
    void setGColorLimit(TrdColorLimit v);
    TrdLowColorLimit GColorLowLimit() const { return FLowColorLimit; }
    void setGColorLowLimit(TrdLowColorLimit v);
    int GColorReducePercent() const { return FColorReducePercent; }
    void setGColorReducePercent(int v);
    TrdFrameRate GFrameRate() const { return FFrameRate; }
    void setGFrameRate(TrdFrameRate v);
    // The fixed capture region used while GFullScreen is off (not stored).
    QRect ScreenRect() const;
    void setScreenRect(const QRect &r);

    // The file transfer module that sends the files a viewer copies ("COPY").
    TRdPFileTransfer *FileTransfer() const { return FFileTrans; }
    void setFileTransfer(TRdPFileTransfer *m);

    // The user who last pressed or released a mouse button.
    QString LastMouseUser() const;
    // Rebuilds the capture from the current settings: at once without
    // viewers, after the next frame with them.
    void Restart();

    // Whether User may view, or control, this desktop.
    // Without a client every user may.
    bool MayView(const QString &User) const { return !FClient || Permitted(FView, User); }
    bool MayControl(const QString &User) const { return !FClient || Permitted(FControl, User); }
    // Admits User as an allowed "desk" does, outside a received batch: for
    // a request that OnQueryAccess held back until the owner consented.
    void Admit(const QString &User);

    // Whether a capture object exists (tests, diagnostics).
    bool HasCapture() const;
    // How often the capture was created (tests, diagnostics).
    int CaptureBuilds() const { return FBuilds; }
    // Runs fn with the capture object under the module's lock; false when
    // there is none.
    bool WithCapture(const std::function<void(TRdScreenCapture &)> &fn);

    // Frame pacing of a rate: the least time between grabs, or a fixed
    // sleep before each grab (which then replaces the pause), in ms.
    static void FramePacing(TrdFrameRate rate, uint32_t &pause, uint32_t &sleep);
    // The refine block count for a block setting and a refine setting.
    static int RefineBlockCount(TrdScreenBlocks blocks, TrdScreenBlocks refine);
    // Refine delay in ms for the setting in seconds (0: half a second).
    static uint32_t RefineDelayMs(int seconds);
    // Bytes per frame of a size limit, 0 for none.
    static int SizeLimitBytes(TrdScreenLimit limit);

    // The clock (ms) and the sleep of the frame pacing; tests replace them.
    std::function<uint32_t()> Clock;
    std::function<void(uint32_t ms)> Sleep;
    // Where the wallpaper requests ("HDESK", "SDESK") go: hide is true for
    // hiding; the last viewer leaving asks to show it. Unassigned: the
    // requests do nothing.
    std::function<void(bool hide)> OnWallpaper;
    // The work folder where a Ctrl+Alt+Del request for a host service is
    // written (empty: the client's default work folder).
    void setWorkFolder(const QString &folder);

    void ResetModule() override;
    void DetachModule(TRdPModule *module) override;
    bool SendCycle_Check(TRdDataClient *Sender) override;
    void SendCycle_Prepare(TRdDataClient *Sender) override;
    void SendCycle_Execute(TRdDataClient *Sender) override;
    void Notify_Start(TRdDataClient *Sender, TRdValue *Data) override;
    void Notify_Params(TRdDataClient *Sender, TRdValue *Params) override;
    void Notify_BeforeData(TRdDataClient *Sender) override;
    void Notify_UserJoinedMyGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info,
                                  const QString &User) override;
    void Notify_UserLeftMyGroup(TRdDataClient *Sender, const QString &Group, const QString &User) override;
    void Notify_DataFromUser(TRdDataClient *Sender, const QString &User, TRdFunctionInfo *Data) override;
    void Notify_AfterData(TRdDataClient *Sender) override;

private:
    void createCapture();   // under CS
    void freeCapture();     // under CS
    void switchDesktopOnce();
    uint32_t now() const;
    void doSleep(uint32_t ms);
    void sendFrame(TRdDataClient *Sender, const QString &group, const QByteArray &screen, const QByteArray &mouse,
                   const char *screenField);
    void onMouse(TRdDataClient *Sender, const QString &User, TRdFunctionInfo &F);
    void onKey(TRdDataClient *Sender, const QString &User, TRdFunctionInfo &F, bool subscribed);
    void onChgDesk(TRdDataClient *Sender, TRdFunctionInfo &F);
    void wallpaper(bool hide);
    // A left press or release on a title button of this program's own
    // windows: handled by the window, not injected.
    bool ownTitleButton(TRdDataClient *Sender, const QString &User, int x, int y, bool press);
    void copyFiles(const QString &User);
    void sendCopiedFiles(const QString &User);
    void onClipboardSet(const QString &User, TRdFunctionInfo &F);
    void onClipboardGet(TRdDataClient *Sender, const QString &User);

    mutable QRecursiveMutex CS2;
    TRdRecord Clipboards;
    QString FLastMouseUser;
    bool FDesktopActive = false;

    platform::DesktopBackend *FDesktop = nullptr;
    std::unique_ptr<platform::DesktopBackend> FOwnDesktop;
    std::unique_ptr<TRdScreenCapture> Scr;
    int FBuilds = 0;
    uint32_t LastGrab = 0, FramePause = 0, FrameSleep = 0;
    bool RestartRequested = false;

    std::atomic<bool> FShowFullScreen{true};
    QRect FScreenRect;
    std::atomic<bool> FUseMouseDriver{false}, FUseMirrorDriver{false}, FCaptureAllMonitors{false},
        FCaptureLayeredWindows{false};
    std::atomic<TrdScreenBlocks> FScreenInBlocks{rdBlocks1}, FScreenRefineBlocks{rdBlocks1};
    std::atomic<int> FScreenRefineDelay{0};
    std::atomic<TrdScreenLimit> FScreenSizeLimit{rdBlockAnySize};
    std::atomic<TrdColorLimit> FColorLimit{rdColor8bit};
    std::atomic<TrdLowColorLimit> FLowColorLimit{rd_ColorHigh};
    std::atomic<int> FColorReducePercent{0};
    std::atomic<TrdFrameRate> FFrameRate{rdFramesMax};
    TRdPPermission FControl{"NoControlDesktop", "NoSuperControlDesktop", true};
    TRdPPermission FView{"NoViewDesktop", "NoSuperViewDesktop", true};
    QString FWorkFolder;

    bool loop_needtosend = false, loop_need_restart = false;
    QByteArray loop_s1, loop_s2;
    QStringList _desksub;
    QStringList _sub_desk;

    std::atomic<TRdPFileTransfer *> FFileTrans{nullptr};
    std::atomic<platform::Clipboard *> FClipboard{nullptr};
    // Lets a delayed "COPY" reach the host only while it lives.
    struct Alive {
        std::mutex lock;
        TRdPDesktopHost *host;
    };
    std::shared_ptr<Alive> FAlive;
};
