// The file transfer module and its bridge through the real gateway: files
// and folders both ways, chunking per send cycle, fetch, cancel from either
// side, listings, the file commands, refused input and the mended faults.
#include "module_peers.h"

#include "platform/Files.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

namespace {

// Takes the low 8 bits of each 32-bit value from a generator seeded with seed, so the same seed
// gives the same bytes and a failing comparison can be repeated.
QByteArray randomBytes(qsizetype n, quint32 seed)
{
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator g(seed);
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char(g.generate() & 0xFF);
    return b;
}

// Both peers logged in, the attendant in the customer's file group.
class FileTransfer : public ModulesGateway
{
protected:
    // Both peers must be logged in before they join the file group. An ASSERT that fails here ends
    // the test before its body runs.
    void SetUp() override
    {
        ModulesGateway::SetUp();
        cust = customer();
        att = attendant();
        ASSERT_TRUE(cust->start());
        ASSERT_TRUE(att->start());
        joinFiles(*cust, *att);
    }
    TRdPFileTransferUI &custUI() { return *cust->fileUIs[0]; }
    TRdPFileTransferUI &attUI() { return *att->fileUIs[0]; }
    // A function object from the attendant to the customer's module.
    void inject(TRdFunctionInfo *f) { att->client->SendToUser(nullptr, Cust, f); }
    // Builds the announcement a sender makes of an item: a putfile with the id the receiver later
    // accepts, the item name in path, an empty target and a 64-bit size. It is sent to the
    // customer as if the attendant had made it.
    void announce(const QString &path, qint64 size, int id = 0)
    {
        auto *f = new TRdFunctionInfo("putfile");
        f->setAsInteger("id", id);
        f->setAsText("path", path);
        f->setAsText("to", "");
        f->setAsLargeInt("size", size);
        inject(f);
    }
    // Builds one piece of an item. file names a file within the item named by path, and at is the
    // byte offset. data is left out when empty, and stop is present only on the item's last piece.
    // The caller hands the object to inject.
    static TRdFunctionInfo *chunk(const QString &path, const QString &file, const QByteArray &data, qint64 at,
                                  bool stop)
    {
        auto *f = new TRdFunctionInfo("file");
        f->setAsText("file", file);
        f->setAsText("path", path);
        if (!data.isEmpty())
            f->SetObject("data", new TRdStringValue(data), false);
        f->setAsLargeInt("at", at);
        if (stop)
            f->setAsBoolean("stop", true);
        return f;
    }
    // Counts the acceptances from the customer that reached the attendant.
    int pfiles() const { return int(att->log.linesWith("Data " + Cust + " pfile").size()); }
    // The attendant accepts the customer's announced item id.
    void accept(int id, const QString &path)
    {
        auto *f = new TRdFunctionInfo("pfile");
        f->setAsInteger("id", id);
        f->setAsText("path", path);
        inject(f);
    }

