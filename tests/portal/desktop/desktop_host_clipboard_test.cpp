// The desktop host's clipboard commands on a real X clipboard (a private
// Xvfb, xclip owning the clipboard as the customer's program): what a
// viewer may not do to it, and a GUI thread that is busy waiting itself.
#include "desktop/rdClipboard.h"
#include "platform/QtClipboard.h"
#include "portal/rdpDesktopHost.h"
#include "support/GuiDisplay.h"

#include <QClipboard>
#include <QMimeData>

#include <thread>

namespace {

auto *gui = static_cast<testsupport::GuiDisplayEnvironment *>(
    ::testing::AddGlobalTestEnvironment(new testsupport::GuiDisplayEnvironment));

const QString Viewer = QStringLiteral("Atendente");

class HostClipboard : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without a client every user may control; the viewer is subscribed.
        host.setClipboard(&clipboard);
        host.SetSubscribed(Viewer, true);
    }
    void cbrd(const std::function<void(TRdFunctionInfo &)> &fill)
    {
        TRdFunctionInfo f(QStringLiteral("cbrd"));
        fill(f);
        host.Notify_DataFromUser(nullptr, Viewer, &f);
    }
    // A program on the display takes the clipboard with text.
    bool owned(const QByteArray &text)
    {
        return testsupport::xclip(gui->display(), {"-t", "UTF8_STRING", "-i"}, text)
            && testsupport::waitUntil([&] { return QGuiApplication::clipboard()->text() == QString::fromUtf8(text); });
    }
    QString pasted()
    {
        QByteArray out;
        return testsupport::xclip(gui->display(), {"-t", "UTF8_STRING", "-o"}, {}, &out) ? QString::fromUtf8(out)
                                                                                         : QString();
    }

    platform::QtClipboard clipboard{std::chrono::milliseconds(300)};
    TRdPDesktopHost host;
};

TEST_F(HostClipboard, BadClipboardDataLeavesTheClipboardAsItWas)
{
    const QByteArray good = rdclipboard::OfString("novo");
    TRdDataSet unusable;
    unusable.Append();
    unusable.setAsInteger("fmt", -1);
    unusable.setAsRawString("data", "x");
    const struct {
        const char *name;
        std::function<void(TRdFunctionInfo &)> fill;
    } cases[] = {
        {"larger than 16 MiB", [](TRdFunctionInfo &f) { f.setAsRawString("s", QByteArray(rdclipboard::MaxText + 1, 'x')); }},
        {"not code", [](TRdFunctionInfo &f) { f.setAsRawString("s", "FC=cbrd;garbage"); }},
        {"cut short", [&](TRdFunctionInfo &f) { f.setAsRawString("s", good.left(good.size() - 3)); }},
        {"no usable row", [&](TRdFunctionInfo &f) { f.setAsRawString("s", unusable.toCode()); }},
        {"s not a string", [](TRdFunctionInfo &f) { f.setAsInteger("s", 13); }},
        {"s a data set", [&](TRdFunctionInfo &f) { f.setAsDataSet("s", &unusable); }},
    };
    ASSERT_TRUE(owned("antes"));
    for (const auto &c : cases) {
        cbrd(c.fill);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), "antes") << c.name;
    }
    EXPECT_EQ(pasted(), "antes");
    // The same host still takes a sound one.
    cbrd([&](TRdFunctionInfo &f) { f.setAsRawString("s", good); });
    EXPECT_TRUE(testsupport::waitUntil([&] { return pasted() == "novo"; }));
}

// An empty "s", an absent one and a data set without rows (an empty
// clipboard read as one row per format that holds data) all empty the
// clipboard, also while another program owns it.
TEST_F(HostClipboard, EmptyClipboardDataEmptiesTheClipboard)
{
    TRdDataSet bare, defined;
    defined.AddField("form", ft_String);
    defined.AddField("fmt", ft_Integer);
    defined.AddField("data", ft_String);
    const struct {
        const char *name;
        std::function<void(TRdFunctionInfo &)> fill;
    } cases[] = {
        {"empty s", [](TRdFunctionInfo &f) { f.setAsRawString("s", QByteArray()); }},
        {"no s", [](TRdFunctionInfo &) {}},
        {"data set without fields or rows", [&](TRdFunctionInfo &f) { f.setAsRawString("s", bare.toCode()); }},
        {"data set without rows", [&](TRdFunctionInfo &f) { f.setAsRawString("s", defined.toCode()); }},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(owned("antes")) << c.name;
        cbrd(c.fill);
        EXPECT_TRUE(testsupport::waitUntil([] { return QGuiApplication::clipboard()->text().isEmpty(); })) << c.name;
        EXPECT_EQ(pasted(), QString()) << c.name;
    }
}

TEST_F(HostClipboard, IgnoredFromAUserNotViewingOrWithoutAClipboard)
{
    ASSERT_TRUE(owned("intocado"));
    TRdFunctionInfo f(QStringLiteral("cbrd"));
    f.setAsRawString("s", rdclipboard::OfString("invasor"));
    host.Notify_DataFromUser(nullptr, QStringLiteral("Estranho"), &f);
    host.setClipboard(nullptr);
    host.Notify_DataFromUser(nullptr, Viewer, &f);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "intocado");
}

TEST_F(HostClipboard, AGuiThreadWaitingForTheHostDoesNotHangIt)
{
    ASSERT_TRUE(owned("antes"));
    // The GUI thread waits for the thread that handles the viewer's
    // request and processes no events meanwhile: the request gives up
    // after the clipboard's time limit instead of waiting for ever.
    std::thread worker([&] { cbrd([](TRdFunctionInfo &f) { f.setAsRawString("s", rdclipboard::OfString("x")); }); });
    worker.join();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "antes");

    // While the GUI thread serves events, the same request from that
    // thread goes through.
    std::atomic<bool> done{false};
    std::thread again([&] {
        cbrd([](TRdFunctionInfo &f) { f.setAsRawString("s", rdclipboard::OfString("depois")); });
        done = true;
    });
    EXPECT_TRUE(testsupport::waitUntil([&] { return done.load(); }));
    again.join();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "depois");
}

} // namespace
