// The attendant console in a customer's chat room and file group,
// in-process against a running suvento-gateway and a customer-side portal
// client that hosts the chat and file transfer modules as the customer's
// program does: chat both ways with typing signals, phrases and leaving;
// files and folders both ways, listings, every file command, cancelling;
// and what a customer may not do to the attendant's machine.
#include "attendant_fixture.h"
#include "module_peers.h"
#include "services/F_Funcoes_Simples.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QSet>

#include <tuple>

using namespace attendant;
using namespace attendant_test;

namespace {

const auto *env = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

QByteArray randomBytes(qsizetype n)
{
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator gen{quint32(n)};
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char(gen.bounded(256));
    return b;
}

class AttendantRooms : public AttendantFixture
{
protected:
    void SetUp() override
    {
        AttendantFixture::SetUp();
        cust = std::make_unique<Peer>(gw, Cust, CustPwd, true);
        ASSERT_TRUE(cust->start());
        run = std::make_unique<RunnerUnderTest>(settings(), RunnerOptions());
        run->runner->start();
        ASSERT_TRUE(waitEvent("login"));
        ASSERT_TRUE(waitEvent("customer-in", "customer", Cust));
    }
    void TearDown() override
    {
        run.reset();
        cust.reset();
    }

    // The first event of a kind (with a field equal to value) not taken yet.
    bool take(const QString &kind, const QString &field, const QString &value)
    {
        const QList<QJsonObject> events = run->events();
        for (int i = 0; i < events.size(); ++i) {
            const QJsonObject &o = events[i];
            if (!FTaken.contains(i) && o.value("event").toString() == kind &&
                (field.isEmpty() || o.value(field).toString() == value)) {
                FTaken.insert(i);
                return true;
            }
        }
        return false;
    }
    bool waitEvent(const QString &kind, const QString &field = QString(), const QString &value = QString())
    {
        return spinUntil([&] { return take(kind, field, value); });
    }
    QJsonObject last(const QString &kind)
    {
        const QList<QJsonObject> events = run->events();
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->value("event").toString() == kind)
                return *it;
        return {};
    }
    int count(const QString &kind, const QString &field = QString(), const QString &value = QString())
    {
        int n = 0;
        for (const QJsonObject &o : run->events())
            if (o.value("event").toString() == kind && (field.isEmpty() || o.value(field).toString() == value))
                ++n;
        return n;
    }
    QStringList names(const QJsonObject &listing)
    {
        QStringList out;
        for (const QJsonValue &v : listing.value("entries").toArray())
            out << v.toObject().value("name").toString();
        out.sort();
        return out;
    }
    void feed(const QString &line) { run->runner->feed(line); }
    // Runs a command directly; true when the console refuses it.
    bool refused(const QString &line, QString &error)
    {
        Command cmd;
        if (!parseCommandLine(line, cmd, error))
            return true;
        return !run->console.execute(cmd, error);
    }
    void join()
    {
        feed("join ABCD1234");
        ASSERT_TRUE(waitEvent("chat-open", "customer", Cust));
        ASSERT_TRUE(waitEvent("files-open", "customer", Cust));
        ASSERT_TRUE(cust->log.waitFor("chat:UserJoined " + Cust + " " + AttUser));
    }
    // What the attendant said in the customer's room, in order.
    QStringList said() const
    {
        const QString prefix = "chat:Message " + Cust + " " + AttUser + ": ";
        QStringList out;
        for (const QString &l : cust->log.linesWith(prefix))
            out << l.mid(prefix.size());
        return out;
    }
    bool customerHeard(const QString &text)
    {
        return cust->log.waitFor("chat:Message " + Cust + " " + AttUser + ": " + text);
    }
    // A message of the customer to its room, the attendant included.
    void customerSays(const QString &text) { cust->chat.Send(Cust, text); }
    // Everything the customer sent before has reached the console, and
    // everything the console sent before has reached the customer.
    void sync()
    {
        const QString mark = QStringLiteral("sync %1").arg(++FSyncs);
        customerSays(mark);
        ASSERT_TRUE(waitEvent("message", "text", mark));
        feed("say " + mark);
        ASSERT_TRUE(customerHeard(mark));
    }
    QString remote(const QString &rel) const { return cust->dir.filePath("disco/" + rel); }
    QString local(const QString &rel) const { return work.filePath("local/" + rel); }

