// Scalar value classes: conversions, variants and their code elements.
#include "rd/rdInfo.h"

#include "rd/rdCodeInternal.h"

#include <QDateTime>

#include <atomic>
#include <cmath>
#include <cstring>

using namespace rdcode;
using namespace rdcode::detail;

// ---------------------------------------------------------------------------
// Roots

TRdObject::~TRdObject() = default;

// The object deletes itself, so this only suits objects made with new, and the pointer must not be
// used afterwards.
void TRdObject::Kill() { delete this; }

qint64 TRdMemoryStream::Read(char *dst, qint64 len)
{
    // Nothing is left when the position is at or past the end, or len is zero or less; the result
    // is then 0 and the position stays put. Otherwise min(len, remaining) bytes are copied and the
    // position moves by that many.
    qint64 n = std::min(len, Size() - FPosition);
    if (n <= 0)
        return 0;
    std::memcpy(dst, FData.constData() + FPosition, size_t(n));
    FPosition += n;
    return n;
}

QByteArray TRdMemoryStream::Read(qint64 len)
{
    // Same clamping as the raw Read, but the bytes come back as a new array; an empty array means
    // nothing was left.
    qint64 n = std::min(len, Size() - FPosition);
    if (n <= 0)
        return QByteArray();
    QByteArray out = FData.mid(FPosition, n);
    FPosition += n;
    return out;
}

void TRdMemoryStream::Write(const char *src, qint64 len)
{
    if (len <= 0)
        return;
    // A position past the end is first padded with zero bytes. Example: size 4, position 6,
    // writing 3 bytes pads 2 zeros (size 6), overwrites nothing, appends 3, and ends at size 9,
    // position 9.
    if (FPosition > Size())
        FData.append(QByteArray(FPosition - Size(), '\0'));
    // over is how many existing bytes are overwritten in place. For size 10, position 8 and len 5,
    // two bytes are overwritten, three are appended, and the position ends at 13.
    qint64 over = std::min(len, Size() - FPosition);
    if (over > 0)
        std::memcpy(FData.data() + FPosition, src, size_t(over));
    if (len > over)
        FData.append(src + over, len - over);
    FPosition += len;
}

// The subclass CopyFrom methods fall back to this one when the source has a different class, so a
// mismatch always ends in ERdInfo naming both classes.
void TRdValueObject::CopyFrom(const TRdValueObject &source)
{
    throw ERdInfo(QStringLiteral("Can not copy %1 to %2.")
                      .arg(QLatin1String(source.ClassName()), QLatin1String(ClassName())));
}

// The base keeps the object alive and hands back itself. TRdSimpleValue deletes itself instead,
// and TRdByteStream hands out its stream and deletes itself.
TRdObject *TRdValueObject::ReleaseDetached() { return this; }

void TRdValueObject::from_JSON(QByteArrayView, qsizetype &)
{
    throw ERdInfo(QStringLiteral("JSON format not supported by %1.").arg(QLatin1String(ClassName())));
}

void TRdValueObject::to_JSON(TRdCodeBuffer &) const
{
    throw ERdInfo(QStringLiteral("JSON format not supported by %1.").arg(QLatin1String(ClassName())));
}

QByteArray TRdValueObject::toCode() const
{
    TRdCodeBuffer b;
    to_Code(b);
    // Results under 32 KiB are assembled into fresh memory and never touch the thread-local spare.
    if (b.size() < 32 * 1024)
        return b.assemble();
    // Large results (screen frames, message batches) reuse the last buffer
    // once its reader has let go of it: fresh memory costs a page fault per
    // page. A buffer much larger than the result is not handed out again.
    static thread_local QByteArray spare;
    // isDetached is true only when no other QByteArray shares the spare's data, that is, when the
    // caller that got it last time has dropped its copy.
    const bool free = spare.isDetached();
    // The last holder may have let go on another thread: order its reads
    // before our writes (the count is read relaxed).
    std::atomic_thread_fence(std::memory_order_acquire);
    // The spare is reused only when it is free and its capacity is between the size and four times
    // the size. Example: capacity 200 KiB with a 40 KiB result gives 50 > 40, so a fresh buffer is
    // made; a 60 KiB result reuses it.
    if (!free || spare.capacity() < b.size() || spare.capacity() / 4 > b.size()) {
        QByteArray fresh = b.assemble();
        spare = fresh;
        return fresh;
    }
    b.assembleInto(spare);
    // Returning spare shares it with the caller, so until that copy is dropped the next large call
    // takes the fresh path.
    return spare;
}

void TRdValueObject::toCodeInto(QByteArray &out) const
{
    // Assembles into the caller's array, so a caller can keep reusing its own buffer without going
    // through the thread-local spare.
    TRdCodeBuffer b;
    to_Code(b);
    b.assembleInto(out);
}

QByteArray TRdValueObject::toXMLrpc() const
{
    TRdCodeBuffer b;
    to_XMLRPC(b);
    return b.assemble();
}

