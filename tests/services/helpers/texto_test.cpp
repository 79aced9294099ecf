// Text tests, conversions, field extraction, alignment and time texts.
#include "services/F_Funcoes_Simples.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <limits>

namespace {

QString U(const char16_t *s)
{
    return QString::fromUtf16(s);
}

// Input and expected pair for tables of one-argument text functions.
struct TextoCaso
{
    QString entrada;
    QString esperado;
};

TEST(TextoAparado, PreenchidoETamanhoIgnoramBrancosEControles)
{
    // Both functions trim first; spaces and control characters count as blanks, while U+00A0 does
    // not.
    const struct { QString s; bool preenchido; int tamanho; } casos[] = {
        {"", false, 0},
        {"   ", false, 0},
        {"\t\r\n \x01", false, 0},
        {" a ", true, 1},
        {"\tAB CD\r\n", true, 5},
        {U(u"\u00A0x"), true, 2},  // a no-break space is not a blank here
    };
    for (const auto &c : casos) {
        EXPECT_EQ(Texto_Preenchido(c.s), c.preenchido) << c.s.toStdString();
        EXPECT_EQ(Texto_Tamanho(c.s), c.tamanho) << c.s.toStdString();
    }
}

TEST(TextoAparado, InteiroConverteTextoAparado)
{
    // The trimmed text is read as a decimal int with an optional sign and leading zeros, a blank
    // text reads as 0, and the full int range is accepted.
    const struct { QString s; int v; } casos[] = {
        {"", 0},        {"   ", 0},       {"0", 0},          {"7", 7},
        {" 42 ", 42},   {"007", 7},       {"-5", -5},        {"+12", 12},
        {"\t3\r\n", 3}, {"2147483647", 2147483647},          {"-2147483648", -2147483647 - 1},
    };
    for (const auto &c : casos)
        EXPECT_EQ(Texto_Inteiro(c.s), c.v) << c.s.toStdString();
}

TEST(TextoAparado, InteiroMalformadoLancaErroDeConversao)
{
    // Anything beyond an optional sign and ASCII decimal digits throws EConversao. That covers
    // inner blanks, decimal marks, hex forms, a lone sign, values past the int range and non-ASCII
    // digits.
    const QString casos[] = {"abc", "1a", "1 2", "-", "+", "1.5", "1,5", "$FF", "0x10",
                             "2147483648", "-2147483649", "99999999999999999999", "--1", U(u"\u0663")};
    for (const QString &s : casos)
        EXPECT_THROW(Texto_Inteiro(s), EConversao) << s.toStdString();
}

TEST(TextoAparado, NumerosSemEspeciaisEOem)
{
    // Keeps ASCII digits only, in their order.
    EXPECT_EQ(Texto_Numeros("12.345.678/0001-95"), "12345678000195");
    EXPECT_EQ(Texto_Numeros("  "), "");
    EXPECT_EQ(Texto_Numeros(U(u"a1\u0662b2")), "12");  // only ASCII digits count

    // The listed punctuation and symbols are dropped. Accented letters, digits, hyphen,
    // underscore, dot, space and parentheses pass through unchanged, as the next check shows.
    EXPECT_EQ(Texto_SemEspeciais(U(u"{a}[b]~c&d@e#f$g\u00A8h^i\u00B4j\u00B0k\u00BAl\u00AAm\u00A7n>o<p`q\"r's")),
              "abcdefghijklmnopqrs");
    EXPECT_EQ(Texto_SemEspeciais(U(u"ESTA\u00C7\u00C3O-PC_1.2 (x)")), U(u"ESTA\u00C7\u00C3O-PC_1.2 (x)"));

    // Each accented letter maps to another code point in a single pass, so a replaced character is
    // never mapped again. The tables below pin every mapping.
    EXPECT_EQ(Texto_OEM(U(u"ESTA\u00C7\u00C3O-PC")), U(u"ESTA\u0080\u00C7O-PC"));
    const TextoCaso oem[] = {
        {U(u"\u00E1\u00C1\u00E0\u00C0\u00E2\u00C2\u00E9\u00C3\u00EA\u00CA\u00ED\u00CD\u00F4\u00D4\u00F3\u00D3"),
         U(u"\u00A0\u00B5\u0085\u00B7\u0083\u00B6\u0082\u00C7\u0088\u00D2\u00A1\u00D6\u0093\u00E2\u00A2\u00E0")},
        {U(u"\u00F5\u00D5\u00FA\u00DA\u00FC\u00DC\u00E7\u00BA\u00C7\u00B9\u00C9\u00B2\u00E3\u00B3\u00D7\u00BD\u00B4\u00BC"),
         U(u"\u0094\u00E5\u00A3\u00E9\u0081\u009A\u0087\u00A7\u0080\u00FB\u0090\u00FD\u0084\u00FC\u0078\u00AB\u0027\u00AC")},
        // Ã becomes Ç's code point (U+00C7), which must not then become U+0080.
        {U(u"\u00C3"), U(u"\u00C7")},
        // Ó becomes U+00E0 (à), which must not then become U+0085.
        {U(u"\u00D3\u00E0"), U(u"\u00E0\u0085")},
        {"PC-01 abc", "PC-01 abc"},
    };
    for (const auto &c : oem)
        EXPECT_EQ(Texto_OEM(c.entrada), c.esperado) << c.entrada.toStdString();
}

TEST(TextoAparado, NomePreparadoDoComputador)
{
    // The computer-name preparation drops the apostrophe and hash first, then maps Ã.
    EXPECT_EQ(Texto_OEM(Texto_SemEspeciais(U(u"JO\u00C3O'S#PC"))), U(u"JO\u00C7OSPC"));
}

TEST(CamposDeTexto, EntreDepoisAntes)
{
    const QString linha = "OK|FILA=3|ENCERRAR=0|";
    // Returns what lies between the first start marker and the next end marker after it. A missing
    // start gives empty, and a missing end runs to the end of the text. In "FILA=|FILA=9|" the
    // first match wins, giving empty rather than 9.
    const struct { QString s, ini, fim, esperado; } entre[] = {
        {linha, "FILA=", "|", "3"},
        {linha, "DESKTOP=", "|", ""},
        {"OK|FILA=3|ENCERRAR=0", "ENCERRAR=", "|", "0"},
        {linha, "OK", "|", ""},
        {"a<b>c</b>d<b>e</b>", "<b>", "</b>", "c"},
        {"xyz", "", "z", ""},    // an empty start never occurs
        {"xyz", "x", "", "yz"},  // an empty end never occurs: up to the end
        {"", "a", "b", ""},
        {"FILA=|FILA=9|", "FILA=", "|", ""},
    };
    for (const auto &c : entre)
        EXPECT_EQ(Texto_Entre(c.s, c.ini, c.fim), c.esperado) << c.s.toStdString() << " / " << c.ini.toStdString();

    // Returns what follows the first marker; no marker, or an empty one, gives empty, so
    // "xxABxxAB" gives "xxAB".
    const struct { QString s, marca, esperado; } depois[] = {
        {"COMANDO=ACEITO", "=", "ACEITO"}, {"a=b=c", "=", "b=c"}, {"abc", "=", ""},
        {"abc", "", ""}, {"abc", "c", ""}, {"xxABxxAB", "AB", "xxAB"},
    };
    for (const auto &c : depois)
        EXPECT_EQ(Texto_Depois(c.s, c.marca), c.esperado) << c.s.toStdString();

    // Returns what precedes the first marker, or the whole text when the marker is missing or
    // empty.
    const struct { QString s, marca, esperado; } antes[] = {
        {"USUARIO|ID|EMPRESA", "|", "USUARIO"}, {"abc", "|", "abc"}, {"|abc", "|", ""},
        {"a=b", "=", "a"}, {"abc", "", "abc"}, {"", "|", ""},
    };
    for (const auto &c : antes)
        EXPECT_EQ(Texto_Antes(c.s, c.marca), c.esperado) << c.s.toStdString();
}

TEST(CamposDeTexto, RemoverApagaNaPrimeiraOcorrencia)
{
    // Only the first occurrence is removed. Removal starts where the part was found but deletes as
    // many characters as the trimmed part has: " ab" at index 1 of "x ab" deletes two characters,
    // " a", leaving "xb".
    const struct { QString parte, s, esperado; } casos[] = {
        {"<link>", "<link>", ""},
        {"<link>", "a<link>b<link>c", "ab<link>c"},
        {"zz", "abc", "abc"},
        {"", "abc", "abc"},
        {"", "", ""},
        // As many characters as the trimmed part has are deleted.
        {"ab ", "xab yz", "x yz"},
        {" ab", "x ab", "xb"},
    };
    for (const auto &c : casos)
        EXPECT_EQ(Texto_Remover(c.parte, c.s), c.esperado) << c.parte.toStdString() << " in " << c.s.toStdString();
}

TEST(CamposDeTexto, CampoContaCadaSeparador)
{
    // Every "|", CR and LF is a separator, so CR LF leaves an empty field between them. A field
    // number past the count returns the last field, and 0 acts like 1.
    const struct { QString s; int campo; QString esperado; } casos[] = {
        {"OK|5|2", 1, "OK"}, {"OK|5|2", 2, "5"}, {"OK|5|2", 3, "2"}, {"OK|5|2", 7, "2"},
        {"OK|5|2|", 4, ""},  {"OK|5|2|", 9, ""}, {"a\r\nb", 2, ""}, {"a\r\nb", 3, "b"},
        {"a\nb\rc", 3, "c"}, {"", 1, ""},        {"abc", 1, "abc"}, {"abc", 5, "abc"},
        {"|x", 1, ""},       {"OK|5|2", 0, "OK"},
        {"USUARIO|ABCD1234|EMPRESA X|PC|", 3, "EMPRESA X"},
    };
    for (const auto &c : casos)
        EXPECT_EQ(Texto_Campo(c.s, c.campo), c.esperado) << c.s.toStdString() << " #" << c.campo;
}

TEST(CamposDeTexto, LinhaValor)
{
    // Takes what follows the first "=", trimmed; a line with no "=" gives empty.
    const TextoCaso casos[] = {
        {"USUARIO ID=ABC", "ABC"}, {"chave = valor  ", "valor"}, {"a=b=c", "b=c"},
        {"sem igual", ""},         {"x=", ""},                   {"=\t1\r", "1"},
    };
    for (const auto &c : casos)
        EXPECT_EQ(Linha_Valor(c.entrada), c.esperado) << c.entrada.toStdString();
}

TEST(ListasDeTexto, SepararPorPontoEVirgula)
{
    // Splits on ";" without trimming the pieces and keeps empty inner pieces. A final empty or
    // blank piece is dropped, so ";" gives one empty piece. The "lixo" seed shows the list is
    // replaced, not appended to.
    const struct { QString s; QStringList esperado; } casos[] = {
        {"", {}},
        {"a", {"a"}},
        {"a;b;c", {"a", "b", "c"}},
        {"a;b;", {"a", "b"}},
        {"a;b; ", {"a", "b"}},
        {"a;;b", {"a", "", "b"}},
        {";", {""}},
        {" a ; b ", {" a ", " b "}},
    };
    for (const auto &c : casos) {
        QStringList lista{"lixo"};
        Lista_Separar(c.s, lista);
        EXPECT_EQ(lista, c.esperado) << c.s.toStdString();
    }
}

TEST(ListasDeTexto, Separar2GuardaPecasVazias)
{
    // The whole text is trimmed first, so blank input gives an empty list and a trailing CR LF
    // goes away. Inner empty pieces are kept, the final empty one is dropped, and an empty
    // separator gives an empty list.
    const struct { QString s, sep; QStringList esperado; } casos[] = {
        {"", "|", {}},
        {"   ", "|", {}},
        {"a", "|", {"a"}},
        {"a|b", "|", {"a", "b"}},
        {"a|b|", "|", {"a", "b"}},
        {"a||b", "|", {"a", "", "b"}},
        {"|", "|", {""}},
        {"||", "|", {"", ""}},
        {"  linha 1|linha 2 \r\n", "|", {"linha 1", "linha 2"}},
        {"a,b", ",", {"a", "b"}},
        {"a|b", "", {}},
    };
    for (const auto &c : casos) {
        QStringList lista{"lixo"};
        Lista_Separar2(lista, c.s, c.sep);
        EXPECT_EQ(lista, c.esperado) << c.s.toStdString();
    }
}

TEST(TextoAlinhar, ModosELarguras)
{
    // The mode ignores case. ZERO drops non-digits, pads zeros on the left and keeps the leading
    // digits when too long ("1234" to 3 gives "123"). An empty mode or LEFT trims and pads on the
    // right, RIGHT pads on the left, and CENTER puts the odd blank on the right ("abc" in 6 gives
    // " abc  "). A width of 0 or less gives empty.
    const struct { QString s; int largura; QString modo, esperado; } casos[] = {
        {"7", 3, "ZERO", "007"},
        {"1234", 3, "ZERO", "123"},
        {"4521", 8, "ZERO", "00004521"},
        {"4521", 8, "zero", "00004521"},
        {"1,5", 5, "ZERO", "00015"},
        {"", 3, "ZERO", "000"},
        {"abc", 6, "", "abc   "},
        {"  abc  ", 6, "LEFT", "abc   "},
        {"abcdef", 3, "", "abc"},
        {"abc", 6, "RIGHT", "   abc"},
        {"abc", 6, "Right", "   abc"},
        {"abcdef", 4, "RIGHT", "abcd"},
        {"ab", 6, "CENTER", "  ab  "},
        {"abc", 6, "CENTER", " abc  "},
        {"a b", 4, "CENTER", "a b "},
        {"abc", 0, "", ""},
        {"abc", 0, "ZERO", ""},
        {"x", -5, "RIGHT", ""},
    };
    for (const auto &c : casos)
        EXPECT_EQ(Texto_Alinhar(c.s, c.largura, c.modo), c.esperado)
            << c.s.toStdString() << " " << c.largura << " " << c.modo.toStdString();
    // The width is capped at 255 characters.
    EXPECT_EQ(Texto_Alinhar("x", 300, "").size(), 255);
}

TEST(TextoTempo, HoraAtualEHoraMinuto)
{
    // Only the format is checked, since the clock moves between calls.
    const QString hora = Hora_Atual();
    EXPECT_TRUE(QRegularExpression("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]$").match(hora).hasMatch()) << hora.toStdString();
    const QString hm = Hora_Minuto();
    EXPECT_TRUE(QRegularExpression("^([01][0-9]|2[0-3]):[0-5][0-9]$").match(hm).hasMatch()) << hm.toStdString();
}

TEST(TextoTempo, SegundosFormatar)
{
    // The flags add seconds, hours and days around minutes, which are shown in every case here.
    // Units above the largest one shown are dropped, so 3661 without hours gives "01:01". A
    // negative count shows "-" only in the day form.
    const struct { qint64 s; bool seg, horas, dias; QString esperado; } casos[] = {
        {5, true, false, false, "00:05"},
        {-5, true, false, false, "00:05"},
        {-5, true, true, true, "-00d 00:00:05"},
        {3600, true, false, false, "00:00"},
        {3600, true, true, false, "01:00:00"},
        {3599, true, true, false, "00:59:59"},
        {3661, true, true, false, "01:01:01"},
        {3661, true, false, false, "01:01"},
        {60, true, false, false, "01:00"},
        {59, false, false, false, "00"},
        {125, false, true, false, "00:02"},
        {0, true, true, true, "00d 00:00:00"},
        {86400, true, true, true, "00d 24:00:00"},
        {86401, true, true, true, "01d 00:00:01"},
        {90000, true, true, true, "01d 01:00:00"},
        {-90061, true, true, true, "-01d 01:01:01"},
        {864000000, false, false, true, "10000d 00"},
        {std::numeric_limits<qint64>::min(), false, false, true, "-106751991167300d 30"},
    };
    for (const auto &c : casos)
        EXPECT_EQ(Segundos_Formatar(c.s, c.seg, c.horas, c.dias), c.esperado) << c.s;
}

} // namespace
