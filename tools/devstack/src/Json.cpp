/*
 * Writes JSON text by hand. jsonString quotes and escapes a string, JsonObject collects already
 * written member values in insertion order, and jsonArray joins written values. Nothing is parsed
 * or checked, so addRaw values and array items must already be valid JSON.
 */
#include "Json.h"

namespace devstack {

static void appendEscape(QByteArray &out, char16_t unit)
{
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    out += hex[(unit >> 12) & 0xF];
    out += hex[(unit >> 8) & 0xF];
    out += hex[(unit >> 4) & 0xF];
    out += hex[unit & 0xF];
}

QByteArray jsonString(const QString &s)
{
    QByteArray out;
    out.reserve(s.size() + 2);
    out += '"';
    for (const QChar ch : s) {
        const char16_t u = ch.unicode();
        switch (u) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20 || u >= 0x7F)
                appendEscape(out, u);  // surrogate halves stay pairs of escapes
            else
                out += char(u);
        }
    }
    out += '"';
    return out;
}

JsonObject &JsonObject::add(const QString &name, const QString &value)
{
    m_members.append({name, jsonString(value)});
    return *this;
}

JsonObject &JsonObject::addRaw(const QString &name, const QByteArray &json)
{
    m_members.append({name, json});
    return *this;
}

QByteArray JsonObject::toJson() const
{
    QByteArray out = "{";
    bool first = true;
    // Names are escaped like values; duplicate names are written as given, not merged.
    for (const auto &m : m_members) {
        if (!first)
            out += ',';
        first = false;
        out += jsonString(m.first);
        out += ':';
        out += m.second;
    }
    out += '}';
    return out;
}

QByteArray jsonArray(const QList<QByteArray> &values)
{
    QByteArray out = "[";
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i)
            out += ',';
        out += values[i];
    }
    out += ']';
    return out;
}

}  // namespace devstack
