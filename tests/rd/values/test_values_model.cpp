// Value model: conversions, storage rules, ownership, datasets, variants
// and the messages of the model's errors.
#include "rd/rdInfo.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QSize>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Runs f and returns the message of the E it throws, or <no error> so that a missing throw shows
// up as a mismatch; exceptions of other types pass through.
template <class E, class F>
QString messageOf(F &&f)
{
    try {
        f();
    } catch (const E &e) {
        return e.Message();
    }
    return QStringLiteral("<no error>");
}

TEST(Factory, MakesEachTypeAndRefusesOthers)
{
    // rd_Null has no object class.
    EXPECT_EQ(ObjectFromType(rd_Null), nullptr);
    // Each code from 1 to 19 makes an object that reports the same type back.
    for (int t = 1; t <= 19; ++t) {
        SCOPED_TRACE(t);
        auto o = ObjectFromType(t);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(int(o->GetType()), t);
    }
    auto v = ObjectFromType(rd_Variant);
    EXPECT_NE(dynamic_cast<TRdValue *>(v.get()), nullptr);
    EXPECT_EQ(messageOf<ERdInfo>([] { ObjectFromType(21); }),
              QStringLiteral("Unsupported object type in function ObjectFromType."));
}

TEST(Conversions, ScalarTable)
{
    TRdValue v;
    v.setAsText(QStringLiteral("12a"));
    // 12a is not an integer, yet it reads as true, while no reads as false.
    EXPECT_THROW(v.asInteger(), EConvertError);
    EXPECT_TRUE(v.asBoolean());
    v.setAsText(QStringLiteral("no"));
    EXPECT_FALSE(v.asBoolean());
    // Empty text converts to zero as an integer, a float and a date.
    v.setAsText(QString());
    EXPECT_EQ(v.asInteger(), 0);
    EXPECT_EQ(v.asFloat(), 0.0);
    EXPECT_EQ(v.asDateTime(), 0.0);

    v.setAsFloat(2.5);
    // Floats round half to even: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. A date truncates
    // instead, so 2.9 gives 2.
    EXPECT_EQ(v.asInteger(), 2);
    v.setAsFloat(3.5);
    EXPECT_EQ(v.asInteger(), 4);
    v.setAsFloat(-2.5);
    EXPECT_EQ(v.asLargeInt(), -2);
    v.setAsDateTime(2.9);
    EXPECT_EQ(v.asInteger(), 2);

    // 15000 units is 1.5, which rounds to 2 as an integer; 25000 units (2.5) also rounds to 2.
    v.setAsCurrency(TRdCurrency{15000});
    EXPECT_EQ(v.asFloat(), 1.5);
    EXPECT_EQ(v.asString(), QStringLiteral("1.5"));
    EXPECT_EQ(v.asInteger(), 2);  // 1.5 to even
    v.setAsCurrency(TRdCurrency{25000});
    EXPECT_EQ(v.asInteger(), 2);

    // true converts to T, to a currency of 1 (10000 units) and to one byte of value 1, but it has
    // no date form.
    v.setAsBoolean(true);
    EXPECT_EQ(v.asString(), QStringLiteral("T"));
    EXPECT_EQ(v.asCurrency().Units, 10000);
    EXPECT_EQ(v.asByteArray(), QByteArray(1, '\1'));
    EXPECT_EQ(messageOf<EConvertError>([&] { v.asDateTime(); }),
              QStringLiteral("Can not convert TRdBooleanValue to TDateTime."));

    // The cardinal 4294967295 keeps its bits as the integer -1 but widens unchanged as a large
    // int. The integer -1 widens to -1 and gives back 4294967295 as a cardinal.
    v.setAsCardinal(4294967295u);
    EXPECT_EQ(v.asInteger(), -1);
    EXPECT_EQ(v.asLargeInt(), 4294967295LL);
    EXPECT_EQ(v.asString(), QStringLiteral("4294967295"));
    v.setAsInteger(-1);
    EXPECT_EQ(v.asLargeInt(), -1);
    EXPECT_EQ(v.asCardinal(), 4294967295u);
    EXPECT_EQ(v.asCurrency().Units, -10000);

    // Converting a large int to an integer keeps the low 32 bits, so 0x100000005 gives 5.
    v.setAsLargeInt(0x100000005LL);
    EXPECT_EQ(v.asInteger(), 5);
    EXPECT_EQ(v.asOID(), 0x100000005LL);

    // A decimal string wraps to 32 bits as a cardinal (4294967301 - 4294967296 = 5) but is refused
    // as an integer.
    v.setAsString(QStringLiteral("4294967301"));
    EXPECT_EQ(v.asCardinal(), 5u);
    EXPECT_THROW(v.asInteger(), EConvertError);
    // 1.23456 is 12345.6 units, rounded to 12346.
    v.setAsString(QStringLiteral("1.23456"));
    EXPECT_EQ(v.asCurrency().Units, 12346);
    v.setAsString(QStringLiteral("2024-1-5"));
    EXPECT_EQ(v.asDateTime(), 45296.0);

    // A byte array turns into a string one byte per character, but it does not convert to a
    // number.
    v.setAsByteArray(QByteArray("\x01\xE9", 2));
    EXPECT_EQ(v.asString(), QString::fromLatin1("\x01\xE9", 2));
    EXPECT_EQ(messageOf<EConvertError>([&] { v.asInteger(); }),
              QStringLiteral("Can not convert TRdByteArray to Integer."));

    v.setAsException(QStringLiteral("boom"));
    EXPECT_EQ(v.asString(), QStringLiteral("boom"));
    EXPECT_EQ(v.asException(), QStringLiteral("boom"));
    EXPECT_EQ(messageOf<EConvertError>([&] { v.asVarName(); }),
              QStringLiteral("Can not convert TRdExceptionValue to TRdVariableName."));
    // Text does not read as an exception.
    v.setAsText(QStringLiteral("x"));
    EXPECT_THROW(v.asException(), EConvertError);

    // Text gives its UTF-8 bytes, while a string gives its narrowed 8-bit bytes.
    v.setAsText(QString(QChar(0xE9)));
    EXPECT_EQ(v.asByteArray(), QByteArray("\xC3\xA9"));
    v.setAsString(QString(QChar(0x20AC)));
    EXPECT_EQ(v.asByteArray(), QByteArray("\x80"));
}

