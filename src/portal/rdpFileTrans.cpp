/*
 * Moves files and folder contents between two users of the gateway and runs file commands for a
 * peer. A host-mode side admits users into its "files" group, and a client asks with "files". Send
 * collects an item's rows and announces it with "putfile"; the receiver records it and answers
 * "pfile", which moves the item from PrepareFiles to SendingFiles. The send cycle then streams
 * "file" chunks from the last row backwards, and the receiver checks each chunk against the
 * announced size before writing it into its inbox or the chosen folder. Per-user tables share the
 * lock CS and are keyed by upper-case user name, and "filecmd" carries listings, cancels, calls
 * and commands on this machine's files.
 */
#include "portal/rdpFileTrans.h"

#include "platform/Files.h"
#include "portal/rdpFields.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <limits>

// Refused announcements and chunks are logged under this category at info or warning level.
Q_LOGGING_CATEGORY(lcFileTrans, "suvento.modules")

namespace {

// Larger items are refused when announced: no file system holds them.
constexpr qint64 MaxItemSize = qint64(1) << 50;
// Limits of one name element and of a whole name (UTF-8 bytes).
constexpr qsizetype MaxNameElement = 255;
constexpr qsizetype MaxNameLength = 4096;
// Names of fetches kept per user to name what arrives for them.
constexpr qsizetype MaxFetchesKept = 64;

// Every per-user table is keyed by the upper-case name, so "Ann" and "ANN" share one entry.
QString key(const QString &user)
{
    return user.toUpper();
}

// Both slash and backslash separate name elements, whichever one the peer used.
bool isSep(QChar c)
{
    return c == QLatin1Char('\\') || c == QLatin1Char('/');
}

// A colon also ends an element, so a drive prefix such as "C:" is split off like a folder.
bool isDelimiter(QChar c)
{
    return isSep(c) || c == QLatin1Char(':');
}

// Any character below 0x20, or DEL, counts as a control character.
bool hasControl(const QString &s)
{
    return std::any_of(s.begin(), s.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
}

// The group name matches without regard to case.
bool sameGroup(const QString &group)
{
    return group.compare(QLatin1String(TRdPFileTransfer::GroupName), Qt::CaseInsensitive) == 0;
}

// A backslash is added unless the folder is empty or already ends in a separator: "C:\In" becomes
// "C:\In\", and "" stays "" so it adds nothing to a name.
QString withSeparator(const QString &folder)
{
    return folder.isEmpty() || isSep(folder.back()) ? folder : folder + QLatin1Char('\\');
}

// Strips trailing separators from a native name, keeping a lone "/".
QString withoutTrailingSeparator(QString native)
{
    // "/a/b//" becomes "/a/b", while "/" stays "/" so the root keeps a name.
    while (native.size() > 1 && native.endsWith(QLatin1Char('/')))
        native.chop(1);
    return native;
}

// True only for something that is not a folder and can be opened for reading, so the file branches
// of del, mov and ren never touch a folder.
bool existingFile(const QString &native)
{
    const QFileInfo fi(native);
    if (fi.isDir())
        return false;
    QFile f(native);
    return f.open(QIODevice::ReadOnly);
}

// Parents are compared as absolute paths after the trailing separators are stripped: "/a/x/" and
// "/a/y" share "/a", so a folder rename cannot move the folder elsewhere.
bool sameParent(const QString &a, const QString &b)
{
    return QFileInfo(withoutTrailingSeparator(a)).absolutePath() ==
           QFileInfo(withoutTrailingSeparator(b)).absolutePath();
}

// Whether native lies inside folder (both existing), symbolic links resolved.
bool insideFolder(const QString &native, const QString &folder)
{
    // canonicalFilePath is empty for a path that does not exist, so both paths must exist for a
    // true answer.
    const QString f = QFileInfo(folder).canonicalFilePath();
    const QString n = QFileInfo(native).canonicalFilePath();
    // The added "/" keeps "/in2" from counting as inside "/in"; a root folder already ends in "/".
    return !f.isEmpty() && !n.isEmpty() && (n == f || n.startsWith(f == QLatin1String("/") ? f : f + '/'));
}

// Recursively lists FileName, a name or a mask, into rows named relative to prefix and returns
// their total bytes. The ancestors hold the canonical folders now being walked.
qint64 collectInto(const QString &FileName, const QString &prefix, std::vector<TRdPFileTransfer::TRdPSendRow> &rows,
                   QStringList &ancestors)
{
    // A name ending in a separator means the folder's contents: "C:\d\" is listed as "C:\d\*.*".
    if (!FileName.isEmpty() && isSep(FileName.back()))
        return collectInto(FileName + QStringLiteral("*.*"), prefix, rows, ancestors);
    // cut ends just after the last separator: "C:\d\*.*" gives the base "C:\d\", to which entry
    // names are added.
    qsizetype cut = FileName.size();
    while (cut > 0 && !isSep(FileName[cut - 1]))
        --cut;
    const QString base = FileName.left(cut);
    qint64 total = 0;
    for (const TRdPDirEntry &e : RdpFindEntries(FileName)) {
        if (e.folder) {
            const QString sub = base + e.name + QLatin1Char('\\');
            // A link back to a folder being collected would never end.
            const QString real = QFileInfo(platform::nativePath(sub)).canonicalFilePath();
            if (real.isEmpty() || ancestors.contains(real))
                continue;
            // The folder is on the list only while its own subtree is collected, so the same
            // folder reached through two separate paths is still collected twice.
            ancestors << real;
            const qint64 t = collectInto(sub + QStringLiteral("*.*"), prefix + e.name + QLatin1Char('\\'), rows,
                                         ancestors);
            ancestors.removeLast();
            // A subtree holding no bytes gets a folder row of its own so the receiver still
            // creates it. A folder holding only empty files therefore gets this row as well as its
            // file rows.
            if (t == 0) {
                TRdPFileTransfer::TRdPSendRow r;
                r.name = prefix + e.name + QLatin1Char('\\');
                r.age = e.age;
                r.attr = e.attr;
                r.folder = true;
                rows.push_back(std::move(r));
            }
            total += t;
        } else {
            TRdPFileTransfer::TRdPSendRow r;
            r.name = prefix + e.name;
            r.age = e.age;
            r.attr = e.attr;
            r.size = e.size;
            rows.push_back(std::move(r));
            total += e.size;
        }
    }
    return total;
}

// Reads up to n bytes at offset; empty when nothing could be read.
QByteArray readChunk(const QString &native, qint64 offset, qint64 n)
{
    // The file is opened anew for each chunk. A failed seek or a read of no bytes gives an empty
    // result, which chunkStep treats as the file ending early.
    QFile f(native);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(offset))
        return QByteArray();
    // The buffer is sized for n bytes and cut to what was actually read.
    QByteArray out(qsizetype(n), Qt::Uninitialized);
    const qint64 got = f.read(out.data(), n);
    if (got <= 0)
        return QByteArray();
    out.truncate(qsizetype(got));
    return out;
}

// The current size of a file, -1 when it cannot be opened.
qint64 currentSize(const QString &native)
{
    // -1 for a folder or for a file that cannot be opened for reading.
    QFile f(native);
    if (QFileInfo(native).isDir() || !f.open(QIODevice::ReadOnly))
        return -1;
    return f.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// TRdAbsPFileTransferUI

void TRdAbsPFileTransferUI::CloseOnModule(TRdDataClient *Sender)
{
    // Unlike the commands below, the module is asked to close even when the bridge's user name is
    // empty.
    if (TRdPFileTransfer *m = Module())
        m->Close(FUserName, Sender);
}

// Each bridge command does nothing without a module or without a user name, and otherwise passes
// the bridge's own user name as the user.
#define RDP_BRIDGE_COMMAND(Call)                                 \
    if (TRdPFileTransfer *m = Module(); m && !FUserName.isEmpty()) \
        m->Call;

void TRdAbsPFileTransferUI::Open(TRdDataClient *Sender)
{
    RDP_BRIDGE_COMMAND(Open(FUserName, Sender))
}

void TRdAbsPFileTransferUI::Close(TRdDataClient *Sender)
{
    RDP_BRIDGE_COMMAND(Close(FUserName, Sender))
}

void TRdAbsPFileTransferUI::Send(const QString &FileName, const QString &tofolder, TRdDataClient *Sender)
{
    RDP_BRIDGE_COMMAND(Send(FUserName, FileName, tofolder, Sender))
}

void TRdAbsPFileTransferUI::Fetch(const QString &FileName, const QString &tofolder, TRdDataClient *Sender)
{
    RDP_BRIDGE_COMMAND(Fetch(FUserName, FileName, tofolder, Sender))
}

void TRdAbsPFileTransferUI::Cancel_Send(const QString &FileName, const QString &tofolder, TRdDataClient *Sender)
{
    RDP_BRIDGE_COMMAND(Cancel_Send(FUserName, FileName, tofolder, Sender))
}

void TRdAbsPFileTransferUI::Cancel_Fetch(const QString &FileName, const QString &tofolder, TRdDataClient *Sender)
{
    RDP_BRIDGE_COMMAND(Cancel_Fetch(FUserName, FileName, tofolder, Sender))
}

void TRdAbsPFileTransferUI::Call(TRdFunctionInfo *Data, TRdDataClient *Sender)
{
    // Data is freed here when the macro does nothing; otherwise ownership goes to the module's
    // Call.
    std::unique_ptr<TRdFunctionInfo> owned(Data);
    RDP_BRIDGE_COMMAND(Call(FUserName, owned.release(), Sender))
}

void TRdAbsPFileTransferUI::GetFileList(const QString &FolderName, const QString &FileMask, TRdDataClient *Sender)
{
    RDP_BRIDGE_COMMAND(GetFileList(FUserName, FolderName, FileMask, Sender))
}

void TRdAbsPFileTransferUI::Cmd_NewFolder(const QString &FolderName, TRdDataClient *Sender)
{
    RDP_BRIDGE_COMMAND(Cmd_NewFolder(FUserName, FolderName, Sender))
}

void TRdAbsPFileTransferUI::Cmd_FileRename(const QString &FileName, const QString &NewName, TRdDataClient *Sender)
{
    RDP_BRIDGE_COMMAND(Cmd_FileRename(FUserName, FileName, NewName, Sender))
}

void TRdAbsPFileTransferUI::Cmd_FileDelete(const QString &FileName, TRdDataClient *Sender)
{
    RDP_BRIDGE_COMMAND(Cmd_FileDelete(FUserName, FileName, Sender))
}

void TRdAbsPFileTransferUI::Cmd_FileMove(const QString &FileName, const QString &NewName, TRdDataClient *Sender)
{
    RDP_BRIDGE_COMMAND(Cmd_FileMove(FUserName, FileName, NewName, Sender))
}

void TRdAbsPFileTransferUI::Cmd_Execute(const QString &FileName, const QString &Params, TRdDataClient *Sender)
{
    RDP_BRIDGE_COMMAND(Cmd_Execute(FUserName, FileName, Params, Sender))
}

#undef RDP_BRIDGE_COMMAND

// ---------------------------------------------------------------------------
// TRdPFileTransfer: helpers

TRdPFileTransfer::TRdPFileTransfer() = default;

TRdPFileTransfer::~TRdPFileTransfer()
{
    UIs.DropAll();
}

QString TRdPFileTransfer::FileInboxPath() const
{
    // The inbox path has a lock of its own, since onFile reads it while CS is not held.
    QMutexLocker g(&FInboxLock);
    return FFileInboxPath;
}

void TRdPFileTransfer::setFileInboxPath(const QString &v)
{
    QMutexLocker g(&FInboxLock);
    FFileInboxPath = v;
}

// Each call starts with an empty ancestor list and an empty prefix, so the row names are relative
// to FileName's folder.
qint64 TRdPFileTransfer::CollectFiles(const QString &FileName, std::vector<TRdPSendRow> &rows)
{
    QStringList ancestors;
    return collectInto(FileName, QString(), rows, ancestors);
}

// Splits off the last element. "C:\d\a.txt" gives path "a.txt" and folder "C:\d\". "C:\d\" gives
// path "d" with folder "C:\d\". "C:" and "\" each give themselves as the path.
void TRdPFileTransfer::SplitItemName(const QString &FileName, QString &path, QString &folder)
{
    qsizetype cut = FileName.size();
    while (cut > 0 && !isDelimiter(FileName[cut - 1]))
        --cut;
    path = FileName.mid(cut);
    folder = FileName.left(cut);
    // Done when the last element has a name, or when there was nothing at all.
    if (!path.isEmpty() || folder.isEmpty())
        return;
    // "folder\": the item carries the folder's own name.
    qsizetype end = folder.size();
    while (end > 0 && isSep(folder[end - 1]))
        --end;
    qsizetype start = end;
    while (start > 0 && !isDelimiter(folder[start - 1]))
        --start;
    path = folder.mid(start, end - start);
    if (path.isEmpty())
        path = folder;
}

// Returns why a received name may not be used under the inbox, and an empty text when it may.
// "a\..\b" is refused for its parent element, while empty elements, as in "a\\b" or a trailing
// "d\", pass.
QString TRdPFileTransfer::InboxNameError(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("empty name");
    if (hasControl(name))
        return QStringLiteral("control character in name");
    if (isSep(name.front()))
        return QStringLiteral("absolute or network name");
    if (name.contains(QLatin1Char(':')))
        return QStringLiteral("drive or stream name");
    // Length limits count UTF-8 bytes, not characters.
    if (name.toUtf8().size() > MaxNameLength)
        return QStringLiteral("name too long");
    qsizetype start = 0;
    // i runs one past the end, so the last element is checked too.
    for (qsizetype i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !isSep(name[i]))
            continue;
        const QStringView element = QStringView(name).mid(start, i - start);
        if (element == QLatin1String(".."))
            return QStringLiteral("parent folder in name");
        if (element.toUtf8().size() > MaxNameElement)
            return QStringLiteral("name element too long");
        start = i + 1;
    }
    return QString();
}

// Ownership of f is taken here; without a client the message is freed.
void TRdPFileTransfer::sendTo(TRdDataClient *Sender, const QString &User, TRdFunctionInfo *f)
{
    std::unique_ptr<TRdFunctionInfo> owned(f);
    if (TAbsPortalClient *c = FClient)
        c->SendToUser(Sender, User, owned.release());
}

// Builds a "filecmd" whose command c is an 8-bit string and whose other fields are texts.
void TRdPFileTransfer::fileCmd(TRdDataClient *Sender, const QString &User, const char *c,
                               std::initializer_list<std::pair<const char *, QString>> fields)
{
    auto *f = new TRdFunctionInfo(QStringLiteral("filecmd"));
    f->SetObject(QStringLiteral("c"), new TRdStringValue(QByteArray(c)), false);
    for (const auto &[name, value] : fields)
        f->setAsText(QLatin1String(name), value);
    sendTo(Sender, User, f);
}

// Opening and init notifications pass true for onDemand and closing passes false, so only the
// first two hand OnNewUI to DeliverUI.
void TRdPFileTransfer::notifyUser(TRdDataClient *Sender, const TRdPFileTransEvent &event, const QString &User,
                                  bool onDemand, const std::function<void(TRdAbsPFileTransferUI *)> &call)
{
    if (event)
        RaiseEvent(Sender, [this, &event, &User] { event(this, User); });
    std::function<void()> onNew;
    if (onDemand && OnNewUI)
        onNew = [this, User] { OnNewUI(this, User); };
    DeliverUI(
        Sender, User, [&call](TRdPModuleUI *ui) { call(static_cast<TRdAbsPFileTransferUI *>(ui)); }, onNew);
}

// The event gets the path before the size, while the bridge's member gets the size before the
// path.
void TRdPFileTransfer::notifyFile(TRdDataClient *Sender, const TRdPFileTransFileEvent &event, const QString &User,
                                  const QString &FileName, const QString &path, qint64 size,
                                  void (TRdAbsPFileTransferUI::*call)(TRdDataClient *, const QString &, qint64,
                                                                      const QString &))
{
    if (event)
        RaiseEvent(Sender, [&] { event(this, User, FileName, path, size); });
    DeliverUI(Sender, User, [&](TRdPModuleUI *ui) {
        (static_cast<TRdAbsPFileTransferUI *>(ui)->*call)(Sender, FileName, size, path);
    });
}

// ---------------------------------------------------------------------------
// Operations

void TRdPFileTransfer::Open(const QString &UserName, TRdDataClient *Sender)
{
    // In host mode the user is added to this side's group at once; otherwise "files" asks the
    // other side, which adds us when it admits us.
    TAbsPortalClient *c = FClient;
    if (!c)
        return;
    if (FHostMode)
        c->AddUserToMyGroup(Sender, UserName, QLatin1String(GroupName));
    else
        c->SendToUser(Sender, UserName, new TRdFunctionInfo(QStringLiteral("files")));
}

void TRdPFileTransfer::Close(const QString &UserName, TRdDataClient *Sender)
{
    TAbsPortalClient *c = FClient;
    if (!c)
        return;
    // Queued work is dropped first. AmHost marks users this side admitted into its own group: they
    // are removed from it, and otherwise this side leaves theirs.
    dropQueuedWork(UserName);
    bool member = false;
    {
        QMutexLocker g(&CS);
        auto it = AmHost.find(key(UserName));
        if (it != AmHost.end() && it.value()) {
            it.value() = false;
            member = true;
        }
    }
    if (member)
        c->RemoveUserFromMyGroup(Sender, UserName, QLatin1String(GroupName));
    else
        c->LeaveUserGroup(Sender, UserName, QLatin1String(GroupName));
}

void TRdPFileTransfer::Send(const QString &UserName, const QString &FileName, const QString &tofolder,
                            TRdDataClient *Sender)
{
    // Sending out needs the download permission of that user.
    if (!FClient || !MayDownload(UserName))
        return;
    // Without a subscription the send is queued and the group is opened, and sendPending replays
    // it after the join.
    if (!IsSubscribed(UserName)) {
        {
            QMutexLocker g(&CS);
            WantToSendFiles[key(UserName)].push_back({FileName, tofolder});
        }
        Open(UserName, Sender);
        return;
    }
    auto item = std::make_shared<TRdPSendItem>();
    item->user = UserName;
    SplitItemName(FileName, item->path, item->folder);
    item->to = tofolder;
    // Rows and the total size are fixed at announcement time; chunkStep later sends no more than
    // each row announced.
    item->size = CollectFiles(FileName, item->files);
    int id = 0;
    {
        QMutexLocker g(&CS);
        std::vector<ItemPtr> &list = PrepareFiles[key(UserName)];
        // The id is the item's index in the user's list. Slots are only reset, never erased one by
        // one, so an id stays valid until the whole list is dropped.
        id = int(list.size());
        list.push_back(item);
    }
    qCDebug(lcFileTrans) << "announcing" << item->files.size() << "entries," << item->size << "bytes as item" << id;
    auto *f = new TRdFunctionInfo(QStringLiteral("putfile"));
    f->setAsInteger(QStringLiteral("id"), id);
    f->setAsText(QStringLiteral("path"), item->path);
    f->setAsText(QStringLiteral("to"), tofolder);
    f->setAsLargeInt(QStringLiteral("size"), item->size);
    sendTo(Sender, UserName, f);
}

void TRdPFileTransfer::Fetch(const QString &UserName, const QString &FileName, const QString &tofolder,
                             TRdDataClient *Sender)
{
    // The name is remembered so recvItemName can name the item that comes back for it; at most 64
    // are kept per user.
    if (!FClient || !MayUpload(UserName))
        return;
    {
        QMutexLocker g(&CS);
        QStringList &names = Fetched[key(UserName)];
        names << FileName;
        // Fetches that are never answered are not kept for ever.
        while (names.size() > MaxFetchesKept)
            names.removeFirst();
    }
    auto *f = new TRdFunctionInfo(QStringLiteral("getfile"));
    f->setAsText(QStringLiteral("file"), FileName);
    f->setAsText(QStringLiteral("to"), tofolder);
    sendTo(Sender, UserName, f);
}

void TRdPFileTransfer::Cancel_Send(const QString &UserName, const QString &FileName, const QString &tofolder,
                                   TRdDataClient *Sender)
{
    QString name, folder;
    SplitItemName(FileName, name, folder);
    // A name with no folder of its own matches items in any folder: "C:" splits into name "C:", so
    // folder is cleared.
    if (name == FileName)
        folder.clear();
    // The bytes not yet sent go along in "abort" so the receiver can report them.
    const qint64 left = cancelSends(Sender, UserName, name, folder);
    auto *f = new TRdFunctionInfo(QStringLiteral("filecmd"));
    f->SetObject(QStringLiteral("c"), new TRdStringValue(QByteArray("abort")), false);
    f->setAsText(QStringLiteral("file"), name);
    f->setAsText(QStringLiteral("to"), tofolder);
    f->setAsLargeInt(QStringLiteral("size"), left);
    sendTo(Sender, UserName, f);
}

void TRdPFileTransfer::Cancel_Fetch(const QString &UserName, const QString &FileName, const QString &tofolder,
                                    TRdDataClient *Sender)
{
    {
        QMutexLocker g(&CS);
        if (auto it = Fetched.find(key(UserName)); it != Fetched.end())
            it->removeOne(FileName);
    }
    // A receive of that item ends here at once: the sender's "abort" may
    // never come (it may have left, or already be done).
    endRecv(Sender, UserName, FileName, tofolder);
    // The sender is asked to stop too; its answering "abort" then finds no receive left here and
    // is ignored.
    fileCmd(Sender, UserName, "cancel", {{"file", FileName}, {"to", tofolder}});
}

void TRdPFileTransfer::Cmd_Execute(const QString &UserName, const QString &FileName, const QString &Params,
                                   TRdDataClient *Sender)
{
    // Whether a command runs is decided on the other side by its own permissions in onFileCmd, and
    // no result comes back.
    fileCmd(Sender, UserName, "run", {{"file", FileName}, {"par", Params}});
}

void TRdPFileTransfer::Cmd_FileDelete(const QString &UserName, const QString &FileName, TRdDataClient *Sender)
{
    fileCmd(Sender, UserName, "del", {{"file", FileName}});
}

void TRdPFileTransfer::Cmd_FileMove(const QString &UserName, const QString &FileName, const QString &NewName,
                                    TRdDataClient *Sender)
{
    fileCmd(Sender, UserName, "mov", {{"file", FileName}, {"new", NewName}});
}

void TRdPFileTransfer::Cmd_FileRename(const QString &UserName, const QString &FileName, const QString &NewName,
                                      TRdDataClient *Sender)
{
    fileCmd(Sender, UserName, "ren", {{"file", FileName}, {"new", NewName}});
}

void TRdPFileTransfer::Cmd_NewFolder(const QString &UserName, const QString &FolderName, TRdDataClient *Sender)
{
    fileCmd(Sender, UserName, "md", {{"dir", FolderName}});
}

void TRdPFileTransfer::Call(const QString &UserName, TRdFunctionInfo *Data, TRdDataClient *Sender)
{
    auto *f = new TRdFunctionInfo(QStringLiteral("filecmd"));
    f->SetObject(QStringLiteral("c"), new TRdStringValue(QByteArray("call")), false);
    // Data goes into the message under "i"; the other side hands it to On_CallReceived and to its
    // bridges.
    f->SetObject(QStringLiteral("i"), Data, false);
    sendTo(Sender, UserName, f);
}

void TRdPFileTransfer::GetFileList(const QString &UserName, const QString &FolderName, const QString &FileMask,
                                   TRdDataClient *Sender)
{
    // The mask field is left out when empty, and the other side then lists with an empty mask.
    if (FileMask.isEmpty())
        fileCmd(Sender, UserName, "list", {{"file", FolderName}});
    else
        fileCmd(Sender, UserName, "list", {{"file", FolderName}, {"mask", FileMask}});
}

// ---------------------------------------------------------------------------
// Joining and leaving

void TRdPFileTransfer::dropQueuedWork(const QString &User)
{
    // Sending slots are reset rather than erased, and File_Senders counts the non-empty ones; once
    // it reaches zero the list is cleared.
    QMutexLocker g(&CS);
    const QString k = key(User);
    PrepareFiles.remove(k);
    UpdateFiles.remove(k);
    RecvFiles.remove(k);
    Fetched.remove(k);
    for (auto it = SendingFiles.rbegin(); it != SendingFiles.rend(); ++it) {
        if (*it && key((*it)->user) == k) {
            it->reset();
            --File_Senders;
        }
    }
    if (File_Senders <= 0) {
        File_Senders = 0;
        SendingFiles.clear();
    }
}

// The pending sends are taken out under the lock and replayed outside it, since Send takes CS
// itself.
void TRdPFileTransfer::sendPending(TRdDataClient *Sender, const QString &User)
{
    std::vector<TRdPWantedSend> pending;
    {
        QMutexLocker g(&CS);
        pending = WantToSendFiles.take(key(User));
    }
    for (const TRdPWantedSend &w : pending)
        Send(User, w.file, w.to, Sender);
}

// The open notification comes before the pending sends, so bridges see the open before the first
// announcement.
void TRdPFileTransfer::userJoined(TRdDataClient *Sender, const QString &User, TRdRecord *Info)
{
    DoUserJoined(Sender, User, Info);
    notifyUser(Sender, On_FileTransOpen, User, true, [Sender](TRdAbsPFileTransferUI *ui) { ui->Notify_Open(Sender); });
    sendPending(Sender, User);
}

void TRdPFileTransfer::userLeft(TRdDataClient *Sender, const QString &User, bool myGroup)
{
    // AmHost holds only users of this side's own group.
    if (myGroup) {
        QMutexLocker g(&CS);
        AmHost.remove(key(User));
    }
    dropQueuedWork(User);
    notifyUser(Sender, On_FileTransClose, User, false,
               [Sender](TRdAbsPFileTransferUI *ui) { ui->Notify_Close(Sender); });
    DoUserLeft(Sender, User);
}

// When SetSubscribed answers false the join is not handled, so userJoined runs only once
// SetSubscribed has accepted the subscription.
void TRdPFileTransfer::Notify_UserJoinedMyGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info,
                                                const QString &User)
{
    TRdPModule::Notify_UserJoinedMyGroup(Sender, Group, Info, User);
    if (!sameGroup(Group) || !SetSubscribed(User, true))
        return;
    {
        QMutexLocker g(&CS);
        AmHost[key(User)] = true;
    }
    userJoined(Sender, User, Info);
}

