/*
 * Reads the web API's reply envelope. Api_Tipo and Api_Mensagem pick top-level members. TDados
 * keeps "RETORNO_Dados" as compact JSON text and parses it again on each read. Every typed reader
 * builds on Texto. Data_Ler parses day/month/year dates.
 */
#include "app/Servicos.h"

#include "services/F_Funcoes_Simples.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace Servicos {

namespace {

std::runtime_error erroMembro(const QString &nome, const char *problema)
{
    // Gives messages such as "\"PORTA\" not found".
    return std::runtime_error(QStringLiteral("\"%1\" %2").arg(nome, QString::fromLatin1(problema)).toStdString());
}

QString paraAscii(const QString &texto)
{
    // Each UTF-16 unit above 127 becomes "?" before parsing.
    QString saida = texto;
    for (QChar &c : saida)
        if (c.unicode() > 127)
            c = QChar('?');
    return saida;
}

} // namespace

QString Api_Tipo(const QString &strResposta)
{
    return JSON_Valor(strResposta, "RETORNO_Tipo");
}

QString Api_Mensagem(const QString &strResposta)
{
    return JSON_Valor(strResposta, "RETORNO_Mensagem");
}

TDados::TDados(const QString &strResposta)
{
    const QJsonDocument doc = QJsonDocument::fromJson(paraAscii(strResposta).toUtf8());
    // Invalid JSON, or a "RETORNO_Dados" that is missing or is not an object, leaves FValido
    // false: Contem then answers false and every reader throws.
    if (!doc.isObject())
        return;
    const QJsonValue dados = doc.object().value("RETORNO_Dados");
    if (!dados.isObject())
        return;
    FObjeto = QString::fromUtf8(QJsonDocument(dados.toObject()).toJson(QJsonDocument::Compact));
    FValido = true;
}

bool TDados::Contem(const QString &strNome) const
{
    if (!FValido)
        return false;
    return QJsonDocument::fromJson(FObjeto.toUtf8()).object().contains(strNome);
}

QString TDados::Texto(const QString &strNome) const
{
    if (!FValido)
        throw std::runtime_error("reply without \"RETORNO_Dados\"");
    const QJsonObject obj = QJsonDocument::fromJson(FObjeto.toUtf8()).object();
    if (!obj.contains(strNome))
        throw erroMembro(strNome, "not found");
    const QJsonValue v = obj.value(strNome);
    // Strings are returned as they are and null as an empty text; numbers, booleans and nested
    // values go through JSON_Valor on the stored object.
    if (v.isString())
        return v.toString();
    if (v.isNull())
        return QString();
    return JSON_Valor(FObjeto, strNome);
}

QString TDados::Protegido(const QString &strNome) const
{
    return API_Decodificar(Texto(strNome));
}

QString TDados::ProtegidoTexto(const QString &strNome, int intTamanho) const
{
    // Skips the first ten characters; a decoded "abcdefghij12345xyz" read with intTamanho 5 gives
    // "12345".
    return Protegido(strNome).mid(10, intTamanho);
}

int TDados::ProtegidoNumero(const QString &strNome, int intTamanho) const
{
    try {
        return Texto_Inteiro(ProtegidoTexto(strNome, intTamanho));
    } catch (const EConversao &) {
        // A failed conversion is rethrown as std::runtime_error naming the member, like the other
        // readers.
        throw erroMembro(strNome, "is not a number");
    }
}

int TDados::Numero(const QString &strNome) const
{
    try {
        return Texto_Inteiro(Texto(strNome));
    } catch (const EConversao &) {
        throw erroMembro(strNome, "is not a number");
    }
}

bool TDados::Flag(const QString &strNome) const
{
    // Only exactly "1" is true; "true" or " 1" are false.
    return Texto(strNome) == "1";
}

QString TDados::DataTexto(const QString &strNome) const
{
    return Texto(strNome).remove('\\');
}

QDate TDados::Data(const QString &strNome) const
{
    return Data_Ler(Texto(strNome));
}

QDate Data_Ler(const QString &strData)
{
    QString t = strData;
    // Removes the backslash of an escaped slash, so "\/" becomes "/".
    t.remove('\\');
    t = Texto_Aparar(t);
    // One- or two-digit day and month with a four-digit year are accepted; an impossible day such
    // as the 31st of February throws.
    const QDate d = QDate::fromString(t, "d/M/yyyy");
    if (!d.isValid())
        throw std::runtime_error(QStringLiteral("'%1' is not a valid date").arg(t).toStdString());
    return d;
}

} // namespace Servicos
