// The chat module and its bridge: rooms through the real gateway, relay by
// the host, join and leave notices, the permission rule and stored flags,
// the bridge's own rules and the module base's.
#include "module_peers.h"

#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>

namespace {

TEST_F(ModulesGateway, ChatBothWaysWithRelayAndNotices)
{
    auto cust = customer();
    auto att = attendant();
    auto sup = attendant(Att2);
    ASSERT_TRUE(cust->start());
    ASSERT_TRUE(att->start());
    ASSERT_TRUE(sup->start());

    joinChat(*cust, *att);
    // The host's room got a bridge on demand: init (the request), open, joined.
    EXPECT_EQ(cust->log.linesWith("cui "), (QStringList{"cui " + Cust + ":Init", "cui " + Cust + ":Open",
                                                        "cui " + Cust + ":UserJoined " + Att}));
    ASSERT_TRUE(att->log.waitFor("cui " + Cust + ":UserJoined " + Att));

    joinChat(*cust, *sup);
    ASSERT_TRUE(att->log.waitFor("cui " + Cust + ":UserJoined " + Att2));

    // A member's message reaches the host and, relayed, every member.
    att->chatUIs[0]->Send("Olá, em que posso ajudar?");
    const QString fromAtt = "Message " + Att + ": Olá, em que posso ajudar?";
    ASSERT_TRUE(cust->log.waitFor("cui " + Cust + ":" + fromAtt));
    ASSERT_TRUE(sup->log.waitFor("cui " + Cust + ":" + fromAtt));
    ASSERT_TRUE(att->log.waitFor("cui " + Cust + ":" + fromAtt));

    // The host writes to its own room.
    cust->chatUIs[0]->Send("Minha impressora não imprime");
    const QString fromCust = "Message " + Cust + ": Minha impressora não imprime";
    ASSERT_TRUE(att->log.waitFor("cui " + Cust + ":" + fromCust));
    ASSERT_TRUE(sup->log.waitFor("cui " + Cust + ":" + fromCust));
    EXPECT_EQ(cust->log.count("cui " + Cust + ":" + fromCust), 0) << "the host does not hear its own message";

    // One member leaves: the host and the other member hear it; the room
    // stays open until the last one goes.
    // Writing Active False closes at once: the bridge hears no close of its own.
    sup->chatUIs[0]->setActive(false);
    ASSERT_TRUE(sup->log.waitFor("chat:Close " + Cust));
    EXPECT_EQ(sup->log.count("cui " + Cust + ":Close"), 0);
    ASSERT_TRUE(cust->log.waitFor("cui " + Cust + ":UserLeft " + Att2));
    ASSERT_TRUE(att->log.waitFor("cui " + Cust + ":UserLeft " + Att2));
    EXPECT_EQ(cust->log.count("cui " + Cust + ":Close"), 0);
    att->chatUIs[0]->setActive(false);
    ASSERT_TRUE(cust->log.waitFor("cui " + Cust + ":Close"));
    EXPECT_EQ(cust->chat.AmHostCnt(), 0);
    EXPECT_FALSE(cust->chatUIs[0]->Active());

    // Joining again opens the room again.
    att->chatUIs[0]->setActive(true);
    ASSERT_TRUE(cust->log.waitCount("cui " + Cust + ":Open", 2));
    ASSERT_TRUE(att->log.waitCount("cui " + Cust + ":Open", 2));
}

TEST_F(ModulesGateway, ChatRoomOpensAgainAfterTheHostLogsInAgain)
{
    auto cust = customer();
    auto att = attendant();
    ASSERT_TRUE(cust->start());
    ASSERT_TRUE(att->start());
    joinChat(*cust, *att);

    cust->client->setActive(false);
    ASSERT_TRUE(cust->log.waitFor("cui " + Cust + ":LogOut"));
    ASSERT_TRUE(att->log.waitFor("cui " + Cust + ":Close"));
    cust->log.clear();
    ASSERT_TRUE(cust->start());
    EXPECT_EQ(cust->chat.AmHostCnt(), 0);
    att->chatUIs[0]->setActive(true);
    ASSERT_TRUE(cust->log.waitFor("cui " + Cust + ":Open"));
    ASSERT_TRUE(att->log.waitFor("cui " + Cust + ":Open"));
}

TEST_F(ModulesGateway, ChatEdgeMessagesFromTheHost)
{
    auto cust = customer();
    auto att = attendant();
    ASSERT_TRUE(cust->start());
    ASSERT_TRUE(att->start());
    joinChat(*cust, *att);
    const QString tag = "cui " + Cust + ":";

    // A relayed message whose user is not a text comes from the host.
    auto *f = new TRdFunctionInfo("msg");
    f->setAsText("s", "um");
    f->setAsBoolean("user", true);
    cust->client->SendToMyGroup(nullptr, "chat", f);
    ASSERT_TRUE(att->log.waitFor(tag + "Message " + Cust + ": um"));

    // "chat" with neither add nor rem: the host joining its own room.
    cust->client->SendToMyGroup(nullptr, "chat", new TRdFunctionInfo("chat"));
    ASSERT_TRUE(att->log.waitFor(tag + "UserJoined " + Cust));
    // "rem": a user left.
    auto *rem = new TRdFunctionInfo("chat");
    rem->setAsText("rem", "Outro");
    cust->client->SendToMyGroup(nullptr, "chat", rem);
    ASSERT_TRUE(att->log.waitFor(tag + "UserLeft Outro"));

    // The room name in other letters still means my own room.
    cust->chat.Send(Cust.toLower(), "dois");
    ASSERT_TRUE(att->log.waitFor(tag + "Message " + Cust + ": dois"));
}

TEST_F(ModulesGateway, ChatRequestOfAUserWithoutPermissionIsDropped)
{
    auto cust = customer();
    auto att = attendant();
    cust->chat.setGAllowJoin(false);
    bool asked = false;
    cust->chat.OnQueryAccess = [&](TRdPModule *, const QString &, bool &) { asked = true; };
    ASSERT_TRUE(cust->start());
    ASSERT_TRUE(att->start());

    att->chatUI(Cust).setActive(true);
    att->chatUIs[0]->Send("alguém?");
    ASSERT_TRUE(att->roundTrip(Cust));
    EXPECT_FALSE(asked);
    EXPECT_TRUE(cust->log.linesWith("cui ").isEmpty());
    EXPECT_TRUE(cust->log.linesWith("chat:").isEmpty());
    EXPECT_TRUE(att->log.linesWith("JoinedUsersGroup").isEmpty());

    // A super user gets in with the super flag.
    cust->client->setGSuperUsers({Att});
    att->chatUIs[0]->setActive(true);
    ASSERT_TRUE(att->log.waitFor("cui " + Cust + ":Open"));
}

TEST_F(ModulesGateway, ChatQueryAccessRefusalLeavesTheRoomAtOnce)
{
    auto cust = customer();
    auto att = attendant();
    ASSERT_TRUE(cust->start());
    ASSERT_TRUE(att->start());
    // The attendant's side refuses the host: it leaves the group it was put in.
    att->chat.OnQueryAccess = [](TRdPModule *, const QString &, bool &allow) { allow = false; };
    cust->chat.Open(Att);
    ASSERT_TRUE(att->log.waitFor("JoinedUsersGroup chat " + Cust));
    ASSERT_TRUE(cust->log.waitFor("UserLeftMyGroup chat " + Att));
    EXPECT_TRUE(att->log.linesWith("chat:").isEmpty());
}

TEST_F(ModulesGateway, ChatFlagsAreStoredOnTheGatewayNegated)
{
    {
        // A customer reaches only attendants: the ping goes to one.
        auto att = attendant();
        ASSERT_TRUE(att->start());
        auto cust = customer();
        cust->client->setGwStoreParams(true);
        cust->chat.setGwStoreParams(true);
        ASSERT_TRUE(cust->start());
        cust->chat.setGAllowJoin(false);
        cust->chat.setGAllowJoin_Super(false);
        cust->chat.setGAllowJoin_Super(true);
        ASSERT_TRUE(cust->roundTrip(Att));  // the stored writes went before the ping
    }
    auto cust = customer();
    cust->client->setGwStoreParams(true);
    cust->chat.setGwStoreParams(true);
    ASSERT_TRUE(cust->start());
    EXPECT_FALSE(cust->chat.GAllowJoin());
    EXPECT_TRUE(cust->chat.GAllowJoin_Super());

    auto plain = customer();
    plain->client->setGwStoreParams(true);
    ASSERT_TRUE(plain->start());
    EXPECT_TRUE(plain->chat.GAllowJoin()) << "a module without GwStoreParams keeps its own flags";
}

TEST_F(ModulesGateway, BridgeClosedAndClearedWhileBusyGetsItsLogOutAfterwards)
{
    auto cust = customer();
    auto att = attendant();
    ASSERT_TRUE(cust->start());
    ASSERT_TRUE(att->start());
    joinChat(*cust, *att);
    TRdPChatUI &ui = *att->chatUIs[0];
    bool cleared = true;
    ui.OnMessage = [&](TRdPChatUI *s) {
        att->log.add("busy message " + s->Recv_Message());
        cleared = s->CloseAndClear();
    };
    cust->chatUIs[0]->Send("tchau");
    ASSERT_TRUE(att->log.waitFor("cui " + Cust + ":LogOut"));
    EXPECT_FALSE(cleared);
    EXPECT_EQ(att->log.linesWith("busy message"), QStringList{"busy message tchau"});
    ASSERT_TRUE(cust->log.waitFor("cui " + Cust + ":UserLeft " + Att));
    EXPECT_TRUE(ui.CloseAndClear()) << "already cleared";
}

// An owner tearing down while a connection's worker is still inside a
// module's handler: Shutdown waits for the handler, so the module may go
// right after it.
TEST_F(ModulesGateway, ShutdownWaitsForAHandlerStillRunningSoTheModuleMayGo)
{
    std::binary_semaphore entered{0}, go{0};
    struct Holding : TRdPModule {
        std::binary_semaphore &entered, &go;
        std::atomic<bool> held{false};
        std::vector<int> own = std::vector<int>(16);
        Holding(std::binary_semaphore &e, std::binary_semaphore &g) : entered(e), go(g) {}
        void Notify_DataFromUser(TRdDataClient *, const QString &, TRdFunctionInfo *Data) override
        {
            // Only the first "hold" waits: the test may send more than one.
            if (Data->FunctionName() != "hold" || held.exchange(true))
                return;
            entered.release();
            go.acquire();
            own.assign(16, 1);  // the module's own memory, after the wait
        }
    };
    auto cust = customer();
    auto att = attendant();
    ASSERT_TRUE(cust->start());
    ASSERT_TRUE(att->start());
    auto holding = std::make_unique<Holding>(entered, go);
    holding->setClient(cust->client.get());
    // Sent again until it arrives: a loaded machine once kept the very first
    // message of a just-started attendant from arriving in 30 s.
    bool in = false;
    for (int i = 0; i < 6 && !in; ++i) {
        att->client->SendToUser(nullptr, Cust, new TRdFunctionInfo("hold"));
        in = entered.try_acquire_for(std::chrono::seconds(10));
    }
    ASSERT_TRUE(in);
    // The handler goes on once the owner is (very likely) tearing down.
    std::thread later([&go] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        go.release();
    });
    cust->client->Shutdown();
    holding.reset();
    later.join();
}