// Here this side has joined another user's group. A user who may neither upload nor download, or
// whom DoQueryAccess refuses, is closed at once.
void TRdPFileTransfer::Notify_JoinedUsersGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info,
                                               const QString &User)
{
    TRdPModule::Notify_JoinedUsersGroup(Sender, Group, Info, User);
    if (!sameGroup(Group) || IsSubscribed(User))
        return;
    if ((!MayUpload(User) && !MayDownload(User)) || !DoQueryAccess(Sender, User)) {
        Close(User, Sender);
        return;
    }
    if (SetSubscribed(User, true))
        userJoined(Sender, User, Info);
}

void TRdPFileTransfer::Notify_UserLeftMyGroup(TRdDataClient *Sender, const QString &Group, const QString &User)
{
    if (sameGroup(Group) && SetSubscribed(User, false))
        userLeft(Sender, User, true);
    TRdPModule::Notify_UserLeftMyGroup(Sender, Group, User);
}

void TRdPFileTransfer::Notify_LeftUsersGroup(TRdDataClient *Sender, const QString &Group, const QString &User)
{
    if (sameGroup(Group) && SetSubscribed(User, false))
        userLeft(Sender, User, false);
    TRdPModule::Notify_LeftUsersGroup(Sender, Group, User);
}

// A new start clears every per-user table and the sending state.
void TRdPFileTransfer::Notify_Start(TRdDataClient *, TRdValue *)
{
    QMutexLocker g(&CS);
    SendingFiles.clear();
    UpdateFiles.clear();
    PrepareFiles.clear();
    WantToSendFiles.clear();
    AmHost.clear();
    RecvFiles.clear();
    Fetched.clear();
    File_Senders = 0;
    File_Sending = false;
}

