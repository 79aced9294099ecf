#pragma once

// The vendor web API: the six resources under "index.php/api/", their
// token checks and reply envelope, and the update downloads under
// "dist/arquivo/".

#include "Http.h"

#include <QString>

namespace devstack {

class State;

struct DemoCustomer
{
    QString id;
    QString cnpj;  // as the API knows it, masked
    QString name;
    QString email;
    QString plan;
    bool enabled = true;        // "ativo" of "aux2_ler"
    bool expired = false;       // plan period in the past
    bool serverActive = true;   // "ativo" of "quimo_servidor"
};

// The demo customers agreed with the client's operators.
const QList<DemoCustomer> &demoCustomers();
// "TMP" or "DEM" followed by five digits.
bool isTemporaryId(const QString &id);

// Reversed Base64 of the UTF-8 text, as the client's API_Decodificar reads.
QString protect(const QString &text);
// A protected number: ten filler characters, the number zero-filled to
// width, then more filler, protected as above.
QString protectNumber(int number, int width);
// MD5 of prefix + id + reversed digits of cnpj + suffix, lower-case hex.
QString requestToken(const QString &prefix, const QString &id, const QString &cnpj, const QString &suffix);

class WebApi
{
public:
    explicit WebApi(State &state) : m_state(state) {}
    HttpResponse handle(const HttpRequest &request);

private:
    HttpResponse resource(const QString &name, const HttpRequest &request);
    HttpResponse download(const QString &name, bool head);

    State &m_state;
};

}  // namespace devstack
