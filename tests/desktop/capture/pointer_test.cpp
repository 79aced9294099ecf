// The pointer record from the fake desktop's pointer.
#include "CaptureTestSupport.h"
#include "platform/FakeDesktop.h"

#include <gtest/gtest.h>

using namespace capturetest;
using platform::FakeDesktop;

namespace {

// Each test gets a fresh fake desktop and a capture bound to it, so pointer state set on the fake
// by setPointer or setPointerShape is what the next GrabMouse reads.
struct Pointer : testing::Test {
    FakeDesktop fake{200, 100, 32};
    TRdScreenCapture cap{fake};
    // The record's fields as "name=value" in order; streams by size.
    std::string fields()
    {
        // An empty delta means nothing changed since the previous delta; fields() turns that into
        // "", which is how the tests spell "nothing sent".
        cap.GrabMouse();
        const QByteArray code = cap.GetMouseDelta();
        if (code.isEmpty())
            return "";
        // The decoded record lists only the fields the delta carries, in the order the capture
        // wrote them, and the loop keeps that order.
        auto rec = record(code);
        std::string s;
        for (int i = 0; i < rec->FieldCount(); ++i) {
            const QString n = rec->FieldName(i);
            // A space separates fields and none comes before the first, so a single field prints
            // as "V=false".
            s += (s.empty() ? "" : " ") + n.toStdString() + "=";
            // Bitmap fields print as the placeholder "bmp" so that the expected strings do not
            // depend on image bytes.
            if (n == u"I" || n == u"M")
                s += "bmp";
            else if (n == u"V")
                s += rec->asBoolean(n) ? "true" : "false";
            else if (n == u"U")
                s += rec->asString(n).toStdString();
            else
                s += std::to_string(rec->asInteger(n));
        }
        return s;
    }
};

// Each step expects only the changed fields. The first grab sends visibility, position and shape;
// an unchanged pointer sends nothing; a visibility toggle sends V alone; moving X by one also
// resends Y, so position travels as a pair. C is the negated standard index: xterm is -4 in
// PointerNames and shows as C=4 here.
TEST_F(Pointer, ChangesProduceOnlyWhatChanged)
{
    fake.setPointer(true, QPoint(50, 60));
    EXPECT_EQ(fields(), "V=true X=50 Y=60 C=2");
    EXPECT_EQ(fields(), "");
    fake.setPointer(false, QPoint(50, 60));
    EXPECT_EQ(fields(), "V=false");
    fake.setPointer(true, QPoint(50, 60));
    EXPECT_EQ(fields(), "V=true");
    fake.setPointer(true, QPoint(51, 60));
    EXPECT_EQ(fields(), "X=51 Y=60");
    platform::PointerShape text;
    text.standard = platform::standardPointerIndex(QStringLiteral("xterm"));
    fake.setPointerShape(text);
    EXPECT_EQ(fields(), "C=4");
}

// Positions are relative to the fixed region's corner: (70, 30) minus (20, 10) gives (50, 20). U
// appears once, with the first record; the later move sends only X and Y.
TEST_F(Pointer, PositionIsRelativeToTheCaptureAndCreditsTheInputUser)
{
    cap.setFixedRegion(QRect(20, 10, 100, 50));
    cap.GrabScreen();
    cap.setLastMouseInput(QStringLiteral("ATENDENTE|1"), 70, 30);
    fake.setPointer(true, QPoint(70, 30));
    EXPECT_EQ(fields(), "V=true X=50 Y=20 U=ATENDENTE|1 C=2");
    fake.setPointer(true, QPoint(71, 30));
    EXPECT_EQ(fields(), "X=51 Y=20");
}

// A viewer reads each field by its type: the user as text (whole, whatever
// characters the name holds), positions and shapes as integers, images as
// byte streams.
TEST_F(Pointer, FieldsCarryTheirTypesAndTheUserWhole)
{
    const QString user = QString::fromUtf8("USUARIO|AB12CD34|Ação ☺ Ltda|PC-1|");
    cap.setLastMouseInput(user, 70, 30);
    fake.setPointer(true, QPoint(70, 30));
    cap.GrabMouse();
    auto rec = record(cap.GetMouseDelta());
    ASSERT_TRUE(rec);
    platform::PointerShape custom;
    custom.size = QSize(2, 2);
    custom.argb.assign(4, 0xFF0000FF);
    fake.setPointerShape(custom);
    cap.GrabMouse();
    auto shape = record(cap.GetMouseDelta());
    ASSERT_TRUE(shape);
    // Pairs each field with the record that carries it (the shape fields come only after a custom
    // shape is set) and with the value type a viewer expects.
    const struct {
        const TRdRecord *rec;
        const char *field;
        TRdValueTypes type;
    } cases[] = {{rec.get(), "V", rd_Boolean},    {rec.get(), "X", rd_Integer},     {rec.get(), "Y", rd_Integer},
                 {rec.get(), "U", rd_Text},       {rec.get(), "C", rd_Integer},     {shape.get(), "HX", rd_Integer},
                 {shape.get(), "HY", rd_Integer}, {shape.get(), "I", rd_ByteStream}, {shape.get(), "M", rd_ByteStream}};
    for (const auto &c : cases)
        EXPECT_EQ(int(c.rec->GetValueType(QString::fromLatin1(c.field))), int(c.type)) << c.field;
    EXPECT_EQ(rec->asText(QStringLiteral("U")), user);
}

TEST_F(Pointer, CustomShapeCarriesHotSpotAndBitmaps)
{
    const struct {
        int bppLimit, bits;
    } depths[] = {{0, 4}, {1, 8}, {2, 16}, {4, 32}};
    for (const auto &d : depths) {
        cap.setBPPLimit(d.bppLimit);
        // Clear drops the state left by the previous depth, so the same shape counts as a change
        // and is sent again.
        cap.Clear();
        platform::PointerShape s;
        s.size = QSize(5, 3);
        s.hotSpot = QPoint(2, 1);
        s.argb.assign(15, 0xFFFF0000);
        s.argb[0] = 0; // one clear pixel
        fake.setPointerShape(s);
        cap.GrabMouse();
        auto rec = record(cap.GetMouseDelta());
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->asInteger(QStringLiteral("HX")), 2);
        EXPECT_EQ(rec->asInteger(QStringLiteral("HY")), 1);
        EXPECT_TRUE(rec->isNull(QStringLiteral("C")));
        const QByteArray icon = rec->asByteStream(QStringLiteral("I"))->Data();
        const QByteArray mask = rec->asByteStream(QStringLiteral("M"))->Data();
        // 54 bytes is the 14-byte BMP file header plus the 40-byte info header. Byte 28 is the bit
        // count, and bytes 18 and 22 are the low bytes of width and height.
        ASSERT_GE(icon.size(), 54);
        EXPECT_EQ(icon.left(2), "BM");
        EXPECT_EQ(uint8_t(icon[28]), d.bits) << d.bppLimit;
        EXPECT_EQ(uint8_t(icon[18]), 5);
        EXPECT_EQ(uint8_t(icon[22]), 3);
        EXPECT_EQ(uint8_t(mask[28]), 4);
        // Mask: top row (last in the file) starts with the clear pixel, white.
        const int maskData = 14 + 40 + 64, maskRow = 4;
        EXPECT_EQ(uint8_t(mask[maskData + 2 * maskRow]) >> 4, 15);
        EXPECT_EQ(uint8_t(mask[maskData + 2 * maskRow]) & 0x0F, 0);
    }
}

