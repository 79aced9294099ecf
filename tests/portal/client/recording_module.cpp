/*
 * Links to a portal client as a module and records each notification and, once watch is called,
 * each client event as one text line; event lines start with "ev:". Any thread may add lines under
 * a mutex, and a condition variable wakes waiters. waitFor blocks until a line appears, pumping
 * the Qt event loop so that events posted to the main thread are delivered while it waits.
 * Send-cycle hooks run optional test callbacks.
 */
#include "recording_module.h"

#include <QCoreApplication>

#include <chrono>

namespace {
// Appends the record's "nome" field as " info=…", or nothing when no record came.
QString infoText(const TRdRecord *info)
{
    return info ? QStringLiteral(" info=") + info->asText(QStringLiteral("nome")) : QString();
}
}  // namespace

// Replaces the client's event handlers, so only one watcher per client records events.
void RecordingModule::watch(TAbsPortalClient &c)
{
    c.OnLogIn = [this](TAbsPortalClient *) { add("ev:LogIn"); };
    c.OnLogOut = [this](TAbsPortalClient *) { add("ev:LogOut"); };
    c.OnStart = [this](TAbsPortalClient *, TRdValue *) { add("ev:Start"); };
    c.OnParams = [this](TAbsPortalClient *, TRdValue *) { add("ev:Params"); };
    c.OnError = [this](TAbsPortalClient *, const QString &m) { add("ev:Error " + m); };
    c.OnFatalError = [this](TAbsPortalClient *, const QString &m) { add("ev:FatalError " + m); };
    c.OnUserLoggedIn = [this](TAbsPortalClient *, const QString &u) { add("ev:UserLoggedIn " + u); };
    c.OnUserLoggedOut = [this](TAbsPortalClient *, const QString &u) { add("ev:UserLoggedOut " + u); };
    c.On_UserJoinedMyGroup = [this](TAbsPortalClient *, const QString &g, const QString &u) {
        add("ev:UserJoinedMyGroup " + g + " " + u);
    };
    c.On_UserLeftMyGroup = [this](TAbsPortalClient *, const QString &g, const QString &u) {
        add("ev:UserLeftMyGroup " + g + " " + u);
    };
    c.On_JoinedUsersGroup = [this](TAbsPortalClient *, const QString &g, const QString &u) {
        add("ev:JoinedUsersGroup " + g + " " + u);
    };
    c.On_LeftUsersGroup = [this](TAbsPortalClient *, const QString &g, const QString &u) {
        add("ev:LeftUsersGroup " + g + " " + u);
    };
}

void RecordingModule::add(const QString &line)
{
    std::lock_guard<std::mutex> g(FLock);
    FLines << line;
    // Wakes every waitFor so each one can check the new line.
    FCond.notify_all();
}

QStringList RecordingModule::lines() const
{
    std::lock_guard<std::mutex> g(FLock);
    return FLines;
}

void RecordingModule::clear()
{
    std::lock_guard<std::mutex> g(FLock);
    FLines.clear();
}

int RecordingModule::count(const QString &line) const
{
    std::lock_guard<std::mutex> g(FLock);
    return int(FLines.count(line));
}

// Checks for the line before the deadline, so a line already present returns true even with no
// time left.
bool RecordingModule::waitFor(const QString &line, int ms) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Events queued for the main thread reach the recorder only when the loop runs, so they
        // are processed on each pass.
        if (QCoreApplication::instance())
            QCoreApplication::processEvents();
        std::unique_lock<std::mutex> g(FLock);
        if (FLines.contains(line))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Waits in 10 ms slices so the event loop is pumped again even when no line arrives.
        FCond.wait_for(g, std::chrono::milliseconds(10));
    }
}

void RecordingModule::ResetModule()
{
    // The base reset runs before the "Reset" line, which only tests that set recordResets get.
    TRdPModule::ResetModule();
    if (recordResets)
        add("Reset");
}

bool RecordingModule::SendCycle_Check(TRdDataClient *)
{
    // Without a check callback, no send cycle is asked for.
    return check && check();
}

void RecordingModule::SendCycle_Prepare(TRdDataClient *) {}

void RecordingModule::SendCycle_Execute(TRdDataClient *Sender)
{
    // Counted even when no execute callback is set.
    ++executed;
    if (execute)
        execute(Sender);
}

void RecordingModule::Notify_LogIn(TRdDataClient *) { add("LogIn"); }
void RecordingModule::Notify_LogOut(TRdDataClient *) { add("LogOut"); }
// A null error value is recorded as "Error " with nothing after it.
void RecordingModule::Notify_Error(TRdDataClient *, TRdValue *e) { add("Error " + (e ? e->asString() : QString())); }
void RecordingModule::Notify_FatalError(TRdDataClient *, TRdValue *e)
{
    add("FatalError " + (e ? e->asString() : QString()));
}
void RecordingModule::Notify_Start(TRdDataClient *, TRdValue *) { add("Start"); }
void RecordingModule::Notify_Params(TRdDataClient *, TRdValue *) { add("Params"); }
void RecordingModule::Notify_BeforeData(TRdDataClient *)
{
    if (recordBatches)
        add("BeforeData");
}
void RecordingModule::Notify_AfterData(TRdDataClient *)
{
    if (recordBatches)
        add("AfterData");
}
// The base handler runs first, so the module's user info is already updated when the line is
// recorded.
void RecordingModule::Notify_UserLoggedIn(TRdDataClient *S, const QString &U, TRdRecord *I)
{
    TRdPModule::Notify_UserLoggedIn(S, U, I);
    add("UserLoggedIn " + U + infoText(I));
}
void RecordingModule::Notify_UserLoggedOut(TRdDataClient *S, const QString &U)
{
    TRdPModule::Notify_UserLoggedOut(S, U);
    add("UserLoggedOut " + U);
}
void RecordingModule::Notify_UserJoinedMyGroup(TRdDataClient *S, const QString &G, TRdRecord *I, const QString &U)
{
    TRdPModule::Notify_UserJoinedMyGroup(S, G, I, U);
    add("UserJoinedMyGroup " + G + " " + U + infoText(I));
}
void RecordingModule::Notify_UserLeftMyGroup(TRdDataClient *S, const QString &G, const QString &U)
{
    TRdPModule::Notify_UserLeftMyGroup(S, G, U);
    add("UserLeftMyGroup " + G + " " + U);
}
void RecordingModule::Notify_JoinedUsersGroup(TRdDataClient *S, const QString &G, TRdRecord *I, const QString &U)
{
    TRdPModule::Notify_JoinedUsersGroup(S, G, I, U);
    add("JoinedUsersGroup " + G + " " + U + infoText(I));
}
void RecordingModule::Notify_LeftUsersGroup(TRdDataClient *S, const QString &G, const QString &U)
{
    TRdPModule::Notify_LeftUsersGroup(S, G, U);
    add("LeftUsersGroup " + G + " " + U);
}
void RecordingModule::Notify_DataFromUser(TRdDataClient *, const QString &U, TRdFunctionInfo *D)
{
    // Records the sender, the function name and its "t" text, the form that the tests wait for; D
    // is read without a null check.
    add("Data " + U + " " + D->FunctionName() + " " + D->asText("t"));
}