TEST(Conversions, ContainersAsStringAndErrors)
{
    TRdValue v;
    TRdRecord *r = v.NewRecord();
    r->setAsInteger(QStringLiteral("a"), 1);
    r->setNull(QStringLiteral("n"));
    r->setAsString(QStringLiteral("b"), QStringLiteral("x"));
    // A record's string is (name=value; ...) with null fields left out. Conversions to an integer,
    // an array or a variant are refused.
    EXPECT_EQ(v.asString(), QStringLiteral("(a=1; b=x)"));
    EXPECT_EQ(messageOf<EConvertError>([&] { v.asInteger(); }),
              QStringLiteral("Unable to convert TRdRecord to Integer."));
    EXPECT_EQ(messageOf<EConvertError>([&] { v.asArray(); }), QStringLiteral("Unable to convert TRdRecord to TRdArray."));
    EXPECT_EQ(messageOf<EConvertError>([&] { v.Value(); }), QStringLiteral("Can not convert TRdRecord to Variant."));

    TRdRecord outer;
    outer.NewArray(QStringLiteral("l"))->setAsInteger(0, 1);
    outer.asArray(QStringLiteral("l"))->setAsText(1, QStringLiteral("z"));
    // An array's string is its elements' strings joined with nothing between them.
    EXPECT_EQ(outer.asString(QStringLiteral("l")), QStringLiteral("1z"));
    EXPECT_EQ(messageOf<EConvertError>([&] { outer.asLargeInt(QStringLiteral("l")); }),
              QStringLiteral("Can not convert TRdArray to LargeInt."));
    EXPECT_EQ(messageOf<EConvertError>([&] { outer.asRecord(QStringLiteral("l")); }),
              QStringLiteral("Can not convert TRdArray to TRdRecord."));

    TRdDataSet d;
    d.AddField(QStringLiteral("a"), ft_Integer);
    d.AddField(QStringLiteral("b"), ft_String);
    d.Append();
    d.setAsInteger(QStringLiteral("a"), 1);
    d.Append();
    d.setAsString(QStringLiteral("b"), QStringLiteral("y"));
    TRdValue dv;
    dv.setAsDataSet(&d);
    // A dataset's text puts each row in parentheses followed by CRLF, showing only the row's
    // non-null fields.
    EXPECT_EQ(dv.asText(), QStringLiteral("(a=1)\r\n(b=y)\r\n"));
}

