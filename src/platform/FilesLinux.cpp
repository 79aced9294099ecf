/*
 * Implements the file services on Linux. It converts path separators, lists drives from the mount
 * table, and guesses each drive's media kind from its file-system type and the removable flag in
 * sysfs. It starts files directly or through xdg-open, moves entries to the freedesktop trash, and
 * maps attribute bits and times onto stat modes. One stateless LinuxFiles instance is made on
 * first use by nativeFiles; kindOf and trashFor are helpers of its methods.
 */
#include "platform/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStorageInfo>
#include <QUrl>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform {

QString nativePath(const QString &wireName)
{
    QString s = wireName;
    // Only backslashes change, so a wire name "C:\a" becomes "C:/a" with its drive prefix kept as
    // it is.
    s.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return s;
}

QString wirePath(const QString &nativeName)
{
    QString s = nativeName;
    s.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return s;
}

namespace {

bool sysFlag(const QString &dir, const char *name)
{
    QFile f(dir + QLatin1Char('/') + QLatin1String(name));
    // True only when the attribute file opens and its trimmed content is exactly "1"; a missing
    // file counts as false.
    return f.open(QIODevice::ReadOnly) && f.readAll().trimmed() == "1";
}

// A block device (or the disk a partition is on) that says it is removable.
bool removableDevice(const QByteArray &device)
{
    if (!device.startsWith("/dev/"))
        return false;
    // Resolves links such as /dev/disk/by-uuid/… to the real node, then resolves that node's
    // /sys/class/block entry to its sysfs device folder.
    const QString node = QFileInfo(QString::fromLocal8Bit(device)).canonicalFilePath();
    const QString dev = QFileInfo(QStringLiteral("/sys/class/block/") + QFileInfo(node).fileName())
                            .canonicalFilePath();
    // The path is empty when the node or its sysfs entry does not exist, and such a device counts
    // as not removable.
    if (dev.isEmpty())
        return false;
    // A partition has no removable flag of its own, so the flag of its parent folder in sysfs, the
    // whole disk, decides.
    if (QFile::exists(dev + QStringLiteral("/partition")))
        return sysFlag(QFileInfo(dev).absolutePath(), "removable");
    return sysFlag(dev, "removable");
}

MediaKind kindOf(const QStorageInfo &si)
{
    // Checks run in this order: remote types, then optical and memory file systems, and only then
    // the removable flag. A removable disk holding iso9660 therefore counts as CDROM.
    const QByteArray fs = si.fileSystemType().toLower();
    static const char *const remote[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "sshfs",
                                         "9p", "afs", "ceph", "glusterfs", "fuse.glusterfs", "davfs"};
    for (const char *r : remote)
        if (fs == r)
            return MediaKind::Remote;
    if (fs == "iso9660" || fs == "udf")
        return MediaKind::CDROM;
    if (fs == "tmpfs" || fs == "ramfs")
        return MediaKind::RAMDisk;
    if (removableDevice(si.device()))
        return MediaKind::Removable;
    return MediaKind::Fixed;
}

// The freedesktop trash for a file on device dev: the home trash when the
// user's data folder is on that device, else the top folder's ".Trash/UID"
// (when an administrator made ".Trash" sticky) or ".Trash-UID". top is set to
// the top folder for the latter two.
QString trashFor(const QString &abs, dev_t dev, QString &top)
{
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    // XDG_DATA_HOME counts only when it is set to an absolute path; otherwise ~/.local/share is
    // used.
    if (dataHome.isEmpty() || QDir::isRelativePath(dataHome))
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    // The folder is created so that the stat below can succeed on a fresh account, because its
    // device decides whether the home trash applies.
    QDir().mkpath(dataHome);
    struct stat hs{};
    // On the file's own device the home trash is used and top stays empty, which moveToTrash reads
    // as "record the absolute path".
    if (::stat(QFile::encodeName(dataHome).constData(), &hs) == 0 && hs.st_dev == dev)
        return dataHome + QStringLiteral("/Trash");
    top = abs;
    // Climbs one parent at a time while the parent is on the same device, so top ends at the mount
    // point. For example, /media/u/stick/a/b gives top /media/u/stick. At "/" absolutePath returns
    // the path itself, which ends the loop.
    for (;;) {
        const QString up = QFileInfo(top).absolutePath();
        struct stat us{};
        if (up == top || ::stat(QFile::encodeName(up).constData(), &us) != 0 || us.st_dev != dev)
            break;
        top = up;
    }
    const QString uid = QString::number(::getuid());
    // The root mount point already ends in "/", so no second slash is added.
    const QString admin = top + (top.endsWith('/') ? "" : "/") + QStringLiteral(".Trash");
    struct stat as{};
    // lstat does not follow a symlink named .Trash. The shared folder is used only when it is a
    // real directory with the sticky bit set.
    if (::lstat(QFile::encodeName(admin).constData(), &as) == 0 && S_ISDIR(as.st_mode) && (as.st_mode & S_ISVTX))
        return admin + QLatin1Char('/') + uid;
    return top + (top.endsWith('/') ? "" : "/") + QStringLiteral(".Trash-") + uid;
}

class LinuxFiles final : public Files
{
public:
    QStringList mountPoints() const override
    {
        QStringList out;
        // Several mounts can share a root path (over-mounts, bind mounts); each path is listed
        // once, at its first position.
        for (const QStorageInfo &si : QStorageInfo::mountedVolumes())
            if (!out.contains(si.rootPath()))
                out << si.rootPath();
        return out;
    }

