#pragma once
// File transfer between two gateway users: files and whole folders travel
// in chunks inside the client's "Put" calls (one send cycle reads at most
// MaxSendChunkSize bytes), and a permitted remote user may browse, create,
// rename, move and delete files and folders and run programs here. Each
// side keeps its own permissions; a request that is not permitted is
// ignored. A window works with the module for one remote user through a
// bridge (TRdAbsPFileTransferUI).
//
// Names on the wire separate folders with "\" (peers may also send "/");
// they become native names only where a file is touched.

#include "portal/rdPortalMod.h"
#include "portal/rdpFileUtils.h"

#include <QSet>

#include <memory>
#include <vector>

class TRdPFileTransfer;

class TRdAbsPFileTransferUI : public TRdPModuleUIOf<TRdPFileTransfer>
{
public:
    // Notifications from the module (connection threads), besides the five
    // every bridge gets. size is the item size on start, the bytes of one
    // message on send and receive, 0 on send stop and the bytes left on cancel.
    virtual void Notify_SendStart(TRdDataClient *Sender, const QString &FileName, qint64 size, const QString &folder) = 0;
    virtual void Notify_Send(TRdDataClient *Sender, const QString &FileName, qint64 size, const QString &folder) = 0;
    virtual void Notify_SendUpdate(TRdDataClient *Sender) = 0;
    virtual void Notify_SendStop(TRdDataClient *Sender, const QString &FileName, qint64 size, const QString &folder) = 0;
    virtual void Notify_SendCancel(TRdDataClient *Sender, const QString &FileName, qint64 size, const QString &folder) = 0;
    virtual void Notify_RecvStart(TRdDataClient *Sender, const QString &FileName, qint64 size, const QString &folder) = 0;
    virtual void Notify_Recv(TRdDataClient *Sender, const QString &FileName, qint64 size, const QString &folder) = 0;
    virtual void Notify_RecvStop(TRdDataClient *Sender, const QString &FileName, qint64 size, const QString &folder) = 0;
    virtual void Notify_RecvCancel(TRdDataClient *Sender, const QString &FileName, qint64 size, const QString &folder) = 0;
    virtual void Notify_CallReceived(TRdDataClient *Sender, TRdFunctionInfo *Data) = 0;
    virtual void Notify_FileList(TRdDataClient *Sender, const QString &FolderName, TRdDataSet *Data) = 0;

    // Commands for the remote user UserName (nothing without a name or module).
    virtual void Open(TRdDataClient *Sender = nullptr);
    virtual void Close(TRdDataClient *Sender = nullptr);
    virtual void Send(const QString &FileName, const QString &tofolder, TRdDataClient *Sender = nullptr);
    virtual void Fetch(const QString &FileName, const QString &tofolder, TRdDataClient *Sender = nullptr);
    virtual void Cancel_Send(const QString &FileName, const QString &tofolder, TRdDataClient *Sender = nullptr);
    virtual void Cancel_Fetch(const QString &FileName, const QString &tofolder, TRdDataClient *Sender = nullptr);
    // Takes Data over.
    virtual void Call(TRdFunctionInfo *Data, TRdDataClient *Sender = nullptr);
    virtual void GetFileList(const QString &FolderName, const QString &FileMask, TRdDataClient *Sender = nullptr);
    virtual void Cmd_NewFolder(const QString &FolderName, TRdDataClient *Sender = nullptr);
    virtual void Cmd_FileRename(const QString &FileName, const QString &NewName, TRdDataClient *Sender = nullptr);
    virtual void Cmd_FileDelete(const QString &FileName, TRdDataClient *Sender = nullptr);
    virtual void Cmd_FileMove(const QString &FileName, const QString &NewName, TRdDataClient *Sender = nullptr);
    virtual void Cmd_Execute(const QString &FileName, const QString &Params, TRdDataClient *Sender = nullptr);

protected:
    void CloseOnModule(TRdDataClient *Sender) override;
};

