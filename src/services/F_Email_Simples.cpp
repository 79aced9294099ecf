/*
 * Builds a mail message and sends it over SMTP with libcurl. EMAIL_Enviar maps CR LF to "|" and
 * normalizes the type; SMTP_Enviar checks host, port and sender, has SMTP_Mensagem assemble
 * headers and body, and uploads the bytes through lerMensagem reading from a Leitura. A
 * process-wide TMailConfig, guarded by a mutex, backs the overload that takes no configuration.
 * Failures are raised as EEmail inside and come out of EMAIL_Enviar as false with strErro set.
 */
#include "services/F_Email_Simples.h"

#include "log/Log.h"
#include "services/ClientConfig.h"
#include "services/Curl.h"
#include "services/F_Funcoes_Simples.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QUuid>

#include <memory>

namespace {

// Function-local statics are built on first use, so no ordering between static initializers
// matters.
QMutex &guardaConfig()
{
    static QMutex m;
    return m;
}

TMailConfig &configAtual()
{
    static TMailConfig c;
    return c;
}

constexpr qsizetype kMaxLinha = 998;  // SMTP's limit for one line, without CR LF

bool enderecoValido(const QString &s)
{
    // One plain mailbox: nothing that could end a header or add a recipient.
    static const QRegularExpression re(QStringLiteral("^[^\\s<>,;:\"()\\[\\]\\\\@]+@[^\\s<>,;:\"()\\[\\]\\\\@]+$"));
    return re.match(s).hasMatch();
}

bool soAscii(const QByteArray &b)
{
    for (const char c : b)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// The subject as one header value: line breaks become blanks; text outside
// ASCII goes in ISO-8859-1 encoded words.
QByteArray cabecalhoAssunto(const QString &strAssunto)
{
    QString t = Texto_Aparar(strAssunto);
    for (QChar &c : t)
        if (c == u'\r' || c == u'\n' || c == u'\t')
            c = u' ';
    const QByteArray latin = t.toLatin1();
    // The 900-byte limit keeps "Subject: " plus the value inside the 998-byte line.
    if (soAscii(latin) && latin.size() <= 900)
        return latin;
    QByteArray out;
    // 40 bytes give 56 Base64 characters, plus 17 for "=?ISO-8859-1?B?" and "?=", 73 in all;
    // further words are folded onto new lines starting with a blank.
    for (qsizetype i = 0; i < latin.size(); i += 40) {
        if (!out.isEmpty())
            out += "\r\n ";
        out += "=?ISO-8859-1?B?" + latin.mid(i, 40).toBase64() + "?=";
    }
    return out;
}

// Quoted-printable: printable bytes except "=" stay, blanks stay unless they end the line, every
// other byte becomes "=XX".
QByteArray quotedPrintable(const QList<QByteArray> &linhas)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (const QByteArray &linha : linhas) {
        qsizetype col = 0;
        for (qsizetype i = 0; i < linha.size(); ++i) {
            const auto c = static_cast<unsigned char>(linha[i]);
            QByteArray piece;
            const bool last = i + 1 == linha.size();
            // A trailing blank is encoded because transports may strip it: "a " becomes "a=20".
            if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last))
                piece = QByteArray(1, char(c));
            else
                piece = QByteArray("=") + hex[c >> 4] + hex[c & 0xF];
            // A soft break "=" is inserted before any piece that would push the line past 75
            // characters, so no encoded line exceeds 76.
            if (col + piece.size() > 75) {
                out += "=\r\n";
                col = 0;
            }
            out += piece;
            col += piece.size();
        }
        // Every source line ends with a hard CR LF.
        out += "\r\n";
    }
    return out;
}

struct Leitura
{
    QByteArray dados;
    qsizetype pos = 0;
};

// Read callback: copies at most the buffer's size from pos; returning 0 once everything was read
// ends the upload.
size_t lerMensagem(char *buf, size_t tam, size_t n, void *user)
{
    auto *l = static_cast<Leitura *>(user);
    const size_t resto = size_t(l->dados.size() - l->pos);
    const size_t k = std::min(resto, tam * n);
    std::memcpy(buf, l->dados.constData() + l->pos, k);
    l->pos += qsizetype(k);
    return k;
}

} // namespace

void EMAIL_Configurar(const TMailConfig &config)
{
    // Copies under the lock so a concurrent EMAIL_Configuracao never sees half an update.
    QMutexLocker lock(&guardaConfig());
    configAtual() = config;
}

TMailConfig EMAIL_Configuracao()
{
    QMutexLocker lock(&guardaConfig());
    return configAtual();
}