// ---------------------------------------------------------------------------
// Without a gateway: the rules of the module and the bridge.

TEST(ChatBridge, LinkingRules)
{
    TRdHttpPortalClient client;
    TRdPChat chat;
    chat.setClient(&client);
    TRdPChatUI a, b;
    try {
        a.setModule(&chat);
        FAIL();
    } catch (const ERdClientError &e) {
        EXPECT_STREQ(e.what(), "Set \"UserName\" before linking to RdPChat");
    }
    a.setUserName("sala");
    a.setModule(&chat);
    try {
        a.setUserName("");
        FAIL();
    } catch (const ERdClientError &e) {
        EXPECT_STREQ(e.what(), "Can not clear \"UserName\" while linked to RdPChat");
    }
    // A second bridge for the same room (other letters) unlinks the first.
    b.setUserName("SALA");
    b.setModule(&chat);
    EXPECT_EQ(a.Module(), nullptr);
    EXPECT_EQ(b.Module(), &chat);
    // Close without an open room raises nothing and stays closed.
    int closes = 0;
    b.OnClose = [&](TRdPChatUI *) { ++closes; };
    b.Notify_Close(nullptr);
    EXPECT_EQ(closes, 0);
    EXPECT_FALSE(b.Active());
    b.Notify_Open(nullptr);
    b.Notify_Open(nullptr);
    b.Notify_Close(nullptr);
    EXPECT_TRUE(b.Active());
    b.Notify_Close(nullptr);
    EXPECT_EQ(closes, 1);
    // The module going away unlinks its bridges.
    {
        TRdPChat other;
        other.setClient(&client);
        a.setModule(&other);
        EXPECT_EQ(a.Module(), &other);
    }
    EXPECT_EQ(a.Module(), nullptr);
}

