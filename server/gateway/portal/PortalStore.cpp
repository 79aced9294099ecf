/*
 * Keeps accounts and per-user parameters in one SQLite database, opened in serialized mode with
 * write-ahead logging, and creates both tables on first use. Each public method holds FLock around
 * its statements, so no other statement runs between a step and a follow-up such as
 * sqlite3_changes. Stmt wraps one prepared statement and finalizes it on every exit, including the
 * StoreError thrown when prepare or step fails. Password hashes use PBKDF2-HMAC-SHA256 and are
 * computed outside the lock, so slow hashing does not hold up other store calls. A random salt
 * made at construction serves the decoy check for unknown names.
 */
#include "PortalStore.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sqlite3.h>

#include <algorithm>

namespace gateway::portal {

namespace {

// Each account gets a 16-byte salt; 32 bytes is the SHA-256 output length, used as the hash size.
constexpr int SaltLen = 16;
constexpr int HashLen = 32;

// One prepared statement, finalized on every path.
class Stmt
{
public:
    Stmt(sqlite3 *db, const char *sql)
        : FDb(db)
    {
        // Prepare failure throws, so a constructed Stmt always holds a statement.
        if (sqlite3_prepare_v2(db, sql, -1, &FStmt, nullptr) != SQLITE_OK)
            throw StoreError(std::string("database: ") + sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(FStmt); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;

    void bind(int i, const QString &s)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, because u is destroyed when bind returns.
        QByteArray u = s.toUtf8();
        sqlite3_bind_text(FStmt, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
    }
    void bind(int i, const QByteArray &b) { sqlite3_bind_blob(FStmt, i, b.constData(), int(b.size()), SQLITE_TRANSIENT); }
    void bind(int i, qint64 v) { sqlite3_bind_int64(FStmt, i, v); }
    // True while there is a row.
    bool step()
    {
        int rc = sqlite3_step(FStmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw StoreError(std::string("database: ") + sqlite3_errmsg(FDb));
    }
    QString text(int col) const
    {
        // The text is read before its byte count. A NULL column gives a null pointer and 0 bytes,
        // which makes an empty string.
        auto *p = reinterpret_cast<const char *>(sqlite3_column_text(FStmt, col));
        return QString::fromUtf8(p, sqlite3_column_bytes(FStmt, col));
    }
    QByteArray blob(int col) const
    {
        auto *p = static_cast<const char *>(sqlite3_column_blob(FStmt, col));
        return QByteArray(p, sqlite3_column_bytes(FStmt, col));
    }
    qint64 int64(int col) const { return sqlite3_column_int64(FStmt, col); }

private:
    sqlite3 *FDb;
    sqlite3_stmt *FStmt = nullptr;
};

QByteArray pbkdf2(const QString &password, const QByteArray &salt, int iterations)
{
    QByteArray pw = password.toUtf8();
    QByteArray out(HashLen, '\0');
    if (PKCS5_PBKDF2_HMAC(pw.constData(), int(pw.size()), reinterpret_cast<const unsigned char *>(salt.constData()),
                          int(salt.size()), iterations, EVP_sha256(), HashLen,
                          reinterpret_cast<unsigned char *>(out.data())) != 1)
        throw StoreError("password hashing failed");
    OPENSSL_cleanse(pw.data(), size_t(pw.size()));
    return out;
}

QByteArray randomBytes(int n)
{
    QByteArray b(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(b.data()), n) != 1)
        throw StoreError("no random source");
    return b;
}

}  // namespace

PortalStore::PortalStore(const QString &path)
{
    QByteArray p = path.toUtf8();
    // SQLite may hand back a handle even when opening fails. It is closed here because the
    // destructor does not run after a throwing constructor.
    if (sqlite3_open_v2(p.constData(), &FDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string msg = FDb ? sqlite3_errmsg(FDb) : "out of memory";
        sqlite3_close(FDb);
        FDb = nullptr;
        throw StoreError("cannot open database " + p.toStdString() + ": " + msg);
    }
    // On a locked database, a step waits up to 5000 ms before it fails with an error.
    sqlite3_busy_timeout(FDb, 5000);
    exec("PRAGMA journal_mode=WAL");
    // Account names are unique without regard to ASCII case. Parameters are keyed by the exact
    // user key plus a case-insensitive name.
    exec("CREATE TABLE IF NOT EXISTS accounts ("
         " name TEXT NOT NULL PRIMARY KEY COLLATE NOCASE,"
         " salt BLOB NOT NULL, hash BLOB NOT NULL, iterations INTEGER NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS params ("
         " user TEXT NOT NULL, name TEXT NOT NULL COLLATE NOCASE, value BLOB NOT NULL,"
         " PRIMARY KEY (user, name))");
    // The decoy salt is fixed for the store's lifetime and used only when checking names that have
    // no row.
    FDummySalt = randomBytes(SaltLen);
}

PortalStore::~PortalStore()
{
    sqlite3_close(FDb);
}

void PortalStore::exec(const char *sql)
{
    char *err = nullptr;
    if (sqlite3_exec(FDb, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "error";
        sqlite3_free(err);
        throw StoreError("database: " + msg);
    }
}

void PortalStore::setAccount(const QString &name, const QString &password, int iterations)
{
    // A name made only of spaces is refused too. Iterations of 0 or less take the current default.
    if (name.trimmed().isEmpty())
        throw StoreError("an account needs a name");
    if (iterations <= 0)
        iterations = FIterations;
    // Salt and hash are made before locking, so the slow hash does not block other calls. An
    // existing account gets a fresh salt written into the same row.
    QByteArray salt = randomBytes(SaltLen);
    QByteArray hash = pbkdf2(password, salt, iterations);
    std::lock_guard<std::mutex> g(FLock);
    Stmt s(FDb, "INSERT INTO accounts (name, salt, hash, iterations) VALUES (?1, ?2, ?3, ?4)"
                " ON CONFLICT(name) DO UPDATE SET salt = ?2, hash = ?3, iterations = ?4");
    s.bind(1, name);
    s.bind(2, salt);
    s.bind(3, hash);
    s.bind(4, qint64(iterations));
    s.step();
}

bool PortalStore::removeAccount(const QString &name)
{
    std::lock_guard<std::mutex> g(FLock);
    Stmt s(FDb, "DELETE FROM accounts WHERE name = ?1");
    s.bind(1, name);
    s.step();
    // Because FLock is held, the change count belongs to this DELETE.
    return sqlite3_changes(FDb) > 0;
}

bool PortalStore::hasAccount(const QString &name)
{
    std::lock_guard<std::mutex> g(FLock);
    Stmt s(FDb, "SELECT 1 FROM accounts WHERE name = ?1");
    s.bind(1, name);
    return s.step();
}

QStringList PortalStore::accounts()
{
    std::lock_guard<std::mutex> g(FLock);
    Stmt s(FDb, "SELECT name FROM accounts ORDER BY name COLLATE NOCASE");
    QStringList out;
    while (s.step())
        out << s.text(0);
    return out;
}

bool PortalStore::checkPassword(const QString &name, const QString &password)
{
    QByteArray salt, hash;
    int iterations = FIterations;
    bool found = false;
    {
        std::lock_guard<std::mutex> g(FLock);
        Stmt s(FDb, "SELECT salt, hash, iterations FROM accounts WHERE name = ?1");
        s.bind(1, name);
        if (s.step()) {
            salt = s.blob(0);
            hash = s.blob(1);
            // Stored rounds are clamped to 1..10,000,000, so a damaged row cannot ask for zero
            // rounds or unbounded work.
            iterations = int(std::clamp<qint64>(s.int64(2), 1, 10000000));
            found = true;
        }
    }
    // Hash also for unknown names so that timing does not tell which exist.
    QByteArray got = pbkdf2(password, found ? salt : FDummySalt, iterations);
    // An unknown name fails only after the decoy hash. CRYPTO_memcmp takes the same time wherever
    // the bytes differ.
    if (!found || hash.size() != got.size())
        return false;
    return CRYPTO_memcmp(got.constData(), hash.constData(), size_t(got.size())) == 0;
}

std::vector<std::pair<QString, QByteArray>> PortalStore::params(const QString &userKey)
{
    std::lock_guard<std::mutex> g(FLock);
    // rowid order is insertion order, and setParam keeps it because it updates rows in place.
    Stmt s(FDb, "SELECT name, value FROM params WHERE user = ?1 ORDER BY rowid");
    s.bind(1, userKey);
    std::vector<std::pair<QString, QByteArray>> out;
    while (s.step())
        out.emplace_back(s.text(0), s.blob(1));
    return out;
}

QByteArray PortalStore::param(const QString &userKey, const QString &name, bool *found)
{
    std::lock_guard<std::mutex> g(FLock);
    Stmt s(FDb, "SELECT value FROM params WHERE user = ?1 AND name = ?2");
    s.bind(1, userKey);
    s.bind(2, name);
    // found is optional. A missing parameter returns an empty array.
    bool f = s.step();
    if (found)
        *found = f;
    return f ? s.blob(0) : QByteArray();
}

void PortalStore::setParam(const QString &userKey, const QString &name, const QByteArray &code)
{
    std::lock_guard<std::mutex> g(FLock);
    // An update keeps the row, and with it the parameter's place in the order.
    Stmt s(FDb, "INSERT INTO params (user, name, value) VALUES (?1, ?2, ?3)"
                " ON CONFLICT(user, name) DO UPDATE SET value = ?3");
    s.bind(1, userKey);
    s.bind(2, name);
    s.bind(3, code);
    s.step();
}

void PortalStore::removeParam(const QString &userKey, const QString &name)
{
    std::lock_guard<std::mutex> g(FLock);
    Stmt s(FDb, "DELETE FROM params WHERE user = ?1 AND name = ?2");
    s.bind(1, userKey);
    s.bind(2, name);
    s.step();
}

int PortalStore::paramCount(const QString &userKey)
{
    std::lock_guard<std::mutex> g(FLock);
    Stmt s(FDb, "SELECT COUNT(*) FROM params WHERE user = ?1");
    s.bind(1, userKey);
    // COUNT(*) yields one row; the 0 fallback covers only a step that returns none.
    return s.step() ? int(s.int64(0)) : 0;
}

}
