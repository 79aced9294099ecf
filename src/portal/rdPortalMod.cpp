/*
 * Implements the portal's module layer: a case-insensitive sorted string list, a locked module
 * list, remote-user counters, the per-module registry of UI bridges, the module base and the
 * transport-free client. The protocol class calls the client's Call_ methods as answers arrive.
 * Each one updates the client's own remote-user counts and walks a snapshot of the linked modules,
 * calling the matching Notify_ hook. Then it raises the client event through CallEvent. Modules
 * pass log-out and error notices to their bridges through the registry, which counts each bridge
 * busy while it is called, so a bridge closed meanwhile is told of its log-out only once that call
 * ends.
 */
#include "portal/rdPortalMod.h"

#include <algorithm>

// ---------------------------------------------------------------------------
// TRdStringList

namespace {
int compareNoCase(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive);
}
}  // namespace

QStringList TRdStringList::toStringList() const
{
    QStringList out;
    for (const QString &s : FItems)
        out << s;
    return out;
}

int TRdStringList::find(const QString &s, bool &found) const
{
    // Binary search over the items, which stay sorted by this same case-insensitive order; e.g.
    // items ["alice","Bob"]: "bob" gives index 1 with found set, "carl" gives index 2 (the insert
    // position) with found clear.
    auto it = std::lower_bound(FItems.begin(), FItems.end(), s,
                               [](const QString &a, const QString &b) { return compareNoCase(a, b) < 0; });
    found = it != FItems.end() && compareNoCase(*it, s) == 0;
    return int(it - FItems.begin());
}

int TRdStringList::IndexOf(const QString &s) const
{
    bool found = false;
    int i = find(s, found);
    return found ? i : -1;
}

void TRdStringList::changed()
{
    // Inside BeginUpdate/EndUpdate the notice is only remembered, so a batch of changes fires
    // OnChange once.
    if (FUpdating > 0) {
        FPending = true;
        return;
    }
    if (OnChange)
        OnChange();
}

void TRdStringList::EndUpdate()
{
    // An EndUpdate without a matching BeginUpdate (count already 0) does nothing; the stored
    // notice fires only when the outermost EndUpdate brings the count to 0.
    if (FUpdating > 0 && --FUpdating == 0 && FPending) {
        FPending = false;
        if (OnChange)
            OnChange();
    }
}

bool TRdStringList::Add(const QString &s)
{
    bool found = false;
    int i = find(s, found);
    // A duplicate that differs only in case is rejected, so the first spelling added is the one
    // kept.
    if (found)
        return false;
    // Inserting at the lower_bound position keeps the list sorted, which find relies on.
    FItems.insert(FItems.begin() + i, s);
    changed();
    return true;
}

bool TRdStringList::Remove(const QString &s)
{
    int i = IndexOf(s);
    if (i < 0)
        return false;
    Delete(i);
    return true;
}

void TRdStringList::Delete(int index)
{
    if (index < 0 || index >= Count())
        return;
    FItems.erase(FItems.begin() + index);
    changed();
}

void TRdStringList::Clear()
{
    if (FItems.empty())
        return;
    FItems.clear();
    changed();
}

void TRdStringList::setStrings(const QStringList &items)
{
    BeginUpdate();
    FItems.clear();
    // Forces one OnChange at EndUpdate even when the old and new contents are both empty.
    FPending = true;
    for (const QString &s : items)
        Add(s);
    EndUpdate();
}

// ---------------------------------------------------------------------------
// TRdPModuleList

void TRdPModuleList::Add(TRdPModule *m)
{
    std::lock_guard<std::mutex> l(FLock);
    // Erasing any earlier copy first keeps each module in the list at most once, at the end.
    FItems.erase(std::remove(FItems.begin(), FItems.end(), m), FItems.end());
    FItems.push_back(m);
}

void TRdPModuleList::Remove(TRdPModule *m)
{
    std::lock_guard<std::mutex> l(FLock);
    FItems.erase(std::remove(FItems.begin(), FItems.end(), m), FItems.end());
}

