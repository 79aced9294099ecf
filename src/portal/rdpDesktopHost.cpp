/*
 * Hosts one desktop for portal viewers. Gateway parameters and viewer permissions configure a
 * screen capture (Scr), which is built on demand and rebuilt after setting changes. A viewer who
 * asks with "desk" is admitted to InitGroup, gets a full frame at the end of a received batch and
 * is then moved to GroupName, which the send cycle feeds with deltas. Viewer commands drive the
 * mouse, keys, clipboard, settings and file copies. CS guards the capture and its settings; CS2
 * guards the last mouse user and the per-user clipboard record.
 */
#include "portal/rdpDesktopHost.h"

#include "desktop/rdClipboard.h"
#include "desktop/rdScrCapture.h"
#include "platform/Clipboard.h"
#include "platform/DesktopBackend.h"
#include "platform/Files.h"
#include "platform/OwnWindows.h"
#include "platform/Session.h"
#include "portal/rdpFields.h"
#include "portal/rdpFileTrans.h"
#include "rd/rdMainThread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

// Case-insensitive, so "DESK" matches the "desk" command and group names match whatever their
// case.
bool sameName(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// One timer for the process, started on first use; C++ runs the initialisation of a function-local
// static only once, even when threads race.
const QElapsedTimer &processClock()
{
    static const QElapsedTimer t = [] {
        QElapsedTimer e;
        e.start();
        return e;
    }();
    return t;
}

// Colour masks by colour limit: byte limit (-1: the capture's default of
// 4 bytes), 16-bit mask, 32-bit mask.
struct ColorMasks {
    int bytes;
    uint32_t m16, m32;
};
// Indexed by the TrdColorLimit ordinal, so the rows must follow the enum's order. A zero mask
// means its setter is not called; a bytes value of 0 is still passed to setBPPLimit, because only
// negative values are skipped.
constexpr ColorMasks ColorTable[rdColorLimitCount] = {
    {1, 0xCF38CF38, 0x00E0E0E0}, // rdColor8bit
    {2, 0, 0x80F8F8F8},          // rdColor16bit
    {0, 0x8E308E30, 0x00C0C0C0}, // rdColor4bit
    {-1, 0x8E308E30, 0x00C0C0C0}, // rdColor6bit
    {-1, 0xCF38CF38, 0x00E0E0E0}, // rdColor9bit
    {-1, 0xEFBCEFBC, 0x00F0F0F0}, // rdColor12bit
    {-1, 0xFFF0FFF0, 0x00F8F8F8}, // rdColor15bit
    {-1, 0, 0x00FCFCFC},         // rdColor18bit
    {-1, 0, 0x00FEFEFE},         // rdColor21bit
    {-1, 0, 0},                  // rdColor32bit
};

// Low-colour masks by the low-colour limit's bit depth (both the plain and
// the "High" variants).
struct LowMasks {
    uint32_t m16, m32;
};
// rd_ColorHigh and any unlisted value give two zero masks, which leaves low-colour reduction off
// in createCapture.
LowMasks lowMasks(TrdLowColorLimit v)
{
    switch (v) {
    case rd_Color6bit: case rd_ColorHigh6bit: return {0x8E308E30, 0x00C0C0C0};
    case rd_Color9bit: case rd_ColorHigh9bit: return {0xCF38CF38, 0x00E0E0E0};
    case rd_Color12bit: case rd_ColorHigh12bit: return {0xEFBCEFBC, 0x00F0F0F0};
    case rd_Color15bit: case rd_ColorHigh15bit: return {0xFFF0FFF0, 0x00F8F8F8};
    case rd_Color18bit: case rd_ColorHigh18bit: return {0, 0x00FCFCFC};
    case rd_Color21bit: case rd_ColorHigh21bit: return {0, 0x00FEFEFE};
    default: return {0, 0};
    }
}

// Bytes for each TrdScreenLimit ordinal; for example, rdBlock12KB (ordinal 5) gives 12288, which
// is 12 × 1024, and rdBlockAnySize gives 0.
constexpr int SizeLimits[rdScreenLimitCount] = {0, 1024, 2048, 4096, 8192, 12288, 16384, 24576, 32768,
                                                49152, 65536, 98304, 131072, 196608, 262144, 393216, 524288};

// Gateway keys of the settings.
constexpr const char *KeyFullScreen = "ScreenRegion"; // inverted
// Notify_Params reads these keys and the setters write them, so each key must stay the same in
// both places; KeyFullScreen holds the inverse of FShowFullScreen.
constexpr const char *KeyMirror = "MirrorDriver";
constexpr const char *KeyMouse = "MouseDriver";
constexpr const char *KeyMonitors = "AllMonitors";
constexpr const char *KeyLayered = "LayeredWindows";
constexpr const char *KeyBlocks = "ScreenBlocks";
constexpr const char *KeyBlocks2 = "ScreenBlocks2";
constexpr const char *KeyDelay = "Screen2Delay";
constexpr const char *KeyLimit = "ScreenLimit";
constexpr const char *KeyColor = "ColorLimit";
constexpr const char *KeyLowColor = "LowColorLimit";
constexpr const char *KeyPercent = "ColorReducePercent";
constexpr const char *KeyFrameRate = "FrameRate";

// Overloads choose the stored type: a bool becomes a boolean value, and an int or an enumeration
// becomes an integer ordinal. The non-template overloads are exact matches for bool and int, so
// they win over the template.
TRdValueObject *storedValue(bool v) { return new TRdBooleanValue(v); }
TRdValueObject *storedValue(int v) { return new TRdIntegerValue(v); }
template <class E>
TRdValueObject *storedValue(E v) { return new TRdIntegerValue(int(v)); }

// Saturates instead of wrapping; for example, 5000000000 becomes 2147483647 and -5000000000
// becomes -2147483648.
int clampInt(qint64 v)
{
    return int(std::clamp<qint64>(v, INT32_MIN, INT32_MAX));
}

} // namespace

