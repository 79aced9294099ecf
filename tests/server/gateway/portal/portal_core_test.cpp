// The gateway's portal functions driven in-process: logins, take-over,
// visibility, the held "Get", "Put" routing and groups, bounds, stored
// parameters and the access log.
#include "PortalCore.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace gateway::portal;

namespace {

// Separator placed between company and terminal in a customer's password; SetUp puts it into the
// config.
const QString Sep = "-#-";
// Customer name in the form USUARIO|ID|company|terminal|; the login cases below show that the
// closing "|" and a non-empty ID are required.
const QString Cust = "USUARIO|ABCD1234|Padaria Central|CAIXA01|";
// The company and terminal of Cust joined by Sep, which is the password the customer rule accepts.
const QString CustPwd = "Padaria Central-#-CAIXA01";

// Shared between the test thread and the core's reply callback: done and value are written under
// m, and cv wakes anyone waiting for the answer.
struct Answer
{
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The reply object; it is read only after done is set.
    TRdObjectPtr value;
};
using AnswerPtr = std::shared_ptr<Answer>;

// One row of a "Put" dataset. key names the column that holds target: "to" for a user, "fn" for a
// group, or a group command such as "s", "u", "uf" or "t".
struct Row
{
    QString key, target, user;
    QByteArray d;
    // Decides whether a "d" payload column is written, which lets a row have no payload at all, as
    // group commands do.
    bool hasD = false;
};
Row to(const QString &u, const QByteArray &d) { return {"to", u, {}, d, true}; }
Row fn(const QString &g, const QByteArray &d) { return {"fn", g, {}, d, true}; }
// Group command rows carry no payload, and they set "user" only when one is given.
Row grp(const QString &key, const QString &g, const QString &u = {}) { return {key, g, u, {}, false}; }

using Fn = std::unique_ptr<TRdFunctionInfo>;

// Builds a "Login" call, or a "ReLogin" when name says so. The id goes in as a byte-string value
// made from Latin-1 bytes, not as text, and info is added only when given.
Fn login(const QString &user, const QString &pwd, const QString &id, const TRdRecord *info = nullptr,
         const char *name = "Login")
{
    auto f = std::make_unique<TRdFunctionInfo>(name);
    f->setAsText("user", user);
    f->setAsText("pwd", pwd);
    f->SetObject("id", new TRdStringValue(id.toLatin1()), false);
    if (info)
        f->setAsRecord("info", info);
    return f;
}

Fn call0(const char *name)
{
    return std::make_unique<TRdFunctionInfo>(name);
}

// Every "Put" carries the integer "x" = 1 and the dataset "p" with one appended row per Row; a
// column a row does not set is simply not written for that row.
Fn put(const std::vector<Row> &rows)
{
    auto f = std::make_unique<TRdFunctionInfo>("Put");
    f->setAsInteger("x", 1);
    auto *ds = new TRdDataSet;
    for (const Row &r : rows) {
        ds->Append();
        ds->setAsText(r.key, r.target);
        if (!r.user.isEmpty())
            ds->setAsText("user", r.user);
        if (r.hasD)
            ds->SetObject("d", new TRdStringValue(r.d), false);
    }
    f->SetObject("p", ds, false);
    return f;
}

// One line per element: "SENDER:true", "SENDER:on fn=G user=U", "SENDER:d=...".
QStringList describe(const TRdValueObject *v)
{
    if (!v)
        return {"null"};
    // A reply that is an exception or a plain boolean becomes one line, such as "E:Not logged in."
    // or "true".
    if (v->GetType() == rd_Exception)
        return {"E:" + static_cast<const TRdExceptionValue *>(v)->FValue};
    if (v->GetType() == rd_Boolean)
        return {static_cast<const TRdBooleanValue *>(v)->FValue ? "true" : "false"};
    QStringList out;
    auto *rec = dynamic_cast<const TRdRecord *>(v);
    if (!rec)
        return {"?"};
    // Otherwise the reply is read as a record with one field per sender, each holding an array;
    // every array element becomes one line prefixed with the sender's name.
    for (int i = 0; i < rec->FieldCount(); ++i) {
        const QString n = rec->FieldName(i);
        auto *arr = dynamic_cast<const TRdArray *>(rec->GetObjectAt(i));
        if (!arr) {
            out << n + ":?";
            continue;
        }
        for (int j = 0; j < arr->Count(); ++j) {
            const TRdValueObject *e = arr->GetObject(j);
            if (auto *b = dynamic_cast<const TRdBooleanValue *>(e)) {
                out << n + (b->FValue ? ":true" : ":false");
            } else if (auto *s = dynamic_cast<const TRdStringValue *>(e)) {
                out << n + ":d=" + QString::fromLatin1(s->FValue);
            } else if (auto *r = dynamic_cast<const TRdRecord *>(e)) {
                // The kind is the first flag set in the order on, off, in; a record with none of
                // them set prints as "out".
                QString k = r->asBoolean("on") ? "on" : r->asBoolean("off") ? "off" : r->asBoolean("in") ? "in" : "out";
                QString line = n + ":" + k;
                if (!r->asText("fn").isEmpty())
                    line += " fn=" + r->asText("fn");
                line += " user=" + r->asText("user");
                // The info record is shown only by its "nome" field, which is enough to check that
                // it was passed on.
                if (r->GetObject("info"))
                    line += " info=" + static_cast<const TRdRecord *>(r->GetObject("info"))->asText("nome");
                out << line;
            } else {
                out << n + ":?";
            }
        }
    }
    return out;
}

// Each test gets a core with an in-memory store, one attendant account and a log collector.
class PortalCoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config.passwordSeparator = Sep;
        config.getHoldMs = 60000;  // answered by events, not by the clock
        config.idleTimeoutMs = 600000;
        // The test-wide default that later setAccount calls do not override.
        store.setDefaultIterations(1000);
        // The attendant account that most tests log in with.
        store.setAccount("Atendente", "senha-forte", 1000);
        start();
    }
    // Builds a new core from the current config. The old core is destroyed first, so its logins
    // are gone and tests log in again after every start().
    void start()
    {
        core.reset();
        // Log lines go into logLines under logLock, because logText may read them while the core
        // is still writing.
        core = std::make_unique<PortalCore>(config, &store, [this](const QString &l) {
            std::lock_guard<std::mutex> g(logLock);
            logLines << l;
        });
    }

    AnswerPtr callAsync(const std::string &session, const Fn &f)
    {
        auto a = std::make_shared<Answer>();
        core->call(session, "127.0.0.1", *f, [a](TRdObjectPtr v) {
            std::lock_guard<std::mutex> g(a->m);
            EXPECT_FALSE(a->done) << "answered twice";
            a->value = std::move(v);
            a->done = true;
            a->cv.notify_all();
        });
        return a;
    }
    static bool answered(const AnswerPtr &a)
    {
        std::lock_guard<std::mutex> g(a->m);
        return a->done;
    }
    // Gives up after 20 seconds and returns "<no answer>", so a missing reply fails the comparison
    // instead of blocking the test.
    static QStringList wait(const AnswerPtr &a)
    {
        std::unique_lock<std::mutex> g(a->m);
        if (!a->cv.wait_for(g, std::chrono::seconds(20), [&] { return a->done; }))
            return {"<no answer>"};
        return describe(a->value.get());
    }
    // Waits for the reply, for calls that are expected to be answered without further events.
    QStringList call(const std::string &session, const Fn &f) { return wait(callAsync(session, f)); }

    // Logs a user in on two sessions (receive and send side) with one id.
    void loginBoth(const QString &user, const QString &pwd, const std::string &name, const TRdRecord *info = nullptr)
    {
        // The two sessions are name.get and name.put and share the id name-id. The second one uses
        // "ReLogin" to join the login the first one made.
        ASSERT_EQ(call(name + ".get", login(user, pwd, QString::fromStdString(name) + "-id", info)),
                  QStringList{"true"});
        ASSERT_EQ(call(name + ".put", login(user, pwd, QString::fromStdString(name) + "-id", info, "ReLogin")),
                  QStringList{"true"});
    }
    // Issues a "Get" on the user's receive session and waits for it.
    QStringList get(const std::string &name) { return call(name + ".get", call0("Get")); }
    QString logText()
    {
        std::lock_guard<std::mutex> g(logLock);
        return logLines.join("\n");
    }

    PortalConfig config;
    // This store starts empty in every test; the restart test uses a store in a file instead.
    PortalStore store{":memory:"};
    std::unique_ptr<PortalCore> core;
    std::mutex logLock;
    QStringList logLines;
};