TEST(Conversions, TypeCheck)
{
    // TypeCheck tells whether a class accepts the requested type. These cases show the cross-kind
    // acceptances (string to text, text to wide, integer to OID, currency to date, byte array to
    // string) alongside refusals that look similar.
    EXPECT_TRUE(TRdStringValue().TypeCheck(rd_Text));
    EXPECT_TRUE(TRdTextValue().TypeCheck(rd_WideString));
    EXPECT_TRUE(TRdIntegerValue().TypeCheck(rd_OID));
    EXPECT_FALSE(TRdIntegerValue().TypeCheck(rd_Float));
    EXPECT_TRUE(TRdCurrencyValue().TypeCheck(rd_DateTime));
    EXPECT_TRUE(TRdByteArray().TypeCheck(rd_String));
    EXPECT_FALSE(TRdByteArray().TypeCheck(rd_Text));
    EXPECT_TRUE(TRdExceptionValue().TypeCheck(rd_Variant));
    EXPECT_FALSE(TRdExceptionValue().TypeCheck(rd_Text));
    EXPECT_TRUE(TRdRecord().TypeCheck(rd_Record));
    EXPECT_FALSE(TRdRecord().TypeCheck(rd_Variant));
    TRdValue empty;
    // An empty TRdValue accepts rd_Null but not a concrete type.
    EXPECT_TRUE(empty.TypeCheck(rd_Null));
    EXPECT_FALSE(empty.TypeCheck(rd_Integer));
}

TEST(RecordStorage, NamesAreAsciiCaseInsensitiveAndOrdered)
{
    TRdRecord r;
    r.setAsInteger(QStringLiteral("Name"), 1);
    // Names compare without ASCII case: the second write replaces the value and keeps the first
    // spelling.
    r.setAsText(QStringLiteral("name"), QStringLiteral("two"));
    EXPECT_EQ(r.FieldCount(), 1);
    EXPECT_EQ(r.FieldName(0), QStringLiteral("Name"));
    EXPECT_EQ(r.asText(QStringLiteral("NAME")), QStringLiteral("two"));
    r.setAsInteger(QString(QChar(0xE9)), 1);
    // U+00E9 and U+00C9 differ outside ASCII, so they make two more fields, three in all.
    r.setAsInteger(QString(QChar(0xC9)), 2);
    EXPECT_EQ(r.FieldCount(), 3);

    TRdRecord n;
    // setNull creates a field, and that field counts.
    n.setNull(QStringLiteral("x"));
    EXPECT_EQ(n.FieldCount(), 1);
    EXPECT_TRUE(n.isNull(QStringLiteral("x")));
    EXPECT_EQ(n.isType(QStringLiteral("x")), rd_Null);
    EXPECT_EQ(messageOf<ERdInfo>([&] { n.setAsInteger(QString(), 1); }),
              QStringLiteral("TRdRecord.SetObject: Fields without a name not allowed."));

    // Many fields switch the index to a hash; order and lookups stay right.
    TRdRecord big;
    for (int i = 0; i < 50; ++i)
        big.setAsInteger(QStringLiteral("f%1").arg(i), i);
    // F7 finds the existing f7 after the index switch, and the count and insertion order stay
    // unchanged.
    big.setAsInteger(QStringLiteral("F7"), 70);
    EXPECT_EQ(big.FieldCount(), 50);
    EXPECT_EQ(big.asInteger(QStringLiteral("f7")), 70);
    EXPECT_EQ(big.FieldName(49), QStringLiteral("f49"));
}