QByteArray SMTP_Mensagem(const QString &strDe, const QString &strAssunto, const QStringList &lstLinhas,
                         const QString &strTipo, const QDateTime &quando, const QString &strMessageId)
{
    // Checked before the address is used in From, To and the envelope.
    if (!enderecoValido(strDe))
        throw EEmail("Endereço de e-mail inválido: " + strDe.toStdString());
    const QByteArray de = strDe.toLatin1();

    // The body goes out as it is (ISO-8859-1 bytes), unless a line could not
    // travel raw: too long for SMTP, or holding a lone CR or LF.
    QList<QByteArray> linhas;
    bool cru = true;
    bool oitoBits = false;
    for (const QString &linha : lstLinhas) {
        const QByteArray b = linha.toLatin1();
        // Any single such line sends the whole body as quoted-printable.
        if (b.size() > kMaxLinha || b.contains('\r') || b.contains('\n'))
            cru = false;
        // Bytes 0x80 and above require declaring "8bit" instead of "7bit".
        if (!soAscii(b))
            oitoBits = true;
        linhas.append(b);
    }

    QByteArray tipo;
    // Any value other than "TEXTO" or "HTML" becomes multipart/mixed.
    if (strTipo == QLatin1String("TEXTO"))
        tipo = "text/plain";
    else if (strTipo == QLatin1String("HTML"))
        tipo = "text/html";
    else
        tipo = "multipart/mixed";

    QByteArray m;
    m += "Date: " + quando.toString(Qt::RFC2822Date).toLatin1() + "\r\n";
    m += "From: " + de + "\r\n";
    // The message goes to its own sender, matching the one recipient set in SMTP_Enviar.
    m += "To: " + de + "\r\n";
    m += "Subject: " + cabecalhoAssunto(strAssunto) + "\r\n";
    m += "Message-ID: <" + strMessageId.toLatin1() + ">\r\n";
    m += "MIME-Version: 1.0\r\n";

    // Example: short lines with "ã" travel as "8bit"; a 1200-byte line forces "quoted-printable".
    const QByteArray transferencia = !cru ? "quoted-printable" : oitoBits ? "8bit" : "7bit";
    QByteArray corpo;
    if (cru)
        for (const QByteArray &l : linhas)
            corpo += l + "\r\n";
    else
        corpo = quotedPrintable(linhas);

    if (tipo == "multipart/mixed") {
        // A multipart message needs a boundary and parts; the text is its
        // one part.
        const QByteArray fronteira = "=_suvento_" + QUuid::createUuid().toByteArray(QUuid::Id128);
        m += "Content-Type: multipart/mixed; boundary=\"" + fronteira + "\"\r\n\r\n";
        m += "--" + fronteira + "\r\n";
        m += "Content-Type: text/plain; charset=ISO-8859-1\r\n";
        m += "Content-Transfer-Encoding: " + transferencia + "\r\n\r\n";
        m += corpo;
        m += "--" + fronteira + "--\r\n";
    } else {
        m += "Content-Type: " + tipo + "; charset=ISO-8859-1\r\n";
        m += "Content-Transfer-Encoding: " + transferencia + "\r\n\r\n";
        m += corpo;
    }
    return m;
}

