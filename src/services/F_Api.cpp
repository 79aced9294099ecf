/*
 * Implements the client of the web API and its file downloads on top of libcurl. Each request gets
 * a fresh handle from novoCliente, runs through Curl_Executar so cancellation is honored, is
 * logged by registrar, and has its failures turned into EApi or an error text. Recepcao is the
 * per-transfer state that receberCorpo, receberCabecalho and informarProgresso fill through
 * libcurl's user pointers; it lives on the caller's stack and must outlive Curl_Executar.
 * API_Enviar posts fields encoded by montarCorpo and codificarForm, and API_Dados with TApiDados
 * reads the JSON envelope after reduzirAscii. API_BaixarCompleto compares the length from
 * API_Tamanho (HEAD) with what API_Baixar (GET) received.
 */
#include "services/F_Api.h"

#include "log/Log.h"
#include "services/ClientConfig.h"
#include "services/Curl.h"
#include "services/F_Funcoes_Simples.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocale>
#include <QUrl>

#include "suvento_config.h"

namespace {

// What a transfer collects: the body (capped), and the framing headers.
struct Recepcao
{
    // Grows with each accepted chunk from receberCorpo and never gets longer than limite.
    QByteArray corpo;
    // 4 MiB for API replies; API_Baixar raises it to kApiMaxDownload.
    qint64 limite = kApiMaxResposta;
    // Set when a chunk would overrun limite, so callers can report "too large" although libcurl
    // itself only sees a failed write.
    bool excedeu = false;
    // Reflects only the latest response's headers; passed to the progress callback so that no
    // percentage is computed for chunked replies.
    bool chunked = false;
    const ApiProgresso *progresso = nullptr;
    // Set when the progress callback asked to stop, so the log and strErro name the stop instead
    // of libcurl's abort text.
    bool interrompido = false;
};

// Write callback: appends the chunk or refuses it whole. Example: with limite 4194304 and 4194000
// bytes held, a 400-byte chunk gives 4194400 > limite, so nothing is appended and libcurl ends the
// transfer with a write error.
size_t receberCorpo(char *dados, size_t tam, size_t n, void *user)
{
    auto *r = static_cast<Recepcao *>(user);
    const size_t total = tam * n;
    if (r->corpo.size() + qint64(total) > r->limite) {
        r->excedeu = true;
        return 0;  // aborts the transfer
    }
    r->corpo.append(dados, qsizetype(total));
    return total;
}

// Called once per header line, status line included; trimming and lowercasing make the match
// ignore case and the trailing CR LF.
size_t receberCabecalho(char *dados, size_t tam, size_t n, void *user)
{
    auto *r = static_cast<Recepcao *>(user);
    const QByteArray linha = QByteArray(dados, qsizetype(tam * n)).trimmed().toLower();
    if (linha.startsWith("http/"))
        r->chunked = false;  // a new response (after a 1xx) starts over
    else if (linha.startsWith("transfer-encoding:") && linha.contains("chunked"))
        r->chunked = true;
    // Returning less than the full length would make libcurl abort the transfer.
    return tam * n;
}

// Transfer-info callback; the upload counters are ignored. A nonzero return makes libcurl stop
// with CURLE_ABORTED_BY_CALLBACK.
int informarProgresso(void *user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t)
{
    auto *r = static_cast<Recepcao *>(user);
    // Both the pointer and a non-empty std::function are required; without a callback the transfer
    // simply runs on.
    if (r->progresso && *r->progresso && !(*r->progresso)(qint64(dlnow), qint64(dltotal), r->chunked)) {
        r->interrompido = true;
        return 1;
    }
    return 0;
}

// A fresh handle for one request: HTTPS only, TLS 1.2 or newer, the peer
// verified against the configured CA file (or the system's), no redirects,
// no connection kept for later.
Curl novoCliente(const QString &strURL, char *erro)
{
    Curl_Iniciar();
    Curl c(curl_easy_init());
    if (!c)
        throw EApi("Não foi possível iniciar o cliente HTTP.");
    // Only needs to live through the setopt call, since libcurl copies string options.
    const QByteArray url = strURL.toUtf8();
    curl_easy_setopt(c.get(), CURLOPT_URL, url.constData());
    curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "https");
    // The caller's buffer must be CURL_ERROR_SIZE bytes and outlive the handle; libcurl writes
    // failure details there.
    curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, erro);
    // No signals, so timeouts and name lookups work from threads other than the main one.
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    // Level 2 requires the certificate's name to match the host.
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    const QByteArray ca = ClientConfig::instance().apiCaFile().toLocal8Bit();
    if (!ca.isEmpty())
        curl_easy_setopt(c.get(), CURLOPT_CAINFO, ca.constData());  // copied by libcurl
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
    // Together with FRESH_CONNECT, every call opens its own connection and closes it afterwards.
    curl_easy_setopt(c.get(), CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c.get(), CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c.get(), CURLOPT_USERAGENT, "Suvento/" SUVENTO_VERSION);
    return c;
}

