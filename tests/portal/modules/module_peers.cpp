/*
 * Builds the test peers that talk to a gateway process on loopback: each Peer sets up a portal
 * HTTP client with forced data encryption, a PeerLog recorder and chat and file transfer modules,
 * with the customer hosting both modules and each attendant joining them. The watch functions turn
 * every module and bridge callback into one text line in the owning peer's log, so tests wait on
 * exact lines. PeerLog also logs the field layout of file messages and answers "ping" with "pong",
 * which roundTrip uses as a barrier. The free helpers join an attendant to a customer's chat or
 * file group and read and write files on disk for the transfer tests.
 */
#include "module_peers.h"

#include "platform/Files.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

// Login names and passwords used by customer() and attendant(); the attendant accounts are
// registered with the gateway in ModulesGateway::SetUp.
const QString Cust = "USUARIO|ABCD1234|Padaria Central|CAIXA01|";
const QString CustPwd = "Padaria Central-#-CAIXA01";
const QString Att = "Atendente";
const QString Att2 = "Supervisora";
const QString AttPwd = "senha-forte";

namespace {

class AppEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // These are static because QCoreApplication keeps references to argc and argv for as long
        // as it lives, so they must outlive the app object.
        static int argc = 1;
        static char name[] = "portal_modules_test";
        static char *argv[] = {name, nullptr};
        // An application is created only when none exists yet; TearDown then destroys only the one
        // made here, after all tests have run.
        if (!QCoreApplication::instance())
            app = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override { app.reset(); }
    std::unique_ptr<QCoreApplication> app;
};
// Registered during static initialization so the application exists before any test; gtest takes
// ownership of the environment.
const auto *env = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// Short form for the numbers embedded in log lines.
QString n(qint64 v)
{
    return QString::number(v);
}

void watchChatUI(TRdPChatUI &ui, PeerLog &log)
{
    // Lines read "cui <bridge user name>:<event>", for example "cui X:Open" for a bridge named X;
    // joinChat waits for exactly this form.
    const QString tag = "cui " + ui.UserName() + ":";
    auto plain = [&log, tag](const char *what) {
        // The callbacks capture log by reference, so the log must outlive the bridge; Peer's
        // destructor drops its bridges before the log goes away.
        return [&log, tag, what](TRdPChatUI *) { log.add(tag + what); };
    };
    ui.OnInit = plain("Init");
    ui.OnOpen = plain("Open");
    ui.OnClose = plain("Close");
    ui.OnError = plain("Error");
    ui.OnLogOut = plain("LogOut");
    ui.OnUserJoined = [&log, tag](TRdPChatUI *s) { log.add(tag + "UserJoined " + s->Recv_User()); };
    ui.OnUserLeft = [&log, tag](TRdPChatUI *s) { log.add(tag + "UserLeft " + s->Recv_User()); };
    ui.OnMessage = [&log, tag](TRdPChatUI *s) { log.add(tag + "Message " + s->Recv_User() + ": " + s->Recv_Message()); };
}

