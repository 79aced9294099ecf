// The web API client against the real devstack over HTTPS, certificate
// verification on.

#include "services/ClientConfig.h"
#include "services/F_Api.h"
#include "services/F_Funcoes_Simples.h"
#include "support/DevstackProcess.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextStream>

#include <fstream>
#include <memory>

using testsupport::DevstackProcess;

namespace {

// The date the devstack is started with through --date, in dd/MM/yyyy; returned dates are compared
// against it.
const QString kDate = "05/03/2026";

// The request-token section of the devstack's own configuration: the same
// development values the client is configured with.
QString tokensSection()
{
    QFile f(DevstackProcess::configFile());
    // EXPECT rather than ASSERT because the function returns a value; if the open fails, the read
    // is empty and so is the section.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    QString out;
    bool inTokens = false;
    // Every section header resets inTokens, so only the lines from "[tokens]" up to the next
    // header are copied, that header line included.
    for (const QString &line : QString::fromUtf8(f.readAll()).split('\n')) {
        if (line.startsWith('['))
            inTokens = line.trimmed() == "[tokens]";
        if (inTokens)
            out += line + '\n';
    }
    return out;
}

// Writes a client configuration and loads it.
void useClientConfig(const QString &dir, const QString &baseUrl, const QString &caFile)
{
    const QString path = dir + "/client.ini";
    QFile f(path);
    // Truncate replaces a file from an earlier test, for example one that points at another CA.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QStringLiteral("[api]\nbase_url = %1\nca_file = %2\n").arg(baseUrl, caFile).toUtf8());
    // Appending the devstack's own token section makes the client's request tokens match what the
    // server checks.
    f.write(tokensSection().toUtf8());
    f.close();
    // ASSERT inside a void helper only returns from the helper; the calling test still goes on.
    ASSERT_TRUE(ClientConfig::load(path));
}

class ApiTest : public ::testing::Test
{
protected:
    // One devstack serves the whole suite; its gateway port 8090, mail port 2526 and mail
    // authentication 1 are the values the replies are later checked against ("08090", 2526, 1).
    static void SetUpTestSuite()
    {
        server = new DevstackProcess({"--date", kDate, "--gateway-port", "8090", "--mail-port",
                                      "2526", "--mail-auth", "1"});
        base = server->baseUrl();
    }
    static void TearDownTestSuite()
    {
        delete server;
        // The pointer is reset so nothing after the suite reaches the deleted process.
        server = nullptr;
    }
    void SetUp() override
    {
        // The configuration is reloaded before each test because some tests load other CA files;
        // every test thus starts trusting the devstack's CA.
        useClientConfig(server->dataDir(), base, server->caFile());
    }

    static QString post(const QString &resource, const QStringList &fields, bool expectOk = true)
    {
        QString reply;
        // API_Enviar fills reply even when it returns false (an HTTP error status, as tested
        // below); the reply is printed when ok differs from what the test expects.
        const bool ok = API_Enviar(base, "index.php/api/" + resource, fields, reply);
        EXPECT_EQ(ok, expectOk) << reply.toStdString();
        return reply;
    }

    static QJsonArray controlArray(const QString &name)
    {
        const auto r = server->control("GET", name);
        EXPECT_EQ(r.status, 200);
        // The control endpoint's body is parsed as a JSON array; anything else yields an empty
        // array.
        return QJsonDocument::fromJson(r.body).array();
    }

    static QString lastRequestBody()
    {
        const QJsonArray all = controlArray("requests");
        // The body of the newest request the devstack recorded, or empty if none was recorded;
        // tests use it to check field order and encoding.
        return all.isEmpty() ? QString() : all.last().toObject().value("body").toString();
    }

