// Function objects a peer might send to the file transfer module: the
// input's first byte picks the sender (a member of my group, a user whose
// group I joined, or a stranger); the rest is read as code-format
// elements. Received files land in a temporary inbox; the commands that
// touch other files stay forbidden, as they are by default, and fetches
// are refused so that no name can make the module collect the whole disk.
// One item ("fonte.bin", 300000 bytes) is announced to the member before
// each input, so an acceptance ("pfile" id 0) starts the chunk steps.
#include "ModuleFuzz.h"
#include "platform/Files.h"
#include "portal/rdpFileTransUI.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QLoggingCategory>

#include <cstdint>

namespace {

const QString Me = QStringLiteral("USUARIO|FUZZ0001|Empresa|PC01|");
const QString Member = QStringLiteral("Atendente");
const QString Host = QStringLiteral("Supervisora");

struct World
{
    QTemporaryDir dir;
    QString inbox, source;
    SinkClient client;
    TRdPFileTransfer files;
    TRdPFileTransferUI memberUI, hostUI;
    World()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("suvento.*=false"));
        inbox = dir.filePath(QStringLiteral("inbox"));
        source = dir.filePath(QStringLiteral("fonte.bin"));
        QFile f(source);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(300000, 'x'));
        f.close();
        client.setLoginUserName(Me);
        files.setClient(&client);
        files.setBeTheHost(true);
        files.setFileInboxPath(platform::wirePath(inbox));
        memberUI.setUserName(Member);
        memberUI.setModule(&files);
        hostUI.setUserName(Host);
        hostUI.setModule(&files);
    }
    void reset()
    {
        client.Call_Start(nullptr, nullptr);
        client.Call_UserJoinedMyGroup(nullptr, QStringLiteral("file"), nullptr, Member);
        client.Call_JoinedUsersGroup(nullptr, QStringLiteral("file"), nullptr, Host);
        files.setGAllowDownload(true);
        files.Send(Member, platform::wirePath(source), QString());
        files.setGAllowDownload(false);
        QDir(inbox).removeRecursively();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World w;
    if (size == 0)
        return 0;
    w.reset();
    static const QString senders[] = {Member, Host, QStringLiteral("Estranho")};
    w.client.feed(senders[data[0] % 3], QByteArrayView(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1)));
    w.client.sendCycles(4);
    return 0;
}
