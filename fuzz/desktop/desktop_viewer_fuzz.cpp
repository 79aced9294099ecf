// What a host might send to the attendant's viewer: "desk" records with
// "init", "next" and "cur" of any content. The input's first byte picks the
// sender (the host viewed or another user); the rest is read as
// code-format elements.
#include "ModuleFuzz.h"
#include "portal/rdpDesktopViewer.h"

#include <QLoggingCategory>

#include <cstdint>
#include <vector>

namespace {

const QString Host = QStringLiteral("USUARIO|FUZZ0001|Empresa|PC01|");

struct World
{
    SinkClient client;
    TRdPDesktopViewer viewer;
    World()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("suvento.*=false"));
        client.setLoginUserName(QStringLiteral("Atendente"));
        viewer.setClient(&client);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World w;
    if (size == 0)
        return 0;
    w.viewer.Open(Host);
    static const QString senders[] = {Host, QStringLiteral("Estranho")};
    w.client.feed(senders[data[0] % 2], QByteArrayView(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1)));
    std::vector<uint8_t> rgb;
    int width = 0, height = 0;
    if (w.viewer.Image(rgb, width, height) && rgb.size() != size_t(width) * size_t(height) * 3)
        __builtin_trap();
    return 0;
}
