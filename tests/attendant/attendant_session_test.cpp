// The attendant console in-process against a running suvento-gateway and
// customer-side portal clients: the login, the customers as they come and
// go, naming a customer, and the runner's script rules (wait, refusals,
// exit statuses).
#include "attendant_fixture.h"

#include <QJsonArray>

using namespace attendant;
using namespace attendant_test;

namespace {

// Registering through a namespace-scope initializer installs the environment before main runs any
// test. Google Test takes ownership of it and runs its SetUp once, ahead of every test in this
// file.
const auto *env = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

class AttendantSession : public AttendantFixture
{
protected:
    // Events of the console, recorded.
    struct Recorder
    {
        // The console holds one OnEvent handler, so building a Recorder replaces any earlier
        // handler. The lambda captures this, which is why each test stops the console while the
        // Recorder is still alive.
        explicit Recorder(AttendantConsole &c)
        {
            c.OnEvent = [this](const Event &e) { events.push_back(e); };
        }
        // Each spin rescans every event recorded so far, so an event that arrived before waitFor
        // was called still satisfies it. The subject is a pattern passed to matchPattern, and the
        // default is "*".
        bool waitFor(const QString &kind, const QString &subject = QStringLiteral("*"))
        {
            return spinUntil([&] {
                for (const Event &e : events)
                    if (e.name == kind && matchPattern(subject, e.subject()))
                        return true;
                return false;
            });
        }
        std::vector<Event> events;
    };
};

TEST_F(AttendantSession, ListsCustomersAsTheyComeAndGoAndNamesThemByIdNumberOrName)
{
    const CustomerName a = customerName("ABCD1234", "Padaria Central", "CAIXA01");
    const CustomerName b = customerName("WXYZ9876", "Padaria Central", "CAIXA02");
    // A customer already visible is listed at the login.
    auto ca = loginCustomer(a);

    AttendantConsole console(settings());
    Recorder rec(console);
    console.start();
    ASSERT_TRUE(rec.waitFor("login"));
    // Customer a logged in before the console started, so its customer-in comes from the login
    // itself, not from a later arrival.
    ASSERT_TRUE(rec.waitFor("customer-in", a.user));
    auto cb = loginCustomer(b);
    ASSERT_TRUE(rec.waitFor("customer-in", b.user));
    // back() is b's customer-in only because nothing else happens between that wait and this read.
    const Event &in = rec.events.back();
    EXPECT_EQ(in.fields.value("name").toString(), "Padaria Central");
    EXPECT_EQ(in.fields.value("id").toString(), "WXYZ9876");
    ASSERT_EQ(console.customers().size(), 2u);

    QString error;
    // Ids match regardless of case, and a number is a 1-based position in the visible list: "2" is
    // b, the second to arrive.
    EXPECT_EQ(console.resolveCustomer("abcd1234", error), a.user);
    EXPECT_EQ(console.resolveCustomer("2", error), b.user);
    EXPECT_EQ(console.resolveCustomer(b.user.toLower(), error), b.user);
    // Both customers share this name, so it is ambiguous: the result is empty and the error
    // explains why.
    EXPECT_TRUE(console.resolveCustomer("Padaria Central", error).isEmpty());
    EXPECT_TRUE(error.contains("more than one customer")) << error.toStdString();
    // With two customers, position 3 is out of range and gives an empty result.
    EXPECT_TRUE(console.resolveCustomer("3", error).isEmpty());
    EXPECT_TRUE(console.resolveCustomer("ninguem", error).isEmpty());
    EXPECT_TRUE(error.contains("no visible customer")) << error.toStdString();

    Command users;
    ASSERT_TRUE(parseCommandLine("users", users, error));
    ASSERT_TRUE(console.execute(users, error)) << error.toStdString();
    const Event &list = rec.events.back();
    ASSERT_EQ(list.name, "users");
    EXPECT_EQ(list.fields.value("count").toInt(), 2);
    // The listing numbers customers from 1, so the second entry carries n = 2.
    EXPECT_EQ(list.fields.value("customers").toArray()[1].toObject().value("n").toInt(), 2);

    ca->setActive(false);
    ASSERT_TRUE(rec.waitFor("customer-out", a.user));
    ASSERT_EQ(console.customers().size(), 1u);
    // Once a has left, b moves up to position 1, so numbers follow the current list rather than
    // arrival order.
    EXPECT_EQ(console.resolveCustomer("1", error), b.user);

    console.stop();
    EXPECT_EQ(rec.events.back().name, "logout");
    EXPECT_EQ(rec.events.back().fields.value("reason").toString(), "quit");
    EXPECT_FALSE(console.loggedIn());
}

TEST_F(AttendantSession, ScriptWaitsForEventsThatComeBeforeOrAfterTheWait)
{
    const CustomerName a = customerName("ABCD1234", "Padaria Central", "CAIXA01");
    RunnerUnderTest r(settings(), RunnerOptions());
    // The whole script, and its end of input, is queued before start(), so every line waits on the
    // run's own events.
    ASSERT_TRUE(r.runner->feedScript("users\n"
                                     "wait customer-in *ABCD1234* 20\n"
                                     "users\n"
                                     "wait customer-out * 20\n"
                                     "users\n"));
    r.runner->endOfInput();
    r.runner->start();
    std::unique_ptr<TRdHttpPortalClient> ca;
    ASSERT_TRUE(spinUntil([&] { return r.kinds().contains("users"); }));
    // The customer logs in only after the first users has run, so that listing counts 0 customers.
    ca = loginCustomer(a);
    ASSERT_TRUE(spinUntil([&] { return r.kinds().count("users") == 2; }));
    // This logout ends the second wait. The last users then counts 0, giving the sequence 0, 1, 0.
    ca->setActive(false);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.status, ExitOk);
    QList<int> counts;
    for (const QJsonObject &o : r.events())
        if (o.value("event") == "users")
            counts << o.value("count").toInt();
    EXPECT_EQ(counts, (QList<int>{0, 1, 0}));
    // After the last line of a finished script, the run logs out on its own.
    EXPECT_EQ(r.kinds().last(), "logout");
}

