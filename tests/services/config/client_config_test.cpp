// The client's read-only configuration file.
#include "services/ClientConfig.h"
#include "services/F_Funcoes_Simples.h"
#include "suvento_config.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

class ClientConfigArquivo : public ::testing::Test
{
protected:
    // Removed with its files when the fixture is destroyed, after each test.
    QTemporaryDir dir;

    // Writes the bytes unchanged under the given name and returns the full path.
    QString arquivo(const QByteArray &conteudo, const QString &nome = "suvento.ini")
    {
        const QString caminho = dir.filePath(nome);
        QFile f(caminho);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(conteudo);
        return caminho;
    }

    // Each test ends by loading an empty path, so its values do not carry into the next test
    // through the shared instance.
    void TearDown() override { ClientConfig::load(QString()); }
};

TEST_F(ClientConfigArquivo, ArquivoDeDesenvolvimentoTemOsValoresCombinados)
{
    // The macro and the literal join into one path string at compile time.
    ASSERT_TRUE(ClientConfig::load(SUVENTO_SOURCE_DIR "/config/suvento.dev.ini"));
    const ClientConfig &c = ClientConfig::instance();
    EXPECT_EQ(c.apiBaseUrl(), "https://127.0.0.1:8443/");
    EXPECT_EQ(c.token1Prefix(), "Kzbq");
    EXPECT_EQ(c.token1Suffix(), "Wplmnor");
    EXPECT_EQ(c.token2Prefix(), "Hdtyv");
    EXPECT_EQ(c.token2Suffix(), "Ajsuekc");
    EXPECT_EQ(c.passwordSeparator(), "-#-");
    EXPECT_EQ(c.apiCaFile(), "");
    EXPECT_EQ(c.mailCaFile(), "");
    EXPECT_EQ(c.token1Prefix().size(), 4);
    EXPECT_EQ(c.token2Prefix().size(), 5);
    EXPECT_EQ(c.token1Suffix().size(), 7);
    EXPECT_EQ(c.token2Suffix().size(), 7);
    // Same token values as the helpers test, so the same hash must come out.
    EXPECT_EQ(API_Token("ABCD1234", "12.345.678/0001-95").toLower(), "8c54cfc0b33b8cfbbc51fc8c8dae1e63");
}

TEST_F(ClientConfigArquivo, FormatoTolerante)
{
    // The file begins with a UTF-8 BOM and holds ";" and "#" comment lines, a key before any
    // section, a line without "=", an empty key, a padded upper-case header, a mixed-case padded
    // key, a quoted value with a blank, a repeated key, values with ";", "#", "=" and "/", and a
    // last line without a line end.
    const QString caminho = arquivo(
        "\xEF\xBB\xBF; comentario\r\n"
        "# outro comentario\r\n"
        "solta = raiz\r\n"
        "linha sem igual\r\n"
        "=sem chave\r\n"
        "  [API]  \r\n"
        "  Base_URL =   https://api.exemplo:9443/v1   \r\n"
        "ca_file = \"/etc/ssl/com espaco.pem\"\r\n"
        "[tokens]\n"
        "token1_prefix=Ab;c#d=e\n"
        "token1_prefix=Ultimo\n"
        "[update]\n"
        "public_key = MCowBQYDK2VwAyEA+abc/123==\n"
        "[mail]\n"
        "ca_file = /tmp/ca.pem");
    ASSERT_TRUE(ClientConfig::load(caminho));
    const ClientConfig &c = ClientConfig::instance();
    EXPECT_EQ(c.path(), caminho);
    EXPECT_EQ(c.apiBaseUrl(), "https://api.exemplo:9443/v1/");  // a "/" is added
    EXPECT_EQ(c.apiCaFile(), "/etc/ssl/com espaco.pem");
    // Of the repeated key, the last value wins.
    EXPECT_EQ(c.token1Prefix(), "Ultimo");
    EXPECT_EQ(c.updatePublicKey(), "MCowBQYDK2VwAyEA+abc/123==");
    EXPECT_EQ(c.mailCaFile(), "/tmp/ca.pem");
    // A key outside any section reads as "/solta" or "solta"; section and key ignore case, and
    // value() returns the stored text without the "/" that apiBaseUrl adds.
    EXPECT_EQ(c.value("/solta"), "raiz");
    EXPECT_EQ(c.value("solta"), "raiz");
    EXPECT_EQ(c.value("API/BASE_URL"), "https://api.exemplo:9443/v1");
    EXPECT_EQ(c.value("tokens/token2_prefix", "padrao"), "padrao");
    // A key the file lacks reads as empty.
    EXPECT_EQ(c.passwordSeparator(), "");
}

TEST_F(ClientConfigArquivo, ValorComIgualESeparadores)
{
    // Only the first "=" splits, and ";" or "#" inside a value does not start a comment.
    ASSERT_TRUE(ClientConfig::load(arquivo("[tokens]\ntoken1_prefix=Ab;c#d=e\n")));
    EXPECT_EQ(ClientConfig::instance().token1Prefix(), "Ab;c#d=e");
}

TEST_F(ClientConfigArquivo, ArquivoAusenteUsaOsPadroes)
{
    EXPECT_FALSE(ClientConfig::load(dir.filePath("nao_existe.ini")));
    const ClientConfig &c = ClientConfig::instance();
    // With no readable file the built-in defaults apply; the base URL comes from the build
    // configuration.
    EXPECT_EQ(c.apiBaseUrl(), SUVENTO_API_BASE_URL);
    EXPECT_EQ(c.token1Prefix(), "");
    EXPECT_EQ(c.updatePublicKey(), "");
    EXPECT_EQ(c.value("api/ca_file", "x"), "x");
    EXPECT_FALSE(ClientConfig::load(dir.path()));  // a folder is no file
}

TEST_F(ClientConfigArquivo, CaminhoPadraoPelaVariavelDeAmbiente)
{
    const QString caminho = arquivo("[gateway]\npassword_separator=-#-\n", "outro.ini");
    // The last argument 1 overwrites any earlier value.
    ASSERT_EQ(setenv("SUVENTO_CONFIG", caminho.toLocal8Bit().constData(), 1), 0);
    EXPECT_EQ(ClientConfig::defaultPath(), caminho);
    unsetenv("SUVENTO_CONFIG");
    // Without the variable, the default path ends in "/suvento.ini".
    EXPECT_TRUE(ClientConfig::defaultPath().endsWith("/suvento.ini"));
}

} // namespace
