// Typed JSON reader of the inspection tool: what reads must print again and
// read back to the same JSON.
#include "rd/rdInfo.h"
#include "rd/rdTypedJson.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArrayView text(reinterpret_cast<const char *>(data), qsizetype(size));
    TRdObjectPtr v;
    try {
        qsizetype at = 0;
        v = rdjson::fromTypedJson(text, at);
    } catch (const ERdError &) {
        return 0;
    }
    try {
        QByteArray json = rdjson::toTypedJson(v.get());
        qsizetype at = 0;
        TRdObjectPtr again = rdjson::fromTypedJson(json, at);
        if (rdjson::toTypedJson(again.get()) != json)
            std::abort();
        (void)(v ? v->toCode() : QByteArray());
    } catch (const ERdError &) {
        // A date far outside the calendar reads but cannot be written.
    }
    return 0;
}