// Every rejected pair gets the same message, so a reply does not tell whether the name or the
// password was wrong.
TEST_F(PortalCoreTest, LoginAdmitsCustomersByTheirNameRuleAndAttendantsByAccount)
{
    struct Case
    {
        QString user, pwd;
        bool ok;
    } cases[] = {
        {Cust, CustPwd, true},
        {Cust, "Padaria Central-#-CAIXA02", false},
        {Cust, "Padaria CentralCAIXA01", false},
        {Cust, "", false},
        {"USUARIO|ABCD1234|Padaria Central|CAIXA01", "Padaria Central-#-CAIXA01", false},  // no closing "|"
        {"USUARIO||Padaria|CAIXA01|", "Padaria-#-CAIXA01", false},                         // no ID
        {"USUARIO|TMP12345||CAIXA01|", "-#-CAIXA01", true},                                // no company
        {"Atendente", "senha-forte", true},
        {"ATENDENTE", "senha-forte", true},
        {"Atendente", "Senha-forte", false},
        {"Desconhecido", "senha-forte", false},
        {"  ", "x", false},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string s = "s" + std::to_string(n++);
        // A blank name, including one of spaces only, is reported as a missing parameter instead.
        QStringList expected{c.ok ? "true" : "E:Invalid user name or password."};
        if (c.user.trimmed().isEmpty())
            expected = QStringList{"E:Missing parameter \"user\"."};
        EXPECT_EQ(call(s, login(c.user, c.pwd, "id" + QString::number(n))), expected) << c.user.toStdString();
    }
    // Without a configured separator no customer gets in.
    config.passwordSeparator.clear();
    start();
    EXPECT_EQ(call("z", login(Cust, "Padaria CentralCAIXA01", "id")),
              QStringList{"E:Invalid user name or password."});
}

