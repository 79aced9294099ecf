// The mail sender against a real SMTP server (aiosmtpd), with and without
// STARTTLS and sign-in; the received bytes are checked as they arrived.

#include "services/ClientConfig.h"
#include "services/F_Email_Simples.h"
#include "tools/devstack/DevstackProcess.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <QRegularExpression>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

const QString kFrom = "suporte@suvento.test";
const char *kPassword = "s3nh@-Secreta";

// One aiosmtpd server on a free loopback port.
class SmtpServer
{
public:
    explicit SmtpServer(std::vector<std::string> extra = {})
    {
        m_out = devstack_test::makeTempDir("smtp");
        std::vector<std::string> args = {"/usr/bin/python3", "-W", "ignore", SUVENTO_SOURCE_DIR "/tests/services/mail/smtp_server.py",
                                         "--out", m_out};
        args.insert(args.end(), extra.begin(), extra.end());
        int outPipe[2], inPipe[2];
        if (pipe(outPipe) != 0 || pipe(inPipe) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
        posix_spawn_file_actions_addclose(&fa, outPipe[0]);
        posix_spawn_file_actions_addclose(&fa, inPipe[1]);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(outPipe[1]);
        close(inPipe[0]);
        m_stdin = inPipe[1];
        if (rc != 0)
            throw std::runtime_error("cannot start the SMTP server");
        std::string text;
        char buf[256];
        while (text.find("ready\n") == std::string::npos) {
            pollfd p{outPipe[0], POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0)
                throw std::runtime_error("SMTP server did not start: " + text);
            const ssize_t n = read(outPipe[0], buf, sizeof buf);
            if (n <= 0)
                throw std::runtime_error("SMTP server ended: " + text);
            text.append(buf, size_t(n));
        }
        close(outPipe[0]);
        m_port = std::stoi(devstack_test::lineValue(text, "port"));
    }
    ~SmtpServer()
    {
        close(m_stdin);
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        std::error_code ec;
        std::filesystem::remove_all(m_out, ec);
    }

    int port() const { return m_port; }

    QByteArray message(int n) const
    {
        QFile f(QString::fromStdString(m_out + "/msg-" + std::to_string(n) + ".eml"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QJsonObject meta(int n) const
    {
        QFile f(QString::fromStdString(m_out + "/msg-" + std::to_string(n) + ".json"));
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
    }
    int count() const
    {
        int n = 0;
        while (std::filesystem::exists(m_out + "/msg-" + std::to_string(n + 1) + ".eml"))
            ++n;
        return n;
    }

private:
    std::string m_out;
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_port = 0;
};

struct Parsed
{
    QMap<QByteArray, QByteArray> headers;
    QByteArray body;
};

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
    p.body = raw.mid(end + 4);
    return p;
}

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
    static void SetUpTestSuite()
    {
        caDir = devstack_test::makeTempDir("mailca");
        std::string out;
        ASSERT_EQ(devstack_test::runProgram({devstack_test::devstackProgram(), "ca", "--data", caDir}, &out), 0);
        caFile = devstack_test::lineValue(out, "ca-file");
        serverCert = devstack_test::lineValue(out, "server-cert");
        serverKey = devstack_test::lineValue(out, "server-key");
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(caDir); }

    void useMailCa(const std::string &ca)
    {
        const std::string path = caDir + "/client.ini";
        std::ofstream(path) << "[mail]\nca_file = " << ca << "\n";
        ASSERT_TRUE(ClientConfig::load(QString::fromStdString(path)));
    }
    void SetUp() override { useMailCa(caFile); }

    static inline std::string caDir, caFile, serverCert, serverKey;
};

TEST_F(MailTest, PlainServerGetsTheLinesAsTyped)
{
    SmtpServer smtp;
    EMAIL_Configurar(config(smtp.port()));
    QString erro;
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
    EXPECT_TRUE(QRegularExpression("^<[0-9a-f-]{36}@suvento\\.test>$")
                    .match(QString::fromLatin1(m.headers.value("message-id")))
                    .hasMatch())
        << m.headers.value("message-id").toStdString();
    const QDateTime date = QDateTime::fromString(QString::fromLatin1(m.headers.value("date")), Qt::RFC2822Date);
    ASSERT_TRUE(date.isValid()) << m.headers.value("date").toStdString();
    EXPECT_GE(date, before);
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
        const Parsed m = parse(smtp.message(++n));
        EXPECT_EQ(m.body, c.body);
        EXPECT_EQ(m.headers.value("content-type"), c.contentType);
        EXPECT_EQ(m.headers.value("subject"), "=?ISO-8859-1?B?" + QByteArray("Renova\xe7\xe3o").toBase64() + "?=");
    }
}

TEST_F(MailTest, StartTlsWhenOfferedWithVerifiedCertificate)
{
    SmtpServer smtp({"--cert", serverCert, "--key", serverKey});
    QString erro;
    ASSERT_TRUE(EMAIL_Enviar(config(smtp.port()), "Assunto", "linha", "TEXTO", erro)) << erro.toStdString();
    EXPECT_TRUE(smtp.meta(1).value("tls").toBool());
    EXPECT_EQ(parse(smtp.message(1)).body, QByteArray("linha\r\n"));

    // A certificate the client cannot verify stops the send.
    useMailCa("");
    EXPECT_FALSE(EMAIL_Enviar(config(smtp.port()), "Assunto", "linha", "TEXTO", erro));
    EXPECT_FALSE(erro.isEmpty());
    EXPECT_EQ(smtp.count(), 1);
}

TEST_F(MailTest, SignInOnlyWithAuthOne)
{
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
    EXPECT_EQ(smtp.count(), 1);
}

TEST_F(MailTest, SignInWithoutTlsWhenTheServerOffersNone)
{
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
    bad.FMailFrom = "a@b.test\r\nBcc: outro@x.test";
    EXPECT_FALSE(EMAIL_Enviar(bad, "Assunto", "x", "TEXTO", erro));
    EXPECT_TRUE(erro.contains("inválido")) << erro.toStdString();
}

TEST(MailMessage, LinesThatCannotTravelRawAreQuotedPrintable)
{
    const QDateTime when = QDateTime::fromString("2026-03-05T10:20:30Z", Qt::ISODate);
    const QString longLine(1200, 'a');
    const QByteArray m =
        SMTP_Mensagem(kFrom, "Assunto", {"curta", longLine, QStringLiteral("com\nquebra")}, "TEXTO", when, "id@x");
    const Parsed p = parse(m);
    EXPECT_EQ(p.headers.value("content-transfer-encoding"), "quoted-printable");
    for (const QByteArray &line : p.body.split('\n'))
        EXPECT_LE(line.size(), 77);
    EXPECT_TRUE(p.body.contains("com=0Aquebra"));

    const QByteArray mp = SMTP_Mensagem(kFrom, "Assunto", {"texto"}, "MULTIPART", when, "id@x");
    const Parsed q = parse(mp);
    const QByteArray ct = q.headers.value("content-type");
    ASSERT_TRUE(ct.startsWith("multipart/mixed; boundary=\"")) << ct.toStdString();
    const QByteArray boundary = ct.mid(ct.indexOf('"') + 1).chopped(1);
    EXPECT_TRUE(q.body.startsWith("--" + boundary + "\r\n"));
    EXPECT_TRUE(q.body.contains("\r\n\r\ntexto\r\n--" + boundary + "--\r\n"));

    EXPECT_THROW(SMTP_Mensagem("sem-arroba", "A", {}, "TEXTO", when, "id@x"), EEmail);
}

}  // namespace