QByteArray TRdValueObject::toXMLrpcRequest() const
{
    TRdCodeBuffer b;
    // Only the request form starts with the XML declaration line, ended by CRLF; toXMLrpc leaves
    // it out.
    b.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
    to_XMLRPC(b);
    return b.assemble();
}

// ---------------------------------------------------------------------------
// Scalar base

void TRdSimpleValue::failGet(const char *ending) const
{
    // Throws EConvertError with "Can not convert <class name>" followed by the ending, such as "
    // to Integer.".
    throw EConvertError(QStringLiteral("Can not convert ") + QLatin1String(ClassName()) + QLatin1String(ending));
}

void TRdSimpleValue::failSet(const char *what) const
{
    throw EConvertError(QStringLiteral("Can not convert ") + QLatin1String(what) + QStringLiteral(" to ") +
                        QLatin1String(ClassName()) + QLatin1Char('.'));
}

// Each getter here throws unless a subclass overrides it. GetCardinal, GetLargeInt, GetOID and
// GetRawString route through another getter instead, so a subclass that only overrides GetInteger
// or GetString gets them as well.
bool TRdSimpleValue::GetBoolean() const { failGet(" to Boolean."); }
TRdCurrency TRdSimpleValue::GetCurrency() const { failGet(" to Currency."); }
TDateTime TRdSimpleValue::GetDateTime() const { failGet(" to TDateTime."); }
QString TRdSimpleValue::GetException() const { failGet(" to TRdExceptionValue."); }
QString TRdSimpleValue::GetVarName() const { failGet(" to TRdVariableName."); }
qint32 TRdSimpleValue::GetInteger() const { failGet(" to Integer."); }
// Keeps the low 32 bits of the 64-bit value: -1 becomes 4294967295.
quint32 TRdSimpleValue::GetCardinal() const { return quint32(quint64(GetLargeInt())); }
qint64 TRdSimpleValue::GetLargeInt() const { return GetInteger(); }
double TRdSimpleValue::GetFloat() const { failGet(" to Float."); }
QString TRdSimpleValue::GetString() const { failGet(" to String."); }
QString TRdSimpleValue::GetWideString() const { failGet(" to WideString."); }
QString TRdSimpleValue::GetText() const { failGet(" to Text."); }
QByteArray TRdSimpleValue::GetByteArray() const { failGet(" to RdByteArray."); }
TRdMemoryStream *TRdSimpleValue::GetByteStream() { failGet(" to TStream."); }
qint64 TRdSimpleValue::GetOID() const { return GetLargeInt(); }
QVariant TRdSimpleValue::GetVariant() const { failGet(" to Variant."); }
QByteArray TRdSimpleValue::GetRawString() const { return narrow(GetString()); }

// A scalar does not survive being taken out of its container.
TRdObject *TRdSimpleValue::ReleaseDetached()
{
    // The scalar is destroyed and nothing is handed back, so the caller must not touch the pointer
    // afterwards.
    delete this;
    return nullptr;
}

TRdObject *TRdSimpleValue::GetLinkedObject() const
{
    // No object registry in this system: identifiers never resolve.
    failGet(" to a Linked Object.");
}

void TRdSimpleValue::SetNull()
{
    // Unlike the setters, this raises ERdInfo rather than EConvertError.
    throw ERdInfo(QStringLiteral("Can not re-set ") + QLatin1String(ClassName()) + QStringLiteral(" to NULL."));
}
void TRdSimpleValue::SetBoolean(bool) { failSet("Boolean"); }
void TRdSimpleValue::SetCurrency(TRdCurrency) { failSet("Currency"); }
void TRdSimpleValue::SetDateTime(TDateTime) { failSet("TDateTime"); }
void TRdSimpleValue::SetException(const QString &) { failSet("TRdExceptionValue"); }
void TRdSimpleValue::SetVarName(const QString &) { failSet("TRdVariableName"); }
void TRdSimpleValue::SetInteger(qint32) { failSet("Integer"); }
void TRdSimpleValue::SetCardinal(quint32 v) { SetLargeInt(v); }
// Keeps the low 32 bits, read as signed: 4294967295 becomes -1 and 4294967296 becomes 0.
void TRdSimpleValue::SetLargeInt(qint64 v) { SetInteger(qint32(quint32(quint64(v)))); }
void TRdSimpleValue::SetFloat(double) { failSet("Float"); }
void TRdSimpleValue::SetString(const QString &) { failSet("String"); }
// Each UTF-8 byte becomes one Latin-1 character, so a single "é" reaches SetString as two
// characters.
void TRdSimpleValue::SetWideString(const QString &v) { SetString(QString::fromLatin1(utf8Encode(v))); }
void TRdSimpleValue::SetText(const QString &v) { SetString(QString::fromLatin1(utf8Encode(v))); }
void TRdSimpleValue::SetByteArray(const QByteArray &) { failSet("RdByteArray"); }
void TRdSimpleValue::SetByteStream(const TRdMemoryStream *) { failSet("TStream"); }
void TRdSimpleValue::SetOID(qint64 v) { SetLargeInt(v); }
void TRdSimpleValue::SetLinkedObject(TRdObject *) { failSet("TRdObject"); }
bool TRdSimpleValue::SetVariant(const QVariant &) { failSet("Variant"); }

