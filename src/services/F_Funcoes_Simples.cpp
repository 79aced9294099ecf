/*
 * Text, number, file and web-API helpers that keep no state of their own apart from the one open
 * settings file. Most text helpers build on Texto_Aparar and Texto_Numeros. The CPF and CNPJ
 * checks pass masked text through digitosMascara and digitoVerificador. The settings file goes
 * through CONFIG_Abrir, then any number of CONFIG_Ler and CONFIG_Gravar calls on lines kept in
 * memory, then CONFIG_Salvar, all under one mutex; bytes become text and back through the
 * Windows-1252 functions at the end unless the file began with a UTF-8 byte order mark. JSON_Valor
 * reads numbers from the raw text so their digits stay as written.
 */
#include "services/F_Funcoes_Simples.h"

#include "platform/System.h"
#include "rd/rdInfo.h"
#include "services/ClientConfig.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QTime>

#include <algorithm>
#include <climits>

namespace {

const QChar kCR(u'\r');
const QChar kLF(u'\n');

// Any code unit up to U+0020 counts as blank, so tabs, line breaks and other control characters
// are trimmed along with spaces.
bool ehBranco(QChar c)
{
    return c.unicode() <= 0x20;
}

// Only ASCII 0-9 count; other Unicode digits are not digits here.
bool ehDigito(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// Position of a non-empty needle, -1 otherwise: an empty marker never occurs.
qsizetype posicao(const QString &str, const QString &agulha, qsizetype de = 0)
{
    // QString::indexOf finds an empty needle at the start position, so without this check an empty
    // marker would seem to match at once.
    if (agulha.isEmpty())
        return -1;
    return str.indexOf(agulha, de);
}

// Pads a one-character part with a leading zero: "7" gives "07", while longer texts such as "123"
// stay as they are.
QString doisDigitos(const QString &s)
{
    return s.size() == 1 ? QStringLiteral("0") + s : s;
}

} // namespace

// ---------------------------------------------------------------------------

QString Texto_Aparar(const QString &str)
{
    // Two indices close in from both ends and the text is copied once; an all-blank text ends with
    // ini == fim and gives an empty result.
    qsizetype ini = 0;
    qsizetype fim = str.size();
    while (ini < fim && ehBranco(str.at(ini)))
        ++ini;
    while (fim > ini && ehBranco(str.at(fim - 1)))
        --fim;
    return str.mid(ini, fim - ini);
}

bool Texto_Preenchido(const QString &str)
{
    return !Texto_Aparar(str).isEmpty();
}

int Texto_Tamanho(const QString &str)
{
    return int(Texto_Aparar(str).size());
}

int Texto_Inteiro(const QString &str)
{
    const QString t = Texto_Aparar(str);
    // A blank text counts as 0 instead of an error.
    if (t.isEmpty())
        return 0;
    qsizetype i = 0;
    bool negativo = false;
    if (t.at(0) == u'+' || t.at(0) == u'-') {
        negativo = t.at(0) == u'-';
        ++i;
    }
    // A lone sign with no digits is rejected.
    if (i >= t.size())
        throw EConversao("'" + t.toStdString() + "' não é um número inteiro válido");
    // The limit depends on the sign so the most negative int fits: "-2147483648" builds valor
    // 2147483648, equal to the limit, and is negated on return, while "2147483648" exceeds INT_MAX
    // and throws. The check after each digit keeps the long long far from overflowing.
    const long long limite = negativo ? -(long long)INT_MIN : (long long)INT_MAX;
    long long valor = 0;
    for (; i < t.size(); ++i) {
        if (!ehDigito(t.at(i)))
            throw EConversao("'" + t.toStdString() + "' não é um número inteiro válido");
        valor = valor * 10 + (t.at(i).unicode() - u'0');
        if (valor > limite)
            throw EConversao("'" + t.toStdString() + "' não é um número inteiro válido");
    }
    return int(negativo ? -valor : valor);
}

QString Texto_Numeros(const QString &str)
{
    QString r;
    r.reserve(str.size());
    for (QChar c : str)
        if (ehDigito(c))
            r.append(c);
    return r;
}

QString Texto_SemEspeciais(const QString &str)
{
    // Membership is tested per character, so each of these code units is dropped wherever it
    // stands.
    static const QString especiais = QStringLiteral(u"{}[]~&@#$\u00A8^\u00B4\u00B0\u00BA\u00AA\u00A7><`\"'");
    QString r;
    r.reserve(str.size());
    for (QChar c : str)
        if (!especiais.contains(c))
            r.append(c);
    return r;
}

QString Texto_OEM(const QString &str)
{
    struct Par { char16_t de, para; };
    static const Par mapa[] = {
        {u'\u00E1', 0x00A0}, {u'\u00C1', 0x00B5}, {u'\u00E0', 0x0085}, {u'\u00C0', 0x00B7},
        {u'\u00E2', 0x0083}, {u'\u00C2', 0x00B6}, {u'\u00E9', 0x0082}, {u'\u00C3', 0x00C7},
        {u'\u00EA', 0x0088}, {u'\u00CA', 0x00D2}, {u'\u00ED', 0x00A1}, {u'\u00CD', 0x00D6},
        {u'\u00F4', 0x0093}, {u'\u00D4', 0x00E2}, {u'\u00F3', 0x00A2}, {u'\u00D3', 0x00E0},
        {u'\u00F5', 0x0094}, {u'\u00D5', 0x00E5}, {u'\u00FA', 0x00A3}, {u'\u00DA', 0x00E9},
        {u'\u00FC', 0x0081}, {u'\u00DC', 0x009A}, {u'\u00E7', 0x0087}, {u'\u00BA', 0x00A7},
        {u'\u00C7', 0x0080}, {u'\u00B9', 0x00FB}, {u'\u00C9', 0x0090}, {u'\u00B2', 0x00FD},
        {u'\u00E3', 0x0084}, {u'\u00B3', 0x00FC}, {u'\u00D7', 0x0078}, {u'\u00BD', 0x00AB},
        {u'\u00B4', 0x0027}, {u'\u00BC', 0x00AC},
    };
    // One pass, character by character: a replacement is never replaced again.
    QString r = str;
    for (qsizetype i = 0; i < r.size(); ++i) {
        const char16_t c = r.at(i).unicode();
        // The table is searched linearly and the first matching pair wins; characters not in the
        // table stay as they are.
        for (const Par &p : mapa) {
            if (p.de == c) {
                r[i] = QChar(p.para);
                break;
            }
        }
    }
    return r;
}

// ---------------------------------------------------------------------------

QString Texto_Entre(const QString &str, const QString &strInicio, const QString &strFim)
{
    // strFim is searched only in the rest after strInicio, so an earlier strFim cannot cut the
    // result: "x<a>1</a>" with "<a>" and "</a>" gives "1", and a missing or empty strFim returns
    // everything to the end.
    const qsizetype ini = posicao(str, strInicio);
    if (ini < 0)
        return {};
    const QString resto = str.mid(ini + strInicio.size());
    const qsizetype fim = posicao(resto, strFim);
    return fim < 0 ? resto : resto.left(fim);
}

QString Texto_Depois(const QString &str, const QString &strMarca)
{
    const qsizetype p = posicao(str, strMarca);
    // For example, "chave=valor" with marker "=" gives "valor".
    return p < 0 ? QString() : str.mid(p + strMarca.size());
}

QString Texto_Antes(const QString &str, const QString &strMarca)
{
    // Only a one-character marker is searched; a longer or empty marker returns the text
    // unchanged.
    if (strMarca.size() != 1)
        return str;
    const qsizetype p = str.indexOf(strMarca.at(0));
    return p < 0 ? str : str.left(p);
}

QString Texto_Remover(const QString &strParte, const QString &str)
{
    // The equality test comes first, so two empty texts give empty; otherwise an empty strParte
    // leaves str unchanged through posicao.
    if (strParte == str)
        return {};
    const qsizetype p = posicao(str, strParte);
    if (p < 0)
        return str;
    QString r = str;
    // The count removed is Texto_Tamanho(strParte), the trimmed length, which equals
    // strParte.size() only when strParte has no blank ends.
    r.remove(p, Texto_Tamanho(strParte));
    return r;
}

QString Texto_Campo(const QString &str, int intCampo)
{
    // Each of "|", CR and LF ends a field on its own, so "a|b\r\nc" has the fields a, b, an empty
    // one between CR and LF, and c.
    auto separador = [](QChar c) { return c == u'|' || c == kCR || c == kLF; };
    qsizetype ini = 0;
    // Each pass skips one field and moves ini past its separator; intCampo of 1 or less runs no
    // pass and returns the first field. For "a|b" and intCampo 5 the loop stops after the only
    // separator and the result is "b".
    for (int campo = 1; campo < intCampo; ++campo) {
        qsizetype p = ini;
        while (p < str.size() && !separador(str.at(p)))
            ++p;
        if (p >= str.size())
            break;  // fewer separators: stay after the last one
        ini = p + 1;
    }
    qsizetype fim = ini;
    while (fim < str.size() && !separador(str.at(fim)))
        ++fim;
    return str.mid(ini, fim - ini);
}

QString Linha_Valor(const QString &str)
{
    // Only the first "=" splits, so "k=a=b" gives "a=b".
    const qsizetype p = str.indexOf(u'=');
    return p < 0 ? QString() : Texto_Aparar(str.mid(p + 1));
}

void Lista_Separar(const QString &str, QStringList &lista)
{
    lista.clear();
    qsizetype ini = 0;
    for (;;) {
        // Every piece that ends at a ";" is kept, even an empty one, so "a;;b;" gives a, an empty
        // piece and b; only the piece after the last ";" is dropped when blank, as in "a; ".
        const qsizetype p = str.indexOf(u';', ini);
        if (p < 0)
            break;
        lista.append(str.mid(ini, p - ini));
        ini = p + 1;
    }
    const QString ultimo = str.mid(ini);
    if (Texto_Preenchido(ultimo))
        lista.append(ultimo);
}

void Lista_Separar2(QStringList &lista, const QString &str, const QString &strSeparador)
{
    lista.clear();
    QString t = Texto_Aparar(str);
    if (t.isEmpty() || strSeparador.isEmpty())
        return;
    // Adding a final separator lets the loop treat the last piece like the others: "a,,b" with ","
    // becomes "a,,b," and gives a, an empty piece and b.
    if (!t.endsWith(strSeparador))
        t += strSeparador;
    qsizetype ini = 0;
    for (;;) {
        const qsizetype p = t.indexOf(strSeparador, ini);
        if (p < 0)
            break;
        lista.append(t.mid(ini, p - ini));
        // Advancing by the separator's length makes multi-character separators work; the empty
        // separator already returned above, so this loop always moves forward.
        ini = p + strSeparador.size();
    }
}

// ---------------------------------------------------------------------------

QString Texto_Alinhar(const QString &str, int intTamanho, const QString &strModo)
{
    // Width is clamped before any padding so a negative size gives an empty text instead of a
    // negative fill count.
    const qsizetype largura = std::clamp(intTamanho, 0, 255);
    // The trimmed text is first cut or space-filled to exactly largura characters; the modes below
    // start from that.
    QString t = Texto_Aparar(str);
    if (t.size() > largura)
        t.truncate(largura);
    else
        t += QString(largura - t.size(), u' ');

    const QString modo = strModo.toUpper();
    if (modo == QLatin1String("RIGHT")) {
        // Trimming again drops the fill added above before spaces go in front: "abc" at width 5
        // gives "  abc".
        t = Texto_Aparar(t);
        t = QString(largura - t.size(), u' ') + t;
    } else if (modo == QLatin1String("CENTER")) {
        t = Texto_Aparar(t);
        // Half of the free room goes in front, rounded down, and the 250 trailing spaces cover any
        // clamped width before the cut back to largura: "ab" at width 6 gives "  ab  ".
        t = QString((largura - t.size()) / 2, u' ') + t + QString(250, u' ');
        t.truncate(largura);
    } else if (modo == QLatin1String("ZERO")) {
        t = Texto_Aparar(t);
        // Commas are removed before zero-filling, so "1,5" at width 5 becomes "00015"; the text is
        // at most largura long here, so std::max only keeps the count from going negative.
        t.remove(u',');
        t = QString(std::max<qsizetype>(0, largura - t.size()), u'0') + t;
    }
    return t;
}

// ---------------------------------------------------------------------------

QString Hora_Atual()
{
    // Each part of the long time format is padded to two digits; the
    // Brazilian long format is H:mm:ss, so the result is always hh:mm:ss.
    const QStringList partes = QTime::currentTime().toString(QStringLiteral("H:m:s")).split(u':');
    QStringList r;
    // At most three parts are read and doisDigitos pads each: 9:05:03 comes as "9:5:3" and is
    // joined as "09:05:03".
    for (qsizetype i = 0; i < partes.size() && i < 3; ++i)
        r.append(doisDigitos(partes.at(i)));
    return r.join(u':');
}

QString Hora_Minuto()
{
    // The first five characters of hh:mm:ss are hh:mm.
    return Hora_Atual().left(5);
}

QString Segundos_Formatar(qint64 intSegundos, bool bolSegundos, bool bolHoras, bool bolDias)
{
    QString dias = QStringLiteral("00"), horas = QStringLiteral("00");
    QString minutos = QStringLiteral("00"), segundos = QStringLiteral("00");
    QString sinal;
    quint64 resto;
    // Only the magnitude is split into parts; the sign is kept apart and shown only with the days.
    if (intSegundos < 0) {
        sinal = QStringLiteral("-");
        resto = quint64(0) - quint64(intSegundos);  // also right for the smallest value
    } else {
        resto = quint64(intSegundos);
    }
    // Days and hours are taken only when the remainder is strictly greater than 86400 or 3600
    // seconds.
    if (resto > 86400) {
        dias = doisDigitos(QString::number(resto / 86400));
        resto %= 86400;
    }
    if (resto > 3600) {
        horas = doisDigitos(QString::number(resto / 3600));
        resto %= 3600;
    }
    if (resto >= 60) {
        minutos = doisDigitos(QString::number(resto / 60));
        resto %= 60;
        // With exactly 3600 seconds left the hours step above takes nothing, so minutes come out
        // as "60"; this moves them into the hours, and 3600 with hours shown formats as "01:00".
        if (minutos == QLatin1String("60")) {
            minutos = QStringLiteral("00");
            horas = doisDigitos(QString::number(horas.toULongLong() + 1));
        }
    }
    if (resto > 0)
        segundos = doisDigitos(QString::number(resto));

    // With bolHoras and bolSegundos, 3725 seconds gives "01:02:05"; with bolDias as well it gives
    // "00d 01:02:05".
    QString r;
    if (bolDias)
        r += sinal + dias + QStringLiteral("d ");
    if (bolHoras)
        r += horas + u':';
    r += minutos;
    if (bolSegundos)
        r += u':' + segundos;
    return r;
}

// ---------------------------------------------------------------------------

QString CPF_Mascara(const QString &str, bool bolCompleto)
{
    QString d = Texto_Numeros(str);
    if (bolCompleto) {
        // Digits are zero-filled on the left to 11 and any beyond 11 are dropped from the right:
        // "1234567890" becomes "01234567890" and then "012.345.678-90".
        d = (QString(std::max<qsizetype>(0, 11 - d.size()), u'0') + d).left(11);
        return d.mid(0, 3) + u'.' + d.mid(3, 3) + u'.' + d.mid(6, 3) + u'-' + d.mid(9, 2);
    }
    const qsizetype n = d.size();
    // In the growing mask each separator appears only once a digit follows it: "12345" gives
    // "123.45" and "1234567890" gives "123.456.789-0".
    if (n <= 3)
        return d;
    if (n <= 6)
        return d.mid(0, 3) + u'.' + d.mid(3);
    if (n <= 9)
        return d.mid(0, 3) + u'.' + d.mid(3, 3) + u'.' + d.mid(6);
    return d.mid(0, 3) + u'.' + d.mid(3, 3) + u'.' + d.mid(6, 3) + u'-' + d.mid(9);
}

QString CNPJ_Mascara(const QString &str, bool bolCompleto)
{
    QString d = Texto_Numeros(str);
    if (bolCompleto) {
        // Same for 14 digits: "191" becomes "00000000000191" and then "00.000.000/0001-91".
        d = (QString(std::max<qsizetype>(0, 14 - d.size()), u'0') + d).left(14);
        return d.mid(0, 2) + u'.' + d.mid(2, 3) + u'.' + d.mid(5, 3) + u'/' + d.mid(8, 4) + u'-'
            + d.mid(12, 2);
    }
    const qsizetype n = d.size();
    // In the growing CNPJ mask ten digits "1234567890" give "12.345.678/90".
    if (n <= 2)
        return d;
    if (n <= 5)
        return d.mid(0, 2) + u'.' + d.mid(2);
    if (n <= 8)
        return d.mid(0, 2) + u'.' + d.mid(2, 3) + u'.' + d.mid(5);
    if (n <= 12)
        return d.mid(0, 2) + u'.' + d.mid(2, 3) + u'.' + d.mid(5, 3) + u'/' + d.mid(8);
    return d.mid(0, 2) + u'.' + d.mid(2, 3) + u'.' + d.mid(5, 3) + u'/' + d.mid(8, 4) + u'-'
        + d.mid(12);
}

namespace {

bool soMascara(const QString &t, const QString &permitidos)
{
    // True only when every character of t is one of permitidos; an empty t gives true.
    for (QChar c : t)
        if (!permitidos.contains(c))
            return false;
    return true;
}

// The digits among the first `ate` characters, separators skipped; any other
// character is not a number.
QList<int> digitosMascara(const QString &str, qsizetype ate, qsizetype quantos)
{
    QList<int> d;
    // Only the first ate characters are read, so check digits placed after them never enter the
    // list; dots, dashes and slashes are skipped wherever they stand.
    for (qsizetype i = 0; i < ate && i < str.size(); ++i) {
        const QChar c = str.at(i);
        if (c == u'/' || c == u'-' || c == u'.')
            continue;
        if (!ehDigito(c))
            throw EConversao("'" + QString(c).toStdString() + "' não é um número inteiro válido");
        d.append(c.unicode() - u'0');
    }
    // Callers index the first quantos entries, so a shorter list throws here instead of reading
    // past its end.
    if (d.size() < quantos)
        throw EConversao("'" + str.toStdString() + "' não tem dígitos suficientes");
    return d;
}

int digitoVerificador(int soma)
{
    // Modulo-11 check digit: a remainder of 0 or 1 gives 0, any other gives 11 minus it; a sum of
    // 162 leaves 8 and gives 3.
    const int r = soma % 11;
    return r < 2 ? 0 : 11 - r;
}

} // namespace

bool CPF_Digitos_OK(const QString &str)
{
    // The first 12 characters of "ddd.ddd.ddd-dd" hold the nine base digits; weights run from 10
    // down to 2 for the first check digit and from 11 down to 3, plus twice the first check digit,
    // for the second.
    const QList<int> c = digitosMascara(str, 12, 9);
    int s1 = 0, s2 = 0;
    for (int i = 1; i <= 9; ++i) {
        s1 += (11 - i) * c[i - 1];
        s2 += (12 - i) * c[i - 1];
    }
    const int d1 = digitoVerificador(s1);
    const int d2 = digitoVerificador(s2 + 2 * d1);
    // Worked example: "111.444.777-34" gives s1 = 162 and d1 = 3, then s2 = 210 plus 6 = 216,
    // remainder 7, d2 = 4; "34" matches characters 12 and 13.
    return QString::number(d1) + QString::number(d2) == str.mid(12, 2);
}

bool CNPJ_Digitos_OK(const QString &str)
{
    // Weights of the twelve base digits for the first and second CNPJ check digits; the second sum
    // also gets twice the first check digit below.
    static const int peso1[12] = {5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    static const int peso2[12] = {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3};
    // The first 16 characters of "dd.ddd.ddd/dddd-dd" hold the twelve base digits, and the two
    // compared digits sit at 16 and 17.
    const QList<int> c = digitosMascara(str, 16, 12);
    int s1 = 0, s2 = 0;
    for (int i = 0; i < 12; ++i) {
        s1 += peso1[i] * c[i];
        s2 += peso2[i] * c[i];
    }
    const int d1 = digitoVerificador(s1);
    const int d2 = digitoVerificador(s2 + 2 * d1);
    return QString::number(d1) + QString::number(d2) == str.mid(16, 2);
}

bool CPF_Validar(const QString &str, QString &strErro)
{
    strErro.clear();
    const QString t = Texto_Aparar(str);
    bool valido;
    // The case is chosen by trimmed length: 9 characters pass only when made solely of blanks,
    // dots and dashes; 10 to 12 fail; 14 goes through the check digits, which may throw
    // EConversao; every other length passes.
    switch (t.size()) {
    case 9:
        valido = soMascara(t, QStringLiteral(" .-"));
        break;
    case 10:
    case 11:
    case 12:
        valido = false;
        break;
    case 14:
        valido = CPF_Digitos_OK(t);
        break;
    default:
        valido = true;
    }
    if (!valido)
        strErro = QStringLiteral(u"Erro na Validação do CPF!\r\nCPF Inválido: ") + t + QStringLiteral(" ...");
    return valido;
}

bool CNPJ_Validar(const QString &str, QString &strErro)
{
    strErro.clear();
    const QString t = Texto_Aparar(str);
    bool valido;
    // The CNPJ lengths follow the same pattern: 14 characters pass only when made of blanks,
    // dashes, dots and slashes; 15 to 17 fail; 18 is checked digit by digit; other lengths pass.
    switch (t.size()) {
    case 14:
        valido = soMascara(t, QStringLiteral(" -./"));
        break;
    case 15:
    case 16:
    case 17:
        valido = false;
        break;
    case 18:
        valido = CNPJ_Digitos_OK(t);
        break;
    default:
        valido = true;
    }
    if (!valido)
        strErro = QStringLiteral(u"Erro na Validação do CNPJ!\r\nCNPJ Inválido: ") + t + QStringLiteral(" ...");
    return valido;
}

// ---------------------------------------------------------------------------

QString Computador_Nome()
{
    // Cut to 15 characters whatever length the platform reports.
    return platform::System::instance().computerName().left(15);
}

void Pasta_Barra(QString &str)
{
    const QString t = Texto_Aparar(str);
    // The test runs on the trimmed text, but the separator is appended to str as given.
    if (t.endsWith(u'\\') || t.endsWith(u'/'))
        return;
    const qsizetype barra = t.lastIndexOf(u'/');
    const qsizetype contra = t.lastIndexOf(u'\\');
    // The later of the two separators decides; with neither, both indices are -1 and "\" is
    // chosen, so "C:/dados" gets "/" and "dados" gets "\".
    str += barra > contra ? u'/' : u'\\';
}

QString Pasta_Temporaria()
{
    return platform::System::instance().temporaryFolder();
}

void Pasta_Limpar(const QString &strPasta, const QString &strMascara)
{
    // A blank folder would mean the current directory: never clean that by accident.
    if (!Texto_Preenchido(strPasta))
        return;
    QString mascara = strMascara;
    if (mascara.isEmpty() || mascara == QLatin1String("*.*"))
        mascara = QStringLiteral("*");  // "*.*" also matches names without a dot
    const QDir pasta(strPasta);
    // Only files are listed, hidden and system ones included, so subfolders and their contents
    // stay.
    const QStringList nomes = pasta.entryList(
        QStringList{mascara}, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &nome : nomes)
        QFile::remove(pasta.filePath(nome));
}

// ---------------------------------------------------------------------------
// Settings file

namespace {

// One shared state for the open settings file; each CONFIG_ function holds mutex for its whole
// run, so no caller sees the lines half-updated.
struct ConfigAberto
{
    QMutex mutex;
    QString arquivo;
    QStringList linhas;
    bool utf8 = false;  // read with a UTF-8 byte order mark: written back the same way
};

ConfigAberto &config()
{
    // A function-local static is built on first use, and C++ makes that first construction
    // thread-safe.
    static ConfigAberto c;
    return c;
}

// The UTF-8 byte order mark; whether the file starts with it decides how it is decoded and how it
// is written back.
const QByteArray kBomUtf8("\xEF\xBB\xBF");

// Index of the line holding strChave's line inside the section, or where a new
// line of the section goes; secao tells whether the section was found.
struct Busca
{
    // chave stays -1 when the key is absent; fimSecao is set only when the section was found and
    // the key was not.
    bool secao = false;
    qsizetype chave = -1;
    qsizetype fimSecao = -1;
};

Busca buscar(const QStringList &linhas, const QString &strSecao, const QString &strChave)
{
    Busca b;
    // Both matches are by substring: a line holding "[Geral]" anywhere and no "=" opens the
    // section, and inside it the first line containing "Chave=" wins, so "OutraChave=1" also
    // matches key "Chave" when it comes first.
    const QString cabecalho = u'[' + strSecao + u']';
    const QString chave = strChave + u'=';
    for (qsizetype i = 0; i < linhas.size(); ++i) {
        const QString &linha = linhas.at(i);
        const bool temIgual = linha.contains(u'=');
        if (!b.secao) {
            if (linha.contains(cabecalho) && !temIgual)
                b.secao = true;
            continue;
        }
        if (linha.contains(chave)) {
            b.chave = i;
            return b;
        }
        // The section ends at the next line with "[" and no "="; a new key goes before that line,
        // or after the last line when the section runs to the end of the file.
        if (linha.contains(u'[') && !temIgual) {
            b.fimSecao = i;
            return b;
        }
    }
    if (b.secao)
        b.fimSecao = linhas.size();
    return b;
}

} // namespace

void CONFIG_Abrir(const QString &strArquivo)
{
    ConfigAberto &c = config();
    QMutexLocker lock(&c.mutex);
    // State is reset first, so a missing file leaves no lines but keeps strArquivo as the target
    // CONFIG_Salvar writes to.
    c.arquivo = strArquivo;
    c.linhas.clear();
    c.utf8 = false;

    QFile f(strArquivo);
    if (strArquivo.isEmpty() || !f.exists())
        return;
    if (!f.open(QIODevice::ReadOnly))
        throw EArquivo("não foi possível ler " + strArquivo.toStdString() + ": "
                       + f.errorString().toStdString());
    QByteArray bytes = f.readAll();
    // A read can fail after the open succeeded; checking error() keeps a short read from being
    // taken as the whole file.
    if (f.error() != QFileDevice::NoError)
        throw EArquivo("não foi possível ler " + strArquivo.toStdString() + ": "
                       + f.errorString().toStdString());

    QString texto;
    // The mark is stripped before decoding so it never becomes part of the first line, and c.utf8
    // remembers to write it back.
    if (bytes.startsWith(kBomUtf8)) {
        c.utf8 = true;
        texto = QString::fromUtf8(bytes.mid(kBomUtf8.size()));
    } else {
        texto = Texto_De1252(bytes);
    }
    // CR LF, a lone CR or a lone LF each end a line; the last line break adds
    // no empty line.
    qsizetype ini = 0;
    const qsizetype n = texto.size();
    while (ini < n) {
        qsizetype p = ini;
        while (p < n && texto.at(p) != kCR && texto.at(p) != kLF)
            ++p;
        c.linhas.append(texto.mid(ini, p - ini));
        // A CR directly followed by LF is taken as one break: "a\r\n\r\n" gives "a" and one empty
        // line, and "a\rb\nc" gives three lines.
        if (p < n && texto.at(p) == kCR && p + 1 < n && texto.at(p + 1) == kLF)
            ++p;
        ini = p + 1;
    }
}

QString CONFIG_Ler(const QString &strSecao, const QString &strChave)
{
    ConfigAberto &c = config();
    QMutexLocker lock(&c.mutex);
    const Busca b = buscar(c.linhas, strSecao, strChave);
    // A missing section or key gives an empty text, the same as a key with an empty value.
    return b.chave >= 0 ? Linha_Valor(c.linhas.at(b.chave)) : QString();
}

void CONFIG_Gravar(const QString &strSecao, const QString &strChave, const QString &strValor)
{
    ConfigAberto &c = config();
    QMutexLocker lock(&c.mutex);
    const QString linha = strChave + u'=' + strValor;
    const Busca b = buscar(c.linhas, strSecao, strChave);
    // The key is replaced in place, inserted before the next section's header, or appended with a
    // new section header at the end; nothing reaches the disk until CONFIG_Salvar.
    if (b.chave >= 0) {
        c.linhas[b.chave] = linha;
    } else if (b.secao) {
        c.linhas.insert(b.fimSecao, linha);
    } else {
        c.linhas.append(u'[' + strSecao + u']');
        c.linhas.append(linha);
    }
}

void CONFIG_Salvar()
{
    ConfigAberto &c = config();
    QMutexLocker lock(&c.mutex);
    if (c.arquivo.isEmpty())
        throw EArquivo("nenhum arquivo de configuração aberto");

    QString texto;
    // Every line, the last one included, ends with CR LF, whatever line ends the file had when
    // loaded.
    for (const QString &linha : std::as_const(c.linhas))
        texto += linha + QStringLiteral("\r\n");
    // Without a byte order mark, characters that Windows-1252 cannot hold are written as "?".
    const QByteArray bytes = c.utf8 ? kBomUtf8 + texto.toUtf8() : Texto_Para1252(texto);

    // Written beside the old file and renamed over it, so a failure part-way
    // leaves the previous file whole.
    QSaveFile f(c.arquivo);
    // A short write counts as a failure too; commit() renames only when everything went through,
    // and on a throw the lines and file name stay for another try.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        throw EArquivo("não foi possível gravar " + c.arquivo.toStdString() + ": "
                       + f.errorString().toStdString());
    // Released only after a successful commit; a later CONFIG_Ler without CONFIG_Abrir finds
    // nothing.
    c.linhas.clear();
    c.arquivo.clear();
    c.utf8 = false;
}

// ---------------------------------------------------------------------------

QString API_Decodificar(const QString &str)
{
    const QString t = Texto_Aparar(str);
    if (t.isEmpty())
        return {};
    // The protected value is Base64 text written backwards, so it is reversed first, then
    // Base64-decoded, then read as UTF-8.
    QString invertido(t.size(), Qt::Uninitialized);
    std::reverse_copy(t.cbegin(), t.cend(), invertido.begin());
    return QString::fromUtf8(QByteArray::fromBase64(invertido.toLatin1()));
}

namespace {

QString token(const QString &prefixo, const QString &strID, const QString &strCNPJ,
              const QString &sufixo)
{
    // Only the CNPJ's digits are used, reversed, so masked and unmasked forms give the same token:
    // "12.345" contributes "54321".
    QString numeros = Texto_Numeros(strCNPJ);
    std::reverse(numeros.begin(), numeros.end());
    const QString texto = prefixo + strID + numeros + sufixo;
    // toHex gives lower-case digits, upper-cased here into 32 characters.
    return QString::fromLatin1(
        QCryptographicHash::hash(texto.toUtf8(), QCryptographicHash::Md5).toHex().toUpper());
}

} // namespace

QString API_Token(const QString &strID, const QString &strCNPJ)
{
    // The fixed texts are read from ClientConfig at each call.
    const ClientConfig &cfg = ClientConfig::instance();
    return token(cfg.token1Prefix(), strID, strCNPJ, cfg.token1Suffix());
}

QString API_Token2(const QString &strID, const QString &strCNPJ)
{
    const ClientConfig &cfg = ClientConfig::instance();
    return token(cfg.token2Prefix(), strID, strCNPJ, cfg.token2Suffix());
}

namespace {

// The text of the last top-level member strNome of a valid JSON object, as
// written (the number's own digits, sign and exponent).
QString membroComoEscrito(const QString &json, const QString &strNome)
{
    // The raw text is walked again instead of using the parsed value, so a number keeps the digits
    // it was written with; it is called only after QJsonDocument accepted strJSON as an object and
    // relies on that shape.
    const qsizetype n = json.size();
    qsizetype i = 0;
    auto espacos = [&] {
        while (i < n && (json[i] == u' ' || json[i] == u'\t' || json[i] == u'\n' || json[i] == u'\r'))
            ++i;
    };
    // Steps from a string's opening quote to just past its closing one; a backslash skips the next
    // character so an escaped quote does not end the string.
    auto pularTexto = [&] {  // at the opening quote
        for (++i; i < n && json[i] != u'"'; ++i)
            if (json[i] == u'\\')
                ++i;
        ++i;
    };
    QString achado;
    espacos();
    ++i;  // '{'
    for (;;) {
        espacos();
        if (i >= n || json[i] != u'"')
            break;
        const qsizetype inicioNome = i;
        pularTexto();
        const QString nomeBruto = json.mid(inicioNome, i - inicioNome);
        // The raw name is wrapped in "[...]" and parsed so its escape sequences are decoded before
        // it is compared with strNome.
        const QString nome = QJsonDocument::fromJson(QStringLiteral("[%1]").arg(nomeBruto).toUtf8()).array().at(0).toString();
        espacos();
        ++i;  // ':'
        espacos();
        const qsizetype inicio = i;
        // nivel counts open brackets inside the value so commas and closing brackets of nested
        // objects and arrays do not end it; at level 0 a comma ends the member and a closing brace
        // ends the object.
        int nivel = 0;
        while (i < n) {
            const QChar c = json[i];
            if (c == u'"') {
                pularTexto();
                continue;
            }
            if (c == u'{' || c == u'[')
                ++nivel;
            else if (c == u'}' || c == u']') {
                if (nivel == 0)
                    break;
                --nivel;
            } else if (c == u',' && nivel == 0)
                break;
            ++i;
        }
        // Each match overwrites achado, so with a repeated name the last one is returned.
        if (nome == strNome)
            achado = json.mid(inicio, i - inicio).trimmed();
        if (i < n && json[i] == u',')
            ++i;
    }
    return achado;
}

}

QString JSON_Valor(const QString &strJSON, const QString &strNome)
{
    QJsonParseError erro;
    const QJsonDocument doc = QJsonDocument::fromJson(strJSON.toUtf8(), &erro);
    // Invalid JSON or a top-level array gives an empty text, the same as a missing member.
    if (erro.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    const QJsonObject obj = doc.object();
    const auto it = obj.constFind(strNome);
    if (it == obj.constEnd())
        return {};
    const QJsonValue v = it.value();
    switch (v.type()) {
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Double:
        // QJsonValue holds numbers as doubles, so reading the text back keeps "1.50" with its zero
        // and integers beyond 2^53 with their exact digits.
        return membroComoEscrito(strJSON, strNome);
    case QJsonValue::Object:
        // Nested objects and arrays are serialized again in compact form, so the input's
        // whitespace is not kept.
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    default:
        return {};
    }
}

// ---------------------------------------------------------------------------

bool Versao_Atual(const QString &strRemota, const QString &strLocal)
{
    // Only the first six digits count, zero-filled: "2024.03" and "202405" compare as "202403" and
    // "202405"; the years are equal and month 3 is not above 5, so the result is true.
    const QString remota = (Texto_Numeros(strRemota) + QStringLiteral("000000")).left(6);
    const QString local = (Texto_Numeros(strLocal) + QStringLiteral("000000")).left(6);
    if (remota == local)
        return true;
    // The year is compared first; an empty remote version reads as year 0, older than any local
    // year.
    const int anoRemoto = Texto_Inteiro(remota.left(4));
    const int anoLocal = Texto_Inteiro(local.left(4));
    if (anoRemoto != anoLocal)
        return anoRemoto < anoLocal;
    // Digits after the month are ignored.
    return Texto_Inteiro(remota.mid(4, 2)) <= Texto_Inteiro(local.mid(4, 2));
}

// ---------------------------------------------------------------------------

int Caractere_1252(char16_t ch)
{
    // Code units below U+0100 map to themselves, 0x80-0x9F included, before the table is searched.
    if (ch < 0x100)
        return ch;
    // Entry i of rdcode::cp1252High is the character for byte 0x80 + i, so a match returns that
    // byte.
    for (int i = 0; i < 32; ++i)
        if (rdcode::cp1252High[i] == ch)
            return 0x80 + i;
    return -1;
}

QByteArray Texto_Para1252(const QString &str)
{
    QByteArray r;
    // One byte per UTF-16 unit, so the result has the text's length and a character outside the
    // Basic Multilingual Plane becomes two "?".
    r.resize(str.size());
    for (qsizetype i = 0; i < str.size(); ++i) {
        const int b = Caractere_1252(str.at(i).unicode());
        r[i] = char(b < 0 ? '?' : b);
    }
    return r;
}

QString Texto_De1252(const QByteArray &bytes)
{
    QString r(bytes.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes.at(i));
        char16_t c = b;
        // A zero entry leaves the byte as its own code, and Texto_Para1252 maps that code below
        // U+0100 back to the same byte.
        if (b >= 0x80 && b <= 0x9F && rdcode::cp1252High[b - 0x80] != 0)
            c = rdcode::cp1252High[b - 0x80];
        r[i] = QChar(c);
    }
    return r;
}