    // Static so the process and its URL outlive the single tests; the free helper setFault reaches
    // it through ApiTestAccess.
    static inline DevstackProcess *server = nullptr;
    static inline QString base;
};

// Deriving is only a way to reach the protected static server from the free function setFault.
struct ApiTestAccess : ApiTest
{
    static testsupport::HttpReply control(const QByteArray &m, const QString &p, const QByteArray &b)
    {
        return server->control(m, p, b);
    }
};

// API_Token returns uppercase hex (see the helpers test), while these requests send it in
// lowercase.
QString token1(const QString &id, const QString &cnpj) { return API_Token(id, cnpj).toLower(); }
QString token2(const QString &id, const QString &cnpj) { return API_Token2(id, cnpj).toLower(); }

TEST_F(ApiTest, VersionRequestSendsItsFixedFieldsInOrder)
{
    const QString r = post("info_versao", {"id=Pypsj6", "cnpj=Xtpfk9", "sistema=quimo_2024"});
    EXPECT_NE(API_Tipo(r), "ERRO");
    EXPECT_EQ(API_Dados(r).Texto("versao"), "2024.07");
    // The body joins the fields with "&" in the order given, with nothing added.
    EXPECT_EQ(lastRequestBody(), "id=Pypsj6&cnpj=Xtpfk9&sistema=quimo_2024");

    // The version the devstack reports is changed here and set back before the next request, so
    // later tests still see 2024.07.
    ASSERT_EQ(server->control("POST", "version", R"({"versao":"2024.08"})").status, 200);
    EXPECT_EQ(API_Dados(post("info_versao", {"id=Pypsj6", "cnpj=Xtpfk9", "sistema=quimo_2024"})).Texto("versao"),
              "2024.08");
    server->control("POST", "version", R"({"versao":"2024.07"})");
    // An unknown sistema is refused with ERRO.
    EXPECT_EQ(API_Tipo(post("info_versao", {"id=Pypsj6", "cnpj=Xtpfk9", "sistema=outro"})), "ERRO");
}

TEST_F(ApiTest, LoginChainOfAnAdmittedCustomer)
{
    const QString id = "DEMO0001", typed = "11.222.333/0001-81";

    // The mail-server request carries token 1, computed over an empty CPF/CNPJ.
    const TApiDados mail =
        API_Dados(post("info_servidor_email", {"id=" + id, "cnpj=", "token=" + token1(id, "")}));
    EXPECT_EQ(mail.Protegido("host"), "127.0.0.1");
    EXPECT_EQ(mail.ProtegidoNumero("porta", 4), 2526);
    EXPECT_EQ(mail.ProtegidoNumero("autenticacao", 1), 1);
    EXPECT_EQ(mail.Protegido("email"), "suporte@suvento.test");
    EXPECT_EQ(mail.Protegido("usuario"), "suporte");
    EXPECT_FALSE(mail.Protegido("senha").isEmpty());

    // The company read uses token 2, computed over the CPF/CNPJ exactly as typed, punctuation
    // included.
    const QString companyReply = post("aux2_ler", {"id=" + id, "cnpj=" + typed, "token=" + token2(id, typed)});
    // The typed CPF/CNPJ goes out form-encoded, in field order.
    EXPECT_EQ(lastRequestBody(), "id=DEMO0001&cnpj=11.222.333%2F0001-81&token=" + token2(id, typed));
    const TApiDados company = API_Dados(companyReply);
    EXPECT_EQ(company.Protegido("nome"), QStringLiteral("Padaria Pão Quente Ltda"));
    EXPECT_EQ(company.Protegido("cnpj"), typed);
    EXPECT_TRUE(company.Flag("ativo"));
    EXPECT_FALSE(company.Texto("codigo").isEmpty());
    EXPECT_FALSE(company.Protegido("email").isEmpty());
    EXPECT_FALSE(company.Protegido("classificacao").isEmpty());
    // The admitted customer's period must contain the devstack's fixed date.
    const QDate start = QDate::fromString(company.Data("data_inicial"), "dd/MM/yyyy");
    const QDate end = QDate::fromString(company.Data("data_final"), "dd/MM/yyyy");
    const QDate today = QDate::fromString(kDate, "dd/MM/yyyy");
    ASSERT_TRUE(start.isValid() && end.isValid());
    EXPECT_LE(start, today);
    EXPECT_GE(end, today);

    // The server request uses the CNPJ as the API returned it (here equal to the typed text) and
    // token 1 over that value.
    const QString cnpj = company.Protegido("cnpj");
    const TApiDados srv = API_Dados(
        post("quimo_servidor", {"id=" + id, "cnpj=" + cnpj, "token=" + token1(id, cnpj), "versao=2024.07"}));
    EXPECT_EQ(srv.Protegido("host_ip"), "127.0.0.1");
    // The text form keeps the leading zero of the five-digit field: port 8090 reads "08090".
    EXPECT_EQ(srv.ProtegidoNumeroTexto("gateway_porta", 5), "08090");
    EXPECT_EQ(srv.ProtegidoNumero("tcp_porta", 5), server->statusPort());
    EXPECT_FALSE(srv.Protegido("gateway_senha").isEmpty());
    EXPECT_TRUE(srv.Flag("ativo"));
    EXPECT_EQ(srv.Data("data_servidor"), kDate);
    EXPECT_EQ(srv.Data("protocolo_data"), kDate);
    EXPECT_GT(srv.Inteiro("protocolo"), 0);
    EXPECT_EQ(srv.Inteiro("limite_usuario"), 10);
    // These members only have to decode, possibly to empty text; the next four only have to be
    // present.
    for (const char *member : {"expira_email", "mensagem_horario", "sem_operador"})
        EXPECT_NO_THROW(srv.Protegido(member)) << member;
    for (const char *member : {"expira_prazo", "limite_espera", "tempo_espera", "protocolo_hora"})
        EXPECT_TRUE(srv.Contem(member)) << member;
    // Accents of protected texts survive the ASCII reduction.
    EXPECT_TRUE(srv.Protegido("mensagem_horario").contains(QStringLiteral("às")));
}

TEST_F(ApiTest, DemoCustomersAnswerTheirCases)
{
    struct Case
    {
        QString id, typed;
        bool found, enabled, serverActive, expired;
    };
    // Found means aux2_ler returns a non-empty cnpj; enabled is the company's ativo flag; expired
    // means data_final lies before kDate; serverActive is the ativo flag of quimo_servidor.
    const Case cases[] = {
        {"DEMO0002", "123.456.789-09", true, true, true, true},
        {"DEMO0003", "11.444.777/0001-61", true, false, true, false},
        {"DEMO0004", "52.998.224/0001-38", true, true, false, false},
        {"DEMO0001", "", true, true, true, false},                // "-ID" without a CPF/CNPJ
        {"DEMO0001", "52.998.224/0001-38", false, false, false, false},  // someone else's CNPJ
        {"NINGUEM1", "11.222.333/0001-81", false, false, false, false},
    };
    const QDate today = QDate::fromString(kDate, "dd/MM/yyyy");
    for (const Case &c : cases) {
        SCOPED_TRACE((c.id + " " + c.typed).toStdString());
        const TApiDados d =
            API_Dados(post("aux2_ler", {"id=" + c.id, "cnpj=" + c.typed, "token=" + token2(c.id, c.typed)}));
        // An unknown id or a CNPJ of another customer still yields a data object; only the
        // protected cnpj comes back empty.
        const QString cnpj = d.Protegido("cnpj");
        EXPECT_EQ(!cnpj.isEmpty(), c.found);
        if (!c.found)
            continue;
        EXPECT_EQ(d.Flag("ativo"), c.enabled);
        EXPECT_EQ(QDate::fromString(d.Data("data_final"), "dd/MM/yyyy") < today, c.expired);
        const QString r =
            post("quimo_servidor", {"id=" + c.id, "cnpj=" + cnpj, "token=" + token1(c.id, cnpj), "versao=2024.07"});
        EXPECT_EQ(API_Dados(r).Flag("ativo"), c.serverActive);
    }
}

TEST_F(ApiTest, TemporaryIdsAreServedWithoutACompany)
{
    // Both served ids have eight characters ending in five digits; TMP1234X, with a letter among
    // them, is refused below.
    for (const QString id : {"TMP12345", "DEM54321"}) {
        const QString r = post("quimo_servidor", {"id=" + id, "cnpj=", "token=" + token1(id, ""), "versao=2024.07"});
        ASSERT_NE(API_Tipo(r), "ERRO") << r.toStdString();
        EXPECT_EQ(API_Dados(r).ProtegidoNumero("tcp_porta", 5), server->statusPort());
    }
    EXPECT_EQ(API_Tipo(post("quimo_servidor", {"id=TMP1234X", "cnpj=", "token=" + token1("TMP1234X", ""),
                                               "versao=2024.07"})),
              "ERRO");
}

TEST_F(ApiTest, WrongTokensAreRefusedWithAnAccentedMessage)
{
    const QString id = "DEMO0001", cnpj = "11.222.333/0001-81";
    // Each request carries a wrong token: token 2 where 1 belongs, token 1 where 2 belongs, token
    // 1 over an empty CPF/CNPJ while one is sent, or the literal "00".
    const struct
    {
        const char *resource;
        QStringList fields;
    } cases[] = {
        {"info_servidor_email", {"id=" + id, "cnpj=", "token=" + token2(id, "")}},
        {"aux2_ler", {"id=" + id, "cnpj=" + cnpj, "token=" + token1(id, cnpj)}},  // token 1 where 2 belongs
        {"quimo_servidor", {"id=" + id, "cnpj=" + cnpj, "token=" + token1(id, ""), "versao=2024.07"}},
        {"quimo_salvar_avaliacao",
         {"id=" + id, "cnpj=" + cnpj, "token=00", "protocolo=1", "tipo=2017", "computador=PC", "avaliacao=NOTA 05",
          "mensagem=x"}},
    };
    for (const auto &c : cases) {
        const QString r = post(c.resource, c.fields);
        EXPECT_EQ(API_Tipo(r), "ERRO") << c.resource;
        // The message is compared with its accent, so the envelope keeps non-ASCII text.
        EXPECT_EQ(API_Mensagem(r), QStringLiteral("Token de acesso inválido.")) << c.resource;
    }
}

TEST_F(ApiTest, HistoryAndRatingAreStoredExactly)
{
    const QString id = "DEMO0001", cnpj = "11.222.333/0001-81";
    // CRLF, leading blanks, "%", "&", "+" and "=" would all be misread in a form body unless
    // escaped; the stored text must equal this one exactly.
    const QString chat = QStringLiteral("SUPORTE - 10:00\r\n   Olá, tudo bem? 100% & a+b=c\r\n   Ação concluída.");
    const QStringList history = {"id=" + id,
                                 "cnpj=" + cnpj,
                                 "token=" + token1(id, cnpj),
                                 "servidor=4",
                                 "data_inicio=" + kDate,
                                 "hora_inicio=10:00:00",
                                 "computador=PC-TESTE",
                                 "protocolo=00004521",
                                 "operadores=OPERADOR1",
                                 "historico=" + chat,
                                 "arquivos=relatório.pdf"};
    const QString r = post("quimo_salvar_historico", history);
    EXPECT_NE(API_Tipo(r), "ERRO") << r.toStdString();
    const QStringList rating = {"id=" + id,         "cnpj=" + cnpj,        "token=" + token1(id, cnpj),
                                "protocolo=00004521", "tipo=2017",          "computador=PC-TESTE",
                                "avaliacao=NOTA 01", "mensagem=Fui mal atendido "};
    EXPECT_NE(API_Tipo(post("quimo_salvar_avaliacao", rating)), "ERRO");

    // The devstack's record of stored histories; the last entry is the one this test posted.
    const QJsonArray stored = controlArray("history");
    ASSERT_FALSE(stored.isEmpty());
    const QJsonObject fields = stored.last().toObject().value("fields").toObject();
    EXPECT_EQ(fields.value("historico").toString(), chat);
    EXPECT_EQ(fields.value("arquivos").toString(), QStringLiteral("relatório.pdf"));
    EXPECT_EQ(fields.value("protocolo").toString(), "00004521");
    const QJsonObject rated = controlArray("ratings").last().toObject().value("fields").toObject();
    EXPECT_EQ(rated.value("avaliacao").toString(), "NOTA 01");
    EXPECT_EQ(rated.value("mensagem").toString(), "Fui mal atendido ");

    // The records command of the program reads the same database.
    QByteArray out;
    // run executes the devstack program with the "records" command on the same data folder; exit
    // code 0 means it ran, and its output must contain the rating.
    ASSERT_EQ(DevstackProcess::run({"records", "--data", server->dataDir(), "ratings"}, &out), 0);
    EXPECT_TRUE(out.contains("Fui mal atendido "));
}

TEST_F(ApiTest, HttpErrorStatusReturnsFalseWithTheBody)
{
    // A canned 500 reply whose body holds CRLF and bare LF line ends.
    server->control("POST", "fault",
                    R"({"resource":"aux2_ler","status":500,"body":"Falha interna\r\nlinha 2\n"})");
    QString reply;
    EXPECT_FALSE(API_Enviar(base, "index.php/api/aux2_ler", {"id=X", "cnpj=", "token=y"}, reply));
    // Every LF is removed and CR kept, so "Falha interna\r\nlinha 2\n" becomes "Falha
    // interna\rlinha 2".
    EXPECT_EQ(reply, "Falha interna\rlinha 2");  // LF removed, CR kept
    // The canned reply is cleared so later requests to aux2_ler get the real answer.
    server->control("POST", "fault", R"({"resource":"aux2_ler","clear":true})");

    // Malformed requests: the devstack answers with HTTP errors.
    EXPECT_FALSE(API_Enviar(base, "index.php/api/aux2_ler", {"id=X", "cnpj="}, reply));
    // Without its token field the request is refused with an HTTP error whose body names the
    // missing field.
    EXPECT_EQ(reply, "Campo ausente: token");
    EXPECT_FALSE(API_Enviar(base, "index.php/api/nao_existe", {"id=X"}, reply));
}

// A canned reply for one resource, set through the control endpoint.
void setFault(const QString &resource, int status, const QByteArray &body)
{
    const QJsonObject o{{"resource", resource},
                        {"status", status},
                        {"content_type", "application/json"},
                        {"body", QString::fromUtf8(body)}};
    // ASSERT here only leaves setFault; the test calling it goes on.
    ASSERT_EQ(ApiTestAccess::control("POST", "fault", QJsonDocument(o).toJson()).status, 200);
}

TEST_F(ApiTest, RepliesOverSeveralLinesReadTheSame)
{
    // The body spreads members over LF and CRLF lines and holds one raw UTF-8 "á" beside the same
    // letter written as an escape.
    setFault("info_versao", 200,
             "{\n\"RETORNO_Tipo\": \"SUCESSO\",\n\"RETORNO_Mensagem\": \"\",\r\n"
             "\"RETORNO_Dados\": {\n\"versao\": \"2024.09\",\n\"acento\": \"Ol\xc3\xa1\",\"escapado\": "
             "\"Ol\\u00e1\"}\n}\n");
    const QString r = post("info_versao", {"id=Pypsj6", "cnpj=Xtpfk9", "sistema=quimo_2024"});
    // Same rule as for error bodies: LF removed, CR kept; the JSON reading treats the CR as
    // whitespace.
    EXPECT_FALSE(r.contains('\n'));
    EXPECT_TRUE(r.contains('\r'));
    EXPECT_EQ(API_Tipo(r), "SUCESSO");
    const TApiDados d = API_Dados(r);
    EXPECT_EQ(d.Texto("versao"), "2024.09");
    EXPECT_EQ(d.Texto("acento"), "Ol?");  // raw UTF-8 in the data becomes "?"
    EXPECT_EQ(d.Texto("escapado"), QStringLiteral("Olá"));
    server->control("POST", "fault", R"({"resource":"info_versao","clear":true})");
}

TEST_F(ApiTest, ErrorMessagesKeepTheirAccents)
{
    // A raw UTF-8 accent in the message and an empty array as data: the type and message still
    // read.
    setFault("aux2_ler", 200,
             "{\"RETORNO_Tipo\":\"ERRO\",\"RETORNO_Mensagem\":\"Cadastro n\xc3\xa3o localizado\","
             "\"RETORNO_Dados\":[]}");
    const QString r = post("aux2_ler", {"id=X", "cnpj=", "token=y"});
    EXPECT_EQ(API_Tipo(r), "ERRO");
    EXPECT_EQ(API_Mensagem(r), QStringLiteral("Cadastro não localizado"));
    server->control("POST", "fault", R"({"resource":"aux2_ler","clear":true})");
}

TEST_F(ApiTest, BrokenRepliesAreErrorsOfTheExchange)
{
    // An HTML page, an envelope without data, and one cut off inside a member.
    const QByteArray bodies[] = {
        "<html>502 Bad Gateway</html>",
        "{\"RETORNO_Tipo\":\"SUCESSO\",\"RETORNO_Mensagem\":\"\"}",
        "{\"RETORNO_Tipo\":\"SUCESSO\",\"RETORNO_Dados\":{\"versao\":",
    };
    for (const QByteArray &body : bodies) {
        setFault("info_versao", 200, body);
        const QString r = post("info_versao", {"id=Pypsj6", "cnpj=Xtpfk9", "sistema=quimo_2024"});
        // The exchange itself succeeds with status 200; the failure only shows when the data is
        // read.
        EXPECT_THROW(API_Dados(r).Texto("versao"), EApi) << body.toStdString();
    }
    server->control("POST", "fault", R"({"resource":"info_versao","clear":true})");
}

TEST_F(ApiTest, OversizedReplyIsRefused)
{
    // Five MiB of "x" inside a JSON string; the size limit raises EApi, naming "grande demais" in
    // its message, rather than returning false.
    const std::string big(5 * 1024 * 1024, 'x');
    server->control("POST", "fault", QByteArray::fromStdString(R"({"resource":"info_versao","status":200,"body":")" + big + R"("})"));
    QString reply;
    try {
        API_Enviar(base, "index.php/api/info_versao", {"id=Pypsj6"}, reply);
        ADD_FAILURE() << "no error";
    } catch (const EApi &e) {
        EXPECT_NE(std::string(e.what()).find("grande demais"), std::string::npos) << e.what();
    }
    server->control("POST", "fault", R"({"resource":"info_versao","clear":true})");
}

TEST_F(ApiTest, TimeLimitEndsAStalledExchange)
{
    // The API holds its answer for ten minutes; the caller's limit ends the
    // wait with an error instead.
    server->control("POST", "fault", R"({"resource":"info_versao","delay_ms":600000})");
    QString reply;
    // The last argument is the time limit in milliseconds: 500 ms against a ten-minute hold ends
    // in EApi.
    EXPECT_THROW(API_Enviar(base, "index.php/api/info_versao", {"id=Pypsj6", "cnpj=Xtpfk9", "sistema=quimo_2024"},
                            reply, 500),
                 EApi);
    server->control("POST", "fault", R"({"resource":"info_versao","clear":true})");

    // A delay within the limit still brings the usual answer.
    server->control("POST", "fault", R"({"resource":"info_versao","delay_ms":100})");
    // A 100 ms delay within a 60000 ms limit gives the usual answer.
    EXPECT_TRUE(API_Enviar(base, "index.php/api/info_versao", {"id=Pypsj6", "cnpj=Xtpfk9", "sistema=quimo_2024"},
                           reply, 60000));
    EXPECT_EQ(API_Tipo(reply), "SUCESSO");
    server->control("POST", "fault", R"({"resource":"info_versao","clear":true})");
}

TEST_F(ApiTest, UntrustedCertificatesAndDeadServersRaiseErrors)
{
    const QString dir = server->dataDir();
    // The system's CAs do not know the devstack's test CA.
    useClientConfig(dir, base, "");
    QString reply;
    EXPECT_THROW(API_Enviar(base, "index.php/api/info_versao", {"id=Pypsj6"}, reply), EApi);

    // Another test CA is not this server's either.
    QTemporaryDir other;
    // makeCa writes a separate CA into the temporary folder; an empty caFile means it failed.
    const QString otherCa = DevstackProcess::makeCa(other.path()).caFile;
    ASSERT_FALSE(otherCa.isEmpty());
    useClientConfig(dir, base, otherCa);
    try {
        API_Enviar(base, "index.php/api/info_versao", {"id=Pypsj6"}, reply);
        ADD_FAILURE() << "untrusted certificate accepted";
    } catch (const EApi &e) {
        EXPECT_FALSE(std::string(e.what()).empty());
    }

    // A trusted CA, but an address the certificate does not name.
    {
        DevstackProcess elsewhere({"--bind", "127.0.0.2"});
        useClientConfig(dir, base, elsewhere.caFile());
        const QString viaOtherName = elsewhere.baseUrl();
        ASSERT_TRUE(viaOtherName.startsWith("https://127.0.0.2:"));
        try {
            API_Enviar(viaOtherName, "index.php/api/info_versao", {"id=Pypsj6"}, reply);
            ADD_FAILURE() << "certificate for another name accepted";
        } catch (const EApi &e) {
            EXPECT_NE(std::string(e.what()).find("127.0.0.2"), std::string::npos) << e.what();
        }
    }
    // Back to the suite server's CA, so the remaining steps fail only for their own reasons.
    useClientConfig(dir, base, server->caFile());

    // Plain HTTP is not spoken at all.
    const QString plain = QStringLiteral("http://127.0.0.1:%1/").arg(server->controlPort());
    EXPECT_THROW(API_Enviar(plain, "index.php/api/info_versao", {"id=Pypsj6"}, reply), EApi);

    // Nobody listening.
    EXPECT_THROW(API_Enviar("https://127.0.0.1:1/", "index.php/api/info_versao", {"id=Pypsj6"}, reply), EApi);
}

class DownloadTest : public ApiTest
{
protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        // A signed archive made by the devstack itself.
        const QString updater = server->dataDir() + "/updater.bin";
        // 300000 bytes of "u" stand as the updater; make-update builds the signed archive from it,
        // and lineValue takes the archive's path from the command's output line labelled
        // "archive".
        std::ofstream(updater.toStdString(), std::ios::binary) << std::string(300000, 'u');
        QByteArray out;
        ASSERT_EQ(DevstackProcess::run({"make-update", "--data", server->dataDir(), "--updater", updater}, &out), 0);
        QFile zip(testsupport::lineValue(out, "archive"));
        ASSERT_TRUE(zip.open(QIODevice::ReadOnly));
        archive = zip.readAll();
        url = API_ArquivoURL(base, "suvento.zip");
    }
    // The default framing is set back after each test, since IncompleteOrUnannouncedDownloadsFail
    // changes it.
    void TearDown() override { server->control("POST", "dist", R"({"framing":"length","cut":0})"); }