// How long after "COPY" (Ctrl+C on this desktop) the copied files are read:
// the application that has the selection needs the time to take the
// clipboard.
constexpr int CopyDelayMs = 250;

// FAlive is shared with delayed callbacks (copyFiles), which check its host pointer under its lock
// to learn whether this host still exists.
TRdPDesktopHost::TRdPDesktopHost()
    : FAlive(std::make_shared<Alive>())
{
    FAlive->host = this;
    setBeTheHost(true);
}

// The host pointer is cleared first, under the lock, so a pending copy callback either finishes
// before this point or finds null. The file transfer module is detached next and the capture is
// dropped last.
TRdPDesktopHost::~TRdPDesktopHost()
{
    {
        std::lock_guard<std::mutex> l(FAlive->lock);
        FAlive->host = nullptr;
    }
    setFileTransfer(nullptr);
    QMutexLocker g(&CS);
    Scr.reset();
}

// The existing capture and any desktop opened by createCapture belong to the previous desktop, so
// both go; the next createCapture builds on the new one. The given desktop is only referenced,
// whereas FOwnDesktop holds the one this host opened.
void TRdPDesktopHost::setDesktop(platform::DesktopBackend *desktop)
{
    QMutexLocker g(&CS);
    Scr.reset();
    FOwnDesktop.reset();
    FDesktop = desktop;
}

// A live capture gets the folder at once, and later captures take it from FWorkFolder in
// createCapture.
void TRdPDesktopHost::setWorkFolder(const QString &folder)
{
    QMutexLocker g(&CS);
    FWorkFolder = folder;
    if (Scr)
        Scr->setWorkFolder(folder);
}

// ---------------------------------------------------------------------------
// Settings

#define DESK_BOOL_SETTER(Name, Field, Key, Inv) \
    void TRdPDesktopHost::Name(bool v) \
    { \
        if (Field == v) \
            return; \
        if (FGatewayParams && FClient) \
            FClient->ParamSet(nullptr, QLatin1String(Key), storedValue(Inv ? !v : v)); \
        Field = v; \
    }
// Each generated setter ignores an unchanged value and writes a new one to the gateway only when
// FGatewayParams is set and a client exists. It then stores the value without rebuilding the
// capture; onChgDesk calls Restart after its changes.
#define DESK_INT_SETTER(Name, Type, Field, Key) \
    void TRdPDesktopHost::Name(Type v) \
    { \
        if (Field == v) \
            return; \
        if (FGatewayParams && FClient) \
            FClient->ParamSet(nullptr, QLatin1String(Key), storedValue(v)); \
        Field = v; \
    }

// With the inversion, setGFullScreen(true) stores ScreenRegion as false.
DESK_BOOL_SETTER(setGFullScreen, FShowFullScreen, KeyFullScreen, true)
DESK_BOOL_SETTER(setGUseMirrorDriver, FUseMirrorDriver, KeyMirror, false)
DESK_BOOL_SETTER(setGUseMouseDriver, FUseMouseDriver, KeyMouse, false)
DESK_BOOL_SETTER(setGCaptureAllMonitors, FCaptureAllMonitors, KeyMonitors, false)
DESK_BOOL_SETTER(setGCaptureLayeredWindows, FCaptureLayeredWindows, KeyLayered, false)
DESK_INT_SETTER(setGSendScreenInBlocks, TrdScreenBlocks, FScreenInBlocks, KeyBlocks)
DESK_INT_SETTER(setGSendScreenRefineBlocks, TrdScreenBlocks, FScreenRefineBlocks, KeyBlocks2)
DESK_INT_SETTER(setGSendScreenRefineDelay, int, FScreenRefineDelay, KeyDelay)
DESK_INT_SETTER(setGSendScreenSizeLimit, TrdScreenLimit, FScreenSizeLimit, KeyLimit)
DESK_INT_SETTER(setGColorLimit, TrdColorLimit, FColorLimit, KeyColor)
DESK_INT_SETTER(setGColorLowLimit, TrdLowColorLimit, FLowColorLimit, KeyLowColor)
DESK_INT_SETTER(setGColorReducePercent, int, FColorReducePercent, KeyPercent)
DESK_INT_SETTER(setGFrameRate, TrdFrameRate, FFrameRate, KeyFrameRate)

#undef DESK_BOOL_SETTER
#undef DESK_INT_SETTER

QRect TRdPDesktopHost::ScreenRect() const
{
    QMutexLocker g(&CS);
    return FScreenRect;
}

// The region is read only by createCapture when FShowFullScreen is false, so a live capture keeps
// its old region until it is rebuilt.
void TRdPDesktopHost::setScreenRect(const QRect &r)
{
    QMutexLocker g(&CS);
    FScreenRect = r;
}

void TRdPDesktopHost::setFileTransfer(TRdPFileTransfer *m)
{
    // The atomic exchange hands the old module to exactly one caller; setting the same pointer
    // again does nothing, and otherwise the old module unregisters this host and the new one
    // registers it.
    TRdPFileTransfer *old = FFileTrans.exchange(m);
    if (old == m)
        return;
    if (old)
        old->RemModule(this);
    if (m)
        m->AddModule(this);
}

void TRdPDesktopHost::DetachModule(TRdPModule *module)
{
    // Forgetting a file transfer module that detaches keeps FFileTrans from pointing at it
    // afterwards.
    if (module && module == FFileTrans.load())
        setFileTransfer(nullptr);
    TRdPModule::DetachModule(module);
}

