// The attendant console's command reader, script reader, wait arguments,
// event patterns and program options.
#include "attendant/AttendantCommands.h"
#include "attendant/AttendantEvents.h"
#include "attendant/AttendantOptions.h"

#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace attendant;

namespace {

// One row of the command-line table. `line` is the raw input, `name` the expected command and
// `args` the expected arguments after quoting is resolved.
struct LineCase
{
    const char *line;
    const char *name;  // "" = no command; nullptr = refused
    QStringList args;
    const char *error = "";  // part of the message when refused
};

class AttendantCommandLine : public ::testing::TestWithParam<LineCase>
{
};

// A refusal must also leave `cmd.name` empty, so a caller cannot act on a half-read command.
TEST_P(AttendantCommandLine, ReadsAsExpected)
{
    const LineCase &c = GetParam();
    Command cmd;
    QString error;
    const bool ok = parseCommandLine(QString::fromUtf8(c.line), cmd, error);
    if (!c.name) {
        EXPECT_FALSE(ok) << c.line;
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.error))) << error.toStdString();
        EXPECT_TRUE(cmd.name.isEmpty());
        return;
    }
    // Blank and comment lines come back ok with an empty name. That is how "no command" differs
    // from a refusal.
    ASSERT_TRUE(ok) << c.line << ": " << error.toStdString();
    EXPECT_EQ(cmd.name, QString::fromUtf8(c.name));
    EXPECT_EQ(cmd.args, c.args) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AttendantCommandLine,
    ::testing::Values(
        LineCase{"", "", {}}, LineCase{"   \t ", "", {}}, LineCase{"# a comment", "", {}},
        LineCase{"  # indented comment", "", {}},
        LineCase{"users", "users", {}}, LineCase{"USERS", "users", {}},
        LineCase{"join ABCD1234", "join", {"ABCD1234"}},
        LineCase{"join 'USUARIO|ABCD1234|Padaria Central|CAIXA01|'", "join", {"USUARIO|ABCD1234|Padaria Central|CAIXA01|"}},
        // say keeps the rest of the line as it stands, blanks and quotes inside
        LineCase{"say  Bom dia, tudo bem?  ", "say", {"Bom dia, tudo bem?"}},
        LineCase{"say it's \"quoted\" inside", "say", {"it's \"quoted\" inside"}},
        LineCase{"say \"two\\nlines\"", "say", {"two\r\nlines"}},
        LineCase{"say \"a\" b", nullptr, {}, "usage: say"},
        LineCase{"say", nullptr, {}, "usage: say TEXT"},
        // Windows paths: backslashes stay in unquoted and single-quoted words
        LineCase{"send C:\\dir\\file.txt", "send", {"C:\\dir\\file.txt"}},
        LineCase{"fetch 'C:\\Meus Arquivos\\novo.txt' /tmp/x", "fetch", {"C:\\Meus Arquivos\\novo.txt", "/tmp/x"}},
        LineCase{"ls \"C:\\new folder\\\\\"", "ls", {"C:\r\new folder\\"}},
        LineCase{"ls 'C:\\pasta\\'", "ls", {"C:\\pasta\\"}},
        LineCase{"ls", "ls", {}}, LineCase{"ls ''", "ls", {""}},
        LineCase{"ls C:\\ *.txt", "ls", {"C:\\", "*.txt"}},
        LineCase{"phrase \"Nova versão\" https://ex.com/x \"Veja\"", "phrase", {"Nova versão", "https://ex.com/x", "Veja"}},
        LineCase{"mov a'b c'd e", "mov", {"ab cd", "e"}},
        LineCase{"typing on", "typing", {"on"}},
        LineCase{"typing maybe", nullptr, {}, "typing on|off"},
        LineCase{"wait message", "wait", {"message"}},
        LineCase{"wait message 'ol*' 2.5", "wait", {"message", "ol*", "2.5"}},
        LineCase{"wait message * 10s", "wait", {"message", "*", "10s"}},
        LineCase{"wait nothing", nullptr, {}, "unknown event"},
        LineCase{"wait message * 0", nullptr, {}, "invalid timeout"},
        LineCase{"wait message * -1", nullptr, {}, "invalid timeout"},
        LineCase{"wait message * nan", nullptr, {}, "invalid timeout"},
        LineCase{"wait message * 99999999", nullptr, {}, "invalid timeout"},
        LineCase{"wait message [abc", nullptr, {}, "invalid pattern"},
        LineCase{"frobnicate x", nullptr, {}, "unknown command"},
        LineCase{"join", nullptr, {}, "usage: join CUSTOMER"},
        LineCase{"join a b", nullptr, {}, "usage: join CUSTOMER"},
        LineCase{"mov only", nullptr, {}, "usage: mov"},
        LineCase{"quit now", nullptr, {}, "usage: quit"},
        LineCase{"send 'unterminated", nullptr, {}, "unterminated quote"},
        LineCase{"send \"unterminated\\\"", nullptr, {}, "unterminated quote"},
        LineCase{"say bell\x07", nullptr, {}, "control character U+0007"},
        LineCase{"say nul\x01", nullptr, {}, "control character U+0001"}));

