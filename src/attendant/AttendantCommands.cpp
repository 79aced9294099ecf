/*
 * Holds the fixed table of console commands and turns text into Command values. parseCommandLine
 * refuses over-long lines and control characters, then looks up the lower-cased first word in the
 * table. It splits the rest into arguments by the quoting rules, or keeps it whole for
 * rest-of-line commands. It then checks the argument count against the table, and finally the
 * extra rules of "wait" and "typing". parseScript runs it over each line and stops at the first
 * error. commandHelp formats the table's usage and help texts.
 */
#include "attendant/AttendantCommands.h"

#include "attendant/AttendantEvents.h"

#include <cmath>

namespace attendant {

const std::vector<CommandDef> &commandTable()
{
    // The table is built once, on the first call. Its order is the order of the help listing, and
    // its minimum and maximum counts are what parseCommandLine enforces.
    static const std::vector<CommandDef> table = {
        {"help", 0, 1, false, "help [COMMAND]", "lists the commands, or explains one"},
        {"users", 0, 0, false, "users", "lists the customers visible on the gateway now, numbered"},
        {"join", 1, 1, false, "join CUSTOMER",
         "opens the customer's chat room and file group and makes it the current\n"
         "customer; CUSTOMER is the full gateway name, the support ID (second\n"
         "field of the name) or the number shown by \"users\"; a full name also\n"
         "reaches a customer that the gateway has not announced"},
        {"say", 1, 1, true, "say TEXT", "sends a chat message to the current customer's room"},
        {"typing", 1, 1, false, "typing on|off", "shows or hides \"typing\" on the customer's screen"},
        {"phrase", 1, 3, false, "phrase TEXT [LINK] [CAPTION]",
         "shows TEXT in the customer's banner; LINK (http, https or mailto) adds a\n"
         "link under it, captioned CAPTION or \"Clique aqui para saber mais\""},
        {"send", 1, 2, false, "send PATH [REMOTE_FOLDER]",
         "sends a local file or folder (a folder name ending in \"/\" sends its\n"
         "contents; wildcards select files); REMOTE_FOLDER is used only when the\n"
         "customer lets us choose, otherwise the files land in its inbox"},
        {"fetch", 1, 2, false, "fetch REMOTE_PATH [LOCAL_FOLDER]",
         "asks the customer's side for a file or folder; it lands in LOCAL_FOLDER\n"
         "(default: the download folder)"},
        {"ls", 0, 2, false, "ls [REMOTE_FOLDER] [MASK]",
         "lists a folder of the customer's machine (MASK: e.g. *.txt); without a\n"
         "folder (or with '') the drives"},
        {"cancel", 0, 1, false, "cancel [NAME]",
         "cancels our sends and fetches of NAME, or every transfer with the current\n"
         "customer"},
        {"run", 1, 2, false, "run REMOTE_FILE [PARAMETERS]",
         "opens a file or runs a program on the customer's machine"},
        {"del", 1, 1, false, "del REMOTE_PATH", "deletes a file, or moves a folder to the trash"},
        {"mov", 2, 2, false, "mov REMOTE_PATH NEW_PATH", "moves a file or folder"},
        {"ren", 2, 2, false, "ren REMOTE_PATH NEW_NAME",
         "renames a file or folder (a NEW_NAME without a folder stays in the same folder)"},
        {"md", 1, 1, false, "md REMOTE_FOLDER", "creates a folder with all missing parents"},
        {"desk", 0, 0, false, "desk",
         "asks to see the current customer's desktop (the customer consents first);\n"
         "desk-open and then desk-image follow; with --view a window shows it"},
        {"undesk", 0, 0, false, "undesk", "stops viewing the customer's desktop (and hides the window)"},
        {"shot", 1, 1, false, "shot FILE.png", "saves the current image of the customer's desktop as PNG"},
        {"click", 2, 3, false, "click X Y [left|right|middle]",
         "presses and releases a mouse button at X Y of the customer's screen"},
        {"move", 2, 2, false, "move X Y", "moves the customer's pointer to X Y"},
        {"wheel", 1, 1, false, "wheel NOTCHES", "turns the wheel (positive: away from the user)"},
        {"type", 1, 1, true, "type TEXT", "types TEXT on the customer's keyboard"},
        {"key", 1, 2, false, "key KEY [down|up]",
         "presses and releases (or only presses or releases) a key: a name (Enter,\n"
         "Tab, Esc, Backspace, Delete, Home, End, PageUp, PageDown, Left, Up, Right,\n"
         "Down, Shift, Ctrl, Alt, F1..F24), a letter, a digit or a virtual-key code;\n"
         "CAD, COPY, AT, SAT, CAT, SCAT, WIN and RWIN are the customer's special keys"},
        {"chgdesk", 1, 12, false, "chgdesk FIELD=VALUE...",
         "changes the customer's desktop settings: mirror, mouse, monitors, layered\n"
         "(on/off); scrblocks, scrblocks2, scr2delay, scrlimit, color, colorlow,\n"
         "colorpercent, frame (numbers)"},
        {"clip-set", 1, 1, true, "clip-set TEXT",
         "puts TEXT on the customer's clipboard (\"\" empties it)"},
        {"clip-get", 0, 0, false, "clip-get",
         "asks for the customer's clipboard; a clipboard event follows when it changed\n"
         "since the last exchange (the customer's side sends nothing otherwise)"},
        {"hide-wallpaper", 0, 0, false, "hide-wallpaper", "hides the customer's desktop wallpaper"},
        {"show-wallpaper", 0, 0, false, "show-wallpaper", "shows the customer's wallpaper again"},
        {"leave", 0, 1, false, "leave [CUSTOMER]", "leaves the current (or the named) customer's room and files"},
        {"wait", 1, 3, false, "wait EVENT [PATTERN] [TIMEOUT]",
         "waits for an event that has not been waited for yet, whose subject matches\n"
         "PATTERN (wildcards * and ?, any letter case; default *), at most TIMEOUT\n"
         "seconds (default --timeout); a script ends with status 1 when it runs\n"
         "out"},
        {"quit", 0, 0, false, "quit", "leaves every room, logs out and ends the program"},
    };
    return table;
}

const CommandDef *findCommand(const QString &name)
{
    // A linear, case-sensitive scan; callers lower-case the name before looking it up.
    for (const CommandDef &c : commandTable())
        if (name == QLatin1String(c.name))
            return &c;
    return nullptr;
}

namespace {

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

// Reads one quoted argument starting at text[i] (the quote); i ends after
// the closing quote.
bool readQuoted(const QString &text, int &i, QString &out, QString &error)
{
    // Only the same character that opened the quote closes it; inside single quotes every
    // backslash is copied as it is.
    const QChar q = text[i++];
    while (i < text.size()) {
        const QChar c = text[i++];
        if (c == q)
            return true;
        // Escapes work only inside double quotes: a backslash before a double quote or a backslash
        // gives that character, before n gives CR LF, and before t gives a tab. Any other
        // backslash, including one at the very end, is copied unchanged.
        if (q == u'"' && c == u'\\' && i < text.size()) {
            const QChar n = text[i];
            if (n == u'"' || n == u'\\') {
                out += n;
                ++i;
                continue;
            }
            if (n == u'n') {
                out += QStringLiteral("\r\n");
                ++i;
                continue;
            }
            if (n == u't') {
                out += u'\t';
                ++i;
                continue;
            }
        }
        out += c;
    }
    // Reaching the end without the closing quote fails the whole line.
    error = QStringLiteral("unterminated quote");
    return false;
}

// Words are separated by spaces and tabs only. A quoted empty word such as '' still yields an
// empty argument, so `ls '' *.txt` gives two arguments, the first of them empty.
bool splitWords(const QString &text, QStringList &words, QString &error)
{
    int i = 0;
    while (true) {
        while (i < text.size() && isBlank(text[i]))
            ++i;
        if (i >= text.size())
            return true;
        QString word;
        // A word may mix quoted and unquoted parts ('a b'c is "a bc").
        while (i < text.size() && !isBlank(text[i])) {
            if (text[i] == u'"' || text[i] == u'\'') {
                if (!readQuoted(text, i, word, error))
                    return false;
            } else {
                word += text[i++];
            }
        }
        words << word;
    }
}

}  // namespace

bool parseCommandLine(const QString &line, Command &out, QString &error)
{
    // The caller's line number is kept while the name and arguments are cleared, so an empty or
    // failed line leaves an empty name.
    out = Command{QString(), {}, out.line};
    error.clear();
    if (line.size() > MaxLineLength) {
        error = QStringLiteral("line too long (more than %1 characters)").arg(MaxLineLength);
        return false;
    }
    // The tab is the one control character allowed, since it separates words, and DEL is refused
    // as well. A bell character, for example, gives "control character U+0007 in the line".
    for (QChar c : line)
        if ((c.unicode() < 0x20 && c != u'\t') || c.unicode() == 0x7f) {
            error = QStringLiteral("control character U+%1 in the line")
                        .arg(QString::number(c.unicode(), 16).toUpper().rightJustified(4, u'0'));
            return false;
        }
    QString text = line;
    // Trailing blanks are dropped first, so a rest-of-line argument never ends in blanks.
    while (!text.isEmpty() && isBlank(text.back()))
        text.chop(1);
    int i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    // A blank line, or one whose first word starts with "#", succeeds with an empty name.
    if (i >= text.size() || text[i] == u'#')
        return true;
    int nameEnd = i;
    while (nameEnd < text.size() && !isBlank(text[nameEnd]))
        ++nameEnd;
    const QString name = text.mid(i, nameEnd - i).toLower();
    const CommandDef *def = findCommand(name);
    if (!def) {
        // The message shows the name as it was typed, not lower-cased.
        error = QStringLiteral("unknown command \"%1\" (\"help\" lists them)").arg(text.mid(i, nameEnd - i));
        return false;
    }
    int rest = nameEnd;
    while (rest < text.size() && isBlank(text[rest]))
        ++rest;
    QStringList args;
    // A rest-of-line command takes the remaining text verbatim, inner quotes and backslashes
    // included, unless it starts with a double quote: `say hi "x"` gives one argument, `hi "x"`.
    // An empty rest goes through splitWords, gives no arguments and then fails the minimum count.
    if (def->restOfLine && rest < text.size() && text[rest] != u'"') {
        args << text.mid(rest);
    } else if (!splitWords(text.mid(rest), args, error)) {
        return false;
    }
    if (args.size() < def->minArgs || args.size() > def->maxArgs) {
        error = QStringLiteral("usage: %1").arg(QLatin1String(def->usage));
        return false;
    }
    out.name = name;
    out.args = args;
    // The wait arguments are checked here, so a script with an unknown event, a bad pattern or a
    // bad timeout fails when it is read rather than when it runs; the name and arguments are
    // cleared on failure.
    if (name == QLatin1String("wait")) {
        WaitSpec w;
        if (!readWaitSpec(out, w, error)) {
            out.name.clear();
            out.args.clear();
            return false;
        }
    }
    // Only the exact lower-case words are accepted, so "ON" is refused.
    if (name == QLatin1String("typing") && args[0] != QLatin1String("on") && args[0] != QLatin1String("off")) {
        error = QStringLiteral("usage: typing on|off");
        out.name.clear();
        out.args.clear();
        return false;
    }
    return true;
}

bool parseScript(const QString &text, std::vector<Command> &out, QString &error)
{
    out.clear();
    // The text is split on LF and one trailing CR is dropped per line, so LF and CR LF files read
    // the same; the line numbers are 1-based.
    const QStringList lines = text.split(u'\n');
    for (int n = 0; n < lines.size(); ++n) {
        QString line = lines[n];
        if (line.endsWith(u'\r'))
            line.chop(1);
        Command cmd;
        cmd.line = n + 1;
        QString e;
        if (!parseCommandLine(line, cmd, e)) {
            error = QStringLiteral("line %1: %2").arg(n + 1).arg(e);
            // On failure the output is emptied, so a caller never receives half a script.
            out.clear();
            return false;
        }
        if (!cmd.name.isEmpty())
            out.push_back(cmd);
    }
    return true;
}

bool readWaitSpec(const Command &cmd, WaitSpec &out, QString &error)
{
    out = WaitSpec();
    if (cmd.args.isEmpty()) {
        error = QStringLiteral("usage: wait EVENT [PATTERN] [TIMEOUT]");
        return false;
    }
    // The event name is lower-cased before it is looked up, so "Chat-Open" and "chat-open" name
    // the same event.
    out.event = cmd.args[0].toLower();
    if (!findEventKind(out.event)) {
        error = QStringLiteral("unknown event \"%1\"; events: %2").arg(cmd.args[0], eventNames().join(u' '));
        return false;
    }
    if (cmd.args.size() > 1) {
        out.pattern = cmd.args[1];
        if (!patternValid(out.pattern)) {
            error = QStringLiteral("invalid pattern \"%1\"").arg(out.pattern);
            return false;
        }
    }
    if (cmd.args.size() > 2) {
        // A trailing "s" is allowed, so "30s", "30" and "0.5" are all read. The value must be
        // finite, above 0 and at most 86400 seconds, that is one day.
        QString t = cmd.args[2];
        if (t.endsWith(u's'))
            t.chop(1);
        bool ok = false;
        const double v = t.toDouble(&ok);
        if (!ok || !std::isfinite(v) || v <= 0 || v > 86400) {
            error = QStringLiteral("invalid timeout \"%1\": seconds, above 0 and at most 86400").arg(cmd.args[2]);
            return false;
        }
        out.timeoutSec = v;
    }
    return true;
}

QString commandHelp(const QString &name)
{
    const CommandDef *c = findCommand(name.toLower());
    if (!c)
        return QString();
    QString help = QLatin1String(c->help);
    // Each continuation line of the help is indented four spaces under the usage line, which
    // itself is indented two.
    help.replace(u'\n', QStringLiteral("\n    "));
    return QStringLiteral("  %1\n    %2\n").arg(QLatin1String(c->usage), help);
}

QString commandHelp()
{
    QString out;
    // The full help is the per-command help joined in table order.
    for (const CommandDef &c : commandTable())
        out += commandHelp(QLatin1String(c.name));
    return out;
}

}  // namespace attendant
