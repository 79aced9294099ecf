/*
 * Keeps the table of event kinds, each with its subject field and help text, and the lookups over
 * it. It turns an Event into a readable line or a compact JSON line, matches wildcard patterns
 * against subjects, and holds the bounded queue that waits take from. body() chooses a format by
 * the event's name; any kind it does not format, such as the desk and clipboard kinds, prints as
 * the compact JSON of its fields. Event::subject finds the kind in the table, so a wait's pattern
 * is matched against the field the table names for that kind.
 */
#include "attendant/AttendantEvents.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace attendant {

const std::vector<EventKind> &eventKinds()
{
    // Built once, on the first call, as a function-local static, so the pointers that
    // findEventKind returns stay valid for the rest of the run. A "\n" inside a help text marks
    // where eventHelp starts an indented continuation line.
    static const std::vector<EventKind> kinds = {
        {"login", "user", "logged in to the gateway (user)"},
        {"logout", "reason", "logged out (reason: quit, taken over, gateway)"},
        {"error", "message",
         "the gateway connection failed (message, detail: the transport's reason); the\n"
         "program logs in again"},
        {"failed", "message", "a command was refused (command, message)"},
        {"customer-in", "customer", "a customer became visible (customer, name, id)"},
        {"customer-out", "customer", "a customer went away (customer, name, id)"},
        {"users", "count", "answer to \"users\" (count, customers: [{n, customer, name, id}])"},
        {"chat-open", "customer", "the customer's chat room is open to us (customer, name)"},
        {"chat-close", "customer", "the customer's chat room closed (customer, name)"},
        {"member-in", "user", "someone joined the room (customer, user, name)"},
        {"member-out", "user", "someone left the room (customer, user, name)"},
        {"message", "text", "a chat message (customer, user, name, text)"},
        {"typing", "state", "someone started or stopped typing (customer, user, name, state: on/off)"},
        {"files-open", "customer", "the customer's file group is open to us (customer, name)"},
        {"files-close", "customer", "the customer's file group closed (customer, name)"},
        {"send-start", "file", "a send began (customer, file, folder, size)"},
        {"send-progress", "file",
         "a send moved on (customer, file, done, total, percent, kbit, eta); once per percent"},
        {"send-done", "file", "a send ended (customer, file)"},
        {"send-cancel", "file", "a send was cancelled (customer, file, left)"},
        {"recv-start", "file", "a file or folder is arriving (customer, file, size)"},
        {"recv-progress", "file", "it moved on (customer, file, done, total, percent, kbit, eta)"},
        {"recv-done", "file", "it arrived (customer, file, path: where it is now)"},
        {"recv-cancel", "file", "the customer's side cancelled it (customer, file, left)"},
        {"listing", "folder",
         "answer to \"ls\" (customer, folder, entries: [{name, folder, size, time, attr}] or\n"
         "drives: [{drive, label, size, free, type}])"},
        {"desk-open", "customer", "we see the customer's desktop now (customer, name)"},
        {"desk-image", "customer", "the first full image of the desktop arrived (customer, width, height)"},
        {"desk-close", "customer", "we no longer see the customer's desktop (customer, reason)"},
        {"shot", "file", "answer to \"shot\": the image was saved (customer, file, width, height)"},
        {"clipboard", "text",
         "the customer's clipboard arrived (customer, text, formats: the names or numbers\n"
         "of what it holds); empty text for an empty clipboard or one without text;\n"
         "error when what arrived was not a clipboard"},
        {"call", "function", "an application call from the customer's side (customer, function)"},
        {"help", "command", "answer to \"help\" (command, text)"},
    };
    return kinds;
}

const EventKind *findEventKind(const QString &name)
{
    // Linear scan with an exact, case-sensitive compare. An unknown name gives nullptr, which
    // subject() turns into an empty string.
    for (const EventKind &k : eventKinds())
        if (name == QLatin1String(k.name))
            return &k;
    return nullptr;
}

QStringList eventNames()
{
    QStringList out;
    for (const EventKind &k : eventKinds())
        out << QLatin1String(k.name);
    return out;
}

