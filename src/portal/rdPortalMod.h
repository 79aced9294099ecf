#pragma once
// Portal components: the module base (TRdPModule) and the gateway client as
// the modules see it (TAbsPortalClient), without any transport. The client
// keeps the linked modules and hands every notification to them in order,
// counts the remote users it hears of, keeps the access lists with the
// bookkeeping that stores their changes on the gateway, and raises the
// client events, on the main thread when asked to.

#include "rd/rdDataCli.h"
#include "rd/rdInfo.h"

#include <QHash>
#include <QMutex>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

class TAbsPortalClient;
class TRdPModule;

class TRdPortalComponent
{
public:
    virtual ~TRdPortalComponent() = default;
    QString Version_Portal() const { return QStringLiteral("v1.00 (2024.Q3)"); }
    void setVersion_Portal(const QString &) {}
};

// Sorted strings compared without regard to case; duplicates are ignored.
// OnChange runs after every change (once after a group of changes).
class TRdStringList
{
public:
    std::function<void()> OnChange;

    int Count() const { return int(FItems.size()); }
    const QString &operator[](int i) const { return FItems[size_t(i)]; }
    QStringList toStringList() const;
    // Replaces the contents with items (one change).
    void setStrings(const QStringList &items);
    bool Add(const QString &s);  // false when already present
    bool Remove(const QString &s);
    void Delete(int index);
    void Clear();
    int IndexOf(const QString &s) const;
    bool Contains(const QString &s) const { return IndexOf(s) >= 0; }
    void BeginUpdate() { ++FUpdating; }
    void EndUpdate();

private:
    int find(const QString &s, bool &found) const;
    void changed();
    std::vector<QString> FItems;
    int FUpdating = 0;
    bool FPending = false;
};

class TRdPModuleList
{
public:
    // A module already in the list moves to its end.
    void Add(TRdPModule *m);
    void Remove(TRdPModule *m);
    int Count() const;
    TRdPModule *Get(int index) const;  // throws outside 0..Count-1
    // A copy: the connections' threads walk it while the window's thread
    // links and unlinks modules.
    std::vector<TRdPModule *> items() const;

private:
    mutable std::mutex FLock;
    std::vector<TRdPModule *> FItems;
};

// Remote user counts and info records, shared by the client and the modules.
class TRdRemoteUsers
{
public:
    // Adds delta to the user's count; at 0 or below the count and the info go.
    void count(const QString &user, int delta);
    // Stores a copy of info, or removes the entry when none is given.
    void setInfo(const QString &user, const TRdRecord *info);
    // A copy of the user's info, or none.
    std::unique_ptr<TRdRecord> info(const QString &user) const;
    int userCount(const QString &user) const;
    void clear();

private:
    mutable QMutex FRCS;
    TRdRecord FRemoteUserInfos;
    TRdRecord FRemoteUserCnt;
};

// One permission of a module: the flag for ordinary users, its twin for
// super users, and the keys under which both are stored on the gateway. A
// flag that defaults to True is stored negated, under a key beginning with
// "No", so that a missing key reads as the default.
struct TRdPPermission
{
    TRdPPermission(const char *key, const char *superKey, bool defaultValue)
        : Key(key), SuperKey(superKey), Negated(defaultValue), Value(defaultValue), SuperValue(defaultValue)
    {
    }
    const char *Key;
    const char *SuperKey;
    bool Negated;
    std::atomic<bool> Value, SuperValue;
};

// A UI bridge: the object through which a window works with one module for
// one remote user. The module keeps its bridges in a TRdPUIRegistry.
class TRdPModuleUI : public TRdPortalComponent
{
public:
    ~TRdPModuleUI() override;
    QString UserName() const { return FUserName; }
    // Whether the user's room or group is open here (open count above 0).
    bool Active() const { return FUserCnt > 0; }

