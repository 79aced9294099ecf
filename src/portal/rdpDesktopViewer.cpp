/*
 * Keeps one remote desktop view for a viewer. Open names the host and asks it with "desk". Joining
 * the host's "desk" group subscribes it and raises OnOpen, and each "desk" record the host sends
 * updates the image and the pointer under FLock before OnFrame is raised. Input, special keys,
 * clipboard and settings changes go back to the current host through send. Image, Pointer and
 * LastError read what Notify_DataFromUser stored, from any thread, under the same lock, while the
 * frame and byte counters are atomics outside it.
 */
#include "portal/rdpDesktopViewer.h"

#include "desktop/rdScreenView.h"
#include "portal/rdpFields.h"

namespace {

// Group and function names from the gateway match without regard to case, so "DESK" counts as
// "desk".
bool sameName(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

} // namespace

// The view exists from construction on, so Image can test its width even before the first Open.
TRdPDesktopViewer::TRdPDesktopViewer() : FView(std::make_unique<TRdScreenView>()) {}

TRdPDesktopViewer::~TRdPDesktopViewer() = default;

QString TRdPDesktopViewer::Host() const
{
    std::lock_guard g(FLock);
    return FHost;
}

bool TRdPDesktopViewer::isHost(const QString &user) const
{
    std::lock_guard g(FLock);
    // With no host set this is false for every user, including an empty name.
    return !FHost.isEmpty() && user.compare(FHost, Qt::CaseInsensitive) == 0;
}

bool TRdPDesktopViewer::Viewing() const
{
    // Subscription of the host is set only by Notify_JoinedUsersGroup, so this turns true once the
    // host has admitted us into its "desk" group.
    const QString h = Host();
    return !h.isEmpty() && IsSubscribed(h);
}

void TRdPDesktopViewer::send(TRdFunctionInfo *f)
{
    // The message is owned from here on: without a client or a host it is freed when owned goes
    // out of scope, otherwise it is released to SendToUser.
    std::unique_ptr<TRdFunctionInfo> owned(f);
    const QString h = Host();
    if (TAbsPortalClient *c = FClient; c && !h.isEmpty())
        c->SendToUser(nullptr, h, owned.release());
}

// The view is replaced and the state cleared in one locked step, so Image never returns the old
// host's picture once the new host is set; the "desk" request then waits for the host's admission.
void TRdPDesktopViewer::Open(const QString &host, TRdDataClient *Sender)
{
    {
        std::lock_guard g(FLock);
        FHost = host;
        FView = std::make_unique<TRdScreenView>();
        FHaveImage = false;
        FError.clear();
        FPointerVisible = false;
    }
    // The counters are atomics, so they are reset outside the lock.
    FFrames = 0;
    FBytes = 0;
    if (TAbsPortalClient *c = FClient)
        c->SendToUser(Sender, host, new TRdFunctionInfo(QStringLiteral("desk")));
}

void TRdPDesktopViewer::Close(TRdDataClient *Sender)
{
    // FHost stays set after Close, so send keeps addressing that host until the next Open.
    const QString h = Host();
    TAbsPortalClient *c = FClient;
    if (!c || h.isEmpty())
        return;
    // Both groups are left: "idesk", where the full image arrives, and "desk", where the frame
    // changes arrive.
    c->LeaveUserGroup(Sender, h, QStringLiteral("idesk"));
    c->LeaveUserGroup(Sender, h, QStringLiteral("desk"));
}

bool TRdPDesktopViewer::Image(std::vector<uint8_t> &rgb, int &width, int &height) const
{
    std::lock_guard g(FLock);
    // False until an "init" record has been applied, and while the view has no width.
    if (!FHaveImage || FView->width() <= 0)
        return false;
    rgb = FView->toRgb();
    width = FView->width();
    height = FView->height();
    return true;
}

bool TRdPDesktopViewer::Image(std::vector<uint8_t> &rgb, int left, int top, int &width, int &height) const
{
    std::lock_guard g(FLock);
    if (!FHaveImage || FView->width() <= 0)
        return false;
    // width and height are passed to the view by reference, so their values after the call are
    // whatever toRgb leaves in them.
    rgb = FView->toRgb(left, top, width, height);
    return true;
}

QPoint TRdPDesktopViewer::Pointer(bool *visible) const
{
    std::lock_guard g(FLock);
    // visible may be null when only the position is wanted.
    if (visible)
        *visible = FPointerVisible;
    return FPointer;
}

QString TRdPDesktopViewer::LastError() const
{
    std::lock_guard g(FLock);
    return FError;
}

void TRdPDesktopViewer::ResetModule()
{
    TRdPModule::ResetModule();
}

void TRdPDesktopViewer::Notify_JoinedUsersGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info,
                                                const QString &User)
{
    TRdPModule::Notify_JoinedUsersGroup(Sender, Group, Info, User);
    // Only a join of the current host's "desk" group counts, and only when SetSubscribed accepts
    // it, so OnOpen follows DoUserJoined once per admission.
    if (sameName(Group, "desk") && isHost(User) && SetSubscribed(User, true)) {
        DoUserJoined(Sender, User, Info);
        if (OnOpen)
            RaiseEvent(Sender, [this, User] { OnOpen(this, User); });
    }
}

