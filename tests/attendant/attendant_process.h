#pragma once
// The suvento-attendant program as a process: started with options, fed a
// script or lines on standard input, its JSON events read as they come.

#include "attendant_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace attendant_test {

class AttendantProcess
{
public:
    ~AttendantProcess()
    {
        if (FProc.state() != QProcess::NotRunning) {
            FProc.kill();
            FProc.waitForFinished(10000);
        }
    }

    static QString exe() { return QStringLiteral(SUVENTO_ATTENDANT_EXE); }

    // Options naming the gateway and the account; the secrets go through
    // the environment and a file, as an operator would give them.
    void start(const attendant::ConsoleSettings &s, const QStringList &extra, const QTemporaryDir &dir)
    {
        QFile key(dir.filePath(QStringLiteral("gateway.key")));
        key.open(QIODevice::WriteOnly);
        key.write(s.dataKey.toUtf8() + "\n");
        key.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SUVENTO_ATTENDANT_PASSWORD"), s.password);
        FProc.setProcessEnvironment(env);
        FProc.setProcessChannelMode(QProcess::SeparateChannels);
        FProc.start(exe(), QStringList{"--gateway", s.host + u':' + s.port, "--user", s.user, "--key-file",
                                       key.fileName(), "--downloads", s.downloadFolder, "--json", "--connect-timeout",
                                       "10"} +
                               extra);
        FProc.waitForStarted(10000);
    }
    void write(const QString &line) { FProc.write(line.toUtf8() + '\n'); }
    void closeInput() { FProc.closeWriteChannel(); }

    // Reads what the program printed so far.
    const QList<QJsonObject> &events()
    {
        FOut += FProc.readAllStandardOutput();
        FErr += FProc.readAllStandardError();
        qsizetype nl;
        while ((nl = FOut.indexOf('\n')) >= 0) {
            const QByteArray line = FOut.left(nl);
            FOut.remove(0, nl + 1);
            QJsonParseError pe;
            const QJsonDocument d = QJsonDocument::fromJson(line, &pe);
            if (pe.error != QJsonParseError::NoError)
                FNotJson << QString::fromUtf8(line);
            else
                FEvents << d.object();
        }
        return FEvents;
    }
    // Waits for an event of a kind whose field equals value (any when empty).
    bool waitFor(const QString &kind, const QString &field = QString(), const QString &value = QString(),
                 int ms = 30000)
    {
        return spinUntil([&] { return find(kind, field, value) != nullptr; }, ms);
    }
    const QJsonObject *find(const QString &kind, const QString &field = QString(), const QString &value = QString())
    {
        for (const QJsonObject &o : events())
            if (o.value("event").toString() == kind && (field.isEmpty() || o.value(field).toString() == value))
                return &o;
        return nullptr;
    }
    QStringList kinds()
    {
        QStringList out;
        for (const QJsonObject &o : events())
            out << o.value("event").toString();
        return out;
    }
    // Exit status once it ended; -1 when it is still running after ms.
    int finish(int ms = 60000)
    {
        if (!spinUntil([&] { return FProc.state() == QProcess::NotRunning; }, ms))
            return -1;
        events();
        return FProc.exitStatus() == QProcess::NormalExit ? FProc.exitCode() : -2;
    }
    QString errors() const { return QString::fromUtf8(FErr); }
    QStringList notJson() const { return FNotJson; }
    QProcess &process() { return FProc; }

private:
    QProcess FProc;
    QByteArray FOut, FErr;
    QList<QJsonObject> FEvents;
    QStringList FNotJson;
};

}  // namespace attendant_test