QString eventHelp()
{
    QString out;
    for (const EventKind &k : eventKinds()) {
        QString help = QLatin1String(k.help);
        // Each line break in a help text gets six spaces after it, so continuation lines line up
        // under the first help line, which the format below also indents by six. The "error" kind
        // therefore prints its help on two indented lines.
        help.replace(u'\n', QStringLiteral("\n      "));
        out += QStringLiteral("  %1  [subject: %2]\n      %3\n")
                   .arg(QLatin1String(k.name), QLatin1String(k.subject), help);
    }
    return out;
}

namespace {

// Gives a JSON value as plain text. A whole number loses its fraction (42.0 gives "42", 2.5 gives
// "2.5"), and a bool gives "true" or "false". Arrays, objects, null and undefined all give an
// empty string.
QString text(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (d == double(qint64(d)))
            return QString::number(qint64(d));
        return QString::number(d);
    }
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return QString();
}

// Continuation lines of a multi-line text, under the first one.
QString indented(const QString &s)
{
    // CRLF and a lone CR both become LF before indenting, so "a\r\nb" yields one break, not two.
    // Every continuation line then starts with eleven spaces.
    QString out = s;
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(u'\r', u'\n');
    out.replace(u'\n', QStringLiteral("\n           "));
    return out;
}

QString progressText(const QJsonObject &f)
{
    // The percent goes through text(), so 57 prints as "57" and not "57.0". Done and total arrive
    // as doubles and are cut to qint64 for readableSize. Example: file "a.zip", percent 50, done
    // 1500000, total 3000000 gives "a.zip 50% (1.5 MB of 3.0 MB)". The rate is added only when it
    // is above zero, and the time left only when it is not empty.
    QString s = QStringLiteral("%1 %2% (%3 of %4)")
                    .arg(f.value("file").toString())
                    .arg(text(f.value("percent")))
                    .arg(readableSize(qint64(f.value("done").toDouble())))
                    .arg(readableSize(qint64(f.value("total").toDouble())));
    if (f.value("kbit").toDouble() > 0)
        s += QStringLiteral(", %1 kbit/s").arg(text(f.value("kbit")));
    if (!f.value("eta").toString().isEmpty())
        s += QStringLiteral(", %1 left").arg(f.value("eta").toString());
    return s;
}

QString listingText(const QJsonObject &f)
{
    QString out;
    // Whether the "drives" key is present decides between a drive listing and a folder listing.
    // Each drive line shows the drive, the label, the free space and the size.
    if (f.contains("drives")) {
        const QJsonArray drives = f.value("drives").toArray();
        out = QStringLiteral("drives of %1 (%2)").arg(f.value("name").toString()).arg(drives.size());
        for (const QJsonValue &v : drives) {
            const QJsonObject d = v.toObject();
            out += QStringLiteral("\n  %1  %2  %3 free of %4")
                       .arg(d.value("drive").toString(), d.value("label").toString(),
                            readableSize(qint64(d.value("free").toDouble())),
                            readableSize(qint64(d.value("size").toDouble())));
        }
        return out;
    }
    const QJsonArray entries = f.value("entries").toArray();
    out = QStringLiteral("listing of %1 (%2 entries)").arg(f.value("folder").toString()).arg(entries.size());
    for (const QJsonValue &v : entries) {
        const QJsonObject e = v.toObject();
        // A folder shows "<folder>" in place of a size, right-justified to ten columns. The time
        // is cut to 16 characters with its 'T' turned into a space, so YYYY-MM-DDThh:mm:ss shows
        // as YYYY-MM-DD hh:mm.
        const QString size = e.value("folder").toBool() ? QStringLiteral("<folder>")
                                                        : readableSize(qint64(e.value("size").toDouble()));
        out += QStringLiteral("\n  %1  %2  %3")
                   .arg(size.rightJustified(10), e.value("time").toString().left(16).replace(u'T', u' ').leftJustified(16),
                        e.value("name").toString());
    }
    return out;
}