void TRdPFileTransfer::Notify_Params(TRdDataClient *, TRdValue *Params)
{
    // All twelve permissions are read from the client's parameters.
    ReadPermissions(Params, {&FBrowse, &FDownload, &FUpload, &FUploadAnywhere, &FFileMove, &FFileRename,
                             &FFileDelete, &FFolderCreate, &FFolderMove, &FFolderRename, &FFolderDelete,
                             &FShellExecute});
}

// ---------------------------------------------------------------------------
// Received messages

void TRdPFileTransfer::Notify_DataFromUser(TRdDataClient *Sender, const QString &User, TRdFunctionInfo *Data)
{
    // Unknown function names are ignored, as is a null record.
    if (!Data)
        return;
    const QString fn = Data->FunctionName();
    if (fn == QLatin1String("file")) {
        onFile(Sender, User, *Data);
    } else if (fn == QLatin1String("filecmd")) {
        onFileCmd(Sender, User, *Data);
    } else if (fn == QLatin1String("putfile")) {
        onPutFile(Sender, User, *Data);
    } else if (fn == QLatin1String("pfile")) {
        onPFile(Sender, User, *Data);
    } else if (fn == QLatin1String("getfile")) {
        // "getfile" is the other side's Fetch: the named item is sent back with its "to" folder.
        if (IsSubscribed(User))
            if (const auto file = rdpfields::text(*Data, "file"))
                Send(User, *file, rdpfields::textOr(*Data, "to"), Sender);
    } else if (fn == QLatin1String("files")) {
        // A "files" request is admitted only in host mode, with the upload or download permission
        // and DoQueryAccess's consent.
        if (FHostMode && (MayUpload(User) || MayDownload(User)) && DoQueryAccess(Sender, User)) {
            if (TAbsPortalClient *c = FClient)
                c->AddUserToMyGroup(Sender, User, QLatin1String(GroupName));
            notifyUser(Sender, On_FileTransInit, User, true,
                       [Sender](TRdAbsPFileTransferUI *ui) { ui->Notify_Init(Sender); });
        }
    }
}

