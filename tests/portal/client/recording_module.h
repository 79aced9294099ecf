#pragma once
// A portal module that records every hook it is given, one line each, so
// the client's notifications can be checked in order.

#include "portal/rdPortalMod.h"

#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

class RecordingModule : public TRdPModule
{
public:
    // Records the client's own events as "ev:" lines as well.
    void watch(TAbsPortalClient &client);

    QStringList lines() const;
    void clear();
    // Waits (processing main-thread events) until a line equal to the one
    // given has been recorded; false after the time-out.
    bool waitFor(const QString &line, int ms = 20000) const;
    int count(const QString &line) const;
    void add(const QString &line);

    // Send cycle: what Check answers and what Execute does.
    std::function<bool()> check;
    std::function<void(TRdDataClient *)> execute;
    std::atomic<int> executed{0};

    void ResetModule() override;
    bool SendCycle_Check(TRdDataClient *Sender) override;
    void SendCycle_Prepare(TRdDataClient *Sender) override;
    void SendCycle_Execute(TRdDataClient *Sender) override;
    void Notify_LogIn(TRdDataClient *Sender) override;
    void Notify_LogOut(TRdDataClient *Sender) override;
    void Notify_Error(TRdDataClient *Sender, TRdValue *Error) override;
    void Notify_FatalError(TRdDataClient *Sender, TRdValue *Error) override;
    void Notify_Start(TRdDataClient *Sender, TRdValue *Data) override;
    void Notify_Params(TRdDataClient *Sender, TRdValue *Params) override;
    void Notify_BeforeData(TRdDataClient *Sender) override;
    void Notify_UserLoggedIn(TRdDataClient *Sender, const QString &User, TRdRecord *Info) override;
    void Notify_UserLoggedOut(TRdDataClient *Sender, const QString &User) override;
    void Notify_UserJoinedMyGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info,
                                  const QString &User) override;
    void Notify_UserLeftMyGroup(TRdDataClient *Sender, const QString &Group, const QString &User) override;
    void Notify_JoinedUsersGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info,
                                 const QString &User) override;
    void Notify_LeftUsersGroup(TRdDataClient *Sender, const QString &Group, const QString &User) override;
    void Notify_DataFromUser(TRdDataClient *Sender, const QString &User, TRdFunctionInfo *Data) override;
    void Notify_AfterData(TRdDataClient *Sender) override;

    bool recordBatches = false;  // BeforeData/AfterData lines (noisy)
    bool recordResets = false;

private:
    mutable std::mutex FLock;
    mutable std::condition_variable FCond;
    QStringList FLines;
};
