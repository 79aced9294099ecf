#pragma once

// Signed test update archives: a zip with the updater program, its detached
// Ed25519 signature (same name + ".sig") and any other files, as the
// client's self-update expects them.

#include "services/Atualizacao.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace devstack {

struct UpdateArchiveOrder
{
    QString output;                                 // the zip to write
    QString updater;                                // the updater program
    QString updaterName = kAtualizacaoUpdater;      // its name in the archive: the client's
    QStringList files;                              // further files, stored by file name
    QString signingKey;                             // PEM Ed25519 private key
};

// Throws std::runtime_error.
void buildUpdateArchive(const UpdateArchiveOrder &order);

QByteArray signEd25519(const QString &keyFile, const QByteArray &data);
// Base64 of the raw 32-byte public key of a PEM private key.
QString publicKeyBase64(const QString &keyFile);
// Writes a new PEM Ed25519 private key (owner-only).
void generateSigningKey(const QString &keyFile);

}  // namespace devstack