void watchFileUI(TRdPFileTransferUI &ui, PeerLog &log)
{
    // File bridge lines read "fui <bridge user name>:<event>"; the send and receive forms add the
    // file name and progress counters so tests can check progress values.
    const QString tag = "fui " + ui.UserName() + ":";
    auto plain = [&log, tag](const char *what) {
        return [&log, tag, what](TRdPFileTransferUI *) { log.add(tag + what); };
    };
    auto send = [&log, tag](const char *what) {
        return [&log, tag, what](TRdPFileTransferUI *s) {
            log.add(tag + what + " " + s->Send_FileName() + " out=" + n(s->Send_FileOut()) + "/" +
                    n(s->Send_FileSize()) + " prepared=" + n(s->Send_BytesPrepared()) + "/" +
                    n(s->Send_BytesTotal()) + " count=" + n(s->Send_FileCount()));
        };
    };
    auto recv = [&log, tag](const char *what) {
        return [&log, tag, what](TRdPFileTransferUI *s) {
            log.add(tag + what + " " + s->Recv_FileName() + " in=" + n(s->Recv_FileIn()) + "/" +
                    n(s->Recv_FileSize()) + " complete=" + n(s->Recv_BytesComplete()) + "/" +
                    n(s->Recv_BytesTotal()) + " count=" + n(s->Recv_FileCount()));
        };
    };
    ui.OnInit = plain("Init");
    ui.OnOpen = plain("Open");
    ui.OnClose = plain("Close");
    ui.OnError = plain("Error");
    ui.OnLogOut = plain("LogOut");
    ui.OnSendStart = send("SendStart");
    ui.OnSend = send("Send");
    ui.OnSendUpdate = send("SendUpdate");
    ui.OnSendStop = send("SendStop");
    ui.OnSendCancel = send("SendCancel");
    ui.OnRecvStart = recv("RecvStart");
    ui.OnRecv = recv("Recv");
    ui.OnRecvStop = recv("RecvStop");
    ui.OnRecvCancel = recv("RecvCancel");
    ui.OnCallReceived = [&log, tag](TRdPFileTransferUI *s) {
        log.add(tag + "Call " + (s->Params() ? s->Params()->FunctionName() : QString("<none>")));
    };
    ui.OnFileList = [&log, tag](TRdPFileTransferUI *s) {
        QStringList names;
        TRdDataSet *d = s->FolderData();
        // A null FolderData gives an empty list "[]" rather than a crash.
        for (int i = 0; d && i < d->RowCount(); ++i) {
            d->setRow(i);
            // Rows that have a "drive" field are logged by drive name and the rest by file name,
            // so one handler covers drive lists and folder lists.
            names << d->asText(d->FieldIndex("drive") >= 0 ? "drive" : "file");
        }
        // Sorted so the line does not depend on the order in which rows arrive.
        names.sort();
        log.add(tag + "FileList " + s->FolderName() + " [" + names.join(",") + "]");
    };
}

void watchModules(Peer &p)
{
    PeerLog &log = p.log;
    auto room = [&log](const char *what) {
        // Host-side chat events are logged as "chat:<event> <room>", with the user and message
        // appended where the event has them.
        return [&log, what](TRdPChat *, const QString &r) { log.add(QString("chat:") + what + " " + r); };
    };
    p.chat.On_ChatInit = room("Init");
    p.chat.On_ChatOpen = room("Open");
    p.chat.On_ChatClose = room("Close");
    p.chat.On_ChatUserJoined = [&log](TRdPChat *, const QString &r, const QString &u) {
        log.add("chat:UserJoined " + r + " " + u);
    };
    p.chat.On_ChatUserLeft = [&log](TRdPChat *, const QString &r, const QString &u) {
        log.add("chat:UserLeft " + r + " " + u);
    };
    p.chat.On_ChatMessage = [&log](TRdPChat *, const QString &r, const QString &u, const QString &m) {
        log.add("chat:Message " + r + " " + u + ": " + m);
    };
    p.chat.OnUserJoined = [&log](TRdPModule *, const QString &u) { log.add("chat:Joined " + u); };
    p.chat.OnUserLeft = [&log](TRdPModule *, const QString &u) { log.add("chat:Left " + u); };
    // A joining user makes the host create its own bridge through Peer::chatUI, named after the
    // room; this is the bridge whose "UserJoined" line joinChat waits for on the customer.
    p.chat.OnNewUI = [&p](TRdPChat *, const QString &r) { p.chatUI(r); };

    auto user = [&log](const char *what) {
        return [&log, what](TRdPFileTransfer *, const QString &u) { log.add(QString("ft:") + what + " " + u); };
    };
    auto file = [&log](const char *what) {
        return [&log, what](TRdPFileTransfer *, const QString &, const QString &f, const QString &path, qint64 size) {
            log.add(QString("ft:") + what + " " + f + " [" + path + "] " + n(size));
        };
    };
    p.files.On_FileTransInit = user("Init");
    p.files.On_FileTransOpen = user("Open");
    p.files.On_FileTransClose = user("Close");
    p.files.On_FileSendStart = file("SendStart");
    p.files.On_FileSend = file("Send");
    p.files.On_FileSendStop = file("SendStop");
    p.files.On_FileSendCancel = file("SendCancel");
    p.files.On_FileRecvStart = file("RecvStart");
    p.files.On_FileRecv = file("Recv");
    p.files.On_FileRecvStop = file("RecvStop");
    p.files.On_FileRecvCancel = file("RecvCancel");
    // Here the new bridge is named after the remote user, which is why joinFiles waits for "fui
    // <attendant>:Open" on the customer side.
    p.files.OnNewUI = [&p](TRdPFileTransfer *, const QString &u) { p.fileUI(u); };
}

}  // namespace

