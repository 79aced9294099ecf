#pragma once
// The desktop's clipboard as remote viewers exchange it: a list of formats,
// each named by a registered format name or, for the standard formats, by
// its number, with the raw bytes. The names and numbers are the viewers'
// own (13 is UTF-16 text, "Rich Text Format", ...); each backend maps them
// to what its clipboard holds.
//
// The desktop host calls these on the thread that processes the gateway's
// answers; a backend that must work on another thread (the GUI thread)
// hands the call over and gives up after a time limit of its own, so a busy
// or waiting GUI thread never holds the caller for long.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace platform {

// Standard format numbers the backends translate.
namespace cf {
constexpr int Text = 1, OemText = 7, UnicodeText = 13;
}

struct ClipboardFormat {
    QString name;    // registered name; empty for a standard format
    int number = 0;  // the standard format's number when name is empty
    QByteArray data;

    bool operator==(const ClipboardFormat &) const = default;
};

class Clipboard
{
public:
    virtual ~Clipboard() = default;

    // Every format the clipboard holds data for (formats without data are
    // left out), in the clipboard's order; an empty list for an empty
    // clipboard. None when the clipboard cannot be read now.
    virtual std::optional<std::vector<ClipboardFormat>> read() = 0;
    // Replaces the clipboard's content with formats; an empty list empties
    // it. Formats this clipboard cannot hold are dropped. False when the
    // clipboard could not be set; it is then left as it was.
    virtual bool write(const std::vector<ClipboardFormat> &formats) = 0;
    // The local files the clipboard holds as copied (a file manager's
    // "Copy"), as absolute paths; empty when none. None when the clipboard
    // cannot be read now.
    virtual std::optional<QStringList> copiedFiles() = 0;
};

// A clipboard in memory: what is written is read back as it stands. For
// tests and for runs without a display.
class MemoryClipboard final : public Clipboard
{
public:
    std::optional<std::vector<ClipboardFormat>> read() override { return FFormats; }
    bool write(const std::vector<ClipboardFormat> &formats) override
    {
        FFormats = formats;
        return true;
    }
    std::optional<QStringList> copiedFiles() override { return FFiles; }
    void setCopiedFiles(const QStringList &files) { FFiles = files; }

private:
    std::vector<ClipboardFormat> FFormats;
    QStringList FFiles;
};

} // namespace platform
