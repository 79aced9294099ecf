/*
 * Routes requests under /control/ onto the shared State. GET reads back settings, commands, queue
 * entries, logged requests and stored records as JSON built with JsonObject and jsonArray. POST
 * takes a JSON object body and changes settings, one queue entry or a resource fault through
 * State's update calls. The query string is dropped before routing, so only the path picks the
 * action. Changes answer {"ok":true}, bad input gets a 400 with an "error" member, and unrouted
 * paths get a 404.
 */
#include "Control.h"

#include "Json.h"
#include "Records.h"
#include "State.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace devstack {

namespace {

HttpResponse okReply()
{
    return HttpResponse::json(200, "{\"ok\":true}");
}

// The body is {"error": why}, with why escaped by JsonObject::add.
HttpResponse bad(const QString &why)
{
    return HttpResponse::json(400, JsonObject().add("error", why).toJson());
}

// Each record becomes {"row":n,"received_at":...,"fields":{...}}. The fields object keeps the
// order the fields were posted in. A repeated name appears twice, because JsonObject does not
// merge members.
QByteArray recordsJson(const QList<Record> &records)
{
    QList<QByteArray> items;
    for (const Record &r : records) {
        JsonObject fields;
        for (const auto &f : r.fields)
            fields.add(f.first, f.second);
        items.append(JsonObject()
                         .addRaw("row", QByteArray::number(r.rowId))
                         .add("received_at", r.receivedAt)
                         .add("fields", fields)
                         .toJson());
    }
    return jsonArray(items);
}

QByteArray entryJson(const QueueEntry &e)
{
    // Numeric members go through addRaw so they are written as bare JSON numbers, not quoted
    // strings.
    return JsonObject()
        .add("id", e.id)
        .add("computer", e.computer)
        .addRaw("position", QByteArray::number(e.queuePos))
        .addRaw("end", QByteArray::number(e.endRequested))
        .add("desktop", e.desktop)
        .add("attended_by", e.attendedBy)
        .addRaw("polls", QByteArray::number(e.polls))
        .toJson();
}

QByteArray settingsJson(const Settings &s, const QDate &today)
{
    // These are the same three names that POST /control/dist accepts, so a value read back here
    // can be posted again unchanged.
    const char *framing = s.distFraming == Framing::Length ? "length"
                          : s.distFraming == Framing::None ? "none"
                                                           : "chunked";
    // The date is written dd/MM/yyyy, the form POST /control/date parses. The mail user, mail
    // password and gateway key can be set by POST but are not part of this reply.
    return JsonObject()
        .add("date", today.toString(QStringLiteral("dd/MM/yyyy")))
        .add("version", s.version)
        .add("host_ip", s.hostIp)
        .addRaw("gateway_port", QByteArray::number(s.gatewayPort))
        .addRaw("status_port", QByteArray::number(s.statusPort))
        .addRaw("user_limit", QByteArray::number(s.userLimit))
        .addRaw("online", QByteArray::number(s.usersOnline))
        .addRaw("open", QByteArray::number(s.serviceOpen))
        .add("dist_framing", QString::fromLatin1(framing))
        .addRaw("dist_cut", QByteArray::number(s.distCut))
        .add("mail_host", s.mail.host)
        .addRaw("mail_port", QByteArray::number(s.mail.port))
        .addRaw("mail_auth", QByteArray::number(s.mail.auth))
        .add("mail_from", s.mail.from)
        .toJson();
}

// Reads a JSON member as an int with a fallback. true and false become 1 and 0, and a number goes
// through QJsonValue::toInt. A string must parse whole as an integer: "12" gives 12, "12a" gives
// the fallback. Missing, null, array and object values also give the fallback.
int intOf(const QJsonValue &v, int fallback)
{
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    if (v.isDouble())
        return v.toInt(fallback);
    if (v.isString()) {
        bool ok = false;
        const int n = v.toString().toInt(&ok);
        return ok ? n : fallback;
    }
    return fallback;
}

}  // namespace

