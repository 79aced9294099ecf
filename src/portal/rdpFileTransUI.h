#pragma once
// The file transfer bridge a window uses for one remote user: forwards the
// window's commands to the module, turns its notifications into simple
// events and keeps running totals of the items being sent and received, from
// which it derives speed, remaining time and elapsed time.

#include "portal/rdpFileTrans.h"

class TRdPFileTransferUI : public TRdAbsPFileTransferUI
{
public:
    using TRdPFileTransUIEvent = std::function<void(TRdPFileTransferUI *Sender)>;

    TRdPFileTransferUI();

    // Active(): whether the user's file group is open. Writing True opens
    // it, False closes it (the open count changes only through the
    // notifications).
    void setActive(bool v);

    QString Send_FileName() const;
    QString Send_FromFolder() const;
    qint64 Send_StartTime() const;
    bool Send_FirstTime() const;
    qint64 Send_BytesComplete() const;
    qint64 Send_BytesPrepared() const;
    qint64 Send_BytesTotal() const;
    qint64 Send_FileOut() const;
    qint64 Send_FileSize() const;
    int Send_FileCount() const;
    QString Recv_FileName() const;
    QString Recv_ToFolder() const;
    qint64 Recv_StartTime() const;
    bool Recv_FirstTime() const;
    qint64 Recv_BytesComplete() const;
    qint64 Recv_BytesTotal() const;
    qint64 Recv_FileIn() const;
    qint64 Recv_FileSize() const;
    int Recv_FileCount() const;
    // The names of the items of the batch that are still running.
    QStringList Send_Items() const;
    QStringList Recv_Items() const;

    // Kilobits per second of the batch so far; 0 without a batch.
    int Send_KBit() const;
    int Recv_KBit() const;
    // Time left at the speed so far ("HH:MM:SS"); empty when unknown.
    QString Send_ETA() const;
    QString Recv_ETA() const;
    // Time since the batch started ("00:00:00" without one).
    QString Send_TotalTime() const;
    QString Recv_TotalTime() const;

    // During OnCallReceived only: the call's function object.
    TRdFunctionInfo *Params() const { return FData; }
    // During OnFileList only: the folder and its listing.
    QString FolderName() const { return FFolderName; }
    TRdDataSet *FolderData() const { return FFolderData; }

    // "HH:MM:SS" of s seconds; hours above 99 take more digits.
    static QString TimeText(qint64 s);
    // The millisecond tick counter of the totals; tests may replace it.
    std::function<qint64()> Ticks;

    TRdPFileTransUIEvent OnInit, OnOpen, OnClose, OnError, OnLogOut, OnSendStart, OnSend, OnSendUpdate,
        OnSendStop, OnSendCancel, OnRecvStart, OnRecv, OnRecvStop, OnRecvCancel, OnCallReceived, OnFileList;

    void Notify_LogOut(TRdDataClient *Sender) override;
    void Notify_Error(TRdDataClient *Sender) override;
    void Notify_Init(TRdDataClient *Sender) override;
    void Notify_Open(TRdDataClient *Sender) override;
    void Notify_Close(TRdDataClient *Sender) override;
    void Notify_SendStart(TRdDataClient *Sender, const QString &FileName, qint64 size, const QString &folder) override;
    void Notify_Send(TRdDataClient *Sender, const QString &FileName, qint64 size, const QString &folder) override;
    void Notify_SendUpdate(TRdDataClient *Sender) override;
    void Notify_SendStop(TRdDataClient *Sender, const QString &FileName, qint64 size, const QString &folder) override;
    void Notify_SendCancel(TRdDataClient *Sender, const QString &FileName, qint64 size, const QString &folder) override;
    void Notify_RecvStart(TRdDataClient *Sender, const QString &FileName, qint64 size, const QString &folder) override;
    void Notify_Recv(TRdDataClient *Sender, const QString &FileName, qint64 size, const QString &folder) override;
    void Notify_RecvStop(TRdDataClient *Sender, const QString &FileName, qint64 size, const QString &folder) override;
    void Notify_RecvCancel(TRdDataClient *Sender, const QString &FileName, qint64 size, const QString &folder) override;
    void Notify_CallReceived(TRdDataClient *Sender, TRdFunctionInfo *Data) override;
    void Notify_FileList(TRdDataClient *Sender, const QString &FolderName, TRdDataSet *Data) override;

private:
    struct Item
    {
        int cnt = 0;
        qint64 size = 0, sent = 0;
    };
    // The totals of one direction.
    struct Totals
    {
        QHash<QString, Item> folders;
        QString fileName, folder;
        qint64 start = 0;
        bool first = false;
        qint64 completed = 0, prepared = 0, size = 0, now = 0, max = 0;
        int filesCnt = 0;
        // Clears everything but keepFolder's value.
        void reset(bool keepFolder);
    };

    void raise(TRdDataClient *Sender, const TRdPFileTransUIEvent &event);
    void resetBoth();
    void started(Totals &t, const QString &FileName, qint64 size, const QString &folder);
    void ended(Totals &t, const QString &FileName, qint64 size, const QString &folder, bool receive);
    int kbit(const Totals &t) const;
    QString eta(const Totals &t) const;
    QString totalTime(const Totals &t) const;
    template <class T>
    T read(T Totals::*field, bool receive) const
    {
        QMutexLocker g(&FLock);
        return (receive ? FRecv : FSend).*field;
    }

    mutable QMutex FLock;  // the totals
    Totals FSend, FRecv;
    TRdFunctionInfo *FData = nullptr;
    QString FFolderName;
    TRdDataSet *FFolderData = nullptr;
};
