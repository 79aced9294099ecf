#pragma once
// Two (or more) portal clients with the chat and file transfer modules
// through a real suvento-gateway on loopback: the customer hosts the modules
// as the customer's program does, the attendants join as the attendant's
// program does. Every module and bridge event becomes a line in the peer's
// log, so tests wait for lines and check their order.

#include "support/GatewayProcess.h"
#include "portal/rdPortalHttpCli.h"
#include "portal/rdpChatUI.h"
#include "portal/rdpFileTransUI.h"
#include "recording_module.h"
#include "../../rd/remote/QtPrinters.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using testsupport::GatewayProcess;

extern const QString Cust;     // the customer's gateway user name
extern const QString CustPwd;
extern const QString Att;      // an attendant account
extern const QString Att2;
extern const QString AttPwd;

// The log of a peer: hook lines of the recording module, plus every event
// of the modules and bridges; answers "ping" with "pong" so a test can
// prove that everything sent before the ping has been handled.
class PeerLog : public RecordingModule
{
public:
    void Notify_DataFromUser(TRdDataClient *Sender, const QString &User, TRdFunctionInfo *Data) override;
    // Lines that begin with prefix, in order.
    QStringList linesWith(const QString &prefix) const;
    // Waits (processing main-thread events) until line was logged n times.
    bool waitCount(const QString &line, int n, int ms = 30000) const;
    // Waits until a line beginning with prefix was logged; gives it.
    QString waitPrefix(const QString &prefix, int ms = 30000) const;
};

struct Peer
{
    Peer(GatewayProcess &gw, const QString &user, const QString &pwd, bool customer);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Logs in and waits for the start.
    bool start();
    // Sends "ping" to user and waits for the "pong": everything this peer
    // sent to user before has been handled there, and user's replies to it
    // have arrived here.
    bool roundTrip(const QString &user, int ms = 30000);
    // A new chat or file bridge for a remote user (or room), linked.
    TRdPChatUI &chatUI(const QString &room);
    TRdPFileTransferUI &fileUI(const QString &user);

    QString user;
    std::unique_ptr<TRdHttpPortalClient> client = std::make_unique<TRdHttpPortalClient>();
    PeerLog log;
    TRdPChat chat;
    TRdPFileTransfer files;
    std::vector<std::unique_ptr<TRdPChatUI>> chatUIs;
    std::vector<std::unique_ptr<TRdPFileTransferUI>> fileUIs;
    QTemporaryDir dir;  // the inbox lives under it
    QString inbox;
    int pings = 0;
};

// Starts the gateway with the two attendant accounts.
class ModulesGateway : public ::testing::Test
{
protected:
    void SetUp() override;
    std::unique_ptr<Peer> customer();
    std::unique_ptr<Peer> attendant(const QString &name = Att);
    GatewayProcess gw;
};

// The attendant joins the customer's chat room and file group; both sides
// have a bridge for the other.
void joinChat(Peer &cust, Peer &att);
void joinFiles(Peer &cust, Peer &att);

// The wire name (folders separated by "\") of a native path.
QString wire(const QString &native);

// File helpers for the transfer tests.
void writeFile(const QString &path, const QByteArray &data);
QByteArray readFile(const QString &path);
// "relative path: size" lines of a folder tree (folders end with "/").
QStringList tree(const QString &root);
