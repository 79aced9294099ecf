// XML-RPC form of the values: writer for every class, reader of method
// responses (and calls and bare values).
#include "rd/rdCodeInternal.h"
#include "rd/rdInfo.h"

#include <cstring>
#include <typeinfo>

using namespace rdcode;
using namespace rdcode::detail;

namespace {

// "&" and "<" are the only characters escaped.
void appendEscaped(TRdCodeBuffer &out, QByteArrayView s)
{
    // Copies each run of plain characters with one append and replaces each '&' or '<' with its
    // entity; for example "a<b&c" becomes "a&lt;b&amp;c".
    qsizetype start = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c != '&' && c != '<')
            continue;
        out.append(s.data() + start, i - start);
        out.append(c == '&' ? "&amp;" : "&lt;");
        start = i + 1;
    }
    out.append(s.data() + start, s.size() - start);
}

// The bytes are written as given, only escaped. Text values are turned into UTF-8 by their callers
// before they get here.
void writeString(TRdCodeBuffer &out, QByteArrayView bytes)
{
    out.append("<value><string>");
    appendEscaped(out, bytes);
    out.append("</string></value>");
}

// Every integer class is written as <i4>, whatever its width. The reader gives a value outside 32
// bits back as a LargeInt, so a Cardinal of 3000000000 returns as a LargeInt.
void writeInt(TRdCodeBuffer &out, qint64 v)
{
    out.append("<value><i4>");
    out.appendInt(v);
    out.append("</i4></value>");
}

// Encodes 57 bytes at a time, giving 76 base64 characters per chunk, with CRLF between chunks.
// Since 57 is a multiple of 3, only the last chunk can carry padding.
void writeBase64(TRdCodeBuffer &out, const QByteArray &bytes)
{
    out.append("<value><base64>");
    for (qsizetype i = 0; i < bytes.size(); i += 57) {
        if (i)
            out.append("\r\n");
        out.append(bytes.mid(i, 57).toBase64());
    }
    out.append("</base64></value>");
}

// A null object becomes <nil/>; any other object writes itself through its own to_XMLRPC.
void writeValue(TRdCodeBuffer &out, const TRdValueObject *o)
{
    if (o)
        o->to_XMLRPC(out);
    else
        out.append("<value><nil/></value>");
}

// Writes v as exactly width decimal digits with leading zeros, filling the digits from the right;
// for example pad(7, 2) gives "07". width may be at most 8, the size of buf.
void pad(TRdCodeBuffer &out, int v, int width)
{
    char buf[8];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = char('0' + v % 10);
        v /= 10;
    }
    out.append(buf, width);
}

}  // namespace

void TRdBooleanValue::to_XMLRPC(TRdCodeBuffer &out) const
{
    out.append(FValue ? "<value><boolean>1</boolean></value>" : "<value><boolean>0</boolean></value>");
}
// Integer, Cardinal and LargeInt all go through writeInt.
void TRdIntegerValue::to_XMLRPC(TRdCodeBuffer &out) const { writeInt(out, FValue); }
void TRdCardinalValue::to_XMLRPC(TRdCodeBuffer &out) const { writeInt(out, FValue); }
void TRdLargeIntValue::to_XMLRPC(TRdCodeBuffer &out) const { writeInt(out, FValue); }

void TRdFloatValue::to_XMLRPC(TRdCodeBuffer &out) const
{
    out.append("<value><double>");
    // Zero is written as "0" directly; other values go through floatText.
    out.append(FValue == 0 ? QByteArray("0") : floatText(FValue));
    out.append("</double></value>");
}

void TRdCurrencyValue::to_XMLRPC(TRdCodeBuffer &out) const
{
    // A currency is sent as a <double> of its currencyText, so the reader returns it as a Float,
    // not as a Currency.
    out.append("<value><double>");
    out.append(currencyText(FValue));
    out.append("</double></value>");
}

