#pragma once

// Small stateless helpers shared by the client's flows and the vendor
// services: trimmed-text tests, field extraction from the status server's and
// chat's marked-up texts, alignment, time texts, CPF/CNPJ masks and checks,
// the computer name, folders, the settings file "SUPORTE.TXT", the web API's
// protected values and request tokens, and the version comparison.
//
// Positions count characters from 1 where a comment says "position".
// "Trimmed" always means: blanks and control characters (code <= U+0020)
// removed at both ends.
//
// Errors:
//  - EConversao: a text that should hold a number does not. Thrown by
//    Texto_Inteiro, CPF_Digitos_OK, CNPJ_Digitos_OK and, through them,
//    CPF_Validar / CNPJ_Validar (14 / 18 character texts with a blank or a
//    letter where a digit belongs). Versao_Atual keeps only digits and so
//    never meets a malformed number.
//  - EArquivo: the settings file could not be read (it exists but is
//    unreadable: CONFIG_Abrir) or written (CONFIG_Salvar). A missing file is
//    not an error.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <stdexcept>

class EConversao : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class EArquivo : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Trimmed-text tests and conversions

// Trimmed as above. Shared so every caller trims the same way.
QString Texto_Aparar(const QString &str);

// True when the trimmed text is not empty.
bool Texto_Preenchido(const QString &str);
// Length of the trimmed text.
int Texto_Tamanho(const QString &str);
// 0 for a blank text, else the trimmed text as a decimal 32-bit integer
// (optional leading "+" or "-"). Throws EConversao for anything else,
// overflow included.
int Texto_Inteiro(const QString &str);
// The digits 0-9 of the text, in order.
QString Texto_Numeros(const QString &str);
// The text without { } [ ] ~ & @ # $ ¨ ^ ´ ° º ª § > < ` " '.
QString Texto_SemEspeciais(const QString &str);
// Accented letters and a few signs replaced by their code page 850 places,
// the form computer names take in gateway user names; each character at most
// once.
QString Texto_OEM(const QString &str);

// ---------------------------------------------------------------------------
// Field extraction. None changes its input. An empty marker never occurs.

// Text after the first strInicio, up to the next strFim after it (or the end);
// empty when strInicio does not occur.
QString Texto_Entre(const QString &str, const QString &strInicio, const QString &strFim);
// Everything after the first strMarca; empty when it does not occur.
QString Texto_Depois(const QString &str, const QString &strMarca);
// Characters before the first character equal to the one-character strMarca;
// the whole text when there is none.
QString Texto_Antes(const QString &str, const QString &strMarca);
// Empty when strParte == str; otherwise str with Texto_Tamanho(strParte)
// characters deleted where strParte first occurs; unchanged when it does not.
QString Texto_Remover(const QString &strParte, const QString &str);
// Field intCampo (from 1) of a text separated by "|", CR or LF (each one
// counts: CR LF makes an empty field). Past the last separator: the text after
// it. intCampo below 1 reads as 1.
QString Texto_Campo(const QString &str, int intCampo);
// Everything after the first "=", trimmed; empty without "=".
QString Linha_Valor(const QString &str);
// Pieces between ";" separators; a last piece only when not blank.
void Lista_Separar(const QString &str, QStringList &lista);
// Trimmed text, terminated by strSeparador when it is not already; every
// piece that ends at a separator, empty ones included. Empty text: no pieces.
void Lista_Separar2(QStringList &lista, const QString &str, const QString &strSeparador);

// ---------------------------------------------------------------------------
// Alignment and filling. intTamanho is clamped to 0..255; strModo is "RIGHT",
// "CENTER", "ZERO" (any case) or anything else for left-aligned.
QString Texto_Alinhar(const QString &str, int intTamanho, const QString &strModo);

// ---------------------------------------------------------------------------
// Time and duration

// Current local time as hh:mm:ss (24-hour).
QString Hora_Atual();
// Current local time as hh:mm.
QString Hora_Minuto();
// Duration as [sign + days + "d "][hours + ":"]minutes[":" + seconds].
// The sign shows only with days; hours not shown are dropped, not folded
// into the minutes.
QString Segundos_Formatar(qint64 intSegundos, bool bolSegundos, bool bolHoras, bool bolDias);

// ---------------------------------------------------------------------------
// CPF and CNPJ

