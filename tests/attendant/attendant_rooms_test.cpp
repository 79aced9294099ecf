// The attendant console in a customer's chat room, in-process against a
// running suvento-gateway and a customer-side portal client that hosts the
// chat module as the customer's program does: chat both ways with typing
// signals, phrases and leaving.
#include "attendant_fixture.h"
#include "services/F_Funcoes_Simples.h"

#include <QJsonArray>
#include <QSet>

using namespace attendant;
using namespace attendant_test;

namespace {

const auto *env = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

class AttendantRooms : public AttendantFixture
{
protected:
    void SetUp() override
    {
        AttendantFixture::SetUp();
        cust = std::make_unique<CustomerHost>(gw.port());
        ASSERT_TRUE(cust->start());
        run = std::make_unique<RunnerUnderTest>(settings(), RunnerOptions());
        run->runner->start();
        ASSERT_TRUE(waitEvent("login"));
        ASSERT_TRUE(waitEvent("customer-in", "customer", Cust.user));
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
    int count(const QString &kind, const QString &field, const QString &value)
    {
        int n = 0;
        for (const QJsonObject &o : run->events())
            if (o.value("event").toString() == kind && o.value(field).toString() == value)
                ++n;
        return n;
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
        ASSERT_TRUE(waitEvent("chat-open", "customer", Cust.user));
        ASSERT_TRUE(cust->waitFor("joined " + Cust.user + " " + AttUser));
    }

    std::unique_ptr<CustomerHost> cust;
    std::unique_ptr<RunnerUnderTest> run;

private:
    QSet<int> FTaken;
};

TEST_F(AttendantRooms, ChatBothWaysWithTypingSignalsPhrasesAndLeaving)
{
    QString error;
    EXPECT_TRUE(refused("say cedo demais", error));
    EXPECT_TRUE(error.contains("no customer joined")) << error.toStdString();
    join();
    feed("say Olá, em que posso ajudar?");
    ASSERT_TRUE(cust->waitFor(Cust.user + " " + AttUser + ": Olá, em que posso ajudar?"));

    cust->say(QString(QChar(1)));
    ASSERT_TRUE(waitEvent("typing", "state", "on"));
    cust->say("O sistema não abre.\r\nAparece um erro.");
    ASSERT_TRUE(waitEvent("message", "text", "O sistema não abre.\r\nAparece um erro."));
    const QJsonObject m = last("message");
    EXPECT_EQ(m.value("customer").toString(), Cust.user);
    EXPECT_EQ(m.value("user").toString(), Cust.user);
    EXPECT_EQ(m.value("name").toString(), "Padaria Central");
    // Our own message came back from the room's host before the customer's
    // answer, and was not shown as a message.
    EXPECT_EQ(count("message", "user", AttUser), 0);

    feed("typing on");
    feed("say Vou verificar.");
    ASSERT_TRUE(cust->waitFor(Cust.user + " " + AttUser + ": Vou verificar."));
    // Sending ends the typing signal first.
    EXPECT_EQ(cust->from(AttUser),
              (QStringList{"Olá, em que posso ajudar?", QString(QChar(1)), QString(QChar(2)), "Vou verificar."}));

    // The banner, read as the customer's conversation screen reads it: the
    // text between "##", link and caption taken out of it.
    feed("phrase \"Nova versão: veja https://example.com/nova\" https://example.com/nova \"Veja\"");
    ASSERT_TRUE(spinUntil([&] { return cust->from(AttUser).size() == 5; }));
    const QString msg = cust->from(AttUser).last();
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
    EXPECT_EQ(cust->from(AttUser).size(), 5);  // nothing more was sent

    feed("leave");
    ASSERT_TRUE(waitEvent("chat-close", "customer", Cust.user));
    ASSERT_TRUE(cust->waitFor("left " + Cust.user + " " + AttUser));
    EXPECT_TRUE(refused("say ainda aí?", error));
    EXPECT_TRUE(error.contains("no customer joined")) << error.toStdString();
}

TEST_F(AttendantRooms, TheRoomIsJoinedAgainAfterTheCustomerComesBack)
{
    join();
    // The customer's program ends and starts again: its room closes, and a
    // new join opens it once more.
    cust->client->setActive(false);
    ASSERT_TRUE(waitEvent("chat-close", "customer", Cust.user));
    ASSERT_TRUE(waitEvent("customer-out", "customer", Cust.user));
    ASSERT_TRUE(cust->start());
    ASSERT_TRUE(waitEvent("customer-in", "customer", Cust.user));
    QString error;
    EXPECT_TRUE(refused("say olá?", error));
    EXPECT_TRUE(error.contains("not open yet")) << error.toStdString();
    join();
    feed("say de volta");
    ASSERT_TRUE(cust->waitFor(Cust.user + " " + AttUser + ": de volta"));
}

}  // namespace
