#pragma once
// Text chat between gateway users. A room belongs to its host and carries
// the host's user name; its members are the users in the host's group
// "chat", and the host relays every message of a member to the whole room.
// A window takes part in one room through a bridge (TRdAbsPChatUI,
// registered with the module under the room's name).

#include "portal/rdPortalMod.h"

class TRdPChat;

class TRdAbsPChatUI : public TRdPModuleUIOf<TRdPChat>
{
public:
    // Notifications from the module (connection threads), besides the five
    // every bridge gets.
    virtual void Notify_UserJoined(TRdDataClient *Sender, const QString &user) = 0;
    virtual void Notify_UserLeft(TRdDataClient *Sender, const QString &user) = 0;
    virtual void Notify_Message(TRdDataClient *Sender, const QString &user, const QString &msg) = 0;

    // Commands for the room named UserName (nothing without a name or module).
    virtual void Open(TRdDataClient *Sender = nullptr);
    virtual void Close(TRdDataClient *Sender = nullptr);
    virtual void Send(const QString &msg, TRdDataClient *Sender = nullptr);

protected:
    void CloseOnModule(TRdDataClient *Sender) override;
};

class TRdPChat : public TRdPModule
{
public:
    using TRdPChatEvent = std::function<void(TRdPChat *Sender, const QString &user)>;
    using TRdPChatUserEvent = std::function<void(TRdPChat *Sender, const QString &chatroom, const QString &user)>;
    using TRdPChatMessageEvent =
        std::function<void(TRdPChat *Sender, const QString &chatroom, const QString &user, const QString &msg)>;

    static constexpr const char *GroupName = "chat";
    static constexpr const char *UIModuleName = "RdPChat";

    TRdPChat();
    ~TRdPChat() override;

    // Ordinary users may join a room (stored as "NoChat").
    bool GAllowJoin() const { return FAllow.Value; }
    void setGAllowJoin(bool v) { SetPermission(FAllow, false, v); }
    // Super users may join (stored as "NoSuperChat").
    bool GAllowJoin_Super() const { return FAllow.SuperValue; }
    void setGAllowJoin_Super(bool v) { SetPermission(FAllow, true, v); }

    // A room needs a bridge and none is registered: the handler may create
    // and link one.
    TRdPChatEvent OnNewUI;
    TRdPChatEvent On_ChatInit, On_ChatOpen, On_ChatClose;
    TRdPChatUserEvent On_ChatUserJoined, On_ChatUserLeft;
    TRdPChatMessageEvent On_ChatMessage;

    // Any thread; they only queue messages in the client.
    void Open(const QString &UserName, TRdDataClient *Sender = nullptr);
    void Close(const QString &UserName, TRdDataClient *Sender = nullptr);
    void Send(const QString &UserName, const QString &msg, TRdDataClient *Sender = nullptr);

    // Whether User passes the permission test.
    bool MayChat(const QString &User) const { return Permitted(FAllow, User); }
    // Members of my own room.
    int AmHostCnt() const;

    void ResetModule() override;
    void Notify_Params(TRdDataClient *Sender, TRdValue *Params) override;
    void Notify_UserJoinedMyGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info,
                                  const QString &User) override;
    void Notify_UserLeftMyGroup(TRdDataClient *Sender, const QString &Group, const QString &User) override;
    void Notify_JoinedUsersGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info,
                                 const QString &User) override;
    void Notify_LeftUsersGroup(TRdDataClient *Sender, const QString &Group, const QString &User) override;
    void Notify_DataFromUser(TRdDataClient *Sender, const QString &User, TRdFunctionInfo *Data) override;

private:
    QString myName() const;
    bool isMe(const QString &User) const;
    bool isMember(const QString &User) const;
    void sendToGroup(TRdDataClient *Sender, TRdFunctionInfo *f);
    // The room notifications: the module event first, then the bridge.
    void roomInit(TRdDataClient *Sender, const QString &room);
    void roomOpen(TRdDataClient *Sender, const QString &room);
    void roomClose(TRdDataClient *Sender, const QString &room);
    void roomUserJoined(TRdDataClient *Sender, const QString &room, const QString &user);
    void roomUserLeft(TRdDataClient *Sender, const QString &room, const QString &user);
    void roomMessage(TRdDataClient *Sender, const QString &room, const QString &user, const QString &msg);
    void toBridge(TRdDataClient *Sender, const QString &room, bool onDemand,
                  const std::function<void(TRdAbsPChatUI *)> &fn);

    TRdPPermission FAllow{"NoChat", "NoSuperChat", true};
    // Members of my own room (under CS).
    QHash<QString, bool> AmHost;
    int FAmHostCnt = 0;
};