void TRdSimpleValue::from_Code(QByteArrayView text, qsizetype &pos)
{
    qsizetype p = pos;
    // The tag decides between the counted form and the plain form; the value text alone is then
    // handed to the subclass's readValueText.
    QByteArrayView v = isCounted() ? readCounted(text, p, Tag()) : readPlain(text, p, Tag());
    readValueText(v);
    // pos moves only after readValueText returns, so a parse that throws leaves the caller's
    // position where it was.
    pos = p;
}

// ---------------------------------------------------------------------------
// Shared conversion helpers

namespace {
bool isIntegerType(TRdValueTypes t) { return t == rd_Integer || t == rd_Cardinal || t == rd_LargeInt || t == rd_OID; }
bool isFloatType(TRdValueTypes t) { return t == rd_Float || t == rd_Currency || t == rd_DateTime; }
bool isTextType(TRdValueTypes t) { return t == rd_Text || t == rd_String || t == rd_WideString; }

// Round half to even into int64; false for NaN or out of range.
bool roundToInt64(double v, qint64 &out)
{
    // nearbyint follows the current rounding mode, which is half-to-even by default: 2.5 gives 2
    // and 3.5 gives 4. The negated range test also fails for NaN, and 2^63 itself is out of range
    // because int64 cannot hold it.
    double r = std::nearbyint(v);
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0))
        return false;
    out = qint64(r);
    return true;
}

bool truncToInt64(double v, qint64 &out)
{
    // Rounds toward zero: 2.75 gives 2 and -1.5 gives -1. The range check is the same as in
    // roundToInt64.
    double r = std::trunc(v);
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0))
        return false;
    out = qint64(r);
    return true;
}

// The multiply is done unsigned, so an overflow wraps around instead of being undefined.
qint64 wrapMul10000(qint64 v) { return qint64(quint64(v) * 10000u); }

// units / 10000 rounded half to even
qint64 unitsToInt(qint64 u)
{
    // Examples: 25000 gives q=2, r=5000, and q is even, so 2; 35000 gives 4; 15001 gives 2; -35000
    // gives q=-3, r=-5000, and q is odd, so -4.
    qint64 q = u / 10000, r = u % 10000;
    if (r > 5000 || (r == 5000 && (q & 1)))
        ++q;
    else if (r < -5000 || (r == -5000 && (q & 1)))
        --q;
    return q;
}

QByteArray asciiOf(const QString &s) { return narrow(s); }

bool isIntVariant(int id)
{
    switch (id) {
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
    case QMetaType::Short: case QMetaType::UShort: case QMetaType::Char: case QMetaType::SChar:
    case QMetaType::UChar: case QMetaType::Long: case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}
bool isFloatVariant(int id) { return id == QMetaType::Double || id == QMetaType::Float; }
bool isDateVariant(int id) { return id == QMetaType::QDateTime || id == QMetaType::QDate; }

// Day 0 of a TDateTime; whole days count from this date and the fraction holds the time of day.
const QDate BaseDate(1899, 12, 30);

TDateTime dateOfVariant(const QVariant &v)
{
    if (v.typeId() == QMetaType::QDate)
        return double(BaseDate.daysTo(v.toDate()));
    QDateTime dt = v.toDateTime();
    double days = double(BaseDate.daysTo(dt.date()));
    double t = dt.time().msecsSinceStartOfDay() / 86400000.0;
    // For dates before the base the time fraction is subtracted: 1899-12-29 12:00 gives days -1
    // and t 0.5, so -1.5. A plain QDate gives whole days only.
    return days < 0 ? days - t : days + t;
}

QVariant variantOfDate(TDateTime v)
{
    qint64 date, t;
    // When splitDateTime refuses the value, the raw double comes back as a variant instead of a
    // date.
    if (!splitDateTime(v, date, t))
        return QVariant(v);
    // The date-time is built as UTC, so no local zone offset is applied to the stored time.
    return QDateTime(BaseDate.addDays(date), QTime::fromMSecsSinceStartOfDay(int(t)), Qt::UTC);
}
}  // namespace

// ---------------------------------------------------------------------------
// Boolean

