// Reading rules of the web API's replies, on reply texts alone.

#include "services/F_Api.h"
#include "services/F_Funcoes_Simples.h"

#include <gtest/gtest.h>

#include <QString>

namespace {

// Reversed Base64 of the UTF-8 text: how the API protects a member.
QString protect(const QString &text)
{
    // The Base64 text is reversed character by character: "ab" encodes to "YWI=" and is stored as
    // "=IWY", so a protected member is only readable after reversing it back and decoding it.
    QString b64 = QString::fromLatin1(text.toUtf8().toBase64());
    std::reverse(b64.begin(), b64.end());
    return b64;
}

// The data text is spliced in raw, so it must itself be valid JSON; the empty message and SUCCESS
// type let these tests reach only RETORNO_Dados.
QString reply(const QString &dados)
{
    return QStringLiteral("{\"RETORNO_Tipo\":\"SUCESSO\",\"RETORNO_Mensagem\":\"\",\"RETORNO_Dados\":") + dados +
           u'}';
}

TEST(ApiReading, EnvelopeMembersComeFromTheFullText)
{
    // The message holds raw accented characters: envelope members keep them, unlike the data
    // members in the next test.
    const QString r = QStringLiteral("{\"RETORNO_Tipo\":\"ERRO\",\"RETORNO_Mensagem\":\"Código inválido\"}");
    EXPECT_EQ(API_Tipo(r), "ERRO");
    EXPECT_EQ(API_Mensagem(r), QStringLiteral("Código inválido"));
    // Text that is not JSON gives an empty type rather than an exception.
    EXPECT_EQ(API_Tipo("no json"), "");
    // Numbers beyond any integer type read as text instead of breaking.
    EXPECT_EQ(API_Tipo(R"({"RETORNO_Tipo":1e31})"), "1e31");
    // Data numbers are not kept as written: 1.3e31 comes back as "1.3e+31", while the envelope's
    // 1e31 above keeps its spelling.
    EXPECT_EQ(API_Dados(R"({"RETORNO_Dados":{"n":1.3e31,"m":-12}})").Texto("n"), "1.3e+31");
    EXPECT_EQ(API_Dados(R"({"RETORNO_Dados":{"n":1.3e31,"m":-12}})").Texto("m"), "-12");
}

TEST(ApiReading, DataMembersAreReducedToAsciiButEscapesSurvive)
{
    const TApiDados d = API_Dados(reply(QStringLiteral("{\"a\":\"Jo\u00e3o\",\"b\":\"Jo\\u00e3o\",\"c\":\"x\U0001F600y\"}")));
    EXPECT_EQ(d.Texto("a"), "Jo?o");
    // The escape is decoded after the ASCII reduction, so the accent written this way survives.
    EXPECT_EQ(d.Texto("b"), QStringLiteral("Jo\u00e3o"));
    EXPECT_EQ(d.Texto("c"), "x?y");  // one "?" per character, not per UTF-16 unit
}

TEST(ApiReading, ProtectedMembersAndNumbers)
{
    const QString dados = QStringLiteral("{\"nome\":\"%1\",\"tcp_porta\":\"%2\",\"porta\":\"%3\",\"aut\":\"%4\","
                                         "\"vazio\":\"\",\"curto\":\"%5\"}")
                              .arg(protect(QStringLiteral("Padaria Pão Quente")), protect("abcdefghij05555"),
                                   protect("0123456789058799999"), protect("XXXXXXXXXX1"), protect("123456789"));
    const TApiDados d = API_Dados(reply(dados));
    EXPECT_EQ(d.Protegido("nome"), QStringLiteral("Padaria Pão Quente"));
    // The expectations show the first ten decoded characters are skipped and the next N are read:
    // "abcdefghij05555" with 5 gives "05555", that is 5555; "0123456789058799999" with 4 gives
    // "0587", that is 587.
    EXPECT_EQ(d.ProtegidoNumero("tcp_porta", 5), 5555);
    EXPECT_EQ(d.ProtegidoNumeroTexto("tcp_porta", 5), "05555");
    EXPECT_EQ(d.ProtegidoNumero("porta", 4), 587);  // only the next four characters count
    EXPECT_EQ(d.ProtegidoNumero("aut", 1), 1);
    EXPECT_EQ(d.Protegido("vazio"), "");
    // "123456789" has only nine characters, short of the ten that come before the digits, so the
    // read fails with EApi.
    EXPECT_THROW(d.ProtegidoNumero("curto", 1), EApi);
}

TEST(ApiReading, DatesLoseTheirBackslashesAndNumbersAreChecked)
{
    // In JSON the text 14\\/12 decodes to 14\/12; Data removes the remaining backslashes.
    const TApiDados d = API_Dados(reply(R"({"data":"14\\/12\\/2026","n":"42","m":7,"x":"4a","flag":"1","nao":"0"})"));
    EXPECT_EQ(d.Data("data"), "14/12/2026");
    // Inteiro accepts a numeric string ("42") as well as a JSON number (7); "4a" is not all digits
    // and throws.
    EXPECT_EQ(d.Inteiro("n"), 42);
    EXPECT_EQ(d.Inteiro("m"), 7);
    EXPECT_TRUE(d.Flag("flag"));
    EXPECT_FALSE(d.Flag("nao"));
    EXPECT_THROW(d.Inteiro("x"), EApi);
}

TEST(ApiReading, HostileRepliesEndInErrors)
{
    struct Case
    {
        const char *name;
        QString text;
    };
    // Each whole reply fails at the envelope: not JSON, cut off mid-object, no RETORNO_Dados, data
    // that is a string, or a top-level array.
    const Case wholeReply[] = {
        {"not json", "<html>erro</html>"},
        {"truncated", R"({"RETORNO_Tipo":"SUCESSO","RETORNO_Dados":{"a":"b")"},
        {"no data", R"({"RETORNO_Tipo":"SUCESSO","RETORNO_Mensagem":""})"},
        {"data is text", R"({"RETORNO_Tipo":"SUCESSO","RETORNO_Dados":"x"})"},
        {"array reply", "[1,2]"},
    };
    for (const auto &c : wholeReply)
        EXPECT_THROW(API_Dados(c.text), EApi) << c.name;

    const TApiDados d = API_Dados(reply(R"({"obj":{},"arr":[],"nul":null,"bool":true,"bad":"@@@!","b64":"==QYi"})"));
    // Texto accepts only string members; objects, arrays, null, booleans and missing names all
    // throw.
    for (const char *member : {"obj", "arr", "nul", "bool", "ausente"})
        EXPECT_THROW(d.Texto(member), EApi) << member;
    EXPECT_THROW(d.Protegido("bad"), EApi);
    EXPECT_THROW(d.Protegido("b64"), EApi);
    // The error for a missing member names it in quotes, so the message tells which member was
    // absent.
    try {
        d.Texto("host");
        FAIL();
    } catch (const EApi &e) {
        EXPECT_NE(std::string(e.what()).find("\"host\""), std::string::npos) << e.what();
    }
}

TEST(ApiReading, DownloadPercentage)
{
    // The percentage is got*100/total truncated: 999 of 1000 gives 99, not a rounded 100.
    EXPECT_EQ(API_Percentual(0, 1000, false), 0);
    EXPECT_EQ(API_Percentual(999, 1000, false), 99);
    EXPECT_EQ(API_Percentual(1000, 1000, false), 100);
    // Both counts exceed a 32-bit int, so the calculation must stay in 64 bits to give 50.
    EXPECT_EQ(API_Percentual(5000000000LL, 10000000000LL, false), 50);  // 64-bit counts
    // A zero total or a chunked transfer has no known length, and both give -1.
    EXPECT_EQ(API_Percentual(10, 0, false), -1);
    EXPECT_EQ(API_Percentual(10, 100, true), -1);
    // The file name is appended under "dist/arquivo/" to a base that already ends in "/".
    EXPECT_EQ(API_ArquivoURL("https://h/", "suvento.zip"), "https://h/dist/arquivo/suvento.zip");
}

}  // namespace
