/*
 * Hides and restores the wallpaper in two places: the X root window's background pixmap and the
 * desktop environments' settings, read and written by running gsettings and xfconf-query.
 * hideWallpaper records the root pixmap's id and geometry and each setting it could read in a JSON
 * state file, then paints the root from a new black pixmap and writes each setting's off value.
 * showWallpaper reads the file back, puts back only what still holds the value hiding left, and
 * deletes the file. Both run under one mutex, so the check for the file and its writing cannot
 * interleave.
 */
#include "platform/Wallpaper.h"

#include "log/Log.h"
#include "platform/X11Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>

namespace platform {

namespace {

// Hide and restore come from the host's threads and from the window's
// start and end.
QMutex g_lock;

// A desktop tool that does not answer within this is taken as absent.
constexpr int kToolMs = 5000;

// The desktop environments' own background settings and the value that
// switches each off.
struct GSetting {
    const char *schema;
    const char *key;
    // In the form "gsettings get" prints it, quotes included, because restore compares it with
    // that output.
    const char *off;
};
// readGSettings walks this table in order and stops early when the gsettings tool is not
// installed.
constexpr GSetting kGSettings[] = {
    {"org.gnome.desktop.background", "picture-options", "'none'"},
    {"org.cinnamon.desktop.background", "picture-options", "'none'"},
    {"org.mate.background", "picture-options", "'none'"},
};
const QString kXfceChannel = QStringLiteral("xfce4-desktop");
const QString kXfceImageStyle = QStringLiteral("/image-style");
// Suffix of the backdrop properties that are switched, and the value written to each.
const QString kXfceOff = QStringLiteral("0");

// Runs a tool found on PATH with an argument list; its output, trimmed,
// when it ends normally with 0.
std::optional<QString> runTool(const QString &program, const QStringList &args)
{
    // Searched on PATH; an absent tool gives nullopt without starting anything.
    const QString exe = QStandardPaths::findExecutable(program);
    if (exe.isEmpty())
        return std::nullopt;
    QProcess p;
    p.setProgram(exe);
    p.setArguments(args);
    // Input from the null device, so a tool that reads input ends at once instead of waiting until
    // the time limit.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start();
    if (!p.waitForFinished(kToolMs)) {
        // Killed and reaped before p is destroyed, so no running child is left behind.
        p.kill();
        p.waitForFinished();
        return std::nullopt;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    // Trimmed so that "'none'" followed by a newline equals the off value.
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// --- X root window ---------------------------------------------------------

class XConnection
{
public:
    explicit XConnection(const QString &display)
    {
        // Set before the first request, since geometry() reads x11::lastError after its own
        // requests.
        x11::installErrorHandlers();
        const QByteArray name = display.toLocal8Bit();
        // An empty display passes nullptr, so Xlib uses $DISPLAY.
        FDpy = XOpenDisplay(display.isEmpty() ? nullptr : name.constData());
    }
    ~XConnection()
    {
        if (FDpy)
            XCloseDisplay(FDpy);
    }
    XConnection(const XConnection &) = delete;
    XConnection &operator=(const XConnection &) = delete;
    Display *get() const { return FDpy; }
    Window root() const { return DefaultRootWindow(FDpy); }
    Atom atom(const char *name) const { return XInternAtom(FDpy, name, False); }

    Pixmap pixmapProperty(const char *name) const
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        Pixmap id = None;
        // Reads one 32-bit item of type PIXMAP; any other type, format or count yields None.
        if (XGetWindowProperty(FDpy, root(), atom(name), 0, 1, False, XA_PIXMAP, &type, &format, &count, &after, &data)
                == Success
            && type == XA_PIXMAP && format == 32 && count == 1 && data)
            id = Pixmap(*reinterpret_cast<unsigned long *>(data));
        if (data)
            XFree(data);
        return id;
    }

    void setPixmapProperty(const char *name, Pixmap id) const
    {
        if (id == None) {
            XDeleteProperty(FDpy, root(), atom(name));
            return;
        }
        // Format-32 data is also passed to Xlib as longs.
        const unsigned long v = id;
        XChangeProperty(FDpy, root(), atom(name), XA_PIXMAP, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&v), 1);
    }

    // Width, height and depth of a pixmap that exists on the server.
    std::optional<QJsonObject> geometry(Pixmap id) const
    {
        if (id == None)
            return std::nullopt;
        Window r = None;
        int x = 0, y = 0;
        unsigned w = 0, h = 0, border = 0, depth = 0;
        x11::lastError() = 0;
        const Status ok = XGetGeometry(FDpy, id, &r, &x, &y, &w, &h, &border, &depth);
        // XSync makes the error for a pixmap that no longer exists arrive and be recorded before
        // lastError is read.
        XSync(FDpy, False);
        if (!ok || x11::lastError())
            return std::nullopt;
        // restoreRoot compares this object with the saved one, so an id that now names a pixmap of
        // another size counts as gone.
        return QJsonObject{{"width", int(w)}, {"height", int(h)}, {"depth", int(depth)}};
    }

private:
    Display *FDpy = nullptr;
};

constexpr const char *kRootPmap = "_XROOTPMAP_ID";
constexpr const char *kEsetrootPmap = "ESETROOT_PMAP_ID";

// The root's pixmap as it is now; none when the root shows no pixmap.
std::optional<QJsonObject> readRoot(const XConnection &x)
{
    // Without an _XROOTPMAP_ID property this is None, geometry gives nothing, and the root is left
    // alone.
    const Pixmap root = x.pixmapProperty(kRootPmap);
    const std::optional<QJsonObject> geometry = x.geometry(root);
    if (!geometry)
        return std::nullopt;
    QJsonObject saved = *geometry;
    // Ids are kept as decimal strings so the full unsigned long survives the JSON round trip.
    saved["root"] = QString::number(root);
    saved["esetroot"] = QString::number(x.pixmapProperty(kEsetrootPmap));
    return saved;
}

Pixmap pixmapOf(const QJsonObject &o, const char *key)
{
    // A missing key or unparsable string gives 0, which is None.
    return Pixmap(o.value(QLatin1String(key)).toString().toULong());
}

// Makes the root a plain colour, painted from a pixmap that outlives this
// connection so that compositors can paint it too. Returns the pixmap.
Pixmap setPlainRoot(const QString &display)
{
    // A connection of its own, because its close-down mode is changed and its resources must
    // outlive it.
    XConnection own(display);
    Display *d = own.get();
    if (!d)
        return None;
    // RetainPermanent keeps the pixmap on the server after this connection closes; restoreRoot
    // later frees it with XKillClient on the pixmap's id, which destroys the resources of the
    // connection that made it.
    XSetCloseDownMode(d, RetainPermanent);
    const int screen = DefaultScreen(d);
    const Pixmap plain = XCreatePixmap(d, own.root(), unsigned(DisplayWidth(d, screen)),
                                       unsigned(DisplayHeight(d, screen)), unsigned(DefaultDepth(d, screen)));
    GC gc = XCreateGC(d, plain, 0, nullptr);
    XSetForeground(d, gc, BlackPixel(d, screen));
    XFillRectangle(d, plain, gc, 0, 0, unsigned(DisplayWidth(d, screen)), unsigned(DisplayHeight(d, screen)));
    XFreeGC(d, gc);
    XSetWindowBackgroundPixmap(d, own.root(), plain);
    own.setPixmapProperty(kRootPmap, plain);
    own.setPixmapProperty(kEsetrootPmap, plain);
    XClearWindow(d, own.root());
    // Everything is carried out before the connection closes at the end of this function.
    XSync(d, False);
    return plain;
}

void restoreRoot(const XConnection &x, const QJsonObject &saved)
{
    Display *d = x.get();
    // plain is None when the state holds none: setPlainRoot failed or the second state write did
    // not happen.
    const Pixmap root = pixmapOf(saved, "root"), plain = pixmapOf(saved, "plain");
    const Pixmap now = x.pixmapProperty(kRootPmap);
    // A background set by someone else since then stays.
    if (plain != None && now != plain && now != root) {
        qCInfo(lcDesktop) << "wallpaper: the root background changed since it was hidden; left as it is";
        return;
    }
    QJsonObject expected = saved;
    expected.remove("root");
    expected.remove("esetroot");
    expected.remove("plain");
    // expected keeps only width, height and depth; a freed pixmap gives nothing, a reused id
    // usually other values, and either way the root stays as it is.
    if (x.geometry(root) != expected) {
        qCInfo(lcDesktop) << "wallpaper: the saved root pixmap no longer exists; the root background is left as it is";
        return;
    }
    XSetWindowBackgroundPixmap(d, x.root(), root);
    x.setPixmapProperty(kRootPmap, root);
    const Pixmap esetroot = pixmapOf(saved, "esetroot");
    // ESETROOT_PMAP_ID gets its old pixmap only if that still exists, else the property is
    // deleted.
    x.setPixmapProperty(kEsetrootPmap, x.geometry(esetroot) ? esetroot : None);
    XClearWindow(d, x.root());
    // The plain pixmap's connection is gone; ending its client frees it.
    if (plain != None && now == plain && x.geometry(plain))
        XKillClient(d, plain);
    XSync(d, False);
}

// --- desktop environments ----------------------------------------------------

QJsonArray readGSettings()
{
    QJsonArray saved;
    for (const GSetting &s : kGSettings) {
        const QString schema = QLatin1String(s.schema), key = QLatin1String(s.key);
        // A schema the system lacks makes get fail, and that entry is skipped.
        if (const auto v = runTool(QStringLiteral("gsettings"), {QStringLiteral("get"), schema, key}))
            saved.append(QJsonObject{{"schema", schema}, {"key", key}, {"value", *v}});
        else if (QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty())
            break;
    }
    return saved;
}

const GSetting *gsettingOf(const QJsonObject &o)
{
    // Only known schema and key pairs match, so restore never sets a pair the file alone names.
    for (const GSetting &s : kGSettings)
        if (o.value("schema").toString() == QLatin1String(s.schema) && o.value("key").toString() == QLatin1String(s.key))
            return &s;
    return nullptr;
}

void setGSetting(const QJsonObject &o, const QString &value)
{
    if (!runTool(QStringLiteral("gsettings"), {QStringLiteral("set"), o.value("schema").toString(),
                                              o.value("key").toString(), value}))
        qCWarning(lcDesktop).noquote() << "wallpaper: gsettings could not set" << o.value("schema").toString()
                                       << o.value("key").toString();
}

QJsonArray readXfconf()
{
    QJsonArray saved;
    // -l lists the channel's property names, one per line.
    const auto list = runTool(QStringLiteral("xfconf-query"), {QStringLiteral("-c"), kXfceChannel, QStringLiteral("-l")});
    if (!list)
        return saved;
    for (const QString &line : list->split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString property = line.trimmed();
        // Only backdrop properties ending in /image-style are recorded, one per monitor and
        // workspace the channel lists.
        if (!property.startsWith(QLatin1String("/backdrop/")) || !property.endsWith(kXfceImageStyle))
            continue;
        if (const auto v = runTool(QStringLiteral("xfconf-query"), {QStringLiteral("-c"), kXfceChannel,
                                                                    QStringLiteral("-p"), property}))
            saved.append(QJsonObject{{"property", property}, {"value", *v}});
    }
    return saved;
}

std::optional<QString> xfconfValue(const QString &property)
{
    // nullopt when the tool or property is missing, which never equals kXfceOff.
    return runTool(QStringLiteral("xfconf-query"), {QStringLiteral("-c"), kXfceChannel, QStringLiteral("-p"), property});
}

void setXfconf(const QString &property, const QString &value)
{
    if (!runTool(QStringLiteral("xfconf-query"),
                 {QStringLiteral("-c"), kXfceChannel, QStringLiteral("-p"), property, QStringLiteral("-s"), value}))
        qCWarning(lcDesktop).noquote() << "wallpaper: xfconf-query could not set" << property;
}

// --- the state file ----------------------------------------------------------

bool writeState(const QString &path, const QJsonObject &state)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes a temporary file and renames it on commit, so the state file is either
    // absent, the old one, or complete.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(QJsonDocument(state).toJson());
    // commit is false when any write failed, and then the old file is left in place.
    return f.commit();
}

} // namespace