TEST(RecordStorage, ContainerInSlotIsNotOverwritten)
{
    TRdRecord r;
    TRdRecord *inner = r.NewRecord(QStringLiteral("r"));
    inner->setAsInteger(QStringLiteral("x"), 1);
    // A slot holding a container refuses a scalar write, and the container stays in place until
    // the slot is set null.
    EXPECT_EQ(messageOf<ERdInfo>([&] { r.setAsInteger(QStringLiteral("r"), 5); }),
              QStringLiteral("Value of type TRdRecord allready assigned to \"r\".\r\n"
                             "Set [r] to NULL before assigning a different object."));
    EXPECT_EQ(r.asRecord(QStringLiteral("r")), inner);
    r.setNull(QStringLiteral("r"));
    r.setAsInteger(QStringLiteral("r"), 5);
    EXPECT_EQ(r.asInteger(QStringLiteral("r")), 5);

    TRdValue v;
    v.NewArray();
    EXPECT_EQ(messageOf<ERdInfo>([&] { v.setAsText(QStringLiteral("x")); }),
              QStringLiteral("Value of type TRdArray allready assigned.\r\n"
                             "Set to NULL before assigning a different object."));
    TRdArray a;
    // NewRecord(2) grows the array to three elements, so index 2 holds the record.
    a.NewRecord(2);
    EXPECT_EQ(messageOf<ERdInfo>([&] { a.setAsInteger(2, 1); }),
              QStringLiteral("Value of type TRdRecord allready assigned at index 2.\r\n"
                             "Set [2] to NULL before assigning a different object."));
    // setValue and setAsCode on a value that holds the array fail with their own shared message.
    EXPECT_EQ(messageOf<ERdInfo>([&] { v.setValue(QVariant(1)); }),
              QStringLiteral("Value already assigned. Set to NULL before assigning another value."));
    EXPECT_EQ(messageOf<ERdInfo>([&] { v.setAsCode("I=1;"); }),
              QStringLiteral("Value already assigned. Set to NULL before assigning another value."));
}

TEST(RecordStorage, WritesPassIntoHeldValueAndUpdateSameClassInPlace)
{
    TRdRecord r;
    auto *holder = new TRdValue;
    r.setAsObject(QStringLiteral("v"), holder);
    // Scalar writes pass into the TRdValue stored in the field instead of replacing it, and isType
    // reports what it holds.
    r.setAsInteger(QStringLiteral("v"), 3);
    EXPECT_EQ(r.GetObject(QStringLiteral("v")), holder);
    EXPECT_EQ(holder->asInteger(), 3);
    EXPECT_EQ(r.isType(QStringLiteral("v")), rd_Integer);

    r.setAsInteger(QStringLiteral("i"), 1);
    TRdValueObject *first = r.GetObject(QStringLiteral("i"));
    r.setAsInteger(QStringLiteral("i"), 2);
    // A write of the same class reuses the object; a write of another class replaces it.
    EXPECT_EQ(r.GetObject(QStringLiteral("i")), first);
    r.setAsLargeInt(QStringLiteral("i"), 3);
    EXPECT_EQ(r.isType(QStringLiteral("i")), rd_LargeInt);
}

TEST(Ownership, HandOverCopyDetachAndExtract)
{
    // asObject := nil detaches; the record stays alive for its owner.
    TRdValue v;
    TRdRecord *rec = v.NewRecord();
    v.setAsObject(nullptr);
    EXPECT_TRUE(v.isNull());
    // v no longer owns the record, so the test takes ownership of it.
    std::unique_ptr<TRdRecord> kept(rec);
    kept->setAsInteger(QStringLiteral("a"), 1);

    // Storing a container copies it; the caller keeps the original.
    TRdRecord holder;
    holder.setAsRecord(QStringLiteral("r"), kept.get());
    EXPECT_NE(holder.asRecord(QStringLiteral("r")), kept.get());
    EXPECT_EQ(holder.asRecord(QStringLiteral("r"))->asInteger(QStringLiteral("a")), 1);

    // Extract of a byte stream: field stays null, stream survives.
    TRdRecord s;
    TRdMemoryStream *stream = s.NewByteStream(QStringLiteral("s"));
    stream->Write(QByteArray("abc"));
    std::unique_ptr<TRdObject> out = s.Extract(QStringLiteral("s"));
    EXPECT_EQ(out.get(), stream);
    EXPECT_EQ(s.FieldCount(), 1);
    EXPECT_TRUE(s.isNull(QStringLiteral("s")));
    EXPECT_EQ(static_cast<TRdMemoryStream *>(out.get())->Data(), QByteArray("abc"));

    // Extract of a scalar destroys it, of a container hands it over.
    s.setAsInteger(QStringLiteral("i"), 1);
    EXPECT_EQ(s.Extract(QStringLiteral("i")), nullptr);
    s.NewArray(QStringLiteral("a"));
    auto arr = s.Extract(QStringLiteral("a"));
    EXPECT_NE(dynamic_cast<TRdArray *>(arr.get()), nullptr);
    EXPECT_EQ(messageOf<ERdInfo>([&] { s.Extract(QString()); }),
              QStringLiteral("TRdRecord.Extract: Fields without a name not allowed."));
}

