// CPF and CNPJ masks, validations and check digits.
#include "services/F_Funcoes_Simples.h"

#include <gtest/gtest.h>

namespace {

// The checks below append the trimmed input and " ..." to this prefix.
const QString kMsgCpf = QString::fromUtf8("Erro na Validação do CPF!\r\nCPF Inválido: ");
const QString kMsgCnpj = QString::fromUtf8("Erro na Validação do CNPJ!\r\nCNPJ Inválido: ");

TEST(MascarasCpfCnpj, CpfCompletaECrescente)
{
    // In complete mode the digits are left-padded with zeros to 11 and masked, and digits past the
    // 11th are dropped: "1" gives 000.000.000-01. In progressive mode only the digits typed so far
    // are masked, and a separator appears once a digit follows its group: "1234" gives "123.4"
    // while "123" stays bare. Non-digits are dropped first, as "abc1-2x3.4" shows.
    const struct { QString s; bool completo; QString esperado; } casos[] = {
        {"12345678909", true, "123.456.789-09"},
        {"123.456.789-09", true, "123.456.789-09"},
        {"1", true, "000.000.000-01"},
        {"", true, "000.000.000-00"},
        {"123456789012345", true, "123.456.789-01"},
        {"", false, ""},
        {"12", false, "12"},
        {"123", false, "123"},
        {"1234", false, "123.4"},
        {"123456", false, "123.456"},
        {"1234567", false, "123.456.7"},
        {"123456789", false, "123.456.789"},
        {"1234567890", false, "123.456.789-0"},
        {"12345678909", false, "123.456.789-09"},
        {"abc1-2x3.4", false, "123.4"},
    };
    for (const auto &c : casos)
        EXPECT_EQ(CPF_Mascara(c.s, c.completo), c.esperado) << c.s.toStdString() << " " << c.completo;
}

TEST(MascarasCpfCnpj, CnpjCompletaECrescente)
{
    // CNPJ follows the same rules with 14 digits. "181" pads to 00.000.000/0001-81, a 16-digit
    // input keeps its first 14, and progressive "123" already gives "12.3".
    const struct { QString s; bool completo; QString esperado; } casos[] = {
        {"11222333000181", true, "11.222.333/0001-81"},
        {"11.222.333/0001-81", true, "11.222.333/0001-81"},
        {"181", true, "00.000.000/0001-81"},
        {"1122233300018199", true, "11.222.333/0001-81"},
        {"1", false, "1"},
        {"12", false, "12"},
        {"123", false, "12.3"},
        {"12345", false, "12.345"},
        {"1234567", false, "12.345.67"},
        {"12345678", false, "12.345.678"},
        {"123456789", false, "12.345.678/9"},
        {"123456789012", false, "12.345.678/9012"},
        {"1234567890123", false, "12.345.678/9012-3"},
        {"11222333000181", false, "11.222.333/0001-81"},
    };
    for (const auto &c : casos)
        EXPECT_EQ(CNPJ_Mascara(c.s, c.completo), c.esperado) << c.s.toStdString() << " " << c.completo;
}

TEST(ValidacaoCpfCnpj, Cpf)
{
    // A trimmed text of 14 characters is judged by its check digits. A 9-character text passes
    // only if it has no digit, so only an empty mask passes. The unmasked lengths 10 to 12 fail,
    // and the other lengths shown pass unjudged.
    const struct { QString s; bool valido; } casos[] = {
        {"123.456.789-09", true},
        {"529.982.247-25", true},
        {"000.000.000-00", true},
        {" 123.456.789-09 ", true},
        {"123.456.789-00", false},
        {"123.456.789-90", false},
        {"111.444.777-35", true},
        {"111.444.777-53", false},
        {"", true},
        {"   .   .   -  ", true},  // the empty mask, trimmed to 9 characters
        {".   .   -", true},
        {".  1.   -", false},
        {"12345678909", false},     // unmasked: 11 characters
        {"1234567890", false},
        {"123456789012", false},
        {"123.456", true},          // other lengths are not judged
        {"123456789012345", true},
    };
    for (const auto &c : casos) {
        // erro starts non-empty, so the check below proves that a valid result clears it.
        QString erro = "antigo";
        EXPECT_EQ(CPF_Validar(c.s, erro), c.valido) << c.s.toStdString();
        if (c.valido)
            EXPECT_TRUE(erro.isEmpty());
        else
            EXPECT_EQ(erro, kMsgCpf + c.s.trimmed() + " ...");
    }
}

TEST(ValidacaoCpfCnpj, Cnpj)
{
    // For CNPJ the trimmed 18-character mask is judged by its digits. A 14-character text passes
    // only as an empty mask, so fourteen digits fail, and lengths 15 to 17 fail. "11.222.333"
    // passes unjudged.
    const struct { QString s; bool valido; } casos[] = {
        {"11.222.333/0001-81", true},
        {"11.444.777/0001-61", true},
        {"52.998.224/0001-38", true},
        {"12.345.678/0001-95", true},
        {"00.000.000/0000-00", true},
        {"11.222.333/0001-18", false},
        {"11.222.333/0001-80", false},
        {"11222333000181", false},  // 14 characters that are not an empty mask
        {"  .   .   /    -  ", true},
        {".   .   /    -", true},
        {"", true},
        {"11.222.333/0001", false},
        {"11.222.333/0001-", false},
        {"11.222.333/0001-8", false},
        {"11.222.333", true},
    };
    for (const auto &c : casos) {
        QString erro = "antigo";
        EXPECT_EQ(CNPJ_Validar(c.s, erro), c.valido) << c.s.toStdString();
        if (c.valido)
            EXPECT_TRUE(erro.isEmpty());
        else
            EXPECT_EQ(erro, kMsgCnpj + c.s.trimmed() + " ...");
    }
}

TEST(ValidacaoCpfCnpj, MascaraCompletaSempreValidaQuandoOsDigitosConferem)
{
    // Every CPF/CNPJ built with its own check digits passes; a changed last
    // digit fails.
    for (const QString base : {"123456789", "529982247", "000000001", "987654321"}) {
        // cpf starts equal to base, so the ASSERT below shows whether any of the 100 candidate
        // digit pairs matched; the last pair that passes is kept.
        QString cpf = base;
        for (int d1 = 0; d1 < 10; ++d1)
            for (int d2 = 0; d2 < 10; ++d2) {
                const QString masc = CPF_Mascara(base + QString::number(d1) + QString::number(d2), true);
                if (CPF_Digitos_OK(masc))
                    cpf = masc;
            }
        ASSERT_NE(cpf, base) << "no check digits found for " << base.toStdString();
        QString erro;
        EXPECT_TRUE(CPF_Validar(cpf, erro));
    }
    // Eleven digits in complete mode keep every digit and only gain separators.
    EXPECT_EQ(CPF_Mascara("00000000191", true), "000.000.001-91");
    EXPECT_TRUE(CPF_Digitos_OK("000.000.001-91"));
    EXPECT_TRUE(CPF_Digitos_OK("987.654.321-00"));
    EXPECT_TRUE(CNPJ_Digitos_OK("00.000.000/0001-91"));
    EXPECT_TRUE(CNPJ_Digitos_OK("12.345.678/0001-95"));
}

TEST(DigitosCpfCnpj, CaracteresQueNaoSaoDigitosLancamErroDeConversao)
{
    // A letter or space in a digit place, a text too short for the digit places, and the empty
    // text all throw EConversao instead of returning false.
    const QString cpfs[] = {"123.456.78a-09", "123 456 789-09", "abc.def.ghi-jk", "123.456.7", ""};
    for (const QString &s : cpfs)
        EXPECT_THROW(CPF_Digitos_OK(s), EConversao) << s.toStdString();
    const QString cnpjs[] = {"11.222.333/000a-81", "11 222 333/0001-81", "11.222.333", ""};
    for (const QString &s : cnpjs)
        EXPECT_THROW(CNPJ_Digitos_OK(s), EConversao) << s.toStdString();

    // The validations pass the error on for a full-length text.
    QString erro;
    EXPECT_THROW(CPF_Validar("123.456.78x-09", erro), EConversao);
    EXPECT_THROW(CNPJ_Validar("11.222.333/00x1-81", erro), EConversao);
    // Letters in the check-digit places are simply a mismatch.
    EXPECT_FALSE(CPF_Digitos_OK("123.456.789-xx"));
    EXPECT_FALSE(CNPJ_Digitos_OK("11.222.333/0001-xx"));
}

} // namespace
