// Typed JSON form: writer and a small strict reader (UTF-8, \u escapes with
// lone surrogates kept, integers exact to 64 bits).
#include "rd/rdTypedJson.h"

#include "rd/rdCodeInternal.h"

#include <algorithm>
#include <cstring>

using namespace rdcode;
using namespace rdcode::detail;

namespace rdjson {

namespace {

const char Hex[] = "0123456789abcdef";

void appendUnit(TRdCodeBuffer &out, char16_t c)
{
    char buf[6] = {'\\', 'u', Hex[(c >> 12) & 15], Hex[(c >> 8) & 15], Hex[(c >> 4) & 15], Hex[c & 15]};
    out.append(buf, 6);
}

// JSON string of UTF-16 text: UTF-8 for characters and valid pairs, \u for
// control characters and lone surrogates.
void writeString(TRdCodeBuffer &out, const QString &s)
{
    // The string's UTF-16 units are read directly, so a surrogate pair can be recognised and
    // joined into one code point before it is encoded.
    out.append('"');
    const char16_t *p = reinterpret_cast<const char16_t *>(s.constData());
    qsizetype n = s.size();
    for (qsizetype i = 0; i < n; ++i) {
        char16_t c = p[i];
        if (c < 0x80) {
            switch (c) {
            case '"': out.append("\\\"", 2); break;
            case '\\': out.append("\\\\", 2); break;
            case '\b': out.append("\\b", 2); break;
            case '\f': out.append("\\f", 2); break;
            case '\n': out.append("\\n", 2); break;
            case '\r': out.append("\\r", 2); break;
            case '\t': out.append("\\t", 2); break;
            default:
                if (c < 0x20)
                    appendUnit(out, c);
                else
                    out.append(char(c));
            }
        } else if (c < 0x800) {
            // Units 0x80–0x7FF take two UTF-8 bytes: the top five bits after the 110 marker, the
            // low six after 10. For example 0xE9 gives C3 A9.
            out.append(char(0xC0 | (c >> 6)));
            out.append(char(0x80 | (c & 0x3F)));
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            // A high surrogate followed by a low one is one code point. For D83D DE00: (0x3D <<
            // 10) + 0x200 + 0x10000 = 0x1F600, written as the four bytes F0 9F 98 80.
            char32_t u = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (p[i + 1] - 0xDC00);
            // Steps over the low surrogate that was just joined in.
            ++i;
            out.append(char(0xF0 | (u >> 18)));
            out.append(char(0x80 | ((u >> 12) & 0x3F)));
            out.append(char(0x80 | ((u >> 6) & 0x3F)));
            out.append(char(0x80 | (u & 0x3F)));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            appendUnit(out, c);
        } else {
            // The other units up to 0xFFFF take three bytes: four bits after 1110, then two groups
            // of six bits.
            out.append(char(0xE0 | (c >> 12)));
            out.append(char(0x80 | ((c >> 6) & 0x3F)));
            out.append(char(0x80 | (c & 0x3F)));
        }
    }
    out.append('"');
}

// Each byte is taken as the Latin-1 character with the same code. Bytes 0x80–0xFF therefore leave
// as two-byte UTF-8 sequences; for example byte 0xE9 is written as C3 A9.
void writeBytesAsString(TRdCodeBuffer &out, const QByteArray &b)
{
    writeString(out, QString::fromLatin1(b));
}

// Writes the bytes as a quoted string of two lower-case hex digits per byte; for example bytes
// 0x0A 0xFF give "0aff".
void writeHex(TRdCodeBuffer &out, const QByteArray &b)
{
    out.append('"');
    char *d = out.reserve(b.size() * 2);
    for (qsizetype i = 0; i < b.size(); ++i) {
        unsigned char c = (unsigned char)b[i];
        // Byte i fills positions 2i and 2i+1 of the space taken from the buffer, high nibble
        // first; 0xA5 gives "a5".
        d[2 * i] = Hex[c >> 4];
        d[2 * i + 1] = Hex[c & 15];
    }
    out.append('"');
}

// Opens the one-key wrapper {"tag": . The caller writes the payload, and the closing brace at the
// end of writeTypedJson completes the object.
void open(TRdCodeBuffer &out, const char *tag)
{
    out.append("{\"", 2);
    out.append(tag);
    out.append("\":", 2);
}

// Record fields become an array of two-element [name, value] arrays rather than a JSON object,
// which keeps the field order; the reader's fields() reads this form back.
void writeFields(TRdCodeBuffer &out, const TRdRecord &r)
{
    out.append('[');
    for (int i = 0; i < r.FieldCount(); ++i) {
        if (i)
            out.append(',');
        out.append('[');
        writeString(out, r.FieldName(i));
        out.append(',');
        // Each field value recurses through writeTypedJson, so a nested value gets its own tag
        // wrapper, or null when the field holds nothing.
        writeTypedJson(out, r.GetObjectAt(i));
        out.append(']');
    }
    out.append(']');
}

void writeArray(TRdCodeBuffer &out, const TRdArray &a)
{
    out.append('[');
    for (int i = 0; i < a.Count(); ++i) {
        if (i)
            out.append(',');
        writeTypedJson(out, a.GetObject(i));
    }
    out.append(']');
}

}  // namespace

// Writes one value as {"tag":payload}, or null when obj is null. Every case that does not throw
// leaves the object open for the single closing brace after the switch.
void writeTypedJson(TRdCodeBuffer &out, const TRdValueObject *obj)
{
    if (!obj) {
        out.append("null", 4);
        return;
    }
    // A TRdValue wrapper adds no level of its own. Its content is written in its place, and a null
    // content pointer comes out as null through the recursion.
    if (auto *v = dynamic_cast<const TRdValue *>(obj)) {
        writeTypedJson(out, v->GetObject());
        return;
    }
    TRdValueTypes t = obj->GetType();
    // The tag comes from typeTag for the value's type; the reader maps it back with tagType.
    const char *tag = typeTag(t);
    switch (t) {
    case rd_Boolean:
        open(out, tag);
        out.append(static_cast<const TRdBooleanValue *>(obj)->FValue ? "true" : "false");
        break;
    case rd_Integer:
        open(out, tag);
        out.appendInt(static_cast<const TRdIntegerValue *>(obj)->FValue);
        break;
    case rd_Cardinal:
        open(out, tag);
        out.appendUInt(static_cast<const TRdCardinalValue *>(obj)->FValue);
        break;
    // LargeInt and OID share the 64-bit integer payload and differ only in the tag; the reader
    // builds the matching class from the tag.
    case rd_LargeInt:
    case rd_OID:
        open(out, tag);
        out.appendInt(static_cast<const TRdLargeIntValue *>(obj)->FValue);
        break;
    case rd_Float: {
        double v = static_cast<const TRdFloatValue *>(obj)->FValue;
        open(out, tag);
        // Zero is written as the empty string and never passed to floatText; any other value is
        // written as its floatText as a JSON string.
        writeBytesAsString(out, v == 0 ? QByteArray() : floatText(v));
        break;
    }
    case rd_Currency: {
        qint64 u = static_cast<const TRdCurrencyValue *>(obj)->FValue;
        open(out, tag);
        // As for Float, a zero currency amount is written as the empty string, and any other
        // amount as the currencyText of its stored integer.
        writeBytesAsString(out, u == 0 ? QByteArray() : currencyText(u));
        break;
    }
    case rd_DateTime:
        open(out, tag);
        writeBytesAsString(out, dateText(static_cast<const TRdDateTimeValue *>(obj)->FValue));
        break;
    // Text and WideString share the TRdTextKindValue payload; only the tag tells the reader which
    // class to rebuild.
    case rd_Text:
    case rd_WideString:
        open(out, tag);
        writeString(out, static_cast<const TRdTextKindValue *>(obj)->FValue);
        break;
    // Variable names and exceptions share the TRdMessageKindValue payload and are told apart only
    // by the tag.
    case rd_Variable:
    case rd_Exception:
        open(out, tag);
        writeString(out, static_cast<const TRdMessageKindValue *>(obj)->FValue);
        break;
    case rd_String:
        open(out, tag);
        // The String payload holds bytes, so it goes through the Latin-1 path, where every byte
        // value becomes exactly one character.
        writeBytesAsString(out, static_cast<const TRdStringValue *>(obj)->FValue);
        break;
    case rd_ByteArray:
        open(out, tag);
        writeHex(out, static_cast<const TRdByteArray *>(obj)->FValue);
        break;
    // ByteArray and ByteStream both carry hex text; the stream's bytes come from GetByteArray.
    case rd_ByteStream:
        open(out, tag);
        writeHex(out, static_cast<const TRdByteStream *>(obj)->GetByteArray());
        break;
    case rd_Array:
        open(out, tag);
        writeArray(out, *static_cast<const TRdArray *>(obj));
        break;
    case rd_Record:
        open(out, tag);
        writeFields(out, *static_cast<const TRdRecord *>(obj));
        break;
    // A function is written as [name, fields], with the parameters in the same pair-array form a
    // record uses.
    case rd_Function: {
        auto *f = static_cast<const TRdFunctionInfo *>(obj);
        open(out, tag);
        out.append('[');
        writeString(out, f->FunctionName());
        out.append(',');
        writeFields(out, *f);
        out.append(']');
        break;
    }
    // A dataset is written as {"fields":[[name,"code",size,required],...],"rows":[...]}, where
    // each row is an array or null.
    case rd_DataSet: {
        auto *d = static_cast<const TRdDataSet *>(obj);
        open(out, tag);
        out.append("{\"fields\":[");
        for (int i = 0; i < d->FieldCount(); ++i) {
            if (i)
                out.append(',');
            out.append('[');
            writeString(out, d->FieldName(i));
            out.append(",\"", 2);
            // The field type goes out as its code from fieldTypeCode, quoted. The reader maps it
            // back with fieldTypeFromCode and refuses codes longer than two characters.
            out.append(fieldTypeCode(d->FieldTypeAt(i)));
            out.append("\",", 2);
            out.appendInt(d->FieldSizeAt(i));
            out.append(d->FieldRequiredAt(i) ? ",true]" : ",false]");
        }
        out.append("],\"rows\":[");
        for (int r = 0; r < d->RowCount(); ++r) {
            if (r)
                out.append(',');
            // A missing row pointer is written as null and read back as a null row.
            if (TRdArray *row = d->RowAt(r))
                writeArray(out, *row);
            else
                out.append("null", 4);
        }
        out.append("]}");
        break;
    }
    // Types without a typed JSON form throw ERdInfo naming the class. open() has not been called
    // for this value, so no tag is started for it.
    default:
        throw ERdInfo(QStringLiteral("No JSON form for ") + QLatin1String(obj->ClassName()) + QLatin1Char('.'));
    }
    out.append('}');
}

QByteArray toTypedJson(const TRdValueObject *obj)
{
    // Builds into a fresh buffer; if a nested value throws, the exception passes out and nothing
    // is returned.
    TRdCodeBuffer b;
    writeTypedJson(b, obj);
    return b.assemble();
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// The parsed JSON tree, held in full before any value object is built, so a syntax error anywhere
// throws before building starts.
struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    // A number keeps its source text, so integer payloads are range-checked exactly by
    // Builder::integer instead of passing through a double.
    QByteArray number;
    QString str;
    std::vector<Json> items;
    // Object members are kept as parallel vectors in source order. Duplicate keys are all kept, so
    // build() sees {"I":1,"I":2} as two keys and refuses it.
    std::vector<QString> keys;  // object: keys[i] names items[i]
    // Offset of the value's first character. Builder::fail reports it, so errors found while
    // building still point into the text.
    qsizetype at = 0;  // where it starts, for messages
};

// Recursive-descent reader over t. p moves forward as text is consumed, and fromTypedJson reads it
// back to return the end position.
class Parser {
public:
    Parser(QByteArrayView t, qsizetype p) : t(t), p(p) {}
    QByteArrayView t;
    qsizetype p;
    // Count of currently open arrays and objects, kept by Nest.
    int depth = 0;

