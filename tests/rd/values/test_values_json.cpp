// Typed JSON form of the inspection tool: exact output per kind, the way
// back, and its errors.
#include "rd/rdInfo.h"
#include "rd/rdTypedJson.h"

#include <gtest/gtest.h>

namespace {

// Turns code text into typed JSON through the value model, so each case also exercises the code
// reader.
QByteArray jsonOfCode(const QByteArray &code)
{
    auto v = TRdValue::FromCode(code);
    return rdjson::toTypedJson(v->GetObject());
}

// Reads typed JSON from position 0 and requires all input to be consumed. A null result, from JSON
// null, is written as X=; so it can be compared with the code form.
QByteArray codeOfJson(const QByteArray &json)
{
    qsizetype at = 0;
    TRdObjectPtr o = rdjson::fromTypedJson(json, at);
    EXPECT_EQ(at, json.size());
    return o ? o->toCode() : QByteArray("X=;");
}

TEST(TypedJson, ExactFormAndWayBack)
{
    struct Case {
        QByteArray code;
        QByteArray json;
    } cases[] = {
        {"X=;", "null"},
        {"B=T;", "{\"B\":true}"},
        {"B=;", "{\"B\":false}"},
        {"I=5;", "{\"I\":5}"},
        {"I=;", "{\"I\":0}"},
        {"K=4294967295;", "{\"K\":4294967295}"},
        {"L=-9223372036854775808;", "{\"L\":-9223372036854775808}"},
        {"O=9;", "{\"O\":9}"},
        {"F=1.5;", "{\"F\":\"1.5\"}"},
        {"F=;", "{\"F\":\"\"}"},
        {"C=1.5;", "{\"C\":\"1.5\"}"},
        {"D=2024-1-5 13:4:9.25;", "{\"D\":\"2024-1-5 13:4:9.25\"}"},
        {"T=2\"\xC3\xA9\";", "{\"T\":\"\xC3\xA9\"}"},
        {"T=6\"\xED\xA0\xBD\xED\xB8\x80\";", "{\"T\":\"\xF0\x9F\x98\x80\"}"},
        {"T=4\"\xED\xA0\xBDx\";", "{\"T\":\"\\ud83dx\"}"},
        {"T=7\"\"\\\n\x01\x7F/\t\";", "{\"T\":\"\\\"\\\\\\n\\u0001\x7F/\\t\"}"},
        {QByteArray("W=2\"\x00\xDC\";", 8), "{\"W\":\"\\udc00\"}"},
        {"S=2\"\xE9\x80\";", "{\"S\":\"\xC3\xA9\xC2\x80\"}"},
        {"V=1\"x\";", "{\"V\":\"x\"}"},
        {"E=5\"Error\";", "{\"E\":\"Error\"}"},
        {QByteArray("BA=2\"\x00\xFF\";", 9), "{\"BA\":\"00ff\"}"},
        {"BS=;", "{\"BS\":\"\"}"},
        {"AR=2;B=T;X=;", "{\"AR\":[{\"B\":true},null]}"},
        {"RE=2;b:I=1;a:X=;", "{\"RE\":[[\"b\",{\"I\":1}],[\"a\",null]]}"},
        {"FC=Get;RE=1;id:I=7;", "{\"FC\":[\"Get\",[[\"id\",{\"I\":7}]]]}"},
        {"FC=;RE=0;", "{\"FC\":[\"\",[]]}"},
        {"DS=2;name:S,20,T;age:I,0,F;ROWS=3;AR=2;S=3\"abc\";I=30;AR=1;S=1\"x\";X=;",
         "{\"DS\":{\"fields\":[[\"name\",\"S\",20,true],[\"age\",\"I\",0,false]],"
         "\"rows\":[[{\"S\":\"abc\"},{\"I\":30}],[{\"S\":\"x\"}],null]}}"},
        {"DS=1;t:TO,-1,F;ROWS=0;", "{\"DS\":{\"fields\":[[\"t\",\"TO\",-1,false]],\"rows\":[]}}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code.toStdString());
        EXPECT_EQ(jsonOfCode(c.code), c.json);
        EXPECT_EQ(codeOfJson(c.json), c.code);
    }
}

TEST(TypedJson, ReaderAcceptsSpacingAndOtherTextForms)
{
    // Whitespace, other date forms, an uppercase exponent and mixed-case hex are accepted, and the
    // output is the canonical code. 2.00005 rounds half to even down to 2.
    EXPECT_EQ(codeOfJson(" { \"RE\" : [ [ \"a\" , { \"I\" : -3 } ] ] } \n"), QByteArray("RE=1;a:I=-3;"));
    EXPECT_EQ(codeOfJson("{\"D\":\"20240105T13:04:09\"}"), QByteArray("D=2024-1-5 13:4:9.0;"));
    EXPECT_EQ(codeOfJson("{\"F\":\"1E20\"}"), QByteArray("F=1e+20;"));
    EXPECT_EQ(codeOfJson("{\"C\":\"2.00005\"}"), QByteArray("C=2;"));
    EXPECT_EQ(codeOfJson("{\"BA\":\"0aFf\"}"), QByteArray("BA=2\"\n\xFF\";"));
    EXPECT_EQ(codeOfJson("{\"S\":\"\\u20ac\"}"), QByteArray("S=1\"\x80\";"));
}

TEST(TypedJson, Errors)
{
    // Each text fails with ERdInfo: truncation, unknown or extra keys, numbers out of range or of
    // the wrong kind, odd-length or non-hex bytes, bad escapes or UTF-8, a raw newline inside a
    // string, short pairs, or a top level that is not an object or null.
    const char *cases[] = {
        "", "{", "{\"I\":5", "{\"Q\":1}", "{\"X\":null}", "{\"I\":5,\"B\":true}", "{\"I\":2147483648}",
        "{\"I\":1.5}", "{\"K\":-1}", "{\"I\":\"5\"}", "{\"B\":1}", "{\"BA\":\"abc\"}", "{\"BA\":\"zz\"}",
        "{\"T\":\"\\x\"}", "{\"T\":\"\xC3\"}", "{\"T\":\"a\nb\"}", "{\"RE\":[[\"a\"]]}",
        "{\"FC\":[\"a\"]}", "{\"DS\":{\"fields\":[[\"a\",\"QQ\",0,false]],\"rows\":[]}}",
        "{\"DS\":{\"fields\":[],\"rows\":[],\"x\":1}}", "[1]", "tru",
    };
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        qsizetype at = 0;
        EXPECT_THROW(rdjson::fromTypedJson(QByteArray(c), at), ERdInfo);
    }
    qsizetype at = 0;
    // An impossible month throws EConvertError from the date reader, not ERdInfo.
    EXPECT_THROW(rdjson::fromTypedJson(QByteArray("{\"D\":\"2024-13-1\"}"), at), EConvertError);
    QByteArray deep;
    // 3000 nested arrays are refused with ERdInfo.
    for (int i = 0; i < 3000; ++i)
        deep += "{\"AR\":[";
    at = 0;
    EXPECT_THROW(rdjson::fromTypedJson(deep, at), ERdInfo);
}

}  // namespace