    // Notifications from the module (connection threads). The log-out
    // notification also comes, with no sender, when the last busy call of a
    // bridge that was closed and cleared meanwhile ends.
    virtual void Notify_LogOut(TRdDataClient *Sender) = 0;
    virtual void Notify_Error(TRdDataClient *Sender) = 0;
    virtual void Notify_Init(TRdDataClient *Sender) = 0;
    virtual void Notify_Open(TRdDataClient *Sender) = 0;
    virtual void Notify_Close(TRdDataClient *Sender) = 0;
    // Unregisters from the module and closes the user's use of it. True when
    // the bridge is free now (no module linked any more); false when a call
    // was under way: the bridge then gets its log-out notification when that
    // call ends.
    virtual bool CloseAndClear(TRdDataClient *Sender = nullptr);

protected:
    friend class TRdPUIRegistry;
    // The registry dropped this bridge: another bridge took its name, or the
    // module goes away.
    void ModuleDropped() { FModule = nullptr; }
    // The property writers; moduleName goes into their error messages.
    void SetUserNameOf(const QString &v, const char *moduleName);
    void SetModuleOf(TRdPModule *m, const char *moduleName);
    // The module's Close for this bridge's user.
    virtual void CloseOnModule(TRdDataClient *Sender) = 0;
    // Raises an event of the bridge through its module's client.
    void RaiseEvent(TRdDataClient *Sender, const std::function<void()> &fn) const;
    // The open count: true when this open was the first, or this close the
    // last (a close at 0 changes nothing).
    bool CountOpen() { return FUserCnt++ == 0; }
    bool CountClose();

    std::atomic<int> FUserCnt{0};

    std::atomic<TRdPModule *> FModule{nullptr};
    QString FUserName;
    std::atomic<bool> FCleared{false};  // closed and cleared while busy
    int FLocked = 0;        // busy count; under the registry's lock
};

// The bridge of one module type: Module() typed, and the property writers
// with the module's name (TModule::UIModuleName) in their error messages.
template <class TModule>
class TRdPModuleUIOf : public TRdPModuleUI
{
public:
    TModule *Module() const { return static_cast<TModule *>(FModule.load()); }
    // Raises "Set "UserName" before linking to ..." without a name.
    void setModule(TModule *m) { SetModuleOf(m, TModule::UIModuleName); }
    // Raises "Can not clear "UserName" while linked to ...".
    void setUserName(const QString &v) { SetUserNameOf(v, TModule::UIModuleName); }
};

// Bridges by remote user name (without regard to case). A call to a bridge
// counts it busy under the lock and runs outside it.
class TRdPUIRegistry
{
public:
    // Registers ui under its user name; a bridge holding that name already is
    // dropped from the module first.
    void Register(TRdPModuleUI *ui);
    void Unregister(TRdPModuleUI *ui);
    // Unregisters ui; when it is busy marks it cleared and gives false.
    bool UnregisterAndClear(TRdPModuleUI *ui);
    bool IsRegistered(const QString &user) const;
    // Calls fn with the user's bridge; false when none is registered.
    bool Deliver(const QString &user, const std::function<void(TRdPModuleUI *)> &fn);
    // Calls fn with every registered bridge.
    void ForEach(const std::function<void(TRdPModuleUI *)> &fn);
    // Drops every bridge (the module goes away).
    void DropAll();

private:
    void call(TRdPModuleUI *ui, const std::function<void(TRdPModuleUI *)> &fn);
    mutable QMutex CSUI;
    QHash<QString, TRdPModuleUI *> UIs;
};

class TRdPModule : public TRdPortalComponent
{
public:
    using TRdPModuleUserEvent = std::function<void(TRdPModule *Sender, const QString &User)>;
    using TRdPModuleUserAccessEvent = std::function<void(TRdPModule *Sender, const QString &User, bool &Allow)>;

    TRdPModule();
    ~TRdPModule() override;

    TAbsPortalClient *Client() const { return FClient; }
    void setClient(TAbsPortalClient *client);
    void AddModule(TRdPModule *m) { FModules.Add(m); }
    void RemModule(TRdPModule *m) { FModules.Remove(m); }

    TRdPModuleUserAccessEvent FOnQueryAccess;
    TRdPModuleUserEvent FOnOldUser, FOnNewUser;
    // The names under which the concrete modules publish the three events.
    TRdPModuleUserAccessEvent &OnQueryAccess = FOnQueryAccess;
    TRdPModuleUserEvent &OnUserJoined = FOnNewUser;
    TRdPModuleUserEvent &OnUserLeft = FOnOldUser;