    // Each value level takes up to three JSON levels.
    struct Nest {
        Parser &p;
        // Guard held for the span of one array or object. Its destructor lowers depth again, also
        // when a nested failure unwinds through it.
        explicit Nest(Parser &parser) : p(parser)
        {
            // The limit is three JSON levels per value level. For example, a record field's value
            // sits inside the tag object, the pair array and the [name, value] pair.
            if (++p.depth > 3 * RdMaxNesting) {
                // The increment is undone by hand before throwing, because the destructor does not
                // run for an object whose constructor throws.
                --p.depth;
                throw ERdInfo(QStringLiteral("Data nested too deeply: more than %1 levels.").arg(RdMaxNesting));
            }
        }
        ~Nest() { --p.depth; }
    };

    [[noreturn]] void fail(const QString &what, qsizetype where) const
    {
        // Positions are shown 1-based: a fault at offset 0 is reported as "JSON error at 1".
        throw ERdInfo(QStringLiteral("JSON error at %1: %2").arg(where + 1).arg(what));
    }

    // Skips only the four JSON white-space characters; anything else stops it.
    void ws()
    {
        while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r'))
            ++p;
    }

    // Consumes word only when the text at p matches it in full; otherwise p is left unchanged and
    // false is returned.
    bool literal(const char *word)
    {
        qsizetype n = qsizetype(std::strlen(word));
        if (t.size() - p >= n && std::memcmp(t.data() + p, word, size_t(n)) == 0) {
            p += n;
            return true;
        }
        return false;
    }