// The expected hot spot assumes a 128-pixel cut that keeps the columns holding the hot spot: 990 -
// (1000 - 128) = 118. A y of 5000 lies beyond the image and becomes 127, the last row.
TEST_F(Pointer, AbsurdOrBrokenShapesAreCutOrShownAsTheArrow)
{
    platform::PointerShape big;
    big.size = QSize(1000, 700);
    big.hotSpot = QPoint(990, 5000);
    big.argb.assign(size_t(1000) * 700, 0xFF00FF00);
    fake.setPointerShape(big);
    cap.GrabMouse();
    auto rec = record(cap.GetMouseDelta());
    ASSERT_TRUE(rec);
    const QByteArray icon = rec->asByteStream(QStringLiteral("I"))->Data();
    // The width is read as a little-endian 16-bit value because the byte at 18 alone could not
    // hold a side above 255.
    EXPECT_EQ(uint8_t(icon[18]) | uint8_t(icon[19]) << 8, platform::MaxPointerSide);
    EXPECT_EQ(rec->asInteger(QStringLiteral("HX")), 990 - (1000 - 128));
    EXPECT_EQ(rec->asInteger(QStringLiteral("HY")), 127);

    platform::PointerShape broken;
    broken.size = QSize(10, 10);
    broken.argb.assign(3, 0); // fewer pixels than the size says
    platform::PointerShape negative;
    negative.standard = -28; // no standard shape has this index
    negative.size = QSize(400, -61);
    negative.argb.assign(2, 0xFFFFFFFF);
    // Both shapes fall back to the arrow, C=2: broken gives 3 pixels where 10 x 10 needs 100, and
    // negative has a negative height plus an index no standard shape uses.
    for (const platform::PointerShape &s : {broken, negative}) {
        fake.setPointerShape(s);
        cap.GrabMouse();
        auto arrow = record(cap.GetMouseDelta());
        ASSERT_TRUE(arrow);
        EXPECT_EQ(arrow->asInteger(QStringLiteral("C")), 2);
    }
}

// Even after a delta has taken the current state, GetMouse still returns every field, not just the
// changes.
TEST_F(Pointer, GetMouseGivesTheWholeState)
{
    cap.GrabMouse();
    cap.GetMouseDelta();
    cap.GrabMouse();
    const QByteArray all = cap.GetMouse();
    auto rec = record(all);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->asBoolean(QStringLiteral("V")));
    EXPECT_EQ(rec->asInteger(QStringLiteral("X")), 100);
    EXPECT_EQ(rec->asInteger(QStringLiteral("C")), 2);
}

TEST(PointerNames, StandardShapesHaveStableIndices)
{
    const struct {
        const char *name;
        int index;
    } cases[] = {{"left_ptr", -2}, {"default", -2}, {"crosshair", -3}, {"xterm", -4}, {"text", -4},
                 {"nesw-resize", -6}, {"sb_v_double_arrow", -7}, {"nwse-resize", -8}, {"ew-resize", -9},
                 {"watch", -11}, {"not-allowed", -18}, {"progress", -19}, {"help", -20}, {"hand2", -21},
                 {"fleur", -22}, {"size_all", -22}, {"unknown_shape", 1}, {"", 1}};
    for (const auto &c : cases)
        EXPECT_EQ(platform::standardPointerIndex(QString::fromLatin1(c.name)), c.index) << c.name;
}

} // namespace