TEST_F(PortalCoreTest, CallsCheckTypesAndSizes)
{
    // A "user" that is not text is refused by type before any check of the credentials.
    auto noText = call0("Login");
    noText->setAsInteger("user", 5);
    EXPECT_EQ(call("a", noText), QStringList{"E:Invalid parameter \"user\"."});

    // A 600-character name and a 100-character id are both over their limits.
    EXPECT_EQ(call("a", login(QString(600, 'A'), "x", "1")), QStringList{"E:Parameter \"user\" is too long."});
    EXPECT_EQ(call("a", login("Atendente", "senha-forte", QString(100, '1'))),
              QStringList{"E:Parameter \"id\" is too long."});

    Fn badInfo = login("Atendente", "senha-forte", "1");
    // "info" has to be a record; text in its place is refused.
    badInfo->setAsText("info", "not a record");
    EXPECT_EQ(call("a", badInfo), QStringList{"E:Invalid parameter \"info\"."});

    // Nothing but Login works before a login.
    EXPECT_EQ(call("a", call0("Get")), QStringList{"E:Not logged in."});
    // A function that needs a login is refused the same way as "Get".
    EXPECT_EQ(call("a", call0("User.Get")), QStringList{"E:Not logged in."});

    ASSERT_EQ(call("a", login("Atendente", "senha-forte", "1")), QStringList{"true"});
    // An unknown function is reported only once the session is logged in.
    EXPECT_EQ(call("a", call0("Whatever")), QStringList{"E:Unknown function \"Whatever\"."});
    auto badGet = call0("Get");
    // A "Get" that carries a parameter is refused, and a text "on" is refused for "Host".
    badGet->setAsText("x", "1");
    EXPECT_EQ(call("a", badGet), QStringList{"E:Invalid parameter \"x\"."});
    auto badHost = call0("Host");
    badHost->setAsText("on", "yes");
    EXPECT_EQ(call("a", badHost), QStringList{"E:Invalid parameter \"on\"."});
}

TEST_F(PortalCoreTest, ReLoginOfALoginTheGatewayDoesNotHoldIsLoggedOut)
{
    // After a restart (or once the login ended) a "ReLogin" cannot continue
    // anything: the client has to start again; no login is made for it.
    EXPECT_EQ(call("lost.get", login("Atendente", "senha-forte", "lost-id", nullptr, "ReLogin")),
              QStringList{"E:LOGGED OUT"});
    // The failed "ReLogin" must not have logged the account in as a side effect.
    EXPECT_FALSE(core->isLoggedIn("Atendente"));
    // The session is not logged in either.
    EXPECT_EQ(call("lost.get", call0("Host")), QStringList{"E:Not logged in."});
    // A wrong password is still refused as such.
    EXPECT_EQ(call("lost.get", login("Atendente", "errada", "lost-id", nullptr, "ReLogin")),
              QStringList{"E:Invalid user name or password."});

    loginBoth("Atendente", "senha-forte", "cur");
    auto out = call0("Logout");
    out->setAsText("user", "Atendente");
    out->setAsText("pwd", "senha-forte");
    // A "Logout" with the right credentials on the send session ends the whole login, and after it
    // the same id cannot be rejoined.
    EXPECT_EQ(call("cur.put", out), QStringList{"true"});
    EXPECT_EQ(call("cur.extra", login("Atendente", "senha-forte", "cur-id", nullptr, "ReLogin")),
              QStringList{"E:LOGGED OUT"});
    EXPECT_FALSE(core->isLoggedIn("Atendente"));
}

TEST_F(PortalCoreTest, SecondLoginWithAnotherIdTakesOverAndOldSessionsGetLoggedOut)
{
    loginBoth("Atendente", "senha-forte", "old");
    AnswerPtr held = callAsync("old.get", call0("Get"));
    // The held "Get" stays open while there is nothing to deliver.
    EXPECT_FALSE(answered(held));

    // Same id on a further session only joins the login.
    EXPECT_EQ(call("old.extra", login("Atendente", "senha-forte", "old-id", nullptr, "ReLogin")),
              QStringList{"true"});
    EXPECT_FALSE(answered(held));

    // The name compares without case. A different id takes the login over.
    EXPECT_EQ(call("new.get", login("atendente", "senha-forte", "new-id")), QStringList{"true"});
    // The waiting "Get" of the replaced login is answered with LOGGED OUT, not left open.
    EXPECT_EQ(wait(held), QStringList{"E:LOGGED OUT"});
    EXPECT_EQ(call("old.put", put({})), QStringList{"E:LOGGED OUT"});
    EXPECT_EQ(call("old.extra", call0("Host")), QStringList{"E:LOGGED OUT"});
    // The old client's own logout still succeeds: nothing is left to end.
    EXPECT_EQ(call("old.put", call0("Logout")), QStringList{"true"});
    // The account stays logged in under the new id.
    EXPECT_TRUE(core->isLoggedIn("Atendente"));
    EXPECT_TRUE(logText().contains("reason=taken over"));
}

