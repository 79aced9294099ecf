// XML-RPC form: writer output per kind, request form and the response reader.
#include "rd/rdInfo.h"

#include <gtest/gtest.h>

namespace {

TEST(XmlRpcWriter, ScalarsAndContainers)
{
    // Each case pairs a setup of a fresh TRdValue with the exact bytes asXMLrpc must produce; a
    // fill that does nothing leaves the value null, which writes as nil.
    struct Case {
        std::function<void(TRdValue &)> fill;
        // Expected writer output, byte for byte, including the CRLF that separates struct members
        // and array elements.
        QByteArray xml;
    } cases[] = {
        {[](TRdValue &) {}, "<value><nil/></value>"},
        {[](TRdValue &v) { v.setAsBoolean(true); }, "<value><boolean>1</boolean></value>"},
        {[](TRdValue &v) { v.setAsLargeInt(-7); }, "<value><i4>-7</i4></value>"},
        {[](TRdValue &v) { v.setAsFloat(0); }, "<value><double>0</double></value>"},
        {[](TRdValue &v) { v.setAsCurrency(TRdCurrency{15000}); }, "<value><double>1.5</double></value>"},
        {[](TRdValue &v) { v.setAsDateTime(45296.0 + 0.5); },
         "<value><dateTime.iso8601>20240105T12:00:00</dateTime.iso8601></value>"},
        {[](TRdValue &v) { v.setAsDateTime(45296.0); },
         "<value><dateTime.iso8601>20240105T00:00:00</dateTime.iso8601></value>"},
        {[](TRdValue &v) { v.setAsDateTime(0.25); },
         "<value><dateTime.iso8601>00000000T06:00:00</dateTime.iso8601></value>"},
        {[](TRdValue &v) { v.setAsText(QStringLiteral("a<&>\u00E9")); },
         "<value><string>a&lt;&amp;>\xC3\xA9</string></value>"},
        {[](TRdValue &v) { v.setAsString(QStringLiteral("\u00E9")); }, "<value><string>\xE9</string></value>"},
        {[](TRdValue &v) { v.setAsByteArray("abc"); }, "<value><base64>YWJj</base64></value>"},
        {[](TRdValue &v) { v.setAsException(QStringLiteral("#-12:bad")); },
         "<value><struct>\r\n<member><name>faultCode</name><value><int>-12</int></value></member>\r\n"
         "<member><name>faultString</name><value><string>bad</string></value></member>\r\n</struct></value>"},
        {[](TRdValue &v) { v.setAsException(QStringLiteral("#x:bad")); },
         "<value><struct>\r\n<member><name>faultCode</name><value><int>0</int></value></member>\r\n"
         "<member><name>faultString</name><value><string>#x:bad</string></value></member>\r\n</struct></value>"},
        {[](TRdValue &v) {
             // Members are written in the order they were set, and a member set to null still
             // appears, as nil.
             TRdRecord *r = v.NewRecord();
             r->setAsInteger(QStringLiteral("a"), 1);
             r->setNull(QStringLiteral("b"));
         },
         "<value><struct>\r\n<member><name>a</name><value><i4>1</i4></value></member>\r\n"
         "<member><name>b</name><value><nil/></value></member>\r\n</struct></value>"},
        {[](TRdValue &v) { v.NewArray()->setAsInteger(1, 2); },
         "<value><array><data>\r\n<value><nil/></value>\r\n<value><i4>2</i4></value>\r\n</data></array></value>"},
        {[](TRdValue &v) {
             // A dataset is written as a struct with two members: field definitions, then rows.
             // Each row is an array of values in field order, and the integer type is written as
             // the code "I".
             TRdDataSet *d = v.NewDataSet();
             d->AddField(QStringLiteral("n"), ft_Integer, 4, true);
             d->Append();
             d->setAsInteger(QStringLiteral("n"), 7);
         },
         "<value><struct>\r\n<member><name>RD.DATASET.FIELDS</name><value><array><data>\r\n"
         "<value><struct>\r\n<member><name>Name</name><value><string>n</string></value></member>\r\n"
         "<member><name>Type</name><value><string>I</string></value></member>\r\n"
         "<member><name>Size</name><value><i4>4</i4></value></member>\r\n"
         "<member><name>Required</name><value><boolean>1</boolean></value></member>\r\n</struct></value>\r\n"
         "</data></array></value></member>\r\n<member><name>RD.DATASET.ROWS</name><value><array><data>\r\n"
         "<value><array><data>\r\n<value><i4>7</i4></value>\r\n</data></array></value>\r\n"
         "</data></array></value></member>\r\n</struct></value>"},
    };
    // Every case uses its own fresh value, so no kind set by an earlier case can leak into a later
    // one.
    for (const auto &c : cases) {
        TRdValue v;
        c.fill(v);
        EXPECT_EQ(v.asXMLrpc(), c.xml);
    }
}

// Base64 output is broken into lines of 76 characters: 57 input bytes encode to exactly 57*4/3 =
// 76 characters. With 58 bytes, the last byte goes on a second line after a CRLF.
TEST(XmlRpcWriter, Base64LinesOf76)
{
    TRdByteArray b(QByteArray(58, 'x'));
    QByteArray xml = b.toXMLrpc();
    QByteArray line1 = QByteArray(57, 'x').toBase64();
    EXPECT_EQ(line1.size(), 76);
    EXPECT_EQ(xml, "<value><base64>" + line1 + "\r\n" + QByteArray("x").toBase64() + "</base64></value>");
}

TEST(XmlRpcWriter, RequestForms)
{
    // Only toXMLrpcRequest prepends this declaration; toXMLrpc writes the methodCall element
    // alone.
    const QByteArray decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    // The method name is escaped, so "&" becomes "&amp;". A function info with no params array
    // writes no params element at all.
    TRdFunctionInfo none(QStringLiteral("a&b"));
    EXPECT_EQ(none.toXMLrpcRequest(), decl + "<methodCall><methodName>a&amp;b</methodName></methodCall>");

    TRdFunctionInfo params(QStringLiteral("f"));
    // The array is created as "params" and later fetched as "PARAMS", so the lookup must ignore
    // case. While it is empty it writes "<params></params>" with no CRLF inside.
    params.NewArray(QStringLiteral("params"));
    EXPECT_EQ(params.toXMLrpc(), QByteArray("<methodCall><methodName>f</methodName><params></params></methodCall>"));
    // Each array element becomes one param, in index order.
    params.asArray(QStringLiteral("PARAMS"))->setAsInteger(0, 1);
    params.asArray(QStringLiteral("PARAMS"))->setAsBoolean(1, false);
    EXPECT_EQ(params.toXMLrpc(), QByteArray("<methodCall><methodName>f</methodName><params>\r\n"
                                            "<param><value><i4>1</i4></value></param>\r\n"
                                            "<param><value><boolean>0</boolean></value></param>\r\n"
                                            "</params></methodCall>"));

    // Without a params array, the function's own fields are sent as one struct param.
    TRdFunctionInfo rec(QStringLiteral("g"));
    rec.setAsInteger(QStringLiteral("x"), 1);
    EXPECT_EQ(rec.toXMLrpc(), QByteArray("<methodCall><methodName>g</methodName><params>\r\n<param>"
                                         "<value><struct>\r\n<member><name>x</name><value><i4>1</i4></value>"
                                         "</member>\r\n</struct></value></param>\r\n</params></methodCall>"));
}

TEST(XmlRpcReader, Responses)
{
    // The reader must skip the XML declaration and comments, match type tags regardless of case
    // (I4), and trim whitespace around the number.
    auto one = TRdValue::FromXMLrpc(
        "<?xml version=\"1.0\"?>\n<!-- hi --><methodResponse><params><param><value><I4> 42 </I4></value>"
        "</param></params></methodResponse>\n");
    EXPECT_EQ(one->isType(), rd_Integer);
    EXPECT_EQ(one->asInteger(), 42);

    // Two params are read back as an array. A value with no type tag reads as a string, where
    // &amp; and numeric references are decoded and an unknown entity like &foo; is kept as
    // written.
    auto several = TRdValue::FromXMLrpc(
        "<methodResponse><params><param><value>plain &amp; &#65;&nbsp;&foo;</value></param>"
        "<param><value><boolean>1</boolean></value></param></params></methodResponse>");
    ASSERT_EQ(several->isType(), rd_Array);
    EXPECT_EQ(several->asArray()->asText(0), QStringLiteral("plain & A &foo;"));
    EXPECT_TRUE(several->asArray()->asBoolean(1));

    // A param carrying a name reads back as a record keyed by that name.
    auto named = TRdValue::FromXMLrpc(
        "<methodResponse><params><param><name>a</name><value><double>1.5</double></value></param>"
        "</params></methodResponse>");
    EXPECT_EQ(named->asRecord()->asFloat(QStringLiteral("a")), 1.5);

    // A fault with a nonzero code reads as "#code:string", the same form the writer parses back
    // into faultCode and faultString.
    auto fault = TRdValue::FromXMLrpc(
        "<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>4</int></value>"
        "</member><member><name>faultString</name><value><string>Too many</string></value></member>"
        "</struct></value></fault></methodResponse>");
    EXPECT_EQ(fault->asException(), QStringLiteral("#4:Too many"));
    // With faultCode 0 only the fault string is kept, with no "#0:" prefix.
    auto fault0 = TRdValue::FromXMLrpc(
        "<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>0</int></value>"
        "</member><member><name>faultString</name><value><string>x</string></value></member>"
        "</struct></value></fault></methodResponse>");
    EXPECT_EQ(fault0->asException(), QStringLiteral("x"));
}

// Writer output must parse back into equal values: text with markup characters and non-ASCII text,
// a 200-byte blob spanning several base64 lines, a date with a time fraction, a nested array and a
// dataset.
TEST(XmlRpcReader, WriterOutputReadsBack)
{
    TRdRecord r;
    r.setAsText(QStringLiteral("t"), QStringLiteral("\u00E9<&"));
    r.setAsByteArray(QStringLiteral("b"), QByteArray(200, '\x07'));
    r.setAsDateTime(QStringLiteral("d"), 45296.5);
    r.NewArray(QStringLiteral("a"))->setAsInteger(0, 3);
    TRdDataSet *d = r.NewDataSet(QStringLiteral("ds"));
    d->AddField(QStringLiteral("n"), ft_String, 20, true);
    d->Append();
    d->setAsText(QStringLiteral("n"), QStringLiteral("x"));
    auto back = TRdValue::FromXMLrpc(r.toXMLrpc());
    TRdRecord *b = back->asRecord();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->asText(QStringLiteral("t")), QStringLiteral("\u00E9<&"));
    EXPECT_EQ(b->asByteArray(QStringLiteral("b")), QByteArray(200, '\x07'));
    EXPECT_EQ(b->asDateTime(QStringLiteral("d")), 45296.5);
    EXPECT_EQ(b->asArray(QStringLiteral("a"))->asInteger(0), 3);
    // Datasets are compared through toCode, so field definitions and rows must both survive the
    // round trip.
    EXPECT_EQ(b->asDataSet(QStringLiteral("ds"))->toCode(), d->toCode());