// "say " plus MaxLineLength - 4 characters is exactly MaxLineLength long and passes, while four
// more fail, so the limit is inclusive. NUL is reported as U+0000 like any other control
// character.
TEST(AttendantCommandLine, RefusesOverLongLinesAndNulCharacters)
{
    Command cmd;
    QString error;
    EXPECT_FALSE(parseCommandLine(QStringLiteral("say ") + QString(MaxLineLength, u'x'), cmd, error));
    EXPECT_TRUE(error.contains("too long"));
    EXPECT_TRUE(parseCommandLine(QStringLiteral("say ") + QString(MaxLineLength - 4, u'x'), cmd, error));
    EXPECT_FALSE(parseCommandLine(QStringLiteral("say a") + QChar(0) + QStringLiteral("b"), cmd, error));
    EXPECT_TRUE(error.contains("U+0000"));
}

TEST(AttendantScript, KeepsLineNumbersAndStopsAtTheFirstBadLine)
{
    std::vector<Command> cmds;
    QString error;
    ASSERT_TRUE(parseScript("# start\r\nusers\r\n\r\njoin 1\nsay olá\n", cmds, error)) << error.toStdString();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].line, 2);
    EXPECT_EQ(cmds[1].name, "join");
    EXPECT_EQ(cmds[1].line, 4);
    EXPECT_EQ(cmds[2].args, QStringList{"olá"});

    // The error carries the failing line's number. `cmds`, filled by the first call, comes back
    // empty, so a bad script yields no commands at all.
    EXPECT_FALSE(parseScript("users\njoin 1\nwait mesage\nsay x\n", cmds, error));
    EXPECT_TRUE(error.startsWith("line 3: unknown event")) << error.toStdString();
    EXPECT_TRUE(cmds.empty());
}

// Every usage string from commandTable must appear in the full help. Lookup by name ignores case,
// and an unknown name gives empty help.
TEST(AttendantScript, HelpNamesEveryCommand)
{
    const QString help = commandHelp();
    for (const CommandDef &c : commandTable())
        EXPECT_TRUE(help.contains(QLatin1String(c.usage))) << c.name;
    EXPECT_TRUE(commandHelp("nope").isEmpty());
    EXPECT_TRUE(commandHelp("SAY").contains("say TEXT"));
    const QString all = programHelp();
    // programHelp lists each event kind in the form "  name  [subject".
    for (const EventKind &k : eventKinds())
        EXPECT_TRUE(all.contains(QStringLiteral("  %1  [subject").arg(QLatin1String(k.name)))) << k.name;
}

// Without a pattern or timeout a wait gets "*" and 0. The event name is lowercased, and a trailing
// "s" on the timeout is accepted.
TEST(AttendantWaitSpec, DefaultsAndValues)
{
    Command cmd;
    QString error;
    WaitSpec w;
    ASSERT_TRUE(parseCommandLine("wait Message", cmd, error));
    ASSERT_TRUE(readWaitSpec(cmd, w, error));
    EXPECT_EQ(w.event, "message");
    EXPECT_EQ(w.pattern, "*");
    EXPECT_EQ(w.timeoutSec, 0);
    ASSERT_TRUE(parseCommandLine("wait recv-done 'a b*' 1.5s", cmd, error));
    ASSERT_TRUE(readWaitSpec(cmd, w, error));
    EXPECT_EQ(w.pattern, "a b*");
    EXPECT_DOUBLE_EQ(w.timeoutSec, 1.5);
}

// One row of the pattern table: the pattern, the subject it is tested against and whether it
// should match.
struct PatternCase
{
    const char *pattern;
    const char *subject;
    bool match;
};

class AttendantPattern : public ::testing::TestWithParam<PatternCase>
{
};

