/*
 * Routes every Qt message of the process to a log file and, when asked, to stderr, one timestamped
 * line per message. install stores the options and opens the file under the shared State's lock,
 * then sets the filter rules and installs handler. handler formats each line, rotates the file
 * when the line would pass maxBytes, then writes and flushes under the same lock. uninstall
 * restores Qt's default handler before closing the file.
 */
#include "log/Log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <cstdio>

// Each category starts enabled at info and above, so debug messages need a rule.
Q_LOGGING_CATEGORY(lcApp, "suvento.app", QtInfoMsg)
Q_LOGGING_CATEGORY(lcApi, "suvento.api", QtInfoMsg)
Q_LOGGING_CATEGORY(lcStatus, "suvento.status", QtInfoMsg)
Q_LOGGING_CATEGORY(lcGateway, "suvento.gateway", QtInfoMsg)
Q_LOGGING_CATEGORY(lcModules, "suvento.modules", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDesktop, "suvento.desktop", QtInfoMsg)
Q_LOGGING_CATEGORY(lcUpdate, "suvento.update", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMail, "suvento.mail", QtInfoMsg)

namespace logging {

namespace {

struct State
{
    QMutex lock;
    Options options;
    QFile file;
    qint64 size = 0;
};

// Never destroyed: messages may still arrive while the process ends.
State &state()
{
    static State *s = new State;
    return *s;
}

char letter(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return 'D';
    case QtInfoMsg:
        return 'I';
    case QtWarningMsg:
        return 'W';
    case QtCriticalMsg:
        return 'C';
    case QtFatalMsg:
        return 'F';
    }
    return '?';
}

QString rotatedName(const State &s, int n)
{
    return QDir(s.options.folder).filePath(s.options.fileName + QLatin1Char('.') + QString::number(n));
}

// Called with the lock held.
bool openFile(State &s, QString *error)
{
    // The file is closed and the size zeroed first, so a failed or folder-less open leaves no
    // file, and handler then skips file output. Appending keeps the old text, so the size starts
    // from the file's current length.
    s.file.close();
    s.size = 0;
    if (s.options.folder.isEmpty())
        return true;
    if (!QDir().mkpath(s.options.folder)) {
        if (error)
            *error = QStringLiteral("cannot create the folder %1").arg(s.options.folder);
        return false;
    }
    s.file.setFileName(QDir(s.options.folder).filePath(s.options.fileName));
    if (!s.file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        if (error)
            *error = QStringLiteral("cannot open %1: %2").arg(s.file.fileName(), s.file.errorString());
        return false;
    }
    s.size = s.file.size();
    return true;
}

// Called with the lock held.
void rotate(State &s)
{
    const QString current = s.file.fileName();
    s.file.close();
    // Renames run from the oldest down, so none overwrites a file still to be moved. With keep 4,
    // ".4" is removed, then ".3" goes to ".4", ".2" to ".3", ".1" to ".2", and the current file to
    // ".1". With keep 0 the current file is deleted.
    const int keep = qMax(0, s.options.keep);
    QFile::remove(rotatedName(s, keep));
    for (int n = keep - 1; n >= 1; --n)
        QFile::rename(rotatedName(s, n), rotatedName(s, n + 1));
    if (keep > 0)
        QFile::rename(current, rotatedName(s, 1));
    else
        QFile::remove(current);
    // A failed reopen is not reported; the file stays closed and later lines skip it.
    openFile(s, nullptr);
}

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QString text = message;
    // Continuation lines are indented by four spaces, so each entry starts with its timestamp.
    text.replace(QLatin1Char('\n'), QLatin1String("\n    "));
    const QByteArray line = QStringLiteral("%1 %2 %3: %4\n")
                                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")))
                                .arg(QLatin1Char(letter(type)))
                                .arg(QLatin1String(context.category ? context.category : "default"), text)
                                .toUtf8();
    State &s = state();
    {
        QMutexLocker l(&s.lock);
        if (s.file.isOpen()) {
            // Rotation needs a non-empty file, so a line longer than maxBytes is still written to
            // a fresh file instead of rotating an empty one.
            if (s.size > 0 && s.size + line.size() > s.options.maxBytes)
                rotate(s);
            if (s.file.isOpen()) {
                s.file.write(line);
                s.file.flush();
                s.size += line.size();
            }
        }
        if (s.options.toStderr) {
            std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
            std::fflush(stderr);
        }
    }
    // Fatal messages abort only after the line is flushed and the lock released.
    if (type == QtFatalMsg)
        std::abort();
}

}  // namespace

bool rulesForLevel(const QString &level, QString &rules)
{
    const QString l = level.trimmed().toLower();
    if (l == QLatin1String("debug"))
        rules = QStringLiteral("suvento.*.debug=true");
    else if (l == QLatin1String("info"))
        rules = QStringLiteral("suvento.*.debug=false\nsuvento.*.info=true");
    else if (l == QLatin1String("warning"))
        rules = QStringLiteral("suvento.*.debug=false\nsuvento.*.info=false\nsuvento.*.warning=true");
    else if (l == QLatin1String("critical"))
        rules = QStringLiteral("suvento.*.debug=false\nsuvento.*.info=false\nsuvento.*.warning=false");
    else
        return false;
    return true;
}

bool install(const Options &options, QString *error)
{
    State &s = state();
    bool ok;
    {
        QMutexLocker l(&s.lock);
        s.options = options;
        ok = openFile(s, error);
    }
    QString rules = options.rules;
    // Qt's filter rules are separated by newlines, so each ';' becomes one.
    rules.replace(QLatin1Char(';'), QLatin1Char('\n'));
    QLoggingCategory::setFilterRules(rules);
    // The handler is installed even when the file failed to open, so stderr output still works
    // while false is returned.
    qInstallMessageHandler(handler);
    return ok;
}

void uninstall()
{
    State &s = state();
    qInstallMessageHandler(nullptr);
    QLoggingCategory::setFilterRules(QString());
    QMutexLocker l(&s.lock);
    s.file.close();
    s.options = Options();
}

QString currentFile()
{
    State &s = state();
    QMutexLocker l(&s.lock);
    return s.file.isOpen() ? s.file.fileName() : QString();
}

}
