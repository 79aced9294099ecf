// Web API support (protected values, request tokens, JSON members), version
// comparison and the Windows-1252 table.
#include "services/ClientConfig.h"
#include "services/F_Funcoes_Simples.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace {

QString U(const char16_t *s)
{
    // Builds a QString from a UTF-16 literal, so characters beyond Latin-1 can be written as
    // escapes.
    return QString::fromUtf16(s);
}

TEST(ApiTextos, DecodificarValorProtegido)
{
    // Blanks and line ends around a protected value are ignored; empty or blank text decodes to
    // empty, and so does "=Q".
    const struct { QString s, esperado; } casos[] = {
        {"==gci5SbvNmLvxGctVGel5Cc012c", "smtp.exemplo.com.br"},
        {"  ==gci5SbvNmLvxGctVGel5Cc012c \r\n", "smtp.exemplo.com.br"},
        {"=8Gb1FGUg82oDPFIvN6wnOcQ", U(u"A\u00E7\u00E3o S\u00E3o Paulo")},
        {"", ""},
        {"   ", ""},
        {"=Q", ""},
    };
    for (const auto &c : casos)
        EXPECT_EQ(API_Decodificar(c.s), c.esperado) << c.s.toStdString();
    // Garbage never crashes and gives some text.
    (void)API_Decodificar(U(u"\u4E2D%%%***"));
}

class ApiTokens : public ::testing::Test
{
protected:
    QTemporaryDir dir;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QFile f(dir.filePath("suvento.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The same token values as the development configuration, so the expected hashes match
        // those in the config test.
        f.write("[tokens]\n"
                "token1_prefix = Kzbq\ntoken1_suffix = Wplmnor\n"
                "token2_prefix = Hdtyv\ntoken2_suffix = Ajsuekc\n");
        f.close();
        ASSERT_TRUE(ClientConfig::load(f.fileName()));
    }

    void TearDown() override { ClientConfig::load(QString()); }
};

TEST_F(ApiTokens, Md5DoPrefixoIdDigitosInvertidosESufixo)
{
    // Hashes computed independently of these routines.
    EXPECT_EQ(API_Token("ABCD1234", "12.345.678/0001-95").toLower(), "8c54cfc0b33b8cfbbc51fc8c8dae1e63");
    EXPECT_EQ(API_Token2("ABCD1234", "12.345.678/0001-95").toLower(), "48d5fb583020af9d3556aac1f8d1c8df");
    EXPECT_EQ(API_Token("DEMO0001", "").toLower(), "5dd37ff506b62341d2fbc7ff2f53e902");
    EXPECT_EQ(API_Token2("DEMO0001", "345.678.909-09").toLower(), "27abdefae905506eef998ac14b3dcc5d");
    // The token is 32 characters long and already upper case, which is why other tests lower it
    // before comparing.
    const QString t = API_Token("x", "1");
    EXPECT_EQ(t.size(), 32);
    EXPECT_EQ(t, t.toUpper());
}

TEST(ApiTextos, JsonValor)
{
    // One envelope with many JSON forms: strings come back unescaped, numbers exactly as written,
    // literals as words, an object or array as its JSON text.
    const QString env = R"({"RETORNO_Tipo":"OK","RETORNO_Mensagem":"Acesso \u00e9 \"liberado\"\n",
        "n":42,"f":1.5,"big":12345678901234567,"neg":-3,"exp":1e3,"huge":1e31,"t":true,"fz":false,"z":null,
        "o":{"a":[1,2]},"a":[1,"x"],"vazio":"","dec":-1.50,"E":1E3,"mais":2.5e+10,"zero":0.0,
        "esc\u0061pe": 7 ,"dup":1,"dup":2.0})";
    const struct { QString nome, esperado; } casos[] = {
        {"RETORNO_Tipo", "OK"},
        {"RETORNO_Mensagem", U(u"Acesso \u00e9 \"liberado\"\n")},
        {"n", "42"},
        {"f", "1.5"},
        {"big", "12345678901234567"},
        {"neg", "-3"},
        // Numbers as written: digits, sign and exponent unchanged.
        {"exp", "1e3"},
        {"huge", "1e31"},
        {"dec", "-1.50"},
        {"E", "1E3"},
        {"mais", "2.5e+10"},
        {"zero", "0.0"},
        {"escape", "7"},  // a name written with an escape, blanks around the number
        {"dup", "2.0"},   // the last of a repeated name, as the parser keeps it
        {"t", "true"},
        {"fz", "false"},
        {"z", "null"},
        {"o", R"({"a":[1,2]})"},
        {"a", R"([1,"x"])"},
        {"vazio", ""},
        {"ausente", ""},
        {"retorno_tipo", ""},  // names are case-sensitive
    };
    for (const auto &c : casos)
        EXPECT_EQ(JSON_Valor(env, c.nome), c.esperado) << c.nome.toStdString();

    // Empty text, non-JSON, a top-level array, a bare string, an unclosed object, trailing text
    // after the object, and a bare number all give empty text.
    const QString invalidos[] = {"", "nao e json", "[1,2]", "\"RETORNO_Tipo\"", "{\"RETORNO_Tipo\":\"OK\"",
                                 "{\"RETORNO_Tipo\":\"OK\"} lixo", "42"};
    for (const QString &s : invalidos)
        EXPECT_EQ(JSON_Valor(s, "RETORNO_Tipo"), "") << s.toStdString();
}

