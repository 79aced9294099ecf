#pragma once

// Client of the vendor's web API: one HTTPS POST of form fields per call,
// answered by a JSON envelope ("RETORNO_Tipo", "RETORNO_Mensagem",
// "RETORNO_Dados"), and the download of update files from the same base.
//
// Every call makes its own connection (no cookies, no connection reuse),
// verifies the server's certificate (TLS 1.2 or newer; the CA file may come
// from the configuration's api/ca_file) and blocks the calling thread until
// the reply has arrived, or until *cancelar (when given) turns true: the
// call then ends within 100 ms as a failed exchange.
//
// The log (suvento.api) names each request's address, its status, size and
// time, or why it failed; never the form fields nor the reply.
//
// Errors: EApi carries a message meant for the user, for every failure of
// the exchange other than an HTTP error status: no connection, name
// resolution, TLS, a reply too large, a reply that is not JSON, a missing or
// malformed member.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <stdexcept>

class EApi : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Largest reply body accepted from the API, and largest download.
inline constexpr qint64 kApiMaxResposta = 4 * 1024 * 1024;
inline constexpr qint64 kApiMaxDownload = 256 * 1024 * 1024;

// Posts lstCampos (each "name=value", sent in order, form-encoded from
// UTF-8) to strBase + strRecurso. True with strResposta := the body without
// its LF characters on a success status (2xx); false with strResposta := the
// body of an HTTP error reply. Throws EApi for anything else, also when the
// whole exchange took longer than intLimiteMs (when above 0).
bool API_Enviar(const QString &strBase, const QString &strRecurso, const QStringList &lstCampos,
                QString &strResposta, int intLimiteMs = 0, const std::atomic<bool> *cancelar = nullptr);

// "RETORNO_Tipo" and "RETORNO_Mensagem" read from the full reply text (empty
// when absent or when the reply is no JSON object).
QString API_Tipo(const QString &strResposta);
QString API_Mensagem(const QString &strResposta);

// The "RETORNO_Dados" object of a reply, read by the API's rules: the reply
// is reduced to ASCII first (every character outside ASCII becomes "?"), so
// text outside ASCII reaches the program only as \u escapes or inside
// protected members. Every accessor throws EApi when the member is missing
// or unusable.
class TApiDados
{
public:
    TApiDados() = default;
    explicit TApiDados(QJsonObject obj) : m_obj(std::move(obj)) {}

    bool Contem(const QString &strNome) const { return m_obj.contains(strNome); }
    // A plain member: a string as it comes (a number as its decimal text).
    QString Texto(const QString &strNome) const;
    // A date text with every backslash removed.
    QString Data(const QString &strNome) const;
    // "1" means true.
    bool Flag(const QString &strNome) const;
    // A decimal number (Texto_Inteiro).
    int Inteiro(const QString &strNome) const;
    // A protected member: reversed Base64 of UTF-8 text (API_Decodificar);
    // invalid Base64 is an error.
    QString Protegido(const QString &strNome) const;
    // A protected number: intTamanho characters from character 11 of the
    // decoded text (the first ten are filler), as text and as a number.
    QString ProtegidoNumeroTexto(const QString &strNome, int intTamanho) const;
    int ProtegidoNumero(const QString &strNome, int intTamanho) const;

    const QJsonObject &Objeto() const { return m_obj; }

private:
    QJsonObject m_obj;
};

// Throws EApi when the reply is no JSON object or lacks "RETORNO_Dados".
TApiDados API_Dados(const QString &strResposta);

// ---------------------------------------------------------------------------
// Update downloads

// strBase + "dist/arquivo/" + strArquivo.
QString API_ArquivoURL(const QString &strBase, const QString &strArquivo);

// Progress of a GET: bytes received so far, the reply's announced length
// (0 when unknown) and whether the reply is chunked. Return false to stop.
using ApiProgresso = std::function<bool(qint64 intRecebidos, qint64 intTamanho, bool bolChunked)>;

// Bar percentage for a progress report: recebidos * 100 / tamanho, or -1
// when the reply is chunked or announces no length (no bar moves then).
int API_Percentual(qint64 intRecebidos, qint64 intTamanho, bool bolChunked);

// HEAD: the announced Content-Length, -1 when there is none or the server
// answered with an error status. Throws EApi on transport failures.
qint64 API_Tamanho(const QString &strURL, const std::atomic<bool> *cancelar = nullptr);

// GET into memory (at most kApiMaxDownload bytes), calling progresso as data
// arrives. True on a success status with the whole body as the transport
// saw it; false with strErro set otherwise (dados then holds what arrived).
bool API_Baixar(const QString &strURL, QByteArray &dados, const ApiProgresso &progresso, QString &strErro,
                const std::atomic<bool> *cancelar = nullptr);

// HEAD for the length, then GET; true only when the data is not empty, the
// announced length is above 0 and the two are equal. Errors of either
// request are passed over (they make the result false).
bool API_BaixarCompleto(const QString &strURL, QByteArray &dados, const ApiProgresso &progresso,
                        const std::atomic<bool> *cancelar = nullptr);