// Joins libcurl's generic text for the code with the buffer's detail, skipping the detail when
// empty or identical, giving e.g. "Couldn't resolve host name (Could not resolve host: x)".
QString mensagemCurl(CURLcode code, const char *erro)
{
    QString msg = QString::fromUtf8(curl_easy_strerror(code));
    const QString detalhe = QString::fromUtf8(erro).trimmed();
    if (!detalhe.isEmpty() && detalhe != msg)
        msg += QStringLiteral(" (") + detalhe + u')';
    return msg;
}

// The outcome of one exchange in the log: its address, status, size and
// time; the failure otherwise.
void registrar(const char *metodo, const QString &strEndereco, CURL *c, CURLcode code, const QString &erro,
               qint64 tamanho, const QElapsedTimer &tempo)
{
    // Keeps any user name or password embedded in the address out of the log.
    const QString strURL = QUrl(strEndereco).toString(QUrl::RemoveUserInfo);
    if (code != CURLE_OK) {
        qCWarning(lcApi).noquote()
            << QStringLiteral("%1 %2 failed after %3 ms: %4").arg(QLatin1String(metodo), strURL).arg(tempo.elapsed()).arg(erro);
        return;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const QString linha = QStringLiteral("%1 %2: status %3, %4 bytes in %5 ms")
                              .arg(QLatin1String(metodo), strURL)
                              .arg(status)
                              .arg(tamanho)
                              .arg(tempo.elapsed());
    // A completed transfer with a non-2xx status is still logged as a warning.
    if (status >= 200 && status < 300)
        qCInfo(lcApi).noquote() << linha;
    else
        qCWarning(lcApi).noquote() << linha;
}

// application/x-www-form-urlencoded from UTF-8: letters, digits and "*-._"
// stay, the blank becomes "+", every other byte "%XX".
QByteArray codificarForm(const QString &texto)
{
    // Each UTF-8 byte is handled on its own, so "ç" (bytes C3 A7) becomes "%C3%A7"; three output
    // bytes per input byte is the worst case reserved.
    const QByteArray utf8 = texto.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() * 3);
    static const char hex[] = "0123456789ABCDEF";
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += char(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // High nibble first, then low: "&" (0x26) becomes "%26".
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// Fields are joined with "&" and split at their first "=", so "a=b=c" sends name "a" with value
// "b%3Dc"; a field without "=" becomes its name with an empty value, "x" giving "x=".
QByteArray montarCorpo(const QStringList &lstCampos)
{
    QByteArray corpo;
    for (const QString &campo : lstCampos) {
        if (!corpo.isEmpty())
            corpo += '&';
        const qsizetype igual = campo.indexOf(u'=');
        corpo += codificarForm(igual < 0 ? campo : campo.left(igual));
        corpo += '=';
        if (igual >= 0)
            corpo += codificarForm(campo.mid(igual + 1));
    }
    return corpo;
}

// Every character outside ASCII becomes "?" (one per code point).
QString reduzirAscii(const QString &texto)
{
    QString out;
    out.reserve(texto.size());
    for (qsizetype i = 0; i < texto.size(); ++i) {
        const QChar ch = texto.at(i);
        if (ch.unicode() < 0x80) {
            out += ch;
        } else {
            out += u'?';
            // A surrogate pair is one code point and yields a single "?"; a lone surrogate also
            // yields one.
            if (ch.isHighSurrogate() && i + 1 < texto.size() && texto.at(i + 1).isLowSurrogate())
                ++i;
        }
    }
    return out;
}

QString nomeCampo(const QString &strNome)
{
    // Quotes the member name for the user-facing error texts below.
    return QStringLiteral("\"") + strNome + QStringLiteral("\"");
}

} // namespace

bool API_Enviar(const QString &strBase, const QString &strRecurso, const QStringList &lstCampos,
                QString &strResposta, int intLimiteMs, const std::atomic<bool> *cancelar)
{
    // Cleared first so that a thrown EApi leaves no stale reply behind.
    strResposta.clear();
    char erro[CURL_ERROR_SIZE] = {};
    const QString url = strBase + strRecurso;
    Curl c = novoCliente(url, erro);
    const QByteArray corpo = montarCorpo(lstCampos);
    // cabecalhos owns the list head; appending to a non-empty list returns that same head, so l
    // only serves to detect a failed append.
    CurlLista cabecalhos(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded; charset=UTF-8"));
    // No "Expect: 100-continue" pause before long bodies (the history).
    curl_slist *l = curl_slist_append(cabecalhos.get(), "Expect:");
    if (!cabecalhos || !l)
        throw EApi("Não foi possível iniciar o cliente HTTP.");
    curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, cabecalhos.get());
    curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so corpo has to stay alive until Curl_Executar returns.
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, corpo.constData());
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(corpo.size()));
    Recepcao r;
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, receberCorpo);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &r);
    // Lets libcurl refuse a reply whose announced length already exceeds the cap; replies without
    // a length are caught by receberCorpo.
    curl_easy_setopt(c.get(), CURLOPT_MAXFILESIZE_LARGE, curl_off_t(kApiMaxResposta));
    if (intLimiteMs > 0)
        curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, long(intLimiteMs));

    QElapsedTimer tempo;
    tempo.start();
    const CURLcode code = Curl_Executar(c.get(), cancelar);
    registrar("POST", url, c.get(), code, mensagemCurl(code, erro), r.corpo.size(), tempo);
    // Checked before code, because an overrun surfaces as a write error that would otherwise be
    // reported as a transport failure.
    if (r.excedeu || code == CURLE_FILESIZE_EXCEEDED)
        throw EApi("A resposta do servidor é grande demais.");
    if (code != CURLE_OK)
        throw EApi(mensagemCurl(code, erro).toStdString());
    long status = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
    strResposta = QString::fromUtf8(r.corpo);
    strResposta.remove(u'\n');
    // 3xx answers also give false, since redirects are never followed.
    return status >= 200 && status < 300;
}