    std::unique_ptr<Peer> cust;
    std::unique_ptr<RunnerUnderTest> run;

private:
    QSet<int> FTaken;
    int FSyncs = 0;
};

TEST_F(AttendantRooms, ChatBothWaysWithTypingSignalsPhrasesAndLeaving)
{
    QString error;
    EXPECT_TRUE(refused("say cedo demais", error));
    EXPECT_TRUE(error.contains("no customer joined")) << error.toStdString();
    join();
    feed("say Olá, em que posso ajudar?");
    ASSERT_TRUE(customerHeard("Olá, em que posso ajudar?"));

    customerSays(QString(QChar(1)));
    ASSERT_TRUE(waitEvent("typing", "state", "on"));
    customerSays("O sistema não abre.\r\nAparece um erro.");
    ASSERT_TRUE(waitEvent("message", "text", "O sistema não abre.\r\nAparece um erro."));
    const QJsonObject m = last("message");
    EXPECT_EQ(m.value("customer").toString(), Cust);
    EXPECT_EQ(m.value("user").toString(), Cust);
    EXPECT_EQ(m.value("name").toString(), "Padaria Central");
    // Our own message came back from the room's host before the customer's
    // answer, and was not shown as a message.
    EXPECT_EQ(count("message", "user", AttUser), 0);

    feed("typing on");
    feed("say Vou verificar.");
    ASSERT_TRUE(customerHeard("Vou verificar."));
    // Sending ends the typing signal first.
    EXPECT_EQ(said(),
              (QStringList{"Olá, em que posso ajudar?", QString(QChar(1)), QString(QChar(2)), "Vou verificar."}));

    // The banner, read as the customer's conversation screen reads it: the
    // text between "##", link and caption taken out of it.
    feed("phrase \"Nova versão: veja https://example.com/nova\" https://example.com/nova \"Veja\"");
    ASSERT_TRUE(spinUntil([&] { return said().size() == 5; }));
    const QString msg = said().last();
    QString inner = Texto_Entre(msg, "##", "##");
    const QString link = Texto_Entre(inner, "<link>", "</link>");
    const QString caption = Texto_Entre(inner, "<label>", "</label>");
    for (const QString &part : {link, caption, QString("<link>"), QString("</link>"), QString("<label>"), QString("</label>")})
        inner = Texto_Remover(part, inner);
    EXPECT_EQ(inner, "Nova versão: veja https://example.com/nova");
    EXPECT_EQ(link, "https://example.com/nova");
    EXPECT_EQ(caption, "Veja");

    const struct
    {
        const char *line;
        const char *error;
    } refusals[] = {
        {"phrase \"a ## b\"", "may not contain \"##\""},
        {"phrase texto '' legenda", "a caption needs a link"},
        {"phrase texto file:///etc/passwd", "http, https or mailto"},
        {"phrase texto javascript:alert(1)", "http, https or mailto"},
        {"phrase texto 'https://x/<link>'", "may not contain \"<link>\""},
        {"phrase '  '", "the phrase is empty"},
        {"join ninguem", "no visible customer"},
        {"leave ninguem", "not in a room"},
    };
    for (const auto &r : refusals) {
        EXPECT_TRUE(refused(r.line, error)) << r.line;
        EXPECT_TRUE(error.contains(QLatin1String(r.error))) << r.line << ": " << error.toStdString();
    }
    EXPECT_EQ(said().size(), 5);  // nothing more was sent

    feed("leave");
    ASSERT_TRUE(waitEvent("chat-close", "customer", Cust));
    ASSERT_TRUE(waitEvent("files-close", "customer", Cust));
    ASSERT_TRUE(cust->log.waitFor("chat:UserLeft " + Cust + " " + AttUser));
    EXPECT_TRUE(refused("say ainda aí?", error));
    EXPECT_TRUE(error.contains("no customer joined")) << error.toStdString();
}

