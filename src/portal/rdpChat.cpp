/*
 * Implements the chat module and the bridge that lets a window drive one room. Bridge commands
 * pass the bridge's user name to the module. The module's Open, Close and Send pick their action
 * from that name: my own room, a member of my room, or another user's room. Group and data
 * notifications update subscription state and the AmHost member table under CS, then go through
 * the room helpers, which raise the module event and then reach the bridge via toBridge and
 * DeliverUI. As host, members' messages are relayed to the whole group; as a member, the host's
 * "add" and "rem" records become joined and left notifications.
 */
#include "portal/rdpChat.h"

#include "portal/rdpFields.h"

namespace {

// Upper-casing makes "bob" and "Bob" one AmHost entry, matching the case-insensitive name compares
// used elsewhere.
QString key(const QString &user)
{
    return user.toUpper();
}

}  // namespace

// ---------------------------------------------------------------------------
// TRdAbsPChatUI

void TRdAbsPChatUI::Open(TRdDataClient *Sender)
{
    // FUserName chooses the room; with no module or an empty name the command does nothing.
    if (TRdPChat *m = Module(); m && !FUserName.isEmpty())
        m->Open(FUserName, Sender);
}

void TRdAbsPChatUI::Close(TRdDataClient *Sender)
{
    if (TRdPChat *m = Module(); m && !FUserName.isEmpty())
        m->Close(FUserName, Sender);
}

void TRdAbsPChatUI::CloseOnModule(TRdDataClient *)
{
    // The chat room is closed with no sender, whoever asks.
    if (TRdPChat *m = Module())
        m->Close(FUserName, nullptr);
}

void TRdAbsPChatUI::Send(const QString &msg, TRdDataClient *Sender)
{
    if (TRdPChat *m = Module(); m && !FUserName.isEmpty())
        m->Send(FUserName, msg, Sender);
}

// ---------------------------------------------------------------------------
// TRdPChat

TRdPChat::TRdPChat() = default;

TRdPChat::~TRdPChat()
{
    UIs.DropAll();
}

QString TRdPChat::myName() const
{
    TAbsPortalClient *c = FClient;
    // Without a client the name is empty, so isMe then matches only an empty User.
    return c ? c->LoginUserName() : QString();
}

bool TRdPChat::isMe(const QString &User) const
{
    // The compare ignores case, so "ALICE" counts as me when the login name is "alice".
    return User.compare(myName(), Qt::CaseInsensitive) == 0;
}

bool TRdPChat::isMember(const QString &User) const
{
    QMutexLocker g(&CS);
    // value() defaults to false, so unknown users and users marked false after leaving are both
    // non-members.
    return AmHost.value(key(User), false);
}

int TRdPChat::AmHostCnt() const
{
    QMutexLocker g(&CS);
    return FAmHostCnt;
}

void TRdPChat::sendToGroup(TRdDataClient *Sender, TRdFunctionInfo *f)
{
    // f is owned from entry, so it is deleted when there is no client; with a client, ownership
    // passes on through release().
    std::unique_ptr<TRdFunctionInfo> owned(f);
    if (TAbsPortalClient *c = FClient)
        c->SendToMyGroup(Sender, QLatin1String(GroupName), owned.release());
}

void TRdPChat::Open(const QString &UserName, TRdDataClient *Sender)
{
    TAbsPortalClient *c = FClient;
    if (!c)
        return;
    // In host mode the user is put straight into my group. Otherwise a bare "chat" function goes
    // to that user, whose Notify_DataFromUser treats it as a join request and adds me to their
    // group if they are in host mode.
    if (FHostMode)
        c->AddUserToMyGroup(Sender, UserName, QLatin1String(GroupName));
    else
        c->SendToUser(Sender, UserName, new TRdFunctionInfo(QLatin1String(GroupName)));
}

void TRdPChat::Close(const QString &UserName, TRdDataClient *Sender)
{
    TAbsPortalClient *c = FClient;
    if (!c)
        return;
    // There are three cases: my own room disbands the group, a member of my room is removed from
    // it, and any other name means leaving that user's room.
    if (isMe(UserName)) {
        {
            // The table is cleared before disbanding, so later leave notifications find no entry
            // and FAmHostCnt stays at 0.
            QMutexLocker g(&CS);
            AmHost.clear();
            FAmHostCnt = 0;
        }
        c->DisbandMyGroup(Sender, QLatin1String(GroupName));
    } else if (isMember(UserName)) {
        c->RemoveUserFromMyGroup(Sender, UserName, QLatin1String(GroupName));
    } else {
        c->LeaveUserGroup(Sender, UserName, QLatin1String(GroupName));
    }
}

