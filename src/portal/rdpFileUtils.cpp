/*
 * Wildcard matching, directory search and conversions between file times and the value model's
 * dates, used to build folder and drive rows in a data set. ListFolder turns a folder and a mask
 * into a wire pattern and passes it to RdpFindEntries. That function splits off the last element
 * as the mask, then either looks up one exact name or scans the folder and filters each name with
 * RdpMaskMatches; entryOf turns each hit into a TRdPDirEntry. An empty folder name switches
 * ListFolder to ListDrives, which walks the platform's mount points and fills each row through
 * ReadDiskInfo.
 */
#include "portal/rdpFileUtils.h"

#include "platform/Files.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace {

// Both wire separators count, so a pattern may mix "\" and "/".
bool isSeparator(QChar c)
{
    return c == QLatin1Char('\\') || c == QLatin1Char('/');
}

// "*" and "?" without regard to case; iterative, with one backtrack point.
bool wildMatch(QStringView mask, QStringView name)
{
    // starM is the mask position of the last "*" seen (-1 while there is none) and starN the name
    // position that "*" currently reaches. For example, mask "a*c" against "abbc": "a" matches,
    // "*" is noted at 1, "c" fails against "b" twice, so the star widens to n=2 and then n=3, and
    // then "c" matches with m=3 at the end of the mask.
    qsizetype m = 0, n = 0, starM = -1, starN = 0;
    while (n < name.size()) {
        // "?" takes any one character; every other mask character except "*" must equal the name
        // character after case folding.
        if (m < mask.size() && (mask[m] == QLatin1Char('?') ||
                                (mask[m] != QLatin1Char('*') && mask[m].toCaseFolded() == name[n].toCaseFolded()))) {
            ++m;
            ++n;
        } else if (m < mask.size() && mask[m] == QLatin1Char('*')) {
            starM = m++;
            starN = n;
        } else if (starM >= 0) {
            // Backtrack: the last "*" swallows one more name character and the mask resumes right
            // after it.
            m = starM + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Leftover "*" at the end of the mask match the empty rest, so "ab*" matches "ab".
    while (m < mask.size() && mask[m] == QLatin1Char('*'))
        ++m;
    return m == mask.size();
}

// Size is filled only for files. The age stays empty when the platform gives no valid modification
// time, and a negative attribute value is stored as 0.
TRdPDirEntry entryOf(const QFileInfo &fi)
{
    const platform::Files &files = platform::Files::instance();
    TRdPDirEntry e;
    e.name = fi.fileName();
    e.folder = fi.isDir();
    if (!e.folder)
        e.size = fi.size();
    e.age = RdpFileTimeToDateTime(files.modified(fi.filePath()));
    e.attr = std::max(0, files.attributes(fi.filePath()));
    return e;
}

}  // namespace

bool RdpMaskMatches(const QString &Mask, const QString &Name)
{
    // An empty mask, "*" and "*.*" accept every name, so "*.*" also matches names without a dot.
    if (Mask.isEmpty() || Mask == QLatin1String("*") || Mask == QLatin1String("*.*"))
        return true;
    // A trailing ".*" also matches names without an extension.
    return wildMatch(Mask, Name) || (Mask.endsWith(QLatin1String(".*")) && wildMatch(Mask.chopped(2), Name));
}

std::vector<TRdPDirEntry> RdpFindEntries(const QString &Pattern)
{
    qsizetype cut = Pattern.size();
    while (cut > 0 && !isSeparator(Pattern[cut - 1]))
        --cut;
    const QString mask = Pattern.mid(cut);
    QString folder = platform::nativePath(Pattern.left(cut));
    if (folder.isEmpty())
        folder = QStringLiteral(".");
    std::vector<TRdPDirEntry> out;
    // A pattern that ends in a separator names no entry and yields nothing.
    if (mask.isEmpty())
        return out;
    // Without wildcards the name is looked up directly. exists() follows links, so the isSymLink()
    // test keeps links whose target is missing.
    if (!mask.contains(QLatin1Char('*')) && !mask.contains(QLatin1Char('?'))) {
        const QFileInfo fi(QDir(folder).filePath(mask));
        if (mask != QLatin1String(".") && mask != QLatin1String("..") && (fi.exists() || fi.isSymLink()))
            out.push_back(entryOf(fi));
        return out;
    }
    const QDir dir(folder);
    // Hidden and system entries are included, in the file system's own order.
    const QFileInfoList list =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo &fi : list)
        if (RdpMaskMatches(mask, fi.fileName()))
            out.push_back(entryOf(fi));
    return out;
}

std::optional<TDateTime> RdpFileTimeToDateTime(const QDateTime &local)
{
    if (!local.isValid())
        return std::nullopt;
    // The local date and time fields are relabelled as UTC, so the value model stores them without
    // any zone shift.
    TRdDateTimeValue v;
    // The value model keeps wall-clock time: the local date and time as they read.
    if (!v.SetVariant(QDateTime(local.date(), local.time(), Qt::UTC)))
        return std::nullopt;
    return v.GetDateTime();
}

