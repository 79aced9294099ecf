// Number, version and document-number conversions and the text extractors on
// arbitrary text. Input: two texts separated by a NUL, read as Windows-1252.
//
// Checked: conversions either succeed with a consistent result or throw the
// conversion error, never anything else; masks and alignment keep their
// promised shapes.
#include "services/F_Funcoes_Simples.h"

#include <QByteArray>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Splits at the first NUL, e.g. "12\0ab" gives a = "12" and b = "ab"; without a NUL, b is
    // empty and a is everything.
    const QByteArray entrada(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype nul = entrada.indexOf('\0');
    const QString a = Texto_De1252(nul < 0 ? entrada : entrada.left(nul));
    const QString b = nul < 0 ? QString() : Texto_De1252(entrada.mid(nul + 1));

    try {
        // Only EConversao is tolerated; any other exception escapes and ends the run as a crash.
        const int v = Texto_Inteiro(a);
        // Writing v back as a number and reading it again must give v.
        if (Texto_Inteiro(QString::number(v)) != v)
            abort();
        // The negation is done in qint64, so the most negative int does not overflow; the
        // comparison is skipped once Texto_Numeros(a) has 18 or more characters.
        if (v != 0 && Texto_Numeros(a).toLongLong() != (v < 0 ? -qint64(v) : qint64(v)) && Texto_Numeros(a).size() < 18)
            abort();
    } catch (const EConversao &) {
    }

    // Versions: reflexive and never both newer.
    if (!Versao_Atual(a, a))
        abort();
    // For any two versions, at least one must count as current against the other.
    if (!Versao_Atual(a, b) && !Versao_Atual(b, a))
        abort();

    for (const QString &s : {a, b}) {
        try {
            (void)CPF_Digitos_OK(s);
        } catch (const EConversao &) {
        }
        try {
            (void)CNPJ_Digitos_OK(s);
        } catch (const EConversao &) {
        }
        QString erro;
        try {
            // A rejection must come with a message in erro.
            if (!CPF_Validar(s, erro) && erro.isEmpty())
                abort();
        } catch (const EConversao &) {
        }
        try {
            if (!CNPJ_Validar(s, erro) && erro.isEmpty())
                abort();
        } catch (const EConversao &) {
        }
        // A complete mask is always checkable.
        const QString cpf = CPF_Mascara(s, true);
        const QString cnpj = CNPJ_Mascara(s, true);
        // Completed masks must be exactly 14 characters for CPF and 18 for CNPJ, whatever s holds.
        if (cpf.size() != 14 || cnpj.size() != 18)
            abort();
        (void)CPF_Validar(cpf, erro);
        (void)CNPJ_Validar(cnpj, erro);
        (void)CPF_Mascara(s, false);
        (void)CNPJ_Mascara(s, false);
    }

    // The width is the first raw byte, 0 to 255; empty input gives 0.
    const int largura = entrada.isEmpty() ? 0 : int(uint8_t(entrada.at(0)));
    // No named mode may exceed the width, while the null mode below must fill it exactly.
    for (const char *modo : {"", "RIGHT", "CENTER", "ZERO"})
        if (Texto_Alinhar(a, largura, QLatin1String(modo)).size() > largura)
            abort();
    if (Texto_Alinhar(a, largura, QString()).size() != largura)
        abort();

    qint64 segundos = 0;
    // Up to 8 leading bytes fill the seconds, so short input leaves the high bytes zero, and the
    // platform's byte order decides the value.
    std::memcpy(&segundos, entrada.constData(), std::min<size_t>(size, sizeof segundos));
    (void)Segundos_Formatar(segundos, true, true, true);
    (void)Segundos_Formatar(segundos, true, false, false);

    (void)Texto_Entre(a, b, QStringLiteral("|"));
    (void)Texto_Depois(a, b);
    (void)Texto_Antes(a, b);
    (void)Texto_Remover(b, a);
    (void)Texto_Campo(a, largura);
    (void)Linha_Valor(a);
    QStringList lista;
    // The list built from a then goes into Lista_Separar2 with at most the first character of b.
    Lista_Separar(a, lista);
    Lista_Separar2(lista, a, b.left(1));
    (void)Texto_OEM(Texto_SemEspeciais(a));
    (void)API_Decodificar(a);
    (void)JSON_Valor(a, b);
    // Decoding as Windows-1252 and encoding again must give back the original bytes, NULs
    // included.
    if (Texto_Para1252(Texto_De1252(entrada)) != entrada)
        abort();
    return 0;
}
