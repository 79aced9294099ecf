// Code format: worked examples, reader edges and messages, texts of numbers
// and dates, position restore and the nesting limit.
#include "rd/rdInfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Builds a byte array from a list of integers, each narrowed to one char, so a test text can hold
// zero bytes and bytes above 0x7F that a string literal would cut short or make hard to read.
QByteArray bytes(std::initializer_list<int> b)
{
    QByteArray out;
    for (int c : b)
        out.append(char(c));
    return out;
}

// Creates an empty TRdValue and lets the callback fill it, so each example can describe its value
// as a lambda stored in the table.
std::unique_ptr<TRdValue> make(const std::function<void(TRdValue &)> &fill)
{
    auto v = std::make_unique<TRdValue>();
    fill(*v);
    return v;
}

// One worked example: the name shown for the test, a callback that builds the value, and the exact
// code text that value must write and read back to.
struct Example {
    const char *name;
    std::function<void(TRdValue &)> fill;
    QByteArray code;
};

// The parameter is an index into examples(), so each table row runs as its own named test.
class WorkedExamples : public ::testing::TestWithParam<int> {};

// The table is a function-local static, so it is built once and lives for the whole run; the
// instantiation below reads its size and names before any test runs.
const std::vector<Example> &examples()
{
    // Each text is a type specifier, '=', a payload and ';'. An empty payload stands for the zero
    // value (I=;, B=;, S=;, X=;). Strings carry a byte count before a quoted body, so quotes and
    // semicolons inside need no escaping, as S=3"";x"; shows. T counts UTF-8 bytes (2 for U+00E9),
    // and W counts two bytes per character (2 for "A").
    static const std::vector<Example> list = {
        {"Integer5", [](TRdValue &v) { v.setAsInteger(5); }, bytes({0x49, 0x3D, 0x35, 0x3B})},
        {"Integer0", [](TRdValue &v) { v.setAsInteger(0); }, "I=;"},
        {"IntegerNeg", [](TRdValue &v) { v.setAsInteger(-12); }, "I=-12;"},
        {"BoolTrue", [](TRdValue &v) { v.setAsBoolean(true); }, "B=T;"},
        {"BoolFalse", [](TRdValue &v) { v.setAsBoolean(false); }, "B=;"},
        {"String", [](TRdValue &v) { v.setAsString(QStringLiteral("abc")); },
         bytes({0x53, 0x3D, 0x33, 0x22, 0x61, 0x62, 0x63, 0x22, 0x3B})},
        {"EmptyString", [](TRdValue &v) { v.setAsString(QString()); }, "S=;"},
        {"TextEAcute", [](TRdValue &v) { v.setAsText(QString(QChar(0xE9))); },
         bytes({0x54, 0x3D, 0x32, 0x22, 0xC3, 0xA9, 0x22, 0x3B})},
        {"WideA", [](TRdValue &v) { v.setAsWideString(QStringLiteral("A")); },
         bytes({0x57, 0x3D, 0x32, 0x22, 0x41, 0x00, 0x22, 0x3B})},
        {"Float", [](TRdValue &v) { v.setAsFloat(1.5); }, "F=1.5;"},
        {"Currency", [](TRdValue &v) { v.setAsCurrency(TRdCurrency{15000}); }, "C=1.5;"},
        {"DateTime",
         [](TRdValue &v) { v.setAsDateTime(45296.0 + (13 * 3600000.0 + 4 * 60000 + 9025) / 86400000.0); },
         "D=2024-1-5 13:4:9.25;"},
        {"DateOnly", [](TRdValue &v) { v.setAsDateTime(45296.0); }, "D=2024-1-5;"},
        {"Record",
         [](TRdValue &v) {
             // A record writes its field count, then name:value pairs in insertion order, giving
             // RE=2;a:I=1;b:S=1"x";. A function call writes its name, then its parameters as a
             // record, as in FC=Ping;RE=0;.
             TRdRecord *r = v.NewRecord();
             r->setAsInteger(QStringLiteral("a"), 1);
             r->setAsString(QStringLiteral("b"), QStringLiteral("x"));
         },
         "RE=2;a:I=1;b:S=1\"x\";"},
        {"FunctionPing", [](TRdValue &v) { v.NewFunction(QStringLiteral("Ping")); }, "FC=Ping;RE=0;"},
        {"ArrayTrueAndEmpty",
         [](TRdValue &v) {
             // appendParsed(nullptr) adds an empty slot, written as X=;, so the array still has
             // two elements.
             TRdArray *a = v.NewArray();
             a->setAsBoolean(0, true);
             a->appendParsed(nullptr);
         },
         "AR=2;B=T;X=;"},
        {"DataSetOneField",
         [](TRdValue &v) {
             // A dataset writes each field definition as name:type,size,required, then ROWS and
             // each row as an array. Here n:I,0,F is an integer field of size 0 that is not
             // required.
             TRdDataSet *d = v.NewDataSet();
             d->AddField(QStringLiteral("n"), ft_Integer);
             d->Append();
             d->setAsInteger(QStringLiteral("n"), 7);
         },
         "DS=1;n:I,0,F;ROWS=1;AR=1;I=7;"},
        {"Exception", [](TRdValue &v) { v.setAsException(QStringLiteral("Error")); }, "E=5\"Error\";"},
        {"VarName", [](TRdValue &v) { v.setAsVarName(QStringLiteral("x")); }, "V=1\"x\";"},
        {"CardinalMax", [](TRdValue &v) { v.setAsCardinal(4294967295u); }, "K=4294967295;"},
        {"LargeIntNeg", [](TRdValue &v) { v.setAsLargeInt(-5); }, "L=-5;"},
        {"OID", [](TRdValue &v) { v.setAsOID(9); }, "O=9;"},
        {"ByteArray", [](TRdValue &v) { v.setAsByteArray(bytes({0x00, 0xFF})); },
         bytes({0x42, 0x41, 0x3D, 0x32, 0x22, 0x00, 0xFF, 0x22, 0x3B})},
        {"RecordNullField", [](TRdValue &v) { v.NewRecord()->setNull(QStringLiteral("a")); }, "RE=1;a:X=;"},
        {"FunctionGet",
         [](TRdValue &v) { v.NewFunction(QStringLiteral("Get"))->setAsInteger(QStringLiteral("id"), 7); },
         "FC=Get;RE=1;id:I=7;"},
        {"ArrayOfRecord",
         [](TRdValue &v) { v.NewArray()->NewRecord(0)->setAsText(QStringLiteral("t"), QStringLiteral("hi")); },
         "AR=1;RE=1;t:T=2\"hi\";"},
        {"DataSetTwoRows",
         [](TRdValue &v) {
             // The second row sets only name, so it is written with one element (AR=1;), while the
             // first row has two. The name field carries size 20 and required T.
             TRdDataSet *d = v.NewDataSet();
             d->AddField(QStringLiteral("name"), ft_String, 20, true);
             d->AddField(QStringLiteral("age"), ft_Integer);
             d->Append();
             d->setAsString(QStringLiteral("name"), QStringLiteral("abc"));
             d->setAsInteger(QStringLiteral("age"), 30);
             d->Append();
             d->setAsString(QStringLiteral("name"), QStringLiteral("x"));
         },
         "DS=2;name:S,20,T;age:I,0,F;ROWS=2;AR=2;S=3\"abc\";I=30;AR=1;S=1\"x\";"},
        {"EmptyValue", [](TRdValue &) {}, bytes({0x58, 0x3D, 0x3B})},
        {"SeparatorsInString", [](TRdValue &v) { v.setAsString(QStringLiteral("\";x")); }, "S=3\"\";x\";"},
        {"NegativeDateTime", [](TRdValue &v) { v.setAsDateTime(-1.25); }, "D=1899-12-29 6:0:0.0;"},
        {"TimeOnly", [](TRdValue &v) { v.setAsDateTime(0.5); }, "D=12:0:0.0;"},
        {"MsCarry", [](TRdValue &v) { v.setAsDateTime(45296.0 + (86399999.6) / 86400000.0); }, "D=2024-1-6;"},
        {"FloatForms", [](TRdValue &v) { v.NewArray(); for (double d : {100.0, 0.0001, 1e20, 2.5e-7, -1.23456789012346e20}) v.asArray()->appendParsed(std::make_unique<TRdFloatValue>(d)); },
         "AR=5;F=100;F=0.0001;F=1e+20;F=2.5e-07;F=-1.23456789012346e+20;"},
        {"CurrencyForms", [](TRdValue &v) { v.NewArray(); for (qint64 u : {-5LL, 10000LL, 12345678LL}) v.asArray()->appendParsed(std::make_unique<TRdCurrencyValue>(TRdCurrency{u})); },
         "AR=3;C=-0.0005;C=1;C=1234.5678;"},
    };
    // For dates, day 45296 is 2024-1-5. The digits after the seconds' dot are a millisecond count,
    // so 9025 ms is written 9.25. A zero time writes the date alone and a zero day writes the time
    // alone. -1.25 writes day -1 (1899-12-29) with the fraction taken as 6 hours. 86399999.6 ms
    // rounds to a full day and carries over to 2024-1-6. Currency holds ten-thousandths, so 15000
    // is written 1.5 and -5 is written -0.0005.
    return list;
}