TEST(Ownership, CopiesAreDeepAndOnlyFillEmptyObjects)
{
    // An empty value has nothing to copy and gives nullptr.
    TRdValue empty;
    EXPECT_EQ(empty.copyOf(), nullptr);

    TRdRecord r;
    r.NewArray(QStringLiteral("a"))->setAsText(0, QStringLiteral("x"));
    auto c = rdCopy(r);
    c->asArray(QStringLiteral("a"))->setAsText(0, QStringLiteral("y"));
    // Changing the copy's nested array leaves the original untouched, so the copy is deep.
    EXPECT_EQ(r.asArray(QStringLiteral("a"))->asText(0), QStringLiteral("x"));
    // CopyFrom refuses any target that has data, even when the source is the target itself.
    EXPECT_EQ(messageOf<ERdInfo>([&] { c->CopyFrom(r); }),
              QStringLiteral("Can not merge objects. This Record already has data."));
    TRdArray a;
    a.setAsInteger(0, 1);
    EXPECT_EQ(messageOf<ERdInfo>([&] { a.CopyFrom(a); }),
              QStringLiteral("Can not merge Arrays. Data already assigned to this Array."));
    TRdDataSet d;
    d.AddField(QStringLiteral("x"), ft_Integer);
    EXPECT_EQ(messageOf<ERdInfo>([&] { d.CopyFrom(d); }),
              QStringLiteral("Can not merge DataSets. This DataSet already has data assigned."));
    TRdValue v;
    v.setAsInteger(1);
    EXPECT_EQ(messageOf<ERdInfo>([&] { v.CopyFrom(v); }),
              QStringLiteral("Can not merge objects. This Value Object already has data."));

    TRdFunctionInfo f(QStringLiteral("go"));
    f.setAsInteger(QStringLiteral("p"), 1);
    auto fc = rdCopy(f);
    EXPECT_EQ(fc->FunctionName(), QStringLiteral("go"));
    // A function copy keeps the name and the parameters.
    EXPECT_EQ(fc->toCode(), QByteArray("FC=go;RE=1;p:I=1;"));
}

TEST(ArrayStorage, GrowsAndShrinksAtTheEnd)
{
    TRdArray a;
    // Writing past the end pads with nulls, so index 5 makes six elements.
    a.setAsInteger(5, 1);
    EXPECT_EQ(a.Count(), 6);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(a.isNull(i));
    // Nulling the last element removes only that one: the count drops to 5 even though indexes 0
    // to 4 are null too.
    a.setNull(5);
    EXPECT_EQ(a.Count(), 5);
    // A null in the middle keeps the count.
    a.setNull(2);
    EXPECT_EQ(a.Count(), 5);
    // Reads past the end see null and write X=;.
    EXPECT_TRUE(a.isNull(99));
    EXPECT_EQ(a.GetCode(99), QByteArray("X=;"));
    EXPECT_EQ(messageOf<ERdInfo>([&] { a.setAsInteger(-1, 1); }),
              QStringLiteral("TRdArray.SetObject: index lower than 0 (zero) not allowed."));
}