class TRdPFileTransfer : public TRdPModule
{
public:
    using TRdPFileTransEvent = std::function<void(TRdPFileTransfer *Sender, const QString &user)>;
    using TRdPFileTransFileEvent = std::function<void(TRdPFileTransfer *Sender, const QString &user,
                                                      const QString &FileName, const QString &path, qint64 size)>;
    using TRdPFileTransCallEvent =
        std::function<void(TRdPFileTransfer *Sender, const QString &user, TRdFunctionInfo *Data)>;
    using TRdPFileTransListEvent = std::function<void(TRdPFileTransfer *Sender, const QString &user,
                                                      const QString &FolderName, TRdDataSet *Data)>;

    static constexpr const char *GroupName = "file";
    static constexpr const char *UIModuleName = "RdPFileTransfer";

    TRdPFileTransfer();
    ~TRdPFileTransfer() override;

    // Permission flags, each with its twin for super users.
#define RDP_PERMISSION(Name, Field)                                     \
    bool Name() const { return Field.Value; }                           \
    void set##Name(bool v) { SetPermission(Field, false, v); }          \
    bool Name##_Super() const { return Field.SuperValue; }              \
    void set##Name##_Super(bool v) { SetPermission(Field, true, v); }
    RDP_PERMISSION(GAllowBrowse, FBrowse)
    RDP_PERMISSION(GAllowDownload, FDownload)
    RDP_PERMISSION(GAllowUpload, FUpload)
    RDP_PERMISSION(GUploadAnywhere, FUploadAnywhere)
    RDP_PERMISSION(GAllowFileMove, FFileMove)
    RDP_PERMISSION(GAllowFileRename, FFileRename)
    RDP_PERMISSION(GAllowFileDelete, FFileDelete)
    RDP_PERMISSION(GAllowFolderCreate, FFolderCreate)
    RDP_PERMISSION(GAllowFolderMove, FFolderMove)
    RDP_PERMISSION(GAllowFolderRename, FFolderRename)
    RDP_PERMISSION(GAllowFolderDelete, FFolderDelete)
    RDP_PERMISSION(GAllowShellExecute, FShellExecute)
#undef RDP_PERMISSION

    // The folder that receives files when the sender may not choose one.
    // Without one, received files are refused.
    QString FileInboxPath() const;
    void setFileInboxPath(const QString &v);
    // Byte limits of the send cycle.
    qint64 MinSendChunkSize() const { return FMinSendBlock; }
    void setMinSendChunkSize(qint64 v) { FMinSendBlock = v; }
    qint64 MaxSendChunkSize() const { return FMaxSendBlock; }
    void setMaxSendChunkSize(qint64 v) { FMaxSendBlock = v; }

    TRdPFileTransEvent OnNewUI;
    TRdPFileTransEvent On_FileTransInit, On_FileTransOpen, On_FileTransClose;
    TRdPFileTransFileEvent On_FileSendStart, On_FileSend, On_FileSendUpdate, On_FileSendStop, On_FileSendCancel;
    TRdPFileTransFileEvent On_FileRecvStart, On_FileRecv, On_FileRecvStop, On_FileRecvCancel;
    TRdPFileTransCallEvent On_CallReceived;
    TRdPFileTransListEvent On_FileList;

    // Operations; UserName is the remote user. Any thread.
    void Open(const QString &UserName, TRdDataClient *Sender = nullptr);
    void Close(const QString &UserName, TRdDataClient *Sender = nullptr);
    void Send(const QString &UserName, const QString &FileName, const QString &tofolder,
              TRdDataClient *Sender = nullptr);
    void Fetch(const QString &UserName, const QString &FileName, const QString &tofolder,
               TRdDataClient *Sender = nullptr);
    void Cancel_Send(const QString &UserName, const QString &FileName, const QString &tofolder,
                     TRdDataClient *Sender = nullptr);
    void Cancel_Fetch(const QString &UserName, const QString &FileName, const QString &tofolder,
                      TRdDataClient *Sender = nullptr);
    void Cmd_Execute(const QString &UserName, const QString &FileName, const QString &Params,
                     TRdDataClient *Sender = nullptr);
    void Cmd_FileDelete(const QString &UserName, const QString &FileName, TRdDataClient *Sender = nullptr);
    void Cmd_FileMove(const QString &UserName, const QString &FileName, const QString &NewName,
                      TRdDataClient *Sender = nullptr);
    void Cmd_FileRename(const QString &UserName, const QString &FileName, const QString &NewName,
                        TRdDataClient *Sender = nullptr);
    void Cmd_NewFolder(const QString &UserName, const QString &FolderName, TRdDataClient *Sender = nullptr);
    // Takes Data over.
    void Call(const QString &UserName, TRdFunctionInfo *Data, TRdDataClient *Sender = nullptr);
    void GetFileList(const QString &UserName, const QString &FolderName, const QString &FileMask,
                     TRdDataClient *Sender = nullptr);