TEST_F(AttendantSession, ExitStatusesOfAScript)
{
    struct Case
    {
        const char *name;
        QString script;
        bool interactive;
        int status;
        QStringList lastKinds;  // the end of the event stream
    };
    // "0.3" is a wait of 0.3 seconds for a message that never comes. A non-interactive run stops
    // at the first failure with that failure's status, while an interactive run reports "failed"
    // and goes on to exit 0.
    const Case cases[] = {
        {"wait runs out", "wait message * 0.3\nusers\n", false, ExitWaitTimeout, {"failed", "logout"}},
        {"refused command ends a script", "join ninguem\nusers\n", false, ExitRefused, {"failed", "logout"}},
        {"interactive goes on", "join ninguem\nusers\n", true, ExitOk, {"failed", "users", "logout"}},
        {"interactive wait runs out", "wait message * 0.3\nusers\n", true, ExitOk, {"failed", "users", "logout"}},
        {"bad line ends a script", "users\nfrobnicate\nusers\n", false, ExitUsage, {"users", "failed", "logout"}},
        {"quit ends at once", "quit\nusers\n", false, ExitOk, {"login", "logout"}},
        {"help answers", "help say\n", false, ExitOk, {"help", "logout"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunnerOptions o;
        o.interactive = c.interactive;
        RunnerUnderTest r(settings(), o);
        r.runner->start();
        // SkipEmptyParts drops the empty piece after the final newline. Lines here are fed after
        // start(), unlike the queued script above.
        for (const QString &line : c.script.split('\n', Qt::SkipEmptyParts))
            r.runner->feed(line);
        r.runner->endOfInput();
        ASSERT_TRUE(r.done());
        EXPECT_EQ(r.status, c.status);
        const QStringList kinds = r.kinds();
        // Only the tail of the event stream is compared, so login and earlier events do not
        // matter.
        EXPECT_EQ(kinds.mid(kinds.size() - c.lastKinds.size()), c.lastKinds) << kinds.join(' ').toStdString();
    }
}

TEST_F(AttendantSession, NoLoginEndsTheRunWithStatusThree)
{
    {
        ConsoleSettings s = settings();
        // With a wrong password, the queued users never runs. The only event is a logout whose
        // reason is refused.
        s.password = "errada";
        RunnerUnderTest r(s, RunnerOptions());
        r.runner->feed("users");
        r.runner->start();
        ASSERT_TRUE(r.done());
        EXPECT_EQ(r.status, ExitRefused);
        EXPECT_EQ(r.kinds(), QStringList{"logout"});
        EXPECT_EQ(r.events()[0].value("reason").toString(), "refused");
    }
    {
        ConsoleSettings s = settings();
        // With the wrong data key, the first event carries the message the connection reports.
        s.dataKey = "outra chave";
        RunnerUnderTest r(s, RunnerOptions());
        r.runner->start();
        ASSERT_TRUE(r.done());
        EXPECT_EQ(r.status, ExitRefused);
        ASSERT_FALSE(r.events().isEmpty());
        EXPECT_EQ(r.events()[0].value("message").toString(), "Invalid Encryption/Secure Key.");
    }
}

TEST_F(AttendantSession, AnotherLoginOfTheAccountTakesOverAndEndsTheRun)
{
    RunnerUnderTest r(settings(), RunnerOptions());
    // The 60-second wait keeps the run alive, so within the test only the second login can end it.
    r.runner->feed("wait message * 60");
    r.runner->start();
    ASSERT_TRUE(spinUntil([&] { return r.kinds().contains("login"); }));

    AttendantConsole second(settings());
    bool in = false;
    // The flag latches once a login is seen, so later events cannot clear it.
    second.OnEvent = [&](const Event &e) { in = in || e.name == "login"; };
    second.start();
    ASSERT_TRUE(spinUntil([&] { return in; }));
    ASSERT_TRUE(r.done());
    // A second login of the same account ends the first run with ExitLost and a logout whose
    // reason is "taken over".
    EXPECT_EQ(r.status, ExitLost);
    const QJsonObject last = r.events().last();
    EXPECT_EQ(last.value("event").toString(), "logout");
    EXPECT_EQ(last.value("reason").toString(), "taken over");
    second.stop();
}

}  // namespace
