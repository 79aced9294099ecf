#pragma once

// What the attendant console reports: one event per thing that happened
// (a customer came, a message arrived, a chunk of a file left, a command was
// refused). Each event has a kind, named fields and a time; it prints as a
// readable line or as one JSON object, and scripts wait for it by kind and
// by a pattern on its subject field.

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <optional>
#include <vector>

namespace attendant {

struct EventKind
{
    const char *name;
    const char *subject;  // the field "wait" matches its pattern against
    const char *help;
};

// Every kind, in the order --help lists them.
const std::vector<EventKind> &eventKinds();
const EventKind *findEventKind(const QString &name);
QStringList eventNames();
QString eventHelp();

struct Event
{
    QString name;
    QJsonObject fields;
    QDateTime time = QDateTime::currentDateTime();

    Event() = default;
    Event(const QString &n, const QJsonObject &f) : name(n), fields(f) {}

    // The subject field as text ("" when the kind has none).
    QString subject() const;
    // One line of JSON: the fields plus "event" and "time" (ISO 8601, local
    // time with offset), no line break.
    QByteArray toJson() const;
    // Readable form, "hh:mm:ss " first; may span lines (listings, help).
    QString toText() const;
};

// Wildcard match of a whole subject: * any run, ? one character, [..] a
// class; letter case ignored.
bool matchPattern(const QString &pattern, const QString &subject);
bool patternValid(const QString &pattern);

// Sizes as people read them: 0 B, 999 B, 1.5 kB, 2.0 MB, ...
QString readableSize(qint64 bytes);

// Events that no "wait" has taken yet, oldest first. A wait takes the
// earliest event of its kind whose subject matches, so independent events
// may arrive in any order before their waits. Bounded: past the limit the
// oldest go.
class EventLog
{
public:
    explicit EventLog(size_t limit = 100000) : FLimit(limit) {}
    void add(const Event &e);
    std::optional<Event> take(const QString &name, const QString &pattern);
    size_t size() const { return FEvents.size(); }
    void clear() { FEvents.clear(); }

private:
    std::deque<Event> FEvents;
    size_t FLimit;
};

}  // namespace attendant