QString TRdPDesktopHost::LastMouseUser() const
{
    QMutexLocker g(&CS2);
    return FLastMouseUser;
}

bool TRdPDesktopHost::HasCapture() const
{
    QMutexLocker g(&CS);
    return Scr != nullptr;
}

// fn runs with CS held and is skipped when there is no capture; the return value says whether it
// ran.
bool TRdPDesktopHost::WithCapture(const std::function<void(TRdScreenCapture &)> &fn)
{
    QMutexLocker g(&CS);
    if (!Scr)
        return false;
    fn(*Scr);
    return true;
}

// ---------------------------------------------------------------------------
// Capture

void TRdPDesktopHost::FramePacing(TrdFrameRate rate, uint32_t &pause, uint32_t &sleep)
{
    // Pauses is indexed by the ordinal itself, so rdFrames50 (1) gives 20 ms and rdFrames1 (10)
    // gives 1000 ms; rdFramesMax and out-of-range values fall to the else branch with 16 ms.
    // Sleeps starts at rdFrameSleep10, so rdFrameSleep80 (15) gives Sleeps[4] = 80 ms. Exactly one
    // of pause and sleep is non-zero.
    static constexpr uint32_t Pauses[] = {16, 20, 25, 40, 50, 100, 125, 200, 250, 500, 1000};
    static constexpr uint32_t Sleeps[] = {10, 20, 40, 50, 80, 100, 200, 250, 400, 500};
    pause = sleep = 0;
    const int r = int(rate);
    if (r >= rdFrameSleep10 && r <= rdFrameSleep500)
        sleep = Sleeps[r - rdFrameSleep10];
    else if (r >= rdFrames50 && r <= rdFrames1)
        pause = Pauses[r];
    else
        pause = 16;
}

// rdBlocks1 as the refine setting means twice the first pass, kept within 4 to 12. For example,
// blocks rdBlocks3 (ordinal 2) gives 6, rdBlocks1 gives 2, raised to 4, and rdBlocks8 gives 16,
// cut to 12. Any other refine value gives its ordinal plus one.
int TRdPDesktopHost::RefineBlockCount(TrdScreenBlocks blocks, TrdScreenBlocks refine)
{
    if (refine == rdBlocks1)
        return std::clamp(2 * (int(blocks) + 1), 4, 12);
    return int(refine) + 1;
}

// The setting is in seconds: 3 gives 3000 ms, 0 gives the default of 500 ms, a negative value
// gives 0, and large values stop at UINT32_MAX.
uint32_t TRdPDesktopHost::RefineDelayMs(int seconds)
{
    if (seconds < 0)
        return 0;
    if (seconds == 0)
        return 500;
    return uint32_t(std::min<qint64>(qint64(seconds) * 1000, UINT32_MAX));
}

// An ordinal past the table gives 0, the same as rdBlockAnySize.
int TRdPDesktopHost::SizeLimitBytes(TrdScreenLimit limit)
{
    return int(limit) < rdScreenLimitCount ? SizeLimits[int(limit)] : 0;
}

// When the Sleep hook is set, it receives the wait instead of the thread blocking.
void TRdPDesktopHost::doSleep(uint32_t ms)
{
    if (Sleep)
        Sleep(ms);
    else
        QThread::msleep(ms);
}

uint32_t TRdPDesktopHost::now() const
{
    if (Clock)
        return Clock();
    // Never 0: that value means "no grab yet".
    return uint32_t(processClock().elapsed()) | 1u;
}

// This does nothing when a capture exists or when the host has neither view nor control permission
// at either level. If no desktop was given, it opens its own, and it fails with a warning if that
// cannot be opened. LastGrab is reset so the first grab of the new capture does not wait. Every
// current setting is then applied before the capture is published in Scr, and FBuilds counts the
// builds.
void TRdPDesktopHost::createCapture()
{
    QMutexLocker g(&CS);
    if (Scr)
        return;
    if (!FView.Value && !FView.SuperValue && !FControl.Value && !FControl.SuperValue)
        return;
    if (!FDesktop) {
        QString error;
        FOwnDesktop = platform::openDesktop({}, &error);
        if (!FOwnDesktop) {
            qCWarning(lcDesktop).noquote() << "desktop host: no desktop to show:" << error;
            return;
        }
        FDesktop = FOwnDesktop.get();
    }
    LastGrab = 0;
    FramePacing(FFrameRate, FramePause, FrameSleep);
    auto s = std::make_unique<TRdScreenCapture>(*FDesktop);
    // Clamping the index makes an out-of-range FColorLimit use the last row (rdColor32bit).
    const ColorMasks &c = ColorTable[std::min<int>(FColorLimit, rdColorLimitCount - 1)];
    if (c.bytes >= 0)
        s->setBPPLimit(c.bytes);
    if (c.m16)
        s->setReduce16bit(c.m16);
    if (c.m32)
        s->setReduce32bit(c.m32);
    const TrdLowColorLimit low = FLowColorLimit;
    const LowMasks lm = lowMasks(low);
    if (lm.m16)
        s->setLowReduce16bit(lm.m16);
    if (lm.m32)
        s->setLowReduce32bit(lm.m32);
    // The High variants (ordinal rd_ColorHigh6bit and above) select reduce type 1; the plain
    // variants and rd_ColorHigh select 0.
    s->setLowReduceType(int(low) >= rd_ColorHigh6bit ? 1 : 0);
    // Low-colour reduction needs a low mask; when the main limit also has a 32-bit mask, the low
    // mask must also compare lower. For example, rdColor12bit (0x00F0F0F0) with rd_Color9bit
    // (0x00E0E0E0) turns it on, while rd_Color15bit (0x00F8F8F8) does not. Under rdColor32bit,
    // which has no mask, any low mask turns it on.
    s->setLowReducedColors(lm.m32 != 0 && c.m32 != 0 ? lm.m32 < c.m32 : lm.m32 != 0);
    s->setLowReduceColorPercent(uint32_t(std::max(0, int(FColorReducePercent))));
    s->setLayeredWindows(FCaptureLayeredWindows);
    // The first pass uses the ordinal plus one blocks, so rdBlocks1 sends the screen as one block.
    s->setScreenBlockCount(int(FScreenInBlocks.load()) + 1);
    s->setScreen2BlockCount(RefineBlockCount(FScreenInBlocks, FScreenRefineBlocks));
    s->setMaxTotalSize(SizeLimitBytes(FScreenSizeLimit));
    s->setScreen2Delay(RefineDelayMs(FScreenRefineDelay));
    if (FShowFullScreen)
        s->setFullScreen(true);
    else
        s->setFixedRegion(FScreenRect);
    s->setMultiMonitor(FCaptureAllMonitors);
    s->setWorkFolder(FWorkFolder);
    s->setMirageDriver(FUseMirrorDriver);
    Scr = std::move(s);
    ++FBuilds;
}

