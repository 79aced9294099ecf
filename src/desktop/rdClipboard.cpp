/*
 * Converts between lists of clipboard formats and the data-set text. Text writes one row per
 * format, and Formats reads the rows back with size and type checks, dropping unusable ones. The
 * remaining functions turn text formats into a QString and back, with StringOf picking the best
 * text among several formats. No state is kept between calls.
 */
#include "desktop/rdClipboard.h"

#include "rd/rdInfo.h"

namespace rdclipboard {

namespace {

const QString FieldForm = QStringLiteral("form");
const QString FieldFmt = QStringLiteral("fmt");
const QString FieldData = QStringLiteral("data");

bool isTextType(TRdValueTypes t)
{
    return t == rd_String || t == rd_WideString || t == rd_Text;
}

bool isIntegerType(TRdValueTypes t)
{
    return t == rd_Integer || t == rd_Cardinal || t == rd_LargeInt;
}

// Cuts at the first U+0000, since clipboard text formats carry a terminating zero.
QString cut(QString s)
{
    const qsizetype end = s.indexOf(QChar(0));
    return end < 0 ? s : s.left(end);
}

} // namespace

QByteArray Text(const std::vector<platform::ClipboardFormat> &formats)
{
    if (formats.empty())
        return {};
    TRdDataSet ds;
    ds.AddField(FieldForm, ft_String);
    ds.AddField(FieldFmt, ft_Integer);
    ds.AddField(FieldData, ft_String);
    for (const platform::ClipboardFormat &f : formats) {
        ds.Append();
        // A named format stores only its name, cut to 255 characters, and leaves fmt unset; an
        // unnamed one stores only its number, which is how Formats tells them apart.
        if (f.name.isEmpty())
            ds.setAsInteger(FieldFmt, f.number);
        else
            ds.setAsText(FieldForm, f.name.left(255));
        ds.setAsRawString(FieldData, f.data);
    }
    return ds.toCode();
}

bool Formats(QByteArrayView text, std::vector<platform::ClipboardFormat> &formats, QString &why, int *rows)
{
    formats.clear();
    if (rows)
        *rows = 0;
    if (text.isEmpty())
        return true;
    if (text.size() > MaxText) {
        why = QStringLiteral("clipboard data of %1 bytes, more than the %2 taken").arg(text.size()).arg(MaxText);
        return false;
    }
    TRdDataSet ds;
    // FromCode reports malformed text by throwing; the message goes into why, and formats stays
    // empty from the clear above.
    try {
        ds.FromCode(text);
    } catch (const std::exception &e) {
        why = QStringLiteral("clipboard data is not a data set: %1").arg(QString::fromUtf8(e.what()));
        return false;
    }
    if (rows)
        *rows = ds.RowCount();
    for (int row = 0; row < ds.RowCount(); ++row) {
        ds.setRow(row);
        platform::ClipboardFormat f;
        // The form field counts only when it holds text; an empty or non-text form falls back to
        // fmt, which must be an integer from 1 to 65535, or the row is skipped.
        if (isTextType(ds.GetValueType(FieldForm)))
            f.name = ds.asText(FieldForm);
        if (f.name.isEmpty()) {
            if (!isIntegerType(ds.GetValueType(FieldFmt)))
                continue;
            const qint64 n = ds.asLargeInt(FieldFmt);
            if (n <= 0 || n > 0xFFFF)
                continue;
            f.number = int(n);
        }
        // Data must be a string or byte array and non-empty; a row failing either check is dropped
        // while the other rows still load.
        const TRdValueTypes dt = ds.GetValueType(FieldData);
        if (dt != rd_String && dt != rd_ByteArray)
            continue;
        f.data = ds.asRawString(FieldData);
        if (!f.data.isEmpty())
            formats.push_back(std::move(f));
    }
    return true;
}

QString TextOf(const platform::ClipboardFormat &f)
{
    if (f.name.isEmpty() && f.number == platform::cf::UnicodeText) {
        // Two bytes per UTF-16 unit, low byte first; an odd last byte is ignored, so 5 bytes give
        // 2 characters.
        QString s(f.data.size() / 2, Qt::Uninitialized);
        for (qsizetype i = 0; i < s.size(); ++i)
            s[i] = QChar(char16_t(uint8_t(f.data[2 * i]) | uint8_t(f.data[2 * i + 1]) << 8));
        return cut(s);
    }
    if (f.name.isEmpty() && (f.number == platform::cf::Text || f.number == platform::cf::OemText)) {
        QString s;
        s.reserve(f.data.size());
        for (const char c : f.data) {
            const uint8_t b = uint8_t(c);
            if (b == 0)
                break;
            // Bytes 0x80 to 0x9F go through cp1252High; where that table gives 0, the byte keeps
            // its own value, as every other byte does.
            const char16_t high = b >= 0x80 && b < 0xA0 ? rdcode::cp1252High[b - 0x80] : 0;
            s += QChar(high ? high : char16_t(b));
        }
        return s;
    }
    if (f.name.compare(QLatin1String("text/plain"), Qt::CaseInsensitive) == 0
        || f.name.startsWith(QLatin1String("text/plain;"), Qt::CaseInsensitive))
        return cut(QString::fromUtf8(f.data));
    return {};
}

QByteArray UnicodeData(const QString &text)
{
    // Size 2 × (length + 1) leaves the last two bytes zero as the terminator, so "ab" gives 6
    // bytes.
    QByteArray data(2 * (text.size() + 1), '\0');
    for (qsizetype i = 0; i < text.size(); ++i) {
        data[2 * i] = char(text[i].unicode() & 0xFF);
        data[2 * i + 1] = char(text[i].unicode() >> 8);
    }
    return data;
}

QByteArray OfString(const QString &text)
{
    if (text.isEmpty())
        return {};
    return Text({{QString(), platform::cf::UnicodeText, UnicodeData(text)}});
}

QString StringOf(const std::vector<platform::ClipboardFormat> &formats)
{
    // Wide text first, then 8-bit text, then UTF-8.
    int best = 0;
    QString text;
    for (const platform::ClipboardFormat &f : formats) {
        // Rank 3 for format 13, 2 for other numbered formats, 1 for named ones; only a strictly
        // higher rank replaces the choice, so the first usable row of each rank wins.
        const int rank = !f.name.isEmpty() ? 1 : f.number == platform::cf::UnicodeText ? 3 : 2;
        if (rank > best) {
            const QString t = TextOf(f);
            // An empty format-13 text still counts, so an empty wide text beats a non-empty 8-bit
            // one; other rows count only when TextOf yields text.
            if (!t.isEmpty() || (f.name.isEmpty() && f.number == platform::cf::UnicodeText)) {
                best = rank;
                text = t;
            }
        }
    }
    return text;
}

} // namespace rdclipboard