    std::unique_ptr<Peer> cust, att;
};

TEST_F(FileTransfer, FoldersBothWaysKeepNamesContentsTimesAndAttributes)
{
    // The tree covers a name with accented letters and a space, an empty file, a nested empty
    // folder and a folder holding only empty files.
    const QString src = cust->dir.filePath("envio");
    writeFile(src + "/relatório ção.txt", randomBytes(1000, 1));
    writeFile(src + "/vazio.bin", QByteArray());
    writeFile(src + "/sub/dados.bin", randomBytes(250000, 2));
    QDir().mkpath(src + "/sub/pasta vazia");
    writeFile(src + "/só vazios/a", QByteArray());
    writeFile(src + "/só vazios/b", QByteArray());
    // A fixed modification time and a read-only flag, both checked later on the received copy.
    const QDateTime when(QDate(2020, 1, 2), QTime(3, 4, 5));
    ASSERT_TRUE(platform::Files::instance().setModified(src + "/relatório ção.txt", when));
    ASSERT_TRUE(platform::Files::instance().setAttributes(src + "/sub/dados.bin", platform::faReadOnly));

    custUI().Send(wire(src), "");
    const QString stop = att->log.waitPrefix("fui " + Cust + ":RecvStop envio");
    ASSERT_FALSE(stop.isEmpty());
    // The totals count each byte once: 1000 + 250000 plus the empty files gives 251000, and the
    // count is zero at the last stop.
    EXPECT_EQ(stop, "fui " + Cust + ":RecvStop envio in=251000/251000 complete=251000/251000 count=0");
    const QString got = att->inbox + "/envio";
    EXPECT_EQ(tree(got), tree(src));
    for (const QString f : {"/relatório ção.txt", "/sub/dados.bin"})
        EXPECT_EQ(readFile(got + f), readFile(src + f)) << f.toStdString();
    EXPECT_EQ(QFileInfo(got + "/relatório ção.txt").lastModified(), when);
    EXPECT_EQ(platform::Files::instance().attributes(got + "/sub/dados.bin") & platform::faReadOnly,
              platform::faReadOnly);
    // The update after the last stop confirms every byte.
    ASSERT_FALSE(
        cust->log.waitPrefix("fui " + Att + ":SendUpdate envio out=251000/251000 prepared=251000/251000 count=0")
            .isEmpty());

    // And back: the attendant's folder lands in the customer's inbox.
    attUI().Send(wire(got + "/sub"), "");
    // The way back uses the attendant's bridge. Only the sub folder travels, and it lands at the
    // top of the customer's inbox.
    ASSERT_FALSE(cust->log.waitPrefix("fui " + Att + ":RecvStop sub").isEmpty());
    EXPECT_EQ(tree(cust->inbox + "/sub"), tree(src + "/sub"));
    EXPECT_EQ(readFile(cust->inbox + "/sub/dados.bin"), readFile(src + "/sub/dados.bin"));
}

TEST_F(FileTransfer, ThreeHundredThousandBytesLeaveAsOneChunkPerCycle)
{
    const QString file = cust->dir.filePath("grande.bin");
    writeFile(file, randomBytes(300000, 3));
    // While the flag is set, the hook writes a cycle line each time the log checks it, and the
    // hook returns false. The flag is atomic because the hook and the test both touch it.
    std::atomic<bool> logCycles{true};
    cust->log.check = [&] {
        if (logCycles)
            cust->log.add("cycle");
        return false;
    };
    custUI().Send(wire(file), "");
    ASSERT_FALSE(att->log.waitPrefix("fui " + Cust + ":RecvStop grande.bin").isEmpty());
    // Cycle logging stops before the lines are read, so no new line is added during the scan.
    logCycles = false;
    EXPECT_EQ(readFile(att->inbox + "/grande.bin"), readFile(file));

    // The chunk sizes, with "cycle" where a new send cycle began.
    QStringList sends;
    // Keeps each send's size, which is the line's last field, and one cycle marker between runs of
    // sends. Markers before the first send and after the last are dropped, which leaves 102400 +
    // 102400 + 95200 = 300000.
    for (const QString &l : cust->log.lines()) {
        if (l.startsWith("ft:Send "))
            sends << l.section(' ', -1);
        else if (l == "cycle" && !sends.isEmpty() && sends.back() != "cycle")
            sends << l;
    }
    while (!sends.isEmpty() && sends.back() == "cycle")
        sends.removeLast();
    EXPECT_EQ(sends, (QStringList{"102400", "cycle", "102400", "cycle", "95200"}));
}

TEST_F(FileTransfer, FetchFromTheOtherSide)
{
    const QString file = cust->dir.filePath("docs/nota fiscal.pdf");
    writeFile(file, randomBytes(5000, 4));
    // The attendant asks for a file on the customer's side, and the customer then sends it.
    attUI().Fetch(wire(file), "");
    ASSERT_FALSE(att->log.waitPrefix("fui " + Cust + ":RecvStop nota fiscal.pdf").isEmpty());
    EXPECT_EQ(readFile(att->inbox + "/nota fiscal.pdf"), readFile(file));
    // The customer saw its own send.
    ASSERT_FALSE(cust->log.waitPrefix("fui " + Att + ":SendStop nota fiscal.pdf").isEmpty());
}

TEST_F(FileTransfer, CancelFromTheSenderReportsWhatIsReallyLeft)
{
    const QString file = cust->dir.filePath("longo.bin");
    // 3000000 bytes take many chunks, so a cancel made in the first Send event comes while most of
    // the file is still to go.
    writeFile(file, randomBytes(3000000, 5));
    bool once = false;
    // The fixture's handler is kept and called first, so the log still records each send.
    const auto logSend = custUI().OnSend;
    custUI().OnSend = [&](TRdPFileTransferUI *s) {
        logSend(s);
        if (!once) {
            once = true;
            // Only the first Send event cancels, after one chunk of 102400 bytes has gone. That
            // leaves 3000000 − 102400 = 2897600, the figure in the sender's cancel line.
            s->Cancel_Send(wire(file), "");
        }
    };
    custUI().Send(wire(file), "");
    ASSERT_FALSE(cust->log.waitPrefix("ft:SendCancel").isEmpty());
    EXPECT_EQ(cust->log.linesWith("ft:SendCancel"),
              QStringList{"ft:SendCancel longo.bin [" + wire(cust->dir.path()) + "\\] 2897600"});
    const QString cancel = att->log.waitPrefix("fui " + Cust + ":RecvCancel");
    // The receiver's cancel line still carries the item's full in and complete totals.
    EXPECT_EQ(cancel, "fui " + Cust + ":RecvCancel longo.bin in=3000000/3000000 complete=3000000/3000000 count=0");
    // What arrived stays.
    EXPECT_EQ(readFile(att->inbox + "/longo.bin"), readFile(file).left(102400));
}

TEST_F(FileTransfer, CancelFromTheReceiver)
{
    const QString file = cust->dir.filePath("longo.bin");
    writeFile(file, randomBytes(3000000, 6));
    bool once = false;
    const auto logRecv = attUI().OnRecv;
    // The receiver cancels at its first Receive event.
    attUI().OnRecv = [&](TRdPFileTransferUI *s) {
        logRecv(s);
        if (!once) {
            once = true;
            s->Cancel_Fetch(s->Recv_FileName(), "");
        }
    };
    custUI().Send(wire(file), "");
    ASSERT_FALSE(att->log.waitPrefix("fui " + Cust + ":RecvCancel").isEmpty());
    const QStringList sent = cust->log.linesWith("ft:Send ");
    const QString left = cust->log.waitPrefix("ft:SendCancel").section(' ', -1);
    // Every send before the cancel was a full chunk, so the bytes left plus 102400 per logged send
    // make up the whole 3000000.
    EXPECT_EQ(left.toLongLong() + qint64(sent.size()) * 102400, 3000000) << sent.size();
    // A cancelled send logs no stop.
    EXPECT_TRUE(cust->log.linesWith("ft:SendStop").isEmpty());
}

TEST_F(FileTransfer, ListingsOfFoldersAndDrives)
{
    const QString folder = cust->dir.filePath("lista");
    writeFile(folder + "/a.txt", "a");
    writeFile(folder + "/B.TXT", "b");
    writeFile(folder + "/c.doc", "c");
    QDir().mkpath(folder + "/pasta");
    // The mask matches regardless of case, so both B.TXT and a.txt pass, and the listing puts the
    // capitalised name first.
    attUI().GetFileList(wire(folder), "*.txt");
    EXPECT_EQ(att->log.waitPrefix("fui " + Cust + ":FileList"),
              "fui " + Cust + ":FileList " + wire(folder) + " [B.TXT,a.txt]");
    att->log.clear();
    // An empty mask lists every entry, folders included.
    attUI().GetFileList(wire(folder), "");
    EXPECT_EQ(att->log.waitPrefix("fui " + Cust + ":FileList"),
              "fui " + Cust + ":FileList " + wire(folder) + " [B.TXT,a.txt,c.doc,pasta]");
    att->log.clear();
    // An empty folder asks for the drives, and the root appears as a lone backslash entry
    // somewhere in the list.
    attUI().GetFileList("", "");
    const QString drives = att->log.waitPrefix("fui " + Cust + ":FileList");
    EXPECT_TRUE(drives.startsWith("fui " + Cust + ":FileList  [")) << drives.toStdString();
    EXPECT_TRUE(drives.contains("[\\,") || drives.contains("[\\]") || drives.contains(",\\,") ||
                drives.contains(",\\]"))
        << drives.toStdString();

    // Without the browse permission the request goes unanswered.
    cust->files.setGAllowBrowse(false);
    att->log.clear();
    // The round trip shows the request was handled before the missing answer is checked.
    attUI().GetFileList(wire(folder), "");
    ASSERT_TRUE(att->roundTrip(Cust));
    EXPECT_TRUE(att->log.linesWith("fui " + Cust + ":FileList").isEmpty());
}

TEST_F(FileTransfer, FileCommandsFollowTheirPermissions)
{
    const QString root = cust->dir.filePath("cmds");
    writeFile(root + "/a/f1.txt", "um");
    writeFile(root + "/a/f2.txt", "dois");
    writeFile(root + "/a/f3.txt", "três");
    QDir().mkpath(root + "/b");
    QDir().mkpath(root + "/c");
    const QString trash = cust->dir.filePath("xdg");
    // Under the freedesktop trash layout, the trash then sits inside this test's folder, at
    // Trash/files and Trash/info.
    qputenv("XDG_DATA_HOME", trash.toLocal8Bit());
    const QString script = root + "/run.sh";
    // The script writes each of its arguments, followed by a bar, into marker.txt in its working
    // directory. The expected marker shows that the quoted pair stays one argument and that the
    // script runs in its own folder.
    writeFile(script, "#!/bin/sh\nprintf '%s|' \"$@\" > marker.txt\n");
    QFile::setPermissions(script, QFile::permissions(script) | QFile::ExeOwner);
    // Sends one of each command, ending with a round trip so the customer has handled them all
    // before the tree is checked. An ASSERT that fails inside only leaves the lambda.
    auto cmds = [&] {
        attUI().Cmd_NewFolder(wire(root + "/novo/dentro"));
        attUI().Cmd_FileRename(wire(root + "/a/f1.txt"), wire(root + "/a/f1-novo.txt"));
        attUI().Cmd_FileRename(wire(root + "/b"), wire(root + "/a/b-renomeada"));  // other parent
        attUI().Cmd_FileRename(wire(root + "/c"), wire(root + "/c-renomeada"));
        attUI().Cmd_FileMove(wire(root + "/a/f2.txt"), wire(root + "/f2.txt"));
        attUI().Cmd_FileDelete(wire(root + "/a/f3.txt"));
        attUI().Cmd_FileDelete(wire(root + "/b"));
        attUI().Cmd_Execute(wire(script), "um \"dois três\"");
        ASSERT_TRUE(att->roundTrip(Cust));
    };

    // Nothing is permitted by default.
    const QStringList before = tree(root);
    cmds();
    EXPECT_EQ(tree(root), before);

    // Turns on every command permission through member pointers, and the same commands are then
    // sent again.
    for (auto set : {&TRdPFileTransfer::setGAllowFolderCreate, &TRdPFileTransfer::setGAllowFileRename,
                     &TRdPFileTransfer::setGAllowFolderRename, &TRdPFileTransfer::setGAllowFileMove,
                     &TRdPFileTransfer::setGAllowFileDelete, &TRdPFileTransfer::setGAllowFolderDelete,
                     &TRdPFileTransfer::setGAllowShellExecute})
        (cust->files.*set)(true);
    cmds();
    const QByteArray marker = "um|dois três|";
    // The program runs on its own, so the marker is polled for up to 30 s.
    QDeadlineTimer deadline(30000);
    while (readFile(root + "/marker.txt") != marker && !deadline.hasExpired())
        QThread::msleep(20);
    EXPECT_EQ(readFile(root + "/marker.txt"), marker);
    // In the final tree f1 is renamed, f2 has moved up, f3 is gone, c is renamed in place and the
    // new nested folders exist. b was not renamed into a, so the later delete found it where it
    // was.
    EXPECT_EQ(tree(root), (QStringList{"a/", "a/f1-novo.txt: 2", "c-renomeada/", "f2.txt: 4",
                                       "marker.txt: " + QString::number(marker.size()), "novo/", "novo/dentro/",
                                       "run.sh: " + QString::number(QFileInfo(script).size())}));
    // The deleted folder went to the trash.
    EXPECT_TRUE(QFileInfo(trash + "/Trash/files/b").isDir());
    // Only the folder has an entry in the trash; the deleted file left none there.
    EXPECT_EQ(QDir(trash + "/Trash/info").entryList(QDir::Files), QStringList{"b.trashinfo"});
    qunsetenv("XDG_DATA_HOME");

    // Renaming a file into another folder moves it.
    attUI().Cmd_FileRename(wire(root + "/f2.txt"), wire(root + "/novo/f2.txt"));
    ASSERT_TRUE(att->roundTrip(Cust));
    EXPECT_TRUE(QFile::exists(root + "/novo/f2.txt"));
}

TEST_F(FileTransfer, CallsTravelAsFunctionObjects)
{
    // The function object reaches the other side whole, and its name shows up in the customer's
    // Call event.
    auto *call = new TRdFunctionInfo("abrir");
    call->setAsText("tela", "config");
    attUI().Call(call);
    ASSERT_TRUE(cust->log.waitFor("fui " + Att + ":Call abrir"));
}

// ---------------------------------------------------------------------------
// Refused input: nothing written outside the target folder, nothing lost.

TEST_F(FileTransfer, InboxRefusesNamesThatEscapeIt)
{
    const QString outside = cust->dir.filePath("fora.txt");
    // The names cover climbing out with .., absolute, network and drive paths, a drive-relative
    // name, a control character, an embedded NUL, a 300-character component, a path of thousands
    // of characters and a bare ..
    const QString names[] = {
        "..\\fora.txt",
        "a\\..\\..\\fora.txt",
        "a/../../fora.txt",
        wire(outside),
        outside,
        "\\\\servidor\\share\\fora.txt",
        "C:\\fora.txt",
        "C:fora.txt",
        "a\x01" "b.txt",
        QString("nul") + QChar(0) + "/../../fora.txt",
        "ok\\" + QString(300, 'x'),
        QString(4000, 'y') + "\\" + QString(200, 'z'),
        "..",
    };
    // Each refused name ends its item here as cancelled and asks the
    // sender to stop; what the sender still sends of it is dropped.
    QStringList items;
    // Each item is announced with room to spare. It then gets one chunk with the bad name and a
    // valid closing chunk, which must be dropped because the item has already ended.
    for (const QString &name : names) {
        items << "item" + QString::number(items.size());
        announce(items.last(), 100000);
        inject(chunk(items.last(), name, "dados", 0, false));
        inject(chunk(items.last(), "depois.txt", "dados", 0, true));
    }
    // A good item sent last, whose stop is awaited before the checks run.
    announce("bom", 5);
    inject(chunk("bom", "bom.txt", "dados", 0, true));
    ASSERT_FALSE(cust->log.waitPrefix("fui " + Att + ":RecvStop bom").isEmpty());
    // Only the good file exists anywhere below the customer's folder.
    EXPECT_EQ(tree(cust->dir.path()), (QStringList{"inbox/", "inbox/bom.txt: 5"}));
    EXPECT_TRUE(cust->log.linesWith("fui " + Att + ":Recv ").isEmpty()) << "refused chunks raise nothing";
    QStringList cancelled;
    // The third space-separated field of a cancel line is the item name, and the cancels come in
    // announcement order.
    for (const QString &l : cust->log.linesWith("fui " + Att + ":RecvCancel "))
        cancelled << l.section(' ', 2, 2);
    EXPECT_EQ(cancelled, items);
    // Each refused item sends one command back to the attendant asking it to stop.
    EXPECT_TRUE(att->log.waitCount("Data " + Cust + " filecmd ", int(items.size())));
    // The sender's answer to each cancel ("abort") finds nothing left here.
    ASSERT_TRUE(att->roundTrip(Cust));
    // The later aborts add no second cancel and no error.
    EXPECT_EQ(cust->log.linesWith("fui " + Att + ":RecvCancel ").size(), items.size());
    EXPECT_TRUE(cust->log.linesWith("fui " + Att + ":Error").isEmpty());
}

TEST_F(FileTransfer, InboxLinkLeadingOutIsNotFollowed)
{
    QDir().mkpath(cust->inbox);
    // One link in the inbox leads to a folder outside it, and another leads to a file outside it,
    // alvo.txt.
    ASSERT_TRUE(QFile::link(cust->dir.path(), cust->inbox + "/atalho"));
    ASSERT_TRUE(QFile::link(cust->dir.filePath("alvo.txt"), cust->inbox + "/arquivo.txt"));
    writeFile(cust->dir.filePath("alvo.txt"), "original");
    announce("atalho", 100);
    // Writing through the folder link ends the item atalho as cancelled, reporting 99 of its 100
    // bytes left, and nothing is created outside the inbox.
    inject(chunk("atalho", "atalho\\fora.txt", "x", 0, false));
    announce("item", 100);
    // Writing to the file link replaces the link with a real file instead of writing into its
    // target. y at offset 3 and then novo at offset 0 leave the four bytes novo, while alvo.txt
    // keeps its original contents.
    inject(chunk("item", "arquivo.txt", "y", 3, false));
    inject(chunk("item", "arquivo.txt", "novo", 0, true));
    ASSERT_FALSE(cust->log.waitPrefix("fui " + Att + ":RecvStop item").isEmpty());
    EXPECT_EQ(cust->log.linesWith("ft:RecvCancel "), QStringList{"ft:RecvCancel atalho [] 99"});
    EXPECT_FALSE(QFile::exists(cust->dir.filePath("fora.txt")));
    EXPECT_EQ(readFile(cust->dir.filePath("alvo.txt")), QByteArray("original"));
    EXPECT_EQ(readFile(cust->inbox + "/arquivo.txt"), QByteArray("novo"));
    EXPECT_FALSE(QFileInfo(cust->inbox + "/arquivo.txt").isSymLink());
}

TEST_F(FileTransfer, ChunksOutsideAnAcceptedItemAreDropped)
{
    // Never announced: dropped, with nothing to cancel.
    inject(chunk("nunca", "nunca.bin", "x", 0, true));
    // A chunk that does not fit its item of 10 bytes, or has fields of the
    // wrong type, ends the item as cancelled; the rest of it is dropped.
    auto *badData = chunk("tipo", "tipo.bin", QByteArray(), 0, false);
    // These three chunks have fields of the wrong type: data as an integer, at as text and file as
    // an integer.
    badData->setAsInteger("data", 7);
    auto *badAt = chunk("tipo2", "tipo2.bin", QByteArray(), 0, false);
    badAt->setAsText("at", "0");
    auto *badFile = chunk("tipo3", "x", QByteArray(), 0, false);
    badFile->setAsInteger("file", 1);
    // The out-of-range chunks are an offset of 2^40, a negative offset, and 11 bytes for an item
    // of 10.
    const std::pair<QString, TRdFunctionInfo *> refused[] = {
        {"longe", chunk("longe", "longe.bin", "x", qint64(1) << 40, false)},
        {"negativo", chunk("negativo", "negativo.bin", "x", -5, false)},
        {"grande", chunk("grande", "grande.bin", "0123456789A", 0, false)},
        {"tipo", badData},
        {"tipo2", badAt},
        {"tipo3", badFile},
    };
    // Each bad chunk is followed by a valid stop that must be dropped, and each cancel reports all
    // 10 bytes left.
    for (const auto &[item, bad] : refused) {
        announce(item, 10);
        inject(bad);
        inject(chunk(item, "depois.bin", "x", 0, true));
    }
    // A full item takes nothing more; what it wrote stays.
    announce("cheio", 10);
    // cabe.bin fills all 10 bytes, so demais.bin cancels cheio with 0 bytes left, and cabe.bin
    // stays.
    inject(chunk("cheio", "cabe.bin", "0123456789", 0, false));
    inject(chunk("cheio", "demais.bin", "x", 0, false));
    announce("dez", 10);
    // An empty stop chunk still creates fim.bin, with size zero.
    inject(chunk("dez", "fim.bin", QByteArray(), 0, true));
    ASSERT_FALSE(cust->log.waitPrefix("fui " + Att + ":RecvStop dez").isEmpty());
    EXPECT_EQ(tree(cust->inbox), (QStringList{"cabe.bin: 10", "fim.bin: 0"}));
    EXPECT_EQ(cust->log.linesWith("ft:RecvCancel "),
              (QStringList{"ft:RecvCancel longe [] 10", "ft:RecvCancel negativo [] 10", "ft:RecvCancel grande [] 10",
                           "ft:RecvCancel tipo [] 10", "ft:RecvCancel tipo2 [] 10", "ft:RecvCancel tipo3 [] 10",
                           "ft:RecvCancel cheio [] 0"}));
    // After its stop the item takes nothing more.
    inject(chunk("dez", "depois.bin", "x", 0, false));
    // The round trip shows the late chunk was handled, and refused, before the check.
    ASSERT_TRUE(att->roundTrip(Cust));
    EXPECT_FALSE(QFile::exists(cust->inbox + "/depois.bin"));
}

TEST_F(FileTransfer, ASendTheReceiverRefusesStopsAtTheSender)
{
    // A name the customer's inbox refuses (a control character): the
    // customer ends the item at the first chunk, the attendant stops it.
    const QString name = "ruim\x01.bin";
    // The file is written on the attendant's side; only the customer's inbox refuses the name.
    writeFile(att->dir.filePath(name), randomBytes(5000000, 8));
    attUI().Send(wire(att->dir.filePath(name)), "");
    ASSERT_FALSE(att->log.waitPrefix("ft:SendCancel " + name).isEmpty());
    EXPECT_FALSE(cust->log.waitPrefix("fui " + Att + ":RecvCancel " + name + " ").isEmpty());
    // After the round trip the sender has a cancel and no stop, and the receiver cancelled once
    // and wrote nothing.
    ASSERT_TRUE(att->roundTrip(Cust));
    EXPECT_TRUE(att->log.linesWith("ft:SendStop").isEmpty());
    EXPECT_EQ(cust->log.linesWith("ft:RecvCancel ").size(), 1);
    EXPECT_EQ(tree(cust->inbox), QStringList{});
}

TEST_F(FileTransfer, AnnouncementsAndCommandsWithBadFieldsAreIgnored)
{
    // The bad announcements are a negative size, 2^60 bytes, a missing id and a size sent as text.
    announce("negativo", -1);
    announce("absurdo", qint64(1) << 60);
    auto *noId = new TRdFunctionInfo("putfile");
    noId->setAsText("path", "semid");
    noId->setAsLargeInt("size", 1);
    inject(noId);
    auto *textSize = new TRdFunctionInfo("putfile");
    textSize->setAsInteger("id", 0);
    textSize->setAsText("path", "x");
    textSize->setAsText("size", "12");
    inject(textSize);
    // The bad commands are an acceptance for an id never announced, a function name the module
    // does not handle, an unknown command, and list, flist and call commands whose fields have the
    // wrong type.
    auto *pfile = new TRdFunctionInfo("pfile");
    pfile->setAsInteger("id", 99);
    pfile->setAsText("path", "desconhecido");
    inject(pfile);
    inject(new TRdFunctionInfo("arquivo"));
    auto *cmd = new TRdFunctionInfo("filecmd");
    cmd->setAsString("c", "formatar");
    inject(cmd);
    auto *list = new TRdFunctionInfo("filecmd");
    list->setAsString("c", "list");
    list->setAsInteger("file", 3);
    inject(list);
    auto *flist = new TRdFunctionInfo("filecmd");
    flist->setAsString("c", "flist");
    flist->setAsText("data", "não é lista");
    inject(flist);
    auto *call = new TRdFunctionInfo("filecmd");
    call->setAsString("c", "call");
    call->setAsText("i", "não é função");
    inject(call);
    ASSERT_TRUE(att->roundTrip(Cust));
    // None of these is accepted, received, called or answered with a listing.
    EXPECT_EQ(pfiles(), 0);
    EXPECT_TRUE(cust->log.linesWith("fui ").filter(":Recv").isEmpty());
    EXPECT_TRUE(cust->log.linesWith("fui " + Att + ":Call").isEmpty());
    EXPECT_TRUE(att->log.linesWith("fui " + Cust + ":FileList").isEmpty());
}

TEST_F(FileTransfer, UsersWithoutPermissionOrNotSubscribedAreIgnored)
{
    // Not subscribed: a second attendant that never joined.
    auto sup = attendant(Att2);
    // Att2 is logged in but never joined the customer's file group, so its announcement, chunk and
    // listing request get no answer and create no file.
    ASSERT_TRUE(sup->start());
    auto *f = new TRdFunctionInfo("putfile");
    f->setAsInteger("id", 0);
    f->setAsText("path", "x");
    f->setAsLargeInt("size", 1);
    sup->client->SendToUser(nullptr, Cust, f);
    sup->client->SendToUser(nullptr, Cust, chunk("x", "x.bin", "x", 0, true));
    auto *list = new TRdFunctionInfo("filecmd");
    list->setAsString("c", "list");
    list->setAsText("file", "");
    sup->client->SendToUser(nullptr, Cust, list);
    ASSERT_TRUE(sup->roundTrip(Cust));
    EXPECT_TRUE(sup->log.linesWith("Data " + Cust + " pfile").isEmpty());
    EXPECT_TRUE(sup->log.linesWith("Data " + Cust + " filecmd").isEmpty());
    EXPECT_FALSE(QFile::exists(cust->inbox + "/x.bin"));

    // Subscribed, but the upload permission is off.
    cust->files.setGAllowUpload(false);
    // With upload off, the announcement is not accepted and the chunk writes nothing.
    announce("y", 1);
    inject(chunk("y", "y.bin", "y", 0, true));
    ASSERT_TRUE(att->roundTrip(Cust));
    EXPECT_EQ(pfiles(), 0);
    EXPECT_FALSE(QFile::exists(cust->inbox + "/y.bin"));

    // My send to a user without the download permission announces nothing.
    cust->files.setGAllowDownload(false);
    writeFile(cust->dir.filePath("z.bin"), "z");
    // With download off, the customer's own send announces nothing to the attendant.
    custUI().Send(wire(cust->dir.filePath("z.bin")), "");
    ASSERT_TRUE(cust->roundTrip(Att));
    EXPECT_TRUE(att->log.linesWith("Data " + Cust + " putfile").isEmpty());
}

TEST_F(FileTransfer, CancelClearsEveryAnnouncedItemAndAWrongAcceptanceIsIgnored)
{
    // The attendant does not accept uploads: items stay announced.
    att->files.setGAllowUpload(false);
    const QString file = cust->dir.filePath("dup.bin");
    writeFile(file, "conteúdo");
    custUI().Send(wire(file), "");
    // Sending the same file twice announces two items, ids 0 and 1, as the later acceptances show.
    custUI().Send(wire(file), "");
    ASSERT_TRUE(cust->roundTrip(Att));
    ASSERT_EQ(att->log.linesWith("Data " + Cust + " putfile").size(), 2);

    accept(0, "outro.bin");  // another path: ignored
    ASSERT_TRUE(att->roundTrip(Cust));
    // The cancel clears both announced items, so the acceptances that follow find nothing: no
    // chunk goes out and no send starts.
    custUI().Cancel_Send(wire(file), "");
    accept(0, "dup.bin");
    accept(1, "dup.bin");
    ASSERT_TRUE(att->roundTrip(Cust));
    ASSERT_TRUE(cust->roundTrip(Att));
    EXPECT_TRUE(att->log.linesWith("Data " + Cust + " file ").isEmpty());
    EXPECT_TRUE(cust->log.linesWith("ft:SendStart").isEmpty());
}

TEST_F(FileTransfer, AnItemAcceptedAfterTheSendCycleWentQuietStillLeaves)
{
    // Two items announced together, accepted one at a time: the first is
    // sent, the cycle after it only confirms it and sends nothing, and
    // only then does the second acceptance arrive.
    att->files.setGAllowUpload(false);
    // Each item is 3000 bytes, which fits in one chunk.
    for (const char *name : {"um.bin", "dois.bin"}) {
        writeFile(cust->dir.filePath(name), randomBytes(3000, 7));
        custUI().Send(wire(cust->dir.filePath(name)), "");
    }
    ASSERT_TRUE(att->log.waitCount("Data " + Cust + " putfile ", 2));
    accept(0, "um.bin");
    // This update confirms um.bin before dois.bin is accepted.
    ASSERT_FALSE(
        cust->log.waitPrefix("fui " + Att + ":SendUpdate um.bin out=3000/3000 prepared=3000/3000 count=0").isEmpty());
    accept(1, "dois.bin");
    EXPECT_FALSE(cust->log.waitPrefix("fui " + Att + ":SendStop dois.bin").isEmpty());
}

TEST_F(FileTransfer, ReceiverWritesAChunkPastFourGiB)
{
    // 5 GiB + 3 = 5368709123 bytes in, past what 32 bits can hold, and the item is announced 10
    // bytes longer than that.
    const qint64 at = (qint64(5) << 30) + 3;
    announce("enorme.bin", at + 10);
    ASSERT_TRUE(att->roundTrip(Cust));
    ASSERT_EQ(pfiles(), 1);
    inject(chunk("enorme.bin", "enorme.bin", "0123456789", at, true));
    ASSERT_FALSE(cust->log.waitPrefix("fui " + Att + ":RecvStop enorme.bin").isEmpty());
    QFile f(cust->inbox + "/enorme.bin");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.size(), at + 10);
    // The bytes before the chunk were never sent and read as zeros: two of them, then the ten
    // written.
    ASSERT_TRUE(f.seek(at - 2));
    EXPECT_EQ(f.read(12), QByteArray(2, '\0') + "0123456789");
}

