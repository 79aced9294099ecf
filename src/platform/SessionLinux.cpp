/*
 * Linux side of the session functions. The account name and the root test come from the effective
 * user id, so a setuid program answers for the account whose rights it has. The host service is
 * found by scanning /proc for another process whose executable has the same file name as this one.
 * The Ctrl+Alt+Del request is an empty file named after this executable.
 */
#include "platform/Session.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform {

void switchToInputDesktop() {}

QString currentUserName()
{
    const uid_t uid = geteuid();
    // Room for the entry's strings; if an entry needs more, getpwuid_r fails with ERANGE and the
    // name comes back empty.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd *found = nullptr;
    // Both checks are needed: getpwuid_r returns 0 with found left null when the uid has no entry.
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name).left(256);
    return QString();
}

bool runningAsSystem()
{
    return geteuid() == 0;
}

namespace {

QString ownExecutable()
{
    // The running executable with symlinks resolved; empty when the link cannot be resolved.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

} // namespace

qint64 hostServicePid()
{
    const QString own = ownExecutable();
    if (own.isEmpty())
        return 0;
    const QString ownName = QFileInfo(own).fileName();
    const qint64 self = getpid();
    // Only numeric entries are process ids; the rest fail toLongLong and are skipped.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &e : entries) {
        bool ok = false;
        const qint64 pid = e.toLongLong(&ok);
        if (!ok || pid == self)
            continue;
        const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
        // Only file names are compared, so a copy in another folder counts. Links that cannot be
        // read give an empty target and never match. The first match in /proc's order wins.
        if (!exe.isEmpty() && QFileInfo(exe).fileName() == ownName)
            return pid;
    }
    return 0;
}

QString cadRequestPath(const QString &workFolder)
{
    // completeBaseName drops only the last extension: an executable "host" gives "host.cad".
    QString base = QFileInfo(ownExecutable()).completeBaseName();
    if (base.isEmpty())
        base = QCoreApplication::applicationName();
    return QDir(workFolder).absoluteFilePath(base + QStringLiteral(".cad"));
}

bool writeCadRequest(const QString &workFolder)
{
    const QString path = cadRequestPath(workFolder);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile::remove(path);
    QFile f(path);
    // NewOnly fails when the file reappeared between remove and open, so true means this call
    // created it; a missing folder also shows up here.
    return f.open(QIODevice::WriteOnly | QIODevice::NewOnly);
}

QString defaultWorkFolder()
{
    QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty())
        cache = QDir::homePath() + QStringLiteral("/.cache");
    return QDir(cache).absoluteFilePath(QStringLiteral("KUB/TEMP/SUVENTO/"));
}

} // namespace platform