TEST(ChatModule, UnlinkedRaisesNothing)
{
    TRdPChat chat;
    chat.setAccessControl(false);
    int events = 0;
    chat.On_ChatMessage = [&](TRdPChat *, const QString &, const QString &, const QString &) { ++events; };
    chat.OnNewUI = [&](TRdPChat *, const QString &) { ++events; };
    TRdFunctionInfo msg("msg");
    msg.setAsText("s", "oi");
    chat.Notify_DataFromUser(nullptr, "Atendente", &msg);
    TRdFunctionInfo join("chat");
    chat.setBeTheHost(true);
    chat.Notify_DataFromUser(nullptr, "Atendente", &join);
    EXPECT_EQ(events, 0);
}

TEST(ModuleBase, SubscribersClientLinksAndAccessQuery)
{
    TRdPChat chat;
    EXPECT_TRUE(chat.SetSubscribed("Ana", true));
    EXPECT_FALSE(chat.SetSubscribed("ana", true)) << "already in, in other letters";
    EXPECT_EQ(chat.SubscriberCount(), 1);
    EXPECT_TRUE(chat.SetSubscribed("Ana", false));
    EXPECT_EQ(chat.SubscriberCount(), 0);
    EXPECT_FALSE(chat.IsSubscribed("Ana"));

    struct Client : TRdHttpPortalClient {
        using TAbsPortalClient::modules;
    } client;
    TRdPFileTransfer files;
    chat.setClient(&client);
    files.setClient(&client);
    chat.setClient(&client);
    EXPECT_EQ(client.modules(), (std::vector<TRdPModule *>{&chat, &files})) << "the same client again changes nothing";
    client.LinkModule(&chat);
    EXPECT_EQ(client.modules(), (std::vector<TRdPModule *>{&files, &chat})) << "added again: moved to the end";

    EXPECT_TRUE(chat.DoQueryAccess(nullptr, "Ana")) << "no handler";
    chat.OnQueryAccess = [](TRdPModule *, const QString &, bool &) {};
    EXPECT_TRUE(chat.DoQueryAccess(nullptr, "Ana")) << "a handler that does nothing";
    chat.OnQueryAccess = [](TRdPModule *, const QString &User, bool &Allow) { Allow = User != "Bia"; };
    EXPECT_FALSE(chat.DoQueryAccess(nullptr, "Bia"));
    EXPECT_TRUE(chat.DoQueryAccess(nullptr, "Ana"));
    chat.setClient(nullptr);
    files.setClient(nullptr);
    EXPECT_EQ(client.ModuleCount(), 0);
}