TEST(VersaoAtual, AnoEMes)
{
    // Versao_Atual(remote, local) is true when the remote version is not newer. Going by the
    // cases, the digits are joined, the first four read as the year and the next two as the month:
    // "v2024/07" gives 2024 and 07, equal; an empty or unreadable remote counts as current, and an
    // empty local does not.
    const struct { QString remota, local; bool atual; } casos[] = {
        {"2024.07", "2024.07", true},
        {"2024.08", "2024.07", false},
        {"2025.01", "2024.07", false},
        {"2023.12", "2024.07", true},
        {"2024.06", "2024.07", true},
        {"", "2024.07", true},
        {"v2024/07", "2024.07", true},
        {"2024.07.3", "2024.07", true},  // only year and month count
        {"2024.10", "2024.07", false},
        {"2024.7", "2024.07", false},    // digits 20247 read as month 70
        {"2024", "2024.07", true},
        {"2024.07", "", false},
        {"abc", "2024.07", true},
        {"999999.99", "2024.07", false},
    };
    for (const auto &c : casos)
        EXPECT_EQ(Versao_Atual(c.remota, c.local), c.atual) << c.remota.toStdString() << " vs " << c.local.toStdString();
}

TEST(Tabela1252, CodificaEDecodifica)
{
    QByteArray todos;
    // All 256 byte values, including the five that Windows-1252 leaves unassigned.
    for (int b = 0; b < 256; ++b)
        todos.append(char(b));
    // Every byte comes back through the table.
    EXPECT_EQ(Texto_Para1252(Texto_De1252(todos)), todos);
    // The unassigned bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D become the control characters of the
    // same number, which lets the round trip above return every byte.
    EXPECT_EQ(Texto_De1252("\x80\x81\x8D\x8F\x90\x9D\x9F\xE9"), U(u"\u20AC\u0081\u008D\u008F\u0090\u009D\u0178\u00E9"));
    EXPECT_EQ(Texto_Para1252(U(u"\u20AC\u0152\u2014\u00FF\u0100\u4E2D")), QByteArray("\x80\x8C\x97\xFF??"));
    EXPECT_EQ(Texto_Para1252(U(u"\u0080")), QByteArray("\x80"));
    // Caractere_1252 returns the byte or -1 when there is none.
    EXPECT_EQ(Caractere_1252(u'\u2122'), 0x99);
    EXPECT_EQ(Caractere_1252(u'\u0041'), 0x41);
    EXPECT_EQ(Caractere_1252(u'\u0101'), -1);
    int mapeados = 0;
    // Counts the characters above U+00FF that have a byte: 27, the assigned code points among 0x80
    // to 0x9F.
    for (int c = 0x100; c < 0x10000; ++c)
        mapeados += Caractere_1252(char16_t(c)) >= 0;
    EXPECT_EQ(mapeados, 27);
}

} // namespace
