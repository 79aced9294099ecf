/*
 * Keeps the devstack's shared state behind one mutex. Each public method holds the lock only while
 * it copies or updates, and returns copies, so callers never keep references into the containers.
 * Status-server entries live in a hash keyed by ID, plus a list in insertion order; that list sets
 * the order entries() reports and picks which entry is evicted at the cap. The command and request
 * logs are capped the same way, dropping their oldest item. Protocol numbers come from the Records
 * store when one was given, otherwise from an in-memory counter.
 */
#include "State.h"

#include "Records.h"

#include <QDateTime>

namespace devstack {

namespace {
// Cap on each of the command and request logs. At the cap the oldest item is removed before the
// new one is appended, so a log never holds more than this.
constexpr qsizetype kMaxLogged = 500;
// Past this cap the earliest-created ID is forgotten; if it polls again it starts over as a
// newcomer at the back of the queue.
constexpr qsizetype kMaxEntries = 10000;  // customers remembered by the status server
}

State::State(Settings settings, Records *records)
    : m_settings(std::move(settings)), m_records(records)
{
}

Settings State::settings() const
{
    std::lock_guard lock(m_mutex);
    return m_settings;
}

QDate State::serverDate() const
{
    std::lock_guard lock(m_mutex);
    return m_settings.serverDate.isValid() ? m_settings.serverDate : QDate::currentDate();
}

// The caller must hold m_mutex. Returns the existing entry or creates one, so updateEntry on an
// unknown ID also registers it. Example: with two entries waiting at positions 1 and 2 and one
// already served (queuePos 0), a new ID gets queuePos 3.
QueueEntry &State::entryLocked(const QString &id)
{
    auto it = m_entries.find(id);
    if (it == m_entries.end()) {
        QueueEntry e;
        e.id = id;
        // A newcomer joins behind everyone who has not been served yet.
        int waiting = 0;
        for (const auto &other : std::as_const(m_entries))
            if (other.queuePos > 0)
                ++waiting;
        e.queuePos = waiting + 1;
        // Evicts before inserting, so the hash never exceeds kMaxEntries. The evicted ID is the
        // oldest created, not the least recently polled, because m_entryOrder is appended only on
        // creation.
        if (m_entryOrder.size() >= kMaxEntries)
            m_entries.remove(m_entryOrder.takeFirst());
        m_entryOrder.append(id);
        it = m_entries.insert(id, e);
    }
    return *it;
}

// Each poll overwrites the computer name and counts one more poll, and the returned copy already
// includes this poll.
QueueEntry State::poll(const QString &id, const QString &computer)
{
    std::lock_guard lock(m_mutex);
    QueueEntry &e = entryLocked(id);
    e.computer = computer;
    ++e.polls;
    return e;
}

QList<QueueEntry> State::entries() const
{
    std::lock_guard lock(m_mutex);
    QList<QueueEntry> out;
    // Walks m_entryOrder so the list comes out in first-seen order, which QHash iteration does not
    // give.
    for (const QString &id : m_entryOrder)
        out.append(m_entries.value(id));
    return out;
}

void State::recordCommand(const QString &line)
{
    std::lock_guard lock(m_mutex);
    if (m_commands.size() >= kMaxLogged)
        m_commands.removeFirst();
    m_commands.append(line);
}

QStringList State::commands() const
{
    std::lock_guard lock(m_mutex);
    return m_commands;
}

std::optional<Fault> State::fault(const QString &resource) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_faults.find(resource);
    if (it == m_faults.end())
        return std::nullopt;
    return *it;
}

void State::setFault(const QString &resource, std::optional<Fault> fault)
{
    std::lock_guard lock(m_mutex);
    if (fault)
        m_faults.insert(resource, *fault);
    else
        m_faults.remove(resource);
}

void State::logRequest(const QString &resource, const QByteArray &body)
{
    std::lock_guard lock(m_mutex);
    if (m_requests.size() >= kMaxLogged)
        m_requests.removeFirst();
    m_requests.append({resource, body, QDateTime::currentDateTime().toString(Qt::ISODate)});
}

QList<LoggedRequest> State::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// With a Records store the numbering is delegated to it entirely and m_mutex is not taken.
// Otherwise numbers start at 1 and rise by one per call.
int State::nextProtocol()
{
    if (m_records)
        return m_records->nextProtocol();
    std::lock_guard lock(m_mutex);
    return ++m_protocol;
}

}  // namespace devstack