void TRdDateTimeValue::to_XMLRPC(TRdCodeBuffer &out) const
{
    // Splits the stored value into a day number and milliseconds within the day. A zero value
    // skips both checks and is written as "00000000T00:00:00".
    qint64 date = 0, t = 0;
    if (FValue != 0 && !splitDateTime(FValue, date, t))
        throw EConvertError(QStringLiteral("Invalid date value."));
    int y = 0, m = 0, d = 0;
    if (date != 0 && !decodeDate(date, y, m, d))
        throw EConvertError(QStringLiteral("Invalid date value."));
    out.append("<value><dateTime.iso8601>");
    // The date is written as YYYYMMDD with no separators, followed by 'T' and hh:mm:ss.
    pad(out, y, 4);
    pad(out, m, 2);
    pad(out, d, 2);
    out.append('T');
    // t is in milliseconds: 3600000 per hour, 60000 per minute and 1000 per second. For example
    // 45296789 gives 12:34:56, and the milliseconds are dropped.
    pad(out, int(t / 3600000), 2);
    out.append(':');
    pad(out, int(t / 60000 % 60), 2);
    out.append(':');
    pad(out, int(t / 1000 % 60), 2);
    out.append("</dateTime.iso8601></value>");
}

// Text-kind values are sent as UTF-8, while TRdStringValue bytes on the next line are sent as
// stored.
void TRdTextKindValue::to_XMLRPC(TRdCodeBuffer &out) const { writeString(out, utf8Encode(FValue)); }
void TRdStringValue::to_XMLRPC(TRdCodeBuffer &out) const { writeString(out, FValue); }
void TRdVariableName::to_XMLRPC(TRdCodeBuffer &out) const { writeString(out, utf8Encode(FValue)); }
void TRdByteArray::to_XMLRPC(TRdCodeBuffer &out) const { writeBase64(out, FValue); }
void TRdByteStream::to_XMLRPC(TRdCodeBuffer &out) const { writeBase64(out, GetByteArray()); }

void TRdExceptionValue::to_XMLRPC(TRdCodeBuffer &out) const
{
    // "#code:text" carries a fault code; anything else is code 0.
    QString code = QStringLiteral("0"), text = FValue;
    // A code is taken only when the part between '#' and the first ':' is non-empty and made of
    // ASCII digits, '+' and '-'. For example "#12:Bad" gives code 12 and text "Bad", while
    // "#x:Bad" is sent whole with code 0.
    if (FValue.startsWith(QLatin1Char('#'))) {
        qsizetype colon = FValue.indexOf(QLatin1Char(':'));
        if (colon > 1) {
            QString c = FValue.mid(1, colon - 1);
            bool ok = true;
            for (QChar ch : c)
                if (!(ch.isDigit() && ch.unicode() < 128) && ch != QLatin1Char('+') && ch != QLatin1Char('-'))
                    ok = false;
            if (ok) {
                code = c;
                text = FValue.mid(colon + 1);
            }
        }
    }
    out.append("<value><struct>\r\n<member><name>faultCode</name><value><int>");
    out.append(code.toLatin1());
    out.append("</int></value></member>\r\n<member><name>faultString</name><value><string>");
    appendEscaped(out, utf8Encode(text));
    out.append("</string></value></member>\r\n</struct></value>");
}

// A record becomes a struct with one member per field, in field order; a null field value becomes
// <nil/>.
void TRdRecord::to_XMLRPC(TRdCodeBuffer &out) const
{
    out.append("<value><struct>\r\n");
    for (const Field &f : FFields) {
        out.append("<member><name>");
        appendUtf8(out, f.name);
        out.append("</name>");
        writeValue(out, f.obj.get());
        out.append("</member>\r\n");
    }
    out.append("</struct></value>");
}

// Three forms: with no fields there are no params at all; a single PARAMS field holding an array
// gives one param per element; anything else is sent as one struct param holding all the fields.
void TRdFunctionInfo::to_XMLRPC(TRdCodeBuffer &out) const
{
    out.append("<methodCall><methodName>");
    appendEscaped(out, utf8Encode(FFunctionName));
    if (FFields.empty()) {
        out.append("</methodName></methodCall>");
        return;
    }
    // The PARAMS form is the one the reader builds for a call whose params are not a single
    // struct, so such a call is written back with the same params.
    if (FFields.size() == 1 && TRdNameIndex::sameName(FFields[0].name, QStringLiteral("PARAMS"))) {
        if (auto *a = dynamic_cast<const TRdArray *>(FFields[0].obj.get())) {
            if (a->Count() == 0) {
                out.append("</methodName><params></params></methodCall>");
                return;
            }
            out.append("</methodName><params>\r\n");
            for (int i = 0; i < a->Count(); ++i) {
                out.append("<param>");
                writeValue(out, a->GetObject(i));
                out.append("</param>\r\n");
            }
            out.append("</params></methodCall>");
            return;
        }
    }
    out.append("</methodName><params>\r\n<param>");
    TRdRecord::to_XMLRPC(out);
    out.append("</param>\r\n</params></methodCall>");
}