void PeerLog::Notify_DataFromUser(TRdDataClient *Sender, const QString &User, TRdFunctionInfo *Data)
{
    // The base recorder runs first, so the data line is logged before the layout line below.
    RecordingModule::Notify_DataFromUser(Sender, User, Data);
    // The layout of every received file message: its fields in order, each
    // with its value type.
    static const QStringList fileFunctions = {"files", "putfile", "pfile", "getfile", "file", "filecmd"};
    if (fileFunctions.contains(Data->FunctionName())) {
        QString layout = "Fields " + Data->FunctionName();
        for (int i = 0; i < Data->FieldCount(); ++i)
            layout += " " + Data->FieldName(i) + ":" + QString::number(int(Data->GetValueType(Data->FieldName(i))));
        add(layout);
    }
    // The pong goes back through the same client to the sender and carries the same "t" value, so
    // the asking peer can match it with its own ping.
    if (Data->FunctionName() == "ping" && Client()) {
        auto *f = new TRdFunctionInfo("pong");
        f->setAsText("t", Data->asText("t"));
        Client()->SendToUser(Sender, User, f);
    }
}

QStringList PeerLog::linesWith(const QString &prefix) const
{
    QStringList out;
    // lines() gives a snapshot, so matching lines keep the order in which they were logged.
    for (const QString &l : lines())
        if (l.startsWith(prefix))
            out << l;
    return out;
}

bool PeerLog::waitCount(const QString &line, int n, int ms) const
{
    // Passes once the line occurs at least n times, so extra occurrences also count as success.
    return testsupport::waitUntil([&] { return count(line) >= n; }, ms);
}

QString PeerLog::waitPrefix(const QString &prefix, int ms) const
{
    QString first;
    // Returns the earliest matching line, or an empty string if the time runs out.
    testsupport::waitUntil(
        [&] {
            const QStringList found = linesWith(prefix);
            if (!found.isEmpty())
                first = found.front();
            return !found.isEmpty();
        },
        ms);
    return first;
}

Peer::Peer(GatewayProcess &gw, const QString &u, const QString &pwd, bool customer) : user(u)
{
    // The client already exists from its member initializer; every setting here is made before
    // start() activates it.
    TRdHttpPortalClient &c = *client;
    c.setAutoSyncEvents(true);
    c.setMultiThreaded(true);
    c.setGateAddr("127.0.0.1");
    c.setGatePort(QString::number(gw.port()));
    c.setGate_Timeout(10);
    c.setDataEncrypt(16);
    // Encryption is forced with the gateway's data key, so both sides of each test use the
    // encrypted path.
    c.setDataForceEncrypt(true);
    c.setDataSecureKey(GatewayProcess::DataKey);
    c.setLoginUserName(u);
    c.setLoginPassword(pwd);
    // Only the customer is visible to others; only attendants are notified about users.
    c.setUserVisible(customer);
    c.setUserNotify(!customer);
    // The log needs the client to send its pong replies.
    log.setClient(&c);
    log.watch(c);
    chat.setClient(&c);
    files.setClient(&c);
    chat.setBeTheHost(customer);
    files.setBeTheHost(customer);
    // Each peer gets its own inbox under its temporary directory, so files received by different
    // peers never mix.
    inbox = dir.filePath("inbox");
    files.setFileInboxPath(inbox);
    // Hooks go in last, after the modules are linked to the client and configured.
    watchModules(*this);
}

Peer::~Peer()
{
    // The connections stop first: no event is then on its way to a bridge.
    client.reset();
    // Without the explicit reset, members would be destroyed in reverse order: the bridges would
    // go first while the client could still deliver events to them.
    chatUIs.clear();
    fileUIs.clear();
}