// Receiving side of an announcement. The size must lie in 0..2^50, and the item is recorded under
// its path until its last chunk, a cancel or a refusal.
void TRdPFileTransfer::onPutFile(TRdDataClient *Sender, const QString &User, const TRdFunctionInfo &f)
{
    if (!IsSubscribed(User) || !MayUpload(User))
        return;
    const auto id = rdpfields::integer(f, "id");
    const auto path = rdpfields::text(f, "path");
    const auto size = rdpfields::integer(f, "size");
    if (!id || !path || !size || *size < 0 || *size > MaxItemSize) {
        qCInfo(lcFileTrans) << "announcement refused: missing or invalid id, path or size";
        return;
    }
    const QString name = recvItemName(User, *path);
    {
        QMutexLocker g(&CS);
        TRdPRecvItem item;
        item.path = *path;
        item.name = name;
        item.size = *size;
        RecvFiles[key(User)].push_back(std::move(item));
    }
    auto *reply = new TRdFunctionInfo(QStringLiteral("pfile"));
    // The id goes back as the integer it came as.
    if (*id >= std::numeric_limits<qint32>::min() && *id <= std::numeric_limits<qint32>::max())
        reply->setAsInteger(QStringLiteral("id"), int(*id));
    else
        reply->setAsLargeInt(QStringLiteral("id"), *id);
    reply->setAsText(QStringLiteral("path"), *path);
    sendTo(Sender, User, reply);
    // The sender's target folder is honoured only with the upload-anywhere permission; otherwise
    // files go to the inbox.
    const QString to = MayUploadAnywhere(User) ? rdpfields::textOr(f, "to") : QString();
    notifyFile(Sender, On_FileRecvStart, User, name, to, *size, &TRdAbsPFileTransferUI::Notify_RecvStart);
}