// Each element goes on its own line, and a null element is written as <nil/>.
void TRdArray::to_XMLRPC(TRdCodeBuffer &out) const
{
    out.append("<value><array><data>\r\n");
    for (const auto &o : FValues) {
        writeValue(out, o.get());
        out.append("\r\n");
    }
    out.append("</data></array></value>");
}

// Two members: RD.DATASET.FIELDS, with one struct per field, and RD.DATASET.ROWS.
// datasetFromStruct recognises exactly this pair of members when reading.
void TRdDataSet::to_XMLRPC(TRdCodeBuffer &out) const
{
    out.append("<value><struct>\r\n<member><name>RD.DATASET.FIELDS</name><value><array><data>\r\n");
    for (int i = 0; i < FieldCount(); ++i) {
        out.append("<value><struct>\r\n<member><name>Name</name>");
        writeString(out, utf8Encode(FNames.name(i)));
        out.append("</member>\r\n<member><name>Type</name>");
        writeString(out, fieldTypeCode(FTypes[size_t(i)]));
        out.append("</member>\r\n");
        // Size is left out when it is zero and Required when it is false. The reader then gets
        // whatever asInteger and asBoolean return for a missing member.
        if (FSizes[size_t(i)] != 0) {
            out.append("<member><name>Size</name>");
            writeInt(out, FSizes[size_t(i)]);
            out.append("</member>\r\n");
        }
        if (FRequired[size_t(i)])
            out.append("<member><name>Required</name><value><boolean>1</boolean></value></member>\r\n");
        out.append("</struct></value>\r\n");
    }
    out.append("</data></array></value></member>\r\n<member><name>RD.DATASET.ROWS</name><value><array><data>\r\n");
    for (const auto &row : FData) {
        writeValue(out, row.get());
        out.append("\r\n");
    }
    out.append("</data></array></value></member>\r\n</struct></value>");
}

// Writes the wrapped value, or <nil/> when FValue holds nothing.
void TRdValue::to_XMLRPC(TRdCodeBuffer &out) const { writeValue(out, FValue.get()); }

// ---------------------------------------------------------------------------
// Reader

namespace {

// Every reader error is an ERdInfo whose message starts with "XML-RPC Error: ".
[[noreturn]] void xmlFail(const QString &what) { throw ERdInfo(QStringLiteral("XML-RPC Error: ") + what); }

// Forward-only reader over t from offset p. Tag names are compared upper-cased, so <Value> and
// <VALUE> match alike, and attributes are skipped unread.
class XmlReader {
public:
    XmlReader(QByteArrayView text, qsizetype pos) : t(text), p(pos) {}
    QByteArrayView t;
    qsizetype p;

    bool atEnd() const { return p >= t.size(); }

    // White space, comments, processing instructions and declarations.
    void skipMisc()
    {
        // Loops because comments, instructions and declarations may follow one another with white
        // space between. Every byte up to 0x20 counts as white space.
        for (;;) {
            while (p < t.size() && (unsigned char)t[p] <= ' ')
                ++p;
            // "<!--" is tested before "<!", so a comment is skipped to its "-->" and not to its
            // first '>'.
            if (startsWith("<!--"))
                skipPast("-->", "comment not closed");
            else if (startsWith("<?"))
                skipPast("?>", "processing instruction not closed");
            else if (startsWith("<!"))
                skipPast(">", "declaration not closed");
            else
                return;
        }
    }

    bool startsWith(const char *s) const
    {
        qsizetype n = qsizetype(std::strlen(s));
        return t.size() - p >= n && std::memcmp(t.data() + p, s, size_t(n)) == 0;
    }