TEST_F(PortalCoreTest, VisibleUsersAreAnnouncedToListeners)
{
    loginBoth("Atendente", "senha-forte", "att");
    // "Control" makes this session hear about visible users.
    ASSERT_EQ(call("att.get", call0("Control")), QStringList{"true"});

    TRdRecord info;
    info.setAsText("nome", "Padaria");
    loginBoth(Cust, CustPwd, "cust", &info);
    // "Host" makes the customer visible, and the listener gets an "in" element carrying the
    // customer's info record.
    ASSERT_EQ(call("cust.get", call0("Host")), QStringList{"true"});
    EXPECT_EQ(get("att"), QStringList{Cust + ":in user=" + Cust + " info=Padaria"});

    // A listener that arrives later hears of the visible user at once.
    store.setAccount("Supervisor", "outra", 1000);
    loginBoth("Supervisor", "outra", "sup");
    ASSERT_EQ(call("sup.get", call0("Control")), QStringList{"true"});
    EXPECT_EQ(get("sup"), QStringList{Cust + ":in user=" + Cust + " info=Padaria"});

    // The customer only publishes itself: it hears of nobody.
    AnswerPtr custGet = callAsync("cust.get", call0("Get"));
    EXPECT_FALSE(answered(custGet));

    auto out = call0("Logout");
    out->setAsText("user", Cust);
    out->setAsText("pwd", CustPwd);
    EXPECT_EQ(call("cust.put", out), QStringList{"true"});
    EXPECT_EQ(wait(custGet), QStringList{"null"});  // the held "Get" is let go at once
    // Both listeners hear the customer go as a false element.
    EXPECT_EQ(get("att"), QStringList{Cust + ":false"});
    EXPECT_EQ(get("sup"), QStringList{Cust + ":false"});
    EXPECT_FALSE(core->isLoggedIn(Cust));
    // Later calls from the customer's session report LOGGED OUT.
    EXPECT_EQ(call("cust.get", call0("Get")), QStringList{"E:LOGGED OUT"});
}

TEST_F(PortalCoreTest, LogoutNamesTheSessionsOwnUser)
{
    loginBoth("Atendente", "senha-forte", "att");
    loginBoth(Cust, CustPwd, "cust");
    auto out = call0("Logout");
    out->setAsText("user", "Atendente");
    out->setAsText("pwd", "senha-forte");
    // A "Logout" naming another account is refused, and neither login ends.
    EXPECT_EQ(call("cust.put", out), QStringList{"E:Invalid user name."});
    EXPECT_TRUE(core->isLoggedIn("Atendente"));
    EXPECT_TRUE(core->isLoggedIn(Cust));
}

TEST_F(PortalCoreTest, HeldGetIsAnsweredByArrivalOrByTheHoldTime)
{
    loginBoth("Atendente", "senha-forte", "att");
    loginBoth(Cust, CustPwd, "cust");

    AnswerPtr held = callAsync("cust.get", call0("Get"));
    EXPECT_FALSE(answered(held));
    // One "Put" with several rows reaches the waiting "Get" as one batch.
    EXPECT_EQ(call("att.put", put({to(Cust, "m1"), to(Cust, "m2")})), QStringList{"true"});
    // Both payloads arrive in their row order under the sender's name.
    EXPECT_EQ(wait(held), (QStringList{"Atendente:d=m1", "Atendente:d=m2"}));

    // A newer "Get" lets the older one go with null.
    AnswerPtr first = callAsync("cust.get", call0("Get"));
    AnswerPtr second = callAsync("cust.get", call0("Get"));
    EXPECT_EQ(wait(first), QStringList{"null"});
    EXPECT_FALSE(answered(second));
    // Shutdown answers the remaining "Get" with null, and calls made after it are refused.
    core->shutdown();
    EXPECT_EQ(wait(second), QStringList{"null"});
    EXPECT_EQ(call("cust.get", call0("Get")), QStringList{"E:The gateway is shutting down."});

    // With a 50 ms hold and nothing queued, a "Get" comes back null once the hold ends.
    config.getHoldMs = 50;
    start();
    loginBoth("Atendente", "senha-forte", "att");
    EXPECT_EQ(get("att"), QStringList{"null"});
}