TEST(DataSet, AppendDefinesFieldsAndNavigates)
{
    TRdDataSet d;
    d.Append();
    // With no fields defined, the write defines field a with type ft_Unknown, size 0 and not
    // required.
    d.setAsInteger(QStringLiteral("a"), 1);
    EXPECT_EQ(d.RowCount(), 1);
    EXPECT_EQ(d.FieldCount(), 1);
    EXPECT_EQ(d.FieldType(QStringLiteral("a")), ft_Unknown);
    EXPECT_EQ(d.FieldSize(QStringLiteral("a")), 0);
    EXPECT_FALSE(d.FieldRequired(QStringLiteral("a")));
    EXPECT_EQ(d.FieldType(QStringLiteral("nope")), ft_Unknown);

    d.Append();
    d.Append();
    d.setAsInteger(QStringLiteral("a"), 3);
    EXPECT_EQ(d.RowCount(), 3);
    // First, Next and Eof visit each of the three rows.
    d.First();
    int seen = 0;
    while (!d.Eof()) {
        ++seen;
        d.Next();
    }
    EXPECT_EQ(seen, 3);
    d.Last();
    EXPECT_EQ(d.Row(), 2);
    // Deleting the last row moves to the row before it, the former middle row, which had no data.
    d.Delete();
    EXPECT_EQ(d.Row(), 1);
    EXPECT_EQ(d.RowCount(), 2);
    EXPECT_TRUE(d.isNull(QStringLiteral("a")));  // the middle row had no data
    // Row 5 lies past the end of two rows, and an Insert there gives six rows.
    d.setRow(5);
    d.Insert();
    EXPECT_EQ(d.RowCount(), 6);
    // Row -1 is Bof, and an Insert there adds a row at 0.
    d.setRow(-1);
    d.Insert();
    EXPECT_EQ(d.Row(), 0);
    EXPECT_EQ(d.RowCount(), 7);

    // -2 is refused. -1 is allowed, but neither Delete nor writes work there.
    EXPECT_EQ(messageOf<ERdInfo>([&] { d.setRow(-2); }),
              QStringLiteral("Can not move to a Row beyond Bof, index out of bounds."));
    d.setRow(-1);
    EXPECT_EQ(messageOf<ERdInfo>([&] { d.Delete(); }), QStringLiteral("Can not delete a row before first row."));
    EXPECT_EQ(messageOf<ERdInfo>([&] { d.setAsInteger(QStringLiteral("a"), 1); }),
              QStringLiteral("TRdDataSet.SetObject: Row index beyond Bof."));
    // Row 7 equals the count, one past the last row.
    d.setRow(7);
    EXPECT_EQ(messageOf<ERdInfo>([&] { d.Delete(); }), QStringLiteral("Can not delete a row after last row."));
    EXPECT_EQ(messageOf<ERdInfo>([&] { d.setRowData(nullptr); }),
              QStringLiteral("Can not assign RowData to non-existing Row."));
    EXPECT_EQ(messageOf<ERdInfo>([&] { d.setFieldType(QString(), ft_Integer); }),
              QStringLiteral("Can not set field type without field name."));
    EXPECT_EQ(messageOf<ERdInfo>([&] { d.setFieldSize(QString(), 1); }),
              QStringLiteral("Can not set field size without field name."));
    EXPECT_EQ(messageOf<ERdInfo>([&] { d.setFieldRequired(QString(), true); }),
              QStringLiteral("Can not set required property for field without a field name."));
    d.First();
    EXPECT_EQ(messageOf<ERdInfo>([&] { d.setAsInteger(QString(), 1); }),
              QStringLiteral("TRdDataSet.SetObject: Fields without a name not allowed. "
                             "Set Field Data by using a Field Name."));
}

TEST(DataSet, RowIsOnlyAView)
{
    TRdDataRow row;
    // A standalone row refuses copy, code, clear and type.
    EXPECT_EQ(messageOf<ERdInfo>([&] { row.copyOf(); }), QStringLiteral("copyOf method not available for TRdDataRow"));
    EXPECT_EQ(messageOf<ERdInfo>([&] { row.toCode(); }), QStringLiteral("to_Code method not available for TRdDataRow"));
    EXPECT_EQ(messageOf<ERdInfo>([&] { row.Clear(); }), QStringLiteral("Clear method not available for TRdDataRow"));
    EXPECT_EQ(messageOf<ERdInfo>([&] { row.GetType(); }), QStringLiteral("GetType method not available for TRdDataRow"));
}