TEST_F(AttendantRooms, TheRoomIsJoinedAgainAfterTheCustomerComesBack)
{
    join();
    // The customer's program ends and starts again: its room closes, and a
    // new join opens it once more.
    cust->client->setActive(false);
    ASSERT_TRUE(waitEvent("chat-close", "customer", Cust));
    ASSERT_TRUE(waitEvent("customer-out", "customer", Cust));
    ASSERT_TRUE(cust->start());
    ASSERT_TRUE(waitEvent("customer-in", "customer", Cust));
    QString error;
    EXPECT_TRUE(refused("say olá?", error));
    EXPECT_TRUE(error.contains("not open yet")) << error.toStdString();
    join();
    feed("say de volta");
    ASSERT_TRUE(customerHeard("de volta"));
}

// A gateway tells a listener of the customers that log in after it, not
// necessarily of those already there: one it never announced is joined by
// its full gateway name.
TEST_F(AttendantRooms, ACustomerNeverAnnouncedIsJoinedByItsFullName)
{
    const QString hidden = "USUARIO|HIDE0001|Mercado Sul|CAIXA02|";
    Peer other(gw, hidden, "Mercado Sul-#-CAIXA02", true);
    other.client->setUserVisible(false);
    ASSERT_TRUE(other.start());
    QString error;
    EXPECT_TRUE(refused("join HIDE0001", error));  // not known by its ID alone
    feed("join '" + hidden + "'");
    ASSERT_TRUE(waitEvent("chat-open", "customer", hidden));
    ASSERT_TRUE(other.log.waitFor("chat:UserJoined " + hidden + " " + AttUser));
    feed("say olá");
    ASSERT_TRUE(other.log.waitFor("chat:Message " + hidden + " " + AttUser + ": olá"));
    EXPECT_EQ(count("customer-in", "customer", hidden), 0);
    feed("leave '" + hidden.toLower() + "'");
    ASSERT_TRUE(waitEvent("chat-close", "customer", hidden));
    ASSERT_TRUE(other.log.waitFor("chat:UserLeft " + hidden + " " + AttUser));
}