    // One row of a send item's file list.
    struct TRdPSendRow
    {
        QString name;  // relative to the item's folder; a folder's ends with "\"
        std::optional<TDateTime> age;
        int attr = 0;
        qint64 size = 0;
        qint64 sent = 0;
        bool folder = false;
    };
    // The files and empty folders a name stands for (a file, a folder, a
    // folder followed by "\" for its contents, or a name with wildcards);
    // gives the total size. Rows are appended.
    static qint64 CollectFiles(const QString &FileName, std::vector<TRdPSendRow> &rows);
    // Splits a name into the item name (after the last "\", "/" or ":")
    // and its folder (up to and including it). A folder followed by "\"
    // gives the folder's own name.
    static void SplitItemName(const QString &FileName, QString &path, QString &folder);
    // Why a name may not be written under the inbox; empty when it may.
    static QString InboxNameError(const QString &name);

    // Permission checks for the remote user.
    bool MayBrowse(const QString &User) const { return Permitted(FBrowse, User); }
    bool MayDownload(const QString &User) const { return Permitted(FDownload, User); }
    bool MayUpload(const QString &User) const { return Permitted(FUpload, User); }
    bool MayUploadAnywhere(const QString &User) const { return Permitted(FUploadAnywhere, User); }

    void Notify_Start(TRdDataClient *Sender, TRdValue *Data) override;
    void Notify_Params(TRdDataClient *Sender, TRdValue *Params) override;
    void Notify_UserJoinedMyGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info,
                                  const QString &User) override;
    void Notify_UserLeftMyGroup(TRdDataClient *Sender, const QString &Group, const QString &User) override;
    void Notify_JoinedUsersGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info,
                                 const QString &User) override;
    void Notify_LeftUsersGroup(TRdDataClient *Sender, const QString &Group, const QString &User) override;
    void Notify_DataFromUser(TRdDataClient *Sender, const QString &User, TRdFunctionInfo *Data) override;
    bool SendCycle_Check(TRdDataClient *Sender) override;
    void SendCycle_Prepare(TRdDataClient *Sender) override;
    void SendCycle_Execute(TRdDataClient *Sender) override;

