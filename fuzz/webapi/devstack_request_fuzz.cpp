// What clients send the devstack: form bodies for each web API resource,
// status-server lines and control-endpoint JSON. The first byte picks the
// handler; the rest is the input.

#include "Control.h"
#include "Http.h"
#include "Servers.h"
#include "State.h"
#include "WebApi.h"

#include <cstddef>
#include <cstdint>

using namespace devstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static State *state = [] {
        Settings s;
        s.token1Prefix = "Kzbq";
        s.token1Suffix = "Wplmnor";
        s.token2Prefix = "Hdtyv";
        s.token2Suffix = "Ajsuekc";
        s.distDir = "/nonexistent";
        return new State(s);
    }();
    if (size == 0)
        return 0;
    static const char *resources[] = {"info_versao", "info_servidor_email", "aux2_ler", "quimo_servidor",
                                      "quimo_salvar_historico", "quimo_salvar_avaliacao"};
    const uint8_t pick = data[0];
    const QByteArray input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    if (pick < 0x80) {
        HttpRequest r;
        r.method = "POST";
        r.target = QByteArray("/index.php/api/") + resources[pick % 6];
        r.contentType = "application/x-www-form-urlencoded";
        r.body = input;
        WebApi api(*state);
        (void)api.handle(r);
    } else if (pick < 0xC0) {
        (void)statusReply(*state, QString::fromLatin1(input));
    } else {
        static const char *paths[] = {"/control/status", "/control/queue", "/control/desktop", "/control/end",
                                      "/control/attended", "/control/date", "/control/dist", "/control/fault",
                                      "/control/mail", "/control/server", "/control/version", "/control/clients"};
        HttpRequest r;
        r.method = pick & 1 ? "POST" : "GET";
        r.target = paths[pick % 12];
        r.body = input;
        Control control(*state);
        (void)control.handle(r);
        // Keep the state small and the faults off for the other handlers.
        for (const char *res : resources)
            state->setFault(QString::fromLatin1(res), std::nullopt);
    }
    return 0;
}