    // Moves p past the next occurrence of end, or fails with the given message when there is none.
    void skipPast(const char *end, const char *what)
    {
        QByteArrayView rest = t.sliced(p);
        qsizetype i = rest.indexOf(QByteArrayView(end));
        if (i < 0)
            xmlFail(QLatin1String(what));
        p += i + qsizetype(std::strlen(end));
    }

    // At a start tag (not an end tag)?
    bool atStartTag()
    {
        // Skips misc content first and leaves p there. It is true only for a '<' that is not
        // followed by '/'.
        skipMisc();
        return p + 1 < t.size() && t[p] == '<' && t[p + 1] != '/';
    }

    // Reads "<NAME ...>" or "<NAME/>"; returns the upper-cased name.
    QByteArray startTag(bool &empty)
    {
        // The name ends at '>', '/' or white space. Anything after it up to the first '>', such as
        // attributes, is passed over.
        skipMisc();
        if (atEnd() || t[p] != '<' || (p + 1 < t.size() && t[p + 1] == '/'))
            xmlFail(QStringLiteral("start tag expected at %1").arg(p + 1));
        ++p;
        qsizetype b = p;
        while (p < t.size() && t[p] != '>' && t[p] != '/' && (unsigned char)t[p] > ' ')
            ++p;
        QByteArray name = t.sliced(b, p - b).toByteArray().toUpper();
        if (name.isEmpty())
            xmlFail(QStringLiteral("tag name missing at %1").arg(b));
        const void *gt = p < t.size() ? std::memchr(t.data() + p, '>', size_t(t.size() - p)) : nullptr;
        if (!gt)
            xmlFail(QStringLiteral("tag not closed"));
        qsizetype e = static_cast<const char *>(gt) - t.data();
        // The tag is empty when the byte before its closing '>' is '/', as in <nil/>.
        empty = e > b && t[e - 1] == '/';
        p = e + 1;
        return name;
    }

    // Requires a non-empty start tag with the given upper-case name; for example <param/> fails
    // here.
    void expectStart(const char *name)
    {
        bool empty;
        QByteArray n = startTag(empty);
        if (n != name || empty)
            xmlFail(QStringLiteral("<%1> expected, found <%2>").arg(QLatin1String(name), latin1(n)));
    }

    // Accepts white space inside the end tag and any letter case; for example "</ value >" matches
    // VALUE.
    void endTag(const char *name)
    {
        skipMisc();
        if (!startsWith("</"))
            xmlFail(QStringLiteral("</%1> expected at %2").arg(QLatin1String(name)).arg(p + 1));
        p += 2;
        qsizetype b = p;
        const void *gt = std::memchr(t.data() + p, '>', size_t(t.size() - p));
        if (!gt)
            xmlFail(QStringLiteral("tag not closed"));
        qsizetype e = static_cast<const char *>(gt) - t.data();
        QByteArray n = t.sliced(b, e - b).trimmed().toByteArray().toUpper();
        if (n != name)
            xmlFail(QStringLiteral("</%1> expected, found </%2>").arg(QLatin1String(name), latin1(n)));
        p = e + 1;
    }

    // Character data up to the next "<", entities decoded.
    QByteArray text()
    {
        // Leaves p at the next '<', or at the end of the text, so the caller's endTag then finds
        // the tag or fails.
        qsizetype b = p;
        const void *lt = p < t.size() ? std::memchr(t.data() + p, '<', size_t(t.size() - p)) : nullptr;
        qsizetype e = lt ? static_cast<const char *>(lt) - t.data() : t.size();
        p = e;
        return decodeEntities(t.sliced(b, e - b));
    }