TEST_F(AttendantRooms, FilesAndFoldersBothWaysListingsAndFileCommands)
{
    join();
    // To the customer: one file of three chunks, a folder with an empty
    // file, an empty folder and accented names.
    const QByteArray data = randomBytes(300000);
    writeFile(local("relatório.bin"), data);
    writeFile(local("pasta/sub/ação.txt"), "conteúdo");
    writeFile(local("pasta/vazio.txt"), QByteArray());
    QDir().mkpath(local("pasta/nada"));
    feed("send '" + local("relatório.bin") + "'");
    ASSERT_TRUE(waitEvent("send-done", "file", "relatório.bin"));
    ASSERT_FALSE(cust->log.waitPrefix("ft:RecvStop relatório.bin ").isEmpty());
    EXPECT_TRUE(readFile(cust->inbox + "/relatório.bin") == data);
    const QJsonObject start = last("send-start");
    EXPECT_EQ(start.value("size").toDouble(), 300000);
    EXPECT_EQ(last("send-progress").value("percent").toInt(), 100);
    feed("send " + local("pasta"));
    ASSERT_TRUE(waitEvent("send-done", "file", "pasta"));
    ASSERT_FALSE(cust->log.waitPrefix("ft:RecvStop pasta ").isEmpty());
    EXPECT_EQ(tree(cust->inbox + "/pasta"), (QStringList{"nada/", "sub/", "sub/ação.txt: 9", "vazio.txt: 0"}));

    // From the customer: into the download folder, then into a folder named
    // on the command.
    writeFile(remote("logs/erro.log"), "linha 1\nlinha 2\n");
    writeFile(remote("logs/antigo.txt"), "x");
    feed("fetch " + remote("logs/erro.log"));
    ASSERT_TRUE(waitEvent("recv-done", "file", "erro.log"));
    const QString downloads = settings().downloadFolder;
    EXPECT_EQ(readFile(downloads + "/erro.log"), "linha 1\nlinha 2\n");
    EXPECT_EQ(last("recv-done").value("path").toString(), downloads + "/erro.log");
    feed("fetch " + remote("logs") + " " + local("copias"));
    ASSERT_TRUE(waitEvent("recv-done", "file", "logs"));
    EXPECT_EQ(tree(local("copias")), (QStringList{"logs/", "logs/antigo.txt: 1", "logs/erro.log: 16"}));

    // Listings: a folder, with a mask, and the drives.
    feed("ls " + remote("logs"));
    ASSERT_TRUE(waitEvent("listing", "folder", remote("logs")));
    QStringList names;
    for (const QJsonValue &v : last("listing").value("entries").toArray())
        names << v.toObject().value("name").toString();
    names.sort();
    EXPECT_EQ(names, (QStringList{"antigo.txt", "erro.log"}));
    feed("ls " + remote("logs") + " *.log");
    ASSERT_TRUE(waitEvent("listing", "folder", remote("logs")));
    ASSERT_EQ(last("listing").value("entries").toArray().size(), 1);
    EXPECT_EQ(last("listing").value("entries").toArray()[0].toObject().value("size").toInt(), 16);
    feed("ls");
    ASSERT_TRUE(waitEvent("listing", "folder", ""));
    EXPECT_FALSE(last("listing").value("drives").toArray().isEmpty());

    // File commands, each allowed on the customer's side; a listing after
    // them shows they were done.
    cust->files.setGAllowFolderCreate(true);
    cust->files.setGAllowFileRename(true);
    cust->files.setGAllowFileMove(true);
    cust->files.setGAllowFileDelete(true);
    cust->files.setGAllowShellExecute(true);
    feed("md " + remote("novo/dentro"));
    feed("ren " + remote("logs/antigo.txt") + " velho.txt");
    feed("mov " + remote("logs/erro.log") + " " + remote("novo/erro.log"));
    feed("run /usr/bin/touch " + remote("novo/tocado"));
    feed("ls " + remote("logs"));
    ASSERT_TRUE(waitEvent("listing", "folder", remote("logs")));
    names.clear();
    for (const QJsonValue &v : last("listing").value("entries").toArray())
        names << v.toObject().value("name").toString();
    EXPECT_EQ(names, QStringList{"velho.txt"});
    EXPECT_TRUE(QFileInfo(remote("novo/dentro")).isDir());
    EXPECT_EQ(readFile(remote("novo/erro.log")), "linha 1\nlinha 2\n");
    EXPECT_TRUE(spinUntil([&] { return QFileInfo::exists(remote("novo/tocado")); }));
    feed("del " + remote("logs/velho.txt"));
    feed("ls " + remote("logs"));
    ASSERT_TRUE(waitEvent("listing", "folder", remote("logs")));
    EXPECT_TRUE(last("listing").value("entries").toArray().isEmpty());

    // A folder named with a trailing separator is renamed beside itself.
    cust->files.setGAllowFolderRename(true);
    feed("ren " + remote("logs") + "/ arquivo");
    feed("ls " + remote(""));
    ASSERT_TRUE(waitEvent("listing", "folder", remote("")));
    EXPECT_TRUE(QFileInfo(remote("arquivo")).isDir());
    EXPECT_FALSE(QFileInfo::exists(remote("logs")));
}

