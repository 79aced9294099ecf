// Containers: single value, record, function call, information store, array
// and dataset; typed slot access, storage rules, code elements.
#include "rd/rdCodeInternal.h"
#include "rd/rdInfo.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <unordered_map>

using namespace rdcode;
using namespace rdcode::detail;

namespace {

// Class name of the object as a QString, for error messages; o must not be null.
QString cls(const TRdValueObject *o) { return QLatin1String(o->ClassName()); }

// ---------------------------------------------------------------------------
// Slots: one place in a container, seen the same way by the typed accessors.

struct ValueSlot {
    TRdAbsValue *v;
    TRdValueObject *get() const { return v->GetObject(); }
    void set(TRdValueObject *o, bool asCopy) const { v->SetObject(o, asCopy); }
    bool autoCreate() const { return v->AutoCreate(); }
    // Picks the wording in convFail: "Unable to convert" for a single value, "Can not convert" for
    // record and array slots.
    static constexpr bool single = true;
};

// The name is held by reference, so a slot must not outlive the name it was built from; every slot
// here is a temporary inside one accessor call.
struct RecordSlot {
    TRdAbsRecord *r;
    const QString &name;
    TRdValueObject *get() const { return r->GetObject(name); }
    void set(TRdValueObject *o, bool asCopy) const { r->SetObject(name, o, asCopy); }
    bool autoCreate() const { return r->AutoCreate(); }
    static constexpr bool single = false;
};

// The index is not checked here: TRdArray::GetObject gives null out of range, and
// TRdArray::SetObject throws on a negative index and grows the array for a large one.
struct ArraySlot {
    TRdAbsArray *a;
    int index;
    TRdValueObject *get() const { return a->GetObject(index); }
    void set(TRdValueObject *o, bool asCopy) const { a->SetObject(index, o, asCopy); }
    bool autoCreate() const { return a->AutoCreate(); }
    static constexpr bool single = false;
};

// Lets the const accessors (getters, isNull, isType, Value) build the non-const slots; those paths
// only read through the slot.
template <class T>
T *mut(const T *p) { return const_cast<T *>(p); }

// The message is the prefix, the class name and the ending. For example, asInteger on a single
// value holding a record gives "Unable to convert " + class name + " to Integer.".
[[noreturn]] void convFail(bool single, const TRdValueObject *o, const char *singleEnding, const char *otherEnding)
{
    throw EConvertError((single ? QStringLiteral("Unable to convert ") : QStringLiteral("Can not convert ")) + cls(o) +
                        QLatin1String(single ? singleEnding : otherEnding));
}

// Declared ahead because displayFields and displayForm call each other for nested records.
std::optional<QString> displayForm(const TRdValueObject *o);

// Builds "(name=value; name=value)", leaving out fields with no object and fields whose held value
// is null. For example, fields A=1, B null and C="x" give "(A=1; C=x)". A field whose kind has no
// display form shows as "name=".
QString displayFields(const TRdRecord &r)
{
    QString s = QStringLiteral("(");
    bool first = true;
    for (int i = 0; i < r.FieldCount(); ++i) {
        TRdValueObject *f = r.GetObjectAt(i);
        auto *v = dynamic_cast<TRdAbsValue *>(f);
        if (!f || (v && v->isNull()))
            continue;
        if (!first)
            s += QStringLiteral("; ");
        first = false;
        s += r.FieldName(i) + QLatin1Char('=') + displayForm(f).value_or(QString());
    }
    return s + QLatin1Char(')');
}

// Null when the kind has no text form, which makes the string getters fail; an absent object reads
// as an empty string. The tests run in this order and the first match wins.
std::optional<QString> displayForm(const TRdValueObject *o)
{
    if (!o)
        return QString();
    if (auto *s = dynamic_cast<const TRdSimpleValue *>(o))
        return s->GetString();
    // A value holder is unwrapped, and the object it holds is shown in its place.
    if (auto *v = dynamic_cast<const TRdAbsValue *>(o))
        return displayForm(v->GetObject());
    if (auto *a = dynamic_cast<const TRdArray *>(o))
        return a->GetAsString();
    if (auto *r = dynamic_cast<const TRdRecord *>(o))
        return displayFields(*r);
    // One "(name=value; ...)\r\n" line per row, with the columns limited to the smaller of the
    // field count and the row's element count. A row with no array gives "()\r\n". Only absent
    // elements are skipped here; a held null value is still shown.
    if (auto *d = dynamic_cast<const TRdDataSet *>(o)) {
        QString s;
        for (int row = 0; row < d->RowCount(); ++row) {
            s += QLatin1Char('(');
            bool first = true;
            if (TRdArray *data = d->RowAt(row)) {
                for (int i = 0; i < d->FieldCount() && i < data->Count(); ++i) {
                    TRdValueObject *f = data->GetObject(i);
                    if (!f)
                        continue;
                    if (!first)
                        s += QStringLiteral("; ");
                    first = false;
                    s += d->FieldName(i) + QLatin1Char('=') + displayForm(f).value_or(QString());
                }
            }
            s += QStringLiteral(")\r\n");
        }
        return s;
    }
    // Containers and other kinds that have no text form.
    return std::nullopt;
}

// Typed read of a slot. D: a display converter (QString -> T) for the
// string getters, or nullptr.
template <class T, class Slot, class SG, class VG, class D>
T readSlot(const Slot &s, SG sg, VG vg, D disp, const char *e1, const char *e2)
{
    // An empty slot gives T() (false, 0, an empty string). A simple value converts itself, and a
    // value holder is asked through the same getter, so nested holders resolve one level per call.
    // Any other object is converted through its display form, but only by the string getters;
    // everything else throws.
    TRdValueObject *o = s.get();
    if (!o)
        return T();
    if (auto *sv = dynamic_cast<TRdSimpleValue *>(o))
        return sg(sv);
    if (auto *v = dynamic_cast<TRdAbsValue *>(o))
        return vg(v);
    // Only the string getters pass a converter; for the others this block is compiled out, so a
    // container in the slot goes straight to convFail.
    if constexpr (!std::is_same_v<D, std::nullptr_t>) {
        if (auto str = displayForm(o))
            return disp(*str);
    }
    convFail(Slot::single, o, e1, e2);
}

// Typed scalar write: into a held TRdValue, in place for exactly the target
// class, else a new object stored with asCopy false.
template <class C, class Slot, class Apply, class Pass>
void writeSlot(const Slot &s, Apply apply, Pass pass)
{
    // A held TRdValue takes the value through its own setter, so the wrapper stays in place and
    // the new value lands inside it.
    TRdValueObject *o = s.get();
    if (auto *v = dynamic_cast<TRdValue *>(o)) {
        pass(v);
        return;
    }
    // Only an object of exactly class C is changed in place (typeid, not dynamic_cast). Any other
    // simple value is replaced through the slot's SetObject, and that call decides whether the
    // held object may be replaced.
    if (o && typeid(*o) == typeid(C)) {
        apply(static_cast<C *>(o));
        return;
    }
    // The new object stays owned by the unique_ptr until set returns, so if the slot refuses it
    // and throws, the object is freed; release comes only after the slot has adopted it (asCopy
    // false).
    auto n = std::make_unique<C>();
    apply(n.get());
    s.set(n.get(), false);
    n.release();
}

template <class C, class Slot, class VG>
C *readContainer(const Slot &s, VG vg, const char *ending)
{
    // With AutoCreate, an empty slot gets a new container that also has AutoCreate, so a chain of
    // container getters builds every missing level. Without it the result is null.
    TRdValueObject *o = s.get();
    if (!o) {
        if (!s.autoCreate())
            return nullptr;
        auto c = std::make_unique<C>();
        c->setAutoCreate(true);
        s.set(c.get(), false);
        // The slot owns the container now; the caller gets a borrowed pointer.
        return c.release();
    }
    if (auto *v = dynamic_cast<TRdAbsValue *>(o))
        return vg(v);
    // dynamic_cast also accepts a class derived from C, so asRecord returns a TRdFunctionInfo held
    // in the slot.
    if (auto *c = dynamic_cast<C *>(o))
        return c;
    convFail(Slot::single, o, ending, ending);
}

// A simple value hands out its own stream and a value holder is asked in turn; an empty slot gives
// null and a container throws.
template <class Slot>
TRdMemoryStream *readStream(const Slot &s)
{
    TRdValueObject *o = s.get();
    if (!o)
        return nullptr;
    if (auto *sv = dynamic_cast<TRdSimpleValue *>(o))
        return sv->GetByteStream();
    if (auto *v = dynamic_cast<TRdAbsValue *>(o))
        return v->asByteStream();
    convFail(Slot::single, o, " to ByteStream.", " to TStream.");
}

// An empty slot gives an invalid QVariant; containers have no Variant form and throw.
template <class Slot>
QVariant readVariant(const Slot &s)
{
    TRdValueObject *o = s.get();
    if (!o)
        return QVariant();
    if (auto *sv = dynamic_cast<TRdSimpleValue *>(o))
        return sv->GetVariant();
    if (auto *v = dynamic_cast<TRdAbsValue *>(o))
        return v->Value();
    throw EConvertError(QStringLiteral("Can not convert ") + cls(o) + QStringLiteral(" to Variant."));
}

// An invalid or null variant maps to no object, which the caller stores as an empty slot. Unsigned
// 32-bit and all 64-bit integers become LargeInt, QByteArray becomes String (raw bytes), and
// QString becomes Text.
TRdObjectPtr scalarFromVariant(const QVariant &v)
{
    if (!v.isValid() || v.isNull())
        return nullptr;
    switch (v.typeId()) {
    case QMetaType::Short: case QMetaType::UShort: case QMetaType::Int: case QMetaType::Char:
    case QMetaType::SChar: case QMetaType::UChar:
        return std::make_unique<TRdIntegerValue>(v.toInt());
    case QMetaType::Float: case QMetaType::Double:
        return std::make_unique<TRdFloatValue>(v.toDouble());
    case QMetaType::QDate: case QMetaType::QDateTime: {
        auto d = std::make_unique<TRdDateTimeValue>();
        d->SetVariant(v);
        return d;
    }
    case QMetaType::Bool:
        return std::make_unique<TRdBooleanValue>(v.toBool());
    case QMetaType::UInt: case QMetaType::ULong: case QMetaType::ULongLong:
        return std::make_unique<TRdLargeIntValue>(qint64(v.toULongLong()));
    case QMetaType::Long: case QMetaType::LongLong:
        return std::make_unique<TRdLargeIntValue>(v.toLongLong());
    case QMetaType::QByteArray:
        return std::make_unique<TRdStringValue>(v.toByteArray());
    case QMetaType::QString:
        return std::make_unique<TRdTextValue>(v.toString());
    default:
        // The currency type is registered at run time, so its id cannot be a case label and is
        // checked here; any other type throws.
        if (v.typeId() == qMetaTypeId<TRdCurrency>())
            return std::make_unique<TRdCurrencyValue>(v.value<TRdCurrency>());
        throw EConvertError(QStringLiteral("Unsupported Variant type."));
    }
}

// Thrown when a slot holds a container and a scalar or code would replace it.
const QString AlreadyAssigned = QStringLiteral("Value already assigned. Set to NULL before assigning another value.");

template <class Slot, class Pass>
void writeVariant(const Slot &s, const QVariant &v, Pass pass)
{
    // A held TRdValue takes the variant itself. A simple value first tries to take it in place
    // and, if it refuses, it is replaced by a new object of the variant's kind. A container in the
    // slot throws.
    TRdValueObject *o = s.get();
    if (auto *x = dynamic_cast<TRdValue *>(o)) {
        pass(x);
        return;
    }
    if (auto *sv = dynamic_cast<TRdSimpleValue *>(o)) {
        if (sv->SetVariant(v))
            return;
    } else if (o) {
        throw ERdInfo(AlreadyAssigned);
    }
    TRdObjectPtr n = scalarFromVariant(v);
    // A null variant empties the slot; asCopy true tells the slot's owner to destroy what it held.
    if (!n) {
        s.set(nullptr, true);
        return;
    }
    s.set(n.get(), false);
    n.release();
}

// Null means an empty slot or a value holder that reports null itself; a simple value or a
// container is never null here.
template <class Slot>
bool slotIsNull(const Slot &s)
{
    TRdValueObject *o = s.get();
    if (!o)
        return true;
    if (auto *v = dynamic_cast<TRdAbsValue *>(o))
        return v->isNull();
    return false;
}

// An empty slot reports rd_Null; otherwise the held object reports its type.
template <class Slot>
TRdValueTypes slotType(const Slot &s)
{
    TRdValueObject *o = s.get();
    return o ? o->GetType() : rd_Null;
}

// SetObject on one owned slot, shared by the containers.
template <class Msg>
void storeInSlot(TRdObjectPtr &slot, TRdValueObject *obj, bool asCopy, Msg msg)
{
    // Storing the object the slot already holds does nothing; otherwise adopting it would destroy
    // it while the slot still points to it.
    if (obj == slot.get())
        return;
    // A null object empties the slot: with asCopy the held object is destroyed, without it the
    // object is released and not destroyed, so ownership goes back to the caller.
    if (!obj) {
        if (asCopy)
            slot.reset();
        else
            (void)slot.release();
        return;
    }
    // A value holder in the slot forwards the store, so the holder stays and the object lands
    // inside it. Any other container cannot be overwritten and throws the owner's message, which
    // names the held class.
    if (slot && !dynamic_cast<TRdSimpleValue *>(slot.get())) {
        if (auto *v = dynamic_cast<TRdValue *>(slot.get())) {
            v->SetObject(obj, asCopy);
            return;
        }
        throw ERdInfo(msg(cls(slot.get())));
    }
    // An empty slot or a simple value is replaced: asCopy stores a deep copy, otherwise obj itself
    // is adopted. Assignment destroys a simple value that was held before.
    slot = asCopy ? obj->copyOf() : TRdObjectPtr(obj);
}

// Adds the element's position to a writer's error and rethrows it as ERdInfo; nested containers
// stack the prefixes. For example, a failure in field 3 of array element 2 reads "idx#2 <class>:
// fld#3 <class>: <message>".
void wrapWriteError(const char *what, int index, const ERdError &e)
{
    throw ERdInfo(QLatin1String(what) + QString::number(index) + QLatin1Char(' ') + QLatin1String(e.ClassName()) +
                  QStringLiteral(": ") + e.Message());
}

// An absent element is written as "X=;", which ObjectFromCode reads back as no object, so array
// and row positions survive a round trip.
void writeElement(TRdCodeBuffer &out, const TRdValueObject *o)
{
    if (o)
        o->to_Code(out);
    else
        out.append("X=;", 3);
}

}  // namespace