bool TRdBooleanValue::TypeCheck(TRdValueTypes t) const { return t == rd_Boolean || t == rd_Variant; }
void TRdBooleanValue::CopyFrom(const TRdValueObject &s)
{
    auto *o = dynamic_cast<const TRdBooleanValue *>(&s);
    if (!o)
        TRdValueObject::CopyFrom(s);
    FValue = o->FValue;
}
TRdObjectPtr TRdBooleanValue::copyOf() const { return std::make_unique<TRdBooleanValue>(FValue); }
// False is written with an empty value, not "F", while GetString does return "F".
void TRdBooleanValue::to_Code(TRdCodeBuffer &out) const { out.append(FValue ? "B=T;" : "B=;"); }
bool TRdBooleanValue::GetBoolean() const { return FValue; }
// A currency of 1 is 10000 units, as in the integer kinds' GetCurrency.
TRdCurrency TRdBooleanValue::GetCurrency() const { return TRdCurrency{FValue ? 10000 : 0}; }
qint32 TRdBooleanValue::GetInteger() const { return FValue ? 1 : 0; }
double TRdBooleanValue::GetFloat() const { return FValue ? 1.0 : 0.0; }
QString TRdBooleanValue::GetString() const { return FValue ? QStringLiteral("T") : QStringLiteral("F"); }
QByteArray TRdBooleanValue::GetByteArray() const { return QByteArray(1, FValue ? '\1' : '\0'); }
QVariant TRdBooleanValue::GetVariant() const { return QVariant(FValue); }
void TRdBooleanValue::SetNull() { FValue = false; }
void TRdBooleanValue::SetBoolean(bool v) { FValue = v; }
bool TRdBooleanValue::SetVariant(const QVariant &v)
{
    // Only Bool variants are taken; an int variant returns false and leaves the value unchanged.
    if (v.typeId() != QMetaType::Bool)
        return false;
    FValue = v.toBool();
    return true;
}
void TRdBooleanValue::readValueText(QByteArrayView t) { FValue = parseBoolean(t); }

// ---------------------------------------------------------------------------
// Integer kinds

bool TRdIntegerValue::TypeCheck(TRdValueTypes t) const { return isIntegerType(t) || t == rd_Variant; }
void TRdIntegerValue::CopyFrom(const TRdValueObject &s)
{
    auto *o = dynamic_cast<const TRdIntegerValue *>(&s);
    if (!o)
        TRdValueObject::CopyFrom(s);
    FValue = o->FValue;
}
TRdObjectPtr TRdIntegerValue::copyOf() const { return std::make_unique<TRdIntegerValue>(FValue); }
void TRdIntegerValue::to_Code(TRdCodeBuffer &out) const
{
    // 14 bytes cover "I=", up to 11 characters ("-2147483648") and ';'.
    char *d = out.reserve(2 + 11 + 1);
    d[0] = 'I';
    d[1] = '=';
    char *e = d + 2;
    if (FValue < 0)
        *e++ = '-';
    // Zero writes no digits ("I=;"). The unsigned negation gives 2147483648 for the minimum value
    // without signed overflow.
    if (FValue)
        e = putDecimal(e, FValue < 0 ? 0 - quint64(qint64(FValue)) : quint64(FValue));
    *e++ = ';';
    // Gives back the reserved bytes that were not used: "I=-42;" uses 6, so 8 are returned.
    out.unreserve(14 - (e - d));
}
TRdCurrency TRdIntegerValue::GetCurrency() const { return TRdCurrency{qint64(FValue) * 10000}; }
QString TRdIntegerValue::GetString() const { return QString::number(FValue); }
QVariant TRdIntegerValue::GetVariant() const { return QVariant(FValue); }
bool TRdIntegerValue::SetVariant(const QVariant &v)
{
    if (!isIntVariant(v.typeId()))
        return false;
    // The first assignment keeps the low 32 bits of the unsigned reading; signed variant types are
    // then read again through toLongLong. Either way UInt 4294967295 ends as -1.
    FValue = qint32(quint32(v.toULongLong()));
    if (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int || v.typeId() == QMetaType::Short ||
        v.typeId() == QMetaType::SChar || v.typeId() == QMetaType::Long || v.typeId() == QMetaType::Char)
        FValue = qint32(quint32(quint64(v.toLongLong())));
    return true;
}
void TRdIntegerValue::readValueText(QByteArrayView t) { FValue = parseInteger(t); }

bool TRdCardinalValue::TypeCheck(TRdValueTypes t) const { return isIntegerType(t) || t == rd_Variant; }
void TRdCardinalValue::CopyFrom(const TRdValueObject &s)
{
    auto *o = dynamic_cast<const TRdCardinalValue *>(&s);
    if (!o)
        TRdValueObject::CopyFrom(s);
    FValue = o->FValue;
}
TRdObjectPtr TRdCardinalValue::copyOf() const { return std::make_unique<TRdCardinalValue>(FValue); }
void TRdCardinalValue::to_Code(TRdCodeBuffer &out) const
{
    out.append("K=");
    if (FValue)
        out.appendUInt(FValue);
    out.append(';');
}
TRdCurrency TRdCardinalValue::GetCurrency() const { return TRdCurrency{qint64(FValue) * 10000}; }
QString TRdCardinalValue::GetString() const { return QString::number(FValue); }
QVariant TRdCardinalValue::GetVariant() const { return QVariant(FValue); }
bool TRdCardinalValue::SetVariant(const QVariant &v)
{
    if (!isIntVariant(v.typeId()))
        return false;
    // Keeps the low 32 bits of the signed reading, so an Int variant of -1 becomes 4294967295.
    FValue = quint32(quint64(v.toLongLong()));
    return true;
}
void TRdCardinalValue::readValueText(QByteArrayView t) { FValue = quint32(quint64(parseInt64(t))); }

