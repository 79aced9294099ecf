#pragma once

// The devstack's demo customer and the attendant account the tests give
// the gateway.

#include <QString>

namespace guiteste {

inline const QString kID = "DEMO0001";
inline const QString kCNPJ = "11.222.333/0001-81";
inline const QString kAtendente = "ATENDENTE|07|Ana Souza|SUPORTE01|";
inline const QString kSenha = "senha-da-ana";

} // namespace guiteste
