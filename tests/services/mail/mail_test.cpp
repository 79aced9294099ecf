// The mail sender against a real SMTP server (aiosmtpd), with and without
// STARTTLS and sign-in; the received bytes are checked as they arrived.

#include "services/ClientConfig.h"
#include "services/F_Email_Simples.h"
#include "support/DevstackProcess.h"
#include "support/SmtpServer.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>

using testsupport::DevstackProcess;
using testsupport::SmtpServer;

namespace {

// Used as both the From address and the only recipient.
const QString kFrom = "suporte@suvento.test";
// The password the test server expects when started with --user and --password.
const char *kPassword = "s3nh@-Secreta";

// Headers keyed by lower-cased name with trimmed values, and the body after the blank line.
struct Parsed
{
    QMap<QByteArray, QByteArray> headers;
    QByteArray body;
};

// Splits at the first CR LF CR LF and splits the header part on LF, removing any CR. A line whose
// colon is missing or comes first is ignored, so folded continuation lines are lost, and a
// repeated header keeps its last value.
Parsed parse(const QByteArray &raw)
{
    Parsed p;
    const qsizetype end = raw.indexOf("\r\n\r\n");
    EXPECT_GE(end, 0) << raw.toStdString();
    for (const QByteArray &line : raw.left(end).split('\n')) {
        const QByteArray l = line.endsWith('\r') ? line.chopped(1) : line;
        const qsizetype colon = l.indexOf(':');
        if (colon > 0)
            p.headers.insert(l.left(colon).toLower(), l.mid(colon + 1).trimmed());
    }
    // Skipping 4 bytes passes the blank line; the body bytes are kept exactly.
    p.body = raw.mid(end + 4);
    return p;
}

// Points at the local server; auth 0 sends without signing in, and auth 1 signs in with user
// "suporte".
TMailConfig config(int port, int auth = 0, const QString &password = QString::fromLatin1(kPassword))
{
    TMailConfig c;
    c.FMailHost = "127.0.0.1";
    c.FMailPort = port;
    c.FMailUser = "suporte";
    c.FMailPassword = password;
    c.FMailAuth = auth;
    c.FMailFrom = kFrom;
    return c;
}

class MailTest : public ::testing::Test
{
protected:
    // One CA and server certificate serve the whole suite, made in a folder that lives until
    // TearDownTestSuite; an empty CA path means creation failed.
    static void SetUpTestSuite()
    {
        caDir = std::make_unique<QTemporaryDir>();
        const DevstackProcess::Ca ca = DevstackProcess::makeCa(caDir->path());
        ASSERT_FALSE(ca.caFile.isEmpty());
        caFile = ca.caFile;
        serverCert = ca.serverCert;
        serverKey = ca.serverKey;
    }
    static void TearDownTestSuite() { caDir.reset(); }

    void useMailCa(const QString &ca)
    {
        // Overwrites client.ini with the mail CA path and loads it. The STARTTLS test passes an
        // empty path so that the server certificate cannot be verified.
        const QString path = caDir->filePath("client.ini");
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(("[mail]\nca_file = " + ca + "\n").toUtf8());
        f.close();
        ASSERT_TRUE(ClientConfig::load(path));
    }
    // Each test starts with the suite CA again, whatever the previous test set.
    void SetUp() override { useMailCa(caFile); }