bool TRdLargeIntValue::TypeCheck(TRdValueTypes t) const { return isIntegerType(t) || t == rd_Variant; }
void TRdLargeIntValue::CopyFrom(const TRdValueObject &s)
{
    auto *o = dynamic_cast<const TRdLargeIntValue *>(&s);
    // A source whose GetType differs is refused even when its class is TRdLargeIntValue.
    if (!o || o->GetType() != GetType())
        TRdValueObject::CopyFrom(s);
    FValue = o->FValue;
}
TRdObjectPtr TRdLargeIntValue::copyOf() const { return std::make_unique<TRdLargeIntValue>(FValue); }
void TRdLargeIntValue::to_Code(TRdCodeBuffer &out) const
{
    out.append("L=");
    if (FValue)
        out.appendInt(FValue);
    out.append(';');
}
TRdCurrency TRdLargeIntValue::GetCurrency() const { return TRdCurrency{wrapMul10000(FValue)}; }
QString TRdLargeIntValue::GetString() const { return QString::number(FValue); }
QVariant TRdLargeIntValue::GetVariant() const { return QVariant(FValue); }
bool TRdLargeIntValue::SetVariant(const QVariant &v)
{
    if (!isIntVariant(v.typeId()))
        return false;
    // An unsigned 64-bit variant is reinterpreted, so 2^64-1 becomes -1.
    FValue = v.typeId() == QMetaType::ULongLong ? qint64(v.toULongLong()) : v.toLongLong();
    return true;
}
void TRdLargeIntValue::readValueText(QByteArrayView t) { FValue = parseInt64(t); }

TRdObjectPtr TRdOIDValue::copyOf() const { return std::make_unique<TRdOIDValue>(FValue); }
void TRdOIDValue::to_Code(TRdCodeBuffer &out) const
{
    // Same digits as the large-int form; only the "O=" tag tells them apart in the code text.
    out.append("O=");
    if (FValue)
        out.appendInt(FValue);
    out.append(';');
}

// ---------------------------------------------------------------------------
// Float, Currency, DateTime

bool TRdFloatValue::TypeCheck(TRdValueTypes t) const { return isFloatType(t) || t == rd_Variant; }
void TRdFloatValue::CopyFrom(const TRdValueObject &s)
{
    auto *o = dynamic_cast<const TRdFloatValue *>(&s);
    if (!o)
        TRdValueObject::CopyFrom(s);
    FValue = o->FValue;
}
TRdObjectPtr TRdFloatValue::copyOf() const { return std::make_unique<TRdFloatValue>(FValue); }
void TRdFloatValue::to_Code(TRdCodeBuffer &out) const
{
    out.append("F=");
    // Zero writes an empty value ("F=;").
    if (FValue != 0)
        out.append(floatText(FValue));
    out.append(';');
}
TRdCurrency TRdFloatValue::GetCurrency() const
{
    qint64 u;
    // The value is scaled to currency units and rounded half-to-even: 1.23456 gives 12346 units.
    // NaN or an out-of-range value throws.
    if (!roundToInt64(FValue * 10000.0, u))
        failGet(" to Currency.");
    return TRdCurrency{u};
}
qint32 TRdFloatValue::GetInteger() const
{
    qint64 v;
    if (!roundToInt64(FValue, v))
        failGet(" to Integer.");
    // The rounded value keeps only its low 32 bits: 4294967297.0 gives 1.
    return qint32(quint32(quint64(v)));
}
qint64 TRdFloatValue::GetLargeInt() const
{
    qint64 v;
    if (!roundToInt64(FValue, v))
        failGet(" to LargeInt.");
    return v;
}
QString TRdFloatValue::GetString() const { return QString::fromLatin1(floatText(FValue)); }
QVariant TRdFloatValue::GetVariant() const { return QVariant(FValue); }
bool TRdFloatValue::SetVariant(const QVariant &v)
{
    if (!isFloatVariant(v.typeId()))
        return false;
    FValue = v.toDouble();
    return true;
}
void TRdFloatValue::readValueText(QByteArrayView t) { FValue = parseFloat(t); }

bool TRdCurrencyValue::TypeCheck(TRdValueTypes t) const { return isFloatType(t) || t == rd_Variant; }
void TRdCurrencyValue::CopyFrom(const TRdValueObject &s)
{
    auto *o = dynamic_cast<const TRdCurrencyValue *>(&s);
    if (!o)
        TRdValueObject::CopyFrom(s);
    FValue = o->FValue;
}
TRdObjectPtr TRdCurrencyValue::copyOf() const { return std::make_unique<TRdCurrencyValue>(TRdCurrency{FValue}); }
void TRdCurrencyValue::to_Code(TRdCodeBuffer &out) const
{
    out.append("C=");
    if (FValue)
        out.append(currencyText(FValue));
    out.append(';');
}
// Units are rounded half-to-even to whole numbers, so 25000 units give 2, and the integer form
// keeps the low 32 bits.
qint32 TRdCurrencyValue::GetInteger() const { return qint32(quint32(quint64(unitsToInt(FValue)))); }
qint64 TRdCurrencyValue::GetLargeInt() const { return unitsToInt(FValue); }
QString TRdCurrencyValue::GetString() const { return QString::fromLatin1(currencyText(FValue)); }
QVariant TRdCurrencyValue::GetVariant() const { return QVariant::fromValue(TRdCurrency{FValue}); }
bool TRdCurrencyValue::SetVariant(const QVariant &v)
{
    if (v.typeId() != qMetaTypeId<TRdCurrency>())
        return false;
    FValue = v.value<TRdCurrency>().Units;
    return true;
}
void TRdCurrencyValue::readValueText(QByteArrayView t) { FValue = parseCurrency(t); }

