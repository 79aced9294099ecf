// A customer hosting the fake desktop and attendants viewing it through the
// real gateway: consent, the full image and the changes, input, a viewer
// who leaves in the middle of a press, and the permission rules.
#include "module_peers.h"

#include "desktop/rdScrCapture.h"
#include "platform/FakeDesktop.h"
#include "portal/rdpDesktopHost.h"
#include "portal/rdpDesktopViewer.h"
#include "support/Wait.h"

#include <QCoreApplication>

#include <map>
#include <mutex>

namespace {

using testsupport::waitUntil;

// What reaches the customer from a viewer, one line a message: the
// function name and each field with its value type.
class WireLog : public TRdPModule
{
public:
    void Notify_DataFromUser(TRdDataClient *, const QString &, TRdFunctionInfo *Data) override
    {
        static const std::map<TRdValueTypes, const char *> names{
            {rd_Integer, "integer"}, {rd_Boolean, "Boolean"},      {rd_String, "string"},
            {rd_Text, "text"},       {rd_WideString, "wide string"}};
        QString line = Data->FunctionName();
        for (int i = 0; i < Data->FieldCount(); ++i) {
            const auto t = names.find(Data->GetValueType(Data->FieldName(i)));
            line += " " + Data->FieldName(i) + ":" + (t == names.end() ? "other" : t->second);
        }
        std::lock_guard g(FLock);
        FLines << line;
    }
    QStringList lines() const
    {
        std::lock_guard g(FLock);
        return FLines;
    }

private:
    mutable std::mutex FLock;
    QStringList FLines;
};

class DesktopGateway : public ModulesGateway
{
protected:
    void SetUp() override
    {
        ModulesGateway::SetUp();
        cust = customer();
        att = attendant();
        desk.noise(QRect(0, 0, 320, 200), 7);
        host.setDesktop(&desk);
        host.setGColorLimit(rdColor32bit);
        host.setFileTransfer(&cust->files);
        host.OnQueryAccess = [this](TRdPModule *, const QString &user, bool &allow) {
            asked << user;
            allow = consent;
        };
        host.setClient(cust->client.get());
        viewer.setClient(att->client.get());
        ASSERT_TRUE(cust->start());
        ASSERT_TRUE(att->start());
    }
    void TearDown() override
    {
        if (att)
            att->client->setActive(false);
        if (cust)
            cust->client->setActive(false);
    }

    // The fake desktop is touched only under the host's lock, as the
    // connection threads touch it.
    void onDesk(const std::function<void()> &fn)
    {
        ASSERT_TRUE(host.WithCapture([&fn](TRdScreenCapture &) { fn(); }));
    }
    QStringList input()
    {
        QStringList l;
        host.WithCapture([&](TRdScreenCapture &) { l = desk.inputLog(); });
        return l;
    }
    bool viewerShowsDesk()
    {
        std::vector<uint8_t> rgb;
        int w = 0, h = 0;
        if (!viewer.Image(rgb, w, h) || w != 320 || h != 200)
            return false;
        bool same = true;
        host.WithCapture([&](TRdScreenCapture &) {
            for (int y = 0; y < h && same; ++y)
                for (int x = 0; x < w && same; ++x) {
                    const uint8_t *p = &rgb[(size_t(y) * w + x) * 3];
                    same = (uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]) == desk.pixel(x, y);
                }
        });
        return same;
    }
    void view()
    {
        viewer.Open(Cust);
        ASSERT_TRUE(waitUntil([this] { return viewer.Viewing() && host.SubscriberCount() == 1; }));
        ASSERT_TRUE(waitUntil([this] { return viewerShowsDesk(); }));
    }

    std::unique_ptr<Peer> cust, att;
    platform::FakeDesktop desk{320, 200};
    TRdPDesktopHost host;
    TRdPDesktopViewer viewer;
    QStringList asked;
    bool consent = true;
};

TEST_F(DesktopGateway, ViewerSeesTheDesktopAndEveryChange)
{
    view();
    EXPECT_EQ(asked, QStringList{Att});
    EXPECT_TRUE(viewer.LastError().isEmpty()) << viewer.LastError().toStdString();
    for (int i = 0; i < 3; ++i) {
        onDesk([&] {
            desk.fill(QRect(10 + 40 * i, 20, 30, 50), 0x10A0F0u + uint32_t(i));
            desk.copy(QRect(0, 100, 320, 100), 0, -7);
        });
        ASSERT_TRUE(waitUntil([this] { return viewerShowsDesk(); })) << "change " << i;
    }
    EXPECT_GT(viewer.Frames(), 3u);
}