    // Parses one value and returns its tree, leaving p just after it. Trailing white space is left
    // for the caller.
    Json value()
    {
        ws();
        Json j;
        j.at = p;
        if (p >= t.size())
            fail(QStringLiteral("value expected"), p);
        char c = t[p];
        // A letter that does not complete its literal, as in "nul", falls through to the
        // "unexpected character" failure at the end.
        if (c == 'n' && literal("null"))
            return j;
        if (c == 't' && literal("true")) {
            j.kind = Json::Bool;
            j.b = true;
            return j;
        }
        if (c == 'f' && literal("false")) {
            j.kind = Json::Bool;
            return j;
        }
        if (c == '"') {
            j.kind = Json::String;
            j.str = string();
            return j;
        }
        // Number scanning is loose: it takes any run of digits, '.', 'e', 'E', '+' and '-'.
        // Checking the text is left to Builder::integer or the parse functions it is given to.
        if (c == '-' || (c >= '0' && c <= '9')) {
            j.kind = Json::Number;
            qsizetype b = p;
            if (t[p] == '-')
                ++p;
            while (p < t.size() && ((t[p] >= '0' && t[p] <= '9') || t[p] == '.' || t[p] == 'e' || t[p] == 'E' ||
                                    t[p] == '+' || t[p] == '-'))
                ++p;
            j.number = t.sliced(b, p - b).toByteArray();
            return j;
        }
        if (c == '[') {
            Nest nest(*this);
            j.kind = Json::Array;
            ++p;
            ws();
            // Only an immediate ']' ends an empty array. After a ',' another value is required, so
            // [1,] fails in value().
            if (p < t.size() && t[p] == ']') {
                ++p;
                return j;
            }
            for (;;) {
                j.items.push_back(value());
                ws();
                if (p < t.size() && t[p] == ',') {
                    ++p;
                    continue;
                }
                if (p < t.size() && t[p] == ']') {
                    ++p;
                    return j;
                }
                fail(QStringLiteral("',' or ']' expected"), p);
            }
        }
        if (c == '{') {
            Nest nest(*this);
            j.kind = Json::Object;
            ++p;
            ws();
            if (p < t.size() && t[p] == '}') {
                ++p;
                return j;
            }
            for (;;) {
                ws();
                // Member names must be strings. Each key is pushed just before its value, which
                // keeps keys[i] and items[i] paired.
                if (p >= t.size() || t[p] != '"')
                    fail(QStringLiteral("member name expected"), p);
                QString key = string();
                ws();
                if (p >= t.size() || t[p] != ':')
                    fail(QStringLiteral("':' expected"), p);
                ++p;
                j.keys.push_back(key);
                j.items.push_back(value());
                ws();
                if (p < t.size() && t[p] == ',') {
                    ++p;
                    continue;
                }
                if (p < t.size() && t[p] == '}') {
                    ++p;
                    return j;
                }
                fail(QStringLiteral("',' or '}' expected"), p);
            }
        }
        // fail never returns, so control cannot run off the end of value().
        fail(QStringLiteral("unexpected character"), p);
    }