bool TRdDateTimeValue::TypeCheck(TRdValueTypes t) const { return isFloatType(t) || t == rd_Variant; }
void TRdDateTimeValue::CopyFrom(const TRdValueObject &s)
{
    auto *o = dynamic_cast<const TRdDateTimeValue *>(&s);
    if (!o)
        TRdValueObject::CopyFrom(s);
    FValue = o->FValue;
}
TRdObjectPtr TRdDateTimeValue::copyOf() const { return std::make_unique<TRdDateTimeValue>(FValue); }
void TRdDateTimeValue::to_Code(TRdCodeBuffer &out) const
{
    out.append("D=");
    // Unlike the other kinds, a zero date still writes its text.
    out.append(dateText(FValue));
    out.append(';');
}
TRdCurrency TRdDateTimeValue::GetCurrency() const
{
    qint64 u;
    if (!roundToInt64(FValue * 10000.0, u))
        failGet(" to Currency.");
    return TRdCurrency{u};
}
qint32 TRdDateTimeValue::GetInteger() const
{
    qint64 v;
    // Truncates to whole days rather than rounding, so 2.75 gives 2.
    if (!truncToInt64(FValue, v))
        failGet(" to Integer.");
    return qint32(quint32(quint64(v)));
}
qint64 TRdDateTimeValue::GetLargeInt() const
{
    qint64 v;
    if (!truncToInt64(FValue, v))
        failGet(" to LargeInt.");
    return v;
}
QString TRdDateTimeValue::GetString() const { return QString::fromLatin1(dateText(FValue)); }
QVariant TRdDateTimeValue::GetVariant() const { return variantOfDate(FValue); }
bool TRdDateTimeValue::SetVariant(const QVariant &v)
{
    // Float variants are taken as day counts as they are; QDate and QDateTime variants go through
    // dateOfVariant. Any other type returns false and leaves the value unchanged.
    if (isFloatVariant(v.typeId()))
        FValue = v.toDouble();
    else if (isDateVariant(v.typeId()))
        FValue = dateOfVariant(v);
    else
        return false;
    return true;
}
void TRdDateTimeValue::readValueText(QByteArrayView t) { FValue = parseDate(t); }

// ---------------------------------------------------------------------------
// Unicode text kinds

bool TRdTextKindValue::TypeCheck(TRdValueTypes t) const { return isTextType(t) || t == rd_Variant; }
// Text kinds narrow their value and use the same parsers as the 8-bit string kind, so "12" reads
// the same from either.
bool TRdTextKindValue::GetBoolean() const { return parseBoolean(asciiOf(FValue)); }
TRdCurrency TRdTextKindValue::GetCurrency() const { return TRdCurrency{parseCurrency(asciiOf(FValue))}; }
TDateTime TRdTextKindValue::GetDateTime() const { return parseDate(asciiOf(FValue)); }
qint32 TRdTextKindValue::GetInteger() const { return parseInteger(asciiOf(FValue)); }
quint32 TRdTextKindValue::GetCardinal() const { return quint32(quint64(parseInt64(asciiOf(FValue)))); }
qint64 TRdTextKindValue::GetLargeInt() const { return parseInt64(asciiOf(FValue)); }
double TRdTextKindValue::GetFloat() const { return parseFloat(asciiOf(FValue)); }
// The byte form of Unicode text is its UTF-8 encoding.
QByteArray TRdTextKindValue::GetByteArray() const { return utf8Encode(FValue); }
bool TRdTextKindValue::SetVariant(const QVariant &v)
{
    // A byte-array variant is read as Latin-1, one character per byte.
    if (v.typeId() == QMetaType::QString)
        FValue = v.toString();
    else if (v.typeId() == QMetaType::QByteArray)
        FValue = QString::fromLatin1(v.toByteArray());
    else
        return false;
    return true;
}

void TRdTextValue::CopyFrom(const TRdValueObject &s)
{
    auto *o = dynamic_cast<const TRdTextValue *>(&s);
    if (!o)
        TRdValueObject::CopyFrom(s);
    FValue = o->FValue;
}
TRdObjectPtr TRdTextValue::copyOf() const { return std::make_unique<TRdTextValue>(FValue); }
// Written as counted UTF-8 under tag 'T'; readValueText decodes it back.
void TRdTextValue::to_Code(TRdCodeBuffer &out) const { writeCountedUtf8(out, 'T', FValue); }
void TRdTextValue::readValueText(QByteArrayView t) { FValue = utf8Decode(t); }

