/*
 * Translates between the remote clipboard's formats and Qt's MIME data; a remote format carries a
 * name, or a number for the text formats, whose name is empty. formatsOf turns local data into
 * formats, with plain text as Unicode text, and mimeDataOf does the reverse. localFiles extracts
 * file paths from copied URLs. read, write and copiedFiles run these on the GUI thread through
 * onGuiThread, which gives up without a GUI application or when the GUI thread does not take the
 * call within FLimit.
 */
#include "platform/QtClipboard.h"

#include "desktop/rdClipboard.h"
#include "log/Log.h"
#include "rd/rdMainThread.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

namespace platform {

namespace {

constexpr const char *PlainText = "text/plain";

// Registered names that stand for a MIME type here, byte for byte.
constexpr struct {
    const char *name;
    const char *mime;
} Aliases[] = {
    {"PNG", "image/png"},
    {"Rich Text Format", "text/rtf"},
};

QString mimeOfName(const QString &name)
{
    // Matched without regard to case, so "png" and "PNG" both mean image/png.
    for (const auto &a : Aliases)
        if (name.compare(QLatin1String(a.name), Qt::CaseInsensitive) == 0)
            return QLatin1String(a.mime);
    // A MIME type names itself: "type/subtype", no spaces.
    const qsizetype slash = name.indexOf(u'/');
    // For example, "text/html" passes, while "/x", "x/" and "a b/c" do not and yield an empty
    // string, which callers read as having no counterpart.
    if (slash > 0 && slash < name.size() - 1 && !name.contains(u' '))
        return name;
    return {};
}

QString nameOfMime(const QString &mime)
{
    for (const auto &a : Aliases)
        if (mime == QLatin1String(a.mime))
            return QLatin1String(a.name);
    // A type without an alias keeps its MIME name.
    return mime;
}

bool isPlainText(const QString &mime)
{
    // Also matches forms with parameters, such as "text/plain;charset=utf-8".
    return mime == QLatin1String(PlainText) || mime.startsWith(QLatin1String("text/plain;"));
}

QClipboard *appClipboard()
{
    // Without a QGuiApplication there is no clipboard, and callers get null.
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}

} // namespace

std::vector<ClipboardFormat> QtClipboard::formatsOf(const QMimeData &data)
{
    std::vector<ClipboardFormat> out;
    bool text = false;
    // All plain-text MIME forms collapse into one Unicode text entry, taken from text() at the
    // first such form. An empty text adds nothing but still blocks the later forms.
    for (const QString &mime : data.formats()) {
        if (isPlainText(mime)) {
            if (!text && data.hasText() && !data.text().isEmpty())
                out.push_back({QString(), cf::UnicodeText, rdclipboard::UnicodeData(data.text())});
            text = true;
            continue;
        }
        // Other types pass only when they read as a MIME type. They travel under their alias when
        // they have one, and empty data is skipped.
        if (mimeOfName(mime).isEmpty())
            continue;
        const QByteArray bytes = data.data(mime);
        if (!bytes.isEmpty())
            out.push_back({nameOfMime(mime), 0, bytes});
    }
    return out;
}

QMimeData *QtClipboard::mimeDataOf(const std::vector<ClipboardFormat> &formats)
{
    auto mime = std::make_unique<QMimeData>();
    const ClipboardFormat *text = nullptr;
    bool any = false;
    for (const ClipboardFormat &f : formats) {
        // A format without a name is one of the numbered text formats.
        if (f.name.isEmpty()) {
            // Wide text wins over the 8-bit forms a Windows clipboard adds.
            if (f.number == cf::UnicodeText || (!text && (f.number == cf::Text || f.number == cf::OemText)))
                text = &f;
            continue;
        }
        const QString type = mimeOfName(f.name);
        // Plain text arriving by name is dropped, so text comes only from the numbered formats.
        if (type.isEmpty() || isPlainText(type)) {
            qCDebug(lcDesktop).noquote() << "clipboard: no counterpart for format" << f.name;
            continue;
        }
        mime->setData(type, f.data);
        any = true;
    }
    // With Text then UnicodeText, Text is taken first and UnicodeText then replaces it. With
    // UnicodeText then Text, UnicodeText is kept.
    if (text) {
        mime->setText(rdclipboard::TextOf(*text));
        any = true;
    }
    // The caller owns the result, which is null when no format had a counterpart.
    return any ? mime.release() : nullptr;
}

QStringList QtClipboard::localFiles(const QMimeData *data)
{
    QStringList paths;
    if (!data)
        return paths;
    // The regular URL list is used first; the GNOME list is read only when that list is empty.
    QList<QUrl> urls = data->hasUrls() ? data->urls() : QList<QUrl>();
    if (urls.isEmpty() && data->hasFormat(QStringLiteral("x-special/gnome-copied-files"))) {
        // "copy" or "cut", then one URL a line.
        const QList<QByteArray> lines = data->data(QStringLiteral("x-special/gnome-copied-files")).split('\n');
        // Starts at 1 to skip the first line, which holds the operation word.
        for (qsizetype i = 1; i < lines.size(); ++i)
            if (!lines[i].trimmed().isEmpty())
                urls << QUrl::fromEncoded(lines[i].trimmed());
    }
    // Only local file URLs with a path count; other schemes are dropped.
    for (const QUrl &u : urls)
        if (u.isLocalFile() && !u.toLocalFile().isEmpty())
            paths << u.toLocalFile();
    return paths;
}

bool QtClipboard::onGuiThread(const char *what, const std::function<void()> &fn) const
{
    if (!appClipboard()) {
        qCWarning(lcDesktop).noquote() << "clipboard:" << what << "- no GUI application, no clipboard";
        return false;
    }
    // Hands fn to the main thread and waits at most FLimit for it.
    if (!rd::runOnMainThreadWithin(fn, FLimit)) {
        qCWarning(lcDesktop).noquote() << "clipboard:" << what << "- the GUI thread did not take the call within"
                                       << FLimit.count() << "ms";
        return false;
    }
    return true;
}

std::optional<std::vector<ClipboardFormat>> QtClipboard::read()
{
    std::optional<std::vector<ClipboardFormat>> out;
    // out stays without a value when the call did not run, which differs from an empty list for an
    // empty clipboard.
    onGuiThread("read", [&out] {
        if (QClipboard *c = appClipboard()) {
            const QMimeData *m = c->mimeData(QClipboard::Clipboard);
            // Missing MIME data gives an empty list, not a missing value.
            out = m ? formatsOf(*m) : std::vector<ClipboardFormat>();
        }
    });
    return out;
}

bool QtClipboard::write(const std::vector<ClipboardFormat> &formats)
{
    bool done = false;
    onGuiThread("write", [&] {
        if (QClipboard *c = appClipboard()) {
            // Emptied, the clipboard is ours without data: clearing alone
            // can leave the content of another program that owns it.
            QMimeData *m = mimeDataOf(formats);
            // setMimeData takes ownership of the data it is given.
            c->setMimeData(m ? m : new QMimeData, QClipboard::Clipboard);
            done = true;
        }
    });
    return done;
}

std::optional<QStringList> QtClipboard::copiedFiles()
{
    std::optional<QStringList> out;
    onGuiThread("copied files", [&out] {
        // A clipboard without files gives an empty list, while no value means the GUI thread could
        // not be reached.
        if (QClipboard *c = appClipboard())
            out = localFiles(c->mimeData(QClipboard::Clipboard));
    });
    return out;
}

} // namespace platform