    // Reads exactly four hex digits of either case and returns a unit from 0 to 0xFFFF; for
    // example "00e9" gives 0xE9.
    int hex4()
    {
        if (t.size() - p < 4)
            fail(QStringLiteral("bad \\u escape"), p);
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = t[p++];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0)
                fail(QStringLiteral("bad \\u escape"), p - 1);
            v = v * 16 + d;
        }
        return v;
    }

    // Starts at the opening quote and returns the decoded UTF-16 text, leaving p after the closing
    // quote. An unterminated string is reported at its opening quote.
    QString string()
    {
        qsizetype start = p;
        ++p;  // opening quote
        QString s;
        const unsigned char *d = reinterpret_cast<const unsigned char *>(t.data());
        for (;;) {
            if (p >= t.size())
                fail(QStringLiteral("string not closed"), start);
            unsigned c = d[p];
            if (c == '"') {
                ++p;
                return s;
            }
            if (c == '\\') {
                if (++p >= t.size())
                    fail(QStringLiteral("string not closed"), start);
                char e = t[p++];
                switch (e) {
                case '"': s += QLatin1Char('"'); break;
                case '\\': s += QLatin1Char('\\'); break;
                case '/': s += QLatin1Char('/'); break;
                case 'b': s += QLatin1Char('\b'); break;
                case 'f': s += QLatin1Char('\f'); break;
                case 'n': s += QLatin1Char('\n'); break;
                case 'r': s += QLatin1Char('\r'); break;
                case 't': s += QLatin1Char('\t'); break;
                case 'u': s += QChar(char16_t(hex4())); break;
                default: fail(QStringLiteral("bad escape"), p - 1);
                }
                continue;
            }
            // Raw bytes below 0x20 are refused; inside a string they must be escaped.
            if (c < 0x20)
                fail(QStringLiteral("control character in string"), p);
            if (c < 0x80) {
                s += QLatin1Char(char(c));
                ++p;
                continue;
            }
            // Strict UTF-8.
            int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
            // Lead bytes 0x80–0xC1 give length 0 and are refused, as is a sequence cut short by
            // the end of the text.
            if (len == 0 || t.size() - p < len)
                fail(QStringLiteral("invalid UTF-8"), p);
            // Keeps the payload bits of the lead byte: five for a two-byte sequence, four for a
            // three-byte one and three for a four-byte one.
            char32_t u = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
            for (int k = 1; k < len; ++k) {
                unsigned cc = d[p + k];
                // Each continuation byte must have the form 10xxxxxx and adds six bits to u.
                if ((cc & 0xC0) != 0x80)
                    fail(QStringLiteral("invalid UTF-8"), p);
                u = (u << 6) | (cc & 0x3F);
            }
            // Refuses overlong three- and four-byte forms, encoded surrogates and values past
            // 0x10FFFF. Overlong two-byte forms were already refused with leads C0 and C1.
            if ((len == 3 && (u < 0x800 || (u >= 0xD800 && u <= 0xDFFF))) || (len == 4 && (u < 0x10000 || u > 0x10FFFF)))
                fail(QStringLiteral("invalid UTF-8"), p);
            p += len;
            // Code points above 0xFFFF are stored as a surrogate pair; for example 0x1F600 becomes
            // D83D DE00.
            if (u >= 0x10000) {
                u -= 0x10000;
                s += QChar(char16_t(0xD800 + (u >> 10)));
                s += QChar(char16_t(0xDC00 + (u & 0x3FF)));
            } else {
                s += QChar(char16_t(u));
            }
        }
    }
};