void TRdPDesktopViewer::Notify_LeftUsersGroup(TRdDataClient *Sender, const QString &Group, const QString &User)
{
    // OnClose is raised before DoUserLeft so that handlers still see the user as known to the
    // module.
    if (sameName(Group, "desk") && SetSubscribed(User, false)) {
        if (OnClose)
            RaiseEvent(Sender, [this, User] { OnClose(this, User); });
        DoUserLeft(Sender, User);
    }
    TRdPModule::Notify_LeftUsersGroup(Sender, Group, User);
}

void TRdPDesktopViewer::Notify_DataFromUser(TRdDataClient *Sender, const QString &User, TRdFunctionInfo *Data)
{
    // Records from anyone but the current host are dropped, as is a null record.
    if (!Data || !isHost(User))
        return;
    if (sameName(Data->FunctionName(), "cbrd")) {
        // Without "s" the host's clipboard is empty.
        const QByteArray text = rdpfields::bytes(*Data, "s").value_or(QByteArray());
        if (OnClipboard)
            OnClipboard(this, User, text);
        return;
    }
    if (!sameName(Data->FunctionName(), "desk"))
        return;
    // The fields are read before the lock is taken; each is missing when absent or of another
    // type.
    const auto init = rdpfields::bytes(*Data, "init");
    const auto next = rdpfields::bytes(*Data, "next");
    const auto cur = rdpfields::bytes(*Data, "cur");
    bool applied = false;
    {
        std::lock_guard g(FLock);
        // "init" is applied before "next" from the same record. A failure is kept in FError and
        // does not stop the other part, and the bytes are counted even when applying fails. Only
        // "init" sets FHaveImage.
        for (const std::optional<QByteArray> *scr : {&init, &next}) {
            if (!*scr)
                continue;
            FBytes += quint64((*scr)->size());
            try {
                FView->applyCode(**scr);
                if (scr == &init)
                    FHaveImage = true;
                applied = true;
            } catch (const std::exception &e) {
                FError = QString::fromUtf8(e.what());
            }
        }
        if (cur) {
            FBytes += quint64(cur->size());
            try {
                // "cur" is an encoded record. V sets the visibility, and X with Y together move
                // the pointer and show it. So a record with V false and X 10, Y 20 ends with the
                // pointer at (10, 20) and shown.
                std::unique_ptr<TRdValue> v = TRdValue::FromCode(QByteArrayView(*cur));
                const TRdRecord *r = v && v->isType() == rd_Record ? v->asRecord() : nullptr;
                if (!r)
                    throw ERdScreenError("pointer record is not a record");
                const TRdRecord &rec = *r;
                if (const auto v = rdpfields::boolean(rec, "V"))
                    FPointerVisible = *v;
                const auto x = rdpfields::integer(rec, "X"), y = rdpfields::integer(rec, "Y");
                if (x && y) {
                    FPointer = QPoint(int(*x), int(*y));
                    FPointerVisible = true;
                }
            } catch (const std::exception &e) {
                FError = QString::fromUtf8(e.what());
            }
        }
    }
    // Frames counts records in which a screen part was applied, while OnFrame is raised for every
    // "desk" record, even one that carries only the pointer.
    if (applied)
        ++FFrames;
    if (OnFrame)
        RaiseEvent(Sender, [this, User] { OnFrame(this, User); });
}