// The viewer's messages carry the fields and value types the host side
// reads them by; a host that takes a field of another type as absent must
// still get every command.
TEST_F(DesktopGateway, ViewerMessagesCarryTheTypesHostsReadThemBy)
{
    WireLog wire;
    wire.setClient(cust->client.get());
    view();
    viewer.MouseDown(1, 2, 1);
    viewer.MouseUp(1, 2, 1);
    viewer.MouseMove(3, 4);
    viewer.MouseWheel(-120);
    viewer.KeyDown(65);
    viewer.KeyUp(65);
    viewer.TypeText("x", 65);
    viewer.SpecialKey("AT");
    viewer.Wallpaper(Cust, true);
    viewer.SetClipboard(QByteArray());
    viewer.RequestClipboard();
    const QStringList want{"desk",
                           "mouse d:integer x:integer y:integer",
                           "mouse u:integer x:integer y:integer",
                           "mouse x:integer y:integer",
                           "mouse w:integer",
                           "key d:integer",
                           "key u:integer",
                           "key p:wide string k:integer",
                           "key s:string",
                           "key s:string",
                           "cbrd s:string",
                           "gcbrd"};
    ASSERT_TRUE(waitUntil([&] { return wire.lines().size() >= want.size(); })) << wire.lines().join(", ").toStdString();
    EXPECT_EQ(wire.lines().join("\n").toStdString(), want.join("\n").toStdString());
    wire.setClient(nullptr);
}

// A second viewer's admission grabs the screen for its full image; what
// that grab finds changed must reach the viewers already watching, however
// busy the send side is at that moment.
TEST_F(DesktopGateway, ViewersAlreadyWatchingGetWhatTheAdmissionGrabFound)
{
    auto sup = attendant(Att2);
    ASSERT_TRUE(sup->start());
    view();
    host.OnUserJoined = [this](TRdPModule *, const QString &user) {
        if (user != Att2)
            return;
        // Just before the admission's grab: a change, and the send slot of
        // the next request taken, as a frame in preparation holds it.
        onDesk([this] { desk.fill(QRect(100, 60, 90, 40), 0x30C050u); });
        cust->client->canSendNext();
    };
    TRdPDesktopViewer second;
    second.setClient(sup->client.get());
    second.Open(Cust);
    ASSERT_TRUE(waitUntil([&] { return second.Viewing() && host.SubscriberCount() == 2; }));
    EXPECT_TRUE(waitUntil([this] { return viewerShowsDesk(); }));
    second.setClient(nullptr);
    sup->client->setActive(false);
}

TEST_F(DesktopGateway, RefusedConsentLeavesTheViewerOut)
{
    consent = false;
    viewer.Open(Cust);
    ASSERT_TRUE(waitUntil([this] { return !asked.isEmpty(); }));
    ASSERT_TRUE(att->roundTrip(Cust));
    ASSERT_TRUE(att->roundTrip(Cust));
    EXPECT_FALSE(viewer.Viewing());
    EXPECT_EQ(host.SubscriberCount(), 0);
    EXPECT_EQ(viewer.Frames(), 0u);
}

TEST_F(DesktopGateway, InputFromTheViewerReachesTheDesktop)
{
    view();
    viewer.MouseDown(40, 30, 1);
    viewer.MouseUp(40, 30, 1);
    viewer.MouseWheel(240);
    viewer.TypeText("Oi 2", 0);
    viewer.KeyDown(13);
    viewer.KeyUp(13);
    viewer.MouseMove(-5, 5000); // outside: brought to the edge
    const QStringList want{"move 40 30", "down 0", "move 40 30", "up 0", "wheel 240",
                           "key 16 down", "typed 79 down", "typed 79 up", "key 16 up", "typed 73 down",
                           "typed 73 up", "typed 32 down", "typed 32 up", "typed 50 down", "typed 50 up",
                           "key 13 down", "key 13 up", "move 0 199"};
    ASSERT_TRUE(waitUntil([&] { return input() == want; })) << input().join(", ").toStdString();
    EXPECT_EQ(host.LastMouseUser(), Att);
    // The pointer record credits the attendant and the viewer follows it.
    ASSERT_TRUE(waitUntil([this] { return viewer.Pointer() == QPoint(0, 199); }));
}

TEST_F(DesktopGateway, ViewerLeavingMidPressLeavesNothingHeld)
{
    view();
    viewer.KeyDown(17);
    viewer.KeyDown(86);
    viewer.MouseDown(3, 4, 2);
    ASSERT_TRUE(waitUntil([&] { return input().size() == 4; })) << input().join(", ").toStdString();
    viewer.Close();
    ASSERT_TRUE(waitUntil([this] { return host.SubscriberCount() == 0; }));
    ASSERT_TRUE(waitUntil([&] { return input().size() == 7; })) << input().join(", ").toStdString();
    EXPECT_EQ(input().mid(4), (QStringList{"key 17 up", "key 86 up", "up 1"}));
}

TEST_F(DesktopGateway, OthersAndUsersWithoutControlAreIgnored)
{
    auto sup = attendant(Att2);
    ASSERT_TRUE(sup->start());
    view();
    // Not subscribed: input from the second attendant is dropped.
    {
        auto *f = new TRdFunctionInfo("mouse");
        f->setAsInteger("d", 1);
        f->setAsInteger("x", 1);
        f->setAsInteger("y", 1);
        sup->client->SendToUser(nullptr, Cust, f);
    }
    ASSERT_TRUE(sup->roundTrip(Cust));
    // Without the control permission nothing of the viewer's input counts.
    host.setGAllowControl(false);
    viewer.MouseDown(1, 1, 1);
    viewer.KeyDown(65);
    ASSERT_TRUE(att->roundTrip(Cust));
    EXPECT_TRUE(input().isEmpty()) << input().join(", ").toStdString();
    sup->client->setActive(false);
}

} // namespace