// Names an announced item after a remembered fetch. A fetch of "C:\d\a.txt" matches path "a.txt"
// and is removed. An empty path takes the first fetch ending in a separator and is named after
// that folder, so "C:\d\" gives "d".
QString TRdPFileTransfer::recvItemName(const QString &User, const QString &path)
{
    QMutexLocker g(&CS);
    auto user = Fetched.find(key(User));
    QStringList *names = user == Fetched.end() ? nullptr : &user.value();
    auto itemOf = [](const QString &fetched) {
        QString item, folder;
        SplitItemName(fetched, item, folder);
        return item;
    };
    QString name = path;
    for (qsizetype i = 0; names && i < names->size(); ++i) {
        const QString &fetched = names->at(i);
        const bool folderContents = !fetched.isEmpty() && isSep(fetched.back());
        if (path.isEmpty() ? folderContents : itemOf(fetched) == path) {
            if (path.isEmpty())
                name = itemOf(fetched);
            names->removeAt(i);
            break;
        }
    }
    // A user with no remembered fetches left loses the entry.
    if (names && names->isEmpty())
        Fetched.erase(user);
    // Nothing names it: it stands for what lands at the top of the folder.
    return name.isEmpty() ? QStringLiteral("\\") : name;
}

// Sending side: the receiver accepted an item. The id must index this user's list and the path
// must match what was announced under it.
void TRdPFileTransfer::onPFile(TRdDataClient *Sender, const QString &User, const TRdFunctionInfo &f)
{
    if (!IsSubscribed(User))
        return;
    const auto id = rdpfields::integer(f, "id");
    const auto path = rdpfields::text(f, "path");
    if (!id || !path)
        return;
    {
        QMutexLocker g(&CS);
        auto it = PrepareFiles.find(key(User));
        if (it == PrepareFiles.end() || *id < 0 || *id >= qint64(it->size()))
            return;
        ItemPtr &item = (*it)[size_t(*id)];
        if (!item || item->path != *path)
            return;
        // The slot is emptied, so a second "pfile" with the same id finds nothing to start.
        SendingFiles.push_back(std::move(item));
        item.reset();
        File_Sending = true;
        ++File_Senders;
    }
    // The send cycle runs only inside a "Put". When the last cycle sent
    // nothing, no "Put" follows it, and one already on its way may have
    // checked this module before the item was here: without a row of our
    // own in the outbox the item would wait for unrelated traffic.
    if (TAbsPortalClient *c = FClient)
        c->SendPing(Sender);
}

