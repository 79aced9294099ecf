// suvento-attendant as a process against a running suvento-gateway and a
// customer-side portal client hosting the modules: --help, bad options, a
// scripted session from a file and one driven line by line through
// standard input.
#include "support/DevstackProcess.h"
#include "attendant_process.h"
#include "module_peers.h"

#include <QJsonArray>

using namespace attendant;
using namespace attendant_test;

namespace {

// Registers the QCoreApplication holder once for all tests in this file.
const auto *env = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

class AttendantProgram : public AttendantFixture
{
protected:
    // Writes the script to session.txt in the work folder and returns its path; the QFile closes
    // as the function returns, before the program is started with that path.
    QString script(const QString &text)
    {
        const QString path = work.filePath(QStringLiteral("session.txt"));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(text.toUtf8());
        return path;
    }
};

// A plain test with no gateway: none of these runs logs in.
TEST(AttendantProgramHelp, DocumentsEveryCommandAndEventAndRefusesBadOptions)
{
    QProcess p;
    p.start(AttendantProcess::exe(), {"--help"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0);
    const QString help = QString::fromUtf8(p.readAllStandardOutput());
    // Every command's usage string and every event name from the program's own tables must appear
    // in the help text.
    for (const CommandDef &c : commandTable())
        EXPECT_TRUE(help.contains(QLatin1String(c.usage))) << c.usage;
    for (const EventKind &k : eventKinds())
        EXPECT_TRUE(help.contains(QLatin1String(k.name))) << k.name;
    EXPECT_TRUE(help.contains("Exit status"));

    // A password given as an option is refused with the usage status; AttendantProcess passes it
    // through the environment instead.
    p.start(AttendantProcess::exe(), {"--user", "a", "--password", "segredo"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), ExitUsage);
    EXPECT_TRUE(p.readAllStandardError().contains("not accepted on the command line"));

    // The window needs a display; the console alone does not.
    QProcessEnvironment headless = QProcessEnvironment::systemEnvironment();
    // With DISPLAY and QT_QPA_PLATFORM removed, --view is refused with the usage status.
    headless.remove(QStringLiteral("DISPLAY"));
    headless.remove(QStringLiteral("QT_QPA_PLATFORM"));
    p.setProcessEnvironment(headless);
    p.start(AttendantProcess::exe(), {"--user", "a", "--no-encryption", "--view"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), ExitUsage);
    EXPECT_TRUE(p.readAllStandardError().contains("--view needs a display"));
    EXPECT_TRUE(help.contains("--view"));
    // Without --view it runs (here: finds no gateway and ends with status 3).
    p.start(AttendantProcess::exe(), {"--user", "a", "--no-encryption", "--gateway", "127.0.0.1:1",
                                      "--password-file", "/dev/null", "--connect-timeout", "2", "--json"});
    // Standard input is closed so the program cannot sit waiting for command lines; the empty
    // password file and the 2-second connect timeout keep the failed connection short.
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), ExitRefused) << p.readAllStandardError().toStdString();
}

TEST_F(AttendantProgram, ScriptedSessionWithACustomerHostingTheModules)
{
    Peer cust(gw, Cust, CustPwd, true);
    // The customer answers the greeting.
    auto logMessage = cust.chat.On_ChatMessage;
    // The earlier handler is still called first, so whatever it did with each message still
    // happens; only the attendant's greeting gets an answer.
    cust.chat.On_ChatMessage = [&](TRdPChat *m, const QString &room, const QString &user, const QString &msg) {
        logMessage(m, room, user, msg);
        if (user == AttUser && msg.startsWith("Olá"))
            cust.chat.Send(Cust, "Bom dia, o sistema não abre.");
    };
    // disk is a folder on the customer's side; the script fetches erro.log from it and sends
    // correcao.txt to the customer.
    const QString disk = cust.dir.filePath("disco");
    writeFile(disk + "/logs/erro.log", "falha ao abrir\n");
    writeFile(work.filePath("correcao.txt"), "passo 1\n");
    const QString downloads = settings().downloadFolder;

    AttendantProcess att;
    att.start(settings(),
              {"--script", script("# the customer arrives after the login\n"
                                  "wait customer-in *ABCD1234* 30\n"
                                  "users\n"
                                  "help join\n"
                                  "join ABCD1234\n"
                                  "wait chat-open * 30\n"
                                  "wait files-open * 30\n"
                                  "say Olá, em que posso ajudar?\n"
                                  "wait message 'Bom dia*' 30\n"
                                  "typing on\n"
                                  "phrase 'Há uma atualização' https://example.com/atualizacao\n"
                                  "ls '" + disk + "/logs'\n"
                                  "wait listing * 30\n"
                                  "fetch '" + disk + "/logs/erro.log'\n"
                                  "wait recv-done erro.log 30\n"
                                  "send '" + work.filePath("correcao.txt") + "'\n"
                                  "wait send-done correcao.txt 30\n"
                                  "leave\n"
                                  "wait chat-close * 30\n")},
              work);
    // The customer logs in only after the attendant's login event, so it arrives as a customer
    // logging in later, which the script's first wait needs.
    ASSERT_TRUE(att.waitFor("login")) << att.errors().toStdString();
    ASSERT_TRUE(cust.start());
    EXPECT_EQ(att.finish(), ExitOk) << att.errors().toStdString();
    QStringList kinds = att.kinds();
    // Progress events are dropped, leaving the fixed sequence of steps to compare; leaving closes
    // both the chat and the file group before the logout.
    kinds.removeAll("send-progress");
    kinds.removeAll("recv-progress");
    EXPECT_EQ(kinds, (QStringList{"login", "customer-in", "users", "help", "chat-open", "files-open", "message",
                                  "listing", "recv-start", "recv-done", "send-start", "send-done", "chat-close",
                                  "files-close", "logout"}));
    const QJsonObject *users = att.find("users");
    ASSERT_EQ(users->value("count").toInt(), 1);
    EXPECT_EQ(users->value("customers").toArray()[0].toObject().value("customer").toString(), Cust);
    EXPECT_EQ(att.find("message")->value("text").toString(), "Bom dia, o sistema não abre.");
    EXPECT_EQ(att.find("listing")->value("entries").toArray()[0].toObject().value("name").toString(), "erro.log");
    EXPECT_EQ(readFile(downloads + "/erro.log"), "falha ao abrir\n");
    // The customer's log must show the receive of correcao.txt stopping before its inbox copy is
    // read.
    ASSERT_FALSE(cust.log.waitPrefix("ft:RecvStop correcao.txt ").isEmpty());
    EXPECT_EQ(readFile(cust.inbox + "/correcao.txt"), "passo 1\n");
    QStringList said;
    for (const QString &l : cust.log.linesWith("chat:Message " + Cust + " " + AttUser + ": "))
        said << l.section(": ", 1);
    // In the room the customer sees the greeting, the QChar(1) that typing on sends, the phrase
    // wrapped in ## with its link in link tags, then QChar(2) after the phrase.
    EXPECT_EQ(said, (QStringList{"Olá, em que posso ajudar?", QString(QChar(1)),
                                 "##<link>https://example.com/atualizacao</link>Há uma atualização##",
                                 QString(QChar(2))}));
    // Every line the program printed on standard output must have parsed as JSON.
    EXPECT_TRUE(att.notJson().isEmpty()) << att.notJson().join('\n').toStdString();
}