void TRdWideStringValue::CopyFrom(const TRdValueObject &s)
{
    auto *o = dynamic_cast<const TRdWideStringValue *>(&s);
    if (!o)
        TRdValueObject::CopyFrom(s);
    FValue = o->FValue;
}
TRdObjectPtr TRdWideStringValue::copyOf() const { return std::make_unique<TRdWideStringValue>(FValue); }
void TRdWideStringValue::to_Code(TRdCodeBuffer &out) const
{
    out.append("W=");
    if (!FValue.isEmpty()) {
        qsizetype n = FValue.size();
        // The count is the byte length, twice the number of UTF-16 units, so "AB" has a count of
        // 4.
        out.appendInt(2 * n);
        out.append('"');
        char *d = out.reserve(2 * n);
        const char16_t *s = reinterpret_cast<const char16_t *>(FValue.constData());
        for (qsizetype i = 0; i < n; ++i) {
            // Each unit is written low byte first, so 'A' becomes the bytes 0x41, 0x00.
            d[2 * i] = char(s[i] & 0xFF);
            d[2 * i + 1] = char(s[i] >> 8);
        }
        out.append('"');
    }
    out.append(';');
}
void TRdWideStringValue::readValueText(QByteArrayView t)
{
    // Bytes are read in pairs, low byte first; an odd trailing byte is ignored.
    qsizetype n = t.size() / 2;
    QString s(n, Qt::Uninitialized);
    char16_t *d = reinterpret_cast<char16_t *>(s.data());
    const unsigned char *p = reinterpret_cast<const unsigned char *>(t.data());
    for (qsizetype i = 0; i < n; ++i)
        d[i] = char16_t(p[2 * i] | (p[2 * i + 1] << 8));
    FValue = s;
}

// ---------------------------------------------------------------------------
// 8-bit string

bool TRdStringValue::TypeCheck(TRdValueTypes t) const { return isTextType(t) || t == rd_Variant; }
void TRdStringValue::CopyFrom(const TRdValueObject &s)
{
    auto *o = dynamic_cast<const TRdStringValue *>(&s);
    if (!o)
        TRdValueObject::CopyFrom(s);
    FValue = o->FValue;
    FWide = o->FWide;
    FHasWide = o->FHasWide;
}
TRdObjectPtr TRdStringValue::copyOf() const
{
    // Goes through CopyFrom so the wide copy and its flag come across along with the bytes.
    auto c = std::make_unique<TRdStringValue>();
    c->CopyFrom(*this);
    return c;
}
// Only the 8-bit bytes in FValue are written; the kept wide text is not part of the code text.
void TRdStringValue::to_Code(TRdCodeBuffer &out) const { writeCounted(out, "S", FValue); }
bool TRdStringValue::GetBoolean() const { return parseBoolean(FValue); }
TRdCurrency TRdStringValue::GetCurrency() const { return TRdCurrency{parseCurrency(FValue)}; }
TDateTime TRdStringValue::GetDateTime() const { return parseDate(FValue); }
qint32 TRdStringValue::GetInteger() const { return parseInteger(FValue); }
quint32 TRdStringValue::GetCardinal() const { return quint32(quint64(parseInt64(FValue))); }
qint64 TRdStringValue::GetLargeInt() const { return parseInt64(FValue); }
double TRdStringValue::GetFloat() const { return parseFloat(FValue); }
// When the text held characters above 255, the kept original is returned, so such a string reads
// back unchanged.
QString TRdStringValue::GetString() const { return FHasWide ? FWide : QString::fromLatin1(FValue); }
void TRdStringValue::SetNull()
{
    FValue.clear();
    FWide.clear();
    FHasWide = false;
}
void TRdStringValue::SetString(const QString &v)
{
    bool wide = false;
    // Any character above U+00FF counts as wide; the scan stops at the first one.
    for (QChar c : v)
        if (c.unicode() > 255) {
            wide = true;
            break;
        }
    // A Latin-1-only value is stored as its bytes and no wide copy is kept; otherwise narrow()
    // gives the bytes and the original is kept in FWide.
    FValue = wide ? narrow(v) : v.toLatin1();
    FHasWide = wide;
    FWide = wide ? v : QString();
}
void TRdStringValue::SetRawString(const QByteArray &bytes)
{
    // Raw bytes replace everything, including any wide copy kept by SetString.
    FValue = bytes;
    FWide.clear();
    FHasWide = false;
}
bool TRdStringValue::SetVariant(const QVariant &v)
{
    if (v.typeId() == QMetaType::QString)
        SetString(v.toString());
    else if (v.typeId() == QMetaType::QByteArray)
        SetRawString(v.toByteArray());
    else
        return false;
    return true;
}
// Decoded text is stored as raw bytes, so the wide form is never restored from the code text.
void TRdStringValue::readValueText(QByteArrayView t) { SetRawString(t.toByteArray()); }

// ---------------------------------------------------------------------------
// Exception and variable name