void TRdPFileTransfer::onFile(TRdDataClient *Sender, const QString &User, const TRdFunctionInfo &f)
{
    if (!IsSubscribed(User) || !MayUpload(User))
        return;
    const auto file = rdpfields::text(f, "file");
    const auto path = rdpfields::text(f, "path");
    const std::optional<QByteArray> data = rdpfields::bytes(f, "data");
    const auto at = rdpfields::integer(f, "at");
    // A missing stop reads as false.
    const bool stop = rdpfields::boolean(f, "stop").value_or(false);
    // Missing "data" means an empty chunk and missing "at" means offset 0, but either one present
    // with another type refuses the chunk.
    if (!file || !path || (f.GetObject(QStringLiteral("data")) && !data) ||
        (f.GetObject(QStringLiteral("at")) && !at)) {
        qCInfo(lcFileTrans) << "chunk refused: missing or invalid fields";
        // Without a path there is no item to end, so the chunk is only dropped.
        if (path)
            refuseItem(Sender, User, *path, f);
        return;
    }
    const qint64 offset = at.value_or(0);
    const qint64 n = data ? data->size() : 0;
    const bool anywhere = MayUploadAnywhere(User);
    const QString to = anywhere ? rdpfields::textOr(f, "to") : QString();

    // Where it goes: the folder the sender chose, or the inbox.
    const bool inbox = to.isEmpty();
    // An empty "to" means the inbox, and an unset inbox refuses the item.
    QString folder = inbox ? FileInboxPath() : to;
    if (folder.isEmpty()) {
        qCWarning(lcFileTrans) << "chunk refused: no inbox folder is set";
        refuseItem(Sender, User, *path, f);
        return;
    }
    // Inbox names must pass InboxNameError. An empty name, sent for an item that collected
    // nothing, skips that check, and names for a chosen folder are checked only for control
    // characters.
    if (inbox && !file->isEmpty()) {
        const QString why = InboxNameError(*file);
        if (!why.isEmpty()) {
            qCWarning(lcFileTrans) << "chunk refused:" << why;
            refuseItem(Sender, User, *path, f);
            return;
        }
    } else if (hasControl(*file) || hasControl(folder)) {
        qCWarning(lcFileTrans) << "chunk refused: control character in name";
        refuseItem(Sender, User, *path, f);
        return;
    }

    // Only inside an item this side accepted, and within its announced size.
    bool wroteBefore = false;
    bool tooLarge = false;
    QString name;
    {
        QMutexLocker g(&CS);
        auto user = RecvFiles.find(key(User));
        std::vector<TRdPRecvItem> *items = user == RecvFiles.end() ? nullptr : &user.value();
        // The search runs from the back, so the latest announcement with that path is the one
        // used.
        auto it = items ? std::find_if(items->rbegin(), items->rend(), [&](const TRdPRecvItem &i) { return i.path == *path; })
                        : std::vector<TRdPRecvItem>::reverse_iterator();
        if (!items || it == items->rend()) {
            qCWarning(lcFileTrans) << "chunk refused: item never announced";
            // A chunk for an item never announced is dropped without a cancel, since there is no
            // receive to end.
            return;
        }
        // Announced size 100 with a 40-byte chunk allows offsets 0..60, and only while at most 60
        // bytes have come so far: offset 70 or a sixth such chunk is refused.
        if (offset < 0 || offset > it->size - n || it->received > it->size - n) {
            qCWarning(lcFileTrans) << "chunk refused: beyond the announced size of" << it->size << "bytes";
            tooLarge = true;
        } else {
            name = it->name;
            it->received += n;
            // Whether an earlier chunk wrote this file decides if a closing message keeps what
            // arrived.
            wroteBefore = it->written.contains(*file);
            if (n > 0)
                it->written.insert(*file);
            // The last chunk ends the item, and a user with no items left loses the entry.
            if (stop)
                items->erase(std::next(it).base());
            if (items->empty())
                RecvFiles.erase(user);
        }
    }
    if (tooLarge) {
        refuseItem(Sender, User, *path, f);
        return;
    }

    const platform::Files &files = platform::Files::instance();
    const QString folderNative = platform::nativePath(withSeparator(folder));
    const QString target = folderNative + platform::nativePath(*file);
    // An empty name or one ending in a separator is a folder row: the folder is created and
    // nothing is written.
    const bool folderRow = file->isEmpty() || isSep(file->back());
    const QString parent = folderRow ? target : QFileInfo(target).absolutePath();
    // mkpath runs first so the parent exists, which insideFolder's canonical paths need.
    bool ok = QDir().mkpath(parent);
    // Canonical paths resolve links, so a parent that leads out of the inbox through a link is
    // refused.
    if (ok && inbox && !insideFolder(parent, folderNative)) {
        qCWarning(lcFileTrans) << "chunk refused: its folder leads out of the inbox";
        refuseItem(Sender, User, *path, f);
        return;
    }
    if (ok && !folderRow) {
        const QFileInfo fi(target);
        if (fi.isSymLink() || fi.isDir()) {
            // A link could lead anywhere; a new file replaces it.
            ok = offset == 0 && !fi.isDir() && QFile::remove(target);
        }
    }
    if (ok && !folderRow) {
        QFile out(target);
        // The first chunk truncates and writes, later chunks write at their offset, a closing
        // message keeps what is there, and an empty first message makes an empty file.
        if (n > 0 && offset == 0) {
            ok = out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(*data) == n;
        } else if (n > 0) {
            ok = out.open(QIODevice::ReadWrite) && out.seek(offset) && out.write(*data) == n;
        } else if (wroteBefore || offset > 0) {
            // A closing message: what already arrived stays.
            ok = out.open(QIODevice::ReadWrite);
        } else {
            ok = out.open(QIODevice::WriteOnly | QIODevice::Truncate);
        }
    }
    if (!ok)
        qCWarning(lcFileTrans) << "could not write a received file under" << folderNative;
    // Attributes and the modification time are set only when sent, on the written file or the
    // created folder.
    if (ok && !file->isEmpty()) {
        const QString written = folderRow ? QFileInfo(target).absoluteFilePath() : target;
        if (const auto attr = rdpfields::integer(f, "fattr"))
            files.setAttributes(written, int(*attr));
        if (auto *age = dynamic_cast<const TRdSimpleValue *>(f.GetObject(QStringLiteral("fage")));
            age && age->GetType() == rd_DateTime)
            files.setModified(written, RdpDateTimeToFileTime(age->GetDateTime()));
    }
    // On the last chunk the stop event is raised instead of the receive event, with that chunk's
    // byte count.
    if (stop)
        notifyFile(Sender, On_FileRecvStop, User, name, to, n, &TRdAbsPFileTransferUI::Notify_RecvStop);
    else
        notifyFile(Sender, On_FileRecv, User, name, to, n, &TRdAbsPFileTransferUI::Notify_Recv);
}

