// suvento-devstack as a program: its commands, the status server's lines
// under control-endpoint changes, malformed requests, the test CA and the
// signed update archives.

#include "support/DevstackProcess.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <curl/curl.h>

#include <openssl/evp.h>
#include <zip.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using testsupport::DevstackProcess;

namespace {

// The same libcurl write callback: it appends each chunk to the std::string passed as user data
// and reports every byte as taken.
size_t appendTo(char *p, size_t s, size_t n, void *u)
{
    static_cast<std::string *>(u)->append(p, s * n);
    return s * n;
}

// A blocking line client for the status server.
class LineClient
{
public:
    // Connects to the loopback address. The 10-second receive timeout makes a silent server end
    // readLine with "<closed>" instead of hanging the test.
    explicit LineClient(int port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("connect failed");
        timeval tv{10, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~LineClient() { close(m_fd); }

    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. ASSERT_EQ is
    // allowed here only because the function returns void.
    void sendRaw(const std::string &bytes) { ASSERT_EQ(send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }

    // The next line without its CR LF; "<closed>" when the server hung up.
    std::string readLine()
    {
        // Lines are split only at CR LF, and bytes after the first line stay in m_buffer for the
        // next call. A timeout and a hang-up both return "<closed>".
        for (;;) {
            const size_t nl = m_buffer.find("\r\n");
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 2);
                return line;
            }
            char buf[1024];
            const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0)
                return "<closed>";
            m_buffer.append(buf, size_t(n));
        }
    }