private:
    struct TRdPSendItem
    {
        QString user, path, folder, to;
        std::vector<TRdPSendRow> files;
        qint64 size = 0;
        qint64 sent = 0;  // bytes of the whole item handed to the client
        bool start = false;
    };
    using ItemPtr = std::shared_ptr<TRdPSendItem>;
    struct TRdPWantedSend
    {
        QString file, to;
    };
    // An item this side accepted to receive: chunks must fit in its size.
    struct TRdPRecvItem
    {
        QString path;  // the item's name on the wire
        QString name;  // the name its notifications carry (never empty)
        qint64 size = 0;
        qint64 received = 0;
        QSet<QString> written;  // files of the item that got data
    };

    void sendTo(TRdDataClient *Sender, const QString &User, TRdFunctionInfo *f);
    void fileCmd(TRdDataClient *Sender, const QString &User, const char *c,
                 std::initializer_list<std::pair<const char *, QString>> fields);
    void userJoined(TRdDataClient *Sender, const QString &User, TRdRecord *Info);
    void userLeft(TRdDataClient *Sender, const QString &User, bool myGroup);
    void sendPending(TRdDataClient *Sender, const QString &User);
    void dropQueuedWork(const QString &User);
    qint64 cancelSends(TRdDataClient *Sender, const QString &User, const QString &name, const QString &folder);
    struct TRdPTakenRecv
    {
        QString name;
        qint64 left = 0;  // the bytes it still expected
    };
    // Removes an accepted receive, found by its name on the wire.
    std::optional<TRdPTakenRecv> takeRecvItem(const QString &User, const QString &path);
    // The name of an announced item for the notifications: an empty name
    // (a peer's send of "folder\") takes the folder's own name from the
    // fetch that asked for it.
    QString recvItemName(const QString &User, const QString &path);
    // Ends an accepted receive here with its cancel notifications; false
    // when there was none.
    bool endRecv(TRdDataClient *Sender, const QString &User, const QString &path, const QString &to);
    // Ends an accepted receive whose data this side refuses.
    void refuseItem(TRdDataClient *Sender, const QString &User, const QString &path, const TRdFunctionInfo &f);
    bool chunkStep(TRdDataClient *Sender, qint64 &R, qint64 &D);

    void onPutFile(TRdDataClient *Sender, const QString &User, const TRdFunctionInfo &f);
    void onPFile(TRdDataClient *Sender, const QString &User, const TRdFunctionInfo &f);
    void onFile(TRdDataClient *Sender, const QString &User, const TRdFunctionInfo &f);
    void onFileCmd(TRdDataClient *Sender, const QString &User, TRdFunctionInfo &f);

    // The notifications: the module event first, then the user's bridge.
    void notifyUser(TRdDataClient *Sender, const TRdPFileTransEvent &event, const QString &User, bool onDemand,
                    const std::function<void(TRdAbsPFileTransferUI *)> &call);
    void notifyFile(TRdDataClient *Sender, const TRdPFileTransFileEvent &event, const QString &User,
                    const QString &FileName, const QString &path, qint64 size,
                    void (TRdAbsPFileTransferUI::*call)(TRdDataClient *, const QString &, qint64, const QString &));

    TRdPPermission FBrowse{"NoBrowseFiles", "NoSuperBrowseFiles", true};
    TRdPPermission FDownload{"NoDownloadFiles", "NoSuperDownloadFiles", true};
    TRdPPermission FUpload{"NoUploadFiles", "NoSuperUploadFiles", true};
    TRdPPermission FUploadAnywhere{"UploadAnywhere", "SuperUploadAnywhere", false};
    TRdPPermission FFileMove{"FileMove", "SuperFileMove", false};
    TRdPPermission FFileRename{"FileRename", "SuperFileRename", false};
    TRdPPermission FFileDelete{"FileDelete", "SuperFileDelete", false};
    TRdPPermission FFolderCreate{"FolderCreate", "SuperFolderCreate", false};
    TRdPPermission FFolderMove{"FolderMove", "SuperFolderMove", false};
    TRdPPermission FFolderRename{"FolderRename", "SuperFolderRename", false};
    TRdPPermission FFolderDelete{"FolderDelete", "SuperFolderDelete", false};
    TRdPPermission FShellExecute{"ShellExecute", "SuperShellExecute", false};

    mutable QMutex FInboxLock;
    QString FFileInboxPath;
    std::atomic<qint64> FMinSendBlock{4096}, FMaxSendBlock{102400};

    // Queues, under CS. Users are keyed by their upper-cased name.
    QHash<QString, bool> AmHost;
    QHash<QString, std::vector<TRdPWantedSend>> WantToSendFiles;
    QHash<QString, std::vector<ItemPtr>> PrepareFiles;
    std::vector<ItemPtr> SendingFiles;
    QHash<QString, QString> UpdateFiles;  // users who got chunks in this cycle
    int File_Senders = 0;
    bool File_Sending = false;
    QHash<QString, std::vector<TRdPRecvItem>> RecvFiles;
    QHash<QString, QStringList> Fetched;  // names asked for with "getfile", oldest first
    // What the prepare pass leaves for the execute pass.
    QStringList loop_update;
    bool loop_tosendfile = false;
};