    // Named entities match in any case. Numeric ones are decimal only and must be below 256,
    // giving one byte. Anything not recognised, such as "&#x41;", is copied literally starting
    // from the '&'.
    static QByteArray decodeEntities(QByteArrayView s)
    {
        if (!s.contains('&'))
            return s.toByteArray();
        QByteArray out;
        out.reserve(s.size());
        for (qsizetype i = 0; i < s.size(); ++i) {
            if (s[i] != '&') {
                out.append(s[i]);
                continue;
            }
            qsizetype semi = s.sliced(i).indexOf(';');
            // The name between '&' and ';' must be 1 to 9 characters, so "&;" and a ';' far ahead
            // leave the '&' as text.
            if (semi > 1 && semi <= 10) {
                QByteArray name = s.sliced(i + 1, semi - 1).toByteArray();
                QByteArray up = name.toUpper();
                int c = -1;
                if (up == "LT") c = '<';
                else if (up == "GT") c = '>';
                else if (up == "AMP") c = '&';
                else if (up == "QUOT") c = '"';
                else if (up == "APOS") c = '\'';
                else if (up == "NBSP") c = ' ';
                else if (name.size() > 1 && name[0] == '#') {
                    bool ok = true;
                    int v = 0;
                    for (qsizetype k = 1; k < name.size(); ++k) {
                        // Stopping once v passes 1000 keeps long digit runs from overflowing, and
                        // the v < 256 test then refuses them; for example "&#65;" gives 'A'.
                        if (name[k] < '0' || name[k] > '9' || v > 1000) {
                            ok = false;
                            break;
                        }
                        v = v * 10 + (name[k] - '0');
                    }
                    if (ok && v < 256)
                        c = v;
                }
                if (c >= 0) {
                    out.append(char(c));
                    // i lands on the ';', and the loop's step moves past it.
                    i += semi;
                    continue;
                }
            }
            // Only the '&' is copied here; the characters after it are copied as ordinary text by
            // later steps of the loop.
            out.append('&');
        }
        return out;
    }