void TRdPDesktopHost::freeCapture()
{
    QMutexLocker g(&CS);
    Scr.reset();
}

// While viewers are subscribed, the rebuild is left to the send cycle: Prepare takes the flag, and
// Execute rebuilds after sending the current frame. Without subscribers it happens at once.
// freeCapture and createCapture take CS again on this thread.
void TRdPDesktopHost::Restart()
{
    QMutexLocker g(&CS);
    if (SubscriberCount() > 0) {
        RestartRequested = true;
        return;
    }
    freeCapture();
    createCapture();
}

void TRdPDesktopHost::switchDesktopOnce()
{
    // Notify_BeforeData clears FDesktopActive, so commands switch to the input desktop at most
    // once per received batch; SendCycle_Prepare switches on every cycle by itself.
    if (!FDesktopActive) {
        platform::switchToInputDesktop();
        FDesktopActive = true;
    }
}

// ---------------------------------------------------------------------------
// Hooks

void TRdPDesktopHost::ResetModule()
{
    // The capture is dropped before the base reset.
    freeCapture();
    TRdPModule::ResetModule();
}

void TRdPDesktopHost::Notify_Start(TRdDataClient *, TRdValue *)
{
    // Without view or control permission, createCapture returns and leaves no capture.
    createCapture();
}

// The mouse user and the clipboard record start empty, and a pending restart is dropped. Settings
// are read only from a record and only when FGatewayParams is set. Fields are assigned directly,
// so nothing is written back to the gateway, and an existing capture keeps its old settings until
// it is rebuilt.
void TRdPDesktopHost::Notify_Params(TRdDataClient *, TRdValue *Params)
{
    {
        QMutexLocker g(&CS2);
        FLastMouseUser.clear();
        Clipboards.Clear();
    }
    {
        QMutexLocker g(&CS);
        RestartRequested = false;
    }
    if (!FGatewayParams || !Params || Params->isType() != rd_Record)
        return;
    ReadPermissions(Params, {&FView, &FControl});
    const TRdRecord &rec = *Params->asRecord();
    auto boolean = [&rec](const char *key) { return rdpfields::boolean(rec, key).value_or(false); };
    auto integer = [&rec](const char *key, int count) {
        const qint64 v = rdpfields::integer(rec, key).value_or(0);
        // An enumeration value that is missing or out of range becomes 0; for example, ColorLimit
        // 12 with a count of 10 becomes rdColor8bit, and FrameRate -1 becomes rdFramesMax. A count
        // of 0 means no range check, only clamping to int.
        return count > 0 && (v < 0 || v >= count) ? 0 : clampInt(v);
    };
    FShowFullScreen = !boolean(KeyFullScreen);
    FUseMirrorDriver = boolean(KeyMirror);
    FUseMouseDriver = boolean(KeyMouse);
    FCaptureAllMonitors = boolean(KeyMonitors);
    FCaptureLayeredWindows = boolean(KeyLayered);
    FScreenInBlocks = TrdScreenBlocks(integer(KeyBlocks, rdScreenBlocksCount));
    FScreenRefineBlocks = TrdScreenBlocks(integer(KeyBlocks2, rdScreenBlocksCount));
    FScreenRefineDelay = integer(KeyDelay, 0);
    FScreenSizeLimit = TrdScreenLimit(integer(KeyLimit, rdScreenLimitCount));
    FColorLimit = TrdColorLimit(integer(KeyColor, rdColorLimitCount));
    FLowColorLimit = TrdLowColorLimit(integer(KeyLowColor, rdLowColorLimitCount));
    FColorReducePercent = integer(KeyPercent, 0);
    FFrameRate = TrdFrameRate(integer(KeyFrameRate, rdFrameRateCount));
}

void TRdPDesktopHost::Notify_BeforeData(TRdDataClient *)
{
    // Both lists are filled while a batch is processed and consumed in Notify_AfterData.
    _desksub.clear();
    _sub_desk.clear();
    FDesktopActive = false;
}

void TRdPDesktopHost::Notify_UserJoinedMyGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info,
                                               const QString &User)
{
    TRdPModule::Notify_UserJoinedMyGroup(Sender, Group, Info, User);
    // Joining InitGroup queues the user for a full frame at the end of the batch, and DoUserJoined
    // is skipped for a user who is already subscribed. Joining GroupName marks the subscription.
    // Users without view permission are ignored in both groups.
    if (sameName(Group, InitGroup) && MayView(User)) {
        _desksub.append(User);
        if (!IsSubscribed(User))
            DoUserJoined(Sender, User, Info);
    } else if (sameName(Group, GroupName) && MayView(User)) {
        SetSubscribed(User, true);
    }
}