HttpResponse Control::handle(const HttpRequest &request)
{
    // The target is copied so the query can be cut: "/control/state?x=1" routes as
    // "/control/state".
    QByteArray path = request.target;
    const qsizetype q = path.indexOf('?');
    if (q >= 0)
        path.truncate(q);
    if (!path.startsWith("/control/"))
        return HttpResponse::text(404, QStringLiteral("unknown"));
    // Skips the 9 bytes of "/control/", leaving for example "state" or "fault".
    const QByteArray what = path.mid(9);

    if (request.method == "GET") {
        if (what == "state")
            return HttpResponse::json(200, settingsJson(m_state.settings(), m_state.serverDate()));
        if (what == "commands") {
            QList<QByteArray> items;
            for (const QString &c : m_state.commands())
                items.append(jsonString(c));
            return HttpResponse::json(200, jsonArray(items));
        }
        if (what == "clients") {
            QList<QByteArray> items;
            for (const QueueEntry &e : m_state.entries())
                items.append(entryJson(e));
            return HttpResponse::json(200, jsonArray(items));
        }
        if (what == "requests") {
            QList<QByteArray> items;
            for (const LoggedRequest &r : m_state.requests())
                items.append(JsonObject()
                                 .add("resource", r.resource)
                                 .add("body", QString::fromUtf8(r.body))
                                 .add("time", r.time)
                                 .toJson());
            return HttpResponse::json(200, jsonArray(items));
        }
        // Without a records store, both lists read as an empty array rather than an error.
        if (what == "history" || what == "ratings") {
            Records *r = m_state.records();
            if (!r)
                return HttpResponse::json(200, "[]");
            return HttpResponse::json(200, recordsJson(what == "history" ? r->histories() : r->ratings()));
        }
        return HttpResponse::text(404, QStringLiteral("unknown"));
    }
    // Only GET and POST are routed; HEAD and every other method get 405 here.
    if (request.method != "POST")
        return HttpResponse::text(405, QStringLiteral("use GET or POST"));

    QJsonParseError err;
    // An empty body counts as {}, so status can be posted with no body. Invalid JSON and any
    // top-level value that is not an object, such as an array, are refused.
    const QJsonDocument doc = QJsonDocument::fromJson(request.body.isEmpty() ? "{}" : request.body, &err);
    if (!doc.isObject())
        return bad(QStringLiteral("body must be a JSON object"));
    const QJsonObject o = doc.object();
    // A missing or non-string id gives an empty string, which the per-entry actions reject.
    const QString id = o.value("id").toString();

    if (what == "status") {
        // Only members that are present change: {"open":0} closes the service and leaves online as
        // it was.
        m_state.updateSettings([&](Settings &s) {
            if (o.contains("open"))
                s.serviceOpen = intOf(o.value("open"), s.serviceOpen);
            if (o.contains("online"))
                s.usersOnline = intOf(o.value("online"), s.usersOnline);
        });
        return okReply();
    }
    // The four per-entry actions share the id check, and each changes one field of the entry named
    // by id.
    if (what == "queue" || what == "desktop" || what == "end" || what == "attended") {
        if (id.isEmpty())
            return bad(QStringLiteral("\"id\" is required"));
        m_state.updateEntry(id, [&](QueueEntry &e) {
            if (what == "queue")
                e.queuePos = intOf(o.value("position"), e.queuePos);
            else if (what == "desktop")
                e.desktop = o.value("state").toString(QStringLiteral("TALVEZ"));
            else if (what == "end")
                e.endRequested = intOf(o.value("end"), 1);
            else
                e.attendedBy = o.value("by").toString();
        });
        return okReply();
    }
    if (what == "date") {
        const QString text = o.value("date").toString();
        const QDate d = QDate::fromString(text, QStringLiteral("dd/MM/yyyy"));
        // An empty or missing date is accepted and stores a null QDate. Only non-empty text that
        // does not match dd/MM/yyyy is refused.
        if (!text.isEmpty() && !d.isValid())
            return bad(QStringLiteral("date must be DD/MM/YYYY"));
        m_state.updateSettings([&](Settings &s) { s.serverDate = d; });
        return okReply();
    }
    if (what == "version") {
        // Reads the member named versao; if it is missing, an empty version is stored.
        m_state.updateSettings([&](Settings &s) { s.version = o.value("versao").toString(); });
        return okReply();
    }
    if (what == "dist") {
        // Framing defaults to length. Each call sets both framing and cut, so posting
        // {"framing":"none"} alone also resets cut to 0.
        const QString framing = o.value("framing").toString(QStringLiteral("length"));
        if (framing != "length" && framing != "none" && framing != "chunked")
            return bad(QStringLiteral("framing must be length, none or chunked"));
        m_state.updateSettings([&](Settings &s) {
            s.distFraming = framing == "none" ? Framing::None : framing == "chunked" ? Framing::Chunked : Framing::Length;
            // A negative cut is clamped to 0.
            s.distCut = std::max(0, intOf(o.value("cut"), 0));
        });
        return okReply();
    }
    if (what == "fault") {
        const QString resource = o.value("resource").toString();
        if (resource.isEmpty())
            return bad(QStringLiteral("\"resource\" is required"));
        // clear:true removes the resource's fault and ignores every other member.
        if (o.value("clear").toBool()) {
            m_state.setFault(resource, std::nullopt);
            return okReply();
        }
        Fault f;
        // Only a delay: the usual answer, late.
        f.canned = o.contains("status") || o.contains("body") || !o.contains("delay_ms");
        // Worked cases: {"delay_ms":500} keeps the normal answer and delays it by 500 ms.
        // {"delay_ms":500,"status":503} delays a canned 503. {} gives a canned 500 with an empty
        // body and no delay.
        f.delayMs = intOf(o.value("delay_ms"), 0);
        if (f.delayMs < 0 || f.delayMs > 600000)
            return bad(QStringLiteral("delay_ms must be 0-600000"));
        // Status defaults to 500 and is range-checked even when canned is false.
        f.status = intOf(o.value("status"), 500);
        if (f.status < 100 || f.status > 599)
            return bad(QStringLiteral("status must be 100-599"));
        f.body = o.value("body").toString().toUtf8();
        // Content type is set only when given; otherwise Fault's own default stays.
        if (o.contains("content_type"))
            f.contentType = o.value("content_type").toString().toUtf8();
        m_state.setFault(resource, f);
        return okReply();
    }
    if (what == "mail") {
        // -1 marks a missing port, which leaves the stored port unchanged. A port that is present
        // must be 1-9999, so 0 or 10000 is refused.
        const int port = intOf(o.value("port"), -1);
        if (o.contains("port") && (port < 1 || port > 9999))
            return bad(QStringLiteral("the mail port travels in 4 digits: 1-9999"));
        m_state.updateSettings([&](Settings &s) {
            // Each mail member falls back to its current value, so a partial object edits only the
            // members it names.
            s.mail.host = o.value("host").toString(s.mail.host);
            if (port > 0)
                s.mail.port = port;
            s.mail.user = o.value("user").toString(s.mail.user);
            s.mail.password = o.value("password").toString(s.mail.password);
            s.mail.auth = intOf(o.value("auth"), s.mail.auth);
            s.mail.from = o.value("from").toString(s.mail.from);
        });
        return okReply();
    }
    if (what == "server") {
        m_state.updateSettings([&](Settings &s) {
            // Same partial-update rule as mail: absent members keep their value. Ports and the
            // user limit are not range-checked here.
            s.hostIp = o.value("host_ip").toString(s.hostIp);
            s.gatewayPort = intOf(o.value("gateway_port"), s.gatewayPort);
            s.gatewayKey = o.value("gateway_key").toString(s.gatewayKey);
            s.userLimit = intOf(o.value("user_limit"), s.userLimit);
        });
        return okReply();
    }
    return HttpResponse::text(404, QStringLiteral("unknown"));
}

}  // namespace devstack