QString wallpaperStatePath(const QString &workFolder)
{
    return QDir(workFolder).absoluteFilePath(QStringLiteral("wallpaper.json"));
}

bool hideWallpaper(const QString &workFolder, const QString &display)
{
    // Without a work folder there is no state file.
    if (workFolder.isEmpty())
        return false;
    QMutexLocker g(&g_lock);
    const QString path = wallpaperStatePath(workFolder);
    // Already hidden: hiding twice would save the plain background as the one to restore.
    if (QFileInfo::exists(path))
        return false;
    XConnection x(display);
    QJsonObject state;
    // Without a display there is no x11 entry; the settings are still read.
    const std::optional<QJsonObject> root = x.get() ? readRoot(x) : std::nullopt;
    if (root)
        state["x11"] = *root;
    const QJsonArray gsettings = readGSettings(), xfconf = readXfconf();
    if (!gsettings.isEmpty())
        state["gsettings"] = gsettings;
    if (!xfconf.isEmpty())
        state["xfconf"] = xfconf;
    // Nothing has been changed yet, so failing here leaves the desktop as it was.
    if (!writeState(path, state)) {
        qCWarning(lcDesktop).noquote() << "wallpaper: cannot write" << path << "; the wallpaper stays";
        return false;
    }
    if (root) {
        // None when the display cannot be opened; the state then keeps no "plain" id.
        if (const Pixmap plain = setPlainRoot(display)) {
            QJsonObject saved = *root;
            saved["plain"] = QString::number(plain);
            state["x11"] = saved;
            // The second write adds the plain pixmap's id; if it fails the file still holds the
            // first version, without that id.
            if (!writeState(path, state))
                qCWarning(lcDesktop).noquote() << "wallpaper: cannot update" << path;
        }
    }
    for (const QJsonValue &v : gsettings)
        if (const GSetting *s = gsettingOf(v.toObject()))
            setGSetting(v.toObject(), QLatin1String(s->off));
    // Every recorded backdrop property gets the off value.
    for (const QJsonValue &v : xfconf)
        setXfconf(v.toObject().value("property").toString(), kXfceOff);
    qCInfo(lcDesktop) << "wallpaper hidden";
    // True even when single tool calls failed; those are logged by setGSetting and setXfconf.
    return true;
}

