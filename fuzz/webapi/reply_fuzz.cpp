// Replies of the vendor web API, read the way every caller reads them.

#include "services/F_Api.h"

#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Invalid UTF-8 becomes replacement characters, and every line feed is removed before any
    // reader runs.
    QString reply = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    reply.remove(u'\n');
    (void)API_Tipo(reply);
    (void)API_Mensagem(reply);
    // API_Dados may itself throw EApi, which ends the input.
    try {
        const TApiDados d = API_Dados(reply);
        // Each key is read through every accessor; each has its own catch, so one failing read
        // does not skip the rest.
        for (const QString &name : d.Objeto().keys()) {
            try { (void)d.Texto(name); } catch (const EApi &) {}
            try { (void)d.Data(name); } catch (const EApi &) {}
            try { (void)d.Flag(name); } catch (const EApi &) {}
            try { (void)d.Inteiro(name); } catch (const EApi &) {}
            try { (void)d.Protegido(name); } catch (const EApi &) {}
            // ProtegidoNumero is tried with two different second arguments, 5 and 1.
            try { (void)d.ProtegidoNumero(name, 5); } catch (const EApi &) {}
            try { (void)d.ProtegidoNumero(name, 1); } catch (const EApi &) {}
        }
    } catch (const EApi &) {
    }
    return 0;
}