    // Conventions shared by the concrete modules.
    // Host mode: remote users are admitted to this module's group.
    bool BeTheHost() const { return FHostMode; }
    void setBeTheHost(bool v) { FHostMode = v; }
    // Apply the permission rule (when off, every user has every permission).
    bool AccessControl() const { return FAccessControl; }
    void setAccessControl(bool v) { FAccessControl = v; }
    // Store the permission flags on the gateway and read them back.
    bool GwStoreParams() const { return FGatewayParams; }
    void setGwStoreParams(bool v) { FGatewayParams = v; }

    // Hooks, called by the client on the thread of the triggering connection.
    virtual void ResetModule();
    virtual void DetachModule(TRdPModule *module);
    virtual bool SendCycle_Check(TRdDataClient *Sender);
    virtual void SendCycle_Prepare(TRdDataClient *Sender);
    virtual void SendCycle_Execute(TRdDataClient *Sender);
    virtual void Notify_LogIn(TRdDataClient *Sender);
    // The three below pass the log-out or error on to every registered bridge.
    virtual void Notify_LogOut(TRdDataClient *Sender);
    virtual void Notify_Error(TRdDataClient *Sender, TRdValue *Error);
    virtual void Notify_FatalError(TRdDataClient *Sender, TRdValue *Error);
    virtual void Notify_Start(TRdDataClient *Sender, TRdValue *Data);
    virtual void Notify_Params(TRdDataClient *Sender, TRdValue *Params);
    virtual void Notify_BeforeData(TRdDataClient *Sender);
    virtual void Notify_UserLoggedIn(TRdDataClient *Sender, const QString &User, TRdRecord *Info);
    virtual void Notify_UserLoggedOut(TRdDataClient *Sender, const QString &User);
    virtual void Notify_UserJoinedMyGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info,
                                          const QString &User);
    virtual void Notify_UserLeftMyGroup(TRdDataClient *Sender, const QString &Group, const QString &User);
    virtual void Notify_JoinedUsersGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info,
                                         const QString &User);
    virtual void Notify_LeftUsersGroup(TRdDataClient *Sender, const QString &Group, const QString &User);
    virtual void Notify_DataFromUser(TRdDataClient *Sender, const QString &User, TRdFunctionInfo *Data);
    virtual void Notify_AfterData(TRdDataClient *Sender);

    // Helpers for the concrete modules.
    bool IsSubscribed(const QString &User) const;
    bool SetSubscribed(const QString &User, bool On);
    int SubscriberCount() const;
    void DoUserJoined(TRdDataClient *Sender, const QString &User, TRdRecord *Info);
    void DoUserLeft(TRdDataClient *Sender, const QString &User);
    bool DoQueryAccess(TRdDataClient *Sender, const QString &User);
    std::unique_ptr<TRdRecord> RemoteUserInfo(const QString &User) const { return FRemote.info(User); }
    void setRemoteUserInfo(const QString &User, const TRdRecord *Info) { FRemote.setInfo(User, Info); }
    int RemoteUserCount(const QString &User) const { return FRemote.userCount(User); }

protected:
    // Raises fn through the client (main thread when it asks for it); an
    // unlinked module raises nothing.
    void RaiseEvent(TRdDataClient *Sender, const std::function<void()> &fn);

    // The permission rule: P is granted to User when access control is off,
    // or its flag is set and User passes the client's user-list test, or its
    // super flag is set and User is a super user.
    bool Permitted(const TRdPPermission &P, const QString &User) const;
    // Writes one of the two flags; a change is stored on the gateway when
    // GwStoreParams is set and the module is linked.
    void SetPermission(TRdPPermission &P, bool Super, bool Value);
    // Reads every flag back from stored parameters (a record; a missing key
    // reads False). Nothing happens unless GwStoreParams is set.
    void ReadPermissions(TRdValue *Params, std::initializer_list<TRdPPermission *> List);
    // Calls fn with the user's bridge. When there is none and onNewUI is
    // given, raises it (for the handler to create and link a bridge) and
    // looks again.
    void DeliverUI(TRdDataClient *Sender, const QString &User, const std::function<void(TRdPModuleUI *)> &fn,
                   const std::function<void()> &onNewUI = {});

    friend class TRdPModuleUI;
    TRdPUIRegistry UIs;
    std::atomic<bool> FHostMode{false}, FAccessControl{true}, FGatewayParams{false};
    TAbsPortalClient *FClient = nullptr;
    TRdPModuleList FModules;
    TRdRecord FSubscribers;
    int FSubscriberCnt = 0;
    TRdRemoteUsers FRemote;
    mutable QRecursiveMutex CS;
};