// ---------------------------------------------------------------------------
// Typed accessor families of the three access kinds

#define RD_STR_DISPLAY [](const QString &s) { return s; }
// asRawString uses the display text narrowed to bytes.
#define RD_RAW_DISPLAY [](const QString &s) { return narrow(s); }

// Defines one getter in all three access kinds (single value, by name, by index). Call converts a
// simple value and Name asks a held value holder. E1 ends the error for a single value and E2 for
// the others; asCardinal on a record, for example, fails with " to Integer.".
#define RD_GETTER(T, Name, Call, E1, E2, DISP)                                                                   \
    T TRdAbsValue::Name() const                                                                                 \
    {                                                                                                           \
        return readSlot<T>(                                                                                     \
            ValueSlot{mut(this)}, [](TRdSimpleValue *s) { return s->Call(); },                                  \
            [](TRdAbsValue *v) { return v->Name(); }, DISP, E1, E2);                                            \
    }                                                                                                           \
    T TRdAbsRecord::Name(const QString &n) const                                                                \
    {                                                                                                           \
        return readSlot<T>(                                                                                     \
            RecordSlot{mut(this), n}, [](TRdSimpleValue *s) { return s->Call(); },                              \
            [](TRdAbsValue *v) { return v->Name(); }, DISP, E1, E2);                                            \
    }                                                                                                           \
    T TRdAbsArray::Name(int i) const                                                                            \
    {                                                                                                           \
        return readSlot<T>(                                                                                     \
            ArraySlot{mut(this), i}, [](TRdSimpleValue *s) { return s->Call(); },                               \
            [](TRdAbsValue *v) { return v->Name(); }, DISP, E1, E2);                                            \
    }

// Only the string getters get a display converter, so asString on a record slot gives "(A=1;
// ...)", while asInteger on it throws.
RD_GETTER(bool, asBoolean, GetBoolean, " to Boolean.", " to Boolean.", nullptr)
RD_GETTER(qint32, asInteger, GetInteger, " to Integer.", " to Integer.", nullptr)
RD_GETTER(quint32, asCardinal, GetCardinal, " to Cardinal.", " to Integer.", nullptr)
RD_GETTER(qint64, asLargeInt, GetLargeInt, " to LargeInt.", " to LargeInt.", nullptr)
RD_GETTER(double, asFloat, GetFloat, " to Float.", " to Float.", nullptr)
RD_GETTER(TRdCurrency, asCurrency, GetCurrency, " to Currency.", " to Currency.", nullptr)
RD_GETTER(TDateTime, asDateTime, GetDateTime, " to TDateTime.", " to TDateTime.", nullptr)
RD_GETTER(QString, asException, GetException, " to TRdExceptionValue.", " to TRdExceptionValue.", nullptr)
RD_GETTER(QString, asVarName, GetVarName, " to TRdVariableName.", " to TRdVariableName.", nullptr)
RD_GETTER(QString, asString, GetString, " to String.", " to String.", RD_STR_DISPLAY)
RD_GETTER(QByteArray, asRawString, GetRawString, " to String.", " to String.", RD_RAW_DISPLAY)
RD_GETTER(QString, asWideString, GetWideString, " to WideString.", " to WideString.", RD_STR_DISPLAY)
RD_GETTER(QString, asText, GetText, " to Text.", " to Text.", RD_STR_DISPLAY)
RD_GETTER(qint64, asOID, GetOID, " to a TRdObjectID.", " to LargeInt.", nullptr)
RD_GETTER(QByteArray, asByteArray, GetByteArray, " to RdByteArray.", " to RdByteArray.", nullptr)

#define RD_SETTER(VT, Name, C, Apply)                                                                            \
    void TRdAbsValue::Name(VT v)                                                                                \
    {                                                                                                           \
        writeSlot<C>(ValueSlot{this}, [&](C *c) { c->Apply(v); }, [&](TRdValue *x) { x->Name(v); });            \
    }                                                                                                           \
    void TRdAbsRecord::Name(const QString &n, VT v)                                                             \
    {                                                                                                           \
        writeSlot<C>(RecordSlot{this, n}, [&](C *c) { c->Apply(v); }, [&](TRdValue *x) { x->Name(v); });        \
    }                                                                                                           \
    void TRdAbsArray::Name(int i, VT v)                                                                         \
    {                                                                                                           \
        writeSlot<C>(ArraySlot{this, i}, [&](C *c) { c->Apply(v); }, [&](TRdValue *x) { x->Name(v); });         \
    }

RD_SETTER(bool, setAsBoolean, TRdBooleanValue, SetBoolean)
RD_SETTER(qint32, setAsInteger, TRdIntegerValue, SetInteger)
RD_SETTER(quint32, setAsCardinal, TRdCardinalValue, SetCardinal)
RD_SETTER(qint64, setAsLargeInt, TRdLargeIntValue, SetLargeInt)
RD_SETTER(double, setAsFloat, TRdFloatValue, SetFloat)
RD_SETTER(TRdCurrency, setAsCurrency, TRdCurrencyValue, SetCurrency)
RD_SETTER(TDateTime, setAsDateTime, TRdDateTimeValue, SetDateTime)
RD_SETTER(const QString &, setAsException, TRdExceptionValue, SetException)
RD_SETTER(const QString &, setAsVarName, TRdVariableName, SetVarName)
RD_SETTER(const QString &, setAsString, TRdStringValue, SetString)
RD_SETTER(const QByteArray &, setAsRawString, TRdStringValue, SetRawString)
RD_SETTER(const QString &, setAsWideString, TRdWideStringValue, SetWideString)
RD_SETTER(const QString &, setAsText, TRdTextValue, SetText)
RD_SETTER(qint64, setAsOID, TRdOIDValue, SetOID)
RD_SETTER(const QByteArray &, setAsByteArray, TRdByteArray, SetByteArray)
RD_SETTER(const TRdMemoryStream *, setAsByteStream, TRdByteStream, SetByteStream)