void TRdPFileTransfer::onFileCmd(TRdDataClient *Sender, const QString &User, TRdFunctionInfo &f)
{
    // Commands come only from subscribed users.
    if (!IsSubscribed(User))
        return;
    // A name field of another type makes the whole command void.
    for (const char *name : {"c", "file", "to", "new", "dir", "par", "mask"})
        if (f.GetObject(QLatin1String(name)) && !rdpfields::text(f, name))
            return;
    const QString c = rdpfields::textOr(f, "c");
    const QString file = rdpfields::textOr(f, "file");
    if (c == QLatin1String("call")) {
        // "i" must hold a function record; handlers get the pointer, which stays inside f.
        auto *i = dynamic_cast<TRdFunctionInfo *>(f.GetObject(QStringLiteral("i")));
        if (!i || i->GetType() != rd_Function)
            return;
        if (On_CallReceived)
            RaiseEvent(Sender, [this, &User, i] { On_CallReceived(this, User, i); });
        DeliverUI(Sender, User,
                  [&](TRdPModuleUI *ui) { static_cast<TRdAbsPFileTransferUI *>(ui)->Notify_CallReceived(Sender, i); });
        return;
    }
    // Listing needs the browse permission, and the answer "flist" carries the listing as a data
    // set with the listed name.
    if (c == QLatin1String("list")) {
        if (!MayBrowse(User) || hasControl(file))
            return;
        auto *ds = new TRdDataSet;
        ListFolder(file, rdpfields::textOr(f, "mask"), *ds);
        auto *reply = new TRdFunctionInfo(QStringLiteral("filecmd"));
        reply->SetObject(QStringLiteral("c"), new TRdStringValue(QByteArray("flist")), false);
        reply->setAsText(QStringLiteral("file"), file);
        reply->SetObject(QStringLiteral("data"), ds, false);
        sendTo(Sender, User, reply);
        return;
    }
    if (c == QLatin1String("flist")) {
        auto *ds = dynamic_cast<TRdDataSet *>(f.GetObject(QStringLiteral("data")));
        if (!ds || ds->GetType() != rd_DataSet)
            return;
        if (On_FileList)
            RaiseEvent(Sender, [this, &User, &file, ds] { On_FileList(this, User, file, ds); });
        DeliverUI(Sender, User, [&](TRdPModuleUI *ui) {
            static_cast<TRdAbsPFileTransferUI *>(ui)->Notify_FileList(Sender, file, ds);
        });
        return;
    }
    // The receiver asked to stop; Cancel_Send answers with "abort" and the bytes left.
    if (c == QLatin1String("cancel")) {
        Cancel_Send(User, file, rdpfields::textOr(f, "to"), Sender);
        return;
    }
    if (c == QLatin1String("abort")) {
        // An item that already ended here (complete, or refused) has no
        // receive to cancel; its bridge would refuse the notification.
        const std::optional<TRdPTakenRecv> item = takeRecvItem(User, file);
        if (!item)
            return;
        const QString to = MayUploadAnywhere(User) ? rdpfields::textOr(f, "to") : QString();
        notifyFile(Sender, On_FileRecvCancel, User, item->name, to, rdpfields::integer(f, "size").value_or(0),
                   &TRdAbsPFileTransferUI::Notify_RecvCancel);
        return;
    }

    // Commands on this machine's files; failures are not reported back.
    const QString native = platform::nativePath(file);
    const QString newName = rdpfields::textOr(f, "new");
    const QString newNative = platform::nativePath(newName);
    if (hasControl(file) || hasControl(newName))
        return;
    // Runs the file with its default program and the given parameters, under the shell-execute
    // permission.
    if (c == QLatin1String("run")) {
        if (Permitted(FShellExecute, User) && !file.isEmpty() &&
            !platform::Files::instance().openWithDefault(native, rdpfields::textOr(f, "par")))
            qCInfo(lcFileTrans) << "run: nothing could be started";
    } else if (c == QLatin1String("del")) {
        // A folder goes to the trash and a file is removed. existingFile is false for folders, so
        // the two branches never both act on one name.
        if (!file.isEmpty() && QFileInfo(native).isDir() && Permitted(FFolderDelete, User))
            platform::Files::instance().moveToTrash(withoutTrailingSeparator(native));
        if (existingFile(native) && Permitted(FFileDelete, User))
            QFile::remove(native);
    } else if (c == QLatin1String("mov")) {
        if (newName.isEmpty())
            return;
        // Folder and file moves are each checked against their own permission; an empty new name
        // stops both.
        if (!file.isEmpty() && QFileInfo(native).isDir() && Permitted(FFolderMove, User))
            QDir().rename(withoutTrailingSeparator(native), withoutTrailingSeparator(newNative));
        if (existingFile(native) && Permitted(FFileMove, User))
            QFile::rename(native, newNative);
    } else if (c == QLatin1String("ren")) {
        if (newName.isEmpty())
            return;
        // A folder rename must keep the same parent; a file rename is not held to that.
        if (!file.isEmpty() && QFileInfo(native).isDir() && Permitted(FFolderRename, User) &&
            sameParent(native, newNative))
            QDir().rename(withoutTrailingSeparator(native), withoutTrailingSeparator(newNative));
        if (existingFile(native) && Permitted(FFileRename, User))
            QFile::rename(native, newNative);
    } else if (c == QLatin1String("md")) {
        // mkpath also creates any missing folders above the named one.
        const QString dir = rdpfields::textOr(f, "dir");
        if (!dir.isEmpty() && !hasControl(dir) && Permitted(FFolderCreate, User))
            QDir().mkpath(platform::nativePath(dir));
    }
}

// ---------------------------------------------------------------------------
// Cancelling

std::optional<TRdPFileTransfer::TRdPTakenRecv> TRdPFileTransfer::takeRecvItem(const QString &User,
                                                                              const QString &path)
{
    // Removes the latest item with that path and returns its name with the bytes not yet received:
    // size 100 with 30 received leaves 70, never below 0.
    QMutexLocker g(&CS);
    auto user = RecvFiles.find(key(User));
    if (user == RecvFiles.end())
        return std::nullopt;
    std::vector<TRdPRecvItem> &items = user.value();
    auto it = std::find_if(items.rbegin(), items.rend(), [&](const TRdPRecvItem &i) { return i.path == path; });
    if (it == items.rend())
        return std::nullopt;
    TRdPTakenRecv taken{it->name, std::max<qint64>(0, it->size - it->received)};
    items.erase(std::next(it).base());
    if (items.empty())
        RecvFiles.erase(user);
    return taken;
}

// The cancel is reported only when a receive was still open; the result says whether one was.
bool TRdPFileTransfer::endRecv(TRdDataClient *Sender, const QString &User, const QString &path, const QString &to)
{
    const std::optional<TRdPTakenRecv> item = takeRecvItem(User, path);
    if (item)
        notifyFile(Sender, On_FileRecvCancel, User, item->name, MayUploadAnywhere(User) ? to : QString(), item->left,
                   &TRdAbsPFileTransferUI::Notify_RecvCancel);
    return item.has_value();
}

void TRdPFileTransfer::refuseItem(TRdDataClient *Sender, const QString &User, const QString &path,
                                  const TRdFunctionInfo &f)
{
    // The item ends here as cancelled, so that nothing waits for the rest
    // of it, and the sender is asked to stop as a receiver's cancel does.
    const QString to = rdpfields::textOr(f, "to");
    if (endRecv(Sender, User, path, to))
        fileCmd(Sender, User, "cancel", {{"file", path}, {"to", to}});
}