// Checks both directions: the built value writes exactly the expected bytes, and reading those
// bytes gives a value that writes them again and has the same type.
TEST_P(WorkedExamples, WritesExactTextAndReadsItBack)
{
    const Example &ex = examples()[size_t(GetParam())];
    SCOPED_TRACE(ex.name);
    auto v = make(ex.fill);
    EXPECT_EQ(v->asCode(), ex.code);
    auto back = TRdValue::FromCode(ex.code);
    EXPECT_EQ(back->asCode(), ex.code);
    // Matching text alone is not enough; the type read back must equal the type that was written.
    EXPECT_EQ(back->isType(), v->isType());
}

// Test names come from the table, so a failure names the example rather than its index.
INSTANTIATE_TEST_SUITE_P(CodeFormat, WorkedExamples, ::testing::Range(0, int(examples().size())),
                         [](const auto &info) { return std::string(examples()[size_t(info.param)].name); });

TEST(CodeReader, ReadsValuesOfEachKind)
{
    // Besides the T and empty forms that the writer uses, the reader takes yes as true and no as
    // false.
    auto v = TRdValue::FromCode("B=yes;");
    EXPECT_TRUE(v->asBoolean());
    EXPECT_FALSE(TRdValue::FromCode("B=no;")->asBoolean());
    // A negative cardinal wraps to 32 bits, so -1 reads as 4294967295.
    EXPECT_EQ(TRdValue::FromCode("K=-1;")->asCardinal(), 4294967295u);
    EXPECT_EQ(TRdValue::FromCode("T=2\"\xC3\xA9\";")->asText(), QString(QChar(0xE9)));
    // A wide string's byte count need not be even. Of three bytes only the first two form a
    // character, so the result is "A".
    EXPECT_EQ(TRdValue::FromCode(bytes({'W', '=', '3', '"', 0x41, 0x00, 0x42, '"', ';'}))->asWideString(),
              QStringLiteral("A"));
    // Currency keeps four decimals and rounds a half to the even neighbour: 12345.5 units becomes
    // 12346, and 12344.5 becomes 12344.
    EXPECT_EQ(TRdValue::FromCode("C=1.23455;")->asCurrency().Units, 12346);
    EXPECT_EQ(TRdValue::FromCode("C=1.23445;")->asCurrency().Units, 12344);
    // The exponent letter is accepted in either case.
    EXPECT_EQ(TRdValue::FromCode("F=1E20;")->asFloat(), 1e20);
    EXPECT_EQ(TRdValue::FromCode("F=1e20;")->asFloat(), 1e20);
    // The payload of X is not examined; any text before ';' reads as null.
    EXPECT_EQ(TRdValue::FromCode("X=anything;")->isType(), rd_Null);
}

