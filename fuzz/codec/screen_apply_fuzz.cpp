// The viewer on hostile screen records in code form.
#include "desktop/rdScreenView.h"
#include "rd/rdInfo.h"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TRdScreenView view;
    view.setMaxBufferBytes(size_t(4) << 20);
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    // Several records may follow each other, as frames do.
    qsizetype at = 0;
    for (int i = 0; i < 8 && at < text.size(); ++i) {
        try {
            const qsizetype before = at;
            std::unique_ptr<TRdValue> v = TRdValue::FromCode(QByteArrayView(text), at);
            if (at <= before)
                break;
            if (auto *rec = dynamic_cast<TRdRecord *>(v->GetObject()))
                view.applyRecord(*rec);
        } catch (const std::exception &) {
            break;
        }
    }
    if (view.path() != TRdScreenView::Path::None)
        (void)view.toRgb();
    return 0;
}