TEST_F(AttendantRooms, AFolderFetchedFromASenderThatLeavesItUnnamed)
{
    join();
    // The customer's side answers a fetch of "folder\" with an item
    // without a name, its rows the folder's contents; its own module does
    // not answer.
    cust->files.setGAllowDownload(false);
    cust->files.setGAllowDownload_Super(false);
    feed("fetch 'C:\\Sistema\\logs\\'");
    ASSERT_TRUE(cust->log.waitFor("Fields getfile file:7 to:7"));
    auto send = [&](TRdFunctionInfo *f) { cust->client->SendToUser(nullptr, AttUser, f); };
    auto *put = new TRdFunctionInfo("putfile");
    put->setAsInteger("id", 0);
    put->setAsText("path", "");
    put->setAsText("to", "");
    put->setAsLargeInt("size", 3);
    send(put);
    ASSERT_TRUE(cust->log.waitFor("Fields pfile id:11 path:7"));
    for (const auto &[file, data, stop] : {std::tuple{"um.txt", "1", false}, std::tuple{"sub\\dois.txt", "22", true}}) {
        auto *f = new TRdFunctionInfo("file");
        f->setAsText("file", file);
        f->setAsText("path", "");
        f->SetObject("data", new TRdStringValue(QByteArray(data)), false);
        f->setAsLargeInt("at", 0);
        if (stop)
            f->setAsBoolean("stop", true);
        send(f);
    }
    ASSERT_TRUE(waitEvent("recv-start", "file", "logs"));
    ASSERT_TRUE(waitEvent("recv-done", "file", "logs"));
    EXPECT_EQ(tree(settings().downloadFolder), (QStringList{"sub/", "sub/dois.txt: 2", "um.txt: 1"}));
    // The fetch is over: another may land elsewhere.
    QString error;
    EXPECT_FALSE(refused("fetch 'C:\\x.txt' " + local("outra"), error)) << error.toStdString();
}

TEST_F(AttendantRooms, CancellingASendAndAFetch)
{
    join();
    // Large enough to take many send cycles; sparse, so it costs no disk.
    const QString big = local("grande.bin");
    QDir().mkpath(QFileInfo(big).absolutePath());
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(512LL << 20));
    }
    feed("send " + big);
    ASSERT_TRUE(waitEvent("send-progress", "file", "grande.bin"));
    feed("cancel grande.bin");
    ASSERT_TRUE(waitEvent("send-cancel", "file", "grande.bin"));
    EXPECT_GT(last("send-cancel").value("left").toDouble(), 0);
    ASSERT_TRUE(spinUntil([&] { return !cust->log.linesWith("ft:RecvCancel grande.bin").isEmpty(); }));

    QFile remoteBig(remote("grande.bin"));
    QDir().mkpath(QFileInfo(remoteBig).absolutePath());
    ASSERT_TRUE(remoteBig.open(QIODevice::WriteOnly));
    ASSERT_TRUE(remoteBig.resize(512LL << 20));
    remoteBig.close();
    feed("fetch " + remote("grande.bin"));
    ASSERT_TRUE(waitEvent("recv-progress", "file", "grande.bin"));
    feed("cancel");
    ASSERT_TRUE(waitEvent("recv-cancel", "file", "grande.bin"));
    QString error;
    EXPECT_TRUE(refused("cancel", error));
    EXPECT_EQ(error, "no transfer to cancel");
}

TEST_F(AttendantRooms, ACustomerMayNotPullListOrChangeTheAttendantsFiles)
{
    join();
    const QString secret = local("segredo.txt");
    writeFile(secret, "não");
    cust->files.Fetch(AttUser, secret, QString());
    cust->files.GetFileList(AttUser, QFileInfo(secret).absolutePath(), QString());
    cust->files.Cmd_FileDelete(AttUser, secret);
    cust->files.Cmd_NewFolder(AttUser, local("criada"));
    sync();
    EXPECT_TRUE(cust->log.linesWith("ft:RecvStart").isEmpty());
    EXPECT_EQ(count("send-start"), 0);
    EXPECT_TRUE(cust->log.linesWith("fui " + AttUser + ":FileList").isEmpty());
    EXPECT_TRUE(QFile::exists(secret));
    EXPECT_FALSE(QFileInfo::exists(local("criada")));

    // What the customer sends lands in the download folder only, whatever
    // folder it names.
    writeFile(remote("recibo.txt"), "recibo");
    cust->files.Send(AttUser, remote("recibo.txt"), work.filePath("fora"));
    ASSERT_TRUE(waitEvent("recv-done", "file", "recibo.txt"));
    EXPECT_EQ(readFile(settings().downloadFolder + "/recibo.txt"), "recibo");
    EXPECT_FALSE(QFileInfo::exists(work.filePath("fora")));
}

}  // namespace