bool Peer::start()
{
    client->setActive(true);
    // Activation is asynchronous; success means the "ev:Start" line showed up in the log.
    return log.waitFor("ev:Start");
}

bool Peer::roundTrip(const QString &to, int ms)
{
    // A new counter value for each ping makes the wait match this ping's pong and not an earlier
    // one.
    const QString t = QString::number(++pings);
    auto *f = new TRdFunctionInfo("ping");
    f->setAsText("t", t);
    // Sender is null here, so the message goes through the client directly to the named user.
    client->SendToUser(nullptr, to, f);
    return log.waitFor("Data " + to + " pong " + t, ms);
}

TRdPChatUI &Peer::chatUI(const QString &room)
{
    auto ui = std::make_unique<TRdPChatUI>();
    ui->setUserName(room);
    // The hooks are in place before the bridge is linked, so any event it raises while linking is
    // logged.
    watchChatUI(*ui, log);
    ui->setModule(&chat);
    chatUIs.push_back(std::move(ui));
    // The reference stays valid as the vector grows, because only the unique_ptrs move and the
    // bridge itself stays put.
    return *chatUIs.back();
}

TRdPFileTransferUI &Peer::fileUI(const QString &u)
{
    auto ui = std::make_unique<TRdPFileTransferUI>();
    ui->setUserName(u);
    watchFileUI(*ui, log);
    ui->setModule(&files);
    fileUIs.push_back(std::move(ui));
    return *fileUIs.back();
}

void ModulesGateway::SetUp()
{
    // A failed ASSERT ends SetUp early, and gtest then skips the test body.
    ASSERT_TRUE(gw.addAccount(Att, AttPwd));
    ASSERT_TRUE(gw.addAccount(Att2, AttPwd));
    ASSERT_TRUE(gw.start());
}

std::unique_ptr<Peer> ModulesGateway::customer()
{
    return std::make_unique<Peer>(gw, Cust, CustPwd, true);
}

std::unique_ptr<Peer> ModulesGateway::attendant(const QString &name)
{
    return std::make_unique<Peer>(gw, name, AttPwd, false);
}

void joinChat(Peer &cust, Peer &att)
{
    TRdPChatUI &ui = att.chatUI(cust.user);
    ui.setActive(true);
    // A failed ASSERT returns only from this helper; the calling test keeps running unless it
    // checks for a fatal failure.
    ASSERT_TRUE(att.log.waitFor("cui " + cust.user + ":Open"));
    // On the customer, the bridge that OnNewUI created is named after the room, which is the
    // customer's own user name.
    ASSERT_TRUE(cust.log.waitFor("cui " + cust.user + ":UserJoined " + att.user));
}

void joinFiles(Peer &cust, Peer &att)
{
    TRdPFileTransferUI &ui = att.fileUI(cust.user);
    ui.setActive(true);
    ASSERT_TRUE(att.log.waitFor("fui " + cust.user + ":Open"));
    // On the customer, the file bridge is named after the attendant, as created by OnNewUI in
    // watchModules.
    ASSERT_TRUE(cust.log.waitFor("fui " + att.user + ":Open"));
}

QString wire(const QString &native)
{
    return platform::wirePath(native);
}

void writeFile(const QString &path, const QByteArray &data)
{
    // Parent folders are created first, so nested paths in transfer tests can be written directly.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(data), data.size());
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // A marker value instead of empty bytes, so a missing file does not compare equal to an empty
    // one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QStringList tree(const QString &root)
{
    QStringList out;
    // Walks all levels, including hidden entries, but never the "." and ".." entries.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        it.next();
        const QFileInfo fi = it.fileInfo();
        const QString rel = base.relativeFilePath(fi.filePath());
        // For example, a root holding sub/a.txt of 3 bytes gives "sub/" and "sub/a.txt: 3".
        out << (fi.isDir() ? rel + "/" : rel + ": " + QString::number(fi.size()));
    }
    // Sorted because the directory iterator gives no fixed order.
    out.sort();
    return out;
}