    VolumeInfo volumeInfo(const QString &mountPoint) const override
    {
        VolumeInfo v;
        // A mount point that is gone is reported as NotExists, with no sizes.
        if (!QFileInfo(mountPoint).isDir()) {
            v.kind = MediaKind::NotExists;
            return v;
        }
        const QStorageInfo si(mountPoint);
        v.kind = kindOf(si);
        struct statvfs st{};
        // When statvfs fails, the kind is still returned, but sizesKnown stays false and the label
        // and file system stay empty.
        if (::statvfs(QFile::encodeName(mountPoint).constData(), &st) != 0)
            return v;
        v.sizesKnown = true;
        // The block counts are in units of f_frsize; when a file system leaves it 0, f_bsize is
        // used instead.
        v.blockSize = st.f_frsize ? st.f_frsize : st.f_bsize;
        v.totalBlocks = st.f_blocks;
        v.freeBlocks = st.f_bfree;
        v.availableBlocks = st.f_bavail;
        // The serial is the file-system id cut to its low 32 bits.
        v.serial = quint32(st.f_fsid);
        v.label = si.name();
        v.fileSystem = QString::fromLatin1(si.fileSystemType());
        return v;
    }

    bool openWithDefault(const QString &path, const QString &params) const override
    {
        const QFileInfo fi(path);
        // An executable file is started directly, with params split like a command line (quotes
        // group words) and its own folder as the working directory.
        if (fi.isFile() && fi.isExecutable())
            return QProcess::startDetached(fi.absoluteFilePath(), QProcess::splitCommand(params), fi.absolutePath());
        // Anything else that exists, folders included, goes to xdg-open without params. True then
        // means only that xdg-open started.
        if (!fi.exists())
            return false;
        return QProcess::startDetached(QStringLiteral("xdg-open"), {fi.absoluteFilePath()});
    }