    TRdFunctionInfo f(QStringLiteral("call"));
    f.setAsInteger(QStringLiteral("x"), 1);
    // A full request, declaration included, must read back to the same code as the function info
    // that wrote it.
    auto fb = TRdValue::FromXMLrpc(f.toXMLrpcRequest());
    EXPECT_EQ(fb->asCode(), f.toCode());
}

TEST(XmlRpcReader, MalformedInputFailsWithXmlRpcError)
{
    // Covers empty input, unclosed elements, an unknown type tag, a mismatched closing tag, an
    // unterminated comment, an unclosed struct and an unexpected root element.
    const char *cases[] = {
        "", "<methodResponse>", "<methodResponse><params><param><value><i4>1</i4></value>",
        "<value><foo>1</foo></value>", "<value><i4>1</i5></value>", "<!-- open", "<value><struct><member>",
        "<other/>",
    };
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        try {
            TRdValue::FromXMLrpc(QByteArray(c));
            ADD_FAILURE() << "no error";
        } catch (const ERdInfo &e) {
            // Any error type is not enough: the message must begin with "XML-RPC Error".
            EXPECT_TRUE(e.Message().startsWith(QLatin1String("XML-RPC Error"))) << e.Message().toStdString();
        }
    }
    // 5000 nested, never-closed array openings. The test requires only that reading them throws
    // ERdInfo.
    QByteArray deep;
    for (int i = 0; i < 5000; ++i)
        deep += "<value><array><data>";
    EXPECT_THROW(TRdValue::FromXMLrpc(deep), ERdInfo);
}

}  // namespace