#define RD_CONTAINER(C, Name, SetName, Ending)                                                                   \
    C *TRdAbsValue::Name() { return readContainer<C>(ValueSlot{this}, [](TRdAbsValue *v) { return v->Name(); }, Ending); } \
    C *TRdAbsRecord::Name(const QString &n)                                                                     \
    {                                                                                                           \
        return readContainer<C>(RecordSlot{this, n}, [](TRdAbsValue *v) { return v->Name(); }, Ending);         \
    }                                                                                                           \
    C *TRdAbsArray::Name(int i)                                                                                 \
    {                                                                                                           \
        return readContainer<C>(ArraySlot{this, i}, [](TRdAbsValue *v) { return v->Name(); }, Ending);          \
    }                                                                                                           \
    void TRdAbsValue::SetName(const C *v) { SetObject(const_cast<C *>(v), true); }                              \
    void TRdAbsRecord::SetName(const QString &n, const C *v) { SetObject(n, const_cast<C *>(v), true); }         \
    void TRdAbsArray::SetName(int i, const C *v) { SetObject(i, const_cast<C *>(v), true); }

RD_CONTAINER(TRdArray, asArray, setAsArray, " to TRdArray.")
RD_CONTAINER(TRdRecord, asRecord, setAsRecord, " to TRdRecord.")
RD_CONTAINER(TRdDataSet, asDataSet, setAsDataSet, " to TRdDataSet.")
RD_CONTAINER(TRdFunctionInfo, asFunction, setAsFunction, " to TRdFunctionInfo.")

// Single value

bool TRdAbsValue::isNull() const { return slotIsNull(ValueSlot{mut(this)}); }
// setIsNull(false) does nothing; true empties the value and destroys what it held.
void TRdAbsValue::setIsNull(bool v)
{
    if (v)
        SetObject(nullptr, true);
}
// An empty value reports rd_Null.
TRdValueTypes TRdAbsValue::isType() const { return slotType(ValueSlot{mut(this)}); }
// An empty value gives an invalid QVariant; a container throws.
QVariant TRdAbsValue::Value() const { return readVariant(ValueSlot{mut(this)}); }
// The held object is changed in place when it accepts the variant; otherwise it is replaced.
void TRdAbsValue::setValue(const QVariant &v)
{
    writeVariant(ValueSlot{this}, v, [&](TRdValue *x) { x->setValue(v); });
}
// A container in the value throws; an empty value gives null.
TRdMemoryStream *TRdAbsValue::asByteStream() { return readStream(ValueSlot{this}); }
// The value adopts v: the caller gives up ownership.
void TRdAbsValue::setAsObject(TRdValueObject *v) { SetObject(v, false); }

// An empty value is coded as the null element "X=;".
QByteArray TRdAbsValue::asCode() const
{
    TRdValueObject *o = GetObject();
    return o ? o->toCode() : QByteArray("X=;");
}

// A held TRdValue parses the code itself, and a held container makes this throw. The code must be
// exactly one element: trailing bytes throw before anything is stored, so the value keeps its old
// content and the parsed object is freed. "X=;" empties the value.
void TRdAbsValue::setAsCode(QByteArrayView code)
{
    TRdValueObject *o = GetObject();
    if (auto *x = dynamic_cast<TRdValue *>(o)) {
        x->setAsCode(code);
        return;
    }
    if (o && !dynamic_cast<TRdSimpleValue *>(o))
        throw ERdInfo(AlreadyAssigned);
    qsizetype p = 0;
    TRdObjectPtr n = ObjectFromCode(code, p);
    if (p != code.size())
        throw ERdInfo(QStringLiteral("String contains more data than expected."));
    if (!n) {
        SetObject(nullptr, true);
        return;
    }
    SetObject(n.get(), false);
    n.release();
}

// An empty value is written as an XML-RPC nil value.
QByteArray TRdAbsValue::asXMLrpc() const
{
    TRdValueObject *o = GetObject();
    return o ? o->toXMLrpc() : QByteArray("<value><nil/></value>");
}

// Same rules as setAsCode for a held TRdValue, a container or a nil result, with the object read
// from XML-RPC.
void TRdAbsValue::setAsXMLrpc(QByteArrayView xml)
{
    TRdValueObject *o = GetObject();
    if (auto *x = dynamic_cast<TRdValue *>(o)) {
        x->setAsXMLrpc(xml);
        return;
    }
    if (o && !dynamic_cast<TRdSimpleValue *>(o))
        throw ERdInfo(AlreadyAssigned);
    qsizetype p = 0;
    TRdObjectPtr n = ObjectFromXMLrpc(xml, p);
    if (!n) {
        SetObject(nullptr, true);
        return;
    }
    SetObject(n.get(), false);
    n.release();
}

// The new empty container is adopted by the value, and the returned pointer is borrowed. If the
// value refuses it (a container is held), the unique_ptr frees it when the exception passes.
TRdArray *TRdAbsValue::NewArray()
{
    auto c = std::make_unique<TRdArray>();
    SetObject(c.get(), false);
    return c.release();
}
TRdRecord *TRdAbsValue::NewRecord()
{
    auto c = std::make_unique<TRdRecord>();
    SetObject(c.get(), false);
    return c.release();
}
TRdDataSet *TRdAbsValue::NewDataSet()
{
    auto c = std::make_unique<TRdDataSet>();
    SetObject(c.get(), false);
    return c.release();
}
TRdFunctionInfo *TRdAbsValue::NewFunction(const QString &funcName)
{
    auto c = std::make_unique<TRdFunctionInfo>(funcName);
    SetObject(c.get(), false);
    return c.release();
}

TRdValue::TRdValue() = default;
TRdValue::~TRdValue() = default;

// Follows storeInSlot: a nested TRdValue forwards the store further in, and a held container
// throws with this message.
void TRdValue::SetObject(TRdValueObject *obj, bool asCopy)
{
    storeInSlot(FValue, obj, asCopy, [](const QString &c) {
        return QStringLiteral("Value of type ") + c +
               QStringLiteral(" allready assigned.\r\nSet to NULL before assigning a different object.");
    });
}

void TRdValue::Clear() { FValue.reset(); }
// An empty holder reports rd_Null.
TRdValueTypes TRdValue::GetType() const { return FValue ? FValue->GetType() : rd_Null; }
// An empty holder matches only rd_Null.
bool TRdValue::TypeCheck(TRdValueTypes t) const { return FValue ? FValue->TypeCheck(t) : t == rd_Null; }

// Stores a deep copy of the whole source as the held object. Because a TRdValue's copy is the copy
// of its content, copying from another holder does not nest holders.
void TRdValue::CopyFrom(const TRdValueObject &source)
{
    if (FValue)
        throw ERdInfo(QStringLiteral("Can not merge objects. This Value Object already has data."));
    FValue = source.copyOf();
}

// The copy of a holder is a copy of what it holds, not a new holder; an empty holder copies to
// null.
TRdObjectPtr TRdValue::copyOf() const { return FValue ? FValue->copyOf() : nullptr; }

// Reads one element of any kind as the held object; "X=;" leaves it empty.
void TRdValue::from_Code(QByteArrayView text, qsizetype &pos)
{
    if (FValue)
        throw ERdInfo(QStringLiteral("Can not merge data. TRdValue object is already in use."));
    FValue = ObjectFromCode(text, pos);
}

void TRdValue::to_Code(TRdCodeBuffer &out) const { writeElement(out, FValue.get()); }

// Parses on a local position, so at moves only when the read succeeds; on a throw, at is unchanged
// and the new holder is freed.
std::unique_ptr<TRdValue> TRdValue::FromCode(QByteArrayView data, qsizetype &at)
{
    auto v = std::make_unique<TRdValue>();
    qsizetype p = at;
    v->from_Code(data, p);
    at = p;
    return v;
}

// The data must be exactly one element; trailing bytes throw.
std::unique_ptr<TRdValue> TRdValue::FromCode(QByteArrayView data)
{
    qsizetype at = 0;
    auto v = FromCode(data, at);
    if (at != data.size())
        throw ERdInfo(QStringLiteral("String contains more data than expected."));
    return v;
}

// ---------------------------------------------------------------------------
// Named access

bool TRdAbsRecord::isNull(const QString &name) const { return slotIsNull(RecordSlot{mut(this), name}); }
// setNull(name, false) does nothing; true empties the field and destroys its object. An unknown
// name is added as a field with no object.
void TRdAbsRecord::setNull(const QString &name, bool v)
{
    if (v)
        SetObject(name, nullptr, true);
}
// An unknown name and a field with no object both report rd_Null.
TRdValueTypes TRdAbsRecord::GetValueType(const QString &name) const { return slotType(RecordSlot{mut(this), name}); }
QVariant TRdAbsRecord::Value(const QString &name) const { return readVariant(RecordSlot{mut(this), name}); }
void TRdAbsRecord::setValue(const QString &name, const QVariant &v)
{
    writeVariant(RecordSlot{this, name}, v, [&](TRdValue *x) { x->setValue(v); });
}
// An unknown name and an empty field both give "X=;".
QByteArray TRdAbsRecord::asCode(const QString &name) const
{
    TRdValueObject *o = GetObject(name);
    return o ? o->toCode() : QByteArray("X=;");
}
TRdMemoryStream *TRdAbsRecord::asByteStream(const QString &name) { return readStream(RecordSlot{this, name}); }
// The record adopts v: the caller gives up ownership.
void TRdAbsRecord::setAsObject(const QString &name, TRdValueObject *v) { SetObject(name, v, false); }