// The chain of name compares picks the format. The "name" field is read once at the top because
// many kinds show it.
QString body(const Event &e)
{
    const QJsonObject &f = e.fields;
    const QString name = f.value("name").toString();
    const QString n = e.name;
    if (n == "login")
        return QStringLiteral("logged in as %1").arg(f.value("user").toString());
    if (n == "logout")
        return QStringLiteral("logged out (%1)").arg(f.value("reason").toString());
    if (n == "error")
        return f.contains("detail") ? QStringLiteral("gateway error: %1 (%2)")
                                          .arg(f.value("message").toString(), f.value("detail").toString())
                                    : QStringLiteral("gateway error: %1").arg(f.value("message").toString());
    if (n == "failed")
        return QStringLiteral("%1: %2").arg(f.value("command").toString(), f.value("message").toString());
    // "+" marks an arrival and "-" a departure, followed by the name, the id in brackets and the
    // customer.
    if (n == "customer-in" || n == "customer-out")
        return QStringLiteral("%1 %2 [%3] %4")
            .arg(n == "customer-in" ? QStringLiteral("+") : QStringLiteral("-"), name,
                 f.value("id").toString(), f.value("customer").toString());
    if (n == "users") {
        const QJsonArray list = f.value("customers").toArray();
        QString out = QStringLiteral("%1 customer(s) visible").arg(list.size());
        for (const QJsonValue &v : list) {
            const QJsonObject c = v.toObject();
            // Each customer line starts with its number, right-justified to three columns.
            out += QStringLiteral("\n  %1  %2 [%3] %4")
                       .arg(text(c.value("n")).rightJustified(3), c.value("name").toString(),
                            c.value("id").toString(), c.value("customer").toString());
        }
        return out;
    }
    if (n == "chat-open")
        return QStringLiteral("chat open with %1").arg(name);
    if (n == "chat-close")
        return QStringLiteral("chat closed with %1").arg(name);
    if (n == "member-in")
        return QStringLiteral("%1 joined the room").arg(name);
    if (n == "member-out")
        return QStringLiteral("%1 left the room").arg(name);
    if (n == "message")
        return QStringLiteral("%1: %2").arg(name, indented(f.value("text").toString()));
    if (n == "typing")
        return f.value("state").toString() == "on" ? QStringLiteral("%1 is typing ...").arg(name)
                                                    : QStringLiteral("%1 stopped typing").arg(name);
    if (n == "files-open")
        return QStringLiteral("files open with %1").arg(name);
    if (n == "files-close")
        return QStringLiteral("files closed with %1").arg(name);
    if (n == "send-start" || n == "recv-start")
        return QStringLiteral("%1 %2 (%3)")
            .arg(n == "send-start" ? QStringLiteral("sending") : QStringLiteral("receiving"), f.value("file").toString(),
                 readableSize(qint64(f.value("size").toDouble())));
    if (n == "send-progress" || n == "recv-progress")
        return QStringLiteral("%1 %2").arg(n == "send-progress" ? QStringLiteral("sending") : QStringLiteral("receiving"),
                                           progressText(f));
    if (n == "send-done")
        return QStringLiteral("sent %1").arg(f.value("file").toString());
    if (n == "recv-done")
        return QStringLiteral("received %1 into %2").arg(f.value("file").toString(), f.value("path").toString());
    if (n == "send-cancel" || n == "recv-cancel")
        return QStringLiteral("%1 of %2 cancelled (%3 not transferred)")
            .arg(n == "send-cancel" ? QStringLiteral("send") : QStringLiteral("receipt"), f.value("file").toString(),
                 readableSize(qint64(f.value("left").toDouble())));
    if (n == "listing")
        return listingText(f);
    if (n == "call")
        return QStringLiteral("call %1 from %2").arg(f.value("function").toString(), name);
    if (n == "help")
        return f.value("text").toString().trimmed();
    // Fallback for kinds without a format of their own: the fields as one line of compact JSON.
    return QString::fromUtf8(QJsonDocument(f).toJson(QJsonDocument::Compact));
}

}  // namespace

QString Event::subject() const
{
    const EventKind *k = findEventKind(name);
    // Empty when the kind is unknown, when the field is missing, or when it holds an array, object
    // or null.
    return k ? text(fields.value(QLatin1String(k->subject))) : QString();
}

