#pragma once

// The window's access to the vendor's services: web API requests, reading
// the reply envelope, the update download and the mail sender. Calls block
// the calling thread; the window runs them off its own thread.

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QStringList>

#include <functional>
#include <stdexcept>

namespace Servicos {

// Posts the fields ("name=value", in order) to the API base URL + resource.
// True with the body when the server answered with a success status, false
// with the body of an HTTP error answer; anything else throws.
bool Api_Enviar(const QString &strRecurso, const QStringList &lstCampos, QString &strResposta);

// "RETORNO_Tipo" and "RETORNO_Mensagem" of a reply (empty when absent).
QString Api_Tipo(const QString &strResposta);
QString Api_Mensagem(const QString &strResposta);

// "RETORNO_Dados" of a reply, reduced to ASCII as the API's contract says.
// Every reader throws std::runtime_error naming the member when it is
// missing or malformed.
class TDados
{
public:
    explicit TDados(const QString &strResposta);
    bool Contem(const QString &strNome) const;
    QString Texto(const QString &strNome) const;
    // Protected value: reversed Base64.
    QString Protegido(const QString &strNome) const;
    // Protected number: intTamanho characters from character 11 of the
    // decoded text, as text (ports stay five-character texts) ...
    QString ProtegidoTexto(const QString &strNome, int intTamanho) const;
    // ... or as a number.
    int ProtegidoNumero(const QString &strNome, int intTamanho) const;
    int Numero(const QString &strNome) const;
    bool Flag(const QString &strNome) const;  // "1" means true
    // DD/MM/YYYY with backslashes removed.
    QString DataTexto(const QString &strNome) const;
    QDate Data(const QString &strNome) const;

private:
    QString FObjeto;  // compact JSON of "RETORNO_Dados"
    bool FValido = false;
};

// Parses DD/MM/YYYY (backslashes removed); throws std::runtime_error.
QDate Data_Ler(const QString &strData);

// Download of base URL + "dist/arquivo/" + file: HEAD for the announced
// length, then GET into memory. Errors of either request are passed over
// (the length stays 0, the data empty). progresso(received, length) is
// called from the downloading thread; length is 0 for a chunked reply or
// one without a length.
struct TDownload
{
    qint64 Tamanho = 0;
    QByteArray Dados;
};
TDownload Baixar(const QString &strArquivo, const std::function<void(qint64, qint64)> &progresso);

// Mail settings read at login.
struct TEmailConfig
{
    QString Host;
    int Porta = 0;
    QString Usuario;
    QString Senha;
    QString De;
    bool Autenticar = false;
};
// One e-mail from the support mailbox to itself; strTipo "TEXTO" or "HTML".
bool Email_Enviar(const TEmailConfig &config, const QString &strAssunto, const QString &strTexto,
                  const QString &strTipo, QString &strErro);

} // namespace Servicos