QByteArray TRdMessageKindValue::GetByteArray() const { return utf8Encode(FValue); }
// Exception and variable-name text is read as UTF-8, the same form writeCountedUtf8 gives.
void TRdMessageKindValue::readValueText(QByteArrayView t) { FValue = utf8Decode(t); }

bool TRdExceptionValue::TypeCheck(TRdValueTypes t) const { return t == rd_Exception || t == rd_Variant; }
void TRdExceptionValue::CopyFrom(const TRdValueObject &s)
{
    auto *o = dynamic_cast<const TRdExceptionValue *>(&s);
    if (!o)
        TRdValueObject::CopyFrom(s);
    FValue = o->FValue;
}
TRdObjectPtr TRdExceptionValue::copyOf() const { return std::make_unique<TRdExceptionValue>(FValue); }
void TRdExceptionValue::to_Code(TRdCodeBuffer &out) const { writeCountedUtf8(out, 'E', FValue); }

bool TRdVariableName::TypeCheck(TRdValueTypes t) const { return t == rd_Variable || t == rd_Variant; }
void TRdVariableName::CopyFrom(const TRdValueObject &s)
{
    auto *o = dynamic_cast<const TRdVariableName *>(&s);
    if (!o)
        TRdValueObject::CopyFrom(s);
    FValue = o->FValue;
}
TRdObjectPtr TRdVariableName::copyOf() const { return std::make_unique<TRdVariableName>(FValue); }
void TRdVariableName::to_Code(TRdCodeBuffer &out) const { writeCountedUtf8(out, 'V', FValue); }

// ---------------------------------------------------------------------------
// Byte array and byte stream

bool TRdByteArray::TypeCheck(TRdValueTypes t) const
{
    // rd_String is accepted as well as both byte kinds.
    return t == rd_String || t == rd_ByteStream || t == rd_ByteArray || t == rd_Variant;
}
void TRdByteArray::CopyFrom(const TRdValueObject &s)
{
    auto *o = dynamic_cast<const TRdByteArray *>(&s);
    if (!o)
        TRdValueObject::CopyFrom(s);
    FValue = o->FValue;
}
TRdObjectPtr TRdByteArray::copyOf() const { return std::make_unique<TRdByteArray>(FValue); }
void TRdByteArray::to_Code(TRdCodeBuffer &out) const { writeCounted(out, "BA", FValue); }
// Refuses by throwing, not by returning false as the other kinds do.
bool TRdByteArray::SetVariant(const QVariant &) { failSet("Variant"); }
void TRdByteArray::readValueText(QByteArrayView t) { FValue = t.toByteArray(); }

TRdByteStream::~TRdByteStream() = default;
bool TRdByteStream::TypeCheck(TRdValueTypes t) const
{
    return t == rd_String || t == rd_ByteStream || t == rd_ByteArray || t == rd_Variant;
}
void TRdByteStream::CopyFrom(const TRdValueObject &s)
{
    auto *o = dynamic_cast<const TRdByteStream *>(&s);
    if (!o)
        TRdValueObject::CopyFrom(s);
    // Goes through SetByteStream, so the copy gets its own stream with the source's data and
    // position.
    SetByteStream(o->FValue.get());
}
TRdObjectPtr TRdByteStream::copyOf() const
{
    auto c = std::make_unique<TRdByteStream>();
    c->CopyFrom(*this);
    return c;
}
TRdObject *TRdByteStream::ReleaseDetached()
{
    // The caller takes ownership of the stream, which may be null; the wrapper is deleted.
    TRdObject *stream = FValue.release();
    delete this;
    return stream;
}
void TRdByteStream::to_Code(TRdCodeBuffer &out) const
{
    // Having no stream writes the same as an empty one.
    writeCounted(out, "BS", FValue ? FValue->Data() : QByteArray());
}
QString TRdByteStream::GetString() const { return QString::fromLatin1(GetByteArray()); }
QByteArray TRdByteStream::GetByteArray() const { return FValue ? FValue->Data() : QByteArray(); }
TRdMemoryStream *TRdByteStream::GetByteStream()
{
    // A stream is created on first request, so this never returns null.
    if (!FValue)
        FValue = std::make_unique<TRdMemoryStream>();
    return FValue.get();
}
void TRdByteStream::SetByteStream(const TRdMemoryStream *v)
{
    if (!v) {
        FValue.reset();
        return;
    }
    // Passing the held stream itself is a no-op; otherwise it would be replaced by a new stream
    // built from itself.
    if (v == FValue.get())
        return;
    // A new stream gets the source's data and position, so the caller keeps ownership of v.
    auto s = std::make_unique<TRdMemoryStream>(v->Data());
    s->SetPosition(v->Position());
    FValue = std::move(s);
}
bool TRdByteStream::SetVariant(const QVariant &) { failSet("Variant"); }
void TRdByteStream::readValueText(QByteArrayView t)
{
    if (!FValue)
        FValue = std::make_unique<TRdMemoryStream>();
    FValue->SetData(t.toByteArray());
}

