/*
 * Keeps running send and receive totals for one remote user's transfer window and raises the
 * window's events. Each notification from the module first updates one of two Totals records,
 * FSend or FRecv, under FLock, and then raises the matching event through RaiseEvent with the lock
 * released. A start counts an item under its name in the folders map. Message notifications add
 * bytes, and a stop or cancel ends the count, dropping the entry once no start of that name is
 * left open. Rate, ETA and elapsed time come from Ticks, which reads a monotonic millisecond
 * clock.
 */
#include "portal/rdpFileTransUI.h"

#include <chrono>
#include <cmath>

namespace {

// The error thrown when a file notification carries no name.
const QString FolderUndefined = QStringLiteral("Folder undefined");

// Every file notification calls this first, so a nameless one throws before any totals change.
void requireName(const QString &FileName)
{
    if (FileName.isEmpty())
        throw ERdClientError(FolderUndefined);
}

// Rounds to the nearest integer, halves to the even neighbour.
qint64 roundEven(double v)
{
    // Relies on the floating-point environment keeping its default round-to-nearest mode, so 2.5
    // gives 2 and 3.5 gives 4.
    return qint64(std::nearbyint(v));
}

}  // namespace

// Clamped to at least 1 so that a start of 0 can keep meaning "no transfer started yet", which
// started() tests.
TRdPFileTransferUI::TRdPFileTransferUI()
    : Ticks([] {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now().time_since_epoch());
          return std::max<qint64>(1, ms.count());
      })
{
}

// Receive totals are reset with keepFolder true, so Recv_ToFolder still shows the last destination
// folder after a reset.
void TRdPFileTransferUI::Totals::reset(bool keepFolder)
{
    const QString kept = folder;
    *this = Totals();
    if (keepFolder)
        folder = kept;
}

void TRdPFileTransferUI::setActive(bool v)
{
    if (v)
        Open(nullptr);
    else
        Close(nullptr);
}

QString TRdPFileTransferUI::Send_FileName() const { return read(&Totals::fileName, false); }
QString TRdPFileTransferUI::Send_FromFolder() const { return read(&Totals::folder, false); }
qint64 TRdPFileTransferUI::Send_StartTime() const { return read(&Totals::start, false); }
bool TRdPFileTransferUI::Send_FirstTime() const { return read(&Totals::first, false); }
qint64 TRdPFileTransferUI::Send_BytesComplete() const { return read(&Totals::completed, false); }
qint64 TRdPFileTransferUI::Send_BytesPrepared() const { return read(&Totals::prepared, false); }
qint64 TRdPFileTransferUI::Send_BytesTotal() const { return read(&Totals::size, false); }
qint64 TRdPFileTransferUI::Send_FileOut() const { return read(&Totals::now, false); }
qint64 TRdPFileTransferUI::Send_FileSize() const { return read(&Totals::max, false); }
int TRdPFileTransferUI::Send_FileCount() const { return read(&Totals::filesCnt, false); }
QString TRdPFileTransferUI::Recv_FileName() const { return read(&Totals::fileName, true); }
QString TRdPFileTransferUI::Recv_ToFolder() const { return read(&Totals::folder, true); }
qint64 TRdPFileTransferUI::Recv_StartTime() const { return read(&Totals::start, true); }
bool TRdPFileTransferUI::Recv_FirstTime() const { return read(&Totals::first, true); }
qint64 TRdPFileTransferUI::Recv_BytesComplete() const { return read(&Totals::completed, true); }
qint64 TRdPFileTransferUI::Recv_BytesTotal() const { return read(&Totals::size, true); }
qint64 TRdPFileTransferUI::Recv_FileIn() const { return read(&Totals::now, true); }
qint64 TRdPFileTransferUI::Recv_FileSize() const { return read(&Totals::max, true); }
int TRdPFileTransferUI::Recv_FileCount() const { return read(&Totals::filesCnt, true); }
// The names of items still open; ended() erases a name once every start of it has ended.
QStringList TRdPFileTransferUI::Send_Items() const { return read(&Totals::folders, false).keys(); }
QStringList TRdPFileTransferUI::Recv_Items() const { return read(&Totals::folders, true).keys(); }

// For example, 3725 s gives h=1, m=2, sec=5, printed as "01:02:05". The width of 2 is a minimum,
// so 100 hours or more print more digits.
QString TRdPFileTransferUI::TimeText(qint64 s)
{
    const qint64 h = s / 3600;
    const qint64 m = (s - 3600 * h) / 60;
    const qint64 sec = s - 3600 * h - 60 * m;
    return QStringLiteral("%1:%2:%3")
        .arg(h, 2, 10, QLatin1Char('0'))
        .arg(m, 2, 10, QLatin1Char('0'))
        .arg(sec, 2, 10, QLatin1Char('0'));
}

