#pragma once
// The clipboard data set: the text exchanged in "cbrd" and kept per viewer
// by the desktop host. A data set in the code format with one row per
// clipboard format that holds data: "form" (text, the registered format
// name) or "fmt" (integer, a standard format's number) and "data" (the
// format's bytes, one character a byte). An empty text is an empty
// clipboard.

#include "platform/Clipboard.h"

#include <QByteArrayView>

namespace rdclipboard {

// The largest data-set text taken from a peer (16 MiB).
constexpr qsizetype MaxText = qsizetype(16) << 20;

// The data-set text of formats; empty for none.
QByteArray Text(const std::vector<platform::ClipboardFormat> &formats);

// Reads a data-set text into formats (empty for an empty text). False with
// the reason when the text is longer than MaxText or is not such a data
// set; rows without a usable format or data are left out. rows, when
// given, receives the number of rows the data set holds.
bool Formats(QByteArrayView text, std::vector<platform::ClipboardFormat> &formats, QString &why,
             int *rows = nullptr);

// The text of one text format: 13 as UTF-16, 1 and 7 as 8-bit text
// (Windows-1252), a "text/plain" row as UTF-8; each up to its first zero.
// Empty for other formats.
QString TextOf(const platform::ClipboardFormat &format);
// Text as the data of format 13: UTF-16 with a terminating zero.
QByteArray UnicodeData(const QString &text);

// Plain text as a clipboard: one row of UTF-16 text (format 13, with its
// terminating zero); empty for an empty text.
QByteArray OfString(const QString &text);
// The text a clipboard holds: format 13, else 1 or 7 (8-bit, Windows-1252),
// up to the first zero; else a "text/plain" row as UTF-8. Empty when none.
QString StringOf(const std::vector<platform::ClipboardFormat> &formats);

} // namespace rdclipboard