// ---------------------------------------------------------------------------
// Mended faults

TEST_F(FileTransfer, ASendThatCollectsNothingEndsAtOnce)
{
    // A missing file still ends with a stop on both sides.
    attUI().Send(wire(att->dir.filePath("não existe.txt")), "");
    ASSERT_FALSE(att->log.waitPrefix("fui " + Cust + ":SendStop não existe.txt").isEmpty());
    ASSERT_FALSE(cust->log.waitPrefix("fui " + Att + ":RecvStop não existe.txt").isEmpty());
    QDir().mkpath(att->dir.filePath("vazia"));
    // A mask that matches nothing in an empty folder ends the same way, and nothing lands in the
    // inbox.
    attUI().Send(wire(att->dir.filePath("vazia/*.nada")), "");
    ASSERT_FALSE(att->log.waitPrefix("fui " + Cust + ":SendStop *.nada").isEmpty());
    ASSERT_FALSE(cust->log.waitPrefix("fui " + Att + ":RecvStop *.nada").isEmpty());
    EXPECT_EQ(tree(cust->inbox), QStringList{});
}

TEST_F(FileTransfer, AFileThatEndsEarlyKeepsWhatArrived)
{
    const QString file = cust->dir.filePath("encolhe.bin");
    const QByteArray data = randomBytes(300000, 7);
    writeFile(file, data);
    bool once = false;
    const auto logSend = custUI().OnSend;
    custUI().OnSend = [&](TRdPFileTransferUI *s) {
        logSend(s);
        if (!once) {
            once = true;
            // The file is cut to the first chunk's size during the first Send event, so the rest
            // can no longer be read.
            QFile::resize(file, 102400);  // shrinks while being sent
        }
    };
    custUI().Send(wire(file), "");
    ASSERT_FALSE(att->log.waitPrefix("fui " + Cust + ":RecvStop encolhe.bin").isEmpty());
    // The receiver still gets its stop and keeps the 102400 bytes that arrived.
    EXPECT_EQ(readFile(att->inbox + "/encolhe.bin"), data.left(102400));
}