class TAbsPortalClient : public TRdPortalComponent
{
public:
    using TRdPortalEvent = std::function<void(TAbsPortalClient *Sender)>;
    using TRdPortalDataEvent = std::function<void(TAbsPortalClient *Sender, TRdValue *Data)>;
    using TRdPortalMsgEvent = std::function<void(TAbsPortalClient *Sender, const QString &Msg)>;
    using TRdPortalUserEvent = std::function<void(TAbsPortalClient *Sender, const QString &User)>;
    using TRdPortalGroupEvent =
        std::function<void(TAbsPortalClient *Sender, const QString &Group, const QString &User)>;

    TAbsPortalClient();
    ~TAbsPortalClient() override;
    TAbsPortalClient(const TAbsPortalClient &) = delete;
    TAbsPortalClient &operator=(const TAbsPortalClient &) = delete;

    // Events.
    TRdPortalMsgEvent OnError, OnFatalError;
    TRdPortalEvent OnLogIn, OnLogOut;
    TRdPortalUserEvent OnUserLoggedOut, OnUserLoggedIn;
    TRdPortalDataEvent OnStart, OnParams;
    TRdPortalGroupEvent On_JoinedUsersGroup, On_UserJoinedMyGroup, On_LeftUsersGroup, On_UserLeftMyGroup;

    // Properties filled by the protocol class.
    virtual bool Active() const = 0;
    virtual void setActive(bool v) = 0;
    virtual void setLoginUserName(const QString &v) = 0;
    virtual QString LoginUserName() const = 0;
    virtual bool GParamsLoaded() const = 0;
    virtual void setGParamsLoaded(bool v) = 0;
    virtual bool UserVisible() const = 0;
    virtual void setUserVisible(bool v) = 0;
    virtual bool UserNotify() const = 0;
    virtual void setUserNotify(bool v) = 0;

    virtual bool canSendNext() = 0;
    // ParamValue is taken over.
    virtual void ParamSet(TRdDataClient *Sender, const QString &ParamName, TRdValueObject *ParamValue) = 0;
    virtual void ParamAdd(TRdDataClient *Sender, const QString &ParamName, TRdValueObject *ParamValue) = 0;
    virtual void ParamDel(TRdDataClient *Sender, const QString &ParamName, TRdValueObject *ParamValue) = 0;
    virtual void LockSender() = 0;
    virtual void UnLockSender(TRdDataClient *Sender) = 0;
    virtual void SendPing(TRdDataClient *Sender) = 0;
    // rec is taken over.
    virtual void SendToUser(TRdDataClient *Sender, const QString &username, TRdFunctionInfo *rec) = 0;
    virtual void SendToMyGroup(TRdDataClient *Sender, const QString &Group, TRdFunctionInfo *rec) = 0;
    virtual void AddUserToMyGroup(TRdDataClient *Sender, const QString &username, const QString &Group) = 0;
    virtual void RemoveUserFromMyGroup(TRdDataClient *Sender, const QString &username, const QString &Group) = 0;
    virtual void DisbandMyGroup(TRdDataClient *Sender, const QString &Group) = 0;
    virtual void LeaveUserGroup(TRdDataClient *Sender, const QString &username, const QString &Group) = 0;