TEST_P(AttendantPattern, MatchesWholeSubjects)
{
    const PatternCase &c = GetParam();
    EXPECT_EQ(matchPattern(QString::fromUtf8(c.pattern), QString::fromUtf8(c.subject)), c.match)
        << c.pattern << " / " << c.subject;
}

// Matching ignores case, including "olá" against "OLÁ", and must cover the whole subject, so "ol"
// misses "olá". * also spans slashes, backslashes and CR LF, and ? is exactly one character. [..]
// is a class, negated by !. Regex syntax is literal, so "(.*)" matches only itself, and an
// unclosed class like "[abc" matches nothing instead of raising an error.
INSTANTIATE_TEST_SUITE_P(
    Table, AttendantPattern,
    ::testing::Values(PatternCase{"*", "", true}, PatternCase{"*", "anything / at all", true},
                      PatternCase{"olá", "OLÁ", true}, PatternCase{"ol", "olá", false},
                      PatternCase{"*DEMO0001*", "USUARIO|DEMO0001|Padaria|CAIXA|", true},
                      PatternCase{"*/docs/*", "https://x/docs/a", true},
                      PatternCase{"C:\\*\\a.txt", "C:\\x\\y\\a.txt", true},
                      PatternCase{"a?c", "abc", true}, PatternCase{"a?c", "ac", false},
                      PatternCase{"[ab]x", "bx", true}, PatternCase{"[!ab]x", "bx", false},
                      PatternCase{"(.*)", "(.*)", true}, PatternCase{"(.*)", "abc", false},
                      PatternCase{"linha*", "linha1\r\nlinha2", true}, PatternCase{"[abc", "a", false}));

// The log holds at most 4 events. `take` removes the earliest event matching kind and pattern,
// whatever order the waits arrive in.
TEST(AttendantEventLog, AWaitTakesTheEarliestMatchingEventOnce)
{
    EventLog log(4);
    log.add(Event("message", {{"text", "um"}}));
    log.add(Event("customer-in", {{"customer", "A"}}));
    log.add(Event("message", {{"text", "dois"}}));
    // Independent events may come before their waits in any order.
    ASSERT_TRUE(log.take("customer-in", "*"));
    EXPECT_FALSE(log.take("customer-in", "*"));
    // "d*" skips the older "um" and takes "dois"; a message's subject is its text.
    auto m = log.take("message", "d*");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->subject(), "dois");
    m = log.take("message", "*");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->subject(), "um");
    // Bounded: the oldest go first.
    for (int i = 0; i < 6; ++i)
        log.add(Event("message", {{"text", QString::number(i)}}));
    // The three takes emptied the log, and six adds to a log of 4 drop 0 and 1, leaving 2 to 5.
    EXPECT_EQ(log.size(), 4u);
    EXPECT_FALSE(log.take("message", "1"));
    EXPECT_TRUE(log.take("message", "5"));
}

// toJson writes one line with "event", a non-empty "time" and the given fields. The CR LF inside
// the text is escaped, so no raw newline appears.
TEST(AttendantEvents, JsonCarriesKindTimeAndFields)
{
    Event e("message", {{"customer", "USUARIO|X|Loja|PC|"}, {"name", "Loja"}, {"text", "linha 1\r\nlinha 2"}});
    const QJsonObject o = QJsonDocument::fromJson(e.toJson()).object();
    EXPECT_EQ(o.value("event").toString(), "message");
    EXPECT_EQ(o.value("text").toString(), "linha 1\r\nlinha 2");
    EXPECT_FALSE(o.value("time").toString().isEmpty());
    EXPECT_FALSE(e.toJson().contains('\n'));
    // Readable form: the continuation line stands under the first.
    EXPECT_TRUE(e.toText().endsWith("Loja: linha 1\n           linha 2")) << e.toText().toStdString();
    // Units step by 1000, not 1024. Below 1000 the size is whole bytes; above it there is one
    // decimal, so 1500 gives 1.5 kB and 4294967296 gives 4.3 GB.
    EXPECT_EQ(readableSize(0), "0 B");
    EXPECT_EQ(readableSize(999), "999 B");
    EXPECT_EQ(readableSize(1500), "1.5 kB");
    EXPECT_EQ(readableSize(300000), "300.0 kB");
    EXPECT_EQ(readableSize(4294967296LL), "4.3 GB");
}

