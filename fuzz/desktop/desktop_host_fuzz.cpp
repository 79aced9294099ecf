// Function objects a viewer might send to the desktop host ("desk",
// "mouse", "key", "cbrd", "gcbrd", "chgdesk"): the input's first byte picks
// the sender (a subscribed viewer or a stranger); the rest is read as
// code-format elements, handled as one received batch, followed by two
// frames. The desktop is the fake one, so input is recorded, not replayed;
// the clipboard is one in memory, holding a few formats before each run so
// that "gcbrd" has something to compare and send.
#include "ModuleFuzz.h"
#include "desktop/rdClipboard.h"
#include "platform/Clipboard.h"
#include "platform/FakeDesktop.h"
#include "portal/rdpDesktopHost.h"

#include <QLoggingCategory>

#include <cstdint>

namespace {

const QString Viewer = QStringLiteral("Atendente");

class BatchClient : public SinkClient
{
public:
    using TRdPortalCli::Call_AfterData;
    using TRdPortalCli::Call_BeforeData;
};

struct World
{
    BatchClient client;
    platform::FakeDesktop desk{64, 48};
    platform::MemoryClipboard clipboard;
    TRdPDesktopHost host;
    World()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("suvento.*=false"));
        client.setLoginUserName(QStringLiteral("USUARIO|FUZZ0001|Empresa|PC01|"));
        host.setDesktop(&desk);
        host.setClipboard(&clipboard);
        host.Sleep = [](uint32_t) {};
        host.OnWallpaper = [](bool) {};
        host.setClient(&client);
    }
    void reset()
    {
        client.Call_Start(nullptr, nullptr);
        host.SetSubscribed(Viewer, true);
        desk.clearInputLog();
        clipboard.write({{QString(), platform::cf::UnicodeText, rdclipboard::UnicodeData(QStringLiteral("fuzz"))},
                         {QStringLiteral("PNG"), 0, QByteArrayLiteral("\x89PNG")}});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World w;
    if (size == 0)
        return 0;
    w.reset();
    static const QString senders[] = {Viewer, QStringLiteral("Estranho")};
    w.client.Call_BeforeData(nullptr);
    w.client.feed(senders[data[0] % 2], QByteArrayView(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1)));
    w.client.Call_AfterData(nullptr);
    w.client.sendCycles(2);
    return 0;
}
