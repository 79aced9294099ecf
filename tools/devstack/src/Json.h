#pragma once

// Writes JSON the way the client reads it: members in the order added and
// every character outside ASCII as a \u escape (the client reduces the raw
// reply to ASCII before it reads the data members).

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace devstack {

QByteArray jsonString(const QString &s);

class JsonObject
{
public:
    JsonObject &add(const QString &name, const QString &value);
    JsonObject &addRaw(const QString &name, const QByteArray &json);
    JsonObject &add(const QString &name, const JsonObject &object)
    {
        return addRaw(name, object.toJson());
    }
    QByteArray toJson() const;

private:
    QList<QPair<QString, QByteArray>> m_members;
};

// A JSON array of already written values.
QByteArray jsonArray(const QList<QByteArray> &values);

}  // namespace devstack