TEST(CodeReader, DateForms)
{
    // The expected value is the day number plus the fraction of a day. 13:04:09 is 47049 seconds,
    // divided by 86400.
    const double expected = 45296.0 + (13 * 3600 + 4 * 60 + 9) / 86400.0;
    // Compact (20240105T...), dashed, zero-padded, slashed, and space- or T-separated forms all
    // read to the same value. A zone suffix such as +03:00 is not applied. The .5 after the
    // seconds adds 5 ms, not half a second. D=; reads as 0.
    struct Case {
        const char *text;
        double value;
    } cases[] = {
        {"D=20240105T13:04:09;", expected},
        {"D=2024-1-5 13:4:9.0;", expected},
        {"D=2024-01-05T13:04:09;", expected},
        {"D=2024/1/5 13:4:9;", expected},
        {"D=20240105;", 45296.0},
        {"D=2024-1-5;", 45296.0},
        {"D=13:04:09;", (13 * 3600 + 4 * 60 + 9) / 86400.0},
        {"D=13:04:09.5+03:00;", (13 * 3600 + 4 * 60 + 9 + 0.005) / 86400.0},
        {"D=1899-12-29 6:0:0.0;", -1.25},
        {"D=;", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A tolerance of 1e-9 of a day (about 86 microseconds) absorbs floating-point error in the
        // fraction while still telling single milliseconds apart.
        EXPECT_NEAR(TRdValue::FromCode(c.text)->asDateTime(), c.value, 1e-9);
    }
}

// An out-of-range month or hour, or a non-numeric part, throws EConvertError rather than the
// reader's ERdInfo, and every message ends with the same last line.
TEST(CodeReader, BadDatesAreConversionErrors)
{
    struct Case {
        const char *text;
        const char *message;  // nullptr: only the suffix is fixed
    } cases[] = {
        {"D=2024-x-5;", "Invalid DateTime format.\r\nInvalid date format."},
        {"D=2024-13-5;", nullptr},
        {"D=2024-1-5 25:0:0;", nullptr},
        {"D=2024-1-5 1::0;", "Invalid DateTime format.\r\nInvalid date format."},
        {"D=2024-1-5 1:2:3.x;", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            TRdValue::FromCode(c.text);
            // Reaching this line means the text was accepted; the catch runs only when the reader
            // throws.
            ADD_FAILURE() << "no error";
        } catch (const EConvertError &e) {
            // The full text is compared only where it is known; the suffix check below applies to
            // every case.
            if (c.message) {
                EXPECT_EQ(e.Message(), QLatin1String(c.message));
            }
            EXPECT_TRUE(e.Message().endsWith(QLatin1String("\r\nInvalid date format.")));
        }
    }
}

// Every structural reader error is an ERdInfo with a fixed message that names what was missing or
// unexpected.
TEST(CodeReader, MalformedElementsFailWithTheirMessage)
{
    // Positions in messages count from 1: Q at offset 0 is reported at 1, and Z at offset 7 in
    // RE=1;a:Z=1; is reported at 8. A whole-text read fails when bytes remain after the first
    // element. A container with fewer elements than its count fails on the missing specifier.
    struct Case {
        QByteArray text;
        const char *message;
    } cases[] = {
        {"I=5;I=6;", "String contains more data than expected."},
        {"S=5\"abc\";", "Not enough data."},
        {"Q=1;", "Unknown object type specifier at 1: Q"},
        {"RE=1;a", "END-MARK missing."},
        {"RE=x;", "TRdRecord.from_Code: Field Count missing."},
        {"AR=x;", "TRdArray.from_Code: Field Count missing."},
        {"DS=x;", "TRdDataSet.from_Code: Field Count missing."},
        {"DS=1;n:Q,0,F;ROWS=0;", "Unknown Field Type specifier \"Q\"."},
        {"DS=1;n:I;", "MID-MARK missing."},
        {"DS=1;n:I,0;", "MID-MARK missing."},
        {"DS=1;n:I,0,F", "END-MARK missing."},
        {"DS=0;ROWS=x;", "TRdDataSet.from_Code: Row Count missing."},
        {"", "Object type specifier not found."},
        {"I5;", "Object type specifier not found."},
        {"I=5", "END-MARK missing."},
        {"S=3abc;", "String START-MARK missing."},
        {"S=x\"abc\";", "Length value missing."},
        {"S=\"abc\";", "Length value missing."},
        {"S=3\"abcd;", "String END-MARK missing."},
        {"S=3\"abc\"x", "COMMAND END-MARK missing."},
        {"S=", "Not enough data to include type info."},
        {"AR=2;I=1;", "Object type specifier not found."},
        {"RE=1;a:Z=1;", "Unknown object type specifier at 8: Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        try {
            TRdValue::FromCode(c.text);
            ADD_FAILURE() << "no error";
        } catch (const ERdInfo &e) {
            EXPECT_EQ(e.Message(), QLatin1String(c.message));
        }
    }
}

TEST(CodeReader, ElementReadersCheckStartInOrder)
{
    // from_Code checks its start in a fixed order, and each case passes the earlier checks and
    // fails the next one: negative position, position at the end, too few bytes for a type, no '='
    // after the type, then a type other than the reader's own (BS for a TRdByteArray).
    struct Case {
        QByteArray text;
        qsizetype pos;
        const char *message;
    } cases[] = {
        {"I=1;", -1, "Starting position < 0 !?"},
        {"I=1;", 4, "No more data. Starting position beyond end-of-String."},
        {"BA", 0, "Not enough data to include type info."},
        {"BAX;", 0, "End Mark not found."},
        {"BS=;", 0, "Expected object type specifier not found."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        TRdByteArray ba;
        qsizetype p = c.pos;
        try {
            ba.from_Code(c.text, p);
            ADD_FAILURE() << "no error";
        } catch (const ERdInfo &e) {
            EXPECT_EQ(e.Message(), QLatin1String(c.message));
            // On failure the position is left where it was, even when it was out of range.
            EXPECT_EQ(p, c.pos);
        }
    }
}

TEST(CodeReader, ElementByElementAdvancesPosition)
{
    QByteArray text = "I=5;I=6;";
    qsizetype at = 0;
    // With a position argument the reader reads one element and moves the position just past its
    // ';' instead of requiring the text to end there.
    EXPECT_EQ(TRdValue::FromCode(text, at)->asInteger(), 5);
    EXPECT_EQ(at, 4);
    EXPECT_EQ(TRdValue::FromCode(text, at)->asInteger(), 6);
    EXPECT_EQ(at, 8);
}

TEST(CodeReader, FailureRestoresPositionAndLeavesNoHalfFilledContainer)
{
    QByteArray text = "I=1;RE=2;a:I=1;b:Q=1;";
    // Position 4 is the start of the record. Its second field's type Q fails after the first field
    // has been read.
    qsizetype at = 4;
    EXPECT_THROW(TRdValue::FromCode(text, at), ERdInfo);
    EXPECT_EQ(at, 4);

    TRdRecord r;
    qsizetype p = 4;
    EXPECT_THROW(r.from_Code(text, p), ERdInfo);
    // The record being filled keeps none of the fields read before the failure.
    EXPECT_EQ(r.FieldCount(), 0);
    EXPECT_EQ(p, 4);

    TRdDataSet d;
    // I=x in the second row throws EConvertError, not ERdInfo. The dataset is left empty, so the
    // next FromCode on the same object is not refused as a merge.
    EXPECT_THROW(d.FromCode("DS=1;n:I,0,F;ROWS=2;AR=1;I=7;AR=1;I=x;"), EConvertError);
    EXPECT_EQ(d.FieldCount(), 0);
    EXPECT_EQ(d.RowCount(), 0);
    d.FromCode("DS=1;n:I,0,F;ROWS=1;AR=1;I=7;");
    // Field names match without regard to ASCII case, so N finds n.
    EXPECT_EQ(d.asInteger(QStringLiteral("N")), 7);
}

TEST(CodeReader, ContainersOnlyFillEmptyObjects)
{
    // Each object already holds data, so from_Code refuses to merge into it, and each class
    // reports its own message.
    struct Case {
        std::function<TRdValueObject *()> make;
        QByteArray text;
        const char *message;
    } cases[] = {
        {[] { auto *r = new TRdRecord; r->setAsInteger(QStringLiteral("a"), 1); return r; }, "RE=0;",
         "Can not merge Record data. TRdRecord object is already in use."},
        {[] { auto *a = new TRdArray; a->setAsInteger(0, 1); return a; }, "AR=0;",
         "Can not merge Arrays. TRdArray is already in use."},
        {[] { auto *d = new TRdDataSet; d->AddField(QStringLiteral("a"), ft_Integer); return d; }, "DS=0;ROWS=0;",
         "Can not merge DataSet data. TRdDataSet object is already in use."},
        {[] { auto *f = new TRdFunctionInfo; f->setAsInteger(QStringLiteral("a"), 1); return f; }, "FC=x;RE=0;",
         "Can not merge Function Calls. TRdFunctionInfo is already in use."},
        {[] { auto *v = new TRdValue; v->setAsInteger(1); return v; }, "I=1;",
         "Can not merge data. TRdValue object is already in use."},
    };
    for (const auto &c : cases) {
        std::unique_ptr<TRdValueObject> o(c.make());
        qsizetype p = 0;
        try {
            o->from_Code(c.text, p);
            // The message is used as the failure text, so a missing throw names the expected
            // error.
            ADD_FAILURE() << c.message;
        } catch (const ERdInfo &e) {
            EXPECT_EQ(e.Message(), QLatin1String(c.message));
        }
    }
}

TEST(CodeReader, DeepNestingIsRefused)
{
    QByteArray deep;
    // 100000 nested one-element arrays must be refused with a message that mentions nesting.
    for (int i = 0; i < 100000; ++i)
        deep += "AR=1;";
    deep += "X=;";
    try {
        TRdValue::FromCode(deep);
        FAIL() << "no error";
    } catch (const ERdInfo &e) {
        EXPECT_TRUE(e.Message().contains(QLatin1String("nested too deeply"))) << e.Message().toStdString();
    }
    QByteArray ok;
    // 200 nested records stay within the limit and must round-trip exactly.
    for (int i = 0; i < 200; ++i)
        ok += "RE=1;a:";
    ok += "I=1;";
    EXPECT_EQ(TRdValue::FromCode(ok)->asCode(), ok);
}

TEST(CodeReader, NestedArraysReadInOrderAlsoAfterAFailure)
{
    // Each failing text leaves the reader ready for the next one.
    const char *failing[] = {
        "AR=2;AR=2;I=1;I=2;AR=1;Q=1;",
        "AR=3;I=1;AR=2;I=2;AR=1;I=x;",
        "AR=2;RE=1;a:AR=2;T=1\"x\";AR=1;I=1;",
    };
    for (const char *text : failing)
        EXPECT_ANY_THROW(TRdValue::FromCode(QByteArray(text))) << text;
    // Reading this text after the failures checks that no state from them remains. Element order,
    // an empty nested array (AR=0;) and an array inside a record field must all come back.
    const QByteArray good = "AR=4;I=1;AR=2;AR=1;I=2;I=3;AR=0;RE=1;a:AR=2;I=4;X=;";
    auto v = TRdValue::FromCode(good);
    EXPECT_EQ(v->asCode(), good);
    TRdArray *a = v->asArray();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Count(), 4);
    // a[1] is AR=2;AR=1;I=2;I=3;, so its first element is an array holding 2 and its second
    // element is 3.
    EXPECT_EQ(a->asArray(1)->asArray(0)->asInteger(0), 2);
    EXPECT_EQ(a->asArray(1)->asInteger(1), 3);
    EXPECT_EQ(a->asArray(2)->Count(), 0);
    EXPECT_EQ(a->asRecord(3)->asArray(QStringLiteral("a"))->Count(), 2);
}

TEST(CodeReader, RepeatedFieldNames)
{
    // The later of two ASCII case-insensitively equal names replaces the
    // value and keeps the first spelling; names repeated over many records
    // read back equal, Unicode and long ones included.
    auto r = TRdValue::FromCode(QByteArray("RE=3;Name:I=1;x:I=5;nAME:I=2;"));
    ASSERT_EQ(r->asRecord()->FieldCount(), 2);
    EXPECT_EQ(r->asRecord()->FieldName(0), QStringLiteral("Name"));
    EXPECT_EQ(r->asRecord()->asInteger(QStringLiteral("name")), 2);

    // A 40-character name, a non-ASCII name, and 150 "f" names each used by two records exercise
    // name storage across 300 records.
    const QString longName = QString(40, QLatin1Char('n'));
    TRdArray batch;
    for (int i = 0; i < 300; ++i) {
        TRdRecord *rec = batch.NewRecord(i);
        rec->setAsInteger(QStringLiteral("id"), i);
        rec->setAsText(QString::fromUtf8("ação"), QStringLiteral("v%1").arg(i));
        rec->setAsInteger(longName, -i);
        rec->setAsInteger(QStringLiteral("f%1").arg(i % 150), i);
    }
    auto back = TRdValue::FromCode(batch.toCode());
    TRdArray *a = back->asArray();
    ASSERT_EQ(a->Count(), 300);
    for (int i = 0; i < 300; ++i) {
        TRdRecord *rec = a->asRecord(i);
        ASSERT_EQ(rec->FieldCount(), 4);
        EXPECT_EQ(rec->FieldName(1), QString::fromUtf8("ação"));
        EXPECT_EQ(rec->FieldName(2), longName);
        EXPECT_EQ(rec->FieldName(3), QStringLiteral("f%1").arg(i % 150));
        // Only ASCII letters fold: AçãO matches ação because only a and o differ in case, while ç
        // and ã are identical.
        EXPECT_EQ(rec->asText(QString::fromUtf8("AçãO")), QStringLiteral("v%1").arg(i));
    }
    EXPECT_EQ(back->asCode(), batch.toCode());
}

TEST(CodeReader, LargeByteStringStaysBytes)
{
    // One MiB in which i*7 steps through all 256 byte values, zero included.
    QByteArray big(1 << 20, '\0');
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 7);
    TRdRecord r;
    r.setAsRawString(QStringLiteral("d"), big);
    QByteArray code = r.toCode();
    // The overhead is 19 bytes: RE=1; (5), d: (2), S= (2), the count 1048576 (7), and two quotes
    // plus the final ';' (3).
    EXPECT_EQ(code.size(), big.size() + 19);
    auto back = TRdValue::FromCode(code);
    EXPECT_EQ(back->asRecord()->asRawString(QStringLiteral("d")), big);
    // Raw bytes come back as rd_String, not as a byte array.
    EXPECT_EQ(back->asRecord()->GetValueType(QStringLiteral("d")), rd_String);
}