// Turns the Json tree into value objects. It keeps the parser only so that its errors use the same
// positioned message format.
class Builder {
public:
    explicit Builder(const Parser &p) : parser(p) {}
    const Parser &parser;

    [[noreturn]] void fail(const Json &j, const QString &what) const { parser.fail(what, j.at); }

    // Checks a Number's text against [lo, hi]. Signed ranges use parseInt64 and refuse a leading
    // '+'. The unsigned range accepts only plain digits, so "-1" or "4294967296" fails for a
    // Cardinal.
    qint64 integer(const Json &j, qint64 lo, qint64 hi, bool unsignedRange = false)
    {
        if (j.kind != Json::Number)
            fail(j, QStringLiteral("integer expected"));
        if (unsignedRange) {
            bool ok;
            quint64 v = j.number.toULongLong(&ok);
            // Whatever toULongLong itself accepts, the text must be at least one character made
            // only of the digits 0–9.
            bool digits = !j.number.isEmpty() && std::all_of(j.number.begin(), j.number.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!ok || !digits || v > quint64(hi))
                fail(j, QStringLiteral("integer out of range"));
            return qint64(v);
        }
        qint64 v;
        try {
            v = parseInt64(j.number);
        } catch (const EConvertError &) {
            fail(j, QStringLiteral("integer expected"));
        }
        if (j.number.isEmpty() || j.number[0] == '+' || v < lo || v > hi)
            fail(j, QStringLiteral("integer out of range"));
        return v;
    }