void TRdPChat::Send(const QString &UserName, const QString &msg, TRdDataClient *Sender)
{
    TAbsPortalClient *c = FClient;
    if (!c)
        return;
    // The text goes out as "msg" with field "s": to my group if the room is mine, otherwise to the
    // room's host, who relays it.
    auto *f = new TRdFunctionInfo(QStringLiteral("msg"));
    f->setAsText(QStringLiteral("s"), msg);
    if (isMe(UserName))
        c->SendToMyGroup(Sender, QLatin1String(GroupName), f);
    else
        c->SendToUser(Sender, UserName, f);
}

void TRdPChat::ResetModule()
{
    // The base reset runs first, then the member table is cleared under CS.
    TRdPModule::ResetModule();
    QMutexLocker g(&CS);
    AmHost.clear();
    FAmHostCnt = 0;
}

void TRdPChat::Notify_Params(TRdDataClient *, TRdValue *Params)
{
    ReadPermissions(Params, {&FAllow});
}

void TRdPChat::toBridge(TRdDataClient *Sender, const QString &room, bool onDemand,
                        const std::function<void(TRdAbsPChatUI *)> &fn)
{
    // Only init and open may create a bridge through OnNewUI; for close, join, leave and message,
    // onNew stays empty.
    std::function<void()> onNew;
    if (onDemand && OnNewUI)
        onNew = [this, room] { OnNewUI(this, room); };
    DeliverUI(
        Sender, room, [&fn](TRdPModuleUI *ui) { fn(static_cast<TRdAbsPChatUI *>(ui)); }, onNew);
}

void TRdPChat::roomInit(TRdDataClient *Sender, const QString &room)
{
    if (On_ChatInit)
        RaiseEvent(Sender, [this, room] { On_ChatInit(this, room); });
    toBridge(Sender, room, true, [Sender](TRdAbsPChatUI *ui) { ui->Notify_Init(Sender); });
}

void TRdPChat::roomOpen(TRdDataClient *Sender, const QString &room)
{
    if (On_ChatOpen)
        RaiseEvent(Sender, [this, room] { On_ChatOpen(this, room); });
    toBridge(Sender, room, true, [Sender](TRdAbsPChatUI *ui) { ui->Notify_Open(Sender); });
}

void TRdPChat::roomClose(TRdDataClient *Sender, const QString &room)
{
    if (On_ChatClose)
        RaiseEvent(Sender, [this, room] { On_ChatClose(this, room); });
    toBridge(Sender, room, false, [Sender](TRdAbsPChatUI *ui) { ui->Notify_Close(Sender); });
}

void TRdPChat::roomUserJoined(TRdDataClient *Sender, const QString &room, const QString &user)
{
    if (On_ChatUserJoined)
        RaiseEvent(Sender, [this, room, user] { On_ChatUserJoined(this, room, user); });
    toBridge(Sender, room, false, [Sender, &user](TRdAbsPChatUI *ui) { ui->Notify_UserJoined(Sender, user); });
}

void TRdPChat::roomUserLeft(TRdDataClient *Sender, const QString &room, const QString &user)
{
    if (On_ChatUserLeft)
        RaiseEvent(Sender, [this, room, user] { On_ChatUserLeft(this, room, user); });
    toBridge(Sender, room, false, [Sender, &user](TRdAbsPChatUI *ui) { ui->Notify_UserLeft(Sender, user); });
}

void TRdPChat::roomMessage(TRdDataClient *Sender, const QString &room, const QString &user, const QString &msg)
{
    if (On_ChatMessage)
        RaiseEvent(Sender, [this, room, user, msg] { On_ChatMessage(this, room, user, msg); });
    toBridge(Sender, room, false,
             [Sender, &user, &msg](TRdAbsPChatUI *ui) { ui->Notify_Message(Sender, user, msg); });
}

void TRdPChat::Notify_JoinedUsersGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info,
                                       const QString &User)
{
    TRdPModule::Notify_JoinedUsersGroup(Sender, Group, Info, User);
    if (Group.compare(QLatin1String(GroupName), Qt::CaseInsensitive) != 0 || IsSubscribed(User))
        return;
    // Because User is neither me nor a member, Close here ends in LeaveUserGroup, taking me out of
    // that host's group.
    if (!MayChat(User) || !DoQueryAccess(Sender, User)) {
        Close(User, Sender);
        return;
    }
    if (SetSubscribed(User, true)) {
        DoUserJoined(Sender, User, Info);
        roomOpen(Sender, User);
    }
}

void TRdPChat::Notify_LeftUsersGroup(TRdDataClient *Sender, const QString &Group, const QString &User)
{
    // The room is closed before DoUserLeft runs, and the base class is notified last in every
    // case.
    if (Group.compare(QLatin1String(GroupName), Qt::CaseInsensitive) == 0 && SetSubscribed(User, false)) {
        roomClose(Sender, User);
        DoUserLeft(Sender, User);
    }
    TRdPModule::Notify_LeftUsersGroup(Sender, Group, User);
}