TEST_F(PortalCoreTest, PutRowsReachUsersAndGroupsUnderTheSendersName)
{
    store.setAccount("Outro", "x", 1000);
    loginBoth("Atendente", "senha-forte", "att");
    loginBoth("Outro", "x", "out");
    loginBoth(Cust, CustPwd, "cust");

    // The customer adds both to its group: each side hears of it.
    ASSERT_EQ(call("cust.put", put({grp("s", "chat", "Atendente"), grp("s", "chat", "outro"),
                                    grp("s", "chat", "Atendente")})),
              QStringList{"true"});
    // Adding Atendente twice gives one notice, and "outro" is reported as "Outro", the account's
    // own spelling.
    EXPECT_EQ(get("cust"), (QStringList{Cust + ":on fn=chat user=Atendente", Cust + ":on fn=chat user=Outro"}));
    // Each member hears an "on" element that names the owner.
    EXPECT_EQ(get("att"), QStringList{Cust + ":on fn=chat user=" + Cust});
    EXPECT_EQ(get("out"), QStringList{Cust + ":on fn=chat user=" + Cust});

    // A group message goes to every member, never back to the sender;
    // messages to a user keep their order among the other rows.
    ASSERT_EQ(call("cust.put", put({fn("CHAT", "g1"), to("Atendente", "p1"), fn("chat", "g2")})),
              QStringList{"true"});
    // "CHAT" reaches the group "chat", so group names compare without case. The direct message
    // keeps its place between the two group messages.
    EXPECT_EQ(get("att"), (QStringList{Cust + ":d=g1", Cust + ":d=p1", Cust + ":d=g2"}));
    // Outro is not addressed by the direct row, so it gets only the group messages.
    EXPECT_EQ(get("out"), (QStringList{Cust + ":d=g1", Cust + ":d=g2"}));

    // A member cannot change the owner's group: "u" and "uf" name only the
    // sender's own groups, and a group message of the member reaches nobody.
    ASSERT_EQ(call("att.put", put({grp("u", "chat", "Outro"), grp("uf", "chat"), fn("chat", "x")})),
              QStringList{"true"});
    // Only the member's group message is counted as undeliverable. The "u" and "uf" rows for a
    // group it does not own change nothing, as the next delivery to both members shows.
    EXPECT_EQ(core->stats().undeliverable, 1);
    ASSERT_EQ(call("cust.put", put({fn("chat", "still")})), QStringList{"true"});
    EXPECT_EQ(get("out"), QStringList{Cust + ":d=still"});
    EXPECT_EQ(get("att"), QStringList{Cust + ":d=still"});

    // Remove one member, then a member leaves, then the owner disbands.
    ASSERT_EQ(call("cust.put", put({grp("u", "chat", "OUTRO")})), QStringList{"true"});
    // Removing a member with "u" tells the owner and the removed member, and the name again
    // compares without case.
    EXPECT_EQ(get("cust"), QStringList{Cust + ":off fn=chat user=Outro"});
    EXPECT_EQ(get("out"), QStringList{Cust + ":off fn=chat user=" + Cust});
    // A member leaves with "t", naming the group's owner.
    ASSERT_EQ(call("att.put", put({grp("t", "chat", Cust)})), QStringList{"true"});
    EXPECT_EQ(get("cust"), QStringList{Cust + ":off fn=chat user=Atendente"});
    EXPECT_EQ(get("att"), QStringList{Cust + ":off fn=chat user=" + Cust});

    // Sets up a second group with two members; the Gets that follow drain the "on" notices before
    // "uf" is tested.
    ASSERT_EQ(call("cust.put", put({grp("s", "ft", "Atendente"), grp("s", "ft", "Outro")})), QStringList{"true"});
    get("cust");
    get("att");
    get("out");
    // "uf" disbands the whole group: the owner hears an "off" for each member, and each member
    // hears one naming the owner.
    ASSERT_EQ(call("cust.put", put({grp("uf", "ft")})), QStringList{"true"});
    EXPECT_EQ(get("cust"), (QStringList{Cust + ":off fn=ft user=Atendente", Cust + ":off fn=ft user=Outro"}));
    EXPECT_EQ(get("att"), QStringList{Cust + ":off fn=ft user=" + Cust});
    EXPECT_EQ(get("out"), QStringList{Cust + ":off fn=ft user=" + Cust});
}

TEST_F(PortalCoreTest, EndingALoginTellsTheOtherSideOfItsGroups)
{
    loginBoth("Atendente", "senha-forte", "att");
    loginBoth(Cust, CustPwd, "cust");
    ASSERT_EQ(call("cust.put", put({grp("s", "chat", "Atendente")})), QStringList{"true"});
    get("cust");
    get("att");

    // The member goes away: the owner hears that it left.
    EXPECT_EQ(call("att2.get", login("Atendente", "senha-forte", "another-id")), QStringList{"true"});
    // The take-over ends the member's old login, and the owner is told that the member left the
    // group.
    EXPECT_EQ(get("cust"), QStringList{Cust + ":off fn=chat user=Atendente"});

    // The owner goes away: the member hears that it left the group.
    ASSERT_EQ(call("cust.put", put({grp("s", "chat", "Atendente")})), QStringList{"true"});
    get("cust");
    // The new login of the same account gets the fresh "on" notice on its session.
    EXPECT_EQ(call("att2.get", call0("Get")), QStringList{Cust + ":on fn=chat user=" + Cust});
    auto out = call0("Logout");
    out->setAsText("user", Cust);
    // This "Logout" carries only the user name, and it is accepted.
    EXPECT_EQ(call("cust.put", out), QStringList{"true"});
    // The owner leaving tells the member that it left the group.
    EXPECT_EQ(call("att2.get", call0("Get")), QStringList{Cust + ":off fn=chat user=" + Cust});
}