// Masks of the digits of str: complete (zero-filled to 11 / 14 digits,
// ddd.ddd.ddd-dd / dd.ddd.ddd/dddd-dd) or growing with the digits typed.
QString CPF_Mascara(const QString &str, bool bolCompleto);
QString CNPJ_Mascara(const QString &str, bool bolCompleto);
// Validation by the trimmed text's length; on false strErro holds the
// message shown to the user, else it is emptied. May throw EConversao (see
// CPF_Digitos_OK).
bool CPF_Validar(const QString &str, QString &strErro);
bool CNPJ_Validar(const QString &str, QString &strErro);
// Check digits of a masked CPF (14 characters) / CNPJ (18 characters).
// Every character of the first 12 / 16 that is not "/", "-" or "." must be a
// digit, and there must be at least 9 / 12 of them: EConversao otherwise.
bool CPF_Digitos_OK(const QString &str);
bool CNPJ_Digitos_OK(const QString &str);

// ---------------------------------------------------------------------------
// Computer and folders

// The computer's short name (at most 15 characters, upper case); empty when
// the system cannot tell.
QString Computador_Nome();
// Appends a folder separator when the trimmed text does not end with one.
// "\" and "/" both count as separators; the one appended is the last one the
// text already uses, "\" when it uses none (so an empty text becomes "\").
void Pasta_Barra(QString &str);
// The system's temporary folder.
QString Pasta_Temporaria();
// Deletes every file of strPasta matching strMascara (a wildcard such as
// "*.*", which matches every name), hidden ones included. Folders and files
// that cannot be deleted are passed over silently.
void Pasta_Limpar(const QString &strPasta, const QString &strMascara);

// ---------------------------------------------------------------------------
// Settings file: one open file at a time, its lines held in memory between
// CONFIG_Abrir and CONFIG_Salvar. Windows-1252 text with CR LF line ends, the
// file's own format on every platform (a UTF-8 file with a byte order mark is
// read and written back as such). Section and key matching is by substring
// and case-sensitive.

// Loads every line of the file; a missing file gives no lines. Throws EArquivo
// when the file exists but cannot be read (saving over it would lose lines).
void CONFIG_Abrir(const QString &strArquivo);
// Value of strChave in section strSecao; empty when not found.
QString CONFIG_Ler(const QString &strSecao, const QString &strChave);
// Replaces, inserts at the end of the section, or appends section and key.
void CONFIG_Gravar(const QString &strSecao, const QString &strChave, const QString &strValor);
// Writes every line to the file (atomically: a temporary file in the same
// folder renamed over it) and releases the lines. Throws EArquivo when the
// file cannot be written or no file is open; the lines are then kept.
void CONFIG_Salvar();

// ---------------------------------------------------------------------------
// Web API support

// A protected value: trimmed, reversed, Base64-decoded, read as UTF-8.
QString API_Decodificar(const QString &str);
// Request tokens: MD5, as 32 upper-case hexadecimal digits, of
// prefix + strID + reversed digits of strCNPJ + suffix, with the fixed texts
// from the client's configuration (tokens/token1_* and tokens/token2_*).
// Callers lower-case the result.
QString API_Token(const QString &strID, const QString &strCNPJ);
QString API_Token2(const QString &strID, const QString &strCNPJ);
// Member strNome of the JSON object strJSON as text (a string unescaped, a
// number or literal as written: true, false, null; an object or array as
// compact JSON); empty when absent or when strJSON is no JSON object.
QString JSON_Valor(const QString &strJSON, const QString &strNome);

// ---------------------------------------------------------------------------
// Version comparison by year and month: true when no update is needed
// (remote version equal or older; an empty remote version is older).
bool Versao_Atual(const QString &strRemota, const QString &strLocal);

// ---------------------------------------------------------------------------
// Windows-1252, the code page of byte strings on the wire and in files.

// Each character to one byte: below U+0100 its own code, one of the 27
// characters placed at 0x80-0x9F by Windows-1252 its byte there, anything
// else "?".
QByteArray Texto_Para1252(const QString &str);
// Each byte to its Windows-1252 character; the five bytes the table leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) keep their own code.
QString Texto_De1252(const QByteArray &bytes);
// The Windows-1252 byte for a character, or -1 when it has none.
int Caractere_1252(char16_t ch);