void SMTP_Enviar(const TMailConfig &config, const QString &strAssunto, const QString &strTexto,
                 const QString &strTipo, const std::atomic<bool> *cancelar)
{
    const QString host = Texto_Aparar(config.FMailHost);
    // Letters, digits, dots, underscores, hyphens and colons only; the colon admits IPv6 literals.
    static const QRegularExpression hostValido(QStringLiteral("^[A-Za-z0-9._:-]+$"));
    if (!hostValido.match(host).hasMatch())
        throw EEmail("Servidor de e-mail inválido: " + host.toStdString());
    if (config.FMailPort < 1 || config.FMailPort > 65535)
        throw EEmail("Porta do servidor de e-mail inválida: " + std::to_string(config.FMailPort));
    const QString de = Texto_Aparar(config.FMailFrom);

    QStringList linhas;
    Lista_Separar2(linhas, strTexto, QStringLiteral("|"));
    // The sender's domain gives the Message-ID its right side; without one the reserved ".invalid"
    // domain is used.
    const QString dominio = de.section(u'@', 1);
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces) + u'@' +
                       (dominio.isEmpty() ? QStringLiteral("suvento.invalid") : dominio);
    Leitura leitura;
    leitura.dados = SMTP_Mensagem(de, strAssunto, linhas, strTipo, QDateTime::currentDateTime(), id);

    Curl_Iniciar();
    Curl c(curl_easy_init());
    if (!c)
        throw EEmail("Não foi possível iniciar o cliente de e-mail.");
    const QByteArray url = (host.contains(u':') ? QStringLiteral("smtp://[%1]:%2") : QStringLiteral("smtp://%1:%2"))
                               .arg(host)
                               .arg(config.FMailPort)
                               .toUtf8();
    char erro[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c.get(), CURLOPT_URL, url.constData());
    curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, erro);
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    // STARTTLS when offered, plain text otherwise.
    curl_easy_setopt(c.get(), CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
    curl_easy_setopt(c.get(), CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    const QByteArray ca = ClientConfig::instance().mailCaFile().toLocal8Bit();
    if (!ca.isEmpty())
        curl_easy_setopt(c.get(), CURLOPT_CAINFO, ca.constData());
    const QByteArray usuario = config.FMailUser.toUtf8();
    const QByteArray senha = config.FMailPassword.toUtf8();
    // Credentials are set only when FMailAuth is exactly 1.
    if (config.FMailAuth == 1) {
        curl_easy_setopt(c.get(), CURLOPT_USERNAME, usuario.constData());
        curl_easy_setopt(c.get(), CURLOPT_PASSWORD, senha.constData());
    }
    const QByteArray remetente = "<" + de.toLatin1() + ">";
    curl_easy_setopt(c.get(), CURLOPT_MAIL_FROM, remetente.constData());
    // destinos must outlive Curl_Executar, since libcurl reads the list during the transfer.
    CurlLista destinos(curl_slist_append(nullptr, remetente.constData()));
    curl_easy_setopt(c.get(), CURLOPT_MAIL_RCPT, destinos.get());
    curl_easy_setopt(c.get(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c.get(), CURLOPT_READFUNCTION, lerMensagem);
    curl_easy_setopt(c.get(), CURLOPT_READDATA, &leitura);
    // The size is known ahead, so libcurl knows how many bytes lerMensagem will supply.
    curl_easy_setopt(c.get(), CURLOPT_INFILESIZE_LARGE, curl_off_t(leitura.dados.size()));

    const QString servidor = QString::fromUtf8(url);
    qCInfo(lcMail).noquote() << QStringLiteral("sending %1 bytes through %2, %3, STARTTLS when offered")
                                    .arg(leitura.dados.size())
                                    .arg(servidor, config.FMailAuth == 1 ? "signing in" : "without signing in");
    const CURLcode code = Curl_Executar(c.get(), cancelar);
    if (code != CURLE_OK) {
        QString msg = QString::fromUtf8(curl_easy_strerror(code));
        QString detalhe = QString::fromUtf8(erro).trimmed();
        // libcurl never puts the credentials there, but a server's reply
        // could echo what it was sent: keep them out of the message.
        for (const QString &segredo : {config.FMailPassword, config.FMailUser})
            if (!segredo.isEmpty())
                detalhe.replace(segredo, QStringLiteral("***"));
        if (!detalhe.isEmpty() && detalhe != msg)
            msg += QStringLiteral(" (") + detalhe + u')';
        qCWarning(lcMail).noquote() << "sending through" << servidor << "failed:" << msg;
        throw EEmail(msg.toStdString());
    }
    qCInfo(lcMail).noquote() << "sent through" << servidor;
}

bool EMAIL_Enviar(const TMailConfig &config, const QString &strAssunto, const QString &strTexto,
                  const QString &strTipo, QString &strErro, const std::atomic<bool> *cancelar)
{
    strErro.clear();
    QString texto = strTexto;
    // CR LF becomes "|", the line separator SMTP_Enviar passes to Lista_Separar2.
    texto.replace(QStringLiteral("\r\n"), QStringLiteral("|"));
    const QString tipo = strTipo == QLatin1String("TEXTO")  ? QStringLiteral("TEXTO")
                         : strTipo == QLatin1String("HTML") ? QStringLiteral("HTML")
                                                            : QStringLiteral("MULTIPART");
    try {
        SMTP_Enviar(config, strAssunto, texto, tipo, cancelar);
    } catch (const std::exception &e) {
        strErro = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

bool EMAIL_Enviar(const QString &strAssunto, const QString &strTexto, const QString &strTipo, QString &strErro)
{
    // Uses a copy of the configuration taken under the lock.
    return EMAIL_Enviar(EMAIL_Configuracao(), strAssunto, strTexto, strTipo, strErro);
}