// Prepared items that match are only reset. Items already sending are moved out, reported with
// their bytes left, and summed: 100 of 250 sent leaves 150.
qint64 TRdPFileTransfer::cancelSends(TRdDataClient *Sender, const QString &User, const QString &name,
                                     const QString &folder)
{
    const QString k = key(User);
    auto matches = [&](const ItemPtr &i) {
        return i && key(i->user) == k && i->path == name && (folder.isEmpty() || i->folder == folder);
    };
    std::vector<ItemPtr> cancelled;
    {
        QMutexLocker g(&CS);
        auto it = PrepareFiles.find(k);
        if (it != PrepareFiles.end())
            for (ItemPtr &i : it.value())
                if (matches(i))
                    i.reset();
        for (auto s = SendingFiles.rbegin(); s != SendingFiles.rend(); ++s) {
            if (!matches(*s))
                continue;
            cancelled.push_back(std::move(*s));
            s->reset();
            // Once no sender is left, the list is cleared and the search stops.
            if (--File_Senders <= 0) {
                File_Senders = 0;
                SendingFiles.clear();
                break;
            }
        }
    }
    qint64 total = 0;
    for (const ItemPtr &i : cancelled) {
        const qint64 left = i->size - i->sent;
        notifyFile(Sender, On_FileSendCancel, i->user, i->path, i->folder, left,
                   &TRdAbsPFileTransferUI::Notify_SendCancel);
        total += left;
    }
    return total;
}

// ---------------------------------------------------------------------------
// The send cycle

bool TRdPFileTransfer::SendCycle_Check(TRdDataClient *)
{
    // Every cycle starts with no pending updates and no send, and is wanted only while
    // File_Sending is set.
    QMutexLocker g(&CS);
    loop_update.clear();
    loop_tosendfile = false;
    return File_Sending;
}

// Users with progress are taken for update events. File_Sending falls once no senders remain,
// which still leaves this last cycle to deliver the final updates.
void TRdPFileTransfer::SendCycle_Prepare(TRdDataClient *)
{
    QMutexLocker g(&CS);
    if (!File_Sending)
        return;
    if (!UpdateFiles.isEmpty()) {
        loop_update = UpdateFiles.values();
        UpdateFiles.clear();
    }
    if (File_Senders < 1)
        File_Sending = false;
    else
        loop_tosendfile = true;
}

// Update events go first, outside the lock; then chunks are sent until chunkStep has nothing left
// or either budget drops below FMinSendBlock.
void TRdPFileTransfer::SendCycle_Execute(TRdDataClient *Sender)
{
    QStringList update;
    bool toSend = false;
    {
        QMutexLocker g(&CS);
        update.swap(loop_update);
        toSend = loop_tosendfile;
    }
    for (const QString &user : update) {
        if (On_FileSendUpdate)
            RaiseEvent(Sender, [this, &user] { On_FileSendUpdate(this, user, QString(), QString(), 0); });
        DeliverUI(Sender, user,
                  [Sender](TRdPModuleUI *ui) { static_cast<TRdAbsPFileTransferUI *>(ui)->Notify_SendUpdate(Sender); });
    }
    if (!toSend)
        return;
    const qint64 minBlock = FMinSendBlock;
    qint64 R = FMaxSendBlock;
    // With a maximum of 65536 and a minimum of 4096, R starts at 65536 and D at 32768. A
    // 30000-byte chunk leaves D at 2768, so that cycle sends no further chunk.
    qint64 D = R / 2;
    while (chunkStep(Sender, R, D) && R >= minBlock && D >= minBlock) {
    }
}

// Sends one "file" message for the last started item, taken from that item's last row, and returns
// true after every message.
bool TRdPFileTransfer::chunkStep(TRdDataClient *Sender, qint64 &R, qint64 &D)
{
    // Start events of the items accepted since the last step.
    std::vector<ItemPtr> started;
    {
        QMutexLocker g(&CS);
        for (const ItemPtr &i : SendingFiles)
            if (i && !i->start) {
                i->start = true;
                started.push_back(i);
            }
    }
    for (const ItemPtr &i : started)
        notifyFile(Sender, On_FileSendStart, i->user, i->path, i->folder, i->size,
                   &TRdAbsPFileTransferUI::Notify_SendStart);

    std::unique_ptr<TRdFunctionInfo> msg;
    QString user, path, folder;
    qint64 sentBytes = 0;
    bool stop = false;
    {
        QMutexLocker g(&CS);
        // Only items whose start was announced above: one accepted since
        // (on the receiving connection) waits for the next step's start.
        auto last = std::find_if(SendingFiles.rbegin(), SendingFiles.rend(),
                                 [](const ItemPtr &i) { return i && i->start; });
        if (last == SendingFiles.rend())
            return std::any_of(SendingFiles.begin(), SendingFiles.end(), [](const ItemPtr &i) { return bool(i); });
        TRdPSendItem &item = **last;
        user = item.user;
        path = item.path;
        folder = item.folder;
        UpdateFiles[key(user)] = user;
        msg = std::make_unique<TRdFunctionInfo>(QStringLiteral("file"));
        // The fields in their fixed order: file, path, to, data, at, fage, fattr, stop.
        msg->setAsText(QStringLiteral("file"), item.files.empty() ? QString() : item.files.back().name);
        msg->setAsText(QStringLiteral("path"), item.path);
        if (!item.to.isEmpty())
            msg->setAsText(QStringLiteral("to"), item.to);
        if (item.files.empty()) {
            // A name that collected nothing: the item ends at once.
            stop = true;
        } else {
            TRdPSendRow &row = item.files.back();
            const QString native = platform::nativePath(item.folder + row.name);
            // Before the first byte of a row its size is read again, never above the announced
            // size; a file that cannot be opened gets -1 and ends at once with no data.
            if (row.sent == 0 && !row.folder) {
                // Read as it is now, but never past what was announced.
                const qint64 now = currentSize(native);
                row.size = now < 0 ? -1 : std::min(now, row.size);
            }
            bool finish = true;
            if (row.sent < row.size) {
                const QByteArray chunk = readChunk(native, row.sent, std::min(row.size - row.sent, R));
                if (chunk.isEmpty()) {
                    // Ended early: the closing message says where.
                    msg->setAsLargeInt(QStringLiteral("at"), row.sent);
                } else {
                    sentBytes = chunk.size();
                    msg->SetObject(QStringLiteral("data"), new TRdStringValue(chunk), false);
                    msg->setAsLargeInt(QStringLiteral("at"), row.sent);
                    row.sent += sentBytes;
                    item.sent += sentBytes;
                    // Each chunk is read up to R bytes and lowers both budgets by what it sent.
                    R -= sentBytes;
                    D -= sentBytes;
                    finish = row.sent >= row.size;
                }
            }
            // The last message of a row carries its modification time and attributes, and the row
            // is removed from the back.
            if (finish) {
                if (row.age)
                    msg->setAsDateTime(QStringLiteral("fage"), *row.age);
                msg->setAsInteger(QStringLiteral("fattr"), row.attr);
                item.files.pop_back();
                stop = item.files.empty();
            }
        }
        // Stop empties the item's slot and lowers the sender count; at zero the list is cleared.
        if (stop) {
            msg->setAsBoolean(QStringLiteral("stop"), true);
            last->reset();
            if (--File_Senders <= 0) {
                File_Senders = 0;
                SendingFiles.clear();
            }
        }
    }
    // The message goes out and the events are raised after CS is released.
    sendTo(Sender, user, msg.release());
    if (sentBytes > 0)
        notifyFile(Sender, On_FileSend, user, path, folder, sentBytes, &TRdAbsPFileTransferUI::Notify_Send);
    if (stop)
        notifyFile(Sender, On_FileSendStop, user, path, folder, 0, &TRdAbsPFileTransferUI::Notify_SendStop);
    return true;
}