// Bytes per millisecond times 8 is kilobits per second. For example, 500000 bytes completed in
// 2000 ms gives 250 × 8 = 2000. Gives 0 before any item has started or when no time has passed.
int TRdPFileTransferUI::kbit(const Totals &t) const
{
    const qint64 now = Ticks();
    if (t.size <= 0 || t.start >= now)
        return 0;
    return int(roundEven(double(t.completed) / double(now - t.start) * 8.0));
}

// Speed is in bytes per second. For example, 250000 of 1000000 bytes done after 5000 ms gives
// 50000 B/s, so the 750000 bytes left take 15 s, shown as "00:00:15". Empty while nothing is
// completed.
QString TRdPFileTransferUI::eta(const Totals &t) const
{
    const qint64 now = Ticks();
    if (t.size <= 0 || t.start >= now)
        return QString();
    const double speed = double(t.completed) / double(now - t.start) * 1000.0;
    if (speed <= 0)
        return QString();
    return TimeText(roundEven(double(t.size - t.completed) / speed));
}

// Elapsed time since the first start, rounded to whole seconds; "00:00:00" before any start.
QString TRdPFileTransferUI::totalTime(const Totals &t) const
{
    const qint64 now = Ticks();
    if (t.size <= 0 || t.start >= now)
        return TimeText(0);
    return TimeText(roundEven(double(now - t.start) / 1000.0));
}

// The public rate and time getters hold FLock so that notification threads cannot change the
// totals in the middle of the computation.
int TRdPFileTransferUI::Send_KBit() const
{
    QMutexLocker g(&FLock);
    return kbit(FSend);
}

int TRdPFileTransferUI::Recv_KBit() const
{
    QMutexLocker g(&FLock);
    return kbit(FRecv);
}

QString TRdPFileTransferUI::Send_ETA() const
{
    QMutexLocker g(&FLock);
    return eta(FSend);
}

QString TRdPFileTransferUI::Recv_ETA() const
{
    QMutexLocker g(&FLock);
    return eta(FRecv);
}

QString TRdPFileTransferUI::Send_TotalTime() const
{
    QMutexLocker g(&FLock);
    return totalTime(FSend);
}

QString TRdPFileTransferUI::Recv_TotalTime() const
{
    QMutexLocker g(&FLock);
    return totalTime(FRecv);
}

// Does nothing when no handler is set.
void TRdPFileTransferUI::raise(TRdDataClient *Sender, const TRdPFileTransUIEvent &event)
{
    if (event)
        RaiseEvent(Sender, [this, &event] { event(this); });
}

void TRdPFileTransferUI::resetBoth()
{
    QMutexLocker g(&FLock);
    FSend.reset(false);
    FRecv.reset(true);
}

// The user count and the totals are cleared before the event, so handlers already see the cleared
// state. Notify_Error does the same.
void TRdPFileTransferUI::Notify_LogOut(TRdDataClient *Sender)
{
    FUserCnt = 0;
    resetBoth();
    raise(Sender, OnLogOut);
}

void TRdPFileTransferUI::Notify_Error(TRdDataClient *Sender)
{
    FUserCnt = 0;
    resetBoth();
    raise(Sender, OnError);
}

void TRdPFileTransferUI::Notify_Init(TRdDataClient *Sender)
{
    resetBoth();
    raise(Sender, OnInit);
}

void TRdPFileTransferUI::Notify_Open(TRdDataClient *Sender)
{
    if (CountOpen())
        raise(Sender, OnOpen);
}

void TRdPFileTransferUI::Notify_Close(TRdDataClient *Sender)
{
    if (CountClose()) {
        resetBoth();
        raise(Sender, OnClose);
    }
}

// Only the first start after a reset records the start time and sets first. Later starts clear
// first. Starting the same name again adds to its count and size, and each start needs its own
// end. now restarts at 0 and max becomes this item's size.
void TRdPFileTransferUI::started(Totals &t, const QString &FileName, qint64 size, const QString &folder)
{
    QMutexLocker g(&FLock);
    if (t.start == 0) {
        t.start = Ticks();
        t.first = true;
    } else {
        t.first = false;
    }
    ++t.filesCnt;
    Item &item = t.folders[FileName];
    ++item.cnt;
    item.size += size;
    t.size += size;
    t.now = 0;
    t.max = size;
    t.fileName = FileName;
    t.folder = folder;
}

// A receive whose name was never started throws before anything changes. Receives add size to
// completed, sends to prepared. When the name's last start ends, the total size is corrected by
// the gap between the bytes counted and the announced size. For example, an item announced at 1000
// bytes whose counts reach 1200 raises t.size by 200.
void TRdPFileTransferUI::ended(Totals &t, const QString &FileName, qint64 size, const QString &folder, bool receive)
{
    QMutexLocker g(&FLock);
    if (receive && !t.folders.contains(FileName))
        throw ERdClientError(QStringLiteral("File \"%1\" not initialized for upload.").arg(FileName));
    --t.filesCnt;
    (receive ? t.completed : t.prepared) += size;
    t.fileName = FileName;
    t.folder = folder;
    auto it = t.folders.find(FileName);
    if (it == t.folders.end())
        return;
    if (--it->cnt <= 0) {
        it->sent += size;
        t.now = t.max = it->sent;
        t.size += it->sent - it->size;
        t.folders.erase(it);
    }
}

