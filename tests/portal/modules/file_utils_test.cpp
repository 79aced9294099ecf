// Listings, drive information, wildcard masks, the collection of a send
// item's files and the checks of received names, on real temporary folders.
#include "platform/Files.h"
#include "portal/rdpFileTrans.h"
#include "portal/rdpFileUtils.h"
#include "../../rd/remote/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Creates the parent folders first so nested paths like "p/sub/dois.txt" work. A failed ASSERT
// here only returns from this helper, so the calling test carries on.
void put(const QString &path, const QByteArray &data = QByteArray())
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// The expectations below are written in this wire form, with backslash separators, for example
// "\\media\\cdrom" for the mount point "/media/cdrom".
QString w(const QString &native)
{
    return platform::wirePath(native);
}

// "name size" per row (size "-" when absent), sorted.
QStringList rows(TRdDataSet &d, const char *nameField)
{
    QStringList out;
    for (int i = 0; i < d.RowCount(); ++i) {
        d.setRow(i);
        // Folders have a null size and show as "-". Sorting makes the comparison independent of
        // the order the listing returns rows in.
        out << d.asText(nameField) + " " + (d.isNull("size") ? QString("-") : QString::number(d.asLargeInt("size")));
    }
    out.sort();
    return out;
}

TEST(FileListing, FolderWithAndWithoutMask)
{
    QTemporaryDir dir;
    put(dir.filePath("a.txt"), "aa");
    put(dir.filePath("B.TXT"), "b");
    put(dir.filePath("c.doc"), "ccc");
    put(dir.filePath(".oculto"), "h");
    QDir().mkpath(dir.filePath("pasta"));

    TRdDataSet txt;
    // "B.TXT" is expected here, so the mask match ignores case. The folder is given without a
    // trailing backslash and is still listed as a folder.
    ListFolder(w(dir.path()), "*.txt", txt);
    EXPECT_EQ(rows(txt, "file"), (QStringList{"B.TXT 1", "a.txt 2"}));

    TRdDataSet all;
    // With a trailing backslash and an empty mask, every entry is expected, including the
    // dot-named file and the subfolder.
    ListFolder(w(dir.path()) + "\\", "", all);
    EXPECT_EQ(rows(all, "file"), (QStringList{".oculto 1", "B.TXT 1", "a.txt 2", "c.doc 3", "pasta -"}));
    for (int i = 0; i < all.RowCount(); ++i) {
        all.setRow(i);
        EXPECT_FALSE(all.isNull("age"));
        const int attr = all.asInteger("attr");
        if (all.asText("file") == "pasta") {
            EXPECT_EQ(attr & platform::faDirectory, platform::faDirectory);
        }
        if (all.asText("file") == ".oculto") {
            EXPECT_EQ(attr & platform::faHidden, platform::faHidden);
        }
    }

    TRdDataSet none;
    // A folder that does not exist yields zero rows rather than a failure the test would see.
    ListFolder(w(dir.filePath("não existe")), "", none);
    EXPECT_EQ(none.RowCount(), 0);
}

class OneDriveWithoutMedium : public platform::Files
{
public:
    QStringList mountPoints() const override { return {"/media/cdrom"}; }
    platform::VolumeInfo volumeInfo(const QString &) const override
    {
        platform::VolumeInfo v;
        v.kind = platform::MediaKind::CDROM;
        return v;
    }
    bool openWithDefault(const QString &, const QString &) const override { return false; }
    bool moveToTrash(const QString &) const override { return false; }
    int attributes(const QString &) const override { return -1; }
    bool setAttributes(const QString &, int) const override { return false; }
    QDateTime modified(const QString &) const override { return {}; }
    bool setModified(const QString &, const QDateTime &) const override { return false; }
};

TEST(FileListing, DrivesAreMountPoints)
{
    TRdDataSet real;
    // An empty folder name lists the drives. The regex expects exactly one row that is a lone
    // backslash, a space and a size.
    ListFolder("", "", real);
    ASSERT_GT(real.RowCount(), 0);
    EXPECT_TRUE(rows(real, "drive").filter(QRegularExpression("^\\\\ \\d+$")).size() == 1)
        << "the root file system is listed as \"\\\"";

    TDiskInfo root;
    ReadDiskInfo("\\", root);
    EXPECT_GT(root.Capacity, 0);
    EXPECT_GT(root.FreeSpace, 0);
    EXPECT_LE(root.FreeSpace, root.Capacity);
    EXPECT_GT(root.TotalClusters, 0u);
    // Capacity must be a whole number of clusters. For example, 512 bytes per sector times 8
    // sectors gives 4096, and capacity / 4096 * 4096 must give back capacity unchanged.
    EXPECT_EQ(qint64(root.BytesPerSector) * root.SectorsPerCluster * (root.Capacity / (qint64(root.BytesPerSector) * root.SectorsPerCluster)), root.Capacity);
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{4}-[0-9A-F]{4}$").match(root.SerialNumber).hasMatch())
        << root.SerialNumber.toStdString();
    EXPECT_FALSE(root.FileSystem.isEmpty());

    // A drive without a medium: zero sizes, no volume information.
    OneDriveWithoutMedium fake;
    // The fake is uninstalled before any ASSERT can return early, so the global instance never
    // keeps pointing at this stack object after the test.
    platform::Files::setInstance(&fake);
    TRdDataSet drives;
    ListDrives(drives);
    platform::Files::setInstance(nullptr);
    ASSERT_EQ(drives.RowCount(), 1);
    drives.First();
    // The label is expected to be the last path component of the mount point, and the size and
    // free space to be zero because no volume data was supplied.
    EXPECT_EQ(drives.asText("drive"), "\\media\\cdrom");
    EXPECT_EQ(drives.asLargeInt("size"), 0);
    EXPECT_EQ(drives.asLargeInt("free"), 0);
    EXPECT_EQ(drives.asInteger("type"), int(dtCDROM));
    EXPECT_EQ(drives.asText("label"), "cdrom");
}