    const QString &text(const Json &j)
    {
        if (j.kind != Json::String)
            fail(j, QStringLiteral("string expected"));
        return j.str;
    }

    // Decodes a string of hex digit pairs of either case; for example "0aFF" gives the bytes 0x0A
    // 0xFF. An odd count of digits fails.
    QByteArray hexBytes(const Json &j)
    {
        const QString &s = text(j);
        if (s.size() % 2)
            fail(j, QStringLiteral("hex digits come in pairs"));
        QByteArray out(s.size() / 2, Qt::Uninitialized);
        for (qsizetype i = 0; i < out.size(); ++i) {
            int v = 0;
            for (int k = 0; k < 2; ++k) {
                char16_t c = s[2 * i + k].unicode();
                int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                if (d < 0)
                    fail(j, QStringLiteral("hex digit expected"));
                v = v * 16 + d;
            }
            out[i] = char(v);
        }
        return out;
    }

    // Reads the [[name, value], ...] form into r in source order through putParsed. Each value is
    // built recursively.
    void fields(TRdRecord &r, const Json &j)
    {
        if (j.kind != Json::Array)
            fail(j, QStringLiteral("array of [name, value] expected"));
        for (const Json &f : j.items) {
            if (f.kind != Json::Array || f.items.size() != 2)
                fail(f, QStringLiteral("[name, value] expected"));
            r.putParsed(text(f.items[0]), build(f.items[1]));
        }
    }

    std::unique_ptr<TRdArray> array(const Json &j)
    {
        if (j.kind != Json::Array)
            fail(j, QStringLiteral("array expected"));
        auto a = std::make_unique<TRdArray>();
        for (const Json &e : j.items)
            a->appendParsed(build(e));
        return a;
    }

