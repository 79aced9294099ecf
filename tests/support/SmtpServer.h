#pragma once
// A real SMTP server (tests/support/smtp_server.py, aiosmtpd) on a free
// loopback port below 10000, STARTTLS and sign-in optional; every message it
// receives is kept with its envelope.

#include "support/Process.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QTemporaryDir>

namespace testsupport {

class SmtpServer
{
public:
    // options: --cert FILE --key FILE (STARTTLS), --user NAME --password PWD.
    explicit SmtpServer(const QStringList &options = {})
        : FDir("/tmp/suvento-smtp-XXXXXX")
    {
        // The distribution's interpreter carries python3-aiosmtpd.
        FProc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        FProc.start(QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3",
                    QStringList{"-W", "ignore", QStringLiteral(SUVENTO_SOURCE_DIR "/tests/support/smtp_server.py"),
                                "--out", FDir.path()}
                        + options);
        FPort = readAnnouncement(FProc, 30000).value("port").toInt();
    }
    ~SmtpServer() { stopProcess(FProc); }
    SmtpServer(const SmtpServer &) = delete;
    SmtpServer &operator=(const SmtpServer &) = delete;

    int port() const { return FPort; }  // 0: it did not start

    // Message n (from 1) as it arrived, and its envelope: mail_from,
    // rcpt_tos, tls, login.
    QByteArray message(int n) const { return read(n, ".eml"); }
    QJsonObject meta(int n) const { return QJsonDocument::fromJson(read(n, ".json")).object(); }
    int count() const
    {
        int n = 0;
        while (QFile::exists(path(n + 1, ".eml")))
            ++n;
        return n;
    }
    QList<QByteArray> messages() const
    {
        QList<QByteArray> all;
        for (int n = 1, last = count(); n <= last; ++n)
            all << message(n);
        return all;
    }

private:
    QString path(int n, const char *ext) const { return FDir.filePath(QStringLiteral("msg-%1%2").arg(n).arg(ext)); }
    QByteArray read(int n, const char *ext) const
    {
        QFile f(path(n, ext));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir FDir;
    QProcess FProc;
    int FPort = 0;
};

}  // namespace testsupport