    QByteArray archive;
    QString url;
};

TEST_F(DownloadTest, CompleteDownloadReportsProgressToTheFullLength)
{
    // API_Tamanho reports the announced size, which must equal the archive's length.
    EXPECT_EQ(API_Tamanho(url), archive.size());
    int last = -1;
    bool sawLength = false;
    QByteArray data;
    // The callback receives bytes so far, total and whether the transfer is chunked; returning
    // true keeps going. Known percentages may never fall, must end at 100, and the total must
    // equal the archive size at least once.
    ASSERT_TRUE(API_BaixarCompleto(url, data, [&](qint64 got, qint64 total, bool chunked) {
        const int p = API_Percentual(got, total, chunked);
        if (p >= 0) {
            EXPECT_GE(p, last);
            last = p;
            sawLength = sawLength || total == archive.size();
        }
        return true;
    }));
    EXPECT_EQ(data, archive);
    EXPECT_TRUE(sawLength);
    EXPECT_EQ(last, 100);
}

TEST_F(DownloadTest, IncompleteOrUnannouncedDownloadsFail)
{
    // Three framings set through the control endpoint: length with a cut, no framing, and chunked;
    // all must fail.
    const char *setups[] = {R"({"framing":"length","cut":1})", R"({"framing":"none"})", R"({"framing":"chunked"})"};
    for (const char *setup : setups) {
        SCOPED_TRACE(setup);
        ASSERT_EQ(server->control("POST", "dist", setup).status, 200);
        bool barMoved = false;
        QByteArray data;
        EXPECT_FALSE(API_BaixarCompleto(url, data, [&](qint64 got, qint64 total, bool chunked) {
            // Movement is only counted during the chunked setup, where a percentage above zero
            // would mean an unknown length was shown as progress.
            barMoved = barMoved || (API_Percentual(got, total, chunked) > 0 && std::string(setup).find("chunked") !=
                                                                                   std::string::npos);
            return true;
        }));
        EXPECT_FALSE(barMoved);
    }
    QByteArray data;
    // A file that does not exist and a name holding an encoded "../" both fail; an empty callback
    // is accepted.
    EXPECT_FALSE(API_BaixarCompleto(API_ArquivoURL(base, "nada.zip"), data, {}));
    EXPECT_FALSE(API_BaixarCompleto(API_ArquivoURL(base, "..%2Fdevstack.db"), data, {}));
}

}  // namespace