void TRdPDesktopHost::Notify_UserLeftMyGroup(TRdDataClient *Sender, const QString &Group, const QString &User)
{
    // Leaving InitGroup without a subscription means the viewer never reached GroupName, so it
    // counts as leaving.
    if (sameName(Group, InitGroup)) {
        if (!IsSubscribed(User))
            DoUserLeft(Sender, User);
    } else if (sameName(Group, GroupName)) {
        // Only a real change of subscription counts. When the last subscriber leaves, the capture
        // is cleared under CS before the leave is reported.
        if (SetSubscribed(User, false)) {
            const bool last = SubscriberCount() == 0;
            {
                QMutexLocker g(&CS);
                if (Scr && last)
                    Scr->Clear();
            }
            DoUserLeft(Sender, User);
            // A wallpaper hidden for the viewers comes back with the desktop.
            if (last)
                wallpaper(false);
        }
    }
    TRdPModule::Notify_UserLeftMyGroup(Sender, Group, User);
}

// With neither a screen nor a cursor change, the client is pinged instead of sent an empty frame.
// The function is named GroupName and carries the screen under screenField ("next" or "init") and
// the cursor under "cur".
void TRdPDesktopHost::sendFrame(TRdDataClient *Sender, const QString &group, const QByteArray &screen,
                                const QByteArray &mouse, const char *screenField)
{
    TAbsPortalClient *c = FClient;
    if (!c)
        return;
    if (screen.isEmpty() && mouse.isEmpty()) {
        c->SendPing(Sender);
        return;
    }
    auto *f = new TRdFunctionInfo(QLatin1String(GroupName));
    if (!screen.isEmpty())
        f->setAsRawString(QLatin1String(screenField), screen);
    if (!mouse.isEmpty())
        f->setAsRawString(QStringLiteral("cur"), mouse);
    c->SendToMyGroup(Sender, group, f);
}

void TRdPDesktopHost::Notify_AfterData(TRdDataClient *Sender)
{
    // Both lists are emptied first, so they are cleared even when there is no client.
    const QStringList admitted = std::exchange(_sub_desk, {});
    const QStringList entered = std::exchange(_desksub, {});
    TAbsPortalClient *c = FClient;
    if (!c)
        return;
    for (const QString &u : admitted)
        c->AddUserToMyGroup(Sender, u, QLatin1String(InitGroup));
    if (entered.isEmpty())
        return;
    // One grab gives the current viewers their delta and the newcomers a full image. The delta
    // goes to GroupName before the newcomers are added to it, so none of them gets a delta without
    // the image it builds on.
    switchDesktopOnce();
    QByteArray next, nextCur, init, initCur;
    bool viewers = false;
    {
        QMutexLocker g(&CS);
        if (Scr) {
            // The grab moves the reference images on, so the viewers already
            // in "desk" get its changes even when a frame is being prepared
            // meanwhile; taking a free send slot spares that frame's grab.
            viewers = SubscriberCount() > 0;
            if (viewers)
                c->canSendNext();
            LastGrab = now();
            Scr->GrabScreen();
            Scr->GrabMouse();
            next = Scr->GetScreenDelta();
            nextCur = Scr->GetMouseDelta();
            init = Scr->GetScreen();
            initCur = Scr->GetMouse();
        }
    }
    if (viewers)
        sendFrame(Sender, QLatin1String(GroupName), next, nextCur, "next");
    // Nothing goes to InitGroup when both the full screen and the cursor are empty.
    if (!init.isEmpty() || !initCur.isEmpty())
        sendFrame(Sender, QLatin1String(InitGroup), init, initCur, "init");
    // Newcomers are moved only after the init frame, so they receive it while still in InitGroup.
    for (const QString &u : entered) {
        c->AddUserToMyGroup(Sender, u, QLatin1String(GroupName));
        c->RemoveUserFromMyGroup(Sender, u, QLatin1String(InitGroup));
    }
}

bool TRdPDesktopHost::SendCycle_Check(TRdDataClient *)
{
    QMutexLocker g(&CS);
    // The flags are reset on every check, so a cycle that does not prepare sends nothing and
    // rebuilds nothing.
    loop_needtosend = loop_need_restart = false;
    return SubscriberCount() > 0 && Scr;
}

void TRdPDesktopHost::SendCycle_Prepare(TRdDataClient *)
{
    QMutexLocker g(&CS);
    if (SubscriberCount() == 0 || !Scr)
        return;
    platform::switchToInputDesktop();
    loop_needtosend = true;
    loop_s1.clear();
    loop_s2.clear();
    // Taking the restart request here lets Execute rebuild only after this frame has gone out.
    loop_need_restart = std::exchange(RestartRequested, false);
    // No wait follows a fresh capture (LastGrab 0). Sleep mode always waits FrameSleep; pause mode
    // waits only the rest of the gap. For example, with FramePause 40 and 15 ms passed since the
    // last grab, it waits 25 ms.
    if (LastGrab != 0) {
        if (FrameSleep != 0) {
            doSleep(FrameSleep);
        } else if (FramePause != 0) {
            const uint32_t passed = now() - LastGrab;
            if (passed < FramePause)
                doSleep(FramePause - passed);
        }
    }
    LastGrab = now();
    Scr->GrabScreen();
    loop_s1 = Scr->GetScreenDelta();
    Scr->GrabMouse();
    loop_s2 = Scr->GetMouseDelta();
}