TEST_F(PortalCoreTest, BadPutChangesNothing)
{
    loginBoth("Atendente", "senha-forte", "att");
    loginBoth(Cust, CustPwd, "cust");

    // Builds a valid "Put" and then edits its dataset directly, to make rows that put() cannot
    // express.
    auto withExtra = [](std::vector<Row> rows, const std::function<void(TRdDataSet &)> &fix) {
        Fn f = put(rows);
        fix(*f->asDataSet("p"));
        return f;
    };
    auto noP = call0("Put");
    auto pNotDataset = call0("Put");
    pNotDataset->setAsText("p", "rows");
    struct Case
    {
        const char *what;
        Fn call;
        QString error;
    } cases[] = {
        {"no p", std::move(noP), "Invalid parameter \"p\"."},
        {"p not a dataset", std::move(pNotDataset), "Invalid parameter \"p\"."},
        {"payload not a string", withExtra({to(Cust, "ok")}, [](TRdDataSet &ds) {
             ds.Append();
             ds.setAsText("to", Cust);
             ds.setAsInteger("d", 5);
         }), "Invalid \"d\" in row 2."},
        {"missing payload", put({to(Cust, "ok"), grp("to", Cust)}), "Invalid \"d\" in row 2."},
        {"two addresses", withExtra({to(Cust, "ok")}, [](TRdDataSet &ds) {
             ds.Append();
             ds.setAsText("to", Cust);
             ds.setAsText("fn", "chat");
             ds.SetObject("d", new TRdStringValue(QByteArray("x")), false);
         }), "Ambiguous row 2."},
        {"no address", withExtra({to(Cust, "ok")}, [](TRdDataSet &ds) {
             ds.Append();
             ds.SetObject("d", new TRdStringValue(QByteArray("x")), false);
         }), "Invalid row 2."},
        {"address not text", withExtra({to(Cust, "ok")}, [](TRdDataSet &ds) {
             ds.Append();
             ds.setAsBoolean("uf", true);
         }), "Invalid \"uf\" in row 2."},
        {"group add without user", put({to(Cust, "ok"), grp("s", "chat")}), "Invalid \"user\" in row 2."},
        {"name too long", put({to(Cust, "ok"), to(QString(1000, 'x'), "y")}), "Invalid \"to\" in row 2."},
        {"empty name", put({to(Cust, "ok"), grp("uf", "")}), "Invalid \"uf\" in row 2."},
    };
    // Every case starts with a valid row, so each error points at "row 2"; this shows that rows
    // are counted from 1.
    for (const Case &c : cases)
        EXPECT_EQ(call("att.put", c.call), QStringList{"E:" + c.error}) << c.what;

    // Two rows at most and four payload bytes at most: "12345" is five bytes, so it fails in row
    // 2.
    config.maxPutRows = 2;
    config.maxPayloadBytes = 4;
    start();
    loginBoth("Atendente", "senha-forte", "att");
    loginBoth(Cust, CustPwd, "cust");
    EXPECT_EQ(call("att.put", put({to(Cust, "a"), to(Cust, "b"), to(Cust, "c")})), QStringList{"E:Too many rows."});
    EXPECT_EQ(call("att.put", put({to(Cust, "a"), to(Cust, "12345")})),
              QStringList{"E:Payload too large in row 2."});

    // Nothing of the refused calls arrived; the next good row does.
    ASSERT_EQ(call("att.put", put({to(Cust, "good")})), QStringList{"true"});
    // Only "good" arrives. The valid first rows of the two refused "Put" calls were not queued.
    EXPECT_EQ(get("cust"), QStringList{"Atendente:d=good"});
}

