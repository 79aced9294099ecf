#pragma once
// The clipboard of the GUI application's display (on X11 the CLIPBOARD
// selection), read and written through the application's clipboard object
// on the GUI thread. Calls from other threads are handed over and wait at
// most the time limit for the GUI thread to take them.
//
// Formats between the viewers' names and MIME types:
//   13 (UTF-16 text), else 1 / 7 (8-bit text)   <->  text/plain (UTF-8)
//   "PNG"                                         <->  image/png
//   "Rich Text Format"                            <->  text/rtf
//   any name that is a MIME type ("text/html")    <->  that MIME type
// Other numbers and names have no counterpart here and are dropped.

#include "platform/Clipboard.h"

#include <chrono>

class QMimeData;

namespace platform {

class QtClipboard final : public Clipboard
{
public:
    explicit QtClipboard(std::chrono::milliseconds limit = std::chrono::seconds(5)) : FLimit(limit) {}

    std::optional<std::vector<ClipboardFormat>> read() override;
    bool write(const std::vector<ClipboardFormat> &formats) override;
    std::optional<QStringList> copiedFiles() override;

    // The formats of a clipboard content, mapped as above.
    static std::vector<ClipboardFormat> formatsOf(const QMimeData &data);
    // The content for formats; none when no format has a counterpart.
    static QMimeData *mimeDataOf(const std::vector<ClipboardFormat> &formats);
    // The local files of a clipboard or drag content ("text/uri-list", else
    // "x-special/gnome-copied-files"), as absolute paths.
    static QStringList localFiles(const QMimeData *data);

private:
    bool onGuiThread(const char *what, const std::function<void()> &fn) const;

    std::chrono::milliseconds FLimit;
};

} // namespace platform