int TRdPModuleList::Count() const
{
    std::lock_guard<std::mutex> l(FLock);
    return int(FItems.size());
}

TRdPModule *TRdPModuleList::Get(int index) const
{
    std::lock_guard<std::mutex> l(FLock);
    if (index < 0 || index >= int(FItems.size()))
        throw ERdClientError(QStringLiteral("TRdPModuleList.Get returned NIL"));
    return FItems[size_t(index)];
}

std::vector<TRdPModule *> TRdPModuleList::items() const
{
    std::lock_guard<std::mutex> l(FLock);
    // Returned by value under the lock, so callers iterate without holding it.
    return FItems;
}

// ---------------------------------------------------------------------------
// TRdRemoteUsers

void TRdRemoteUsers::count(const QString &user, int delta)
{
    QMutexLocker g(&FRCS);
    // A user with no entry counts as 0; e.g. +1, +1 gives 2, then -1, -1 gives 0 and both entries
    // go; a -1 for an unknown user gives -1, which also just clears, so no negative count is
    // stored.
    int n = (FRemoteUserCnt.GetObject(user) ? FRemoteUserCnt.asInteger(user) : 0) + delta;
    if (n <= 0) {
        FRemoteUserCnt.setNull(user);
        FRemoteUserInfos.setNull(user);
    } else {
        FRemoteUserCnt.setAsInteger(user, n);
    }
}

void TRdRemoteUsers::setInfo(const QString &user, const TRdRecord *info)
{
    QMutexLocker g(&FRCS);
    // Any earlier info is removed first, so a null info leaves the user with none.
    FRemoteUserInfos.setNull(user);
    if (info)
        FRemoteUserInfos.setAsRecord(user, info);
}

std::unique_ptr<TRdRecord> TRdRemoteUsers::info(const QString &user) const
{
    QMutexLocker g(&FRCS);
    // A stored value that is not a record reads as no info.
    auto *r = dynamic_cast<TRdRecord *>(FRemoteUserInfos.GetObject(user));
    return r ? rdCopy(*r) : nullptr;
}

int TRdRemoteUsers::userCount(const QString &user) const
{
    QMutexLocker g(&FRCS);
    return FRemoteUserCnt.GetObject(user) ? FRemoteUserCnt.asInteger(user) : 0;
}

void TRdRemoteUsers::clear()
{
    QMutexLocker g(&FRCS);
    FRemoteUserInfos.Clear();
    FRemoteUserCnt.Clear();
}

// ---------------------------------------------------------------------------
// TRdPUIRegistry

namespace {
QString uiKey(const QString &user)
{
    // Upper-casing the name makes "ann" and "ANN" share one slot.
    return user.toUpper();
}
}  // namespace

void TRdPUIRegistry::Register(TRdPModuleUI *ui)
{
    TRdPModuleUI *old = nullptr;
    {
        QMutexLocker g(&CSUI);
        // operator[] creates an empty slot for a new name; re-registering the same bridge drops
        // nothing.
        TRdPModuleUI *&slot = UIs[uiKey(ui->FUserName)];
        if (slot != ui)
            old = slot;
        slot = ui;
    }
    // The displaced bridge is told outside the lock.
    if (old)
        old->ModuleDropped();
}

void TRdPUIRegistry::Unregister(TRdPModuleUI *ui)
{
    QMutexLocker g(&CSUI);
    auto it = UIs.find(uiKey(ui->FUserName));
    // Erases only when the slot still holds this bridge, so a bridge that was displaced cannot
    // remove the one that replaced it.
    if (it != UIs.end() && it.value() == ui)
        UIs.erase(it);
}

bool TRdPUIRegistry::UnregisterAndClear(TRdPModuleUI *ui)
{
    QMutexLocker g(&CSUI);
    auto it = UIs.find(uiKey(ui->FUserName));
    if (it != UIs.end() && it.value() == ui)
        UIs.erase(it);
    // FLocked is read under the same lock that call uses to lower it. Either a running call sees
    // FCleared when its count reaches 0, or this sees no call under way and returns true; the
    // log-out notice cannot be lost between the two.
    if (ui->FLocked > 0) {
        ui->FCleared = true;
        return false;
    }
    return true;
}

