// The file transfer bridge on its own: running totals, derived speed and
// time texts, the notifications' failures and the linking rules.
#include "portal/rdPortalHttpCli.h"
#include "portal/rdpFileTransUI.h"
#include "../../rd/remote/QtPrinters.h"

#include <gtest/gtest.h>

namespace {

// A bridge linked to a module on an idle client: events run at once.
struct Bridge
{
    // Links the bridge in the order the linking rules require: the user name is set before
    // setModule, which throws otherwise. Ticks is replaced by a read of the now field, so every
    // start time, speed and elapsed time uses a clock the test moves by hand. The speed checks
    // below show that this clock counts milliseconds.
    Bridge()
    {
        files.setClient(&client);
        ui.setUserName("Atendente");
        ui.setModule(&files);
        ui.Ticks = [this] { return now; };
    }
    TRdHttpPortalClient client;
    TRdPFileTransfer files;
    TRdPFileTransferUI ui;
    // Starts above zero so that a recorded start time can be told apart from the zero a reset
    // leaves.
    qint64 now = 1000;
};

// TimeText splits whole seconds into hours, minutes and seconds, each with at least two digits:
// 3725 is 1 h, 2 min and 5 s, so 01:02:05, and 360000 is 100 h, so the hour field grows to three
// digits.
TEST(FileBridgeTimeText, Table)
{
    const std::pair<qint64, const char *> cases[] = {
        {0, "00:00:00"}, {59, "00:00:59"}, {60, "00:01:00"}, {3600, "01:00:00"}, {3725, "01:02:05"},
        {359999, "99:59:59"}, {360000, "100:00:00"},
    };
    for (const auto &[s, text] : cases)
        EXPECT_EQ(TRdPFileTransferUI::TimeText(s), QString(text)) << s;
}

// An idle bridge reports zero speed and an empty remaining time, but its elapsed time still reads
// as the zero text rather than empty.
TEST(FileBridgeTotals, NothingRunning)
{
    Bridge b;
    EXPECT_EQ(b.ui.Send_KBit(), 0);
    EXPECT_EQ(b.ui.Send_ETA(), QString());
    EXPECT_EQ(b.ui.Send_TotalTime(), "00:00:00");
    EXPECT_EQ(b.ui.Recv_KBit(), 0);
    EXPECT_EQ(b.ui.Recv_ETA(), QString());
}

TEST(FileBridgeTotals, SpeedRemainingAndElapsedTime)
{
    Bridge b;
    // The start records the current tick, 1000, as the receive start time.
    b.ui.Notify_RecvStart(nullptr, "a.bin", 1000000, "");
    EXPECT_EQ(b.ui.Recv_StartTime(), 1000);
    b.now = 1000;
    EXPECT_EQ(b.ui.Recv_KBit(), 0) << "no time has passed";
    b.now = 2000;
    // One second later 250000 of 1000000 bytes have arrived: 250000 × 8 / 1000 ms gives 2000
    // kbit/s, the 750000 bytes left take 3 s at that rate, and 1 s has passed.
    b.ui.Notify_Recv(nullptr, "a.bin", 250000, "");
    EXPECT_EQ(b.ui.Recv_KBit(), 2000);
    EXPECT_EQ(b.ui.Recv_ETA(), "00:00:03");
    EXPECT_EQ(b.ui.Recv_TotalTime(), "00:00:01");
    // Elapsed time keeps counting from the start: 3725000 ms is 3725 s, shown as 01:02:05.
    b.now = 1000 + 3725000;
    EXPECT_EQ(b.ui.Recv_TotalTime(), "01:02:05");

    // Halves round to the even neighbour: 1 byte in 16 ms is 0.5 kbit/s, 3 is 1.5.
    Bridge c;
    c.ui.Notify_SendStart(nullptr, "b.bin", 100, "");
    c.ui.Notify_Send(nullptr, "b.bin", 1, "");
    c.ui.Notify_SendUpdate(nullptr);
    c.now = 1016;
    EXPECT_EQ(c.ui.Send_KBit(), 0);
    // Byte counts add up, so with this second chunk 3 bytes have gone in the same 16 ms.
    c.ui.Notify_Send(nullptr, "b.bin", 2, "");
    c.ui.Notify_SendUpdate(nullptr);
    EXPECT_EQ(c.ui.Send_KBit(), 2);
    // Nothing confirmed yet: no remaining time.
    Bridge d;
    d.ui.Notify_SendStart(nullptr, "c.bin", 100, "");
    d.now = 5000;
    EXPECT_EQ(d.ui.Send_ETA(), QString());
}

// Both starts join one batch: counts and sizes add, so 100 + 50 = 150, and the first-time flag is
// true only during the first start's event.
TEST(FileBridgeTotals, TwoItemsSentAtOnce)
{
    Bridge b;
    QStringList seen;
    b.ui.OnSendStart = [&](TRdPFileTransferUI *s) {
        seen << QString("start %1 first=%2").arg(s->Send_FileName()).arg(s->Send_FirstTime());
    };
    b.ui.OnSendUpdate = [&](TRdPFileTransferUI *s) {
        seen << QString("update %1/%2 count=%3").arg(s->Send_BytesComplete()).arg(s->Send_BytesTotal())
                    .arg(s->Send_FileCount());
    };
    b.ui.Notify_SendStart(nullptr, "a", 100, "\\x\\");
    b.ui.Notify_SendStart(nullptr, "b", 50, "\\y\\");
    EXPECT_FALSE(b.ui.Send_FirstTime());
    EXPECT_EQ(b.ui.Send_FileCount(), 2);
    EXPECT_EQ(b.ui.Send_BytesTotal(), 150);
    // The per-file fields follow the latest Send notification.
    b.ui.Notify_Send(nullptr, "a", 100, "\\x\\");
    EXPECT_EQ(b.ui.Send_FileOut(), 100);
    EXPECT_EQ(b.ui.Send_FileSize(), 100);
    b.ui.Notify_Send(nullptr, "b", 50, "\\y\\");
    EXPECT_EQ(b.ui.Send_FromFolder(), "\\y\\");
    b.ui.Notify_SendStop(nullptr, "a", 0, "\\x\\");
    b.ui.Notify_SendStop(nullptr, "b", 0, "\\y\\");
    EXPECT_EQ(b.ui.Send_FileCount(), 0);
    EXPECT_EQ(b.ui.Send_BytesPrepared(), 150);
    // The update after the last stop still reports the batch, 150 of 150 with no file left. Only
    // then are the totals, the start time and the file name cleared.
    b.ui.Notify_SendUpdate(nullptr);
    EXPECT_EQ(seen, (QStringList{"start a first=1", "start b first=0", "update 150/150 count=0"}));
    EXPECT_EQ(b.ui.Send_BytesTotal(), 0);
    EXPECT_EQ(b.ui.Send_BytesComplete(), 0);
    EXPECT_EQ(b.ui.Send_StartTime(), 0);
    EXPECT_EQ(b.ui.Send_FileName(), QString());
}

TEST(FileBridgeTotals, LastReceiveStopSeesTheBatchThenResets)
{
    Bridge b;
    QString seen;
    b.ui.OnRecvStop = [&](TRdPFileTransferUI *s) {
        seen = QString("%1 %2/%3 count=%4 to=%5")
                   .arg(s->Recv_FileName())
                   .arg(s->Recv_BytesComplete())
                   .arg(s->Recv_BytesTotal())
                   .arg(s->Recv_FileCount())
                   .arg(s->Recv_ToFolder());
    };
    b.ui.Notify_RecvStart(nullptr, "item", 30, "\\destino\\");
    // Complete bytes sum over the receive and the stop, 20 + 10, so the stop handler sees 30 of 30
    // with the count already at zero.
    b.ui.Notify_Recv(nullptr, "item", 20, "\\destino\\");
    b.ui.Notify_RecvStop(nullptr, "item", 10, "\\destino\\");
    EXPECT_EQ(seen, "item 30/30 count=0 to=\\destino\\");
    EXPECT_EQ(b.ui.Recv_BytesTotal(), 0);
    EXPECT_EQ(b.ui.Recv_FileName(), QString());
    EXPECT_EQ(b.ui.Recv_ToFolder(), "\\destino\\") << "kept across resets";
}

TEST(FileBridgeTotals, NotificationFailures)
{
    Bridge b;
    auto message = [](const std::function<void()> &fn) {
        try {
            fn();
        } catch (const ERdClientError &e) {
            return QString::fromUtf8(e.what());
        }
        return QString("<none>");
    };
    EXPECT_EQ(message([&] { b.ui.Notify_SendStart(nullptr, "", 1, ""); }), "Folder undefined");
    EXPECT_EQ(message([&] { b.ui.Notify_Send(nullptr, "", 1, ""); }), "Folder undefined");
    EXPECT_EQ(message([&] { b.ui.Notify_SendStop(nullptr, "", 1, ""); }), "Folder undefined");
    // Receive notifications for a name that was never started report the unstarted file, even
    // though the folder is empty as well.
    EXPECT_EQ(message([&] { b.ui.Notify_RecvStart(nullptr, "", 1, ""); }), "Folder undefined");
    EXPECT_EQ(message([&] { b.ui.Notify_Recv(nullptr, "x", 1, ""); }), "File \"x\" not initialized for upload.");
    EXPECT_EQ(message([&] { b.ui.Notify_RecvStop(nullptr, "x", 1, ""); }), "File \"x\" not initialized for upload.");
    EXPECT_EQ(message([&] { b.ui.Notify_RecvCancel(nullptr, "x", 1, ""); }),
              "File \"x\" not initialized for upload.");
}

TEST(FileBridge, CallAndListingDataOnlyDuringTheirEvents)
{
    Bridge b;
    TRdFunctionInfo call("abrir");
    TRdDataSet listing;
    QStringList seen;
    // The handlers compare pointers, so Params and FolderData return the very objects passed in.
    // Once the events end, both read null and the folder name reads empty.
    b.ui.OnCallReceived = [&](TRdPFileTransferUI *s) { seen << (s->Params() == &call ? "call" : "?"); };
    b.ui.OnFileList = [&](TRdPFileTransferUI *s) {
        seen << (s->FolderData() == &listing ? "list " + s->FolderName() : "?");
    };
    b.ui.Notify_CallReceived(nullptr, &call);
    b.ui.Notify_FileList(nullptr, "\\pasta", &listing);
    EXPECT_EQ(seen, (QStringList{"call", "list \\pasta"}));
    EXPECT_EQ(b.ui.Params(), nullptr);
    EXPECT_EQ(b.ui.FolderData(), nullptr);
    EXPECT_EQ(b.ui.FolderName(), QString());
}

TEST(FileBridge, LinkingRulesAndOpenCount)
{
    TRdHttpPortalClient client;
    TRdPFileTransfer files;
    files.setClient(&client);
    TRdPFileTransferUI ui;
    try {
        ui.setModule(&files);
        FAIL();
    } catch (const ERdClientError &e) {
        EXPECT_STREQ(e.what(), "Set \"UserName\" before linking to RdPFileTransfer");
    }
    ui.setUserName("Atendente");
    ui.setModule(&files);
    try {
        ui.setUserName(QString());
        FAIL();
    } catch (const ERdClientError &e) {
        EXPECT_STREQ(e.what(), "Can not clear \"UserName\" while linked to RdPFileTransfer");
    }
    int opens = 0, closes = 0;
    ui.OnOpen = [&](TRdPFileTransferUI *) { ++opens; };
    ui.OnClose = [&](TRdPFileTransferUI *) { ++closes; };
    // Opens and closes are counted. A close with nothing open raises nothing, and only the first
    // of two opens raises OnOpen. Only the close that brings the count back to zero raises OnClose
    // and clears Active.
    ui.Notify_Close(nullptr);
    ui.Notify_Open(nullptr);
    ui.Notify_Open(nullptr);
    ui.Notify_Close(nullptr);
    EXPECT_TRUE(ui.Active());
    ui.Notify_Close(nullptr);
    EXPECT_FALSE(ui.Active());
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(closes, 1);
    // On a closed bridge CloseAndClear succeeds at once and unlinks the bridge from its module.
    EXPECT_TRUE(ui.CloseAndClear());
    EXPECT_EQ(ui.Module(), nullptr);
}

}  // namespace