TEST(FileMask, Table)
{
    const struct
    {
        const char *mask, *name;
        bool match;
    } cases[] = {
        {"*.*", "sem_ponto", true}, {"*", "x.y", true},      {"*.txt", "A.TXT", true},
        {"*.txt", "a.txt.bak", false}, {"a?c", "abc", true}, {"a?c", "ac", false},
        {"a*.*", "abc", true},      {"*.d*", "x.doc", true}, {"*.doc", "x.docx", false},
        {"relatório*", "RELATÓRIO final", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RdpMaskMatches(c.mask, c.name), c.match) << c.mask << " " << c.name;
}

QStringList names(const std::vector<TRdPFileTransfer::TRdPSendRow> &rows)
{
    QStringList out;
    for (const auto &r : rows)
        out << r.name + (r.folder ? QString() : " " + QString::number(r.size));
    out.sort();
    return out;
}

TEST(CollectFiles, WhatANameStandsFor)
{
    QTemporaryDir dir;
    put(dir.filePath("p/um.txt"), "1");
    put(dir.filePath("p/sub/dois.txt"), "22");
    QDir().mkpath(dir.filePath("p/vazia"));
    put(dir.filePath("p/zeros/a"));
    put(dir.filePath("p/zeros/b"));
    const QString p = w(dir.filePath("p"));

    std::vector<TRdPFileTransfer::TRdPSendRow> folder;
    // The return value is the total byte count: 1 + 2 + 0 + 0 = 3. A path without a trailing
    // backslash keeps the "p\" prefix in every name.
    EXPECT_EQ(TRdPFileTransfer::CollectFiles(p, folder), 3);
    EXPECT_EQ(names(folder), (QStringList{"p\\sub\\dois.txt 2", "p\\um.txt 1", "p\\vazia\\", "p\\zeros\\",
                                          "p\\zeros\\a 0", "p\\zeros\\b 0"}));

    std::vector<TRdPFileTransfer::TRdPSendRow> contents;
    // A trailing backslash stands for the folder's contents, so names are relative to p.
    EXPECT_EQ(TRdPFileTransfer::CollectFiles(p + "\\", contents), 3);
    EXPECT_EQ(names(contents), (QStringList{"sub\\dois.txt 2", "um.txt 1", "vazia\\", "zeros\\", "zeros\\a 0",
                                            "zeros\\b 0"}));

    std::vector<TRdPFileTransfer::TRdPSendRow> wild;
    // Only "um.txt" matches, so "sub\dois.txt" is not reached. A mask applies to the named folder
    // alone, without recursion.
    EXPECT_EQ(TRdPFileTransfer::CollectFiles(p + "\\*.txt", wild), 1);
    EXPECT_EQ(names(wild), QStringList{"um.txt 1"});

    std::vector<TRdPFileTransfer::TRdPSendRow> missing;
    // A missing file adds no rows and no bytes.
    EXPECT_EQ(TRdPFileTransfer::CollectFiles(p + "\\nada.bin", missing), 0);
    EXPECT_TRUE(missing.empty());

    // A link back to an enclosing folder is not followed round.
    ASSERT_TRUE(QFile::link(dir.filePath("p"), dir.filePath("p/sub/volta")));
    std::vector<TRdPFileTransfer::TRdPSendRow> looped;
    // The total stays at 3, so the link's target is not counted a second time.
    EXPECT_EQ(TRdPFileTransfer::CollectFiles(p, looped), 3);
}

TEST(SendItemName, Table)
{
    const struct
    {
        const char *given, *path, *folder;
    } cases[] = {
        {"C:\\dados\\a.txt", "a.txt", "C:\\dados\\"},
        {"\\home\\ana\\b.txt", "b.txt", "\\home\\ana\\"},
        {"/home/ana/b.txt", "b.txt", "/home/ana/"},
        {"C:\\dados\\pasta\\", "pasta", "C:\\dados\\pasta\\"},
        {"\\home\\ana\\*.txt", "*.txt", "\\home\\ana\\"},
        {"solto.txt", "solto.txt", ""},
        {"C:x.txt", "x.txt", "C:"},
        {"\\", "\\", "\\"},
    };
    for (const auto &c : cases) {
        QString path, folder;
        // The name is split into its last component and the folder part, which keeps its trailing
        // separator. A trailing separator makes the folder itself the item. "C:x.txt" keeps "C:"
        // as its folder, and a lone "\" is both path and folder.
        TRdPFileTransfer::SplitItemName(c.given, path, folder);
        EXPECT_EQ(path, QString(c.path)) << c.given;
        EXPECT_EQ(folder, QString(c.folder)) << c.given;
    }
}

TEST(InboxNames, Table)
{
    const QString ok[] = {"a.txt", "sub\\b.txt", "sub/b.txt", "ação ç.txt", "a..b", "...", "pasta\\",
                          "x\\" + QString(255, 'y')};
    for (const QString &name : ok)
        EXPECT_EQ(TRdPFileTransfer::InboxNameError(name), QString()) << name.toStdString();
    const QString refused[] = {"", "..", "..\\a", "a\\..\\..\\b", "a/../b", "\\a", "/a", "\\\\srv\\x", "C:\\a",
                               "C:a", "a:stream", QString("a") + QChar(0) + "b", "a\tb", "a\x7f",
                               QString(256, 'y'), QString(5000, 'z')};
    for (const QString &name : refused)
        EXPECT_NE(TRdPFileTransfer::InboxNameError(name), QString()) << name.toStdString();
}

}  // namespace
