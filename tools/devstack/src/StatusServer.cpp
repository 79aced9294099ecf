/*
 * Answers the status server's one-line commands against the shared State: a keep-alive, a global
 * status read from the settings, a per-customer poll that registers unknown IDs in the queue, and
 * client commands that are logged and may record the customer's desktop answer. Replies are
 * pipe-separated and start with OK or ERRO.
 */
#include "Servers.h"
#include "State.h"

namespace devstack {

namespace {

// Text between marker and the next "|" (or the end).
QString between(const QString &line, const QString &marker)
{
    // Only the first occurrence of the marker counts. Example: for "COMANDO=DESKTOP_SIM|ID=42" and
    // marker "|ID=", start lands just after the marker and no later pipe is found, so the result
    // is "42".
    const qsizetype at = line.indexOf(marker);
    if (at < 0)
        return {};
    const qsizetype start = at + marker.size();
    const qsizetype end = line.indexOf('|', start);
    return line.mid(start, end < 0 ? -1 : end - start);
}

}  // namespace

QString statusReply(State &state, const QString &line)
{
    if (line == QLatin1String("NO_AR"))
        return QStringLiteral("OK");
    if (line == QLatin1String("STATUS")) {
        const Settings s = state.settings();
        return QStringLiteral("OK|%1|%2").arg(s.usersOnline).arg(s.serviceOpen);
    }
    // The ID is the second pipe field and the computer name the third; a missing third field reads
    // as empty. Because polling creates the entry, a customer's first INFO places it at the back
    // of the queue.
    if (line.startsWith(QLatin1String("INFO|"))) {
        const QStringList parts = line.split('|');
        const QString id = parts.value(1);
        if (id.isEmpty())
            return QStringLiteral("ERRO|ID ausente|");
        const QueueEntry e = state.poll(id, parts.value(2));
        return QStringLiteral("OK|FILA=%1|ENCERRAR=%2|DESKTOP=%3|ATENDIDOPOR=%4|")
            .arg(e.queuePos)
            .arg(e.endRequested)
            .arg(e.desktop, e.attendedBy);
    }
    if (line.startsWith(QLatin1String("COMANDO="))) {
        // Every COMANDO line is logged, including lines that carry no ID or any other answer.
        state.recordCommand(line);
        const QString answer = between(line, QStringLiteral("COMANDO="));
        const QString id = between(line, QStringLiteral("|ID="));
        // Only the two desktop answers with an ID change state. updateEntry creates the entry if
        // this ID has not polled yet.
        if (!id.isEmpty() && (answer == QLatin1String("DESKTOP_SIM") || answer == QLatin1String("DESKTOP_NEGADO"))) {
            state.updateEntry(id, [&](QueueEntry &e) {
                e.desktop = answer == QLatin1String("DESKTOP_SIM") ? QStringLiteral("SIM") : QStringLiteral("NEGADO");
            });
        }
        return QStringLiteral("OK");
    }
    return QStringLiteral("ERRO|comando desconhecido|");
}

}  // namespace devstack