TEST_F(FileTransfer, AClosingMessageWithoutDataNeverWipesWhatArrived)
{
    // A peer that closes a shrunk file without its offset: the file keeps its
    // bytes. A file of this item that got no data yet is made empty, as an
    // empty file is sent.
    writeFile(cust->inbox + "/velho.txt", "conteúdo anterior");
    announce("item", 100);
    inject(chunk("item", "parcial.bin", "01234", 0, false));
    // A closing piece with neither data nor an offset.
    auto *closing = new TRdFunctionInfo("file");
    closing->setAsText("file", "parcial.bin");
    closing->setAsText("path", "item");
    inject(closing);
    // An empty piece without stop also leaves parcial.bin's five bytes in place.
    inject(chunk("item", "parcial.bin", QByteArray(), 0, false));
    // velho.txt had no data in this item yet, so its empty closing piece empties it.
    inject(chunk("item", "velho.txt", QByteArray(), 0, true));
    ASSERT_FALSE(cust->log.waitPrefix("fui " + Att + ":RecvStop item").isEmpty());
    EXPECT_EQ(readFile(cust->inbox + "/parcial.bin"), QByteArray("01234"));
    EXPECT_EQ(readFile(cust->inbox + "/velho.txt"), QByteArray());
}

TEST_F(FileTransfer, UploadAnywhereWithAnEmptyTargetMeansTheInbox)
{
    // Lets the sender choose where files go on the customer's side.
    cust->files.setGUploadAnywhere(true);
    writeFile(att->dir.filePath("a.txt"), "aaa");
    attUI().Send(wire(att->dir.filePath("a.txt")), "");
    ASSERT_FALSE(cust->log.waitPrefix("fui " + Att + ":RecvStop a.txt").isEmpty());
    EXPECT_EQ(readFile(cust->inbox + "/a.txt"), QByteArray("aaa"));
    // A target the sender chose is used as given.
    const QString there = cust->dir.filePath("escolhida");
    attUI().Send(wire(att->dir.filePath("a.txt")), wire(there));
    // The receiver's stop line names the chosen folder in brackets and the 3 bytes received.
    ASSERT_TRUE(cust->log.waitCount("ft:RecvStop a.txt [" + wire(there) + "] 3", 1));
    EXPECT_EQ(readFile(there + "/a.txt"), QByteArray("aaa"));
}