TEST(Variants, ReadAndWriteByKind)
{
    TRdValue v;
    // An empty value gives an invalid QVariant.
    EXPECT_FALSE(v.Value().isValid());
    // int, short and uchar become rd_Integer; unsigned int and qulonglong become rd_LargeInt;
    // double becomes rd_Float, QByteArray rd_String, QString rd_Text, TRdCurrency rd_Currency and
    // QDateTime rd_DateTime.
    struct Case {
        QVariant in;
        TRdValueTypes type;
    } cases[] = {
        {QVariant(5), rd_Integer},          {QVariant(short(5)), rd_Integer},
        {QVariant(uchar(5)), rd_Integer},   {QVariant(2.5), rd_Float},
        {QVariant(true), rd_Boolean},       {QVariant(5u), rd_LargeInt},
        {QVariant(qulonglong(5)), rd_LargeInt}, {QVariant(QByteArray("ab")), rd_String},
        {QVariant(QStringLiteral("ab")), rd_Text},
        {QVariant::fromValue(TRdCurrency{15000}), rd_Currency},
        {QVariant(QDateTime(QDate(2024, 1, 5), QTime(12, 0), Qt::UTC)), rd_DateTime},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in.typeName());
        TRdValue x;
        x.setValue(c.in);
        EXPECT_EQ(x.isType(), c.type);
    }
    TRdValue d;
    d.setValue(QVariant(QDateTime(QDate(2024, 1, 5), QTime(12, 0), Qt::UTC)));
    // Noon UTC on 2024-1-5 is day 45296 plus half a day, and it converts back to the same
    // QDateTime.
    EXPECT_EQ(d.asDateTime(), 45296.5);
    EXPECT_EQ(d.Value().toDateTime(), QDateTime(QDate(2024, 1, 5), QTime(12, 0), Qt::UTC));

    // A scalar that accepts the kind keeps its class.
    TRdValue f;
    f.setAsFloat(1);
    f.setValue(QVariant(2.5));
    EXPECT_EQ(f.isType(), rd_Float);
    f.setValue(QVariant(QStringLiteral("s")));
    // A float does not take text, so the value becomes rd_Text.
    EXPECT_EQ(f.isType(), rd_Text);
    TRdValue i;
    i.setAsLargeInt(1);
    i.setValue(QVariant(7));
    EXPECT_EQ(i.isType(), rd_LargeInt);
    EXPECT_EQ(i.asLargeInt(), 7);
    // An invalid QVariant makes the value null.
    i.setValue(QVariant());
    EXPECT_TRUE(i.isNull());

    TRdValue b;
    b.setAsByteArray("x");
    // A byte array does not take an integer, so the write fails instead of replacing it.
    EXPECT_EQ(messageOf<EConvertError>([&] { b.setValue(QVariant(1)); }),
              QStringLiteral("Can not convert Variant to TRdByteArray."));
    EXPECT_EQ(messageOf<EConvertError>([&] { TRdValue u; u.setValue(QVariant(QSize(1, 1))); }),
              QStringLiteral("Unsupported Variant type."));
}

TEST(AutoCreate, EmptySlotsMakeContainersOnlyWhenAsked)
{
    TRdRecord r;
    // Without auto-create, a missing array field reads as nullptr.
    EXPECT_EQ(r.asArray(QStringLiteral("a")), nullptr);
    r.setAutoCreate(true);
    TRdArray *a = r.asArray(QStringLiteral("a"));
    ASSERT_NE(a, nullptr);
    // The created array inherits auto-create, is returned again on the next read, and creates a
    // record at index 0 when asked for it.
    EXPECT_TRUE(a->AutoCreate());
    EXPECT_EQ(r.asArray(QStringLiteral("a")), a);
    EXPECT_NE(a->asRecord(0), nullptr);
    // The empty containers created on read are stored and written.
    EXPECT_EQ(r.toCode(), QByteArray("RE=1;a:AR=1;RE=0;"));
}

