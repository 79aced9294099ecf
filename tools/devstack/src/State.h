#pragma once

// Everything the devstack's servers share: the settings a developer or a
// test may change while clients are connected, the status server's view of
// each customer, and the logs that tests read back. One lock guards it all;
// every access is short.

#include "Http.h"

#include <QDate>
#include <QHash>
#include <QList>
#include <QString>

#include <mutex>

namespace devstack {

class Records;

struct MailSettings
{
    QString host = "127.0.0.1";
    int port = 2525;
    QString user;
    QString password;
    int auth = 0;
    QString from;
};

struct Settings
{
    // Request-token texts (from the devstack's configuration file).
    QString token1Prefix, token1Suffix, token2Prefix, token2Suffix;
    // What "quimo_servidor" hands out.
    QString hostIp = "127.0.0.1";
    int gatewayPort = 8090;
    QString gatewayKey;
    int statusPort = 5050;  // the port actually listened on, once known
    int userLimit = 10;
    // "info_versao".
    QString version = "2024.07";
    // "info_servidor_email".
    MailSettings mail;
    // Server date; null means today.
    QDate serverDate;
    // Update downloads under "dist/arquivo/".
    QString distDir;
    Framing distFraming = Framing::Length;
    qint64 distCut = 0;  // bytes withheld from the end of a download
    // Status server's "STATUS" answer.
    int usersOnline = 0;
    int serviceOpen = 1;
};

// One customer as the status server knows it, keyed by ID.
struct QueueEntry
{
    QString id;
    QString computer;
    int queuePos = 0;
    int endRequested = 0;
    QString desktop = "NAO";
    QString attendedBy;
    qint64 polls = 0;
};

// A canned reply for one web API resource (tests of the error paths), or
// only a delay before the usual answer (a slow or stalled API).
struct Fault
{
    bool canned = true;  // answer with status/body instead of the usual reply
    int status = 500;
    QByteArray body;
    QByteArray contentType = "text/plain; charset=UTF-8";
    int delayMs = 0;  // held this long before answering
};

struct LoggedRequest
{
    QString resource;
    QByteArray body;
    QString time;
};

class State
{
public:
    explicit State(Settings settings, Records *records = nullptr);

    Settings settings() const;
    template<class F> void updateSettings(F &&f)
    {
        std::lock_guard lock(m_mutex);
        f(m_settings);
    }
    QDate serverDate() const;

    Records *records() const { return m_records; }

    // Status server.
    QueueEntry poll(const QString &id, const QString &computer);
    template<class F> void updateEntry(const QString &id, F &&f)
    {
        std::lock_guard lock(m_mutex);
        f(entryLocked(id));
    }
    QList<QueueEntry> entries() const;
    void recordCommand(const QString &line);
    QStringList commands() const;

    // Web API.
    std::optional<Fault> fault(const QString &resource) const;
    void setFault(const QString &resource, std::optional<Fault> fault);
    void logRequest(const QString &resource, const QByteArray &body);
    QList<LoggedRequest> requests() const;
    int nextProtocol();

private:
    QueueEntry &entryLocked(const QString &id);

    mutable std::mutex m_mutex;
    Settings m_settings;
    Records *m_records;
    QHash<QString, QueueEntry> m_entries;
    QList<QString> m_entryOrder;
    QStringList m_commands;
    QHash<QString, Fault> m_faults;
    QList<LoggedRequest> m_requests;
    int m_protocol = 0;
};

}  // namespace devstack