TEST(CodeWriter, LargeResultsStayIndependent)
{
    // Large results share a reused buffer only once their holder let go.
    TRdRecord a, b;
    a.setAsRawString(QStringLiteral("d"), QByteArray(400 * 1024, 'a'));
    b.setAsRawString(QStringLiteral("d"), QByteArray(400 * 1024, 'b'));
    QByteArray ca = a.toCode();
    QByteArray cb = b.toCode();
    EXPECT_EQ(ca.count('a'), 400 * 1024);
    EXPECT_EQ(cb.count('b'), 400 * 1024);
    // Releasing ca lets a later result reuse its buffer, while cb is still held and must keep its
    // bytes.
    ca = QByteArray();
    QByteArray ca2 = a.toCode();
    EXPECT_EQ(ca2.count('a'), 400 * 1024);
    EXPECT_EQ(cb.count('b'), 400 * 1024);
    QByteArray into("old");
    // toCodeInto replaces what the target held, so old is gone.
    b.toCodeInto(into);
    EXPECT_EQ(into, cb);
}

TEST(CodeReader, ByteStreamKeepsPosition)
{
    TRdRecord r;
    TRdMemoryStream *s = r.NewByteStream(QStringLiteral("s"));
    s->Write(QByteArray("hello"));
    // Position 2 is set to show that writing code neither depends on the position nor moves it;
    // all five bytes are written.
    s->SetPosition(2);
    EXPECT_EQ(r.toCode(), QByteArray("RE=1;s:BS=5\"hello\";"));
    EXPECT_EQ(s->Position(), 2);
    auto back = TRdValue::FromCode(r.toCode());
    TRdMemoryStream *b = back->asRecord()->asByteStream(QStringLiteral("s"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Data(), QByteArray("hello"));
    // A stream read from code starts at position 0.
    EXPECT_EQ(b->Position(), 0);
}

TEST(CodeReader, NameWithColonIsWrittenButNotReadBack)
{
    TRdRecord r;
    r.setAsInteger(QStringLiteral("a:b"), 1);
    // The name is written unchanged, colon included, and the reader does not accept the resulting
    // text.
    EXPECT_EQ(r.toCode(), QByteArray("RE=1;a:b:I=1;"));
    EXPECT_THROW(TRdValue::FromCode(r.toCode()), ERdInfo);
}

TEST(CodeWriter, FailingElementIsReportedWithItsPlace)
{
    TRdRecord r;
    r.setAsInteger(QStringLiteral("a"), 1);
    TRdArray *a = r.NewArray(QStringLiteral("b"));
    a->setAsInteger(0, 1);
    // A TRdDataRow cannot write code, so writing fails inside array b.
    a->setAsObject(1, new TRdDataRow);
    try {
        r.toCode();
        FAIL();
    } catch (const ERdInfo &e) {
        // Each container adds its place to the message. fld#1 is the record's second field (b) and
        // idx#1 is the array's second element; indexes count from 0.
        EXPECT_EQ(e.Message(), QLatin1String("fld#1 ERdInfo: idx#1 ERdInfo: to_Code method not available for TRdDataRow"));
    }
}

TEST(TextRules, Utf8EncoderAndLenientDecoder)
{
    QString smile = QString::fromUcs4(U"\U0001F600");
    QByteArray enc = rdcode::utf8Encode(smile);
    // A character outside the Basic Multilingual Plane encodes to six bytes and decodes back
    // whole.
    EXPECT_EQ(enc, bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}));
    EXPECT_EQ(rdcode::utf8Decode(enc), smile);
    // An incomplete sequence at the very end is dropped.
    EXPECT_EQ(rdcode::utf8Decode(bytes({'a', 0xC3, 0xA9, 'b', 0xC3})), QStringLiteral("a\u00E9b"));
    // An incomplete sequence followed by more bytes ends the decoding, so the ASCII after it is
    // lost too, as with a lone lead byte before 'x'.
    EXPECT_EQ(rdcode::utf8Decode(bytes({'a', 0xE2, 0x82, 'x', 'y'})), QStringLiteral("a"));
    EXPECT_EQ(rdcode::utf8Decode(bytes({'a', 0xC3, 'x'})), QStringLiteral("a"));

    // ASCII runs of every length around the block sizes, before and after
    // characters of two and three bytes, in both directions.
    for (int before = 0; before <= 40; ++before) {
        for (int after = 0; after <= 40; ++after) {
            const QString s = QString(before, QLatin1Char('a')) + QChar(0xE9) + QString(after, QLatin1Char('b')) +
                              QChar(0x20AC) + QString(after % 9, QLatin1Char('c'));
            const QByteArray e = rdcode::utf8Encode(s);
            // U+00E9 takes two bytes and U+20AC three, so the size is the ASCII count plus 5. For
            // example, before 3 and after 10 give 3+10+1+5 = 19.
            ASSERT_EQ(e.size(), before + after + after % 9 + 5);
            ASSERT_EQ(rdcode::utf8Decode(e), s) << before << " " << after;
            // Cutting the bytes just before U+20AC must keep before+1+after characters, whatever
            // the length of the ASCII run before the cut.
            ASSERT_EQ(rdcode::utf8Decode(QByteArrayView(e).first(before + 2 + after)),
                      s.left(before + 1 + after)) << before << " " << after;
        }
    }
}