QDateTime RdpDateTimeToFileTime(TDateTime v)
{
    // The reverse step: the stored wall date and time are read back as local time, because the
    // two-argument QDateTime constructor uses local time.
    const QDateTime wall = TRdDateTimeValue(v).GetVariant().toDateTime();
    if (!wall.isValid())
        return QDateTime();
    return QDateTime(wall.date(), wall.time());
}

void ListFolder(const QString &FolderName, const QString &FileMask, TRdDataSet &data)
{
    // An empty folder name stands for the top level: the list of drives.
    if (FolderName.isEmpty()) {
        ListDrives(data);
        return;
    }
    QString pattern = FolderName;
    // The "\" is added only when no separator ends the folder; FolderName is not empty here.
    if (!isSeparator(pattern.back()))
        pattern += QLatin1Char('\\');
    pattern += FileMask.isEmpty() ? QStringLiteral("*.*") : FileMask;
    for (const TRdPDirEntry &e : RdpFindEntries(pattern)) {
        data.Append();
        data.setAsText(QStringLiteral("file"), e.name);
        if (e.age)
            data.setAsDateTime(QStringLiteral("age"), *e.age);
        data.setAsInteger(QStringLiteral("attr"), e.attr);
        if (!e.folder)
            data.setAsLargeInt(QStringLiteral("size"), e.size);
    }
}

void ListDrives(TRdDataSet &data)
{
    for (const QString &mount : platform::Files::instance().mountPoints()) {
        // Each mount path becomes its wire drive name. Without a volume label, "/" keeps "/" and
        // any other mount uses its last element, so "/media/usb" becomes "usb".
        const QString drive = platform::wirePath(mount);
        TDiskInfo info;
        ReadDiskInfo(drive, info);
        QString label = info.VolumeLabel;
        if (label.isEmpty())
            label = mount == QLatin1String("/") ? mount : QFileInfo(mount).fileName();
        data.Append();
        data.setAsText(QStringLiteral("drive"), drive);
        data.setAsLargeInt(QStringLiteral("size"), info.Capacity);
        data.setAsLargeInt(QStringLiteral("free"), info.FreeSpace);
        data.setAsInteger(QStringLiteral("type"), int(info.MediaType));
        data.setAsText(QStringLiteral("label"), label);
    }
}

void ReadDiskInfo(const QString &Drive, TDiskInfo &info)
{
    // Reset first, so that every field not set below keeps its default.
    info = TDiskInfo();
    const platform::VolumeInfo v = platform::Files::instance().volumeInfo(platform::nativePath(Drive));
    switch (v.kind) {
    case platform::MediaKind::Unknown:
        info.MediaType = dtUnknown;
        break;
    case platform::MediaKind::NotExists:
        info.MediaType = dtNotExists;
        break;
    case platform::MediaKind::Removable:
        info.MediaType = dtRemovable;
        break;
    case platform::MediaKind::Fixed:
        info.MediaType = dtFixed;
        break;
    case platform::MediaKind::Remote:
        info.MediaType = dtRemote;
        break;
    case platform::MediaKind::CDROM:
        info.MediaType = dtCDROM;
        break;
    case platform::MediaKind::RAMDisk:
        info.MediaType = dtRAMDisk;
        break;
    }
    if (!v.sizesKnown)
        return;
    // Blocks are reported as clusters of 512-byte sectors.
    const quint64 block = std::max<quint64>(v.blockSize, 1);
    info.BytesPerSector = quint32(std::min<quint64>(block, 512));
    info.SectorsPerCluster = quint32(std::max<quint64>(block / info.BytesPerSector, 1));
    // Cluster counts saturate at 0xFFFFFFFF to fit their 32-bit fields, while Capacity and
    // FreeSpace use the full 64-bit products. FreeSpace counts available blocks and FreeClusters
    // counts free blocks.
    auto clamp32 = [](quint64 x) { return quint32(std::min<quint64>(x, 0xFFFFFFFFu)); };
    info.TotalClusters = clamp32(v.totalBlocks);
    info.FreeClusters = clamp32(v.freeBlocks);
    info.Capacity = qint64(v.totalBlocks * block);
    info.FreeSpace = qint64(v.availableBlocks * block);
    info.VolumeLabel = v.label;
    info.FileSystem = v.fileSystem;
    info.Serial = v.serial;
    // The serial becomes eight upper-case hex digits split into two groups of four, so 0x1A2B3C4D
    // gives "1A2B-3C4D".
    const QString hex = QStringLiteral("%1").arg(v.serial, 8, 16, QLatin1Char('0')).toUpper();
    info.SerialNumber = hex.left(4) + QLatin1Char('-') + hex.mid(4);
}