void TRdPChat::Notify_UserJoinedMyGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info,
                                        const QString &User)
{
    TRdPModule::Notify_UserJoinedMyGroup(Sender, Group, Info, User);
    if (Group.compare(QLatin1String(GroupName), Qt::CaseInsensitive) != 0 || !SetSubscribed(User, true))
        return;
    int members = 0;
    {
        QMutexLocker g(&CS);
        // operator[] inserts a false entry, and the count rises only on a false-to-true change.
        // For example, Bob joining gives 1 and opens the room, Carol joining gives 2, and a
        // repeated Bob join changes nothing.
        bool &m = AmHost[key(User)];
        if (!m) {
            m = true;
            ++FAmHostCnt;
        }
        // The count is copied under the lock so the events below run without CS held.
        members = FAmHostCnt;
    }
    DoUserJoined(Sender, User, Info);
    const QString me = myName();
    if (members == 1)
        roomOpen(Sender, me);
    roomUserJoined(Sender, me, User);
    // Every member, including the newcomer, receives "add" with the user's name, which turns into
    // roomUserJoined on their side.
    auto *f = new TRdFunctionInfo(QLatin1String(GroupName));
    f->setAsText(QStringLiteral("add"), User);
    sendToGroup(Sender, f);
}

void TRdPChat::Notify_UserLeftMyGroup(TRdDataClient *Sender, const QString &Group, const QString &User)
{
    if (Group.compare(QLatin1String(GroupName), Qt::CaseInsensitive) == 0 && SetSubscribed(User, false)) {
        int members = 0;
        {
            QMutexLocker g(&CS);
            auto it = AmHost.find(key(User));
            // The count falls only for an entry still true, so after Close has cleared the table
            // it never goes below zero.
            if (it != AmHost.end() && it.value()) {
                it.value() = false;
                --FAmHostCnt;
            }
            members = FAmHostCnt;
        }
        const QString me = myName();
        roomUserLeft(Sender, me, User);
        // When the last member leaves, the count goes from 1 to 0 and the room closes after the
        // user-left notification.
        if (members == 0)
            roomClose(Sender, me);
        auto *f = new TRdFunctionInfo(QLatin1String(GroupName));
        f->setAsText(QStringLiteral("rem"), User);
        sendToGroup(Sender, f);
        DoUserLeft(Sender, User);
    }
    TRdPModule::Notify_UserLeftMyGroup(Sender, Group, User);
}

void TRdPChat::Notify_DataFromUser(TRdDataClient *Sender, const QString &User, TRdFunctionInfo *Data)
{
    // A null Data is ignored.
    if (!Data)
        return;
    const QString fn = Data->FunctionName();
    if (fn.compare(QLatin1String("msg"), Qt::CaseInsensitive) == 0) {
        const QString s = rdpfields::textOr(*Data, "s");
        // As host, a member's message is shown in my room and relayed with "user" so members can
        // see who wrote it.
        if (isMember(User)) {
            const QString me = myName();
            roomMessage(Sender, me, User, s);
            auto *f = new TRdFunctionInfo(QStringLiteral("msg"));
            f->setAsText(QStringLiteral("s"), s);
            f->setAsText(QStringLiteral("user"), User);
            sendToGroup(Sender, f);
        } else if (IsSubscribed(User) || MayChat(User)) {
            // As a member, the sender is the host, so the room is User, and the author is the
            // "user" field or the host itself if that field is absent.
            roomMessage(Sender, User, rdpfields::text(*Data, "user").value_or(User), s);
        }
    } else if (fn.compare(QLatin1String(GroupName), Qt::CaseInsensitive) == 0) {
        // From my host, {add:"bob"} means roomUserJoined(host, "bob"), "rem" means a leave, and
        // neither field means the host itself joined.
        if (IsSubscribed(User)) {
            const auto add = rdpfields::text(*Data, "add");
            const auto rem = rdpfields::text(*Data, "rem");
            if (add)
                roomUserJoined(Sender, User, *add);
            else if (!rem)
                roomUserJoined(Sender, User, User);
            else
                roomUserLeft(Sender, User, *rem);
        } else if (FHostMode && MayChat(User) && DoQueryAccess(Sender, User)) {
            // A join request from a permitted non-member in host mode first inits my room, then
            // adds the user; the room opens when the first member's join notification arrives.
            roomInit(Sender, myName());
            if (TAbsPortalClient *c = FClient)
                c->AddUserToMyGroup(Sender, User, QLatin1String(GroupName));
        }
    }
}