QString API_Tipo(const QString &strResposta)
{
    return JSON_Valor(strResposta, QStringLiteral("RETORNO_Tipo"));
}

QString API_Mensagem(const QString &strResposta)
{
    return JSON_Valor(strResposta, QStringLiteral("RETORNO_Mensagem"));
}

TApiDados API_Dados(const QString &strResposta)
{
    QJsonParseError erro;
    const QJsonDocument doc = QJsonDocument::fromJson(reduzirAscii(strResposta).toUtf8(), &erro);
    if (erro.error != QJsonParseError::NoError || !doc.isObject())
        throw EApi("A resposta do servidor não está no formato esperado (JSON).");
    const QJsonValue dados = doc.object().value(QStringLiteral("RETORNO_Dados"));
    if (dados.isObject())
        return TApiDados(dados.toObject());
    // An empty PHP array is how such servers write an empty object.
    if (dados.isArray() && dados.toArray().isEmpty())
        return TApiDados();
    // Any other type, or a non-empty array, ends here.
    throw EApi("A resposta do servidor não trouxe \"RETORNO_Dados\".");
}

QString TApiDados::Texto(const QString &strNome) const
{
    const auto it = m_obj.constFind(strNome);
    if (it == m_obj.constEnd())
        throw EApi(("A resposta do servidor não trouxe o campo " + nomeCampo(strNome) + ".").toStdString());
    const QJsonValue v = it.value();
    if (v.isString())
        return v.toString();
    // JSON numbers arrive as doubles: 42.0 gives "42", 1.5 gives "1.5", and 1e300, beyond the
    // ±2^53 range, keeps its shortest exponent form.
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Range first: converting an out-of-range double is undefined.
        if (d > -9007199254740992.0 && d < 9007199254740992.0 && d == double(qint64(d)))
            return QString::number(qint64(d));
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    // Booleans, null, arrays and objects all land here, so a JSON true is never read as a flag.
    throw EApi(("O campo " + nomeCampo(strNome) + " da resposta do servidor tem um tipo inválido.").toStdString());
}