    std::string ask(const std::string &line)
    {
        sendRaw(line + "\r\n");
        return readLine();
    }

private:
    int m_fd = -1;
    std::string m_buffer;
};

// Each command's help text must exit with 0 and show the usage line. Port 70000 is past the 65535
// limit checked by toInt, so usageError exits with 2.
TEST(DevstackProgram, EveryCommandHasHelp)
{
    const QStringList commands[] = {{"--help"}, {"serve", "--help"}, {"make-update", "--help"}, {"records", "--help"},
                                    {"ca", "--help"},   {"public-key", "--help"}, {"keygen", "--help"}};
    for (const QStringList &args : commands) {
        QByteArray out;
        EXPECT_EQ(DevstackProcess::run(args, &out), 0) << args[0].toStdString();
        EXPECT_TRUE(out.contains("Usage: suvento-devstack")) << args[0].toStdString();
    }
    EXPECT_EQ(DevstackProcess::run({"serve", "--api-port", "70000"}), 2);
}

// No command is given, so the program defaults to serve. Binding the API port that first already
// holds throws inside serve, which returns 1.
TEST(DevstackProgram, BusyPortIsAnError)
{
    DevstackProcess first;
    QTemporaryDir dir;
    EXPECT_EQ(DevstackProcess::run({"--data", dir.path(), "--api-port", QString::number(first.apiPort()),
                                    "--status-port", "0", "--control-port", "0"}),
              1);
}

TEST(StatusServer, AnswersFollowTheControlEndpointWhileConnected)
{
    DevstackProcess ds;
    LineClient c(ds.statusPort());
    EXPECT_EQ(c.ask("NO_AR"), "OK");
    // With no --users-online and no --closed, STATUS reports 0 users and open 1; after the control
    // change it reports 3 and 0.
    EXPECT_EQ(c.ask("STATUS"), "OK|0|1");
    ASSERT_EQ(ds.control("POST", "status", R"({"open":false,"online":3})").status, 200);
    EXPECT_EQ(c.ask("STATUS"), "OK|3|0");

    EXPECT_EQ(c.ask("INFO|DEMO0001|PC-UM|"), "OK|FILA=1|ENCERRAR=0|DESKTOP=NAO|ATENDIDOPOR=|");
    // A second connection registering another id gets the next FILA value.
    LineClient other(ds.statusPort());
    EXPECT_EQ(other.ask("INFO|TMP12345|PC-DOIS|"), "OK|FILA=2|ENCERRAR=0|DESKTOP=NAO|ATENDIDOPOR=|");

    ds.control("POST", "queue", R"({"id":"DEMO0001","position":0})");
    ds.control("POST", "attended", R"({"id":"DEMO0001","by":"OPERADOR1"})");
    ds.control("POST", "desktop", R"({"id":"DEMO0001"})");
    // After the three control posts, the same INFO request shows FILA=0, DESKTOP=TALVEZ and the
    // operator's name.
    EXPECT_EQ(c.ask("INFO|DEMO0001|PC-UM|"), "OK|FILA=0|ENCERRAR=0|DESKTOP=TALVEZ|ATENDIDOPOR=OPERADOR1|");

    const std::string command = "COMANDO=DESKTOP_NEGADO|ID=DEMO0001|NOME=Padaria|COMPUTADOR=PC-UM|OPERADOR=|";
    EXPECT_EQ(c.ask(command), "OK");
    ds.control("POST", "end", R"({"id":"DEMO0001"})");
    // A bare LF ends a line too.
    c.sendRaw("INFO|DEMO0001|PC-UM|\n");
    // The request ended with a bare LF, but the reply still ends with CR LF, which is what
    // readLine needs to return it.
    EXPECT_EQ(c.readLine(), "OK|FILA=0|ENCERRAR=1|DESKTOP=NEGADO|ATENDIDOPOR=OPERADOR1|");
    EXPECT_EQ(c.ask("HELLO"), "ERRO|comando desconhecido|");

    // The control endpoint records the COMANDO line exactly as sent, once. The client list keeps
    // registration order, so PC-DOIS comes second.
    const auto commands = QJsonDocument::fromJson(ds.control("GET", "commands").body).array();
    ASSERT_EQ(commands.size(), 1);
    EXPECT_EQ(commands[0].toString().toStdString(), command);
    const auto clients = QJsonDocument::fromJson(ds.control("GET", "clients").body).array();
    ASSERT_EQ(clients.size(), 2);
    EXPECT_EQ(clients[1].toObject().value("computer").toString(), "PC-DOIS");
}

TEST(StatusServer, OverlongLineEndsTheConnection)
{
    DevstackProcess ds;
    LineClient c(ds.statusPort());
    // 70 KiB with no line end must make the server drop this connection, and a new connection must
    // still be answered.
    c.sendRaw(std::string(70 * 1024, 'A'));
    EXPECT_EQ(c.readLine(), "<closed>");
    LineClient again(ds.statusPort());  // the server itself goes on
    EXPECT_EQ(again.ask("NO_AR"), "OK");
}

// A raw exchange with a plain HTTP listener.
std::string rawHttp(int port, const std::string &request)
{
    // Collects every line until the server closes or the receive timeout fires. Each CR LF is
    // replaced by a single LF.
    LineClient c(port);
    c.sendRaw(request);
    std::string all, line;
    while ((line = c.readLine()) != "<closed>")
        all += line + "\n";
    return all;
}

TEST(Devstack, MalformedRequestsGetHttpErrors)
{
    DevstackProcess ds;
    // Only the first 12 characters, the protocol and the status code, are compared.
    EXPECT_EQ(rawHttp(ds.controlPort(), "HELLO THERE\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
    EXPECT_EQ(rawHttp(ds.controlPort(), "GET /x HTTP/1.1\r\nContent-Length: zz\r\n\r\n").substr(0, 12), "HTTP/1.1 400");

    struct Case
    {
        const char *method;
        const char *path;
        const char *contentType;
        const char *body;
        long status;
    };
    // Each case goes to the HTTPS web API and is verified against the test CA; the status code is
    // the only thing checked.
    const Case cases[] = {
        {"GET", "/index.php/api/info_versao", nullptr, "", 405},
        {"POST", "/index.php/api/info_versao", "application/json", "{}", 415},
        {"POST", "/index.php/api/info_versao", "application/x-www-form-urlencoded", "id=%zz", 400},
        {"POST", "/index.php/api/info_versao", "application/x-www-form-urlencoded", "id=Pypsj6", 400},
        {"POST", "/index.php/api/outra_coisa", "application/x-www-form-urlencoded", "id=1", 404},
        {"POST", "/qualquer", "application/x-www-form-urlencoded", "", 404},
        {"DELETE", "/dist/arquivo/suvento.zip", nullptr, "", 405},
        {"GET", "/dist/arquivo/..%2Fdevstack.db", nullptr, "", 404},
        {"GET", "/dist/arquivo/.hidden", nullptr, "", 404},
    };
    const std::string ca = ds.caFile().toStdString();
    for (const Case &k : cases) {
        CURL *c = curl_easy_init();
        // baseUrl ends in "/", and chopped(1) removes it so that the paths, which start with "/",
        // join cleanly.
        const std::string url = ds.baseUrl().chopped(1).toStdString() + k.path;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, k.method);
        std::string body;
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendTo);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        curl_slist *h = nullptr;
        // A body is sent only when a content type is given. CURLOPT_CUSTOMREQUEST still sets the
        // method actually used.
        if (k.contentType) {
            h = curl_slist_append(h, (std::string("Content-Type: ") + k.contentType).c_str());
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, k.body);
        }
        EXPECT_EQ(curl_easy_perform(c), CURLE_OK) << k.path;
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        EXPECT_EQ(status, k.status) << k.method << " " << k.path << " " << k.body << ": " << body;
        curl_slist_free_all(h);
        curl_easy_cleanup(c);
    }

    // Each control body is invalid in its own way, and all of them must be rejected with 400.
    const std::pair<const char *, const char *> badControl[] = {
        {"date", R"({"date":"32/13/2026"})"},
        {"mail", R"({"port":10000})"},
        {"queue", R"({"position":3})"},
        {"status", "not json"},
        {"dist", R"({"framing":"sometimes"})"},
        {"fault", R"({"resource":"aux2_ler","status":42})"},
    };
    for (const auto &[name, body] : badControl)
        EXPECT_EQ(ds.control("POST", name, QByteArray(body)).status, 400) << name << " " << body;
}

