#pragma once

// Mail to the support team through the team's own SMTP server, whose
// settings the web API hands out at each login ("info_servidor_email").
//
// The connection starts in plain text and switches to TLS with STARTTLS
// when the server offers it (the certificate is verified; the CA file may
// come from the configuration's mail/ca_file). The mail user and password
// are never logged and never part of an error message; the log
// (suvento.mail) names the server, whether the client signs in, and the
// outcome.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <atomic>
#include <stdexcept>

class EEmail : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The mail settings of the service state (filled by the login chain).
struct TMailConfig
{
    QString FMailHost;
    int FMailPort = 25;
    QString FMailUser;
    QString FMailPassword;
    int FMailAuth = 0;  // 1: sign in with user and password
    QString FMailFrom;  // both sender and only recipient
};

// The settings EMAIL_Enviar copies at each send.
void EMAIL_Configurar(const TMailConfig &config);
TMailConfig EMAIL_Configuracao();

// Sends one e-mail with the current settings. strTipo "TEXTO" gives
// text/plain, "HTML" text/html, anything else multipart/mixed. Every CR LF
// of strTexto ends a line, and so does every "|". True when the send ran to
// its end; false with strErro := the error's message otherwise. Once
// *cancelar (when given) turns true, the send stops within 100 ms (false).
bool EMAIL_Enviar(const QString &strAssunto, const QString &strTexto, const QString &strTipo, QString &strErro);
bool EMAIL_Enviar(const TMailConfig &config, const QString &strAssunto, const QString &strTexto,
                  const QString &strTipo, QString &strErro, const std::atomic<bool> *cancelar = nullptr);

// Builds and sends the message; strTexto's lines are separated by "|" and
// strTipo is "TEXTO", "HTML" or "MULTIPART". Throws EEmail.
void SMTP_Enviar(const TMailConfig &config, const QString &strAssunto, const QString &strTexto,
                 const QString &strTipo, const std::atomic<bool> *cancelar = nullptr);

// The message as it goes over the wire (headers, blank line, body; CR LF
// line ends). Throws EEmail for an unusable mailbox.
QByteArray SMTP_Mensagem(const QString &strDe, const QString &strAssunto, const QStringList &lstLinhas,
                         const QString &strTipo, const QDateTime &quando, const QString &strMessageId);
