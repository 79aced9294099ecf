// The clipboard data set of "cbrd" and the mapping of its formats to the
// MIME types of the GUI application's clipboard (no display needed: the
// mapping works on QMimeData alone).
#include "desktop/rdClipboard.h"
#include "platform/QtClipboard.h"
#include "rd/rdInfo.h"

#include <QMimeData>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

using platform::ClipboardFormat;
using Formats = std::vector<ClipboardFormat>;

namespace {

// Builds the payload used for format 13 rows throughout these tests.
QByteArray utf16z(const QString &s)
{
    return rdclipboard::UnicodeData(s);
}

TEST(ClipboardDataSet, RoundTripsEveryFormatByteForByte)
{
    // The explicit length keeps the embedded zero byte, which a C-string constructor would cut at.
    const QByteArray binary("\x00\x01\xFF\x80 PNG\r\n\x1A", 10);
    const Formats cases[] = {
        {},
        {{QString(), 13, utf16z(QString::fromUtf8("Olá"))}},
        {{QString(), 13, utf16z("a")}, {QString(), 1, QByteArray("a\0", 2)}, {"PNG", 0, binary},
         {QString::fromUtf8("text/x-moz-url-priv"), 0, "x"}},
    };
    for (const Formats &f : cases) {
        const QByteArray text = rdclipboard::Text(f);
        EXPECT_EQ(text.isEmpty(), f.empty());
        Formats back;
        QString why;
        ASSERT_TRUE(rdclipboard::Formats(text, back, why)) << why.toStdString();
        EXPECT_EQ(back, f);
    }
}

// The rows as a viewer reads them: "form" text, "fmt" integer, "data" an
// 8-bit string; a registered name comes back whole whatever it holds.
TEST(ClipboardDataSet, RowsCarryTheTypesViewersRead)
{
    const QString name = QString::fromUtf8("Formato ✓ próprio");
    TRdDataSet ds;
    // A registered-name row carries form as text and fmt as null; a standard-format row has the
    // reverse. data is an 8-bit string in both.
    ds.FromCode(rdclipboard::Text({{name, 0, "named"}, {QString(), 13, utf16z("a")}}));
    ASSERT_EQ(ds.RowCount(), 2);
    const struct {
        int row;
        const char *field;
        TRdValueTypes type;
    } cases[] = {{0, "form", rd_Text}, {0, "fmt", rd_Null},    {0, "data", rd_String},
                 {1, "form", rd_Null}, {1, "fmt", rd_Integer}, {1, "data", rd_String}};
    for (const auto &c : cases) {
        ds.setRow(c.row);
        EXPECT_EQ(int(ds.GetValueType(QString::fromLatin1(c.field))), int(c.type)) << c.row << " " << c.field;
    }
    ds.setRow(0);
    EXPECT_EQ(ds.asText(QStringLiteral("form")), name);
}

TEST(ClipboardDataSet, RefusesWhatIsNotAClipboard)
{
    const QByteArray good = rdclipboard::OfString("texto");
    TRdRecord rec;
    rec.setAsInteger("fmt", 13);
    const struct {
        const char *name;
        QByteArray text;
    } cases[] = {
        {"larger than the limit", QByteArray(rdclipboard::MaxText + 1, 'x')},
        {"not code", "garbage"},
        {"cut short", good.left(good.size() / 2)},
        {"data after the data set", good + good},
        {"a record", rec.toCode()},
    };
    for (const auto &c : cases) {
        // out starts non-empty so the test can show that every refusal also clears it.
        Formats out{{QString(), 13, "old"}};
        QString why;
        EXPECT_FALSE(rdclipboard::Formats(c.text, out, why)) << c.name;
        EXPECT_FALSE(why.isEmpty()) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

// Only the last row survives. Rows are dropped for fmt 0 with no name, a negative or too-large
// fmt, fmt given as text, missing data, integer data or empty data. A named row with no fmt is
// kept with fmt 0.
TEST(ClipboardDataSet, LeavesOutRowsWithoutAFormatOrData)
{
    TRdDataSet ds;
    auto row = [&ds](const std::function<void()> &fill) {
        ds.Append();
        fill();
    };
    row([&] { ds.setAsInteger("fmt", 0); ds.setAsRawString("data", "zero"); });
    row([&] { ds.setAsInteger("fmt", -13); ds.setAsRawString("data", "negative"); });
    row([&] { ds.setAsInteger("fmt", 70000); ds.setAsRawString("data", "too large"); });
    row([&] { ds.setAsText("fmt", "13"); ds.setAsRawString("data", "fmt as text"); });
    row([&] { ds.setAsInteger("fmt", 13); });
    row([&] { ds.setAsInteger("fmt", 13); ds.setAsInteger("data", 5); });
    row([&] { ds.setAsInteger("fmt", 13); ds.setAsRawString("data", ""); });
    row([&] { ds.setAsString("form", "HTML Format"); ds.setAsRawString("data", "kept"); });
    Formats out;
    QString why;
    ASSERT_TRUE(rdclipboard::Formats(ds.toCode(), out, why)) << why.toStdString();
    EXPECT_EQ(out, (Formats{{"HTML Format", 0, "kept"}}));
}

TEST(ClipboardDataSet, TextOfAClipboard)
{
    const struct {
        Formats formats;
        QString text;
    } cases[] = {
        {{}, QString()},
        {{{QString(), 13, utf16z(QString::fromUtf8("Olá"))}}, QString::fromUtf8("Olá")},
        // 8-bit text is Windows-1252, up to its zero.
        {{{QString(), 1, QByteArray("\x80 caf\xE9\0lixo", 11)}}, QString::fromUtf8("€ café")},
        {{{QString(), 7, QByteArray("oem")}}, "oem"},
        // The wide form wins over the 8-bit one whatever the order.
        {{{QString(), 1, "narrow"}, {QString(), 13, utf16z("wide")}}, "wide"},
        {{{"text/plain;charset=utf-8", 0, QString::fromUtf8("çã").toUtf8()}}, QString::fromUtf8("çã")},
        {{{"PNG", 0, "\x89PNG"}}, QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rdclipboard::StringOf(c.formats), c.text) << c.text.toStdString();
    // Round trip through OfString and Formats must give the same string back, and an empty string
    // gives empty code instead of an empty data set.
    EXPECT_EQ(rdclipboard::StringOf(
                  [] {
                      Formats f;
                      QString why;
                      rdclipboard::Formats(rdclipboard::OfString(QString::fromUtf8("ação ✓")), f, why);
                      return f;
                  }()),
              QString::fromUtf8("ação ✓"));
    EXPECT_TRUE(rdclipboard::OfString(QString()).isEmpty());
}

TEST(ClipboardMapping, ClipboardContentBecomesViewerFormats)
{
    QMimeData m;
    m.setText(QString::fromUtf8("Olá"));
    m.setData("image/png", "\x89PNG");
    m.setData("text/rtf", "{\\rtf1}");
    m.setData("text/html", "<b>x</b>");
    // A MIME type with empty data is left out of the result.
    m.setData("application/x-empty", QByteArray());
    const Formats got = platform::QtClipboard::formatsOf(m);
    // text/plain becomes wide format 13, image/png becomes "PNG", text/rtf becomes "Rich Text
    // Format", and text/html keeps its MIME name.
    const Formats want{{QString(), 13, utf16z(QString::fromUtf8("Olá"))},
                       {"PNG", 0, "\x89PNG"},
                       {"Rich Text Format", 0, "{\\rtf1}"},
                       {"text/html", 0, "<b>x</b>"}};
    EXPECT_EQ(got, want);
}

TEST(ClipboardMapping, ViewerFormatsBecomeClipboardContent)
{
    const struct {
        const char *name;
        Formats formats;
        QString text;             // expected text/plain, empty for none
        QStringList otherTypes;   // other MIME types expected
    } cases[] = {
        {"wide text", {{QString(), 13, utf16z(QString::fromUtf8("çé"))}}, QString::fromUtf8("çé"), {}},
        {"8-bit text", {{QString(), 1, "caf\xE9"}}, QString::fromUtf8("café"), {}},
        {"wide before 8-bit", {{QString(), 1, "x"}, {QString(), 7, "y"}, {QString(), 13, utf16z("w")}}, "w", {}},
        {"aliases and MIME names",
         {{"PNG", 0, "p"}, {"Rich Text Format", 0, "r"}, {"text/html", 0, "h"}},
         QString(),
         {"image/png", "text/rtf", "text/html"}},
        {"no counterpart", {{"HTML Format", 0, "h"}, {QString(), 2, "bitmap"}, {QString(), 16, "locale"}}, QString(), {}},
    };
    for (const auto &c : cases) {
        // mimeDataOf hands back ownership, or null when no format has a counterpart; the
        // unique_ptr frees it either way.
        std::unique_ptr<QMimeData> m(platform::QtClipboard::mimeDataOf(c.formats));
        // An empty expected text with no other types marks a case where null is expected.
        if (c.text.isEmpty() && c.otherTypes.isEmpty()) {
            EXPECT_FALSE(m) << c.name;
            continue;
        }
        ASSERT_TRUE(m) << c.name;
        EXPECT_EQ(m->text(), c.text) << c.name;
        for (const QString &t : c.otherTypes)
            EXPECT_TRUE(m->hasFormat(t)) << c.name << " " << t.toStdString();
    }
}

TEST(ClipboardMapping, CopiedFilesFromEitherListForm)
{
    const QString a = QString::fromUtf8("/tmp/relatório final.txt"), b = "/tmp/b.csv";
    QMimeData uris;
    // Only local-file URLs are kept; the https entry is dropped and the order of the rest is
    // preserved.
    uris.setUrls({QUrl::fromLocalFile(a), QUrl("https://example.invalid/x"), QUrl::fromLocalFile(b)});
    EXPECT_EQ(platform::QtClipboard::localFiles(&uris), (QStringList{a, b}));

    QMimeData gnome;
    // The x-special list form starts with an action line ("copy") followed by one encoded URL per
    // line.
    gnome.setData("x-special/gnome-copied-files",
                  "copy\n" + QUrl::fromLocalFile(a).toEncoded() + "\n" + QUrl::fromLocalFile(b).toEncoded() + "\n");
    EXPECT_EQ(platform::QtClipboard::localFiles(&gnome), (QStringList{a, b}));

    QMimeData none;
    none.setText("/tmp/not-a-file-list");
    // Plain text that looks like a path is not a file list, and a null pointer also gives an empty
    // list.
    EXPECT_TRUE(platform::QtClipboard::localFiles(&none).isEmpty());
    EXPECT_TRUE(platform::QtClipboard::localFiles(nullptr).isEmpty());
}

} // namespace