TEST_F(AttendantProgram, LinesOnStandardInputAndAWaitThatRunsOut)
{
    AttendantProcess att;
    // A half-second wait timeout makes the wait for a message that never comes fail; the users
    // line after it is never run.
    att.start(settings(), {"--timeout", "0.5"}, work);
    att.write("users");
    ASSERT_TRUE(att.waitFor("users")) << att.errors().toStdString();
    att.write("wait message");
    att.write("users");
    EXPECT_EQ(att.finish(), ExitWaitTimeout);
    EXPECT_EQ(att.kinds(), (QStringList{"login", "users", "failed", "logout"}));
    // The failed event names the command with its missing pattern filled in as '*'.
    EXPECT_EQ(att.find("failed")->value("command").toString(), "wait message *");
}

TEST_F(AttendantProgram, ABadScriptLineEndsTheRunBeforeTheLogin)
{
    AttendantProcess att;
    att.start(settings(), {"--script", script("users\nsay \"unterminated\n")}, work);
    EXPECT_EQ(att.finish(), ExitUsage);
    EXPECT_EQ(att.kinds(), QStringList{"failed"});
    EXPECT_TRUE(att.find("failed")->value("message").toString().startsWith("line 2: unterminated quote"));
}

TEST_F(AttendantProgram, SigtermLogsOutFirst)
{
    AttendantProcess att;
    att.start(settings(), {}, work);
    ASSERT_TRUE(att.waitFor("login")) << att.errors().toStdString();
    // QProcess::terminate sends SIGTERM; the expected status is 128 plus its number 15, reached
    // after the program logged out, as its last event and the gateway's access log show.
    att.process().terminate();
    EXPECT_EQ(att.finish(), 128 + 15);
    EXPECT_EQ(att.kinds().last(), "logout");
    EXPECT_TRUE(spinUntil([&] { return gw.accessLog().contains("logout user=Atendente reason=logout"); }));
}

// A gateway that speaks TLS: with its CA file the console logs in; with
// another CA it never gets in and says why.
class AttendantProgramTls : public AttendantFixture
{
protected:
    // Two CAs are made and the gateway serves a certificate from the first; its arguments must be
    // set before the base SetUp, which starts the gateway.
    void SetUp() override
    {
        ca = testsupport::DevstackProcess::makeCa(work.filePath("ca"));
        otherCa = testsupport::DevstackProcess::makeCa(work.filePath("other"));
        gw.setExtraArgs({"--cert", ca.serverCert, "--key", ca.serverKey});
        AttendantFixture::SetUp();
    }
    testsupport::DevstackProcess::Ca ca, otherCa;
};

TEST_F(AttendantProgramTls, LogsInWithTheGatewaysCaAndNotWithAnother)
{
    AttendantProcess good;
    good.start(settings(), {"--ca-file", ca.caFile}, work);
    good.write("users");
    // Closing input lets the program end after its single command.
    good.closeInput();
    EXPECT_EQ(good.finish(), ExitOk) << good.errors().toStdString();
    EXPECT_EQ(good.kinds(), (QStringList{"login", "users", "logout"}));

    AttendantProcess bad;
    // With the other CA the login never succeeds; the first event must be an error whose detail
    // mentions the certificate, and the run ends refused.
    bad.start(settings(), {"--ca-file", otherCa.caFile, "--login-timeout", "30"}, work);
    bad.write("users");
    bad.closeInput();
    EXPECT_EQ(bad.finish(), ExitRefused) << bad.errors().toStdString();
    ASSERT_FALSE(bad.events().isEmpty());
    EXPECT_EQ(bad.events()[0].value("event").toString(), "error");
    EXPECT_EQ(bad.events()[0].value("message").toString(), "Unable to connect to the Gateway.");
    EXPECT_TRUE(bad.events()[0].value("detail").toString().contains("certificate"))
        << bad.events()[0].value("detail").toString().toStdString();
}

}  // namespace