struct RuleCase
{
    bool accessControl, allow, allowSuper, restrict, inUsers, inSupers, expected;
};

TEST(ChatPermissionRule, Table)
{
    const RuleCase cases[] = {
        // access control off: everyone
        {false, false, false, true, false, false, true},
        // ordinary flag, lists open
        {true, true, false, false, false, false, true},
        {true, false, false, false, false, false, false},
        // restricted lists: only listed users pass the user-list test
        {true, true, false, true, false, false, false},
        {true, true, false, true, true, false, true},
        // super flag grants super users only
        {true, false, true, false, false, false, false},
        {true, false, true, false, false, true, true},
        {true, false, true, true, false, true, true},
    };
    for (const RuleCase &c : cases) {
        TRdHttpPortalClient client;
        TRdPChat chat;
        chat.setClient(&client);
        chat.setAccessControl(c.accessControl);
        chat.setGAllowJoin(c.allow);
        chat.setGAllowJoin_Super(c.allowSuper);
        client.setGRestrictAccess(c.restrict);
        if (c.inUsers)
            client.setGUsers({"atendente"});
        if (c.inSupers)
            client.setGSuperUsers({"ATENDENTE"});
        EXPECT_EQ(chat.MayChat("Atendente"), c.expected)
            << c.accessControl << c.allow << c.allowSuper << c.restrict << c.inUsers << c.inSupers;
    }
}

}  // namespace