TEST_F(FileTransfer, AFolderFollowedByABackslashIsNamedAfterTheFolder)
{
    const QString folder = att->dir.filePath("pasta");
    writeFile(folder + "/um.txt", "1");
    writeFile(folder + "/sub/dois.txt", "22");
    // The trailing backslash still names the item pasta, and its contents land at the top of the
    // inbox.
    attUI().Send(wire(folder) + "\\", "");
    ASSERT_FALSE(cust->log.waitPrefix("fui " + Att + ":RecvStop pasta").isEmpty());
    EXPECT_EQ(tree(cust->inbox), (QStringList{"sub/", "sub/dois.txt: 2", "um.txt: 1"}));
    EXPECT_TRUE(cust->log.linesWith("fui " + Att + ":Error").isEmpty());
}

// ---------------------------------------------------------------------------
// What another implementation of the peer sees and sends

TEST_F(FileTransfer, MessagesCarryTheirFieldsInOrderWithTheirTypes)
{
    // Value types: 7 text, 8 string, 10 boolean, 11 integer, 13 64-bit, 16 date-time.
    writeFile(att->dir.filePath("a.txt"), "abc");
    attUI().Send(wire(att->dir.filePath("a.txt")), "");
    ASSERT_FALSE(cust->log.waitPrefix("fui " + Att + ":RecvStop a.txt").isEmpty());
    attUI().GetFileList(wire(cust->inbox), "*.txt");
    ASSERT_FALSE(att->log.waitPrefix("fui " + Cust + ":FileList").isEmpty());
    // Each layout lists a message's field names with their type numbers, in order. Each is checked
    // at the peer the message went to in this test, and must appear exactly once.
    const struct
    {
        Peer *at;
        const char *layout;
    } cases[] = {
        {cust.get(), "Fields putfile id:11 path:7 to:7 size:13"},
        {att.get(), "Fields pfile id:11 path:7"},
        {cust.get(), "Fields file file:7 path:7 data:8 at:13 fage:16 fattr:11 stop:10"},
        {cust.get(), "Fields filecmd c:8 file:7 mask:7"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.at->log.count(c.layout), 1) << c.layout << "\n"
                                                 << c.at->log.linesWith("Fields ").join("\n").toStdString();
}

TEST_F(FileTransfer, AnItemWithAnEmptyNameIsNamedAfterTheFolderFetched)
{
    // A sender that names an item by what follows its last separator makes
    // "folder\" an item without a name whose rows are the folder's
    // contents. The attendant plays that sender; its own module stays out
    // of the way.
    att->files.setGAllowDownload(false);
    // With both download permissions off, the attendant's module ignores the fetch, and the test
    // answers it by hand.
    att->files.setGAllowDownload_Super(false);
    // The fetched folder ends with a backslash, so the item announced under an empty name is named
    // logs.
    custUI().Fetch("C:\\Dados\\logs\\", "");
    ASSERT_TRUE(cust->roundTrip(Att));
    announce("", 3);
    inject(chunk("", "um.txt", "1", 0, false));
    inject(chunk("", "sub\\dois.txt", "22", 0, true));
    ASSERT_FALSE(cust->log.waitPrefix("fui " + Att + ":RecvStop logs ").isEmpty());
    EXPECT_EQ(tree(cust->inbox), (QStringList{"sub/", "sub/dois.txt: 2", "um.txt: 1"}));
    // Cancelled by its sender under that empty name.
    custUI().Fetch("C:\\Dados\\outra\\", "");
    ASSERT_TRUE(cust->roundTrip(Att));
    // This second fetch is announced as id 1 and then aborted under the empty name with 7 bytes
    // left, so its cancel is named outra.
    announce("", 10, 1);
    inject(chunk("", "tres.txt", "333", 0, false));
    auto *abort = new TRdFunctionInfo("filecmd");
    abort->setAsString("c", "abort");
    abort->setAsText("file", "");
    abort->setAsText("to", "");
    abort->setAsLargeInt("size", 7);
    inject(abort);
    ASSERT_FALSE(cust->log.waitPrefix("fui " + Att + ":RecvCancel outra ").isEmpty());
    // With no fetch to name it, it still gets a name.
    announce("", 1, 2);
    // Id 2 matches no fetch and is named by a lone backslash, yet its file still lands in the
    // inbox.
    inject(chunk("", "quatro.txt", "4", 0, true));
    ASSERT_FALSE(cust->log.waitPrefix("fui " + Att + ":RecvStop \\ ").isEmpty());
    EXPECT_TRUE(cust->log.linesWith("fui " + Att + ":Error").isEmpty());
    EXPECT_EQ(readFile(cust->inbox + "/quatro.txt"), QByteArray("4"));
}

TEST_F(ModulesGateway, LogoutOfASendSideThatNeverLoggedInSucceedsQuietly)
{
    auto cust = customer();
    auto att = attendant();
    ASSERT_TRUE(att->start());
    ASSERT_TRUE(cust->start());
    // The customer logs out as soon as the attendant sees it log in, and no fatal error is raised.
    ASSERT_TRUE(att->log.waitFor("ev:UserLoggedIn " + Cust));
    cust->client->setActive(false);
    ASSERT_TRUE(cust->log.waitFor("ev:LogOut"));
    EXPECT_TRUE(cust->log.linesWith("ev:FatalError").isEmpty());
    // The gateway ended the login at once.
    ASSERT_TRUE(att->log.waitFor("ev:UserLoggedOut " + Cust));
}

}  // namespace
