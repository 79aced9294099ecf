#pragma once

// Drives an AttendantConsole from lines of commands: a person at a terminal
// (interactive: a refused command is reported and the next one runs), or a
// script from a file, a pipe or a controlling process (scripted: the first
// refused command ends the run). Commands run one after another; "wait"
// holds the next one back until its event arrives or its time runs out.
// Every event is printed, as a readable line or as one JSON object.

#include "attendant/AttendantCommands.h"
#include "attendant/AttendantEvents.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <map>

class QIODevice;

namespace attendant {

class AttendantConsole;

// Exit statuses of the program.
enum ExitStatus {
    ExitOk = 0,
    ExitWaitTimeout = 1,  // a "wait" ran out
    ExitUsage = 2,        // bad options or a bad script line
    ExitRefused = 3,      // no login, or a scripted command was refused
    ExitLost = 4,         // the gateway ended the login (taken over, refused)
};

struct RunnerOptions
{
    bool json = false;         // one JSON object per event
    bool interactive = false;  // refused commands do not end the run
    bool progressBar = false;  // transfers redraw one line in place (a terminal)
    double waitTimeoutSec = 30;
    double loginTimeoutSec = 60;
};

class AttendantRunner : public QObject
{
public:
    AttendantRunner(AttendantConsole &console, const RunnerOptions &options, QIODevice &out);
    ~AttendantRunner() override;

    // Called once with the exit status, after the logout.
    std::function<void(int status)> OnFinished;

    // Logs in, then runs the lines fed so far and those that follow.
    void start();
    // One line of input; runs when the commands before it are done.
    void feed(const QString &line);
    // A whole script, read before the login: a bad line ends the run at once
    // with ExitUsage. Returns false in that case.
    bool feedScript(const QString &text);
    // No more lines: the run ends once the last command is done.
    void endOfInput();
    // Ends the run now (a signal, or "quit").
    void finish(int status, const QString &why = QString());

    bool finished() const { return FFinished; }
    int status() const { return FStatus; }

private:
    void onEvent(const Event &e);
    void print(const Event &e);
    void printLine(const QByteArray &line);
    void next();
    bool runCommand(const Command &cmd);
    void refuse(const Command &cmd, const QString &message);
    void checkWait();

    AttendantConsole &FConsole;
    RunnerOptions FOptions;
    QIODevice &FOut;
    EventLog FLog;

    struct Pending
    {
        Command cmd;
        QString error;  // the line could not be read
        QString text;
    };
    std::deque<Pending> FQueue;
    bool FStarted = false, FLoggedIn = false, FEnded = false, FFinished = false, FRunning = false;
    int FStatus = ExitOk;
    int FLineNo = 0;

    bool FWaiting = false;
    WaitSpec FWait;
    QTimer FWaitTimer, FLoginTimer;

    // Progress output: whether a bar is on the screen, and the last tenth
    // printed per transfer in line mode.
    bool FBarShown = false;
    std::map<QString, int> FTenths;
};

}  // namespace attendant
