// Pointer shapes of any size, hot spot and pixel count through the pointer
// record: never a crash, always well-formed bitmaps.
#include "desktop/rdScrCapture.h"
#include "platform/FakeDesktop.h"
#include "rd/rdInfo.h"

#include <QLoggingCategory>

#include <cstdlib>
#include <cstring>

constexpr int kDepths[] = {0, 1, 2, 4};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool silenced = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("suvento.desktop=false"));
        return true;
    }();
    (void)silenced;
    // Ten header bytes come first: four little-endian 16-bit values (width, height, hot spot x and
    // y), a flag byte, and a byte for the standard pointer number.
    if (size < 10)
        return 0;
    // Reads a signed little-endian 16-bit value, so bytes 0xFF 0xFF give -1, and since C++ keeps
    // the sign in %, a size of -1 % 600 = -1 reaches the capture.
    auto i16 = [&](size_t at) { return int(int16_t(uint16_t(data[at] | data[at + 1] << 8))); };
    platform::PointerShape s;
    s.size = QSize(i16(0) % 600, i16(2) % 600);
    s.hotSpot = QPoint(i16(4), i16(6));
    const int bppLimit = kDepths[data[8] & 3];
    const bool honest = data[8] & 4;
    s.standard = (data[8] & 8) ? -int(data[9] % 30) : 1;
    // With flag bit 4 and a positive size the pixel count equals width × height; otherwise it
    // comes from the bytes left, so the count can disagree with the size.
    const size_t pixels = honest && s.size.width() > 0 && s.size.height() > 0
                              ? size_t(s.size.width()) * size_t(s.size.height())
                              : (size - 10) / 4;
    s.argb.resize(pixels);
    for (size_t i = 0; i < pixels && size > 10; ++i) {
        // Pixels wrap around the payload; with size 14 every pixel reads the same four bytes, and
        // a pixel near the end copies fewer than four bytes, leaving its high bytes zero.
        const size_t at = 10 + (i * 4) % (size - 10);
        uint32_t v = 0;
        std::memcpy(&v, data + at, std::min<size_t>(4, size - at));
        s.argb[i] = v;
    }
    platform::FakeDesktop fake(64, 48, 32);
    fake.setPointerShape(s);
    TRdScreenCapture cap(fake);
    cap.setBPPLimit(bppLimit);
    cap.GrabMouse();
    const QByteArray code = cap.GetMouseDelta();
    std::unique_ptr<TRdValue> v = TRdValue::FromCode(QByteArrayView(code));
    auto *rec = v ? dynamic_cast<TRdRecord *>(v->GetObject()) : nullptr;
    if (!rec)
        std::abort();
    // "I" and "M" are each optional; when present, each must start with "BM", declare at offset 2
    // its own length, and give a width (offset 18) and height (offset 22) in 1..MaxPointerSide.
    for (const char *name : {"I", "M"}) {
        if (rec->isNull(QString::fromLatin1(name)))
            continue;
        const QByteArray bmp = rec->asByteStream(QString::fromLatin1(name))->Data();
        const uint32_t declared = uint8_t(bmp[2]) | uint8_t(bmp[3]) << 8 | uint8_t(bmp[4]) << 16 | uint32_t(uint8_t(bmp[5])) << 24;
        const int w = uint8_t(bmp[18]) | uint8_t(bmp[19]) << 8, h = uint8_t(bmp[22]) | uint8_t(bmp[23]) << 8;
        if (bmp.left(2) != "BM" || declared != uint32_t(bmp.size()) || w > platform::MaxPointerSide
            || h > platform::MaxPointerSide || w <= 0 || h <= 0)
            std::abort();
    }
    return 0;
}