bool TRdPUIRegistry::IsRegistered(const QString &user) const
{
    QMutexLocker g(&CSUI);
    return UIs.contains(uiKey(user));
}

void TRdPUIRegistry::call(TRdPModuleUI *ui, const std::function<void(TRdPModuleUI *)> &fn)
{
    // Counted busy before leaving the lock, so a close-and-clear meanwhile
    // leaves the bridge alive until this call is over.
    bool loggedOut = false;
    try {
        fn(ui);
    } catch (...) {
        QMutexLocker g(&CSUI);
        // The exception path lowers the busy count too, so a throwing handler still lets a cleared
        // bridge get its log-out notice; the exception is then passed on.
        loggedOut = --ui->FLocked == 0 && ui->FCleared;
        g.unlock();
        if (loggedOut)
            ui->Notify_LogOut(nullptr);
        throw;
    }
    {
        QMutexLocker g(&CSUI);
        loggedOut = --ui->FLocked == 0 && ui->FCleared;
    }
    if (loggedOut)
        ui->Notify_LogOut(nullptr);
}

bool TRdPUIRegistry::Deliver(const QString &user, const std::function<void(TRdPModuleUI *)> &fn)
{
    TRdPModuleUI *ui = nullptr;
    {
        QMutexLocker g(&CSUI);
        ui = UIs.value(uiKey(user));
        if (!ui)
            return false;
        // Counted busy while still under the lock, so UnregisterAndClear cannot treat the bridge
        // as idle before call runs.
        ++ui->FLocked;
    }
    call(ui, fn);
    return true;
}

