// Code reader: elements back to back. Whatever reads must write again, and
// the written text must read back to the same text, also through the typed
// JSON form; the XML-RPC writer must cope with it too.
#include "rd/rdInfo.h"
#include "rd/rdTypedJson.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArrayView text(reinterpret_cast<const char *>(data), qsizetype(size));
    qsizetype at = 0;
    int elements = 0;
    while (at < text.size() && elements++ < 64) {
        std::unique_ptr<TRdValue> v;
        qsizetype before = at;
        try {
            v = TRdValue::FromCode(text, at);
        } catch (const ERdError &) {
            if (at != before)
                std::abort();  // position must be restored
            return 0;
        }
        if (at <= before)
            std::abort();
        try {
            QByteArray code = v->asCode();
            auto again = TRdValue::FromCode(code);
            if (again->asCode() != code)
                std::abort();
            QByteArray json = rdjson::toTypedJson(v->GetObject());
            qsizetype jp = 0;
            TRdObjectPtr fromJson = rdjson::fromTypedJson(json, jp);
            QByteArray code2 = fromJson ? fromJson->toCode() : QByteArray("X=;");
            if (code2 != code || jp != json.size())
                std::abort();
            (void)v->asXMLrpc();
            (void)v->asString();
        } catch (const ERdError &) {
            std::abort();  // parsed values always write and read back
        }
    }
    return 0;
}
