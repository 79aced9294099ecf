#pragma once

// The web API's stored records: support-call histories, ratings and the
// protocol counter, in one SQLite file of the devstack's data folder.

#include <QList>
#include <QPair>
#include <QString>

#include <mutex>
#include <stdexcept>

struct sqlite3;

namespace devstack {

// A stored record: the form fields as received, in order, plus when.
struct Record
{
    qint64 rowId = 0;
    QString receivedAt;
    QList<QPair<QString, QString>> fields;
};

class Records
{
public:
    // Opens (creating when needed) the database; throws std::runtime_error.
    explicit Records(const QString &path);
    ~Records();
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;

    void addHistory(const QList<QPair<QString, QString>> &fields);
    void addRating(const QList<QPair<QString, QString>> &fields);
    QList<Record> histories() const;
    QList<Record> ratings() const;
    int nextProtocol();

private:
    void add(const char *table, const QList<QPair<QString, QString>> &fields);
    QList<Record> list(const char *table) const;
    void exec(const char *sql);

    mutable std::mutex m_mutex;
    sqlite3 *m_db = nullptr;
};

}  // namespace devstack
