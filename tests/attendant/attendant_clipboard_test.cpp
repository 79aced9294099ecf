// The clipboard between the customer's desktop and the attendant program,
// under Xvfb through the real gateway: the customer's side is the desktop
// host module with the GUI application's clipboard on its display, where
// xclip plays the customer's other programs (owning the clipboard, or
// reading what the attendant put there).
#include "attendant_process.h"
#include "support/GuiDisplay.h"

#include "platform/QtClipboard.h"
#include "platform/X11Desktop.h"
#include "portal/rdpDesktopHost.h"
#include "portal/rdpFileTrans.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QMimeData>
#include <QUrl>

#include <atomic>

using namespace attendant;
using namespace attendant_test;

namespace {

auto *gui = static_cast<testsupport::GuiDisplayEnvironment *>(
    ::testing::AddGlobalTestEnvironment(new testsupport::GuiDisplayEnvironment));

// Counts the "gcbrd" requests the customer's side has handled: it sits
// after the desktop host on the same client.
class GcbrdCounter : public TRdPModule
{
public:
    void Notify_DataFromUser(TRdDataClient *, const QString &, TRdFunctionInfo *Data) override
    {
        if (Data && Data->FunctionName() == QLatin1String("gcbrd"))
            ++count;
    }
    std::atomic<int> count{0};
};

class AttendantClipboard : public AttendantFixture
{
protected:
    void SetUp() override
    {
        AttendantFixture::SetUp();
        if (HasFatalFailure())
            return;
        QString error;
        desk = platform::openX11Desktop(gui->display(), &error);
        ASSERT_TRUE(desk) << error.toStdString();
        client = customerClient(gw.port(), customerName("CLIP0001", "Papelaria", "BALCAO"));
        host.setDesktop(desk.get());
        host.setClipboard(&clipboard);
        files.setBeTheHost(true);
        files.setClient(client.get());
        host.setFileTransfer(&files);
        host.setClient(client.get());
        counter.setClient(client.get());
        bool started = false;
        client->OnStart = [&started](TAbsPortalClient *, TRdValue *) { started = true; };
        client->setActive(true);
        ASSERT_TRUE(spinUntil([&] { return started; }));
        att.start(settings(), {}, work);
        ASSERT_TRUE(att.waitFor("customer-in", "id", "CLIP0001")) << att.errors().toStdString();
        att.write("join CLIP0001");
        ASSERT_TRUE(att.waitFor("files-open")) << att.kinds().join(",").toStdString();
        att.write("desk");
        ASSERT_TRUE(att.waitFor("desk-open")) << att.kinds().join(",").toStdString();
    }
    void TearDown() override
    {
        att.write("quit");
        EXPECT_EQ(att.finish(), 0) << att.errors().toStdString();
        client->setActive(false);
        counter.setClient(nullptr);
        host.setClient(nullptr);
        files.setClient(nullptr);
        AttendantFixture::TearDown();
    }

    bool xclip(const QStringList &args, const QByteArray &input, QByteArray *output = nullptr)
    {
        return testsupport::xclip(gui->display(), args, input, output);
    }
    // An X client takes the clipboard with data of one type; true once
    // this display's clipboard shows it.
    bool owned(const QByteArray &data, const QString &type)
    {
        if (!xclip({"-t", type, "-i"}, data))
            return false;
        return spinUntil([&] {
            const QMimeData *m = QGuiApplication::clipboard()->mimeData();
            return m && (type == u"UTF8_STRING" ? m->text() == QString::fromUtf8(data) : m->data(type) == data);
        });
    }
    // What another X client pastes as UTF-8 text ("" when nothing).
    QString pasted()
    {
        QByteArray out;
        return xclip({"-t", "UTF8_STRING", "-o"}, {}, &out) ? QString::fromUtf8(out) : QString();
    }
    QList<QJsonObject> clipboardEvents()
    {
        QList<QJsonObject> out;
        for (const QJsonObject &o : att.events())
            if (o.value("event").toString() == u"clipboard")
                out << o;
        return out;
    }