TEST(TextRules, NarrowingToEightBits)
{
    // A character with a place in the 8-bit table becomes that byte; others, such as U+0100,
    // become '?'.
    EXPECT_EQ(rdcode::narrow(QString(QChar(0x20AC))), bytes({0x80}));
    EXPECT_EQ(rdcode::narrow(QString(QChar(0x0100))), QByteArray("?"));
    EXPECT_EQ(rdcode::narrow(QString(QChar(0x0178))), bytes({0x9F}));
    TRdValue v;
    v.setAsString(QString(QChar(0x20AC)) + QChar(0x100));
    EXPECT_EQ(v.asCode(), bytes({'S', '=', '2', '"', 0x80, '?', '"', ';'}));
    EXPECT_EQ(v.asString(), QString(QChar(0x20AC)) + QChar(0x100));  // kept until bytes are made
}

TEST(TextRules, NumberTextsIgnoreTheLocale)
{
    // Comma-decimal locales are set to show that number texts always use a dot, whichever locale
    // is active.
    setlocale(LC_ALL, "pt_BR.UTF-8");
    setlocale(LC_NUMERIC, "de_DE.UTF-8");
    EXPECT_EQ(rdcode::floatText(1.5), QByteArray("1.5"));
    EXPECT_EQ(rdcode::parseFloat("2.25"), 2.25);
    // 0.1 + 0.2 is not exactly 0.3, but at the precision used it writes as 0.3.
    EXPECT_EQ(rdcode::floatText(0.1 + 0.2), QByteArray("0.3"));
    // Restores the C locale so later tests in the same process are not affected.
    setlocale(LC_ALL, "C");
}

}  // namespace
