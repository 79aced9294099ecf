#pragma once
// The gateway's persistent data in one SQLite file: attendant accounts
// (salted PBKDF2 hashes) and the parameters each user stores ("User.Set",
// "User.Add", "User.Del"). Every statement binds its inputs; names never
// become SQL text.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

struct sqlite3;

namespace gateway::portal {

class StoreError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class PortalStore
{
public:
    // Opens (creating when missing) the database file; ":memory:" for tests.
    explicit PortalStore(const QString &path);
    ~PortalStore();
    PortalStore(const PortalStore &) = delete;
    PortalStore &operator=(const PortalStore &) = delete;

    // Accounts. Names compare without regard to ASCII case.
    // Adds or replaces an account. iterations: PBKDF2 rounds (0: default).
    void setAccount(const QString &name, const QString &password, int iterations = 0);
    bool removeAccount(const QString &name);
    bool hasAccount(const QString &name);
    QStringList accounts();
    // True when the account exists and the password matches; constant time
    // comparison, and the same work is done for unknown names.
    bool checkPassword(const QString &name, const QString &password);

    // Stored parameters of one user: (name, code text) in the order first
    // stored. Parameter names compare without regard to ASCII case.
    std::vector<std::pair<QString, QByteArray>> params(const QString &userKey);
    QByteArray param(const QString &userKey, const QString &name, bool *found = nullptr);
    void setParam(const QString &userKey, const QString &name, const QByteArray &code);
    void removeParam(const QString &userKey, const QString &name);
    int paramCount(const QString &userKey);

    static constexpr int DefaultIterations = 120000;
    // Rounds for new accounts and for the decoy check of unknown names.
    void setDefaultIterations(int n) { FIterations = n > 0 ? n : DefaultIterations; }

private:
    void exec(const char *sql);
    sqlite3 *FDb = nullptr;
    std::mutex FLock;
    QByteArray FDummySalt;
    int FIterations = DefaultIterations;
};

}