    // Event delivery: runs the callback, on the main thread while the
    // caller waits when AutoSyncEvents is set and Sender is a connection
    // off the main thread. An empty callback is skipped.
    using TRdObjDataEvent = std::function<void(TRdPortalComponent *Obj, TRdValue *Data)>;
    using TRdDataOnlyEvent = std::function<void(TRdValue *Data)>;
    using TRdObjEvent = std::function<void(TRdPortalComponent *Obj)>;
    using TRdPlainEvent = std::function<void()>;
    virtual void CallEvent(TRdDataClient *Sender, const TRdObjDataEvent &Event, TRdPortalComponent *Obj,
                           TRdValue *Data) = 0;
    virtual void CallEvent(TRdDataClient *Sender, const TRdDataOnlyEvent &Event, TRdValue *Data) = 0;
    virtual void CallEvent(TRdDataClient *Sender, const TRdObjEvent &Event, TRdPortalComponent *Obj) = 0;
    virtual void CallEvent(TRdDataClient *Sender, const TRdPlainEvent &Event) = 0;

    // Stored-parameter settings.
    bool GwStoreParams() const { return FGatewayParams; }
    void setGwStoreParams(bool v) { FGatewayParams = v; }
    bool GRestrictAccess() const { return FRestrictAccess; }
    void setGRestrictAccess(bool v);
    QStringList GUsers() const { return FUserSList.toStringList(); }
    void setGUsers(const QStringList &v) { FUserSList.setStrings(v); }
    QStringList GSuperUsers() const { return FSuperUserSList.toStringList(); }
    void setGSuperUsers(const QStringList &v) { FSuperUserSList.setStrings(v); }
    int gUserListCount() const { return FUserSList.Count(); }
    int gSuperUserCount() const { return FSuperUserSList.Count(); }
    // The lists themselves, for adding and removing single names.
    TRdStringList &UserList() { return FUserSList; }
    TRdStringList &SuperUserList() { return FSuperUserSList; }

    // For the modules.
    void LinkModule(TRdPModule *m) { FModules.Add(m); }
    void UnLinkModule(TRdPModule *m) { FModules.Remove(m); }
    int ModuleCount() const { return FModules.Count(); }
    bool UserListTest(const QString &User) const;
    bool SuperUserTest(const QString &User) const;
    std::unique_ptr<TRdRecord> RemoteUserInfo(const QString &User) const { return FRemote.info(User); }
    void setRemoteUserInfo(const QString &User, const TRdRecord *Info) { FRemote.setInfo(User, Info); }
    int RemoteUserCount(const QString &User) const { return FRemote.userCount(User); }

protected:
    // Notifications, called by the protocol class as answers arrive.
    void Call_LogIn(TRdDataClient *Sender);
    void Call_LogOut(TRdDataClient *Sender);
    void Call_Error(TRdDataClient *Sender, TRdValue *Error);
    void Call_FatalError(TRdDataClient *Sender, TRdValue *Error);
    void Call_Start(TRdDataClient *Sender, TRdValue *Data);
    void Call_Params(TRdDataClient *Sender, TRdValue *Params);
    void Call_BeforeData(TRdDataClient *Sender);
    void Call_DataFromUser(TRdDataClient *Sender, const QString &User, TRdFunctionInfo *Data);
    void Call_AfterData(TRdDataClient *Sender);
    void Call_UserLoggedIn(TRdDataClient *Sender, const QString &User, TRdRecord *Info);
    void Call_UserLoggedOut(TRdDataClient *Sender, const QString &User);
    void Call_UserJoinedMyGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info, const QString &User);
    void Call_UserLeftMyGroup(TRdDataClient *Sender, const QString &Group, const QString &User);
    void Call_JoinedUsersGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info, const QString &User);
    void Call_LeftUsersGroup(TRdDataClient *Sender, const QString &Group, const QString &User);

    // Reads the access lists from a parameter value (a record).
    void ReadAccessLists(const TRdValueObject *Params);
    std::vector<TRdPModule *> modules() const { return FModules.items(); }

    TRdPModuleList FModules;
    bool FGatewayParams = false;
    TRdRemoteUsers FRemote;
    TRdStringList FOldUserList, FOldSuperUserList;
    TRdStringList FUserSList, FSuperUserSList;
    bool FRestrictAccess = false;

private:
    void listChanged(TRdStringList &list, TRdStringList &old, const char *paramName);
    bool FReading = false;
};