std::string readText(const std::string &path)
{
    // A file that cannot be opened gives an empty string.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(Devstack, TestCaIsMadeOnceAndServesBothNames)
{
    QTemporaryDir tmp;
    const std::string dir = tmp.path().toStdString();
    std::string firstCa;
    for (int round = 0; round < 2; ++round) {
        // Both rounds use the same data folder. The first round creates the CA and the second must
        // find the same certificate unchanged.
        DevstackProcess ds({}, tmp.path());
        const std::string ca = readText(ds.caFile().toStdString());
        ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
        if (round == 0)
            firstCa = ca;
        else
            EXPECT_EQ(ca, firstCa);  // kept across restarts
        // The CA key must grant no permission to group or others.
        EXPECT_EQ(std::filesystem::status(dir + "/tls/ca.key").permissions() &
                      (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                  std::filesystem::perms::none);
        // libcurl verifies the peer and the host name by default, so success for both names shows
        // that the server certificate covers both.
        for (const std::string host : {"127.0.0.1", "localhost"}) {
            CURL *c = curl_easy_init();
            const std::string url = "https://" + host + ":" + std::to_string(ds.apiPort()) + "/";
            curl_easy_setopt(c, CURLOPT_URL, url.c_str());
            curl_easy_setopt(c, CURLOPT_CAINFO, ds.caFile().toStdString().c_str());
            std::string body;
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendTo);
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
            EXPECT_EQ(curl_easy_perform(c), CURLE_OK) << host;
            curl_easy_cleanup(c);
        }
    }
}

bool verifyEd25519(const QByteArray &publicKey, const std::string &data, const std::string &sig)
{
    // Takes the 32 raw bytes of an Ed25519 public key. Ed25519 signs the message directly, which
    // is why no digest is passed below. A failed key creation makes the result false.
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char *>(publicKey.constData()),
                                                size_t(publicKey.size()));
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const bool ok = key && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(sig.data()), sig.size(),
                                     reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

TEST(UpdateArchive, HoldsTheUpdaterAndItsValidSignature)
{
    QTemporaryDir tmp;
    const std::string dir = tmp.path().toStdString();
    const std::string updater = dir + "/Suvento_Update";
    const std::string extra = dir + "/LEIAME.txt";
    std::ofstream(updater, std::ios::binary) << "#!/bin/sh\necho atualizado\n";
    std::ofstream(extra, std::ios::binary) << "notas";
    ASSERT_EQ(DevstackProcess::run({"make-update", "--updater", QString::fromStdString(updater), "--out",
                                    QString::fromStdString(dir + "/suvento.zip"), QString::fromStdString(extra)}),
              0);
    QByteArray out;
    ASSERT_EQ(DevstackProcess::run({"public-key"}, &out), 0);
    // The Base64 key is read from the "public-key=" line of the output; 32 bytes is the size of a
    // raw Ed25519 public key.
    const QByteArray publicKey = QByteArray::fromBase64(testsupport::lineValue(out, "public-key").toLatin1());
    ASSERT_EQ(publicKey.size(), 32);

    // The client's configuration carries the same public key.
    const std::string devIni = readText(SUVENTO_SOURCE_DIR "/config/suvento.dev.ini");
    EXPECT_NE(devIni.find(publicKey.toBase64().toStdString()), std::string::npos);

    int err = 0;
    zip_t *za = zip_open((dir + "/suvento.zip").c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    // Returns "<missing>" for an absent entry; otherwise returns the entry's whole content and,
    // when asked, its external attributes.
    auto entry = [&](const char *name, zip_uint32_t *attributes) {
        std::string data;
        const zip_int64_t idx = zip_name_locate(za, name, 0);
        if (idx < 0)
            return std::string("<missing>");
        zip_file_t *f = zip_fopen_index(za, zip_uint64_t(idx), 0);
        char buf[4096];
        zip_int64_t n;
        while ((n = zip_fread(f, buf, sizeof buf)) > 0)
            data.append(buf, size_t(n));
        zip_fclose(f);
        zip_uint8_t os = 0;
        if (attributes)
            zip_file_get_external_attributes(za, zip_uint64_t(idx), 0, &os, attributes);
        return data;
    };
    zip_uint32_t attributes = 0;
    // Made without --name: the name the client starts.
    const std::string program = entry("Suvento_Update", &attributes);
    const std::string sig = entry("Suvento_Update.sig", nullptr);
    EXPECT_EQ(program, readText(updater));
    EXPECT_EQ(entry("LEIAME.txt", nullptr), "notas");
    // A Unix mode sits in the upper 16 bits of the external attributes. For example, 0x81ED0000
    // shifted right by 16 is 0x81ED, octal 100755, and masking with 0777 leaves 0755.
    EXPECT_EQ((attributes >> 16) & 0777, 0755u);
    // Exactly three entries: the program, its .sig and the one extra file.
    EXPECT_EQ(zip_get_num_entries(za, 0), 3);
    zip_close(za);

    EXPECT_TRUE(verifyEd25519(publicKey, program, sig));
    // Adding one byte to the program must make the same signature fail.
    EXPECT_FALSE(verifyEd25519(publicKey, program + " ", sig));
}

}  // namespace