void TRdPDesktopHost::SendCycle_Execute(TRdDataClient *Sender)
{
    // The frame is sent without CS; the rebuild comes after the send, so the frame from the old
    // capture goes out first.
    if (!loop_needtosend)
        return;
    sendFrame(Sender, QLatin1String(GroupName), loop_s1, loop_s2, "next");
    loop_s1.clear();
    loop_s2.clear();
    if (loop_need_restart) {
        QMutexLocker g(&CS);
        freeCapture();
        createCapture();
    }
}

void TRdPDesktopHost::Admit(const QString &User)
{
    TAbsPortalClient *c = FClient;
    // The client gets a null sender; the join that follows then queues the user for a full frame
    // like any other entry into InitGroup.
    if (c && MayView(User))
        c->AddUserToMyGroup(nullptr, User, QLatin1String(InitGroup));
}

// ---------------------------------------------------------------------------
// Commands from viewers

void TRdPDesktopHost::Notify_DataFromUser(TRdDataClient *Sender, const QString &User, TRdFunctionInfo *Data)
{
    if (!Data)
        return;
    // A "desk" with no fields asks to subscribe. It needs view permission and DoQueryAccess, and
    // each user is queued once, compared without case, until Notify_AfterData. Every other command
    // needs control permission and is ignored when its name is unknown.
    const QString fn = Data->FunctionName();
    if (sameName(fn, "desk")) {
        if (Data->FieldCount() == 0 && MayView(User) && DoQueryAccess(Sender, User))
            if (!_sub_desk.contains(User, Qt::CaseInsensitive))
                _sub_desk.append(User);
        return;
    }
    const bool mouse = sameName(fn, "mouse"), key = sameName(fn, "key"), cbrd = sameName(fn, "cbrd"),
               gcbrd = sameName(fn, "gcbrd"), chg = sameName(fn, "chgdesk");
    if (!mouse && !key && !cbrd && !gcbrd && !chg)
        return;
    if (!MayControl(User))
        return;
    if (chg) {
        onChgDesk(Sender, *Data);
        return;
    }
    // "chgdesk" and "key" do not need a subscription; onKey then honours only the wallpaper keys.
    // Mouse and clipboard commands are dropped for users who are not subscribed.
    const bool subscribed = IsSubscribed(User);
    if (key) {
        onKey(Sender, User, *Data, subscribed);
        return;
    }
    if (!subscribed)
        return;
    if (mouse)
        onMouse(Sender, User, *Data);
    else if (cbrd)
        onClipboardSet(User, *Data);
    else if (gcbrd)
        onClipboardGet(Sender, User);
}

void TRdPDesktopHost::onMouse(TRdDataClient *Sender, const QString &User, TRdFunctionInfo &F)
{
    using namespace rdpfields;
    const auto x = integer(F, "x"), y = integer(F, "y");
    const auto d = integer(F, "d"), u = integer(F, "u"), w = integer(F, "w");
    switchDesktopOnce();
    // Buttons 1 to 3 become 0 to 2; any other value ignores the whole command.
    auto buttonOf = [](qint64 b) { return b >= 1 && b <= 3 ? int(b - 1) : -1; };
    // A press needs d, x and y, and a release needs u, x and y; d wins when both are present. For
    // example, {d:1, x:100, y:50} calls MouseDown(User, 100, 0, 50), with the button between x and
    // y.
    const bool press = d && x && y;
    if (press || (u && x && y)) {
        const int b = buttonOf(press ? *d : *u);
        if (b < 0)
            return;
        {
            QMutexLocker g(&CS2);
            FLastMouseUser = User;
        }
        // A left-button event on a title button of a window checked by ownTitleButton is consumed
        // there and never reaches the capture.
        if (b == 0 && ownTitleButton(Sender, User, clampInt(*x), clampInt(*y), press))
            return;
        QMutexLocker g(&CS);
        if (!Scr)
            return;
        if (press)
            Scr->MouseDown(User, clampInt(*x), b, clampInt(*y));
        else
            Scr->MouseUp(User, clampInt(*x), b, clampInt(*y));
        return;
    }
    QMutexLocker g(&CS);
    if (!Scr)
        return;
    // With no button event, a wheel value wins over a move, and a move needs both coordinates.
    if (w)
        Scr->MouseWheel(clampInt(*w));
    else if (x && y)
        Scr->MouseMove(User, clampInt(*x), clampInt(*y));
}

bool TRdPDesktopHost::ownTitleButton(TRdDataClient *Sender, const QString &User, int x, int y, bool press)
{
    if (!platform::hasOwnWindows())
        return false;
    QPoint p;
    {
        QMutexLocker g(&CS);
        // The release of a press that reached the desktop goes there too.
        if (!Scr || (!press && Scr->ButtonHeld(0)))
            return false;
        Scr->MouseMove(User, x, y);
        // The point asked about is the capture's own position after the move, not the raw x and y.
        p = Scr->LastMousePoint();
    }
    // The windows answer on their own thread, without the module's locks.
    bool mine = false;
    auto ask = [&mine, p, press] { mine = platform::ownWindowTitleClick(p, press); };
    if (TAbsPortalClient *c = FClient)
        c->CallEvent(Sender, TAbsPortalClient::TRdPlainEvent(ask));
    else
        ask();
    // mine is read right after CallEvent, so it counts only if ask has run by then; without a
    // client, ask runs here.
    return mine;
}

void TRdPDesktopHost::wallpaper(bool hide)
{
    // true hides the wallpaper and false shows it again; without a handler nothing happens.
    if (OnWallpaper)
        OnWallpaper(hide);
}

