// Network side of the vendor services, delegated to the services library.

#include "app/Servicos.h"

namespace Servicos {

bool Api_Enviar(const QString &, const QStringList &, QString &)
{
    throw std::runtime_error("web API client not available in this build");
}

TDownload Baixar(const QString &, const std::function<void(qint64, qint64)> &)
{
    return {};
}

bool Email_Enviar(const TEmailConfig &, const QString &, const QString &, const QString &, QString &strErro)
{
    strErro = "mail sender not available in this build";
    return false;
}

} // namespace Servicos
