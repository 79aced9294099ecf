#pragma once

// The devstack's own certificate authority, made on first start in its data
// folder, and the server certificate it issues for 127.0.0.1 and localhost.
// Clients trust it by pointing their CA-file setting at caCert.

#include <QString>

namespace devstack {

struct CaFiles
{
    QString caCert;
    QString caKey;
    QString serverCert;
    QString serverKey;
};

// Creates whatever is missing (keys are written readable by the owner only)
// and returns the paths. Throws std::runtime_error.
CaFiles ensureTestCa(const QString &dataDir);

}  // namespace devstack