void TRdPDesktopHost::onKey(TRdDataClient *, const QString &User, TRdFunctionInfo &F, bool subscribed)
{
    using namespace rdpfields;
    // "s" counts only when it has a text type; any other type leaves it unset.
    const auto s = [&F]() -> std::optional<QString> {
        const TRdSimpleValue *v = simple(F, "s");
        if (!v || (v->GetType() != rd_String && v->GetType() != rd_WideString && v->GetType() != rd_Text))
            return std::nullopt;
        return v->GetText();
    }();
    // An unsubscribed user can only hide the wallpaper (HDESK) or show it (SDESK).
    if (!subscribed) {
        if (s && (s->compare(QLatin1String("HDESK"), Qt::CaseInsensitive) == 0
                  || s->compare(QLatin1String("SDESK"), Qt::CaseInsensitive) == 0))
            wallpaper(s->compare(QLatin1String("HDESK"), Qt::CaseInsensitive) == 0);
        return;
    }
    switchDesktopOnce();
    const auto d = integer(F, "d"), u = integer(F, "u"), k = integer(F, "k"), lw = integer(F, "lw"),
               rw = integer(F, "rw");
    const TRdSimpleValue *p = simple(F, "p");
    const bool p8 = p && p->GetType() == rd_String;
    const bool pw = p && (p->GetType() == rd_WideString || p->GetType() == rd_Text);
    bool copied = false;
    {
        QMutexLocker g(&CS);
        if (!Scr)
            return;
        // The first present field wins, in the order d, u, p with k, lw, rw, s. The type of "p"
        // selects the 8-bit or the wide key press.
        if (d)
            Scr->KeyDown(clampInt(*d));
        else if (u)
            Scr->KeyUp(clampInt(*u));
        else if (p8 && k)
            Scr->KeyPress(p->GetRawString(), clampInt(*k));
        else if (pw && k)
            Scr->KeyPressW(p->GetText(), clampInt(*k));
        else if (lw)
            Scr->LWinKey(clampInt(*lw));
        else if (rw)
            Scr->RWinKey(clampInt(*rw));
        else if (s) {
            if (s->compare(QLatin1String("HDESK"), Qt::CaseInsensitive) == 0
                || s->compare(QLatin1String("SDESK"), Qt::CaseInsensitive) == 0) {
                wallpaper(s->compare(QLatin1String("HDESK"), Qt::CaseInsensitive) == 0);
            } else {
                const QString done = Scr->SpecialKey(*s);
                if (!done.isEmpty())
                    qCInfo(lcDesktop).noquote() << "special key" << *s << "from" << User << ":" << done;
                // COPY triggers copyFiles whatever SpecialKey returned; the copy starts after CS
                // is released.
                copied = s->compare(QLatin1String("COPY"), Qt::CaseInsensitive) == 0;
            }
        }
    }
    if (copied)
        copyFiles(User);
}

void TRdPDesktopHost::copyFiles(const QString &User)
{
    if (!FFileTrans.load()) {
        qCInfo(lcDesktop).noquote() << "COPY from" << User << ": no file transfer module, no files sent";
        return;
    }
    // The callback holds its own reference to FAlive, so it can run after the host is gone and
    // then does nothing.
    auto send = [alive = FAlive, User] {
        std::lock_guard<std::mutex> l(alive->lock);
        if (alive->host)
            alive->host->sendCopiedFiles(User);
    };
    // Without a Qt application, the delay blocks this thread instead.
    if (!QCoreApplication::instance()) {
        doSleep(CopyDelayMs);
        send();
        return;
    }
    // The wait runs on the main thread's timer, so the gateway's answers
    // keep being processed meanwhile.
    rd::postToMainThread(
        [send] { QTimer::singleShot(CopyDelayMs, QCoreApplication::instance(), send); });
}

void TRdPDesktopHost::sendCopiedFiles(const QString &User)
{
    TRdPFileTransfer *ft = FFileTrans.load();
    platform::Clipboard *clip = FClipboard.load();
    if (!ft || !clip) {
        qCInfo(lcDesktop).noquote() << "COPY from" << User << ":" << (ft ? "no clipboard" : "no file transfer module")
                                    << "on this desktop, no files sent";
        return;
    }
    // No value means the clipboard could not be read; an empty list means nothing was copied.
    const std::optional<QStringList> files = clip->copiedFiles();
    if (!files || files->isEmpty()) {
        qCInfo(lcDesktop).noquote() << "COPY from" << User << ":"
                                    << (files ? "no copied files on the clipboard" : "the clipboard cannot be read");
        return;
    }
    qCInfo(lcDesktop).noquote() << "COPY from" << User << ": sending" << files->size() << "copied file(s)";
    // Each file goes to the user who sent COPY, with its path converted by platform::wirePath and
    // an empty third argument.
    for (const QString &f : *files)
        ft->Send(User, platform::wirePath(f), QString());
}

// ---------------------------------------------------------------------------
// Clipboard
//
// The platform clipboard may hand each call over to the GUI thread and wait
// for it; CS2 is therefore never held across a clipboard call, so a GUI
// thread that waits for CS2 (LastMouseUser) cannot stall the exchange.
// Clipboards is only written on the thread that processes the received
// batches, so the read-compare-write steps stay in order.

void TRdPDesktopHost::onClipboardSet(const QString &User, TRdFunctionInfo &F)
{
    platform::Clipboard *clip = FClipboard.load();
    if (!clip)
        return;
    switchDesktopOnce();
    // An absent "s" is an empty clipboard, as the host sends one.
    const std::optional<QByteArray> s = rdpfields::bytes(F, "s");
    if (!s && F.GetObject(QStringLiteral("s"))) {
        qCWarning(lcDesktop).noquote() << "clipboard from" << User << "refused: \"s\" is not a string";
        return;
    }
    // An absent "s" becomes an empty text, which Formats must still accept.
    const QByteArray text = s.value_or(QByteArray());
    std::vector<platform::ClipboardFormat> formats;
    QString why;
    int rows = 0;
    if (!rdclipboard::Formats(text, formats, why, &rows)) {
        qCWarning(lcDesktop).noquote() << "clipboard from" << User << "refused:" << why;
        return;
    }
    // A data set without rows stands for an empty clipboard (one row per
    // format that holds data); rows that all fail to name a format are
    // refused.
    if (formats.empty() && rows > 0) {
        qCWarning(lcDesktop).noquote() << "clipboard from" << User << "refused: no row names a format with data";
        return;
    }
    if (!clip->write(formats)) {
        qCWarning(lcDesktop).noquote() << "clipboard from" << User << "not set: the clipboard cannot be written";
        return;
    }
    // The user's text is recorded only after the write succeeded, so onClipboardGet does not send
    // back what this viewer already has.
    QMutexLocker g(&CS2);
    Clipboards.setAsRawString(User, text);
}