TEST_F(PortalCoreTest, QueueOfAUserWhoNeverReadsIsBounded)
{
    config.queueMaxItems = 3;
    start();
    loginBoth("Atendente", "senha-forte", "att");
    loginBoth(Cust, CustPwd, "cust");
    for (const char *m : {"1", "2", "3", "4", "5"})
        ASSERT_EQ(call("att.put", put({to(Cust, m)})), QStringList{"true"});
    // Five messages against a bound of three: the two oldest are dropped and 3, 4 and 5 remain.
    EXPECT_EQ(core->stats().droppedItems, 2);
    EXPECT_EQ(get("cust"), (QStringList{"Atendente:d=3", "Atendente:d=4", "Atendente:d=5"}));
    // Each drop is logged with the number dropped at that time and the running total.
    EXPECT_TRUE(logText().contains("queue full user=" + Cust + " dropped=1 total=2"));

    config.queueMaxItems = 100;
    config.queueMaxBytes = 200;
    start();
    loginBoth("Atendente", "senha-forte", "att");
    loginBoth(Cust, CustPwd, "cust");
    // Two 100-byte payloads against a 200-byte bound leave only the newer one queued.
    ASSERT_EQ(call("att.put", put({to(Cust, QByteArray(100, 'a')), to(Cust, QByteArray(100, 'b'))})),
              QStringList{"true"});
    EXPECT_EQ(get("cust"), QStringList{"Atendente:d=" + QString(100, 'b')});
}

TEST_F(PortalCoreTest, PutThatFillsAReceiversQueueWaitsUntilTheReceiverCatchesUp)
{
    // After the first 50 bytes are queued, the 100-byte payload brings the queue to 150, and that
    // "Put" is held.
    config.putHoldBytes = 150;
    config.putHoldMs = 60000;  // released by events, not by the clock
    start();
    loginBoth("Atendente", "senha-forte", "att");
    loginBoth(Cust, CustPwd, "cust");
    const QString a(50, 'a'), b(100, 'b');
    EXPECT_EQ(call("att.put", put({to(Cust, a.toLatin1())})), QStringList{"true"});
    // Over the bound: the answer, and with it the sender's next "Put",
    // waits for the receiver, so nothing is dropped.
    AnswerPtr held = callAsync("att.put", put({to(Cust, b.toLatin1())}));
    EXPECT_FALSE(answered(held));
    // The waiting "Put" is counted in heldPuts until it is released.
    EXPECT_EQ(core->stats().heldPuts, 1);
    // The receiver's "Get" takes both payloads, which releases the held answer.
    EXPECT_EQ(get("cust"), (QStringList{"Atendente:d=" + a, "Atendente:d=" + b}));
    EXPECT_EQ(wait(held), QStringList{"true"});

    // A receiver that logs out lets it go at once.
    AnswerPtr gone = callAsync("att.put", put({to(Cust, QByteArray(200, 'd'))}));
    EXPECT_FALSE(answered(gone));
    auto out = call0("Logout");
    out->setAsText("user", Cust);
    out->setAsText("pwd", CustPwd);
    EXPECT_EQ(call("cust.put", out), QStringList{"true"});
    // The receiver's logout answers the held "Put" with true. It is not counted as held or dropped
    // afterwards.
    EXPECT_EQ(wait(gone), QStringList{"true"});
    EXPECT_EQ(core->stats().heldPuts, 0);
    EXPECT_EQ(core->stats().droppedItems, 0);

    // One that does not read holds it up for the hold time only.
    config.putHoldMs = 100;
    start();
    loginBoth("Atendente", "senha-forte", "att");
    loginBoth(Cust, CustPwd, "cust");
    // With a 100 ms hold and nobody reading, the call returns true after the hold, and the release
    // is logged.
    EXPECT_EQ(call("att.put", put({to(Cust, QByteArray(200, 'c'))})), QStringList{"true"});
    EXPECT_TRUE(logText().contains("put released user=Atendente reason=receiver behind"));
}