// The new empty container is adopted by the field and the returned pointer is borrowed; if the
// field holds a container, SetObject throws and the unique_ptr frees it.
TRdArray *TRdAbsRecord::NewArray(const QString &name)
{
    auto c = std::make_unique<TRdArray>();
    SetObject(name, c.get(), false);
    return c.release();
}
TRdRecord *TRdAbsRecord::NewRecord(const QString &name)
{
    auto c = std::make_unique<TRdRecord>();
    SetObject(name, c.get(), false);
    return c.release();
}
TRdDataSet *TRdAbsRecord::NewDataSet(const QString &name)
{
    auto c = std::make_unique<TRdDataSet>();
    SetObject(name, c.get(), false);
    return c.release();
}
TRdFunctionInfo *TRdAbsRecord::NewFunction(const QString &name, const QString &funcName)
{
    auto c = std::make_unique<TRdFunctionInfo>(funcName);
    SetObject(name, c.get(), false);
    return c.release();
}
// A field that already holds a byte-stream object keeps it, and its stream is emptied and handed
// out again. Otherwise a new byte-stream object is stored. Either way the stream belongs to that
// object and stays valid while the record holds it.
TRdMemoryStream *TRdAbsRecord::NewByteStream(const QString &name)
{
    if (auto *bs = dynamic_cast<TRdByteStream *>(GetObject(name))) {
        TRdMemoryStream *s = bs->GetByteStream();
        s->Clear();
        return s;
    }
    auto c = std::make_unique<TRdByteStream>();
    // The stream pointer is taken before ownership moves to the record.
    TRdMemoryStream *s = c->GetByteStream();
    SetObject(name, c.get(), false);
    c.release();
    return s;
}

// Name index

QString TRdNameIndex::upper(const QString &s)
{
    // Upper-cases ASCII letters only; other characters, non-ASCII letters included, stay as they
    // are. With no a to z the input is returned as it is, with no copy made. Otherwise copying
    // starts at the first lower-case letter: "Name" finds i=1 and gives "NAME".
    const char16_t *p = reinterpret_cast<const char16_t *>(s.constData());
    qsizetype i = 0, n = s.size();
    while (i < n && !(p[i] >= u'a' && p[i] <= u'z'))
        ++i;
    if (i == n)
        return s;
    QString u = s;
    // u.data() detaches u from s, so s itself is not changed.
    char16_t *d = reinterpret_cast<char16_t *>(u.data());
    for (; i < n; ++i)
        if (d[i] >= u'a' && d[i] <= u'z')
            d[i] = char16_t(d[i] - 32);
    return u;
}