QString TApiDados::Data(const QString &strNome) const
{
    return Texto(strNome).remove(u'\\');
}

bool TApiDados::Flag(const QString &strNome) const
{
    // Only the exact text "1": a JSON number 1 qualifies through Texto, "true" or " 1" does not.
    return Texto(strNome) == QLatin1String("1");
}

int TApiDados::Inteiro(const QString &strNome) const
{
    const QString t = Texto(strNome);
    try {
        return Texto_Inteiro(t);
    } catch (const EConversao &) {
        throw EApi(("O campo " + nomeCampo(strNome) + " da resposta do servidor não é um número: \"" + t + "\".")
                       .toStdString());
    }
}

QString TApiDados::Protegido(const QString &strNome) const
{
    // A blank member yields empty text without any decoding attempt.
    const QString t = Texto_Aparar(Texto(strNome));
    if (t.isEmpty())
        return {};
    QString invertido = t;
    // The stored text is reversed Base64, so it is turned back before the validity check.
    std::reverse(invertido.begin(), invertido.end());
    // API_Decodificar would read past bad characters; a damaged value must
    // not turn into a plausible wrong one.
    const auto r = QByteArray::fromBase64Encoding(invertido.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (r.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        throw EApi(("O campo " + nomeCampo(strNome) + " da resposta do servidor não pôde ser decodificado.")
                       .toStdString());
    return API_Decodificar(t);
}

QString TApiDados::ProtegidoNumeroTexto(const QString &strNome, int intTamanho) const
{
    const QString t = Protegido(strNome);
    // Needs the ten filler characters plus intTamanho: with intTamanho 5, at least 15 characters,
    // returning characters 11 to 15.
    if (t.size() < 10 + intTamanho)
        throw EApi(("O campo " + nomeCampo(strNome) + " da resposta do servidor está incompleto.").toStdString());
    return t.mid(10, intTamanho);
}

int TApiDados::ProtegidoNumero(const QString &strNome, int intTamanho) const
{
    const QString t = ProtegidoNumeroTexto(strNome, intTamanho);
    try {
        return Texto_Inteiro(t);
    } catch (const EConversao &) {
        throw EApi(("O campo " + nomeCampo(strNome) + " da resposta do servidor não traz um número.").toStdString());
    }
}

// ---------------------------------------------------------------------------

QString API_ArquivoURL(const QString &strBase, const QString &strArquivo)
{
    // No separator is added, so strBase must bring its own trailing slash.
    return strBase + QStringLiteral("dist/arquivo/") + strArquivo;
}

int API_Percentual(qint64 intRecebidos, qint64 intTamanho, bool bolChunked)
{
    if (bolChunked || intTamanho <= 0)
        return -1;
    // Example: 512 of 2048 bytes gives 25; a body longer than announced stays at 100 because of
    // the clamp.
    return int(std::clamp<qint64>(intRecebidos * 100 / intTamanho, 0, 100));
}

qint64 API_Tamanho(const QString &strURL, const std::atomic<bool> *cancelar)
{
    char erro[CURL_ERROR_SIZE] = {};
    Curl c = novoCliente(strURL, erro);
    // NOBODY turns the request into a HEAD, so only headers are read.
    curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
    QElapsedTimer tempo;
    tempo.start();
    const CURLcode code = Curl_Executar(c.get(), cancelar);
    registrar("HEAD", strURL, c.get(), code, mensagemCurl(code, erro), 0, tempo);
    if (code != CURLE_OK)
        throw EApi(mensagemCurl(code, erro).toStdString());
    long status = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_off_t tamanho = -1;
    // Left at -1 by libcurl when the reply carries no Content-Length.
    curl_easy_getinfo(c.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &tamanho);
    if (status < 200 || status >= 300)
        return -1;
    return tamanho < 0 ? -1 : qint64(tamanho);
}

bool API_Baixar(const QString &strURL, QByteArray &dados, const ApiProgresso &progresso, QString &strErro,
                const std::atomic<bool> *cancelar)
{
    dados.clear();
    strErro.clear();
    char erro[CURL_ERROR_SIZE] = {};
    Curl c = novoCliente(strURL, erro);
    Recepcao r;
    // Downloads may reach 256 MiB instead of the 4 MiB allowed for API replies.
    r.limite = kApiMaxDownload;
    r.progresso = &progresso;
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, receberCorpo);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &r);
    // Headers are watched only to learn whether the body is chunked.
    curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, receberCabecalho);
    curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, informarProgresso);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &r);
    // Without this, libcurl never calls informarProgresso.
    curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c.get(), CURLOPT_MAXFILESIZE_LARGE, curl_off_t(kApiMaxDownload));
    QElapsedTimer tempo;
    tempo.start();
    const CURLcode code = Curl_Executar(c.get(), cancelar);
    registrar("GET", strURL, c.get(), code, r.interrompido ? QStringLiteral("stopped") : mensagemCurl(code, erro),
              r.corpo.size(), tempo);
    // Handed over before the checks, so a failed download still leaves its partial data in dados.
    dados = std::move(r.corpo);
    if (r.excedeu || code == CURLE_FILESIZE_EXCEEDED) {
        strErro = QStringLiteral("O arquivo é grande demais.");
        return false;
    }
    if (code != CURLE_OK) {
        strErro = r.interrompido ? QStringLiteral("Transferência interrompida.") : mensagemCurl(code, erro);
        return false;
    }
    long status = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) {
        strErro = QStringLiteral("O servidor respondeu com o código %1.").arg(status);
        return false;
    }
    return true;
}

bool API_BaixarCompleto(const QString &strURL, QByteArray &dados, const ApiProgresso &progresso,
                        const std::atomic<bool> *cancelar)
{
    dados.clear();
    qint64 esperado = 0;
    try {
        // A failed HEAD counts as an unknown length of 0, which later makes completo false.
        esperado = API_Tamanho(strURL, cancelar);
    } catch (const EApi &) {
        esperado = 0;
    }
    QString erro;
    bool recebido = false;
    try {
        recebido = API_Baixar(strURL, dados, progresso, erro, cancelar);
    } catch (const EApi &) {
        recebido = false;
    }
    // Example: HEAD announcing 1000 and a GET of 1000 bytes gives true; 999 bytes, or no announced
    // length (-1), gives false with a warning.
    const bool completo = recebido && !dados.isEmpty() && esperado > 0 && dados.size() == esperado;
    if (recebido && !completo)
        qCWarning(lcApi).noquote() << QStringLiteral("GET %1: received %2 bytes of the %3 announced")
                                          .arg(strURL)
                                          .arg(dados.size())
                                          .arg(esperado);
    return completo;
}