    bool moveToTrash(const QString &path) const override
    {
        // The path is made absolute and cleaned so that the top-folder prefix below matches. The
        // root itself is never trashed, and lstat gives the device of a symlink itself, which is
        // what gets moved.
        QString abs = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        struct stat st{};
        if (abs == QLatin1String("/") || ::lstat(QFile::encodeName(abs).constData(), &st) != 0)
            return false;
        QString top;
        const QString trash = trashFor(abs, st.st_dev, top);
        const QString files = trash + QStringLiteral("/files"), info = trash + QStringLiteral("/info");
        // Both subfolders must exist before an entry can be made.
        if (!QDir().mkpath(files) || !QDir().mkpath(info))
            return false;
        ::chmod(QFile::encodeName(trash).constData(), 0700);
        // The home trash records absolute paths, the others paths below their top folder.
        const QString recorded = top.isEmpty() ? abs : abs.mid(top.size() + (top.endsWith('/') ? 0 : 1));
        // Path is percent-encoded except for slashes, and DeletionDate is local time without a
        // zone.
        const QByteArray entry = "[Trash Info]\nPath=" + QUrl::toPercentEncoding(recorded, "/") +
                                 "\nDeletionDate=" +
                                 QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toLatin1() +
                                 "\n";
        const QString base = QFileInfo(abs).fileName();
        // Tries the names base, base.2, base.3 and so on up to 9999. O_EXCL claims each .trashinfo
        // name atomically, so a name already taken moves on to the next number.
        for (int n = 1; n < 10000; ++n) {
            const QString name = n == 1 ? base : base + QLatin1Char('.') + QString::number(n);
            const QByteArray infoFile = QFile::encodeName(info + QLatin1Char('/') + name + QStringLiteral(".trashinfo"));
            const int fd = ::open(infoFile.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0) {
                if (errno == EEXIST)
                    continue;
                // Any open error other than an existing name, such as missing permission or space,
                // ends the attempt.
                return false;
            }
            const QByteArray target = QFile::encodeName(files + QLatin1Char('/') + name);
            struct stat taken{};
            const bool written = ::write(fd, entry.constData(), size_t(entry.size())) == entry.size();
            ::close(fd);
            // The entry is renamed only when the info was written in full and nothing yet exists
            // under that name in files. The trash is on the file's own device, so rename does not
            // have to cross devices.
            if (written && ::lstat(target.constData(), &taken) != 0 &&
                ::rename(QFile::encodeName(abs).constData(), target.constData()) == 0)
                return true;
            ::unlink(infoFile.constData());
            if (!written || errno != EEXIST)
                return false;
        }
        // Every name up to 9999 was taken.
        return false;
    }

    int attributes(const QString &path) const override
    {
        struct stat st{};
        // stat follows symlinks, so a link reports its target, and a dangling link gives -1.
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            return -1;
        // Folders get faDirectory and every other entry faArchive; faSysFile is never set here.
        int attr = S_ISDIR(st.st_mode) ? faDirectory : faArchive;
        // Read-only means the owner's write bit is clear, whoever runs the program.
        if (!(st.st_mode & S_IWUSR))
            attr |= faReadOnly;
        const QString name = QFileInfo(path).fileName();
        // A name starting with a dot is hidden, but "." and ".." are not.
        if (name.startsWith(QLatin1Char('.')) && name != QLatin1String(".") && name != QLatin1String(".."))
            attr |= faHidden;
        return attr;
    }

    bool setAttributes(const QString &path, int attr) const override
    {
        const QByteArray p = QFile::encodeName(path);
        struct stat st{};
        if (::stat(p.constData(), &st) != 0)
            return false;
        // A read-only folder would refuse the rest of a transfer; only
        // files take the bit.
        if (!S_ISREG(st.st_mode))
            return true;
        // Only the permission bits are kept for chmod.
        mode_t mode = st.st_mode & 07777;
        // Read-only clears write for owner, group and others, while clearing the bit restores only
        // the owner's write. For example, 0444 becomes 0644, and 0664 stays 0664.
        if (attr & faReadOnly)
            mode &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
        else
            mode |= S_IWUSR;
        // chmod is skipped when the mode is unchanged, so a file whose bits already match succeeds
        // even when it cannot be changed.
        return mode == (st.st_mode & 07777) || ::chmod(p.constData(), mode) == 0;
    }

    QDateTime modified(const QString &path) const override
    {
        const QFileInfo fi(path);
        // QFileInfo follows symlinks and gives the time in local time.
        return fi.exists() ? fi.lastModified() : QDateTime();
    }

    bool setModified(const QString &path, const QDateTime &localTime) const override
    {
        // An invalid time changes nothing and reports failure.
        if (!localTime.isValid())
            return false;
        const qint64 ms = localTime.toMSecsSinceEpoch();
        struct timespec times[2];
        // UTIME_OMIT leaves the access time as it is, so only the modification time is set.
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        // Seconds are rounded towards minus infinity so that the nanoseconds stay within
        // 0..999999999. For example, ms = -1500 gives tv_sec -2 and tv_nsec 500000000.
        times[1].tv_sec = time_t(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
        times[1].tv_nsec = long((ms - qint64(times[1].tv_sec) * 1000) * 1000000);
        // Flags 0 means a symlink's target gets the time, and a relative path is taken from the
        // working directory.
        return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
    }
};

} // namespace

const Files &nativeFiles()
{
    // A function-local static, so it is created once, even on concurrent first calls, and lives
    // until the program ends.
    static const LinuxFiles files;
    return files;
}

} // namespace platform
