/*
 * Queues command lines and runs them one at a time through the console once the login event has
 * arrived. Every console event is printed and kept in an event log, which "wait" searches. next is
 * the loop that drains the queue. Events arriving while a command runs schedule next through a
 * zero-delay timer rather than calling it directly. finish ends the run once, records the status,
 * and defers the console stop and OnFinished to the event loop.
 */
#include "attendant/AttendantRunner.h"

#include "attendant/AttendantConsole.h"

#include <QFileDevice>
#include <QIODevice>

namespace attendant {

AttendantRunner::AttendantRunner(AttendantConsole &console, const RunnerOptions &options, QIODevice &out)
    : FConsole(console), FOptions(options), FOut(out)
{
    FWaitTimer.setSingleShot(true);
    FLoginTimer.setSingleShot(true);
    QObject::connect(&FWaitTimer, &QTimer::timeout, this, [this] {
        // A timeout arriving after the wait was already met changes nothing.
        if (!FWaiting)
            return;
        FWaiting = false;
        const QString what = QStringLiteral("wait %1 %2").arg(FWait.event, FWait.pattern);
        // The interval is shown in seconds: a 2500 ms timer reads "2.5 s".
        onEvent(Event(QStringLiteral("failed"),
                      {{"command", what},
                       {"message", QStringLiteral("no such event within %1 s").arg(FWaitTimer.interval() / 1000.0)}}));
        // A person just types the next command; a script cannot go on.
        if (FOptions.interactive)
            QTimer::singleShot(0, this, [this] { next(); });
        else
            finish(ExitWaitTimeout);
    });
    QObject::connect(&FLoginTimer, &QTimer::timeout, this, [this] {
        // A run that never sees the login event ends with ExitRefused.
        if (FLoggedIn)
            return;
        onEvent(Event(QStringLiteral("failed"),
                      {{"command", "login"},
                       {"message", QStringLiteral("no login within %1 s").arg(FOptions.loginTimeoutSec)}}));
        finish(ExitRefused);
    });
}

AttendantRunner::~AttendantRunner()
{
    // Unhooks the console so that its later events do not reach a destroyed runner.
    FConsole.OnEvent = nullptr;
}

void AttendantRunner::start()
{
    FStarted = true;
    // The handler is installed before the console starts, so the first events already reach the
    // runner.
    FConsole.OnEvent = [this](const Event &e) { onEvent(e); };
    FLoginTimer.start(int(FOptions.loginTimeoutSec * 1000));
    FConsole.start();
}

void AttendantRunner::feed(const QString &line)
{
    Pending p;
    p.cmd.line = ++FLineNo;
    p.text = line.trimmed();
    // Lines that yield no command name, such as blank ones, are dropped. Lines that fail to parse
    // are queued with their error, so the failure is reported in order.
    if (!parseCommandLine(line, p.cmd, p.error) || !p.cmd.name.isEmpty())
        FQueue.push_back(p);
    next();
}

bool AttendantRunner::feedScript(const QString &text)
{
    std::vector<Command> cmds;
    QString error;
    if (!parseScript(text, cmds, error)) {
        onEvent(Event(QStringLiteral("failed"), {{"command", "script"}, {"message", error}}));
        finish(ExitUsage);
        return false;
    }
    for (const Command &c : cmds) {
        Pending p;
        p.cmd = c;
        // The shown text is rebuilt from the name and the arguments, joined by single blanks.
        p.text = c.name + (c.args.isEmpty() ? QString() : u' ' + c.args.join(u' '));
        FQueue.push_back(p);
    }
    next();
    return true;
}

void AttendantRunner::endOfInput()
{
    FEnded = true;
    next();
}

void AttendantRunner::finish(int status, const QString &why)
{
    if (FFinished)
        return;
    FFinished = true;
    FStatus = status;
    // Pending waits and queued commands are dropped, so nothing more runs once the status is set.
    FWaiting = false;
    FWaitTimer.stop();
    FLoginTimer.stop();
    FQueue.clear();
    if (!why.isEmpty())
        onEvent(Event(QStringLiteral("failed"), {{"command", "run"}, {"message", why}}));
    // Not from inside a client event: the logout waits for the connections,
    // and one of them may be waiting for that event to return.
    QTimer::singleShot(0, this, [this] {
        FConsole.stop();
        // Ends the progress bar's line so that later output starts on a fresh line.
        if (FBarShown) {
            printLine(QByteArray());
            FBarShown = false;
        }
        if (OnFinished)
            OnFinished(FStatus);
    });
}

void AttendantRunner::onEvent(const Event &e)
{
    print(e);
    FLog.add(e);
    // After finish, events are still printed and logged but drive nothing.
    if (FFinished)
        return;
    if (e.name == QLatin1String("login")) {
        FLoggedIn = true;
        FLoginTimer.stop();
    } else if (e.name == QLatin1String("error") && !FLoggedIn) {
        // The first login never got through: nothing to run the script on.
        finish(ExitRefused);
        return;
    } else if (e.name == QLatin1String("logout") && e.fields.value("reason").toString() != QLatin1String("quit")) {
        finish(FLoggedIn ? ExitLost : ExitRefused);
        return;
    }
    checkWait();
    if (!FWaiting)
        QTimer::singleShot(0, this, [this] { next(); });
}

void AttendantRunner::checkWait()
{
    if (!FWaiting)
        return;
    if (FLog.take(FWait.event, FWait.pattern)) {
        FWaiting = false;
        FWaitTimer.stop();
    }
}

void AttendantRunner::next()
{
    // FRunning makes nested calls, from events raised inside runCommand, return at once; the outer
    // loop then runs what they would have run.
    if (FRunning || !FStarted || FFinished)
        return;
    FRunning = true;
    while (FLoggedIn && !FWaiting && !FFinished && !FQueue.empty()) {
        Pending p = FQueue.front();
        FQueue.pop_front();
        if (!p.error.isEmpty()) {
            // Scripts prefix the line number to the error; at a terminal the person has just typed
            // the line.
            if (p.cmd.line > 0 && !FOptions.interactive)
                p.error = QStringLiteral("line %1: %2").arg(p.cmd.line).arg(p.error);
            onEvent(Event(QStringLiteral("failed"), {{"command", p.text}, {"message", p.error}}));
            if (!FOptions.interactive)
                finish(ExitUsage);
            // After finish, the cleared queue and FFinished stop the loop anyway.
            continue;
        }
        runCommand(p.cmd);
    }
    FRunning = false;
    // Once input has ended and nothing is left to run or wait for, the run ends with status 0.
    if (FLoggedIn && FEnded && !FWaiting && FQueue.empty() && !FFinished)
        finish(ExitOk);
}

bool AttendantRunner::runCommand(const Command &cmd)
{
    const QString &n = cmd.name;
    if (n == QLatin1String("quit")) {
        finish(ExitOk);
        return true;
    }
    if (n == QLatin1String("help")) {
        const QString which = cmd.args.value(0);
        const QString text = which.isEmpty() ? commandHelp() : commandHelp(which);
        if (text.isEmpty()) {
            refuse(cmd, QStringLiteral("unknown command \"%1\"").arg(which));
            return false;
        }
        onEvent(Event(QStringLiteral("help"), {{"command", which}, {"text", text}}));
        return true;
    }
    if (n == QLatin1String("wait")) {
        QString error;
        if (!readWaitSpec(cmd, FWait, error)) {
            refuse(cmd, error);
            return false;
        }
        FWaiting = true;
        // Events already in the log can satisfy the wait at once, and then the timer is not
        // started.
        checkWait();
        if (FWaiting) {
            // A positive time given with the wait command overrides the --timeout default.
            const double sec = FWait.timeoutSec > 0 ? FWait.timeoutSec : FOptions.waitTimeoutSec;
            FWaitTimer.start(int(sec * 1000));
        }
        return true;
    }
    QString error;
    if (!FConsole.execute(cmd, error)) {
        refuse(cmd, error);
        return false;
    }
    return true;
}

void AttendantRunner::refuse(const Command &cmd, const QString &message)
{
    QJsonObject f{{"command", cmd.name}, {"message", message}};
    if (cmd.line > 0)
        f.insert(QStringLiteral("line"), cmd.line);
    onEvent(Event(QStringLiteral("failed"), f));
    if (!FOptions.interactive)
        finish(ExitRefused);
}

void AttendantRunner::printLine(const QByteArray &line)
{
    FOut.write(line);
    FOut.write("\n", 1);
    if (auto *f = qobject_cast<QFileDevice *>(&FOut))
        f->flush();
}

void AttendantRunner::print(const Event &e)
{
    if (FOptions.json) {
        printLine(e.toJson());
        return;
    }
    const bool progress = e.name.endsWith(QLatin1String("-progress"));
    // The key combines the customer, the first four letters of the event name and the file.
    // "send-progress" and "send-done" share "send", so a done event clears the tenths kept for
    // that transfer.
    const QString key = e.fields.value("customer").toString() + u'\n' + e.name.left(4) + u'\n' +
                        e.fields.value("file").toString();
    if (progress && FOptions.progressBar) {
        const int pct = qBound(0, e.fields.value("percent").toInt(), 100);
        // For example, 47% gives 9 '#' and 11 '-' in the 20-character bar.
        const int filled = pct / 5;
        const QString bar = QString(filled, u'#') + QString(20 - filled, u'-');
        // The leading \r returns to the start of the line, so each update overwrites the last.
        // Padding to 100 columns erases a longer previous line.
        QString line = QStringLiteral("\r%1 %2 [%3] %4% %5/%6")
                           .arg(e.name.startsWith(u's') ? QStringLiteral("sending") : QStringLiteral("receiving"),
                                e.fields.value("file").toString(), bar)
                           .arg(pct)
                           .arg(readableSize(qint64(e.fields.value("done").toDouble())),
                                readableSize(qint64(e.fields.value("total").toDouble())));
        if (e.fields.value("kbit").toInt() > 0)
            line += QStringLiteral(" %1 kbit/s").arg(e.fields.value("kbit").toInt());
        if (!e.fields.value("eta").toString().isEmpty())
            line += u' ' + e.fields.value("eta").toString();
        FOut.write(line.leftJustified(100).toUtf8());
        if (auto *f = qobject_cast<QFileDevice *>(&FOut))
            f->flush();
        FBarShown = true;
        return;
    }
    if (progress) {
        // Without a terminal, one line per tenth of the way.
        const int tenth = e.fields.value("percent").toInt() / 10;
        auto it = FTenths.find(key);
        if (it != FTenths.end() && it->second >= tenth)
            return;
        FTenths[key] = tenth;
    } else if (e.name.endsWith(QLatin1String("-start")) || e.name.endsWith(QLatin1String("-done")) ||
               e.name.endsWith(QLatin1String("-cancel"))) {
        // A start or an end resets the count, so the next transfer of the same file is printed
        // from 0 again.
        FTenths.erase(key);
    }
    // Any other line first ends the bar's line so that the bar does not overwrite it.
    if (FBarShown) {
        FOut.write("\n", 1);
        FBarShown = false;
    }
    printLine(e.toText().toUtf8());
}

}  // namespace attendant