    TRdObjectPtr value();
    TRdObjectPtr typed(const QByteArray &tag, bool empty);
    TRdObjectPtr document();
};

// Both the length and the re-encoded bytes are compared with the input, so Text is chosen only
// when decoding and encoding give back exactly the same bytes. ASCII always qualifies.
TRdObjectPtr stringObject(const QByteArray &bytes)
{
    // UTF-8 when it decodes completely, else the 8-bit characters.
    QString s = utf8Decode(bytes);
    if (utf8Length(s) == bytes.size() && utf8Encode(s) == bytes)
        return std::make_unique<TRdTextValue>(s);
    return std::make_unique<TRdStringValue>(bytes);
}

// Reverses TRdExceptionValue::to_XMLRPC. An empty code or "0" gives the plain text; for example
// faultCode 12 with faultString "Bad" gives "#12:Bad".
TRdObjectPtr faultFromStruct(TRdRecord &r)
{
    QString code = r.asString(QStringLiteral("faultCode")).trimmed();
    QString text = r.asString(QStringLiteral("faultString"));
    bool zero = code.isEmpty() || code == QLatin1String("0");
    return std::make_unique<TRdExceptionValue>(zero ? text : QLatin1Char('#') + code + QLatin1Char(':') + text);
}

// A struct written for a dataset comes back as one.
TRdObjectPtr datasetFromStruct(TRdRecord &r)
{
    // The struct counts as a dataset only with exactly two fields, both named members being
    // arrays; otherwise null is returned and the caller keeps the record. Once it counts, a bad
    // field or row throws rather than falling back.
    auto *fields = dynamic_cast<TRdArray *>(r.GetObject(QStringLiteral("RD.DATASET.FIELDS")));
    auto *rows = dynamic_cast<TRdArray *>(r.GetObject(QStringLiteral("RD.DATASET.ROWS")));
    if (!fields || !rows || r.FieldCount() != 2)
        return nullptr;
    auto ds = std::make_unique<TRdDataSet>();
    for (int i = 0; i < fields->Count(); ++i) {
        auto *f = dynamic_cast<TRdRecord *>(fields->GetObject(i));
        if (!f)
            xmlFail(QStringLiteral("dataset field %1 is not a struct").arg(i));
        QString name = f->asString(QStringLiteral("Name"));
        int type = fieldTypeFromCode(f->asString(QStringLiteral("Type")).toLatin1());
        if (name.isEmpty() || type < 0)
            xmlFail(QStringLiteral("dataset field %1 has no valid name or type").arg(i));
        ds->AddField(name, TRdFieldTypes(type), f->asInteger(QStringLiteral("Size")),
                     f->asBoolean(QStringLiteral("Required")));
    }
    for (int i = 0; i < rows->Count(); ++i) {
        TRdValueObject *row = rows->GetObject(i);
        if (row && !dynamic_cast<TRdArray *>(row))
            xmlFail(QStringLiteral("dataset row %1 is not an array").arg(i));
        // Rows are copied with rdCopy because the record passed in still owns the originals.
        ds->appendRowParsed(row ? rdCopy(*static_cast<TRdArray *>(row)) : nullptr);
    }
    return ds;
}

// A self-closed <value/> gives an empty Text. Content without a type element is read as a string,
// as XML-RPC does by default.
TRdObjectPtr XmlReader::value()
{
    bool empty;
    QByteArray tag = startTag(empty);
    if (tag != "VALUE")
        xmlFail(QStringLiteral("<value> expected, found <%1>").arg(latin1(tag)));
    if (empty)
        return std::make_unique<TRdTextValue>();
    // p is saved because atStartTag skips white space and comments. When no typed element follows,
    // p is restored so text() keeps that leading white space: "<value> a </value>" reads " a ".
    qsizetype save = p;
    if (atStartTag()) {
        bool typedEmpty;
        QByteArray type = startTag(typedEmpty);
        TRdObjectPtr o = typed(type, typedEmpty);
        endTag("VALUE");
        return o;
    }
    p = save;
    QByteArray s = text();
    endTag("VALUE");
    return stringObject(s);
}

TRdObjectPtr XmlReader::typed(const QByteArray &tag, bool empty)
{
    // The guard is held for the whole call, so each struct or array entered through value() adds
    // another guard level.
    DepthGuard depth;
    // Both <nil/> and <nil></nil> give no value.
    if (tag == "NIL") {
        if (!empty)
            endTag("NIL");
        return nullptr;
    }
    if (tag == "STRUCT") {
        auto r = std::make_unique<TRdRecord>();
        if (empty)
            return r;
        // Members are read until no further start tag follows, that is, until </struct>. Member
        // names are decoded from UTF-8.
        while (atStartTag()) {
            expectStart("MEMBER");
            expectStart("NAME");
            QString name = utf8Decode(text());
            endTag("NAME");
            TRdObjectPtr v = value();
            endTag("MEMBER");
            r->putParsed(name, std::move(v));
        }
        endTag("STRUCT");
        // Every struct is checked for the two-member dataset shape written by
        // TRdDataSet::to_XMLRPC.
        if (TRdObjectPtr ds = datasetFromStruct(*r))
            return ds;
        return r;
    }
    if (tag == "ARRAY") {
        auto a = std::make_unique<TRdArray>();
        if (empty)
            return a;
        bool dataEmpty;
        // An <array> must contain <data>, which may itself be self-closed.
        QByteArray data = startTag(dataEmpty);
        if (data != "DATA")
            xmlFail(QStringLiteral("<data> expected, found <%1>").arg(latin1(data)));
        if (!dataEmpty) {
            while (atStartTag())
                a->appendParsed(value());
            endTag("DATA");
        }
        endTag("ARRAY");
        return a;
    }
    // Scalar content is read as raw text, so it cannot hold child elements. Numbers, booleans,
    // doubles and dates are trimmed; strings and base64 use the untrimmed content.
    QByteArray content;
    if (!empty) {
        content = text();
        endTag(tag.constData());
    }
    QByteArrayView trimmed = QByteArrayView(content).trimmed();
    // Values that fit in 32 bits become Integer and others LargeInt; for example "-7" gives an
    // Integer and "5000000000" a LargeInt.
    if (tag == "I4" || tag == "INT") {
        qint64 v = parseInt64(trimmed);
        if (v >= INT32_MIN && v <= INT32_MAX)
            return std::make_unique<TRdIntegerValue>(qint32(v));
        return std::make_unique<TRdLargeIntValue>(v);
    }
    if (tag == "BOOLEAN")
        return std::make_unique<TRdBooleanValue>(parseBoolean(trimmed));
    if (tag == "DOUBLE")
        return std::make_unique<TRdFloatValue>(parseFloat(trimmed));
    if (tag == "STRING")
        return stringObject(content);
    if (tag == "DATETIME.ISO8601" || tag == "DATETIME" || tag == "TIMESTAMP")
        return std::make_unique<TRdDateTimeValue>(parseDate(trimmed));
    // QByteArray::fromBase64 with its default options skips characters outside the alphabet, such
    // as the CRLF breaks that writeBase64 puts between chunks.
    if (tag == "BASE64" || tag == "BASE64BINARY" || tag == "BINARY")
        return std::make_unique<TRdByteArray>(QByteArray::fromBase64(content));
    xmlFail(QStringLiteral("unsupported type <%1>").arg(latin1(tag)));
}

// Accepts a bare <value>, a <methodResponse> or a <methodCall>. For <value>, p is rewound so that
// value() reads the start tag itself.
TRdObjectPtr XmlReader::document()
{
    bool empty;
    qsizetype save = p;
    QByteArray root = startTag(empty);
    if (root == "VALUE") {
        p = save;
        return value();
    }
    if (root == "METHODRESPONSE" && !empty) {
        bool e2;
        QByteArray kind = startTag(e2);
        TRdObjectPtr result;
        // A fault must hold a struct value, which is turned into an exception value by
        // faultFromStruct.
        if (kind == "FAULT" && !e2) {
            TRdObjectPtr v = value();
            auto *r = dynamic_cast<TRdRecord *>(v.get());
            if (!r)
                xmlFail(QStringLiteral("fault without a struct"));
            result = faultFromStruct(*r);
            endTag("FAULT");
        } else if (kind == "PARAMS") {
            std::vector<std::pair<QString, TRdObjectPtr>> params;
            bool named = false;
            if (!e2) {
                while (atStartTag()) {
                    expectStart("PARAM");
                    QString name;
                    bool e3;
                    qsizetype at = p;
                    QByteArray inner = startTag(e3);
                    // A param may start with a <name> element. If any param has one, the result is
                    // a record keyed by the names, with an empty name where a param has none.
                    // Otherwise one param gives its value directly, several give an array and none
                    // gives null.
                    if (inner == "NAME") {
                        named = true;
                        if (!e3) {
                            name = utf8Decode(text());
                            endTag("NAME");
                        }
                    } else {
                        // Rewinds so that value() sees the <value> start tag it just passed.
                        p = at;
                    }
                    params.emplace_back(name, value());
                    endTag("PARAM");
                }
                endTag("PARAMS");
            }
            if (named) {
                auto r = std::make_unique<TRdRecord>();
                for (auto &pr : params)
                    r->putParsed(pr.first, std::move(pr.second));
                result = std::move(r);
            } else if (params.size() == 1) {
                result = std::move(params.front().second);
            } else if (!params.empty()) {
                auto a = std::make_unique<TRdArray>();
                for (auto &pr : params)
                    a->appendParsed(std::move(pr.second));
                result = std::move(a);
            }
        } else {
            xmlFail(QStringLiteral("<params> or <fault> expected, found <%1>").arg(latin1(kind)));
        }
        endTag("METHODRESPONSE");
        return result;
    }
    if (root == "METHODCALL" && !empty) {
        expectStart("METHODNAME");
        auto f = std::make_unique<TRdFunctionInfo>(utf8Decode(text()));
        endTag("METHODNAME");
        if (atStartTag()) {
            bool e2;
            QByteArray params = startTag(e2);
            if (params != "PARAMS")
                xmlFail(QStringLiteral("<params> expected, found <%1>").arg(latin1(params)));
            std::vector<TRdObjectPtr> list;
            if (!e2) {
                while (atStartTag()) {
                    expectStart("PARAM");
                    list.push_back(value());
                    endTag("PARAM");
                }
                endTag("PARAMS");
            }
            // A single plain-record param becomes the function's fields, copied because list still
            // owns it. Anything else becomes one PARAMS array, the form TRdFunctionInfo::to_XMLRPC
            // writes back as separate params. The GetType test refuses classes derived from the
            // record that report another type.
            auto *r = list.size() == 1 ? dynamic_cast<TRdRecord *>(list.front().get()) : nullptr;
            if (r && r->GetType() == rd_Record) {
                for (int i = 0; i < r->FieldCount(); ++i)
                    f->putParsed(r->FieldName(i), r->GetObjectAt(i) ? r->GetObjectAt(i)->copyOf() : nullptr);
            } else {
                auto a = std::make_unique<TRdArray>();
                for (auto &o : list)
                    a->appendParsed(std::move(o));
                f->putParsed(QStringLiteral("PARAMS"), std::move(a));
            }
        }
        endTag("METHODCALL");
        return f;
    }
    xmlFail(QStringLiteral("unexpected document element <%1>").arg(latin1(root)));
}

// Refuses to read into an object that already holds content. TRdFunctionInfo derives from
// TRdRecord, since its writer calls TRdRecord::to_XMLRPC, so it must be tested before the record
// case. Classes not listed are not checked.
void checkEmptyForParse(const TRdValueObject *o)
{
    if (auto *d = dynamic_cast<const TRdDataSet *>(o)) {
        if (!d->isEmptyDataSet())
            throw ERdInfo(QStringLiteral("Can not merge DataSet data. TRdDataSet object is already in use."));
    } else if (auto *f = dynamic_cast<const TRdFunctionInfo *>(o)) {
        if (f->FieldCount() > 0)
            throw ERdInfo(QStringLiteral("Can not merge Function Calls. TRdFunctionInfo is already in use."));
    } else if (auto *r = dynamic_cast<const TRdRecord *>(o)) {
        if (r->FieldCount() > 0)
            throw ERdInfo(QStringLiteral("Can not merge Record data. TRdRecord object is already in use."));
    } else if (auto *a = dynamic_cast<const TRdArray *>(o)) {
        if (a->Count() > 0)
            throw ERdInfo(QStringLiteral("Can not merge Arrays. TRdArray is already in use."));
    }
}

}  // namespace