bool showWallpaper(const QString &workFolder, const QString &display)
{
    if (workFolder.isEmpty())
        return false;
    QMutexLocker g(&g_lock);
    const QString path = wallpaperStatePath(workFolder);
    QFile f(path);
    if (!f.exists())
        return false;
    QJsonParseError error{};
    // A file that cannot be opened gives a null document and is handled like one that cannot be
    // parsed.
    const QJsonDocument doc = f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll(), &error)
                                                          : QJsonDocument();
    f.close();
    // Invalid JSON, or JSON whose top level is not an object.
    if (!doc.isObject()) {
        const QString bad = path + QStringLiteral(".bad");
        QFile::remove(bad);
        // Moved aside so the next hide can run; an older .bad file was removed first.
        QFile::rename(path, bad);
        qCWarning(lcDesktop).noquote() << "wallpaper: cannot read" << path << "(" << error.errorString()
                                       << "); kept as" << bad;
        return false;
    }
    const QJsonObject state = doc.object();
    if (state.contains("x11")) {
        XConnection x(display);
        if (x.get())
            restoreRoot(x, state.value("x11").toObject());
    }
    // A setting changed by someone else since then stays.
    for (const QJsonValue &v : state.value("gsettings").toArray()) {
        const QJsonObject o = v.toObject();
        const GSetting *s = gsettingOf(o);
        if (!s)
            continue;
        const auto now = runTool(QStringLiteral("gsettings"), {QStringLiteral("get"), o.value("schema").toString(),
                                                               o.value("key").toString()});
        // Example: saved 'zoom', now 'none': set back to 'zoom'. Now 'scaled', changed by the
        // user, or unreadable: left.
        if (now && *now == QLatin1String(s->off))
            setGSetting(o, o.value("value").toString());
    }
    for (const QJsonValue &v : state.value("xfconf").toArray()) {
        const QString property = v.toObject().value("property").toString();
        // Checked again because the name comes from the file, so only backdrop image-style
        // properties are ever written.
        if (property.startsWith(QLatin1String("/backdrop/")) && property.endsWith(kXfceImageStyle)
            && xfconfValue(property) == kXfceOff)
            setXfconf(property, v.toObject().value("value").toString());
    }
    // Removed even when parts could not be restored, so a later hide starts afresh.
    if (!QFile::remove(path))
        qCWarning(lcDesktop).noquote() << "wallpaper: cannot remove" << path;
    qCInfo(lcDesktop) << "wallpaper restored";
    return true;
}

} // namespace platform