void TRdPDesktopHost::onClipboardGet(TRdDataClient *Sender, const QString &User)
{
    platform::Clipboard *clip = FClipboard.load();
    if (!clip)
        return;
    switchDesktopOnce();
    auto readText = [clip]() -> std::optional<QByteArray> {
        const auto formats = clip->read();
        if (!formats)
            return std::nullopt;
        return rdclipboard::Text(*formats);
    };
    auto known = [this, &User](const QByteArray &text) {
        QMutexLocker g(&CS2);
        // GetObject separates a user with no record from one whose recorded text is empty.
        return Clipboards.GetObject(User) && Clipboards.asRawString(User) == text;
    };
    std::optional<QByteArray> text = readText();
    // An unreadable clipboard, or text this viewer already has, sends nothing.
    if (!text || known(*text))
        return;
    if (text->size() > rdclipboard::MaxText) {
        qCWarning(lcDesktop).noquote() << "clipboard for" << User << "not sent:" << text->size()
                                       << "bytes, more than a viewer takes";
        return;
    }
    // Written back and read again, the text takes the form the clipboard
    // keeps; a viewer that sent that content has it already.
    std::vector<platform::ClipboardFormat> formats;
    QString why;
    // The round trip writes to the desktop clipboard. When Formats or the write fails, the text
    // first read is recorded and sent.
    if (rdclipboard::Formats(*text, formats, why) && clip->write(formats)) {
        text = readText();
        if (!text || known(*text))
            return;
    }
    {
        QMutexLocker g(&CS2);
        Clipboards.setAsRawString(User, *text);
    }
    TAbsPortalClient *c = FClient;
    if (!c)
        return;
    auto *f = new TRdFunctionInfo(QStringLiteral("cbrd"));
    // An empty clipboard goes out as "cbrd" without "s".
    if (!text->isEmpty())
        f->setAsRawString(QStringLiteral("s"), *text);
    c->SendToUser(Sender, User, f);
}

void TRdPDesktopHost::onChgDesk(TRdDataClient *, TRdFunctionInfo &F)
{
    using namespace rdpfields;
    // A field counts only when present, valid and different from the current value. The setters
    // write each change to the gateway, and any number of changes ends in one Restart.
    bool changed = false;
    auto flag = [&](const char *field, bool current, void (TRdPDesktopHost::*set)(bool)) {
        if (const auto v = boolean(F, field); v && *v != current) {
            (this->*set)(*v);
            changed = true;
        }
    };
    // Enumerations: values outside their range are ignored.
    auto ordinal = [&](const char *field, int current, int count, auto apply) {
        // For example, "color":12 is ignored because the count is 10, and "frame":3 with the
        // current 0 calls setGFrameRate(rdFrames25).
        if (const auto v = integer(F, field); v && *v >= 0 && *v < count && int(*v) != current) {
            apply(int(*v));
            changed = true;
        }
    };
    auto number = [&](const char *field, int current, auto apply) {
        // Plain numbers are clamped to int before the comparison, so a value too large for int
        // compares as 2147483647.
        if (const auto v = integer(F, field); v && clampInt(*v) != current) {
            apply(clampInt(*v));
            changed = true;
        }
    };
    flag("mirror", FUseMirrorDriver, &TRdPDesktopHost::setGUseMirrorDriver);
    flag("mouse", FUseMouseDriver, &TRdPDesktopHost::setGUseMouseDriver);
    flag("monitors", FCaptureAllMonitors, &TRdPDesktopHost::setGCaptureAllMonitors);
    flag("layered", FCaptureLayeredWindows, &TRdPDesktopHost::setGCaptureLayeredWindows);
    ordinal("scrblocks", FScreenInBlocks, rdScreenBlocksCount,
            [this](int v) { setGSendScreenInBlocks(TrdScreenBlocks(v)); });
    ordinal("scrblocks2", FScreenRefineBlocks, rdScreenBlocksCount,
            [this](int v) { setGSendScreenRefineBlocks(TrdScreenBlocks(v)); });
    // The refine delay is in seconds; RefineDelayMs converts it when the capture is rebuilt.
    number("scr2delay", FScreenRefineDelay, [this](int v) { setGSendScreenRefineDelay(v); });
    ordinal("scrlimit", FScreenSizeLimit, rdScreenLimitCount,
            [this](int v) { setGSendScreenSizeLimit(TrdScreenLimit(v)); });
    ordinal("color", FColorLimit, rdColorLimitCount, [this](int v) { setGColorLimit(TrdColorLimit(v)); });
    ordinal("colorlow", FLowColorLimit, rdLowColorLimitCount,
            [this](int v) { setGColorLowLimit(TrdLowColorLimit(v)); });
    number("colorpercent", FColorReducePercent, [this](int v) { setGColorReducePercent(v); });
    ordinal("frame", FFrameRate, rdFrameRateCount, [this](int v) { setGFrameRate(TrdFrameRate(v)); });
    if (changed)
        Restart();
}