// Writes a password file with a trailing blank and newline and a key file ending in a newline, so
// the tests can show how each is trimmed.
class AttendantOptions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        write("pwd", "senha forte \n");
        write("key", "ChaveDoGateway\n");
    }
    void write(const QString &name, const QByteArray &data)
    {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The file closes when `f` goes out of scope, before any parse reads it.
        f.write(data);
    }
    // By default the environment is empty, so the real process environment never leaks into a
    // test. `o` is shared by every parse in a test.
    bool parse(const QStringList &args, QString &error, const QProcessEnvironment &env = QProcessEnvironment())
    {
        return parseProgramOptions(args, env, o, error);
    }
    QTemporaryDir dir;
    ProgramOptions o;
};

// Both "--key-file=path" and the two-word form are accepted, and the gateway splits into host and
// port. The password keeps its trailing blank and loses only the line end, while the key loses its
// newline.
TEST_F(AttendantOptions, ReadsSecretsFromFilesAndTheEnvironmentOnly)
{
    QString error;
    ASSERT_TRUE(parse({"--gateway", "gw.example:8443", "--user", "Atendente", "--password-file", dir.filePath("pwd"),
                       "--key-file=" + dir.filePath("key"), "--json", "--timeout", "2.5", "--downloads", dir.path()},
                      error))
        << error.toStdString();
    EXPECT_EQ(o.console.host, "gw.example");
    EXPECT_EQ(o.console.port, "8443");
    EXPECT_EQ(o.console.password, "senha forte ");  // first line as written
    EXPECT_EQ(o.console.dataKey, "ChaveDoGateway");
    EXPECT_TRUE(o.passwordGiven);
    EXPECT_TRUE(o.runner.json);
    EXPECT_DOUBLE_EQ(o.runner.waitTimeoutSec, 2.5);

    QProcessEnvironment env;
    env.insert("SUVENTO_ATTENDANT_USER", "Outro");
    env.insert("SUVENTO_ATTENDANT_PASSWORD", "p");
    env.insert("SUVENTO_GATEWAY_KEY", "k");
    // A bracketed IPv6 host is unwrapped: "[::1]:9000" gives host ::1 and port 9000.
    env.insert("SUVENTO_GATEWAY", "[::1]:9000");
    ASSERT_TRUE(parse({}, error, env)) << error.toStdString();
    EXPECT_EQ(o.console.user, "Outro");
    EXPECT_EQ(o.console.host, "::1");
    EXPECT_EQ(o.console.port, "9000");
    EXPECT_EQ(o.console.password, "p");

    // No password anywhere: asked at the terminal.
    env.remove("SUVENTO_ATTENDANT_PASSWORD");
    // A missing password is not an error; passwordGiven tells the caller to ask for it.
    ASSERT_TRUE(parse({}, error, env));
    EXPECT_FALSE(o.passwordGiven);
}

// Each case must fail, and its message must contain the given reason. Secrets given inline are
// refused outright; only files or the environment may carry them.
TEST_F(AttendantOptions, RefusesWithAReason)
{
    const QString pwd = dir.filePath("pwd"), key = dir.filePath("key");
    const struct
    {
        QStringList args;
        const char *error;
    } cases[] = {
        {{"--password", "x", "--user", "a"}, "not accepted on the command line"},
        {{"--key", "x", "--user", "a"}, "not accepted on the command line"},
        {{"--user"}, "--user needs a value"},
        {{"--password-file", pwd, "--key-file", key}, "no attendant account"},
        {{"--user", "a", "--password-file", pwd}, "no data key"},
        {{"--user", "a", "--password-file", dir.filePath("none"), "--key-file", key}, "cannot read the password file"},
        {{"--user", "a", "--gateway", "h:99999", "--key-file", key}, "invalid port"},
        {{"--user", "a", "--gateway", ":80", "--key-file", key}, "no host"},
        {{"--user", "a", "--key-file", key, "--timeout", "0"}, "--timeout"},
        {{"--user", "a", "--key-file", key, "--script", dir.filePath("none")}, "--script"},
        {{"--user", "a", "--key-file", key, "--ca-file", dir.filePath("none")}, "--ca-file"},
        {{"--user", "a", "--tls=yes"}, "takes no value"},
        {{"--frob"}, "unknown option --frob"},
    };
    for (const auto &c : cases) {
        QString error;
        EXPECT_FALSE(parse(c.args, error)) << c.args.join(' ').toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.error))) << error.toStdString();
    }
    QString error;
    // Without encryption no data key is demanded: the same options without --no-encryption fail
    // with "no data key".
    ASSERT_TRUE(parse({"--user", "a", "--no-encryption"}, error)) << error.toStdString();
    EXPECT_EQ(o.console.encryption, 0);
}

}  // namespace