// Case-insensitive for ASCII only, the same rule as upper, so the linear scans and the upper-cased
// hash keys find the same names. "id" matches "ID"; non-ASCII letters of different case do not
// match.
bool TRdNameIndex::sameName(const QString &a, const QString &b)
{
    if (a.size() != b.size())
        return false;
    const char16_t *p = reinterpret_cast<const char16_t *>(a.constData());
    const char16_t *q = reinterpret_cast<const char16_t *>(b.constData());
    for (qsizetype i = 0, n = a.size(); i < n; ++i) {
        char16_t x = p[i], y = q[i];
        if (x == y)
            continue;
        if (x >= u'a' && x <= u'z')
            x = char16_t(x - 32);
        if (y >= u'a' && y <= u'z')
            y = char16_t(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

namespace {
// Name lists of this size or larger are looked up through a hash built on first use.
constexpr size_t HashFrom = 12;  // below this a linear scan is faster
}

// Short lists are scanned and the first match wins. From HashFrom names on, the hash is built
// once, lazily (FIndex can be set from a const method), and kept up to date by add. If a name were
// present twice, the hash would give the last index. defineField checks indexOf before it calls
// add.
int TRdNameIndex::indexOf(const QString &name) const
{
    if (FNames.size() < HashFrom) {
        for (size_t i = 0; i < FNames.size(); ++i)
            if (sameName(FNames[i], name))
                return int(i);
        return -1;
    }
    if (!FIndex) {
        FIndex = std::make_unique<QHash<QString, int>>();
        for (size_t i = 0; i < FNames.size(); ++i)
            FIndex->insert(upper(FNames[i]), int(i));
    }
    return FIndex->value(upper(name), -1);
}

// No duplicate check here; once the hash exists it is kept in step with the list.
int TRdNameIndex::add(const QString &name)
{
    FNames.push_back(name);
    int i = int(FNames.size()) - 1;
    if (FIndex)
        FIndex->insert(upper(name), i);
    return i;
}

// Dropping the hash is enough; indexOf rebuilds it when the list grows back to HashFrom.
void TRdNameIndex::clear()
{
    FNames.clear();
    FIndex.reset();
}

// ---------------------------------------------------------------------------
// Record

TRdRecord::TRdRecord() = default;
TRdRecord::~TRdRecord() = default;

// Short records compare sizes first, then data pointers: names shared through fieldName point to
// the same storage, so a match often needs no character compare. The hash is built from the last
// field to the first, so for a name present twice the lowest index wins, as in the linear scan.
int TRdRecord::indexOf(const QString &name) const
{
    const size_t count = FFields.size();
    if (count < HashFrom) {
        const qsizetype len = name.size();
        for (size_t i = 0; i < count; ++i) {
            const QString &f = FFields[i].name;
            if (f.size() == len && (f.constData() == name.constData() || TRdNameIndex::sameName(f, name)))
                return int(i);
        }
        return -1;
    }
    if (!FIndex) {
        FIndex = std::make_unique<QHash<QString, int>>();
        for (size_t i = FFields.size(); i-- > 0;)
            FIndex->insert(TRdNameIndex::upper(FFields[i].name), int(i));
    }
    return FIndex->value(TRdNameIndex::upper(name), -1);
}

// Appends without a duplicate check; callers look the name up first. A hash that already exists
// gets the new field too.
void TRdRecord::addField(const QString &name, TRdObjectPtr obj)
{
    FFields.push_back(Field{name, std::move(obj)});
    if (FIndex)
        FIndex->insert(TRdNameIndex::upper(name), int(FFields.size()) - 1);
}

// Same as the copying overload; the name is read back from the stored field because the argument
// has been moved from.
void TRdRecord::addField(QString &&name, TRdObjectPtr obj)
{
    FFields.push_back(Field{std::move(name), std::move(obj)});
    if (FIndex)
        FIndex->insert(TRdNameIndex::upper(FFields.back().name), int(FFields.size()) - 1);
}

// An unknown name and a field with no object both give null.
TRdValueObject *TRdRecord::GetObject(const QString &name) const
{
    int i = indexOf(name);
    return i < 0 ? nullptr : FFields[size_t(i)].obj.get();
}

// An empty name throws. An unknown name is appended even when obj is null, so the field exists and
// reads as null. A known field follows the storeInSlot rules, and its message names the field.
void TRdRecord::SetObject(const QString &name, TRdValueObject *obj, bool asCopy)
{
    if (name.isEmpty())
        throw ERdInfo(QStringLiteral("TRdRecord.SetObject: Fields without a name not allowed."));
    int i = indexOf(name);
    if (i < 0) {
        TRdObjectPtr n;
        if (obj)
            n = asCopy ? obj->copyOf() : TRdObjectPtr(obj);
        FFields.reserve(FFields.size() + 1);
        addField(name, std::move(n));
        return;
    }
    storeInSlot(FFields[size_t(i)].obj, obj, asCopy, [&](const QString &c) {
        return QStringLiteral("Value of type ") + c + QStringLiteral(" allready assigned to \"") + name +
               QStringLiteral("\".\r\nSet [") + name + QStringLiteral("] to NULL before assigning a different object.");
    });
}

// Removes every field and drops the hash.
void TRdRecord::Clear()
{
    FFields.clear();
    FIndex.reset();
}

// For a plain record Count equals FieldCount; TRdInfo also counts its named objects.
int TRdRecord::Count() const { return int(FFields.size()); }
int TRdRecord::FieldCount() const { return int(FFields.size()); }
// An index out of range gives an empty name.
QString TRdRecord::FieldName(int index) const
{
    return index >= 0 && size_t(index) < FFields.size() ? FFields[size_t(index)].name : QString();
}
// An index out of range gives null, as does a field with no object.
TRdValueObject *TRdRecord::GetObjectAt(int index) const
{
    return index >= 0 && size_t(index) < FFields.size() ? FFields[size_t(index)].obj.get() : nullptr;
}

// Takes the object out of the field and gives it to the caller; the field stays, with no object.
// An empty name throws; an unknown name or an empty field gives null.
std::unique_ptr<TRdObject> TRdRecord::Extract(const QString &name)
{
    if (name.isEmpty())
        throw ERdInfo(QStringLiteral("TRdRecord.Extract: Fields without a name not allowed."));
    int i = indexOf(name);
    if (i < 0 || !FFields[size_t(i)].obj)
        return nullptr;
    TRdValueObject *o = FFields[size_t(i)].obj.release();
    return std::unique_ptr<TRdObject>(o->ReleaseDetached());
}

QString TRdRecord::GetAsString() const { return displayFields(*this); }

// Appends deep copies of every field of src, empty fields included, keeping names and order,
// without checking for names already present.
void TRdRecord::copyFieldsFrom(const TRdRecord &src)
{
    FFields.reserve(src.FFields.size());
    for (const Field &f : src.FFields)
        addField(f.name, f.obj ? f.obj->copyOf() : nullptr);
}

// A source that is not a record goes to the base class. A record with fields refuses. If a copy
// fails partway, every field is removed, so the record is left empty.
void TRdRecord::CopyFrom(const TRdValueObject &source)
{
    auto *r = dynamic_cast<const TRdRecord *>(&source);
    if (!r)
        TRdValueObject::CopyFrom(source);
    if (FieldCount() > 0)
        throw ERdInfo(QStringLiteral("Can not merge objects. This Record already has data."));
    try {
        copyFieldsFrom(*r);
    } catch (...) {
        Clear();
        throw;
    }
}

// Deep copy as a plain TRdRecord; subclasses override copyOf to keep their own class.
TRdObjectPtr TRdRecord::copyOf() const
{
    auto c = std::make_unique<TRdRecord>();
    c->copyFieldsFrom(*this);
    return c;
}

// A name that comes twice in parsed code keeps its first position and takes the later value.
// "RE=2;A:I=1;a:I=2;" therefore gives a single field A holding 2.
void TRdRecord::putParsed(const QString &name, TRdObjectPtr obj)
{
    int i = indexOf(name);
    if (i >= 0) {
        FFields[size_t(i)].obj = std::move(obj);
        return;
    }
    addField(name, std::move(obj));
}

// Small records with no hash take the fast path: the field is appended directly, since there is no
// index to update. From HashFrom fields on, indexOf builds the hash and addField keeps it current.
void TRdRecord::putParsed(QString &&name, TRdObjectPtr obj)
{
    const size_t count = FFields.size();
    if (count < HashFrom && !FIndex) {
        // The short scan of indexOf, here without a call per field.
        const qsizetype len = name.size();
        for (size_t i = 0; i < count; ++i) {
            const QString &f = FFields[i].name;
            if (f.size() == len && (f.constData() == name.constData() || TRdNameIndex::sameName(f, name))) {
                FFields[i].obj = std::move(obj);
                return;
            }
        }
        FFields.push_back(Field{std::move(name), std::move(obj)});
        return;
    }
    int i = indexOf(name);
    if (i >= 0) {
        FFields[size_t(i)].obj = std::move(obj);
        return;
    }
    addField(std::move(name), std::move(obj));
}

namespace {
// Field names read from code text are shared: a batch of a thousand chat
// lines holds the same four names a thousand times. A shared name's text
// lives in storage that is never released, so its copies carry no reference
// count (no atomic operations when records are made and destroyed). The
// table is bounded; names past its bounds are made as ordinary strings.
class SharedNames {
public:
    // Names longer than this in UTF-8 skip both the table and the per-thread cache.
    static constexpr qsizetype MaxNameBytes = 32;

    // The shared name, or a null string once the table is full.
    QString get(QByteArrayView utf8)
    {
        // One table serves every thread, so each lookup takes the lock.
        std::lock_guard<std::mutex> lock(FLock);
        const std::string key(utf8.data(), size_t(utf8.size()));
        auto it = FNames.find(key);
        if (it != FNames.end())
            return it->second;
        // A full table gives a null string, and the caller then decodes the name on its own.
        if (FNames.size() >= MaxNames)
            return QString();
        const QString text = utf8Decode(utf8);
        // One unit more for the terminating zero.
        const size_t need = size_t(text.size()) + 1;
        // Storage grows in blocks of 8192 units, up to 16 blocks. A name of at most 32 bytes needs
        // at most 33 units, so it always fits into a new block. The unused end of the previous
        // block is abandoned.
        if (FLeft < need) {
            if (FStored + BlockUnits > MaxUnits)
                return QString();
            FBlocks.push_back(std::make_unique<char16_t[]>(BlockUnits));
            FFree = FBlocks.back().get();
            FLeft = BlockUnits;
            FStored += BlockUnits;
        }
        char16_t *at = FFree;
        std::memcpy(at, text.constData(), size_t(text.size()) * sizeof(char16_t));
        at[text.size()] = 0;
        FFree += need;
        FLeft -= need;
        // The QString points into the block without copying; the blocks are never freed, so the
        // text outlives every string that uses it.
        QString shared = QString::fromRawData(reinterpret_cast<const QChar *>(at), text.size());
        FNames.emplace(key, shared);
        return shared;
    }

    static SharedNames &instance()
    {
        // Never destroyed: records may outlive every other static object.
        static SharedNames *names = new SharedNames;
        return *names;
    }

private:
    // Caps on the number of names and on the total storage; past either cap, names are no longer
    // shared.
    static constexpr size_t MaxNames = 4096;
    static constexpr size_t BlockUnits = 8 * 1024;
    static constexpr size_t MaxUnits = 16 * BlockUnits;
    std::mutex FLock;
    std::unordered_map<std::string, QString> FNames;
    std::vector<std::unique_ptr<char16_t[]>> FBlocks;
    // FFree is the next free unit of the newest block, FLeft the units left in it, and FStored the
    // units allocated in all blocks.
    char16_t *FFree = nullptr;
    size_t FLeft = 0, FStored = 0;
};

// A per-thread cache in front of the shared table.
struct NameCacheSlot {
    // A length of -1 marks a slot that has never been filled, since no name has that length.
    qsizetype len = -1;
    char key[SharedNames::MaxNameBytes];
    QString value;
};

// Empty names and names over 32 bytes are decoded directly. Others go through a 128-slot
// per-thread cache chosen by a 32-bit FNV-1a hash of the bytes, its high bits folded into the low
// ones. On a hit, the cached string is returned with no lock taken.
QString fieldName(QByteArrayView bytes)
{
    const qsizetype n = bytes.size();
    if (n == 0 || n > SharedNames::MaxNameBytes)
        return utf8Decode(bytes);
    static thread_local NameCacheSlot cache[128];
    const char *b = bytes.data();
    unsigned h = 2166136261u;
    for (qsizetype i = 0; i < n; ++i)
        h = (h ^ (unsigned char)b[i]) * 16777619u;
    NameCacheSlot &slot = cache[(h ^ (h >> 15)) & 127];
    // The bytes are compared in full because different names can land in the same slot; a
    // colliding name overwrites the slot.
    if (slot.len == n) {
        qsizetype i = 0;
        while (i < n && slot.key[i] == b[i])
            ++i;
        if (i == n)
            return slot.value;
    }
    // When the shared table is full the name is decoded as an ordinary string, and the cache keeps
    // that string too.
    QString s = SharedNames::instance().get(bytes);
    if (s.isNull())
        s = utf8Decode(bytes);
    std::memcpy(slot.key, b, size_t(n));
    slot.len = n;
    slot.value = s;
    return s;
}
}  // namespace

// Reads "RE=n;" and then n entries of "name:element". The up-front reservation is capped at 64
// fields, so a huge count in the text does not allocate before fields are really read. A count of
// 0 or less reads no fields. For example, "RE=1;Id:I=5;" gives the field Id holding the integer 5.
void TRdRecord::readFields(QByteArrayView text, qsizetype &p)
{
    qint64 n;
    if (!parseCount(readPlain(text, p, "RE", 2), n))
        throw ERdInfo(QStringLiteral("TRdRecord.from_Code: Field Count missing."));
    if (n > 0)
        FFields.reserve(size_t(std::min<qint64>(n, 64)));
    const char *d = text.data();
    const qsizetype size = text.size();
    for (qint64 i = 0; i < n; ++i) {
        // Names are short: a plain scan for the ":", the library call after.
        qsizetype q = p;
        // Looks at most 32 bytes ahead for the ":".
        while (q < size && q - p < 32 && d[q] != ':')
            ++q;
        // A longer name is found with memchr over the rest of the text; a name can hold any byte
        // except ":".
        if (q >= size || d[q] != ':') {
            const void *c = q < size ? std::memchr(d + q, ':', size_t(size - q)) : nullptr;
            if (!c)
                throw ERdInfo(QStringLiteral("END-MARK missing."));
            q = static_cast<const char *>(c) - d;
        }
        QString name = fieldName(QByteArrayView(d + p, q - p));
        p = q + 1;
        // The element starts right after the ":", and ObjectFromCode moves p past it.
        putParsed(std::move(name), ObjectFromCode(text, p));
    }
}

// Refuses a record that already has fields. DepthGuard limits the nesting per thread. Parsing runs
// on a local position, so on failure pos is unchanged and every field read so far is removed.
void TRdRecord::from_Code(QByteArrayView text, qsizetype &pos)
{
    if (FieldCount() > 0)
        throw ERdInfo(QStringLiteral("Can not merge Record data. TRdRecord object is already in use."));
    DepthGuard depth;
    qsizetype p = pos;
    try {
        readFields(text, p);
    } catch (...) {
        Clear();
        throw;
    }
    pos = p;
}

void TRdRecord::writeFields(TRdCodeBuffer &out) const
{
    // 24 bytes hold "RE=", up to 20 digits and ";"; the unused part is given back. Three fields
    // write "RE=3;", which is 5 bytes, so 19 are returned.
    char *d = out.reserve(3 + 20 + 1);
    d[0] = 'R';
    d[1] = 'E';
    d[2] = '=';
    char *e = putDecimal(d + 3, quint64(FFields.size()));
    *e++ = ';';
    out.unreserve(24 - (e - d));
    for (size_t i = 0; i < FFields.size(); ++i) {
        const QString &name = FFields[i].name;
        const qsizetype n = name.size();
        // One UTF-16 unit needs at most 3 bytes of UTF-8 (a surrogate pair is 2 units for 4
        // bytes), so 3n+1 bytes hold any name and the ":". Names longer than 256 units are
        // appended without this reservation.
        if (n <= 256) {
            // Room for the longest UTF-8 of the name and the ":".
            char *b = out.reserve(3 * n + 1);
            char *f = utf8Write(b, reinterpret_cast<const char16_t *>(name.constData()), n);
            *f++ = ':';
            out.unreserve(3 * n + 1 - (f - b));
        } else {
            appendUtf8(out, name);
            out.append(':');
        }
        // A writer's error is rethrown with "fld#" and the field's position in front.
        try {
            writeElement(out, FFields[i].obj.get());
        } catch (const ERdError &e) {
            wrapWriteError("fld#", int(i), e);
        }
    }
}

void TRdRecord::to_Code(TRdCodeBuffer &out) const { writeFields(out); }

// ---------------------------------------------------------------------------
// Function call

void TRdFunctionInfo::CopyFrom(const TRdValueObject &source)
{
    // The record part is copied by TRdRecord::CopyFrom, with its rules, before the name is taken;
    // a failing field copy leaves the name as it was.
    auto *f = dynamic_cast<const TRdFunctionInfo *>(&source);
    if (!f)
        TRdValueObject::CopyFrom(source);
    TRdRecord::CopyFrom(source);
    FFunctionName = f->FFunctionName;
}

// The copy keeps the function name.
TRdObjectPtr TRdFunctionInfo::copyOf() const
{
    auto c = std::make_unique<TRdFunctionInfo>(FFunctionName);
    c->copyFieldsFrom(*this);
    return c;
}

// Only the fields are removed; the function name stays.
void TRdFunctionInfo::Clear()
{
    TRdRecord::Clear();
}

// Reads "FC=name;" and then the record part "RE=...". The name is decoded before anything changes,
// so a bad FC element leaves the object untouched. It is stored only once every field has been
// read; on a failure the fields are removed and the old name stays.
void TRdFunctionInfo::from_Code(QByteArrayView text, qsizetype &pos)
{
    if (FieldCount() > 0)
        throw ERdInfo(QStringLiteral("Can not merge Function Calls. TRdFunctionInfo is already in use."));
    DepthGuard depth;
    qsizetype p = pos;
    QString name = utf8Decode(readPlain(text, p, "FC"));
    try {
        readFields(text, p);
    } catch (...) {
        TRdRecord::Clear();
        throw;
    }
    FFunctionName = name;
    pos = p;
}

// Writes "FC=" and the raw UTF-8 name ending in ";", then the record part.
void TRdFunctionInfo::to_Code(TRdCodeBuffer &out) const
{
    out.append("FC=", 3);
    appendUtf8(out, FFunctionName);
    out.append(';');
    writeFields(out);
}

// ---------------------------------------------------------------------------
// Information store

TRdInfo::~TRdInfo() { Clear(); }

// Named objects are keyed by the upper-cased name, so lookups ignore ASCII case; an entry holds
// either a value object or a foreign pointer.
TRdObject *TRdInfo::Obj(const QString &name) const
{
    if (!ObjList)
        return nullptr;
    auto it = ObjList->constFind(TRdNameIndex::upper(name));
    return it == ObjList->cend() ? nullptr : it->rd;
}

void *TRdInfo::ForeignObj(const QString &name) const
{
    if (!ObjList)
        return nullptr;
    auto it = ObjList->constFind(TRdNameIndex::upper(name));
    return it == ObjList->cend() ? nullptr : it->foreign;
}

// A null obj removes the entry without calling Kill on what it held. Storing over an entry kills a
// different value object held there and drops any foreign pointer; storing the same object again
// keeps it.
void TRdInfo::setObj(const QString &name, TRdObject *obj)
{
    QString key = TRdNameIndex::upper(name);
    if (!obj) {
        if (ObjList)
            ObjList->remove(key);
        return;
    }
    if (!ObjList)
        ObjList = std::make_unique<QMap<QString, Entry>>();
    Entry &e = (*ObjList)[key];
    if (e.rd && e.rd != obj)
        e.rd->Kill();
    e.rd = obj;
    e.foreign = nullptr;
}

// A null pointer removes the entry. Storing kills a value object held under that name. Foreign
// pointers are only held: neither removal nor Clear frees them.
void TRdInfo::setForeignObj(const QString &name, void *obj)
{
    QString key = TRdNameIndex::upper(name);
    if (!obj) {
        if (ObjList)
            ObjList->remove(key);
        return;
    }
    if (!ObjList)
        ObjList = std::make_unique<QMap<QString, Entry>>();
    Entry &e = (*ObjList)[key];
    if (e.rd)
        e.rd->Kill();
    e.rd = nullptr;
    e.foreign = obj;
}

// Fields plus named objects.
int TRdInfo::Count() const { return FieldCount() + (ObjList ? int(ObjList->size()) : 0); }

// The list is moved out before the Kill calls, so the store already holds no named objects while
// they run, and nothing they do to it can disturb the loop.
void TRdInfo::Clear()
{
    TRdRecord::Clear();
    if (!ObjList)
        return;
    auto list = std::move(ObjList);
    for (auto it = list->begin(); it != list->end(); ++it)  // ascending keys
        if (it->rd)
            it->rd->Kill();
}

// Only the fields are copied; named objects and foreign pointers stay with the original.
TRdObjectPtr TRdInfo::copyOf() const
{
    auto c = std::make_unique<TRdInfo>();
    c->copyFieldsFrom(*this);
    return c;
}

// ---------------------------------------------------------------------------
// Indexed access

bool TRdAbsArray::isNull(int index) const { return slotIsNull(ArraySlot{mut(this), index}); }
// setNull(index, false) does nothing; true empties the element, and clearing the last element
// shortens the array.
void TRdAbsArray::setNull(int index, bool v)
{
    if (v)
        SetObject(index, nullptr, true);
}
TRdValueTypes TRdAbsArray::GetValueType(int index) const { return slotType(ArraySlot{mut(this), index}); }
QVariant TRdAbsArray::Value(int index) const { return readVariant(ArraySlot{mut(this), index}); }
void TRdAbsArray::setValue(int index, const QVariant &v)
{
    writeVariant(ArraySlot{this, index}, v, [&](TRdValue *x) { x->setValue(v); });
}
// An index out of range and an empty element both give "X=;".
QByteArray TRdAbsArray::GetCode(int index) const
{
    TRdValueObject *o = GetObject(index);
    return o ? o->toCode() : QByteArray("X=;");
}
TRdMemoryStream *TRdAbsArray::asByteStream(int index) { return readStream(ArraySlot{this, index}); }
// The array adopts v: the caller gives up ownership.
void TRdAbsArray::setAsObject(int index, TRdValueObject *v) { SetObject(index, v, false); }

// The new empty container is adopted at that index and the returned pointer is borrowed; if the
// element holds a container, SetObject throws and the unique_ptr frees it.
TRdArray *TRdAbsArray::NewArray(int index)
{
    auto c = std::make_unique<TRdArray>();
    SetObject(index, c.get(), false);
    return c.release();
}
TRdRecord *TRdAbsArray::NewRecord(int index)
{
    auto c = std::make_unique<TRdRecord>();
    SetObject(index, c.get(), false);
    return c.release();
}
TRdFunctionInfo *TRdAbsArray::NewFunction(int index, const QString &funcName)
{
    auto c = std::make_unique<TRdFunctionInfo>(funcName);
    SetObject(index, c.get(), false);
    return c.release();
}

TRdArray::TRdArray() = default;
TRdArray::~TRdArray() = default;

// Any index out of range gives null.
TRdValueObject *TRdArray::GetObject(int index) const
{
    return index >= 0 && size_t(index) < FValues.size() ? FValues[size_t(index)].get() : nullptr;
}

// A negative index throws. Past the end, a null object changes nothing; any other object grows the
// array, with empty elements in between. For example, SetObject(5, x) on 2 elements gives 6, with
// elements 2 to 4 empty. The copy is made before the resize, so a failing copy leaves the array as
// it was.
void TRdArray::SetObject(int index, TRdValueObject *obj, bool asCopy)
{
    if (index < 0)
        throw ERdInfo(QStringLiteral("TRdArray.SetObject: index lower than 0 (zero) not allowed."));
    if (size_t(index) >= FValues.size()) {
        if (!obj)
            return;
        TRdObjectPtr n = asCopy ? obj->copyOf() : TRdObjectPtr(obj);
        FValues.resize(size_t(index) + 1);
        FValues[size_t(index)] = std::move(n);
        return;
    }
    // Emptying the last element removes it, but only that one: emptying element 5 of the example
    // above gives 5 elements, and element 4 stays empty.
    if (!obj) {
        // The message is never used: a null object never reaches the throw in storeInSlot.
        storeInSlot(FValues[size_t(index)], nullptr, asCopy, [](const QString &) { return QString(); });
        if (size_t(index) == FValues.size() - 1)
            FValues.pop_back();
        return;
    }
    storeInSlot(FValues[size_t(index)], obj, asCopy, [&](const QString &c) {
        QString i = QString::number(index);
        return QStringLiteral("Value of type ") + c + QStringLiteral(" allready assigned at index ") + i +
               QStringLiteral(".\r\nSet [") + i + QStringLiteral("] to NULL before assigning a different object.");
    });
}

void TRdArray::Clear() { FValues.clear(); }

// A source that is not an array goes to the base class. An array with elements refuses. A copy
// failing partway removes every element.
void TRdArray::CopyFrom(const TRdValueObject &source)
{
    auto *a = dynamic_cast<const TRdArray *>(&source);
    if (!a)
        TRdValueObject::CopyFrom(source);
    if (!FValues.empty())
        throw ERdInfo(QStringLiteral("Can not merge Arrays. Data already assigned to this Array."));
    try {
        FValues.reserve(a->FValues.size());
        for (const auto &o : a->FValues)
            FValues.push_back(o ? o->copyOf() : nullptr);
    } catch (...) {
        FValues.clear();
        throw;
    }
}

// Deep copy through CopyFrom into a new, empty array.
TRdObjectPtr TRdArray::copyOf() const
{
    auto c = std::make_unique<TRdArray>();
    c->CopyFrom(*this);
    return c;
}

void TRdArray::appendParsed(TRdObjectPtr obj) { FValues.push_back(std::move(obj)); }

// The elements' display forms, joined with no separator: elements 1, "a" and 2 give "1a2". Empty
// elements and kinds with no display form add nothing.
QString TRdArray::GetAsString() const
{
    QString s;
    for (const auto &o : FValues)
        s += displayForm(o.get()).value_or(QString());
    return s;
}

namespace {
// Elements of the arrays being read wait on one per-thread stack; an array
// then takes its slots in one allocation of the exact size, and a large
// array does not ask the heap for a big block in the middle of many small
// ones.
thread_local std::vector<TRdObjectPtr> arrayReadStack;
// Once the outermost array is read, a stack with capacity above this is freed.
constexpr size_t ArrayReadStackKeep = 16 * 1024;
}  // namespace

// Nested arrays push onto the same stack above their own mark, and each takes its elements back
// down to its mark before the outer one continues. With "AR=2;I=1;AR=1;I=2;" the outer array
// pushes 1, the inner one (mark 1) pushes 2, takes it and cuts the stack back to 1, and then the
// outer array pushes the inner one and takes both.
void TRdArray::from_Code(QByteArrayView text, qsizetype &pos)
{
    if (!FValues.empty())
        throw ERdInfo(QStringLiteral("Can not merge Arrays. TRdArray is already in use."));
    DepthGuard depth;
    qsizetype p = pos;
    std::vector<TRdObjectPtr> &stack = arrayReadStack;
    const size_t mark = stack.size();
    try {
        qint64 n;
        if (!parseCount(readPlain(text, p, "AR", 2), n))
            throw ERdInfo(QStringLiteral("TRdArray.from_Code: Field Count missing."));
        for (qint64 i = 0; i < n; ++i)
            stack.push_back(ObjectFromCode(text, p));
        FValues.reserve(stack.size() - mark);
        for (size_t i = mark; i < stack.size(); ++i)
            FValues.push_back(std::move(stack[i]));
        stack.resize(mark);
    } catch (...) {
        stack.resize(mark);
        FValues.clear();
        throw;
    }
    // mark 0 means this was the outermost array read on this thread.
    if (mark == 0 && stack.capacity() > ArrayReadStackKeep)
        std::vector<TRdObjectPtr>().swap(stack);
    pos = p;
}

// "AR=n;" followed by n elements, empty ones as "X=;".
void TRdArray::to_Code(TRdCodeBuffer &out) const
{
    out.append("AR=", 3);
    out.appendInt(qint64(FValues.size()));
    out.append(';');
    for (size_t i = 0; i < FValues.size(); ++i) {
        try {
            writeElement(out, FValues[i].get());
        } catch (const ERdError &e) {
            wrapWriteError("idx#", int(i), e);
        }
    }
}

// ---------------------------------------------------------------------------
// Data row and dataset

namespace {
// Thrown by the operations a row view does not support.
[[noreturn]] void notForRow(const char *op)
{
    throw ERdInfo(QLatin1String(op) + QStringLiteral(" method not available for TRdDataRow"));
}
}  // namespace

TRdDataRow::TRdDataRow() = default;
TRdDataRow::~TRdDataRow() = default;

// Reads from the current row. An unknown name, a current row out of range and a row with no array
// all give null.
TRdValueObject *TRdDataRow::GetObject(const QString &name) const
{
    int i = FNames.indexOf(name);
    if (i < 0 || FRow < 0 || size_t(FRow) >= FData.size() || !FData[size_t(FRow)])
        return nullptr;
    return FData[size_t(FRow)]->GetObject(i);
}

// A new column is added with type ft_Unknown, size 0 and not required, keeping FTypes, FSizes and
// FRequired the same length as the name list. A known name returns its existing index.
int TRdDataRow::defineField(const QString &name)
{
    int i = FNames.indexOf(name);
    if (i >= 0)
        return i;
    FTypes.push_back(ft_Unknown);
    FSizes.push_back(0);
    FRequired.push_back(false);
    return FNames.add(name);
}

// Writing defines an unknown column, pads the rows with empty ones up to the current row, and
// creates that row's array on first use; the array grows to the column's index. With 2 rows and
// row 4 current, rows 2 and 3 stay empty and row 4 is created.
void TRdDataRow::SetObject(const QString &name, TRdValueObject *obj, bool asCopy)
{
    if (name.isEmpty())
        throw ERdInfo(QStringLiteral(
            "TRdDataSet.SetObject: Fields without a name not allowed. Set Field Data by using a Field Name."));
    if (FRow < 0)
        throw ERdInfo(QStringLiteral("TRdDataSet.SetObject: Row index beyond Bof."));
    int i = defineField(name);
    while (FData.size() <= size_t(FRow))
        FData.push_back(nullptr);
    auto &row = FData[size_t(FRow)];
    if (!row)
        row = std::make_unique<TRdArray>();
    row->SetObject(i, obj, asCopy);
}

void TRdDataRow::Clear() { notForRow("Clear"); }

// Drops columns and rows and moves back to row 0.
void TRdDataRow::clearData()
{
    FNames.clear();
    FTypes.clear();
    FSizes.clear();
    FRequired.clear();
    FData.clear();
    FRow = 0;
}

// An index out of range gives an empty name.
QString TRdDataRow::FieldName(int index) const
{
    return index >= 0 && index < FNames.count() ? FNames.name(index) : QString();
}

// An unknown name gives ft_Unknown.
TRdFieldTypes TRdDataRow::FieldType(const QString &name) const
{
    int i = FNames.indexOf(name);
    return i < 0 ? ft_Unknown : FTypes[size_t(i)];
}

// An empty name throws; an unknown name defines the column first.
void TRdDataRow::setFieldType(const QString &name, TRdFieldTypes t)
{
    if (name.isEmpty())
        throw ERdInfo(QStringLiteral("Can not set field type without field name."));
    FTypes[size_t(defineField(name))] = t;
}

// An unknown name gives 0.
int TRdDataRow::FieldSize(const QString &name) const
{
    int i = FNames.indexOf(name);
    return i < 0 ? 0 : FSizes[size_t(i)];
}

// An empty name throws; an unknown name defines the column first.
void TRdDataRow::setFieldSize(const QString &name, int size)
{
    if (name.isEmpty())
        throw ERdInfo(QStringLiteral("Can not set field size without field name."));
    FSizes[size_t(defineField(name))] = size;
}

// An unknown name gives false.
bool TRdDataRow::FieldRequired(const QString &name) const
{
    int i = FNames.indexOf(name);
    return i < 0 ? false : FRequired[size_t(i)];
}

// An empty name throws; an unknown name defines the column first.
void TRdDataRow::setFieldRequired(const QString &name, bool required)
{
    if (name.isEmpty())
        throw ERdInfo(QStringLiteral("Can not set required property for field without a field name."));
    FRequired[size_t(defineField(name))] = required;
}

// The row view does not take part in type checks, copies or coding; each of these throws.
TRdValueTypes TRdDataRow::GetType() const { notForRow("GetType"); }
bool TRdDataRow::TypeCheck(TRdValueTypes) const { notForRow("TypeCheck"); }
void TRdDataRow::CopyFrom(const TRdValueObject &) { notForRow("CopyFrom"); }
TRdObjectPtr TRdDataRow::copyOf() const { notForRow("copyOf"); }
void TRdDataRow::from_Code(QByteArrayView, qsizetype &) { notForRow("from_Code"); }
void TRdDataRow::from_XMLrpc(QByteArrayView, qsizetype &) { notForRow("from_XMLrpc"); }
void TRdDataRow::from_JSON(QByteArrayView, qsizetype &) { notForRow("from_JSON"); }
void TRdDataRow::to_Code(TRdCodeBuffer &) const { notForRow("to_Code"); }
void TRdDataRow::to_XMLRPC(TRdCodeBuffer &) const { notForRow("to_XMLRPC"); }
void TRdDataRow::to_JSON(TRdCodeBuffer &) const { notForRow("to_JSON"); }

TRdDataSet::TRdDataSet() = default;
TRdDataSet::~TRdDataSet() = default;

void TRdDataSet::First() { FRow = 0; }
// An empty dataset stays at row 0.
void TRdDataSet::Last() { FRow = FData.empty() ? 0 : int(FData.size()) - 1; }
// Stops one past the last row, where Eof is true.
void TRdDataSet::Next()
{
    if (FRow < RowCount())
        ++FRow;
}
// An empty dataset is always at Eof, even at row -1.
bool TRdDataSet::Eof() const { return FData.empty() || FRow >= RowCount(); }

// Row -1, before the first row, is allowed; there is no upper bound. setRow(10) on 3 rows is Eof,
// and a later SetObject pads the rows up to row 10.
void TRdDataSet::setRow(int row)
{
    if (row < -1)
        throw ERdInfo(QStringLiteral("Can not move to a Row beyond Bof, index out of bounds."));
    FRow = row;
}

// A negative row counts as 0. Up to the end, an empty row is inserted at the current position and
// the later rows move down; past the end, the rows grow with empty ones up to the current row.
// Either way the new row is the current one.
void TRdDataSet::Insert()
{
    if (FRow < 0)
        FRow = 0;
    if (size_t(FRow) <= FData.size())
        FData.insert(FData.begin() + FRow, nullptr);
    else
        FData.resize(size_t(FRow) + 1);
}

// The new empty row at the end becomes the current row.
void TRdDataSet::Append()
{
    FRow = RowCount();
    Insert();
}

// Only an existing row can be deleted. When the last row goes, the current row moves back:
// deleting row 2 of 3 leaves 2 rows with row 1 current. Deleting the only row leaves row 0, which
// is Eof.
void TRdDataSet::Delete()
{
    if (FRow < 0)
        throw ERdInfo(QStringLiteral("Can not delete a row before first row."));
    if (FRow >= RowCount())
        throw ERdInfo(QStringLiteral("Can not delete a row after last row."));
    FData.erase(FData.begin() + FRow);
    if (FRow >= RowCount() && FRow > 0)
        --FRow;
}

// A current row out of range and a row with no array both give null.
TRdArray *TRdDataSet::RowData() const
{
    return FRow >= 0 && FRow < RowCount() ? FData[size_t(FRow)].get() : nullptr;
}

// Stores a deep copy of data, or an empty row for null; giving the row's own array back does
// nothing. The current row must exist.
void TRdDataSet::setRowData(const TRdArray *data)
{
    if (FRow < 0 || FRow >= RowCount())
        throw ERdInfo(QStringLiteral("Can not assign RowData to non-existing Row."));
    if (data == FData[size_t(FRow)].get())
        return;
    FData[size_t(FRow)] = data ? rdCopy(*data) : nullptr;
}

// Each setter defines the field when it is unknown and overwrites the property of a known one; an
// empty name throws at the first setter.
void TRdDataSet::AddField(const QString &name, TRdFieldTypes type, int size, bool required)
{
    setFieldType(name, type);
    setFieldSize(name, size);
    setFieldRequired(name, required);
}

// No empty-name check; the field is defined once and all three properties are set.
void TRdDataSet::putParsedField(const QString &name, TRdFieldTypes type, int size, bool required)
{
    int f = defineField(name);
    FTypes[size_t(f)] = type;
    FSizes[size_t(f)] = size;
    FRequired[size_t(f)] = required;
}

// The data must be exactly one dataset; trailing bytes throw after everything read has been
// removed.
void TRdDataSet::FromCode(QByteArrayView data)
{
    qsizetype p = 0;
    from_Code(data, p);
    if (p != data.size()) {
        clearData();
        throw ERdInfo(QStringLiteral("String contains more data than expected."));
    }
}

void TRdDataSet::Clear() { clearData(); }

// A source that is not a dataset goes to the base class, and a dataset that already has data
// refuses. Columns are copied with their properties and rows as deep copies, empty rows kept; the
// current row is not changed. A failure partway removes everything.
void TRdDataSet::CopyFrom(const TRdValueObject &source)
{
    auto *d = dynamic_cast<const TRdDataSet *>(&source);
    if (!d)
        TRdValueObject::CopyFrom(source);
    if (!isEmptyDataSet())
        throw ERdInfo(QStringLiteral("Can not merge DataSets. This DataSet already has data assigned."));
    try {
        for (int i = 0; i < d->FieldCount(); ++i) {
            FNames.add(d->FNames.name(i));
            FTypes.push_back(d->FTypes[size_t(i)]);
            FSizes.push_back(d->FSizes[size_t(i)]);
            FRequired.push_back(d->FRequired[size_t(i)]);
        }
        for (const auto &row : d->FData)
            FData.push_back(row ? rdCopy(*row) : nullptr);
    } catch (...) {
        clearData();
        throw;
    }
}

TRdObjectPtr TRdDataSet::copyOf() const
{
    auto c = std::make_unique<TRdDataSet>();
    c->CopyFrom(*this);
    return c;
}

namespace {
// Text from p up to the separator (consumed); none: the given message.
QByteArrayView takeUpTo(QByteArrayView text, qsizetype &p, char sep, const char *missing)
{
    // Returns the text up to sep and moves p past sep. With no sep in the rest of the text, or p
    // at the end, it throws the given message.
    const char *b = text.data() + p;
    const void *e = p < text.size() ? std::memchr(b, sep, size_t(text.size() - p)) : nullptr;
    if (!e)
        throw ERdInfo(QLatin1String(missing));
    qsizetype len = static_cast<const char *>(e) - b;
    p += len + 1;
    return QByteArrayView(b, len);
}
}  // namespace

// Reads "DS=n;", then n column entries "name:code,size,flag;", then "ROWS=m;" and m elements, each
// an array or a null element. Parsing runs on a local position; any failure removes every column
// and row read so far and leaves pos unchanged.
void TRdDataSet::from_Code(QByteArrayView text, qsizetype &pos)
{
    if (!isEmptyDataSet())
        throw ERdInfo(QStringLiteral("Can not merge DataSet data. TRdDataSet object is already in use."));
    DepthGuard depth;
    qsizetype p = pos;
    try {
        qint64 n;
        if (!parseCount(readPlain(text, p, "DS"), n))
            throw ERdInfo(QStringLiteral("TRdDataSet.from_Code: Field Count missing."));
        for (qint64 i = 0; i < n; ++i) {
            QString name = utf8Decode(takeUpTo(text, p, ':', "END-MARK missing."));
            QByteArrayView code = takeUpTo(text, p, ',', "MID-MARK missing.");
            QByteArrayView size = takeUpTo(text, p, ',', "MID-MARK missing.");
            QByteArrayView flag = takeUpTo(text, p, ';', "END-MARK missing.");
            int type = fieldTypeFromCode(code);
            if (type < 0)
                throw ERdInfo(QStringLiteral("Unknown Field Type specifier \"") + latin1(code) + QStringLiteral("\"."));
            qint32 sz = parseInteger(size);
            // A column is required only when the flag is the single letter T or t; any other flag
            // means not required. A name given twice becomes one column, and the later entry's
            // properties win.
            putParsedField(name, TRdFieldTypes(type), sz, flag.size() == 1 && (flag[0] == 'T' || flag[0] == 't'));
        }
        qint64 rows;
        if (!parseCount(readPlain(text, p, "ROWS"), rows))
            throw ERdInfo(QStringLiteral("TRdDataSet.from_Code: Row Count missing."));
        for (qint64 r = 0; r < rows; ++r) {
            qsizetype at = p;
            // "X=;" gives an empty row. Any other element that is not an array throws with the row
            // number and the element's 1-based byte position.
            TRdObjectPtr row = ObjectFromCode(text, p);
            if (row && !dynamic_cast<TRdArray *>(row.get()))
                throw ERdInfo(QStringLiteral("TRdDataSet.from_Code: Row ") + QString::number(r) +
                              QStringLiteral(" at ") + QString::number(at + 1) + QStringLiteral(" is not an array."));
            // The element is known here to be an array or null.
            FData.push_back(std::unique_ptr<TRdArray>(static_cast<TRdArray *>(row.release())));
        }
    } catch (...) {
        clearData();
        throw;
    }
    // After a read, the first row is current.
    FRow = 0;
    pos = p;
}

// Writes the same layout that from_Code reads, with the flag as ",T;" or ",F;" and empty rows as
// "X=;".
void TRdDataSet::to_Code(TRdCodeBuffer &out) const
{
    out.append("DS=", 3);
    out.appendInt(FieldCount());
    out.append(';');
    for (int i = 0; i < FieldCount(); ++i) {
        appendUtf8(out, FNames.name(i));
        out.append(':');
        out.append(fieldTypeCode(FTypes[size_t(i)]));
        out.append(',');
        out.appendInt(FSizes[size_t(i)]);
        out.append(FRequired[size_t(i)] ? ",T;" : ",F;");
    }
    out.append("ROWS=", 5);
    out.appendInt(qint64(FData.size()));
    out.append(';');
    for (size_t r = 0; r < FData.size(); ++r) {
        try {
            writeElement(out, FData[r].get());
        } catch (const ERdError &e) {
            wrapWriteError("row#", int(r), e);
        }
    }
}

// JSON goes to the base value-object versions, not to the row view's, which throw.
void TRdDataSet::from_JSON(QByteArrayView text, qsizetype &pos) { TRdValueObject::from_JSON(text, pos); }
void TRdDataSet::to_JSON(TRdCodeBuffer &out) const { TRdValueObject::to_JSON(out); }

// ---------------------------------------------------------------------------
// Factory and element dispatch

TRdObjectPtr ObjectFromType(int type)
{
    // rd_Null gives no object and rd_Variant gives an empty TRdValue holder; any other unknown
    // type throws.
    switch (type) {
    case rd_Null: return nullptr;
    case rd_Variable: return std::make_unique<TRdVariableName>();
    case rd_Function: return std::make_unique<TRdFunctionInfo>();
    case rd_Exception: return std::make_unique<TRdExceptionValue>();
    case rd_Array: return std::make_unique<TRdArray>();
    case rd_Record: return std::make_unique<TRdRecord>();
    case rd_DataSet: return std::make_unique<TRdDataSet>();
    case rd_Text: return std::make_unique<TRdTextValue>();
    case rd_String: return std::make_unique<TRdStringValue>();
    case rd_WideString: return std::make_unique<TRdWideStringValue>();
    case rd_Boolean: return std::make_unique<TRdBooleanValue>();
    case rd_Integer: return std::make_unique<TRdIntegerValue>();
    case rd_Cardinal: return std::make_unique<TRdCardinalValue>();
    case rd_LargeInt: return std::make_unique<TRdLargeIntValue>();
    case rd_Float: return std::make_unique<TRdFloatValue>();
    case rd_Currency: return std::make_unique<TRdCurrencyValue>();
    case rd_DateTime: return std::make_unique<TRdDateTimeValue>();
    case rd_ByteStream: return std::make_unique<TRdByteStream>();
    case rd_OID: return std::make_unique<TRdOIDValue>();
    case rd_ByteArray: return std::make_unique<TRdByteArray>();
    case rd_Variant: return std::make_unique<TRdValue>();
    default:
        throw ERdInfo(QStringLiteral("Unsupported object type in function ObjectFromType."));
    }
}

// Finds the tag before the "=". One- and two-letter tags are tested directly, and longer ones
// through memchr; those are not in tagType, so they throw as unknown. A leading "=" gives an empty
// tag, which is also unknown. For example, "I=42;" at 0 gives tag "I", with the value starting at
// 2.
TRdObjectPtr ObjectFromCode(QByteArrayView text, qsizetype &pos)
{
    if (pos < 0)
        throw ERdInfo(QStringLiteral("Starting position < 0 !?"));
    const char *d = text.data();
    const qsizetype n = text.size();
    // Tags have one or two letters: look for the "=" right behind them first.
    qsizetype tl;
    if (pos + 1 < n && d[pos] != '=' && d[pos + 1] == '=') {
        tl = 1;
    } else if (pos + 2 < n && d[pos] != '=' && d[pos + 1] != '=' && d[pos + 2] == '=') {
        tl = 2;
    } else {
        const void *eq = pos < n ? std::memchr(d + pos, '=', size_t(n - pos)) : nullptr;
        if (!eq)
            throw ERdInfo(QStringLiteral("Object type specifier not found."));
        tl = static_cast<const char *>(eq) - (d + pos);
    }
    QByteArrayView tag(d + pos, tl);
    int type = tagType(tag);
    if (type < 0)
        throw ERdInfo(QStringLiteral("Unknown object type specifier at ") + QString::number(pos + 1) +
                      QStringLiteral(": ") + latin1(tag));
    // The tag and its "=" are in place: the commonest kinds read their value
    // here directly, the rest through their own reader.
    const qsizetype start = pos + tl + 1;
    // The inline cases move pos only once their value is complete; any other kind is read by its
    // own from_Code, which moves pos itself.
    qsizetype p = pos;
    switch (type) {
    // The null element's value is skipped: "X=;" moves pos by 3 and gives no object.
    case rd_Null:
        plainValue(text, start, p);
        pos = p;
        return nullptr;
    case rd_Integer: {
        // "I=42;" gives 42 and moves pos to 5.
        const qint32 v = parseInteger(plainValue(text, start, p));
        pos = p;
        return std::make_unique<TRdIntegerValue>(v);
    }
    case rd_Text: {
        // countedContent reads the byte at start, so a tag and "=" at the very end of the text
        // must fail first.
        if (start >= n)
            failTypeInfo();
        const QByteArrayView v = countedContent(text, start, p);
        auto o = std::make_unique<TRdTextValue>();
        // Text content is decoded from UTF-8.
        o->FValue = utf8Decode(v);
        pos = p;
        return o;
    }
    case rd_String: {
        if (start >= n)
            failTypeInfo();
        const QByteArrayView v = countedContent(text, start, p);
        // String content keeps its raw bytes; only Text decodes them.
        auto o = std::make_unique<TRdStringValue>(v.toByteArray());
        pos = p;
        return o;
    }
    // These readers get the element's own start, and their readers check the tag and "=" again.
    default: {
        TRdObjectPtr obj = ObjectFromType(type);
        obj->from_Code(text, pos);
        return obj;
    }
    }
}