    static inline std::unique_ptr<QTemporaryDir> caDir;
    static inline QString caFile, serverCert, serverKey;
};

TEST_F(MailTest, PlainServerGetsTheLinesAsTyped)
{
    // Each SmtpServer listens on its own port. EMAIL_Configurar stores the config used by the
    // four-argument EMAIL_Enviar.
    SmtpServer smtp;
    EMAIL_Configurar(config(smtp.port()));
    QString erro;
    // The Date header has whole seconds only, so a margin keeps a send in the same second from
    // reading as earlier.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-2);
    ASSERT_TRUE(EMAIL_Enviar("  Mensagem para o suporte  ", "Primeira\r\n\r\nSegunda\r\n", "TEXTO", erro))
        << erro.toStdString();
    EXPECT_TRUE(erro.isEmpty());
    ASSERT_EQ(smtp.count(), 1);
    const Parsed m = parse(smtp.message(1));
    EXPECT_EQ(m.body, QByteArray("Primeira\r\n\r\nSegunda\r\n"));
    EXPECT_EQ(m.headers.value("from"), kFrom.toLatin1());
    EXPECT_EQ(m.headers.value("to"), kFrom.toLatin1());
    EXPECT_EQ(m.headers.value("subject"), "Mensagem para o suporte");
    EXPECT_EQ(m.headers.value("content-type"), "text/plain; charset=ISO-8859-1");
    EXPECT_EQ(m.headers.value("mime-version"), "1.0");
    // The Message-ID is a 36-character UUID form at the sender's domain.
    EXPECT_TRUE(QRegularExpression("^<[0-9a-f-]{36}@suvento\\.test>$")
                    .match(QString::fromLatin1(m.headers.value("message-id")))
                    .hasMatch())
        << m.headers.value("message-id").toStdString();
    const QDateTime date = QDateTime::fromString(QString::fromLatin1(m.headers.value("date")), Qt::RFC2822Date);
    ASSERT_TRUE(date.isValid()) << m.headers.value("date").toStdString();
    EXPECT_GE(date, before);
    // meta is the session as the server saw it: TLS use, the login name (null without sign-in),
    // and the envelope sender and recipients.
    const QJsonObject meta = smtp.meta(1);
    EXPECT_FALSE(meta.value("tls").toBool());
    EXPECT_TRUE(meta.value("login").isNull());
    EXPECT_EQ(meta.value("mail_from").toString(), kFrom);
    EXPECT_EQ(meta.value("rcpt_tos").toArray(), QJsonArray{kFrom});
}

TEST_F(MailTest, BarsSplitLinesAndTextGoesOutInLatin1)
{
    SmtpServer smtp;
    struct Case
    {
        const char *type;
        QString text;
        QByteArray body;
        QByteArray contentType;
    };
    // "|" becomes a line break and "||" an empty line, every line ends in CR LF including the
    // last, and a line starting with "." arrives unchanged. Text goes out in ISO-8859-1, and a
    // non-ASCII subject is sent as a Base64 encoded-word.
    const Case cases[] = {
        {"TEXTO", QStringLiteral("Ação|Olá, mundo\r\n.linha com ponto\r\nfim"),
         "A\xe7\xe3o\r\nOl\xe1, mundo\r\n.linha com ponto\r\nfim\r\n", "text/plain; charset=ISO-8859-1"},
        {"HTML", QStringLiteral("<b>Empresa</b><br>CNPJ.....: 1||x"), "<b>Empresa</b><br>CNPJ.....: 1\r\n\r\nx\r\n",
         "text/html; charset=ISO-8859-1"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        QString erro;
        ASSERT_TRUE(EMAIL_Enviar(config(smtp.port()), QStringLiteral("Renovação"), c.text, c.type, erro))
            << erro.toStdString();
        // The server numbers messages from 1 in arrival order, hence the running counter.
        const Parsed m = parse(smtp.message(++n));
        EXPECT_EQ(m.body, c.body);
        EXPECT_EQ(m.headers.value("content-type"), c.contentType);
        EXPECT_EQ(m.headers.value("subject"), "=?ISO-8859-1?B?" + QByteArray("Renova\xe7\xe3o").toBase64() + "?=");
    }
}

TEST_F(MailTest, StartTlsWhenOfferedWithVerifiedCertificate)
{
    // Given a certificate, the server offers STARTTLS and the client upgrades, verifying against
    // the suite CA.
    SmtpServer smtp({"--cert", serverCert, "--key", serverKey});
    QString erro;
    ASSERT_TRUE(EMAIL_Enviar(config(smtp.port()), "Assunto", "linha", "TEXTO", erro)) << erro.toStdString();
    EXPECT_TRUE(smtp.meta(1).value("tls").toBool());
    EXPECT_EQ(parse(smtp.message(1)).body, QByteArray("linha\r\n"));

    // A certificate the client cannot verify stops the send.
    useMailCa("");
    EXPECT_FALSE(EMAIL_Enviar(config(smtp.port()), "Assunto", "linha", "TEXTO", erro));
    EXPECT_FALSE(erro.isEmpty());
    // The refused send delivered nothing, so only the first message is there.
    EXPECT_EQ(smtp.count(), 1);
}

TEST_F(MailTest, SignInOnlyWithAuthOne)
{
    // With auth 1 the client signs in after the TLS upgrade.
    SmtpServer smtp({"--cert", serverCert, "--key", serverKey, "--user", "suporte", "--password", kPassword});
    QString erro;
    ASSERT_TRUE(EMAIL_Enviar(config(smtp.port(), 1), "Assunto", "com senha", "TEXTO", erro)) << erro.toStdString();
    EXPECT_EQ(smtp.meta(1).value("login").toString(), "suporte");
    EXPECT_TRUE(smtp.meta(1).value("tls").toBool());

    // Without sign-in the server refuses the message.
    EXPECT_FALSE(EMAIL_Enviar(config(smtp.port(), 0), "Assunto", "sem senha", "TEXTO", erro));
    EXPECT_FALSE(erro.isEmpty());

    // A wrong password fails, and no message shows a password.
    const QString wrong = "Errada-123";
    EXPECT_FALSE(EMAIL_Enviar(config(smtp.port(), 1, wrong), "Assunto", "x", "TEXTO", erro));
    EXPECT_FALSE(erro.contains(wrong));
    EXPECT_FALSE(erro.contains(QString::fromLatin1(kPassword)));
    // Only the signed-in message arrived; neither failed send delivered anything.
    EXPECT_EQ(smtp.count(), 1);
}

TEST_F(MailTest, SignInWithoutTlsWhenTheServerOffersNone)
{
    // Without a certificate the server offers no STARTTLS, so sign-in happens over the plain
    // connection.
    SmtpServer smtp({"--user", "suporte", "--password", kPassword});
    QString erro;
    ASSERT_TRUE(EMAIL_Enviar(config(smtp.port(), 1), "Assunto", "texto", "TEXTO", erro)) << erro.toStdString();
    EXPECT_EQ(smtp.meta(1).value("login").toString(), "suporte");
    EXPECT_FALSE(smtp.meta(1).value("tls").toBool());
}

TEST_F(MailTest, FailuresAreReportedNotThrown)
{
    QString erro;
    EXPECT_FALSE(EMAIL_Enviar(config(1), "Assunto", "x", "TEXTO", erro));  // nobody listens on port 1
    EXPECT_FALSE(erro.isEmpty());
    TMailConfig bad = config(25);
    // A From holding CR LF plus another header line is refused, and the error names it invalid;
    // the failure comes back as false and text, not as an exception.
    bad.FMailFrom = "a@b.test\r\nBcc: outro@x.test";
    EXPECT_FALSE(EMAIL_Enviar(bad, "Assunto", "x", "TEXTO", erro));
    EXPECT_TRUE(erro.contains("inválido")) << erro.toStdString();
}

TEST(MailMessage, LinesThatCannotTravelRawAreQuotedPrintable)
{
    // SMTP_Mensagem builds the bytes without sending, using a fixed date and id. A very long line
    // or a bare LF makes the body quoted-printable, with LF written as =0A and lines of at most 76
    // characters plus the CR left after splitting on LF.
    const QDateTime when = QDateTime::fromString("2026-03-05T10:20:30Z", Qt::ISODate);
    const QString longLine(1200, 'a');
    const QByteArray m =
        SMTP_Mensagem(kFrom, "Assunto", {"curta", longLine, QStringLiteral("com\nquebra")}, "TEXTO", when, "id@x");
    const Parsed p = parse(m);
    EXPECT_EQ(p.headers.value("content-transfer-encoding"), "quoted-printable");
    for (const QByteArray &line : p.body.split('\n'))
        EXPECT_LE(line.size(), 77);
    EXPECT_TRUE(p.body.contains("com=0Aquebra"));

    // MULTIPART wraps the text in multipart/mixed. The boundary is read from between the quotes,
    // and the body must open with it and end with the closing delimiter.
    const QByteArray mp = SMTP_Mensagem(kFrom, "Assunto", {"texto"}, "MULTIPART", when, "id@x");
    const Parsed q = parse(mp);
    const QByteArray ct = q.headers.value("content-type");
    ASSERT_TRUE(ct.startsWith("multipart/mixed; boundary=\"")) << ct.toStdString();
    const QByteArray boundary = ct.mid(ct.indexOf('"') + 1).chopped(1);
    EXPECT_TRUE(q.body.startsWith("--" + boundary + "\r\n"));
    EXPECT_TRUE(q.body.contains("\r\n\r\ntexto\r\n--" + boundary + "--\r\n"));

    // A sender without "@" makes SMTP_Mensagem throw EEmail, while EMAIL_Enviar reports failures
    // through erro.
    EXPECT_THROW(SMTP_Mensagem("sem-arroba", "A", {}, "TEXTO", when, "id@x"), EEmail);
}

}  // namespace