// Reads one document starting at pos and moves pos past it and any misc content after it. Only the
// reader's own copy of the position moves, so pos is left unchanged when reading throws.
TRdObjectPtr ObjectFromXMLrpc(QByteArrayView text, qsizetype &pos)
{
    if (pos < 0 || pos > text.size())
        xmlFail(QStringLiteral("starting position out of range"));
    XmlReader r(text, pos);
    TRdObjectPtr o = r.document();
    r.skipMisc();
    pos = r.p;
    return o;
}

// Reads into a temporary object and copies it in only if it has exactly this object's dynamic
// class. For example a TRdIntegerValue target fails on <i4>5000000000</i4>, because that reads as
// a LargeInt. pos moves only on success.
void TRdValueObject::from_XMLrpc(QByteArrayView text, qsizetype &pos)
{
    checkEmptyForParse(this);
    qsizetype p = pos;
    TRdObjectPtr o = ObjectFromXMLrpc(text, p);
    const TRdValueObject *read = o.get();
    if (!read || typeid(*read) != typeid(*this))
        xmlFail(QStringLiteral("%1 expected, found %2")
                    .arg(QLatin1String(ClassName()), QLatin1String(o ? o->ClassName() : "nil")));
    CopyFrom(*o);
    pos = p;
}

void TRdDataSet::from_XMLrpc(QByteArrayView text, qsizetype &pos) { TRdValueObject::from_XMLrpc(text, pos); }

// Unlike the base version, any class is accepted here, and nil leaves FValue empty.
void TRdValue::from_XMLrpc(QByteArrayView text, qsizetype &pos)
{
    if (FValue)
        throw ERdInfo(QStringLiteral("Can not merge data. TRdValue object is already in use."));
    FValue = ObjectFromXMLrpc(text, pos);
}

std::unique_ptr<TRdValue> TRdValue::FromXMLrpc(QByteArrayView data, qsizetype &at)
{
    auto v = std::make_unique<TRdValue>();
    // Works on a copy of at, so at keeps its value when reading throws.
    qsizetype p = at;
    v->from_XMLrpc(data, p);
    at = p;
    return v;
}

std::unique_ptr<TRdValue> TRdValue::FromXMLrpc(QByteArrayView data)
{
    qsizetype at = 0;
    auto v = FromXMLrpc(data, at);
    // The data must hold one document and nothing else, apart from the white space and comments
    // that skipMisc removes after it.
    if (at != data.size())
        throw ERdInfo(QStringLiteral("String contains more data than expected."));
    return v;
}
