// Function objects a peer might send to the chat module: the input's first
// byte picks the sender (a member of my room, the host of a room I joined,
// or a stranger); the rest is read as code-format elements.
#include "ModuleFuzz.h"
#include "portal/rdpChatUI.h"

#include <QLoggingCategory>

#include <cstdint>

namespace {

const QString Me = QStringLiteral("USUARIO|FUZZ0001|Empresa|PC01|");
const QString Member = QStringLiteral("Atendente");
const QString Host = QStringLiteral("Supervisora");

struct World
{
    SinkClient client;
    TRdPChat chat;
    TRdPChatUI mine, hosts;
    World()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("suvento.*=false"));
        client.setLoginUserName(Me);
        chat.setClient(&client);
        chat.setBeTheHost(true);
        mine.setUserName(Me);
        mine.setModule(&chat);
        hosts.setUserName(Host);
        hosts.setModule(&chat);
    }
    void reset()
    {
        client.Call_Start(nullptr, nullptr);
        client.Call_UserJoinedMyGroup(nullptr, QStringLiteral("chat"), nullptr, Member);
        client.Call_JoinedUsersGroup(nullptr, QStringLiteral("chat"), nullptr, Host);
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
    return 0;
}