void TRdPUIRegistry::ForEach(const std::function<void(TRdPModuleUI *)> &fn)
{
    std::vector<TRdPModuleUI *> all;
    {
        QMutexLocker g(&CSUI);
        for (TRdPModuleUI *ui : std::as_const(UIs)) {
            // Every bridge in the snapshot is counted busy here, so each must pass through call to
            // be uncounted; that is why the loop below goes on after a handler throws.
            ++ui->FLocked;
            all.push_back(ui);
        }
    }
    std::exception_ptr first;
    for (TRdPModuleUI *ui : all) {
        try {
            call(ui, fn);
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    // Only the first exception is rethrown, after all bridges have been called.
    if (first)
        std::rethrow_exception(first);
}

void TRdPUIRegistry::DropAll()
{
    QHash<QString, TRdPModuleUI *> all;
    {
        QMutexLocker g(&CSUI);
        // Swapping empties the registry under the lock; the bridges are told outside it.
        all.swap(UIs);
    }
    for (TRdPModuleUI *ui : std::as_const(all))
        ui->ModuleDropped();
}

// ---------------------------------------------------------------------------
// TRdPModuleUI

TRdPModuleUI::~TRdPModuleUI()
{
    if (TRdPModule *m = FModule)
        m->UIs.Unregister(this);
}

void TRdPModuleUI::SetUserNameOf(const QString &v, const char *moduleName)
{
    if (v == FUserName)
        return;
    TRdPModule *m = FModule;
    // An empty name is refused while linked because the registry keys bridges by name.
    if (v.isEmpty() && m)
        throw ERdClientError(QStringLiteral("Can not clear \"UserName\" while linked to %1").arg(QLatin1String(moduleName)));
    // Unregistering under the old name and registering under the new one moves the bridge's slot;
    // Register may drop another bridge that already holds the new name.
    if (m)
        m->UIs.Unregister(this);
    FUserName = v;
    if (m)
        m->UIs.Register(this);
}

void TRdPModuleUI::SetModuleOf(TRdPModule *m, const char *moduleName)
{
    // Checked before any state changes, so a refused link leaves the bridge as it was.
    if (m && FUserName.isEmpty())
        throw ERdClientError(QStringLiteral("Set \"UserName\" before linking to %1").arg(QLatin1String(moduleName)));
    TRdPModule *old = FModule;
    if (m == old)
        return;
    if (old)
        old->UIs.Unregister(this);
    // Cleared again on each relink, since CloseAndClear does nothing while FCleared is set.
    FCleared = false;
    FModule = m;
    if (m)
        m->UIs.Register(this);
}

bool TRdPModuleUI::CloseAndClear(TRdDataClient *Sender)
{
    TRdPModule *m = FModule;
    // Nothing to close when unnamed, unlinked or already cleared: reported as free.
    if (FUserName.isEmpty() || !m || FCleared)
        return true;
    const bool idle = m->UIs.UnregisterAndClear(this);
    CloseOnModule(Sender);
    // A busy bridge keeps its module link until its last call ends and the log-out notice comes.
    if (idle)
        FModule = nullptr;
    return idle;
}

bool TRdPModuleUI::CountClose()
{
    int n = FUserCnt;
    // Lowers the count only while it is above 0, retrying when another thread changed it; e.g. 2
    // gives false and leaves 1, 1 gives true and leaves 0, 0 gives false and stays 0.
    while (n > 0 && !FUserCnt.compare_exchange_weak(n, n - 1)) {
    }
    return n == 1;
}

void TRdPModuleUI::RaiseEvent(TRdDataClient *Sender, const std::function<void()> &fn) const
{
    // FModule is read once, so a concurrent drop cannot change the module between the check and
    // the use.
    TRdPModule *m = FModule;
    TAbsPortalClient *c = m ? m->Client() : nullptr;
    if (c && fn)
        c->CallEvent(Sender, TAbsPortalClient::TRdPlainEvent(fn));
}

// ---------------------------------------------------------------------------
// TRdPModule

TRdPModule::TRdPModule() = default;

TRdPModule::~TRdPModule()
{
    // Bridges are dropped first so none keeps pointing at this module while dependents are
    // unlinked.
    UIs.DropAll();
    // Dependent modules unlink themselves; one that does not is dropped so
    // the loop ends.
    while (FModules.Count() > 0) {
        TRdPModule *m = FModules.Get(0);
        m->DetachModule(this);
        FModules.Remove(m);
    }
    // Unlinks from the client last.
    setClient(nullptr);
}

void TRdPModule::setClient(TAbsPortalClient *client)
{
    if (client == FClient)
        return;
    // The old client is unlinked before the new one is linked, so the module is never in two
    // clients' lists.
    if (FClient)
        FClient->UnLinkModule(this);
    FClient = client;
    if (FClient)
        FClient->LinkModule(this);
}

void TRdPModule::ResetModule()
{
    {
        // The subscriber map and its count are cleared together under CS; FRemote has its own
        // lock.
        QMutexLocker g(&CS);
        FSubscribers.Clear();
        FSubscriberCnt = 0;
    }
    FRemote.clear();
}

void TRdPModule::DetachModule(TRdPModule *) {}
bool TRdPModule::SendCycle_Check(TRdDataClient *) { return false; }
void TRdPModule::SendCycle_Prepare(TRdDataClient *) {}
void TRdPModule::SendCycle_Execute(TRdDataClient *) {}
void TRdPModule::Notify_LogIn(TRdDataClient *) {}
void TRdPModule::Notify_LogOut(TRdDataClient *Sender)
{
    UIs.ForEach([Sender](TRdPModuleUI *ui) { ui->Notify_LogOut(Sender); });
}

void TRdPModule::Notify_Error(TRdDataClient *Sender, TRdValue *)
{
    UIs.ForEach([Sender](TRdPModuleUI *ui) { ui->Notify_Error(Sender); });
}

void TRdPModule::Notify_FatalError(TRdDataClient *Sender, TRdValue *Error)
{
    // Fatal errors reach the bridges through the same Notify_Error path as ordinary errors.
    Notify_Error(Sender, Error);
}
void TRdPModule::Notify_Start(TRdDataClient *, TRdValue *) {}
void TRdPModule::Notify_Params(TRdDataClient *, TRdValue *) {}
void TRdPModule::Notify_BeforeData(TRdDataClient *) {}
void TRdPModule::Notify_DataFromUser(TRdDataClient *, const QString &, TRdFunctionInfo *) {}
void TRdPModule::Notify_AfterData(TRdDataClient *) {}

void TRdPModule::Notify_UserLoggedIn(TRdDataClient *, const QString &User, TRdRecord *Info)
{
    // The base hooks below keep the module's own remote-user counts in step with the client's.
    FRemote.count(User, 1);
    if (Info)
        FRemote.setInfo(User, Info);
}

void TRdPModule::Notify_UserLoggedOut(TRdDataClient *, const QString &User)
{
    FRemote.count(User, -1);
}

void TRdPModule::Notify_UserJoinedMyGroup(TRdDataClient *, const QString &, TRdRecord *Info, const QString &User)
{
    FRemote.count(User, 1);
    if (Info)
        FRemote.setInfo(User, Info);
}

void TRdPModule::Notify_UserLeftMyGroup(TRdDataClient *, const QString &, const QString &User)
{
    FRemote.count(User, -1);
}

void TRdPModule::Notify_JoinedUsersGroup(TRdDataClient *, const QString &, TRdRecord *Info, const QString &User)
{
    FRemote.count(User, 1);
    if (Info)
        FRemote.setInfo(User, Info);
}

void TRdPModule::Notify_LeftUsersGroup(TRdDataClient *, const QString &, const QString &User)
{
    FRemote.count(User, -1);
}

bool TRdPModule::IsSubscribed(const QString &User) const
{
    QMutexLocker g(&CS);
    return FSubscribers.GetObject(User) && FSubscribers.asBoolean(User);
}

bool TRdPModule::SetSubscribed(const QString &User, bool On)
{
    QMutexLocker g(&CS);
    const bool cur = FSubscribers.GetObject(User) && FSubscribers.asBoolean(User);
    // An unchanged state returns false without touching the count, so repeated calls cannot skew
    // it.
    if (cur == On)
        return false;
    FSubscribers.setAsBoolean(User, On);
    if (On) {
        ++FSubscriberCnt;
    } else if (--FSubscriberCnt <= 0) {
        FSubscriberCnt = 0;
        FSubscribers.Clear();
    }
    return true;
}

int TRdPModule::SubscriberCount() const
{
    QMutexLocker g(&CS);
    return FSubscriberCnt;
}

void TRdPModule::RaiseEvent(TRdDataClient *Sender, const std::function<void()> &fn)
{
    if (FClient && fn)
        FClient->CallEvent(Sender, TAbsPortalClient::TRdPlainEvent(fn));
}

void TRdPModule::DoUserJoined(TRdDataClient *Sender, const QString &User, TRdRecord *Info)
{
    FRemote.count(User, 1);
    if (Info)
        FRemote.setInfo(User, Info);
    // The user is counted and its info stored before the handler runs, so the handler can read
    // them.
    if (FOnNewUser)
        RaiseEvent(Sender, [this, User] { FOnNewUser(this, User); });
}

void TRdPModule::DoUserLeft(TRdDataClient *Sender, const QString &User)
{
    // The event comes before the decrement, so a handler that runs before CallEvent returns can
    // still read the user's info.
    if (FOnOldUser)
        RaiseEvent(Sender, [this, User] { FOnOldUser(this, User); });
    FRemote.count(User, -1);
}

bool TRdPModule::Permitted(const TRdPPermission &P, const QString &User) const
{
    // Access control off grants everything; an unlinked module with access control on grants
    // nothing.
    if (!FAccessControl)
        return true;
    TAbsPortalClient *c = FClient;
    if (!c)
        return false;
    return (P.Value && c->UserListTest(User)) || (P.SuperValue && c->SuperUserTest(User));
}

void TRdPModule::SetPermission(TRdPPermission &P, bool Super, bool Value)
{
    std::atomic<bool> &flag = Super ? P.SuperValue : P.Value;
    if (flag == Value)
        return;
    // The gateway is given the stored form: with Negated set, granting false is stored as True
    // under the "No" key. The flag is written only after the parameter is sent.
    if (FGatewayParams && FClient)
        FClient->ParamSet(nullptr, QLatin1String(Super ? P.SuperKey : P.Key),
                          new TRdBooleanValue(P.Negated ? !Value : Value));
    flag = Value;
}

void TRdPModule::ReadPermissions(TRdValue *Params, std::initializer_list<TRdPPermission *> List)
{
    if (!FGatewayParams || !Params || Params->isType() != rd_Record)
        return;
    const TRdRecord &rec = *Params->asRecord();
    auto stored = [&rec](const char *key) {
        // A missing key, a non-simple value or one that will not convert to a boolean all read as
        // False.
        auto *v = dynamic_cast<const TRdSimpleValue *>(rec.GetObject(QLatin1String(key)));
        if (!v)
            return false;
        try {
            return v->GetBoolean();
        } catch (const std::exception &) {
            return false;
        }
    };
    for (TRdPPermission *p : List) {
        // The comparison with Negated undoes the negated storage; e.g. Negated set and key
        // missing: False != True gives True, the default.
        p->Value = stored(p->Key) != p->Negated;
        p->SuperValue = stored(p->SuperKey) != p->Negated;
    }
}

void TRdPModule::DeliverUI(TRdDataClient *Sender, const QString &User,
                           const std::function<void(TRdPModuleUI *)> &fn, const std::function<void()> &onNewUI)
{
    // Nothing more is done when a bridge took the call, when there is no creation handler, or when
    // the module is unlinked.
    if (UIs.Deliver(User, fn) || !onNewUI || !FClient)
        return;
    RaiseEvent(Sender, onNewUI);
    // The handler may still have made no bridge; this second result is then ignored and fn never
    // runs.
    UIs.Deliver(User, fn);
}

bool TRdPModule::DoQueryAccess(TRdDataClient *Sender, const QString &User)
{
    if (!FOnQueryAccess)
        return true;
    bool allow = true;
    // allow is captured by reference, so the handler's answer is only seen if CallEvent runs it
    // before returning; with no handler the user is allowed.
    RaiseEvent(Sender, [this, User, &allow] { FOnQueryAccess(this, User, allow); });
    return allow;
}

// ---------------------------------------------------------------------------
// TAbsPortalClient

TAbsPortalClient::TAbsPortalClient()
{
    // Every edit of either access list is diffed against its shadow copy and sent to the gateway.
    FUserSList.OnChange = [this] { listChanged(FUserSList, FOldUserList, "AllowUsers"); };
    FSuperUserSList.OnChange = [this] { listChanged(FSuperUserSList, FOldSuperUserList, "SuperUsers"); };
}

TAbsPortalClient::~TAbsPortalClient()
{
    while (FModules.Count() > 0) {
        TRdPModule *m = FModules.Get(0);
        // setClient(nullptr) unlinks the module itself; the Remove below ensures the loop still
        // ends if it did not.
        m->setClient(nullptr);
        FModules.Remove(m);  // in case the module did not unlink
    }
}

void TAbsPortalClient::setGRestrictAccess(bool v)
{
    if (v == FRestrictAccess)
        return;
    // The new setting is sent to the gateway before the flag is written.
    if (FGatewayParams)
        ParamSet(nullptr, QStringLiteral("RestrictAccess"), new TRdBooleanValue(v));
    FRestrictAccess = v;
}

void TAbsPortalClient::listChanged(TRdStringList &list, TRdStringList &old, const char *paramName)
{
    // Lists filled by ReadAccessLists came from the gateway and are not sent back.
    if (FReading)
        return;
    const QString name = QLatin1String(paramName);
    for (int i = 0; i < list.Count(); ++i) {
        const QString entry = list[i].trimmed();
        // Blank names are skipped. Each name that is new against the shadow list is sent as a
        // record {name: true} through ParamAdd and added to the shadow.
        if (entry.isEmpty() || old.Contains(entry))
            continue;
        if (FGatewayParams) {
            auto *rec = new TRdRecord;
            rec->setAsBoolean(entry, true);
            ParamAdd(nullptr, name, rec);
        }
        old.Add(entry);
    }
    // Names in the shadow but no longer in the list are removed through ParamDel. Walking
    // backwards keeps the remaining indexes valid while Delete shifts later entries down.
    for (int i = old.Count() - 1; i >= 0; --i) {
        const QString entry = old[i];
        if (list.Contains(entry))
            continue;
        if (FGatewayParams) {
            auto *rec = new TRdRecord;
            rec->setAsBoolean(entry, false);
            ParamDel(nullptr, name, rec);
        }
        old.Delete(i);
    }
}

bool TAbsPortalClient::UserListTest(const QString &User) const
{
    return !FRestrictAccess || FUserSList.Contains(User);
}

bool TAbsPortalClient::SuperUserTest(const QString &User) const
{
    return FSuperUserSList.Contains(User);
}

void TAbsPortalClient::ReadAccessLists(const TRdValueObject *Params)
{
    auto *rec = dynamic_cast<const TRdRecord *>(Params);
    if (!rec || rec->GetType() != rd_Record)
        return;
    FReading = true;
    // A missing RestrictAccess field reads as false.
    FRestrictAccess = rec->GetObject(QStringLiteral("RestrictAccess")) &&
                      rec->asBoolean(QStringLiteral("RestrictAccess"));
    auto fill = [&](const char *field, TRdStringList &list, TRdStringList &old) {
        QStringList names;
        // Each field of the named sub-record that holds a non-null value becomes one list entry; a
        // missing sub-record gives an empty list.
        if (auto *r = dynamic_cast<const TRdRecord *>(rec->GetObject(QLatin1String(field))))
            for (int i = 0; i < r->FieldCount(); ++i)
                if (r->GetObjectAt(i) && !r->isNull(r->FieldName(i)))
                    names << r->FieldName(i);
        // Shadow and list get the same names, so the next diff finds nothing to send.
        old.setStrings(names);
        list.setStrings(names);
    };
    fill("AllowUsers", FUserSList, FOldUserList);
    fill("SuperUsers", FSuperUserSList, FOldSuperUserList);
    FReading = false;
}

void TAbsPortalClient::Call_LogIn(TRdDataClient *Sender)
{
    // Remote-user counts start over at each log-in.
    FRemote.clear();
    for (TRdPModule *m : modules())
        m->Notify_LogIn(Sender);
    if (OnLogIn)
        CallEvent(Sender, TRdPlainEvent([this] { OnLogIn(this); }));
}

void TAbsPortalClient::Call_LogOut(TRdDataClient *Sender)
{
    for (TRdPModule *m : modules()) {
        // Each module is reset before its notice, so handlers see no subscribers left over from
        // the ended session; the modules() snapshot tolerates linking during the walk.
        m->ResetModule();
        m->Notify_LogOut(Sender);
    }
    if (OnLogOut)
        CallEvent(Sender, TRdPlainEvent([this] { OnLogOut(this); }));
}

void TAbsPortalClient::Call_Error(TRdDataClient *Sender, TRdValue *Error)
{
    for (TRdPModule *m : modules()) {
        m->ResetModule();
        m->Notify_Error(Sender, Error);
    }
    // The message text is taken now, so the event callback captures a string rather than the Error
    // value.
    const QString text = Error ? Error->asString() : QString();
    if (OnError)
        CallEvent(Sender, TRdPlainEvent([this, text] { OnError(this, text); }));
}

void TAbsPortalClient::Call_FatalError(TRdDataClient *Sender, TRdValue *Error)
{
    for (TRdPModule *m : modules()) {
        m->ResetModule();
        m->Notify_FatalError(Sender, Error);
    }
    const QString text = Error ? Error->asString() : QString();
    if (OnFatalError)
        CallEvent(Sender, TRdPlainEvent([this, text] { OnFatalError(this, text); }));
}

void TAbsPortalClient::Call_Start(TRdDataClient *Sender, TRdValue *Data)
{
    for (TRdPModule *m : modules()) {
        m->ResetModule();
        m->Notify_Start(Sender, Data);
    }
    if (OnStart)
        CallEvent(Sender, TRdPlainEvent([this, Data] { OnStart(this, Data); }));
}

void TAbsPortalClient::Call_Params(TRdDataClient *Sender, TRdValue *Params)
{
    // The access lists are refreshed before modules see the parameters.
    ReadAccessLists(Params ? Params->GetObject() : nullptr);
    for (TRdPModule *m : modules())
        m->Notify_Params(Sender, Params);
    if (OnParams)
        CallEvent(Sender, TRdPlainEvent([this, Params] { OnParams(this, Params); }));
}

void TAbsPortalClient::Call_BeforeData(TRdDataClient *Sender)
{
    for (TRdPModule *m : modules())
        m->Notify_BeforeData(Sender);
}

void TAbsPortalClient::Call_DataFromUser(TRdDataClient *Sender, const QString &User, TRdFunctionInfo *Data)
{
    for (TRdPModule *m : modules())
        m->Notify_DataFromUser(Sender, User, Data);
}

void TAbsPortalClient::Call_AfterData(TRdDataClient *Sender)
{
    for (TRdPModule *m : modules())
        m->Notify_AfterData(Sender);
}

void TAbsPortalClient::Call_UserLoggedIn(TRdDataClient *Sender, const QString &User, TRdRecord *Info)
{
    // The user is counted before modules and handlers run, so they see the new count and info.
    FRemote.count(User, 1);
    if (Info)
        FRemote.setInfo(User, Info);
    for (TRdPModule *m : modules())
        m->Notify_UserLoggedIn(Sender, User, Info);
    if (OnUserLoggedIn)
        CallEvent(Sender, TRdPlainEvent([this, User] { OnUserLoggedIn(this, User); }));
}

void TAbsPortalClient::Call_UserLoggedOut(TRdDataClient *Sender, const QString &User)
{
    for (TRdPModule *m : modules())
        m->Notify_UserLoggedOut(Sender, User);
    if (OnUserLoggedOut)
        CallEvent(Sender, TRdPlainEvent([this, User] { OnUserLoggedOut(this, User); }));
    // The decrement comes after the modules and the event, so they can still read the user's info
    // before a count of 0 removes it.
    FRemote.count(User, -1);
}

void TAbsPortalClient::Call_UserJoinedMyGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info,
                                              const QString &User)
{
    // Counted first, as at log-in.
    FRemote.count(User, 1);
    if (Info)
        FRemote.setInfo(User, Info);
    for (TRdPModule *m : modules())
        m->Notify_UserJoinedMyGroup(Sender, Group, Info, User);
    if (On_UserJoinedMyGroup)
        CallEvent(Sender, TRdPlainEvent([this, Group, User] { On_UserJoinedMyGroup(this, Group, User); }));
}

void TAbsPortalClient::Call_UserLeftMyGroup(TRdDataClient *Sender, const QString &Group, const QString &User)
{
    for (TRdPModule *m : modules())
        m->Notify_UserLeftMyGroup(Sender, Group, User);
    if (On_UserLeftMyGroup)
        CallEvent(Sender, TRdPlainEvent([this, Group, User] { On_UserLeftMyGroup(this, Group, User); }));
    // Decremented last, as at log-out.
    FRemote.count(User, -1);
}

void TAbsPortalClient::Call_JoinedUsersGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info,
                                             const QString &User)
{
    // Counted first, as at log-in.
    FRemote.count(User, 1);
    if (Info)
        FRemote.setInfo(User, Info);
    for (TRdPModule *m : modules())
        m->Notify_JoinedUsersGroup(Sender, Group, Info, User);
    if (On_JoinedUsersGroup)
        CallEvent(Sender, TRdPlainEvent([this, Group, User] { On_JoinedUsersGroup(this, Group, User); }));
}

void TAbsPortalClient::Call_LeftUsersGroup(TRdDataClient *Sender, const QString &Group, const QString &User)
{
    for (TRdPModule *m : modules())
        m->Notify_LeftUsersGroup(Sender, Group, User);
    if (On_LeftUsersGroup)
        CallEvent(Sender, TRdPlainEvent([this, Group, User] { On_LeftUsersGroup(this, Group, User); }));
    // Decremented last, as at log-out.
    FRemote.count(User, -1);
}
