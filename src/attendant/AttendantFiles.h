#pragma once

// The attendant console's file transfers: the file transfer module as a
// guest in each joined customer's file group, the commands that send,
// fetch, list and change files there, and the events of what happens.
//
// The attendant's own machine is protected: a customer may send files into
// the download folder and answer our fetches, nothing more. It may not pull
// our files, list our folders, choose where its files land or run, move,
// rename, delete or create anything here.

#include "attendant/AttendantCommands.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class TAbsPortalClient;
class TRdDataSet;
class TRdPFileTransfer;
class TRdPFileTransferUI;

namespace attendant {

class AttendantFiles
{
public:
    // Raises an event about a customer (the console adds the customer's
    // name fields).
    using Emit = std::function<void(const QString &event, const QString &customer, QJsonObject fields)>;

    AttendantFiles(TAbsPortalClient *client, const QString &downloadFolder, Emit raise);
    ~AttendantFiles();
    AttendantFiles(const AttendantFiles &) = delete;
    AttendantFiles &operator=(const AttendantFiles &) = delete;

    // Asks to join, or leaves, the customer's file group.
    void open(const QString &customer);
    void close(const QString &customer);
    bool isOpen(const QString &customer) const;
    // The modules were reset (logout, lost connection): every group is
    // closed; "files-close" with reason for each that was open.
    void lost(const char *reason);

    // Whether a command is one of the file commands.
    static bool handles(const QString &command);
    // Runs a file command with the customer; false with a message when it
    // is refused (nothing is sent then).
    bool execute(const Command &cmd, const QString &customer, QString &error);

    // Where received files land now.
    QString inbox() const { return FInbox; }

private:
    struct Group
    {
        QString user;
        bool open = false;
        int receiving = 0;  // items under way towards us
        int sendPercent = -1, recvPercent = -1;
        std::unique_ptr<TRdPFileTransferUI> ui;  // running totals for the progress events
    };
    // A send or fetch of ours that has not ended yet.
    struct Transfer
    {
        QString customer;
        QString name;    // as given
        QString item;    // its last element, as the transfer events name it
        QString folder;  // sends: the remote folder asked for
    };

    Group &group(const QString &user);
    Group *findGroup(const QString &user);
    void setup();
    void progress(Group &g, bool receive);
    void listing(const QString &user, const QString &folder, TRdDataSet *data);
    static void forget(std::vector<Transfer> &list, const QString &user);
    static void ended(std::vector<Transfer> &list, const QString &user, const QString &item);

    bool sendCommand(Group &g, const QString &path, const QString &remoteFolder, QString &error);
    bool fetchCommand(Group &g, const QString &remote, const QString &localFolder, QString &error);
    bool cancelCommand(const QString &user, const QString &name, QString &error);

    TAbsPortalClient *FClient;
    QString FDownloads, FInbox;
    Emit FEmit;
    std::unique_ptr<TRdPFileTransfer> FModule;
    std::map<QString, std::unique_ptr<Group>> FGroups;
    std::vector<Transfer> FSends, FFetches;
};

}  // namespace attendant
