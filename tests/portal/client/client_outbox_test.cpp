// The gateway client without a gateway: outbox rows and merging, the call
// counter, login properties, access lists and the fan-out to modules.
#include "portal/rdPortalCli.h"
#include "recording_module.h"

#include <gtest/gtest.h>

namespace {

// Opens the protected parts and records stored-parameter calls.
class Probe : public TRdPortalCli
{
public:
    using TRdPortalCli::Call_Error;
    using TRdPortalCli::Call_JoinedUsersGroup;
    using TRdPortalCli::Call_LeftUsersGroup;
    using TRdPortalCli::Call_Params;
    using TRdPortalCli::Call_UserLoggedIn;
    using TRdPortalCli::Call_UserLoggedOut;
    using TRdPortalCli::NextMsgTick;
    using TRdPortalCli::Reset;
    using TRdPortalCli::StoredUserData;

    // Each stored-parameter call is recorded here as its kind, the parameter name and the value's
    // code, in call order.
    QStringList params;
    // These three overrides record stored-parameter changes instead of passing them on, so the
    // access-list test can see exactly which changes were stored.
    void ParamSet(TRdDataClient *, const QString &n, TRdValueObject *v) override { note("set", n, v); }
    void ParamAdd(TRdDataClient *, const QString &n, TRdValueObject *v) override { note("add", n, v); }
    void ParamDel(TRdDataClient *, const QString &n, TRdValueObject *v) override { note("del", n, v); }

private:
    void note(const char *what, const QString &n, TRdValueObject *v)
    {
        // The value is deleted once it has been recorded, so each call's value is taken over here.
        std::unique_ptr<TRdValueObject> owned(v);
        params << QString("%1 %2 %3").arg(what, n, QString::fromLatin1(v->toCode()));
    }
};

// Builds a "chat" function whose "t" field holds the given text; the tests pass the new object
// straight to the send calls and never delete it.
TRdFunctionInfo *msg(const QString &t)
{
    auto *f = new TRdFunctionInfo("chat");
    f->setAsText("t", t);
    return f;
}

// "t" of every message in a packed payload.
QStringList unpacked(const QByteArray &packed)
{
    // A null result means the payload could not be unpacked; the compression test relies on this
    // for bad input.
    TRdObjectPtr o = TRdPortalCli::UnpackPayload(packed);
    QStringList out;
    // "<bad>" makes an unreadable payload fail the comparison visibly instead of crashing.
    if (!o)
        return {"<bad>"};
    // A single message unpacks to its bare text, so a row holding one message reads like "4".
    if (auto *f = dynamic_cast<TRdFunctionInfo *>(o.get()))
        return {f->asText("t")};
    // Anything else is taken to be an array of merged messages; brackets around each element
    // separate a merged row such as "[1]","[2]" from a single message.
    auto *a = static_cast<TRdArray *>(o.get());
    for (int i = 0; i < a->Count(); ++i)
        out << "[" + static_cast<TRdFunctionInfo *>(a->GetObject(i))->asText("t") + "]";
    return out;
}

// Only consecutive messages of the same kind to the same addressee are merged. "5" starts a new
// row because "B" came between, and "a" is not "A". Group operations each add a row without a
// payload.
TEST(PortalClientOutbox, ConsecutiveMessagesToOneAddresseeShareARow)
{
    Probe c;
    c.SendToUser(nullptr, "A", msg("1"));
    c.SendToUser(nullptr, "A", msg("2"));
    c.SendToUser(nullptr, "A", msg("3"));
    c.SendToUser(nullptr, "B", msg("4"));
    c.SendToUser(nullptr, "A", msg("5"));
    c.SendToMyGroup(nullptr, "G", msg("6"));
    c.SendToMyGroup(nullptr, "G", msg("7"));
    c.SendToUser(nullptr, "a", msg("8"));  // names compare exactly
    c.AddUserToMyGroup(nullptr, "U", "G");
    c.RemoveUserFromMyGroup(nullptr, "U", "G");
    c.LeaveUserGroup(nullptr, "Owner", "H");
    c.DisbandMyGroup(nullptr, "G");

    // The outbox dataset keeps one row per send or group operation, in call order.
    TRdDataSet &ds = *c.StoredUserData;
    // key is the column that holds the target for the row's kind, user is the second name if any,
    // and payload holds the expected unpacked texts.
    struct Row
    {
        QString key, target, user;
        QStringList payload;
    } expected[] = {
        {"to", "A", {}, {"[1]", "[2]", "[3]"}},
        {"to", "B", {}, {"4"}},
        {"to", "A", {}, {"5"}},
        {"fn", "G", {}, {"[6]", "[7]"}},
        {"to", "a", {}, {"8"}},
        {"s", "G", "U", {}},
        {"u", "G", "U", {}},
        {"t", "H", "Owner", {}},
        {"uf", "G", {}, {}},
    };
    // Twelve calls give nine rows: 1–3 share one row and 6–7 share another.
    ASSERT_EQ(ds.RowCount(), int(std::size(expected)));
    for (int i = 0; i < ds.RowCount(); ++i) {
        const Row &r = expected[i];
        ds.setRow(i);
        // The row's target sits under the column named by its kind, and that column is text.
        EXPECT_EQ(ds.GetValueType(r.key), rd_Text) << i;
        EXPECT_EQ(ds.asText(r.key), r.target) << i;
        // A null "user" column counts as empty, matching rows that name no user.
        EXPECT_EQ(ds.isNull("user") ? QString() : ds.asText("user"), r.user) << i;
        if (r.payload.isEmpty()) {
            // Group-management rows carry no packed data.
            EXPECT_TRUE(ds.isNull("d")) << i;
        } else {
            // Packed messages are stored as raw bytes and checked by unpacking them again.
            ASSERT_EQ(ds.GetValueType("d"), rd_String) << i;
            EXPECT_EQ(unpacked(ds.asRawString("d")), r.payload) << i;
        }
    }
}

// Every compression level must give a zlib stream that unpacks to the same function. Only the
// "off" level may leave the data uncompressed.
TEST(PortalClientOutbox, PackingFollowsTheCompressionLevel)
{
    TRdFunctionInfo f("chat");
    f.setAsText("t", QString(2000, 'a'));
    const QByteArray off = TRdPortalCli::PackPayload(f, rdpCompOff);
    const QByteArray normal = TRdPortalCli::PackPayload(f, rdpCompNormal);
    // With compression off, the 2000-letter text goes into stored blocks, so the output is longer
    // than the text itself.
    EXPECT_GT(off.size(), 2000);   // stored blocks
    // At the normal level, 2000 repeats of one letter deflate to under 200 bytes.
    EXPECT_LT(normal.size(), 200);  // deflated
    // Even uncompressed output begins with the zlib header byte.
    EXPECT_EQ(off.left(1), QByteArray("\x78"));  // a zlib stream
    for (const QByteArray &p : {off, normal, TRdPortalCli::PackPayload(f, rdpCompMax),
                                TRdPortalCli::PackPayload(f, rdpCompFast)})
        EXPECT_EQ(unpacked(p), QStringList{QString(2000, 'a')});
    // Input that is not zlib unpacks to null.
    EXPECT_EQ(TRdPortalCli::UnpackPayload("not zlib"), nullptr);
    // A stream cut in half also gives null, not a partial object.
    EXPECT_EQ(TRdPortalCli::UnpackPayload(normal.left(normal.size() / 2)), nullptr);
}

// The counter hands out 1 through 99 and then starts again at 1, never at 0 or 100. Reset restarts
// it.
TEST(PortalClientOutbox, CallCounterRunsFrom1To99)
{
    Probe c;
    for (int i = 1; i <= 99; ++i)
        ASSERT_EQ(c.NextMsgTick(), i);
    // The hundredth call wraps around to 1.
    EXPECT_EQ(c.NextMsgTick(), 1);
    EXPECT_EQ(c.NextMsgTick(), 2);
    c.Reset();
    EXPECT_EQ(c.NextMsgTick(), 1);
}

// A new login ID is made only when the trimmed user name or password actually changes. A new name
// also empties the login info.
TEST(PortalClientProperties, LoginSettingsMakeNewIdsAndClearTheInfo)
{
    Probe c;
    const QString id0 = c.LoginID();
    // The ID is 32 characters, and it is already upper case.
    EXPECT_EQ(id0.size(), 32);
    EXPECT_EQ(id0, id0.toUpper());
    // Spaces around the name are trimmed before it is stored and compared.
    c.setLoginUserName("  Atendente  ");
    EXPECT_EQ(c.LoginUserName(), "Atendente");
    const QString id1 = c.LoginID();
    EXPECT_NE(id1, id0);
    c.LoginUserInfo()->setAsText("nome", "x");
    // "Atendente" equals the trimmed stored name, so neither the ID nor the info changes.
    c.setLoginUserName("Atendente");  // same value: nothing changes
    EXPECT_EQ(c.LoginID(), id1);
    EXPECT_EQ(c.LoginUserInfo()->asText("nome"), "x");
    c.setLoginUserName("Outro");
    EXPECT_NE(c.LoginID(), id1);
    // After the clear, reading the info gives a new empty record.
    EXPECT_EQ(c.LoginUserInfo()->FieldCount(), 0);  // cleared, and created empty on reading
    const QString id2 = c.LoginID();
    // Passwords are trimmed too, and changing one gives a new ID.
    c.setLoginPassword(" senha ");
    EXPECT_EQ(c.LoginPassword(), "senha");
    EXPECT_NE(c.LoginID(), id2);
    // Logout while not logged in sends nothing and does not reset.
    c.SendToUser(nullptr, "A", msg("1"));
    c.setActive(false);
    EXPECT_TRUE(c.StoredUserData != nullptr);
}

TEST(PortalClientAccessLists, ChangesAreStoredOnlyWhenTheyAreChanges)
{
    Probe c;
    // Storing must be switched on for list changes to reach the stored-parameter calls.
    c.setGwStoreParams(true);
    c.setGUsers({"Ana"});
    // Names compare without case here, so "ANA" is taken as "Ana" and nothing new is stored.
    c.UserList().Add("ANA");  // same name, other case
    // The blank entry is dropped, so this list equals {"Ana"}.
    c.setGUsers({"Ana", "  "});  // blank entry
    c.setGUsers({"Ana"});
    // Of four changes, only the first was a real change.
    EXPECT_EQ(c.params, QStringList{"add AllowUsers RE=1;Ana:B=T;"});
    c.params.clear();
    c.setGUsers({"Ana", "Bia", "Caio"});
    c.setGUsers({"Ana"});
    // Additions are stored in list order. Removals come in reverse order, Caio before Bia.
    EXPECT_EQ(c.params, (QStringList{"add AllowUsers RE=1;Bia:B=T;", "add AllowUsers RE=1;Caio:B=T;",
                                     "del AllowUsers RE=1;Caio:B=;", "del AllowUsers RE=1;Bia:B=;"}));
    c.params.clear();
    c.setGRestrictAccess(true);
    // Setting the same value twice stores it once.
    c.setGRestrictAccess(true);
    c.setGSuperUsers({"Chefe"});
    EXPECT_EQ(c.params, (QStringList{"set RestrictAccess B=T;", "add SuperUsers RE=1;Chefe:B=T;"}));

    // Loaded parameters replace the lists without storing anything.
    c.params.clear();
    // Builds a loaded-parameters record with restriction off, and an AllowUsers record that holds
    // "Davi" and a null entry "Nulo".
    TRdValue p;
    TRdRecord *rec = p.NewRecord();
    rec->setAsBoolean("RestrictAccess", false);
    rec->NewRecord("AllowUsers")->setAsBoolean("Davi", true);
    rec->asRecord("AllowUsers")->SetObject("Nulo", nullptr, true);
    // Loaded parameters replace the lists without any stored-parameter call. The null entry is
    // dropped, and the SuperUsers list, absent here, becomes empty.
    c.Call_Params(nullptr, &p);
    EXPECT_TRUE(c.params.isEmpty()) << c.params.join("|").toStdString();
    EXPECT_EQ(c.GUsers(), QStringList{"Davi"});
    EXPECT_EQ(c.gSuperUserCount(), 0);
    EXPECT_FALSE(c.GRestrictAccess());
    // While access is unrestricted, any name passes.
    EXPECT_TRUE(c.UserListTest("Qualquer"));  // not restricted: everyone passes
    c.setGRestrictAccess(true);
    EXPECT_FALSE(c.UserListTest("Qualquer"));
    // With restriction on, names match the allow list without case.
    EXPECT_TRUE(c.UserListTest("davi"));
}

// Every linked module is reset and then told of the error; the client's own event comes last. Only
// m1 is watched, so only m1 gets the "ev:" line.
TEST(PortalClientNotifications, ModulesAreResetBeforeBeingToldAndCountsKeepInfo)
{
    Probe c;
    RecordingModule m1, m2;
    m1.recordResets = m2.recordResets = true;
    m1.setClient(&c);
    m2.setClient(&c);
    m1.watch(c);
    TRdValue err;
    err.setAsException("falhou");
    c.Call_Error(nullptr, &err);
    EXPECT_EQ(m1.lines(), (QStringList{"Reset", "Error falhou", "ev:Error falhou"}));
    EXPECT_EQ(m2.lines(), (QStringList{"Reset", "Error falhou"}));

    TRdRecord info;
    info.setAsText("nome", "Ana");
    // The login carries an info record. The user then joins a group and logs out.
    c.Call_UserLoggedIn(nullptr, "Ana", &info);
    c.Call_JoinedUsersGroup(nullptr, "chat", nullptr, "Ana");
    c.Call_UserLoggedOut(nullptr, "Ana");
    // The info survives the logout because the user is still in a group.
    ASSERT_NE(c.RemoteUserInfo("Ana"), nullptr);
    EXPECT_EQ(c.RemoteUserInfo("Ana")->asText("nome"), "Ana");
    // The module looks the user up without case.
    EXPECT_NE(m2.RemoteUserInfo("ana"), nullptr);
    // Leaving the last group drops the info in the client and in the module.
    c.Call_LeftUsersGroup(nullptr, "chat", "Ana");
    EXPECT_EQ(c.RemoteUserInfo("Ana"), nullptr);
    EXPECT_EQ(m2.RemoteUserInfo("Ana"), nullptr);

    // Unlinking, and the client's end unlinks what is left.
    m1.setClient(nullptr);
    // Unlinking m1 leaves only m2 linked.
    EXPECT_EQ(c.ModuleCount(), 1);
}

}
