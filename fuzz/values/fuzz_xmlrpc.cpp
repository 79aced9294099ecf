// XML-RPC response reader: any input either reads or fails with an error;
// what reads can be written in both forms.
#include "rd/rdInfo.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArrayView text(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        auto v = TRdValue::FromXMLrpc(text);
        (void)v->asCode();
        (void)v->asXMLrpc();
    } catch (const ERdError &) {
    }
    return 0;
}