QByteArray Event::toJson() const
{
    QJsonObject o = fields;
    o.insert(QStringLiteral("event"), name);
    // Converting to a fixed offset equal to the local one keeps the same moment, and the ISO text
    // then carries that offset. The "event" and "time" keys overwrite any fields of the same name.
    o.insert(QStringLiteral("time"), time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QString Event::toText() const
{
    // The wall-clock time in hh:mm:ss, then the body. For listings, help and multi-line messages
    // the body may itself span lines.
    return time.toString(QStringLiteral("hh:mm:ss ")) + body(*this);
}

namespace {
// Subjects are texts, not paths: "*" runs over "/" and "\\" as well.
QRegularExpression patternExpression(const QString &pattern)
{
    // Builds \A(?:...)\z so the pattern must cover the whole subject. "*" becomes ".*" and "?"
    // becomes ".", and with DotMatchesEverything both cross line breaks too; every other character
    // is escaped, so "*.txt" becomes \A(?:.*\.txt)\z.
    QString re = QStringLiteral("\\A(?:");
    for (int i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        if (c == u'*') {
            re += QStringLiteral(".*");
        } else if (c == u'?') {
            re += u'.';
        } else if (c == u'[') {
            // The search for ']' starts one character past '[', so a ']' right after '[' is a
            // member: "[]a]" is a class of ']' and 'a'. With no closing bracket, the expression
            // "(" is invalid, so matchPattern returns false and patternValid reports the pattern
            // as invalid.
            const int close = pattern.indexOf(u']', i + 2);
            if (close < 0)
                return QRegularExpression(QStringLiteral("("));  // invalid on purpose
            QString cls = pattern.mid(i + 1, close - i - 1);
            // A leading '!' or '^' negates the class. Members are escaped except '-', which keeps
            // its range meaning, so "[!0-9]" becomes "[^0-9]".
            const bool negate = cls.startsWith(u'!') || cls.startsWith(u'^');
            if (negate)
                cls.remove(0, 1);
            QString body;
            for (QChar k : cls)
                body += (k == u'-') ? QString(k) : QRegularExpression::escape(QString(k));
            re += u'[' + (negate ? QStringLiteral("^") : QString()) + body + u']';
            i = close;
        } else {
            re += QRegularExpression::escape(QString(c));
        }
    }
    re += QStringLiteral(")\\z");
    return QRegularExpression(re, QRegularExpression::CaseInsensitiveOption |
                                      QRegularExpression::DotMatchesEverythingOption);
}
}  // namespace

bool matchPattern(const QString &pattern, const QString &subject)
{
    // A lone "*" matches every subject, the empty one included, without building an expression.
    // Any other pattern is compiled again on each call.
    if (pattern == QLatin1String("*"))
        return true;
    const QRegularExpression re = patternExpression(pattern);
    // An invalid pattern never matches.
    return re.isValid() && re.match(subject).hasMatch();
}

bool patternValid(const QString &pattern)
{
    return patternExpression(pattern).isValid();
}

QString readableSize(qint64 bytes)
{
    // Values under 1000, negative ones included, print as raw bytes ("-5 B", "999 B"). Larger
    // values are divided by 1000 in decimal steps; u starts at -1, so the first division lands on
    // kB: 1500 gives "1.5 kB" and 2000000 gives "2.0 MB".
    if (bytes < 1000)
        return QStringLiteral("%1 B").arg(bytes);
    static const char *units[] = {"kB", "MB", "GB", "TB", "PB"};
    double v = double(bytes);
    int u = -1;
    // The u < 4 bound keeps the index inside the five units, so values past PB just grow the
    // number.
    while (v >= 1000 && u < 4) {
        v /= 1000;
        ++u;
    }
    return QStringLiteral("%1 %2").arg(v, 0, 'f', 1).arg(QLatin1String(units[u]));
}

void EventLog::add(const Event &e)
{
    // Adds first, then trims from the front: with a limit of 3 and A, B, C queued, adding D drops
    // A.
    FEvents.push_back(e);
    while (FEvents.size() > FLimit)
        FEvents.pop_front();
}

std::optional<Event> EventLog::take(const QString &name, const QString &pattern)
{
    // Scans oldest first and removes only the first event whose name and subject both match. Other
    // events stay queued for later waits, and the event is copied out before erase invalidates the
    // iterator.
    for (auto it = FEvents.begin(); it != FEvents.end(); ++it)
        if (it->name == name && matchPattern(pattern, it->subject())) {
            Event e = *it;
            FEvents.erase(it);
            return e;
        }
    return std::nullopt;
}

}  // namespace attendant
