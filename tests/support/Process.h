#pragma once
// Small helpers for tests that start real programs: one-shot commands, the
// "name=value" lines a server prints until "ready", and a clean stop.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace testsupport {

// Runs a program to its end with input on its standard input. Returns its
// exit code (-1 when it could not start, crashed or took too long) and, in
// out, its standard output.
inline int runProgram(const QString &program, const QStringList &args, QByteArray *out = nullptr,
                      const QByteArray &input = {}, int timeoutMs = 60000)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    if (!p.waitForStarted(timeoutMs))
        return -1;
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    const bool finished = p.waitForFinished(timeoutMs);
    if (out)
        *out = p.readAllStandardOutput();
    if (!finished) {
        p.kill();
        p.waitForFinished(5000);
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// The value of a "name=value" line of a program's output.
inline QString lineValue(const QByteArray &output, const QString &name)
{
    const QString key = name + QLatin1Char('=');
    for (const QByteArray &raw : output.split('\n')) {
        const QString line = QString::fromLocal8Bit(raw).trimmed();
        if (line.startsWith(key))
            return line.mid(key.size());
    }
    return {};
}

// Reads "name=value" lines from a starting server until one starting with
// "ready". Empty when the server ended or took longer than timeoutMs.
inline QMap<QString, QString> readAnnouncement(QProcess &p, int timeoutMs = 60000)
{
    QMap<QString, QString> values;
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (!p.canReadLine() && !p.waitForReadyRead(200)) {
            if (p.state() == QProcess::NotRunning)
                break;
            continue;
        }
        while (p.canReadLine()) {
            const QString line = QString::fromLocal8Bit(p.readLine()).trimmed();
            const int eq = line.indexOf(QLatin1Char('='));
            if (eq > 0)
                values.insert(line.left(eq), line.mid(eq + 1));
            if (line.startsWith(QLatin1String("ready")))
                return values;
        }
    }
    return {};
}

// SIGTERM, then SIGKILL when it does not end in time.
inline void stopProcess(QProcess &p, int graceMs = 5000)
{
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(graceMs)) {
        p.kill();
        p.waitForFinished(5000);
    }
}

}  // namespace testsupport
