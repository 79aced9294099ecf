/*
 * Runs the attendant's side of one file module shared by every customer; customer "getfile" calls
 * are dropped before the module sees them. Each customer has a Group (a bridge object plus state),
 * made on first use and keyed by the upper-cased name. The module's callbacks update each group's
 * open flag, receive count and last reported percents, and raise events through FEmit. execute
 * first requires an open group and then forwards the command to the module. FSends and FFetches
 * record transfers started here, so cancel can find them by name. Entries leave these lists when
 * the module reports a stop or cancel, when the group closes, or on lost().
 */
#include "attendant/AttendantFiles.h"

#include "portal/rdpFileTrans.h"
#include "portal/rdpFileTransUI.h"
#include "portal/rdpFileUtils.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <iterator>
#include <utility>

namespace attendant {

namespace {

// The attendant's file module. The download permission lets our own sends
// go out; it must not let a customer pull files from this machine, so its
// "getfile" requests are dropped before the module sees them.
class GuestFileTransfer : public TRdPFileTransfer
{
public:
    // Drops any "getfile" call, whatever its letter case, before the base handler runs. All other
    // data goes on to the base class unchanged.
    void Notify_DataFromUser(TRdDataClient *Sender, const QString &User, TRdFunctionInfo *Data) override
    {
        if (Data && Data->FunctionName().compare(QLatin1String("getfile"), Qt::CaseInsensitive) == 0)
            return;
        TRdPFileTransfer::Notify_DataFromUser(Sender, User, Data);
    }
};

// Upper-casing the key makes "Alice" and "ALICE" share one group, which keeps the spelling it was
// first created with.
QString key(const QString &user)
{
    return user.toUpper();
}

bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Only the item part that SplitItemName gives is kept. Stop and cancel events are matched against
// it.
QString itemName(const QString &name)
{
    QString item, folder;
    TRdPFileTransfer::SplitItemName(name, item, folder);
    return item;
}

// A file time of a listing as ISO text (local time); "" when unknown.
QString isoTime(const TRdDataSet &data, const QString &field)
{
    // A null field gives "". Otherwise the value goes through RdpDateTimeToFileTime, and an
    // invalid result also gives "". The text carries no milliseconds.
    if (data.isNull(field))
        return QString();
    const QDateTime t = RdpDateTimeToFileTime(data.asDateTime(field));
    return t.isValid() ? t.toString(Qt::ISODate) : QString();
}

}  // namespace

// setup runs inside the constructor, so the module is already attached to the client before any
// command arrives. The inbox starts as the download folder.
AttendantFiles::AttendantFiles(TAbsPortalClient *client, const QString &downloadFolder, Emit raise)
    : FClient(client), FDownloads(downloadFolder), FInbox(downloadFolder), FEmit(std::move(raise))
{
    setup();
}

AttendantFiles::~AttendantFiles()
{
    // Bridges before their module; the module leaves the client.
    FGroups.clear();
    FModule->setClient(nullptr);
}

bool AttendantFiles::handles(const QString &c)
{
    // Exact, case-sensitive match against the command names listed here.
    static const QStringList names = {"send", "fetch", "cancel", "ls", "run", "del", "mov", "ren", "md"};
    return names.contains(c);
}

AttendantFiles::Group &AttendantFiles::group(const QString &user)
{
    // operator[] inserts an empty pointer for a new key, which is filled below. The bridge
    // callbacks hold a raw Group pointer; it stays valid because groups are removed only in the
    // destructor.
    std::unique_ptr<Group> &g = FGroups[key(user)];
    if (!g) {
        g = std::make_unique<Group>();
        g->user = user;
        g->ui = std::make_unique<TRdPFileTransferUI>();
        g->ui->setUserName(user);
        g->ui->setModule(FModule.get());
        Group *gp = g.get();
        g->ui->OnSend = [this, gp](TRdPFileTransferUI *) { progress(*gp, false); };
        g->ui->OnRecv = [this, gp](TRdPFileTransferUI *) { progress(*gp, true); };
    }
    return *g;
}

AttendantFiles::Group *AttendantFiles::findGroup(const QString &user)
{
    auto it = FGroups.find(key(user));
    return it == FGroups.end() ? nullptr : it->second.get();
}

void AttendantFiles::open(const QString &customer)
{
    // Asks the module to open only when the group is not open yet. group() creates the bridge
    // first; the open flag is set later, by On_FileTransOpen.
    if (!group(customer).open)
        FModule->Open(customer);
}

void AttendantFiles::close(const QString &customer)
{
    // Only asks the module to close. The group's state is reset when On_FileTransClose arrives.
    FModule->Close(customer);
}

bool AttendantFiles::isOpen(const QString &customer) const
{
    auto it = FGroups.find(key(customer));
    return it != FGroups.end() && it->second->open;
}

void AttendantFiles::lost(const char *reason)
{
    // The groups and their bridges stay. Each group loses its receive count, and each open group
    // is marked closed and gets files-close with the given reason. Both transfer lists are
    // emptied, so cancel finds nothing afterwards.
    for (auto &[k, g] : FGroups) {
        g->receiving = 0;
        if (g->open) {
            g->open = false;
            FEmit(QStringLiteral("files-close"), g->user, {{"reason", reason}});
        }
    }
    FSends.clear();
    FFetches.clear();
}

// One event per percent of the batch, so a large file does not flood the
// output; the totals are the bridge's.
void AttendantFiles::progress(Group &g, bool receive)
{
    // A send measures bytes prepared and a receive bytes complete. A total of zero counts as 100%.
    // Example: 250 of 1000 gives 25; a later call at 259 is still 25 and raises nothing.
    const TRdPFileTransferUI &ui = *g.ui;
    const qint64 done = receive ? ui.Recv_BytesComplete() : ui.Send_BytesPrepared();
    const qint64 total = receive ? ui.Recv_BytesTotal() : ui.Send_BytesTotal();
    const int pct = total > 0 ? int(std::clamp<qint64>(done * 100 / total, 0, 100)) : 100;
    int &last = receive ? g.recvPercent : g.sendPercent;
    if (pct == last)
        return;
    // The start, stop and cancel callbacks reset last to -1, so the first call for a new file
    // always reports, even at 0%.
    last = pct;
    FEmit(receive ? QStringLiteral("recv-progress") : QStringLiteral("send-progress"), g.user,
          {{"file", receive ? ui.Recv_FileName() : ui.Send_FileName()},
           {"done", double(done)},
           {"total", double(total)},
           {"percent", pct},
           {"kbit", receive ? ui.Recv_KBit() : ui.Send_KBit()},
           {"eta", receive ? ui.Recv_ETA() : ui.Send_ETA()}});
}

void AttendantFiles::setup()
{
    FModule = std::make_unique<GuestFileTransfer>();
    TRdPFileTransfer &m = *FModule;
    // Not the host. Upload and download are allowed, while browsing and uploading anywhere are
    // off, each set both plainly and through its _Super variant. The client is attached last,
    // after every callback is in place.
    m.setBeTheHost(false);
    m.setGAllowUpload(true);
    m.setGAllowUpload_Super(true);
    m.setGAllowDownload(true);
    m.setGAllowDownload_Super(true);
    m.setGAllowBrowse(false);
    m.setGAllowBrowse_Super(false);
    m.setGUploadAnywhere(false);
    m.setGUploadAnywhere_Super(false);
    m.setFileInboxPath(FInbox);
    // Makes a group for every user the module announces.
    m.OnNewUI = [this](TRdPFileTransfer *, const QString &user) { group(user); };
    m.On_FileTransOpen = [this](TRdPFileTransfer *, const QString &user) {
        group(user).open = true;
        FEmit(QStringLiteral("files-open"), user, {});
    };
    // Closing clears the open flag, the receive count and all of that customer's entries in both
    // lists, then raises files-close with the reason "closed".
    m.On_FileTransClose = [this](TRdPFileTransfer *, const QString &user) {
        Group &g = group(user);
        g.open = false;
        g.receiving = 0;
        forget(FSends, user);
        forget(FFetches, user);
        FEmit(QStringLiteral("files-close"), user, {{"reason", "closed"}});
    };
    m.On_FileSendStart = [this](TRdPFileTransfer *, const QString &user, const QString &file, const QString &folder,
                                qint64 size) {
        group(user).sendPercent = -1;
        FEmit(QStringLiteral("send-start"), user, {{"file", file}, {"folder", folder}, {"size", double(size)}});
    };
    m.On_FileSendStop = [this](TRdPFileTransfer *, const QString &user, const QString &file, const QString &folder,
                               qint64) {
        ended(FSends, user, file);
        group(user).sendPercent = -1;
        FEmit(QStringLiteral("send-done"), user, {{"file", file}, {"folder", folder}});
    };
    m.On_FileSendCancel = [this](TRdPFileTransfer *, const QString &user, const QString &file,
                                 const QString &folder, qint64 left) {
        ended(FSends, user, file);
        group(user).sendPercent = -1;
        FEmit(QStringLiteral("send-cancel"), user, {{"file", file}, {"folder", folder}, {"left", double(left)}});
    };
    // The receive count is what fetchCommand checks before it changes the inbox. Stop and cancel
    // clamp it at zero, so an unmatched stop cannot drive it negative.
    m.On_FileRecvStart = [this](TRdPFileTransfer *, const QString &user, const QString &file, const QString &,
                                qint64 size) {
        Group &g = group(user);
        ++g.receiving;
        g.recvPercent = -1;
        FEmit(QStringLiteral("recv-start"), user, {{"file", file}, {"size", double(size)}});
    };
    m.On_FileRecvStop = [this](TRdPFileTransfer *, const QString &user, const QString &file, const QString &,
                               qint64) {
        Group &g = group(user);
        g.receiving = std::max(0, g.receiving - 1);
        g.recvPercent = -1;
        ended(FFetches, user, file);
        // Reports the received item's path inside the inbox when it exists there, otherwise the
        // inbox folder itself.
        const QString here = QDir(FInbox).filePath(file);
        FEmit(QStringLiteral("recv-done"), user, {{"file", file}, {"path", QFileInfo::exists(here) ? here : FInbox}});
    };
    m.On_FileRecvCancel = [this](TRdPFileTransfer *, const QString &user, const QString &file, const QString &,
                                 qint64 left) {
        Group &g = group(user);
        g.receiving = std::max(0, g.receiving - 1);
        g.recvPercent = -1;
        ended(FFetches, user, file);
        FEmit(QStringLiteral("recv-cancel"), user, {{"file", file}, {"left", double(left)}});
    };
    m.On_FileList = [this](TRdPFileTransfer *, const QString &user, const QString &folder, TRdDataSet *data) {
        listing(user, folder, data);
    };
    m.On_CallReceived = [this](TRdPFileTransfer *, const QString &user, TRdFunctionInfo *data) {
        // The function name, or an empty name when no data came with the call.
        FEmit(QStringLiteral("call"), user, {{"function", data ? data->FunctionName() : QString()}});
    };
    m.setClient(FClient);
}

void AttendantFiles::listing(const QString &user, const QString &folder, TRdDataSet *data)
{
    // An empty folder means the answer lists drives. With no data set, an event with empty rows is
    // still raised.
    const bool drives = folder.isEmpty();
    QJsonArray rows;
    for (int i = 0; data && i < data->RowCount(); ++i) {
        data->setRow(i);
        if (drives) {
            rows.append(QJsonObject{{"drive", data->asText("drive")},
                                    {"label", data->asText("label")},
                                    {"size", double(data->asLargeInt("size"))},
                                    {"free", double(data->asLargeInt("free"))},
                                    {"type", data->asInteger("type")}});
            continue;
        }
        const int attr = data->asInteger("attr");
        // This bit of the attributes marks a folder; folders get no size field.
        const bool isFolder = attr & 0x10;
        QJsonObject e{{"name", data->asText("file")},
                      {"folder", isFolder},
                      {"time", isoTime(*data, "age")},
                      {"attr", attr}};
        if (!isFolder)
            e.insert(QStringLiteral("size"), double(data->asLargeInt("size")));
        rows.append(e);
    }
    FEmit(QStringLiteral("listing"), user,
          {{"folder", folder}, {drives ? QStringLiteral("drives") : QStringLiteral("entries"), rows}});
}

void AttendantFiles::forget(std::vector<Transfer> &list, const QString &user)
{
    // Removes every entry of the customer, compared without letter case.
    std::erase_if(list, [&](const Transfer &t) { return sameName(t.customer, user); });
}

void AttendantFiles::ended(std::vector<Transfer> &list, const QString &user, const QString &item)
{
    // Removes only the first entry matching both customer and item, so two sends of the same item
    // end one at a time.
    auto it = std::find_if(list.begin(), list.end(), [&](const Transfer &t) {
        return sameName(t.customer, user) && sameName(t.item, item);
    });
    if (it != list.end())
        list.erase(it);
}

bool AttendantFiles::execute(const Command &cmd, const QString &customer, QString &error)
{
    // An unknown customer and a closed group are both refused, and nothing is sent in either case.
    Group *g = findGroup(customer);
    if (!g || !g->open) {
        error = QStringLiteral("the file group of this customer is not open yet (wait for files-open)");
        return false;
    }
    const QString &n = cmd.name;
    // A missing argument becomes an empty string through value().
    const QString a = cmd.args.value(0), b = cmd.args.value(1);
    if (n == QLatin1String("send"))
        return sendCommand(*g, a, b, error);
    if (n == QLatin1String("fetch"))
        return fetchCommand(*g, a, b, error);
    if (n == QLatin1String("cancel"))
        return cancelCommand(customer, a, error);
    if (n == QLatin1String("ls")) {
        FModule->GetFileList(customer, a, b);
    } else if (n == QLatin1String("run")) {
        FModule->Cmd_Execute(customer, a, b);
    } else if (n == QLatin1String("del")) {
        FModule->Cmd_FileDelete(customer, a);
    } else if (n == QLatin1String("mov")) {
        FModule->Cmd_FileMove(customer, a, b);
    } else if (n == QLatin1String("ren")) {
        // A folder goes without its trailing separator, so that its parent
        // is the folder it lies in on every side.
        QString from = a;
        // Trailing separators are trimmed except on a drive root ending in ":\", and size > 1
        // keeps a lone separator. Example: "D:\Docs\Old\" becomes "D:\Docs\Old".
        while (from.size() > 1 && (from.endsWith(u'\\') || from.endsWith(u'/')) && !from.endsWith(QLatin1String(":\\")))
            from.chop(1);
        QString target = b;
        // The folder part that SplitItemName gives for the source is put directly before the new
        // name.
        if (!b.contains(u'\\') && !b.contains(u'/')) {
            // A bare name stays in the same folder.
            QString item, folder;
            TRdPFileTransfer::SplitItemName(from, item, folder);
            target = folder + b;
        }
        FModule->Cmd_FileRename(customer, from, target);
    } else if (n == QLatin1String("md")) {
        FModule->Cmd_NewFolder(customer, a);
    } else {
        error = QStringLiteral("\"%1\" is not a file command").arg(n);
        return false;
    }
    return true;
}

bool AttendantFiles::sendCommand(Group &g, const QString &path, const QString &remoteFolder, QString &error)
{
    // A folder followed by "/" stands for its contents.
    QString local = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    if (path.endsWith(u'/') && !local.endsWith(u'/'))
        local += u'/';
    std::vector<TRdPFileTransfer::TRdPSendRow> rows;
    TRdPFileTransfer::CollectFiles(local, rows);
    // Refused only when CollectFiles found nothing and the path is not a folder, so an empty
    // folder is still sent. The transfer is recorded before Send, so its events can find it in
    // FSends.
    if (rows.empty() && !QFileInfo(local).isDir()) {
        error = QStringLiteral("nothing to send: no file matches %1").arg(path);
        return false;
    }
    FSends.push_back({g.user, local, itemName(local), remoteFolder});
    FModule->Send(g.user, local, remoteFolder);
    return true;
}

bool AttendantFiles::fetchCommand(Group &g, const QString &remote, const QString &localFolder, QString &error)
{
    // An empty argument means the download folder. The absolute path is compared as text with the
    // current inbox; the same folder is always allowed.
    const QString folder = QDir(localFolder.isEmpty() ? FDownloads : localFolder).absolutePath();
    if (folder != FInbox) {
        // Received files go to one folder at a time.
        bool busy = !FFetches.empty();
        for (auto &[k, other] : FGroups)
            busy = busy || other->receiving > 0;
        if (busy) {
            error = QStringLiteral("files are arriving into %1; fetch into %2 once they are in (or cancel)")
                        .arg(FInbox, folder);
            return false;
        }
    }
    // mkpath creates missing parents. Only after it succeeds do the inbox and the module's inbox
    // path change.
    if (!QDir().mkpath(folder)) {
        error = QStringLiteral("cannot create the folder %1").arg(folder);
        return false;
    }
    FInbox = folder;
    FModule->setFileInboxPath(FInbox);
    // The full remote path is recorded as the name and its item part as the item, with no folder.
    FFetches.push_back({g.user, remote, itemName(remote), QString()});
    FModule->Fetch(g.user, remote, QString());
    return true;
}

bool AttendantFiles::cancelCommand(const QString &user, const QString &name, QString &error)
{
    // An empty name matches all of the customer's transfers. Otherwise it must equal the recorded
    // full name or the item, ignoring letter case.
    auto matches = [&](const Transfer &t) {
        return sameName(t.customer, user) && (name.isEmpty() || sameName(t.name, name) || sameName(t.item, name));
    };
    // Taken out of the lists first: cancelling raises the cancel events,
    // which look the transfers up in them.
    std::vector<Transfer> sends, fetches;
    for (auto *list : {&FSends, &FFetches}) {
        std::vector<Transfer> &out = list == &FSends ? sends : fetches;
        std::copy_if(list->begin(), list->end(), std::back_inserter(out), matches);
        std::erase_if(*list, matches);
    }
    if (sends.empty() && fetches.empty()) {
        error = name.isEmpty() ? QStringLiteral("no transfer to cancel")
                               : QStringLiteral("no transfer named %1").arg(name);
        return false;
    }
    // A send is cancelled with its recorded name and folder; a fetch with its name and no folder.
    for (const Transfer &t : sends)
        FModule->Cancel_Send(t.customer, t.name, t.folder);
    for (const Transfer &t : fetches)
        FModule->Cancel_Fetch(t.customer, t.name, QString());
    return true;
}

}  // namespace attendant