    std::unique_ptr<platform::DesktopBackend> desk;
    std::unique_ptr<TRdHttpPortalClient> client;
    platform::QtClipboard clipboard;
    TRdPFileTransfer files;
    TRdPDesktopHost host;
    GcbrdCounter counter;
    AttendantProcess att;
};

TEST_F(AttendantClipboard, TextGoesBothWaysAndAnUnchangedClipboardIsNotSentAgain)
{
    const QString first = QString::fromUtf8("Olá, café às 9h — 10 € (ÿ)");
    ASSERT_TRUE(owned(first.toUtf8(), "UTF8_STRING"));
    att.write("clip-get");
    ASSERT_TRUE(spinUntil([&] { return clipboardEvents().size() == 1; })) << att.kinds().join(",").toStdString();
    EXPECT_EQ(clipboardEvents()[0].value("text").toString(), first);
    EXPECT_EQ(clipboardEvents()[0].value("formats").toArray(), QJsonArray{13});

    // The second request changes nothing: no answer. A later change is
    // answered, and the gateway keeps the order of the answers.
    att.write("clip-get");
    ASSERT_TRUE(spinUntil([&] { return counter.count == 2; }));
    ASSERT_TRUE(owned("segundo", "UTF8_STRING"));
    att.write("clip-get");
    ASSERT_TRUE(spinUntil([&] { return clipboardEvents().size() == 2; }));
    EXPECT_EQ(clipboardEvents()[1].value("text").toString(), "segundo");

    // The attendant's text lands where the customer's programs paste.
    const QString mine = QString::fromUtf8("Ação: “copiar” ✓");
    att.write("clip-set " + mine);
    ASSERT_TRUE(spinUntil([&] { return pasted() == mine; })) << pasted().toStdString();
    // What the attendant sent is not sent back to it.
    att.write("clip-get");
    ASSERT_TRUE(spinUntil([&] { return counter.count == 4; }));

    // An empty text empties the customer's clipboard.
    att.write("clip-set \"\"");
    ASSERT_TRUE(spinUntil([&] {
        const QMimeData *m = QGuiApplication::clipboard()->mimeData();
        return !m || m->formats().isEmpty();
    }));
    EXPECT_EQ(pasted(), QString());

    // An emptied clipboard reaches the attendant as an empty one.
    ASSERT_TRUE(owned("terceiro", "UTF8_STRING"));
    att.write("clip-get");
    ASSERT_TRUE(spinUntil([&] { return clipboardEvents().size() == 3; }));
    EXPECT_EQ(clipboardEvents()[2].value("text").toString(), "terceiro");
    QGuiApplication::clipboard()->clear();
    att.write("clip-get");
    ASSERT_TRUE(spinUntil([&] { return clipboardEvents().size() == 4; }));
    EXPECT_EQ(clipboardEvents()[3].value("text").toString(), QString());
    EXPECT_TRUE(clipboardEvents()[3].value("formats").toArray().isEmpty());
    EXPECT_TRUE(att.find("failed") == nullptr) << att.kinds().join(",").toStdString();
}

TEST_F(AttendantClipboard, CopySendsTheCopiedFilesToTheAttendant)
{
    QDir dir(work.filePath("selecionados"));
    ASSERT_TRUE(dir.mkpath("."));
    const QStringList names{QString::fromUtf8("relatório final.txt"), "notas.csv"};
    QByteArray uris;
    for (const QString &n : names) {
        QFile f(dir.filePath(n));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(("conteúdo de " + n).toUtf8());
        f.close();
        uris += QUrl::fromLocalFile(dir.filePath(n)).toEncoded() + "\r\n";
    }
    ASSERT_TRUE(owned(uris, "text/uri-list"));
    att.write("key COPY");
    for (const QString &n : names) {
        ASSERT_TRUE(att.waitFor("recv-done", "file", n)) << att.kinds().join(",").toStdString();
        QFile got(settings().downloadFolder + "/" + n);
        ASSERT_TRUE(got.open(QIODevice::ReadOnly)) << got.fileName().toStdString();
        EXPECT_EQ(QString::fromUtf8(got.readAll()), "conteúdo de " + n);
    }
}

} // namespace
