/*
 * Stores posted form records in SQLite and issues protocol numbers. Each record goes into
 * historico or avaliacao with a timestamp, copies of its id and protocolo fields, and the full
 * field list as a JSON array. list reads a table back in row order. One connection, opened in
 * full-mutex mode, is shared, and every statement after setup runs under m_mutex. Failures surface
 * as std::runtime_error.
 */
#include "Records.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonArray>

#include <sqlite3.h>

namespace devstack {

namespace {

// A prepared statement that is finalized when it leaves scope, including when a later step throws.
struct Statement
{
    sqlite3_stmt *stmt = nullptr;
    Statement(sqlite3 *db, const char *sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt); }
};

void bindText(sqlite3_stmt *st, int index, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because utf8 is destroyed when
    // this function returns.
    sqlite3_bind_text(st, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

QString columnText(sqlite3_stmt *st, int col)
{
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(st, col));
    // A NULL column gives a null QString. The byte count sets the length so the text matches what
    // SQLite stored.
    return p ? QString::fromUtf8(p, sqlite3_column_bytes(st, col)) : QString();
}

}  // namespace

Records::Records(const QString &path)
{
    const QByteArray p = path.toUtf8();
    // Creates the file if it is missing. On failure SQLite may still hand back a handle carrying
    // the error message, so the message is read before the handle is closed.
    if (sqlite3_open_v2(p.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string msg = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        throw std::runtime_error("sqlite: cannot open " + path.toStdString() + ": " + msg);
    }
    // Waits up to 5 seconds on a locked database before a call fails as busy.
    sqlite3_busy_timeout(m_db, 5000);
    // Fields are kept as a JSON array of [name, value] pairs so the record
    // reads back exactly as it was posted, field order included.
    exec("CREATE TABLE IF NOT EXISTS historico (id INTEGER PRIMARY KEY, received_at TEXT NOT NULL, "
         "customer TEXT, protocolo TEXT, fields TEXT NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS avaliacao (id INTEGER PRIMARY KEY, received_at TEXT NOT NULL, "
         "customer TEXT, protocolo TEXT, fields TEXT NOT NULL)");
    // AUTOINCREMENT keeps rowids from being reused even after rows are deleted, so each issued
    // number comes from a fresh row.
    exec("CREATE TABLE IF NOT EXISTS protocolo (id INTEGER PRIMARY KEY AUTOINCREMENT, issued_at TEXT)");
}

Records::~Records()
{
    sqlite3_close(m_db);
}

void Records::exec(const char *sql)
{
    char *err = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string msg = err ? err : "error";
        sqlite3_free(err);
        throw std::runtime_error("sqlite: " + msg);
    }
}

// The first field with exactly that name wins; a missing name gives an empty string.
static QString fieldValue(const QList<QPair<QString, QString>> &fields, const QString &name)
{
    for (const auto &f : fields)
        if (f.first == name)
            return f.second;
    return {};
}

void Records::add(const char *table, const QList<QPair<QString, QString>> &fields)
{
    QJsonArray arr;
    for (const auto &f : fields)
        arr.append(QJsonArray{f.first, f.second});
    // The JSON is built before taking the lock, which guards only the database work.
    const QString json = QString::fromUtf8(QJsonDocument(arr).toJson(QJsonDocument::Compact));
    std::lock_guard lock(m_mutex);
    // The table name is joined into the SQL text; within this code it is only historico or
    // avaliacao.
    const std::string sql = std::string("INSERT INTO ") + table +
                            " (received_at, customer, protocolo, fields) VALUES (?1, ?2, ?3, ?4)";
    Statement st(m_db, sql.c_str());
    bindText(st.stmt, 1, QDateTime::currentDateTime().toString(Qt::ISODate));
    // The customer column copies the id field and the protocolo column copies the protocolo field,
    // so rows can be matched without parsing fields.
    bindText(st.stmt, 2, fieldValue(fields, "id"));
    bindText(st.stmt, 3, fieldValue(fields, "protocolo"));
    bindText(st.stmt, 4, json);
    // Any result but SQLITE_DONE throws, such as a database still locked after the busy timeout;
    // the Statement is still finalized.
    if (sqlite3_step(st.stmt) != SQLITE_DONE)
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(m_db));
}

QList<Record> Records::list(const char *table) const
{
    std::lock_guard lock(m_mutex);
    const std::string sql = std::string("SELECT id, received_at, fields FROM ") + table + " ORDER BY id";
    Statement st(m_db, sql.c_str());
    QList<Record> out;
    while (sqlite3_step(st.stmt) == SQLITE_ROW) {
        Record r;
        r.rowId = sqlite3_column_int64(st.stmt, 0);
        r.receivedAt = columnText(st.stmt, 1);
        // A fields value that is not a JSON array reads as no fields. A pair with fewer than two
        // elements gets empty strings for the missing parts.
        const QJsonArray arr = QJsonDocument::fromJson(columnText(st.stmt, 2).toUtf8()).array();
        for (const auto &pair : arr) {
            const QJsonArray p = pair.toArray();
            r.fields.append({p.at(0).toString(), p.at(1).toString()});
        }
        out.append(r);
    }
    return out;
}

void Records::addHistory(const QList<QPair<QString, QString>> &fields) { add("historico", fields); }
void Records::addRating(const QList<QPair<QString, QString>> &fields) { add("avaliacao", fields); }
QList<Record> Records::histories() const { return list("historico"); }
QList<Record> Records::ratings() const { return list("avaliacao"); }

int Records::nextProtocol()
{
    // The lock spans the insert and the rowid read, so no other insert on this connection can
    // change the last rowid in between.
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "INSERT INTO protocolo (issued_at) VALUES (?1)");
    bindText(st.stmt, 1, QDateTime::currentDateTime().toString(Qt::ISODate));
    if (sqlite3_step(st.stmt) != SQLITE_DONE)
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(m_db));
    // The modulo keeps at most 8 digits: row 100000001 issues 1.
    return int(sqlite3_last_insert_rowid(m_db) % 100000000);
}

}  // namespace devstack