TEST_F(PortalCoreTest, IdleLoginEnds)
{
    config.idleTimeoutMs = 300;
    start();
    loginBoth("Atendente", "senha-forte", "att");
    ASSERT_EQ(call("att.get", call0("Control")), QStringList{"true"});
    loginBoth(Cust, CustPwd, "cust");
    ASSERT_EQ(call("cust.get", call0("Host")), QStringList{"true"});
    // Without an info record, the customer's visibility reaches the listener as a plain true
    // element.
    EXPECT_EQ(get("att"), QStringList{Cust + ":true"});
    // The attendant keeps a "Get" outstanding, so only the customer idles.
    AnswerPtr att = callAsync("att.get", call0("Get"));
    // Polls for up to 500 × 20 ms = 10 s until the idle customer is logged out.
    for (int i = 0; i < 500 && core->isLoggedIn(Cust); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(core->isLoggedIn(Cust));
    EXPECT_EQ(call("cust.get", call0("Get")), QStringList{"E:LOGGED OUT"});
    // The listener's open "Get" learns that the customer is gone.
    EXPECT_EQ(wait(att), QStringList{Cust + ":false"});
    EXPECT_TRUE(logText().contains("reason=idle"));
}

TEST_F(PortalCoreTest, StoredParametersSurviveARestart)
{
    QTemporaryDir dir;
    // A store in a file, so the parameters persist across the restart below.
    auto file = std::make_unique<PortalStore>(dir.filePath("gw.db"));
    file->setAccount("Atendente", "senha-forte", 1000);
    // This core has no log callback.
    core = std::make_unique<PortalCore>(config, file.get());
    loginBoth(Cust, CustPwd, "cust");

    // Builds a call with exactly one named parameter.
    auto one = [](const char *name, const char *field, TRdValueObject *v) {
        Fn f = call0(name);
        f->SetObject(field, v, false);
        return f;
    };
    // Builds a record that maps user names to booleans, the form "AllowUsers" and "SuperUsers"
    // take.
    auto users = [](std::initializer_list<std::pair<const char *, bool>> l) {
        auto *r = new TRdRecord;
        for (auto &[n, b] : l)
            r->setAsBoolean(n, b);
        return r;
    };
    EXPECT_EQ(call("cust.put", one("User.Set", "RestrictAccess", new TRdBooleanValue(true))), QStringList{"true"});
    EXPECT_EQ(call("cust.put", one("User.Set", "NoChat", new TRdBooleanValue(false))), QStringList{"true"});
    EXPECT_EQ(call("cust.put", one("User.Add", "AllowUsers", users({{"Atendente", true}}))), QStringList{"true"});
    EXPECT_EQ(call("cust.put", one("User.Add", "AllowUsers", users({{"Outro", true}, {"Mais", true}}))),
              QStringList{"true"});
    // "outro" in lowercase removes "Outro", which leaves Atendente and Mais.
    EXPECT_EQ(call("cust.put", one("User.Del", "AllowUsers", users({{"outro", false}}))), QStringList{"true"});
    EXPECT_EQ(call("cust.put", one("User.Add", "SuperUsers", users({{"Chefe", true}}))), QStringList{"true"});

    // Bad parameter calls.
    auto two = call0("User.Set");
    two->setAsInteger("a", 1);
    two->setAsInteger("b", 2);
    // "User.Set" takes exactly one parameter.
    EXPECT_EQ(call("cust.put", two), QStringList{"E:Expected one parameter."});
    // "AllowUsers" must be a record; a text value is refused.
    EXPECT_EQ(call("cust.put", one("User.Add", "AllowUsers", new TRdTextValue("x"))),
              QStringList{"E:Invalid parameter \"AllowUsers\"."});

    // The core is destroyed before the store it points to is replaced. The store is then reopened
    // from the same file to stand for a restart.
    core.reset();
    file = std::make_unique<PortalStore>(dir.filePath("gw.db"));
    core = std::make_unique<PortalCore>(config, file.get());
    loginBoth(Cust, CustPwd, "cust");
    AnswerPtr a = callAsync("cust.put", call0("User.Get"));
    wait(a);
    auto *rec = dynamic_cast<TRdRecord *>(a->value.get());
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(rec->asBoolean("RestrictAccess"));
    EXPECT_FALSE(rec->asBoolean("NoChat"));
    // A false value is kept as a stored boolean, not dropped.
    EXPECT_EQ(rec->GetValueType("NoChat"), rd_Boolean);
    TRdRecord *allow = rec->asRecord("AllowUsers");
    ASSERT_NE(allow, nullptr);
    // The remaining names come back in the order they were added.
    ASSERT_EQ(allow->FieldCount(), 2);
    EXPECT_EQ(allow->FieldName(0), "Atendente");
    EXPECT_EQ(allow->FieldName(1), "Mais");
    EXPECT_EQ(rec->asRecord("SuperUsers")->FieldName(0), "Chefe");

    // Another user sees only its own parameters.
    loginBoth("Atendente", "senha-forte", "att");
    // The attendant has no stored parameters, so the record comes back with no fields and
    // describes as an empty list.
    EXPECT_EQ(call("att.put", call0("User.Get")), QStringList{});
}

TEST_F(PortalCoreTest, LogHoldsNeitherPasswordsNorPayloads)
{
    loginBoth("Atendente", "senha-forte", "att");
    loginBoth(Cust, CustPwd, "cust");
    // A refused login on a session of its own.
    call("x", login("Atendente", "senha-errada-123", "z"));
    // The row for "ninguem" cannot be delivered and is logged as such, and the group add is logged
    // with its owner and group.
    call("att.put", put({to(Cust, "segredo-do-payload"), to("ninguem", "outro-payload"), grp("s", "g", Cust)}));
    // The empty group name makes this "Put" fail, so its payload is never queued.
    call("att.put", put({to(Cust, "x"), grp("s", "")}));
    const QString log = logText();
    EXPECT_TRUE(log.contains("login refused user=Atendente"));
    EXPECT_TRUE(log.contains("undeliverable user=Atendente rows=1"));
    EXPECT_TRUE(log.contains("group add owner=Atendente group=g"));
    // Neither passwords, including the customer's composed one, nor payloads may appear anywhere
    // in the log.
    for (const char *secret : {"senha-forte", "senha-errada-123", "Padaria Central-#-CAIXA01", "segredo-do-payload",
                               "outro-payload"})
        EXPECT_FALSE(log.contains(secret)) << secret;
    // Every log entry has to stay on one line.
    for (const QString &line : logLines)
        EXPECT_FALSE(line.contains('\n'));
}

}