TEST(InfoStore, ObjectMapIsSeparateOwnedAndNeverSerialized)
{
    // kept is deleted by the test after info ends, because removing its entry does not destroy it.
    auto *kept = new TRdRecord;
    {
        TRdInfo info;
        info.setAsInteger(QStringLiteral("a"), 1);
        info.setObj(QStringLiteral("x"), new TRdArray);
        info.setObj(QStringLiteral("X"), new TRdArray);  // replaces and kills the first
        info.setObj(QStringLiteral("keep"), kept);
        int foreign = 0;
        // The foreign entry points to a stack int.
        info.setForeignObj(QStringLiteral("f"), &foreign);
        // Count holds the one field plus three objects (x, keep, f); FieldCount holds only the
        // field.
        EXPECT_EQ(info.Count(), 4);
        EXPECT_EQ(info.FieldCount(), 1);
        EXPECT_EQ(info.ForeignObj(QStringLiteral("F")), &foreign);
        info.setObj(QStringLiteral("KEEP"), nullptr);  // removed, not destroyed
        // Objects never appear in the code.
        EXPECT_EQ(info.toCode(), QByteArray("RE=1;a:I=1;"));
        auto copy = info.copyOf();
        // copyOf takes the field, not the objects.
        EXPECT_EQ(static_cast<TRdInfo *>(copy.get())->Count(), 1);
    }
    kept->setAsInteger(QStringLiteral("still"), 1);
    delete kept;
}

TEST(ValueBlocks, TreesLiveAndDieOnDifferentThreads)
{
    // Trees read on worker threads are destroyed on another thread (their
    // blocks join that thread's free lists) while the workers go on and end;
    // names read on an ended thread stay valid.
    TRdArray source;
    // Each record adds text and a sparse array, so every tree gives the reader names and nulls to
    // allocate.
    for (int i = 0; i < 500; ++i) {
        TRdRecord *r = source.NewRecord(i);
        r->setAsText(QStringLiteral("from"), QStringLiteral("agent%1").arg(i % 7));
        r->setAsInteger(QStringLiteral("id"), i);
        r->NewArray(QStringLiteral("parts"))->setAsText(2, QStringLiteral("p"));
    }
    const QByteArray code = source.toCode();

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::unique_ptr<TRdValue>> handed;
    // running counts the workers that have not finished. The destroyer stops once it reaches zero
    // and the queue is empty.
    int running = 3;
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                auto v = TRdValue::FromCode(code);
                auto copy = rdCopy(*v->asArray());  // made and freed here
                std::lock_guard<std::mutex> g(lock);
                handed.push_back(std::move(v));
                changed.notify_all();
            }
            std::lock_guard<std::mutex> g(lock);
            --running;
            changed.notify_all();
        });
    }
    std::unique_ptr<TRdValue> last;
    int received = 0;
    std::thread destroyer([&] {
        std::unique_lock<std::mutex> g(lock);
        // The loop ends only after all workers are done and every handed tree has been taken.
        while (running > 0 || !handed.empty()) {
            changed.wait(g, [&] { return running == 0 || !handed.empty(); });
            while (!handed.empty()) {
                std::unique_ptr<TRdValue> v = std::move(handed.front());
                handed.pop_front();
                ++received;
                // The lock is released while checking and destroying, so workers can keep handing
                // over trees meanwhile.
                g.unlock();
                EXPECT_EQ(v->asCode(), code);
                // The 60th tree (3 workers × 20) is kept alive past the end of every thread.
                if (received == 60)
                    last = std::move(v);
                v.reset();
                g.lock();
            }
        }
    });
    for (auto &t : workers)
        t.join();
    destroyer.join();
    EXPECT_EQ(received, 60);
    ASSERT_TRUE(last);
    // Record 499 has from = agent(499 % 7), which is agent2.
    TRdRecord *r = last->asArray()->asRecord(499);
    EXPECT_EQ(r->FieldName(0), QStringLiteral("from"));
    EXPECT_EQ(r->asText(QStringLiteral("FROM")), QStringLiteral("agent2"));
    EXPECT_EQ(last->asCode(), code);
}

}  // namespace