    // Accepts null, meaning no value, or an object whose single key is the type tag and whose
    // member is the payload. Each case then checks the payload's shape for its type.
    TRdObjectPtr build(const Json &j)
    {
        if (j.kind == Json::Null)
            return nullptr;
        if (j.kind != Json::Object || j.keys.size() != 1)
            fail(j, QStringLiteral("null or an object with one type tag expected"));
        const QString &tag = j.keys[0];
        const Json &v = j.items[0];
        int type = tagType(tag.toLatin1());
        // Besides a tag tagType does not know, any tag longer than two characters is refused.
        if (type <= 0 || tag.size() > 2)
            fail(j, QStringLiteral("unknown type tag \"%1\"").arg(tag));
        switch (type) {
        case rd_Boolean:
            if (v.kind != Json::Bool)
                fail(v, QStringLiteral("true or false expected"));
            return std::make_unique<TRdBooleanValue>(v.b);
        case rd_Integer:
            // The value is range-checked to signed 32 bits before the cast, so the narrowing cast
            // cannot change it.
            return std::make_unique<TRdIntegerValue>(qint32(integer(v, INT32_MIN, INT32_MAX)));
        case rd_Cardinal:
            // A Cardinal takes the digits-only unsigned path with UINT32_MAX as its upper bound.
            return std::make_unique<TRdCardinalValue>(quint32(integer(v, 0, UINT32_MAX, true)));
        case rd_LargeInt:
            return std::make_unique<TRdLargeIntValue>(integer(v, INT64_MIN, INT64_MAX));
        case rd_OID:
            return std::make_unique<TRdOIDValue>(integer(v, INT64_MIN, INT64_MAX));
        case rd_Float:
            // Float, Currency and DateTime read a string payload through narrow and the matching
            // parse function; its conversion errors pass to the caller unchanged.
            return std::make_unique<TRdFloatValue>(parseFloat(narrow(text(v))));
        case rd_Currency:
            return std::make_unique<TRdCurrencyValue>(TRdCurrency{parseCurrency(narrow(text(v)))});
        case rd_DateTime:
            return std::make_unique<TRdDateTimeValue>(parseDate(narrow(text(v))));
        case rd_Text:
            return std::make_unique<TRdTextValue>(text(v));
        case rd_WideString:
            return std::make_unique<TRdWideStringValue>(text(v));
        case rd_Variable:
            return std::make_unique<TRdVariableName>(text(v));
        case rd_Exception:
            return std::make_unique<TRdExceptionValue>(text(v));
        case rd_String:
            return std::make_unique<TRdStringValue>(narrow(text(v)));
        case rd_ByteArray:
            return std::make_unique<TRdByteArray>(hexBytes(v));
        case rd_ByteStream: {
            // The byte stream is created empty and then given the decoded bytes through its stream
            // object.
            auto s = std::make_unique<TRdByteStream>();
            s->GetByteStream()->SetData(hexBytes(v));
            return s;
        }
        case rd_Array:
            return array(v);
        case rd_Record: {
            auto r = std::make_unique<TRdRecord>();
            fields(*r, v);
            return r;
        }
        case rd_Function: {
            // The function payload must be exactly [name, parameters], with the parameters in the
            // record field form.
            if (v.kind != Json::Array || v.items.size() != 2)
                fail(v, QStringLiteral("[name, parameters] expected"));
            auto f = std::make_unique<TRdFunctionInfo>(text(v.items[0]));
            fields(*f, v.items[1]);
            return f;
        }
        case rd_DataSet: {
            if (v.kind != Json::Object)
                fail(v, QStringLiteral("{\"fields\":…,\"rows\":…} expected"));
            const Json *fs = nullptr, *rows = nullptr;
            // "fields" and "rows" may each appear once. A repeat or any other member fails at that
            // member's value.
            for (size_t m = 0; m < v.keys.size(); ++m) {
                if (v.keys[m] == QLatin1String("fields") && !fs)
                    fs = &v.items[m];
                else if (v.keys[m] == QLatin1String("rows") && !rows)
                    rows = &v.items[m];
                else
                    fail(v.items[m], QStringLiteral("unexpected member \"%1\"").arg(v.keys[m]));
            }
            if (!fs || !rows || fs->kind != Json::Array || rows->kind != Json::Array)
                fail(v, QStringLiteral("\"fields\" and \"rows\" arrays expected"));
            auto d = std::make_unique<TRdDataSet>();
            for (const Json &f : fs->items) {
                // Each field entry is [name, code, size, required], where required must be a JSON
                // boolean.
                if (f.kind != Json::Array || f.items.size() != 4 || f.items[3].kind != Json::Bool)
                    fail(f, QStringLiteral("[name, code, size, required] expected"));
                int ft = fieldTypeFromCode(text(f.items[1]).toLatin1());
                if (ft < 0 || text(f.items[1]).size() > 2)
                    fail(f.items[1], QStringLiteral("unknown field type code"));
                d->putParsedField(text(f.items[0]), TRdFieldTypes(ft),
                                  int(integer(f.items[2], INT32_MIN, INT32_MAX)), f.items[3].b);
            }
            // Rows are arrays or null; a null row is kept as a null row.
            for (const Json &r : rows->items)
                d->appendRowParsed(r.kind == Json::Null ? nullptr : array(r));
            return d;
        }
        default:
            fail(j, QStringLiteral("unknown type tag \"%1\"").arg(tag));
        }
    }
};

}  // namespace

// Parses the whole value before building it and sets pos only when both succeed, so a failure
// leaves pos unchanged. On success pos lands after the value and the white space after it.
TRdObjectPtr fromTypedJson(QByteArrayView text, qsizetype &pos)
{
    Parser p(text, pos);
    Json j = p.value();
    p.ws();
    Builder b(p);
    TRdObjectPtr o = b.build(j);
    pos = p.p;
    return o;
}

}  // namespace rdjson