void TRdPDesktopViewer::MouseDown(int x, int y, int button)
{
    // A "mouse" request carries d for a pressed button, u for a released one, x and y for the
    // position, and w for the wheel.
    auto *f = new TRdFunctionInfo(QStringLiteral("mouse"));
    f->setAsInteger(QStringLiteral("d"), button);
    f->setAsInteger(QStringLiteral("x"), x);
    f->setAsInteger(QStringLiteral("y"), y);
    send(f);
}

void TRdPDesktopViewer::MouseUp(int x, int y, int button)
{
    auto *f = new TRdFunctionInfo(QStringLiteral("mouse"));
    f->setAsInteger(QStringLiteral("u"), button);
    f->setAsInteger(QStringLiteral("x"), x);
    f->setAsInteger(QStringLiteral("y"), y);
    send(f);
}

void TRdPDesktopViewer::MouseMove(int x, int y)
{
    auto *f = new TRdFunctionInfo(QStringLiteral("mouse"));
    f->setAsInteger(QStringLiteral("x"), x);
    f->setAsInteger(QStringLiteral("y"), y);
    send(f);
}

void TRdPDesktopViewer::MouseWheel(int amount)
{
    auto *f = new TRdFunctionInfo(QStringLiteral("mouse"));
    f->setAsInteger(QStringLiteral("w"), amount);
    send(f);
}

void TRdPDesktopViewer::KeyDown(int key)
{
    auto *f = new TRdFunctionInfo(QStringLiteral("key"));
    f->setAsInteger(QStringLiteral("d"), key);
    send(f);
}

void TRdPDesktopViewer::KeyUp(int key)
{
    auto *f = new TRdFunctionInfo(QStringLiteral("key"));
    f->setAsInteger(QStringLiteral("u"), key);
    send(f);
}

void TRdPDesktopViewer::TypeText(const QString &text, int fallbackKey)
{
    // The text goes as a wide string in p, and the key to press for a character the host cannot
    // type goes in k.
    auto *f = new TRdFunctionInfo(QStringLiteral("key"));
    f->setAsWideString(QStringLiteral("p"), text);
    f->setAsInteger(QStringLiteral("k"), fallbackKey);
    send(f);
}

void TRdPDesktopViewer::SpecialKey(const QString &name)
{
    auto *f = new TRdFunctionInfo(QStringLiteral("key"));
    f->setAsString(QStringLiteral("s"), name);
    send(f);
}

void TRdPDesktopViewer::SetClipboard(const QByteArray &dataSet)
{
    auto *f = new TRdFunctionInfo(QStringLiteral("cbrd"));
    f->setAsRawString(QStringLiteral("s"), dataSet);
    send(f);
}

void TRdPDesktopViewer::RequestClipboard()
{
    send(new TRdFunctionInfo(QStringLiteral("gcbrd")));
}

void TRdPDesktopViewer::Wallpaper(const QString &host, bool hide)
{
    // The request goes straight to the given host, which need not be the host opened for viewing.
    auto *f = new TRdFunctionInfo(QStringLiteral("key"));
    f->setAsString(QStringLiteral("s"), hide ? QStringLiteral("HDESK") : QStringLiteral("SDESK"));
    if (TAbsPortalClient *c = FClient)
        c->SendToUser(nullptr, host, f);
    else
        delete f;
}

void TRdPDesktopViewer::ChangeSettings(TRdFunctionInfo *fields)
{
    if (!fields)
        return;
    // The function name is overwritten whatever the caller set; send frees the fields when nothing
    // can be sent.
    fields->setFunctionName(QStringLiteral("chgdesk"));
    send(fields);
}