// Handlers of the first start after a reset see Send_FirstTime true; it is cleared once they have
// run.
void TRdPFileTransferUI::Notify_SendStart(TRdDataClient *Sender, const QString &FileName, qint64 size,
                                          const QString &folder)
{
    requireName(FileName);
    started(FSend, FileName, size, folder);
    raise(Sender, OnSendStart);
    QMutexLocker g(&FLock);
    FSend.first = false;
}

// Message bytes only count as prepared here. now and max show this item's progress against its
// announced size.
void TRdPFileTransferUI::Notify_Send(TRdDataClient *Sender, const QString &FileName, qint64 size,
                                     const QString &folder)
{
    requireName(FileName);
    {
        QMutexLocker g(&FLock);
        FSend.prepared += size;
        FSend.fileName = FileName;
        FSend.folder = folder;
        Item &item = FSend.folders[FileName];
        item.sent += size;
        FSend.now = item.sent;
        FSend.max = item.size;
    }
    raise(Sender, OnSend);
}

// Copies prepared into completed, so send rate and ETA count only bytes of cycles the module has
// reported. Once no send item is open after the handlers, the send totals are cleared, folder
// included.
void TRdPFileTransferUI::Notify_SendUpdate(TRdDataClient *Sender)
{
    {
        QMutexLocker g(&FLock);
        FSend.completed = FSend.prepared;
    }
    raise(Sender, OnSendUpdate);
    QMutexLocker g(&FLock);
    if (FSend.filesCnt == 0)
        FSend.reset(false);
}

void TRdPFileTransferUI::Notify_SendStop(TRdDataClient *Sender, const QString &FileName, qint64 size,
                                         const QString &folder)
{
    requireName(FileName);
    ended(FSend, FileName, size, folder, false);
    raise(Sender, OnSendStop);
}

void TRdPFileTransferUI::Notify_SendCancel(TRdDataClient *Sender, const QString &FileName, qint64 size,
                                           const QString &folder)
{
    requireName(FileName);
    ended(FSend, FileName, size, folder, false);
    raise(Sender, OnSendCancel);
}

void TRdPFileTransferUI::Notify_RecvStart(TRdDataClient *Sender, const QString &FileName, qint64 size,
                                          const QString &folder)
{
    requireName(FileName);
    started(FRecv, FileName, size, folder);
    raise(Sender, OnRecvStart);
    QMutexLocker g(&FLock);
    FRecv.first = false;
}

// Unlike sends, received bytes count as completed at once, and a name that was never started
// throws.
void TRdPFileTransferUI::Notify_Recv(TRdDataClient *Sender, const QString &FileName, qint64 size,
                                     const QString &folder)
{
    requireName(FileName);
    {
        QMutexLocker g(&FLock);
        auto it = FRecv.folders.find(FileName);
        if (it == FRecv.folders.end())
            throw ERdClientError(QStringLiteral("File \"%1\" not initialized for upload.").arg(FileName));
        FRecv.completed += size;
        FRecv.fileName = FileName;
        FRecv.folder = folder;
        it->sent += size;
        FRecv.now = it->sent;
        FRecv.max = it->size;
    }
    raise(Sender, OnRecv);
}

// After the handlers, the receive totals are reset, keeping the folder, once no receive item is
// open. Notify_RecvCancel does the same.
void TRdPFileTransferUI::Notify_RecvStop(TRdDataClient *Sender, const QString &FileName, qint64 size,
                                         const QString &folder)
{
    requireName(FileName);
    ended(FRecv, FileName, size, folder, true);
    raise(Sender, OnRecvStop);
    QMutexLocker g(&FLock);
    if (FRecv.filesCnt == 0)
        FRecv.reset(true);
}

void TRdPFileTransferUI::Notify_RecvCancel(TRdDataClient *Sender, const QString &FileName, qint64 size,
                                           const QString &folder)
{
    requireName(FileName);
    ended(FRecv, FileName, size, folder, true);
    raise(Sender, OnRecvCancel);
    QMutexLocker g(&FLock);
    if (FRecv.filesCnt == 0)
        FRecv.reset(true);
}

// FData points at Data only while the handlers run and is null again afterwards. Nothing is stored
// when no handler is set.
void TRdPFileTransferUI::Notify_CallReceived(TRdDataClient *Sender, TRdFunctionInfo *Data)
{
    if (!OnCallReceived)
        return;
    FData = Data;
    raise(Sender, OnCallReceived);
    FData = nullptr;
}

// The folder name and data set can be read only while OnFileList runs; both are cleared
// afterwards.
void TRdPFileTransferUI::Notify_FileList(TRdDataClient *Sender, const QString &FolderName, TRdDataSet *Data)
{
    if (!OnFileList)
        return;
    FFolderName = FolderName;
    FFolderData = Data;
    raise(Sender, OnFileList);
    FFolderName.clear();
    FFolderData = nullptr;
}
