/*
 * Declares the value tree that remote calls and portal messages carry: one scalar class per wire
 * type, plus containers that own their children through std::unique_ptr. The containers are a
 * single value, named records, indexed arrays and datasets of typed fields and rows. Every node
 * derives from TRdValueObject, which appends itself to a TRdCodeBuffer in the code format or in
 * XML-RPC and reads itself back from a byte view with a position cursor. Scalars share one
 * GetX/SetX conversion surface, so an integer can be read as a float or as text. The abstract
 * value, record and array bases build typed asX/setAsX accessors on top of their own
 * GetObject/SetObject. Value objects and small slot lists take memory from the rdpool free lists,
 * and the rdcode namespace holds the UTF-8, 8-bit, number and date helpers of the code format.
 */
#pragma once
// Typed value tree carried by every remote call and portal message, with its
// code-format and XML-RPC serialization.
//
// Ownership: a container owns what it holds (std::unique_ptr inside).
// SetObject(obj, asCopy=false) hands obj over; asCopy=true stores a deep copy
// and the caller keeps obj. A call that throws takes nothing over.
//
// Text kinds: Unicode text is QString; 8-bit strings (rd_String), byte arrays
// and byte streams are QByteArray, one byte per character, and stay bytes on
// the way through the code format.
#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include "rd/rdPool.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

// ---------------------------------------------------------------------------
// Enumerations (ordinals are fixed and used on the wire)

enum TRdValueTypes : uint8_t {
    // Null is the absence of an object rather than an object of its own: ObjectFromType builds
    // nothing for it, and a null field or array slot holds an empty pointer.
    rd_Null = 0,
    rd_Variable = 1,
    rd_Function = 2,
    rd_Exception = 3,
    rd_Array = 4,
    rd_Record = 5,
    rd_DataSet = 6,
    rd_Text = 7,
    rd_String = 8,
    rd_WideString = 9,
    rd_Boolean = 10,
    rd_Integer = 11,
    rd_Cardinal = 12,
    rd_LargeInt = 13,
    rd_Float = 14,
    rd_Currency = 15,
    rd_DateTime = 16,
    rd_ByteStream = 17,
    rd_OID = 18,
    rd_ByteArray = 19,
    // Not a class of its own: ObjectFromType answers it with an empty TRdValue that can later take
    // any object, and typeTag gives it no tag.
    rd_Variant = 20,
};

// Column types of dataset field definitions, kept per field in TRdDataRow::FTypes; fieldTypeCode
// and fieldTypeFromCode convert them to and from their code-format text.
enum TRdFieldTypes : uint8_t {
    ft_Unknown, ft_String, ft_Smallint, ft_Integer, ft_Word, ft_Boolean, ft_Float, ft_Currency,
    ft_BCD, ft_Date, ft_Time, ft_DateTime, ft_Bytes, ft_VarBytes, ft_AutoInc, ft_Blob, ft_Memo,
    ft_Graphic, ft_FmtMemo, ft_ParadoxOle, ft_DBaseOle, ft_TypedBinary, ft_Cursor, ft_FixedChar,
    ft_WideString, ft_Largeint, ft_ADT, ft_Array, ft_Reference, ft_DataSet, ft_OraBlob, ft_OraClob,
    ft_Variant, ft_Interface, ft_IDispatch, ft_Guid, ft_TimeStamp, ft_FMTBcd, ft_FixedWideChar,
    ft_WideMemo, ft_OraTimeStamp, ft_OraInterval, ft_LongWord, ft_Shortint, ft_Byte, ft_Extended,
    ft_Connection, ft_Params, ft_Stream, ft_TimeStampOffset, ft_Object, ft_Single,
};
// Number of TRdFieldTypes members, ft_Unknown (0) through ft_Single (51); a member appended to the
// enum needs this raised to match, and an ordinal read from outside input names a field type only
// when it is below this count.
constexpr int RdFieldTypeCount = 52;

// Names the two serializations a caller can pick: the code format of to_Code/from_Code and the
// XML-RPC of to_XMLRPC/from_XMLrpc.
enum TRdDataFormat : uint8_t { fmt_RD = 0, fmt_XMLRPC = 1 };

using RdByteArray = QByteArray;
// Date and time: days since 1899-12-30 00:00, fraction = time of day.
using TDateTime = double;

// Signed 64-bit fixed point, unit 1/10000 (1.5 is Units 15000).
struct TRdCurrency {
    qint64 Units = 0;
    // Takes units as they are, with no scaling: fromUnits(5) is 0.0005 and fromUnits(10000) is
    // 1.0.
    static TRdCurrency fromUnits(qint64 u) { return TRdCurrency{u}; }
    double toDouble() const { return double(Units) / 10000.0; }
    friend bool operator==(TRdCurrency a, TRdCurrency b) { return a.Units == b.Units; }
};
// Registers the type with Qt so a TRdCurrency can travel inside a QVariant, the form that Value,
// setValue, GetVariant and SetVariant exchange.
Q_DECLARE_METATYPE(TRdCurrency)

// ---------------------------------------------------------------------------
// Errors

// Base of the layer's errors; Message() is the exact text, ClassName() the
// kind as it appears inside wrapped writer messages.
class ERdError : public std::exception {
public:
    // what() reads FUtf8, so this constructor is where that byte text is filled alongside
    // FMessage.
    explicit ERdError(const QString &message);
    const QString &Message() const { return FMessage; }
    // The pointer lives inside this exception object and stays valid only as long as the object
    // does; copy the text if it must outlive the catch block.
    const char *what() const noexcept override { return FUtf8.constData(); }
    // Pure, so ERdError itself cannot be thrown. Catching it by reference still catches both
    // ERdInfo and EConvertError, and ClassName tells them apart.
    virtual const char *ClassName() const = 0;

private:
    QString FMessage;
    // Held as a member rather than built inside what(), since what() is const and noexcept and
    // must return a pointer that outlives the call.
    QByteArray FUtf8;
};

// Structure and format errors of the value layer.
class ERdInfo : public ERdError {
public:
    using ERdError::ERdError;
    const char *ClassName() const override { return "ERdInfo"; }
};

// Bad conversions, number and date texts that do not parse.
class EConvertError : public ERdError {
public:
    using ERdError::ERdError;
    // Raised by the rdcode parse functions (parseFloat, parseCurrency, parseDate, parseInteger,
    // parseInt64) on text they cannot read.
    const char *ClassName() const override { return "EConvertError"; }
};

// Most nesting levels a reader accepts from outside input.
constexpr int RdMaxNesting = 256;

// ---------------------------------------------------------------------------
// Output buffer of the writers: small appends fill fixed chunks, large byte
// contents are kept by reference (implicit sharing); assembled once.
class TRdCodeBuffer {
public:
    TRdCodeBuffer();
    ~TRdCodeBuffer();
    // Copying is deleted because FCur is a raw pointer into FBlock's storage; a member-wise copy
    // would leave the copy writing into the original's chunk.
    TRdCodeBuffer(const TRdCodeBuffer &) = delete;
    TRdCodeBuffer &operator=(const TRdCodeBuffer &) = delete;

    // Fast path for one byte: grow(1) runs only when the current chunk is full (FPos == FCap), so
    // the usual call is a store and an increment.
    void append(char c)
    {
        if (FPos == FCap)
            grow(1);
        FCur[FPos++] = c;
    }
    // Up to 16 bytes that fit in the current chunk are copied by hand; anything longer, or
    // anything that does not fit, goes to appendLarge. Writing 10 bytes with 4 free takes the
    // appendLarge path, and so does a 17-byte run with 1000 free.
    void append(const char *data, qsizetype len)
    {
        if (FCap - FPos >= len && len <= 16) {
            for (qsizetype i = 0; i < len; ++i)
                FCur[FPos + i] = data[i];
            FPos += len;
            return;
        }
        appendLarge(data, len);
    }
    // Both view overloads funnel into the pointer-and-length form, so they share its small/large
    // split.
    void append(QByteArrayView v) { append(v.data(), v.size()); }
    void append(const QByteArray &v) { append(v.constData(), v.size()); }
    // The length comes from char_traits, so the argument must be NUL-terminated and is cut at its
    // first zero byte; data that can hold zeros needs the pointer-and-length overload.
    void append(const char *literal) { append(literal, qsizetype(std::char_traits<char>::length(literal))); }
    // Large contents are referenced instead of copied.
    void appendShared(const QByteArray &bytes);
    void appendInt(qint64 v);
    void appendUInt(quint64 v);
    // Reserves len bytes and returns where to write them.
    char *reserve(qsizetype len)
    {
        if (FCap - FPos < len)
            grow(len);
        char *p = FCur + FPos;
        FPos += len;
        return p;
    }

    // Gives back the last n reserved bytes.
    void unreserve(qsizetype n) { FPos -= n; }

    qsizetype size() const;
    // Joins the sealed pieces and the current chunk into one array; being const, it leaves the
    // buffer as it was.
    QByteArray assemble() const;
    // Assembles into out, reusing its storage when it is large enough (a
    // writer that keeps one output buffer spares the allocation).
    void assembleInto(QByteArray &out) const;

private:
    void appendLarge(const char *data, qsizetype len);
    void grow(qsizetype need);
    void seal();
    // Finished pieces in output order, with FSealed totalling their bytes; the bytes of the chunk
    // still being filled sit in FBlock, counted by FPos.
    std::vector<QByteArray> FChunks;
    QByteArray FBlock;  // current chunk storage
    // Write pointer into FBlock's storage, with FPos as the offset and FCap as the chunk's
    // capacity; the inline appends keep FPos between 0 and FCap.
    char *FCur = nullptr;
    qsizetype FPos = 0, FCap = 0;
    qsizetype FSealed = 0;  // bytes in FChunks
};

// ---------------------------------------------------------------------------
// Small blocks (value objects, the slot lists of small containers) come from
// per-thread free lists of heap blocks (rdPool.h); a block may be released
// on any thread.
namespace rdpool {
// Stateless allocator for std::vector: storage comes from rdpool::allocate and returns through
// rdpool::release with the same byte count, n * sizeof(T), that was requested.
template <class T>
struct Allocator {
    using value_type = T;
    Allocator() = default;
    template <class U>
    Allocator(const Allocator<U> &) noexcept {}
    T *allocate(std::size_t n) { return static_cast<T *>(rdpool::allocate(n * sizeof(T))); }
    void deallocate(T *p, std::size_t n) noexcept { rdpool::release(p, n * sizeof(T)); }
    // All instances compare equal, so a vector may free storage that another instance allocated,
    // and a move between vectors can hand storage over without copying elements.
    template <class U>
    friend bool operator==(const Allocator &, const Allocator<U> &) { return true; }
};
}  // namespace rdpool

// ---------------------------------------------------------------------------
// Object roots

class TRdObject {
public:
    // Virtual, so deleting through any base pointer runs the most-derived destructor. By the
    // language rule for sized class deallocation, it also passes operator delete the size of the
    // most-derived object, which is the size operator new was asked for.
    virtual ~TRdObject();
    // Destroys the object; containers call it for what they own.
    virtual void Kill();

    // Values are small and a message read makes them by the thousand.
    static void *operator new(std::size_t size) { return rdpool::allocate(size); }
    // Paired with the operator new above; both are inherited, so every class derived from
    // TRdObject, TRdMemoryStream included, gets its heap blocks from rdpool when created with new.
    static void operator delete(void *p, std::size_t size) noexcept { rdpool::release(p, size); }
};

// Owned, seekable in-memory byte stream behind rd_ByteStream.
class TRdMemoryStream : public TRdObject {
public:
    TRdMemoryStream() = default;
    explicit TRdMemoryStream(const QByteArray &data) : FData(data) {}
    const QByteArray &Data() const { return FData; }
    // Replacing the data also rewinds to 0, so a Read right after SetData starts at the first
    // byte.
    void SetData(const QByteArray &data) { FData = data; FPosition = 0; }
    qint64 Size() const { return FData.size(); }
    qint64 Position() const { return FPosition; }
    // Only negative positions are clamped: SetPosition(-5) gives 0, while SetPosition(100) on 10
    // bytes stays 100.
    void SetPosition(qint64 p) { FPosition = p < 0 ? 0 : p; }
    qint64 Read(char *dst, qint64 len);
    QByteArray Read(qint64 len);
    void Write(const char *src, qint64 len);
    void Write(const QByteArray &bytes) { Write(bytes.constData(), bytes.size()); }
    // Empties the data and rewinds, the same end state as SetData with an empty array.
    void Clear() { FData.clear(); FPosition = 0; }

private:
    // Held by value; QByteArray's implicit sharing lets the constructor and SetData share the
    // caller's bytes until one side writes.
    QByteArray FData;
    qint64 FPosition = 0;
};

// Forward declarations, so the accessor bases below can hand out pointers to containers defined
// later in this header.
class TRdValueObject;
class TRdSimpleValue;
class TRdValue;
class TRdRecord;
class TRdFunctionInfo;
class TRdArray;
class TRdDataSet;

using TRdObjectPtr = std::unique_ptr<TRdValueObject>;

// Common root of scalars and containers: GetType names the wire type, CopyFrom/copyOf make deep
// copies, and each object reads and writes its own element through the virtual readers and
// writers.
class TRdValueObject : public TRdObject {
public:
    // Fills this empty object with a deep copy of a source of the same class.
    virtual void CopyFrom(const TRdValueObject &source);
    // Called when the object is taken out of its container. Returns what
    // survives, now owned by the caller: nothing for a scalar (destroyed),
    // the container itself, or a byte-stream value's stream.
    virtual TRdObject *ReleaseDetached();
    // The ordinal written for this object. Classes that share storage differ here; TRdOIDValue
    // reuses TRdLargeIntValue but answers rd_OID.
    virtual TRdValueTypes GetType() const = 0;
    // Whether this object can stand for the given type. Records, arrays and datasets answer only
    // their own type, and each scalar class defines its own rule. TRdRecord compares with the
    // virtual GetType, so a TRdFunctionInfo answers rd_Function.
    virtual bool TypeCheck(TRdValueTypes type) const = 0;
    // Readers: fill this empty object from the element at pos and move pos
    // past it; on failure the object stays empty and pos is unchanged.
    virtual void from_Code(QByteArrayView text, qsizetype &pos) = 0;
    virtual void from_XMLrpc(QByteArrayView text, qsizetype &pos);
    virtual void from_JSON(QByteArrayView text, qsizetype &pos);
    // A new deep copy owned by the caller; rdCopy wraps it and keeps the static type.
    virtual TRdObjectPtr copyOf() const = 0;
    // Appends to out, so a whole tree can go into one buffer that is assembled once.
    virtual void to_Code(TRdCodeBuffer &out) const = 0;
    virtual void to_XMLRPC(TRdCodeBuffer &out) const = 0;
    virtual void to_JSON(TRdCodeBuffer &out) const;
    // Class name as used in messages ("TRdRecord").
    virtual const char *ClassName() const = 0;

    // The whole code form as one array; toCodeInto yields the same bytes but can reuse a caller's
    // array.
    QByteArray toCode() const;
    QByteArray toCodeEx() const { return toCode(); }
    // The code form into out, reusing out's storage when large enough.
    void toCodeInto(QByteArray &out) const;
    QByteArray toXMLrpc() const;
    QByteArray toXMLrpcRequest() const;
};

// Factory by type: no object for rd_Null, an empty TRdValue for rd_Variant.
TRdObjectPtr ObjectFromType(int type);
// Reads the element at pos; no object for X. On failure pos is unchanged.
TRdObjectPtr ObjectFromCode(QByteArrayView text, qsizetype &pos);
// Reads one XML-RPC value (or a method response / call) at pos.
TRdObjectPtr ObjectFromXMLrpc(QByteArrayView text, qsizetype &pos);

// Typed deep copy helper: rdCopy(rec) gives std::unique_ptr<TRdRecord>.
template <class T>
std::unique_ptr<T> rdCopy(const T &obj)
{
    // The cast is unchecked: T must be a class whose copyOf returns an object of class T or of a
    // class derived from it.
    return std::unique_ptr<T>(static_cast<T *>(obj.copyOf().release()));
}

// ---------------------------------------------------------------------------
// Scalars

class TRdSimpleValue : public TRdValueObject {
public:
    // Conversion surface of every scalar: a subclass overrides the accessors it can answer and
    // inherits the rest. A TRdIntegerValue holding 7 answers GetFloat 7.0, GetBoolean true and
    // GetDateTime 7.0; the last means 1900-01-06.
    virtual bool GetBoolean() const;
    virtual TRdCurrency GetCurrency() const;
    virtual TDateTime GetDateTime() const;
    virtual QString GetException() const;
    virtual QString GetVarName() const;
    virtual qint32 GetInteger() const;
    virtual quint32 GetCardinal() const;
    virtual qint64 GetLargeInt() const;
    virtual double GetFloat() const;
    virtual QString GetString() const;
    virtual QString GetWideString() const;
    virtual QString GetText() const;
    virtual QByteArray GetByteArray() const;
    // Non-const because TRdByteStream creates its stream on the first call.
    virtual TRdMemoryStream *GetByteStream();
    virtual qint64 GetOID() const;
    virtual TRdObject *GetLinkedObject() const;
    virtual void SetNull();
    virtual void SetBoolean(bool v);
    virtual void SetCurrency(TRdCurrency v);
    virtual void SetDateTime(TDateTime v);
    virtual void SetException(const QString &v);
    virtual void SetVarName(const QString &v);
    virtual void SetInteger(qint32 v);
    virtual void SetCardinal(quint32 v);
    virtual void SetLargeInt(qint64 v);
    virtual void SetFloat(double v);
    virtual void SetString(const QString &v);
    virtual void SetWideString(const QString &v);
    virtual void SetText(const QString &v);
    virtual void SetByteArray(const QByteArray &v);
    virtual void SetByteStream(const TRdMemoryStream *v);
    virtual void SetOID(qint64 v);
    virtual void SetLinkedObject(TRdObject *v);
    // The variant's type varies by class: the text kinds give QString, while TRdStringValue,
    // TRdByteArray and TRdByteStream give QByteArray.
    virtual QVariant GetVariant() const;
    // True when this scalar accepts the variant's kind (and took its value).
    virtual bool SetVariant(const QVariant &v);
    // The 8-bit form of GetString as bytes (narrowed); an rd_String gives its
    // bytes without widening.
    virtual QByteArray GetRawString() const;

    // TRdByteStream overrides this again, so its stream survives being taken out of a container.
    TRdObject *ReleaseDetached() override;
    // One reader serves every scalar; the hooks Tag, readValueText and isCounted supply what
    // differs between the kinds.
    void from_Code(QByteArrayView text, qsizetype &pos) override;

protected:
    // Tag of the element and how the value text / content is read.
    virtual const char *Tag() const = 0;
    // Parses the value text that from_Code has cut out into this object's FValue.
    virtual void readValueText(QByteArrayView valueText) = 0;
    // True for the text, message and byte kinds: TRdTextKindValue, TRdStringValue,
    // TRdMessageKindValue, TRdByteArray and TRdByteStream. The boolean, number and date kinds keep
    // this false default.
    virtual bool isCounted() const { return false; }
    // Neither returns, so an accessor that ends in a call to one of them needs no return statement
    // after it.
    [[noreturn]] void failGet(const char *ending) const;
    [[noreturn]] void failSet(const char *what) const;
};

class TRdBooleanValue : public TRdSimpleValue {
public:
    TRdBooleanValue() = default;
    explicit TRdBooleanValue(bool v) : FValue(v) {}
    // Public field: writing it directly skips the setters, which is harmless here since the class
    // has no other state.
    bool FValue = false;

    TRdValueTypes GetType() const override { return rd_Boolean; }
    bool TypeCheck(TRdValueTypes t) const override;
    const char *ClassName() const override { return "TRdBooleanValue"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    void to_Code(TRdCodeBuffer &out) const override;
    void to_XMLRPC(TRdCodeBuffer &out) const override;

    bool GetBoolean() const override;
    TRdCurrency GetCurrency() const override;
    qint32 GetInteger() const override;
    double GetFloat() const override;
    QString GetString() const override;
    // Wide string and text both come from GetString, so all three text views of a boolean agree.
    QString GetWideString() const override { return GetString(); }
    QString GetText() const override { return GetString(); }
    QByteArray GetByteArray() const override;
    QVariant GetVariant() const override;
    void SetNull() override;
    void SetBoolean(bool v) override;
    bool SetVariant(const QVariant &v) override;

protected:
    // Tags are one or two letters; "B" shares its first letter with "BA" of TRdByteArray and "BS"
    // of TRdByteStream.
    const char *Tag() const override { return "B"; }
    void readValueText(QByteArrayView t) override;
};

class TRdIntegerValue : public TRdSimpleValue {
public:
    TRdIntegerValue() = default;
    explicit TRdIntegerValue(qint32 v) : FValue(v) {}
    qint32 FValue = 0;

    TRdValueTypes GetType() const override { return rd_Integer; }
    bool TypeCheck(TRdValueTypes t) const override;
    const char *ClassName() const override { return "TRdIntegerValue"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    void to_Code(TRdCodeBuffer &out) const override;
    void to_XMLRPC(TRdCodeBuffer &out) const override;

    bool GetBoolean() const override { return FValue != 0; }
    TRdCurrency GetCurrency() const override;
    // Read as days: 2 gives 1900-01-01 00:00 and -1 gives 1899-12-29.
    TDateTime GetDateTime() const override { return FValue; }
    qint32 GetInteger() const override { return FValue; }
    double GetFloat() const override { return FValue; }
    QString GetString() const override;
    QString GetWideString() const override { return GetString(); }
    QString GetText() const override { return GetString(); }
    QVariant GetVariant() const override;
    void SetNull() override { FValue = 0; }
    void SetInteger(qint32 v) override { FValue = v; }
    bool SetVariant(const QVariant &v) override;

protected:
    const char *Tag() const override { return "I"; }
    void readValueText(QByteArrayView t) override;
};

class TRdCardinalValue : public TRdSimpleValue {
public:
    TRdCardinalValue() = default;
    explicit TRdCardinalValue(quint32 v) : FValue(v) {}
    quint32 FValue = 0;

    TRdValueTypes GetType() const override { return rd_Cardinal; }
    bool TypeCheck(TRdValueTypes t) const override;
    const char *ClassName() const override { return "TRdCardinalValue"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    void to_Code(TRdCodeBuffer &out) const override;
    void to_XMLRPC(TRdCodeBuffer &out) const override;

    bool GetBoolean() const override { return FValue != 0; }
    TRdCurrency GetCurrency() const override;
    TDateTime GetDateTime() const override { return FValue; }
    // Reinterprets the bits: 4294967295 comes back as -1 and 2147483648 as -2147483648.
    qint32 GetInteger() const override { return qint32(FValue); }
    quint32 GetCardinal() const override { return FValue; }
    qint64 GetLargeInt() const override { return FValue; }
    double GetFloat() const override { return FValue; }
    QString GetString() const override;
    QString GetWideString() const override { return GetString(); }
    QString GetText() const override { return GetString(); }
    QVariant GetVariant() const override;
    void SetNull() override { FValue = 0; }
    // Stores the bits of v, so SetInteger(-1) leaves 4294967295.
    void SetInteger(qint32 v) override { FValue = quint32(v); }
    void SetCardinal(quint32 v) override { FValue = v; }
    // Keeps only the low 32 bits: SetLargeInt(4294967301) stores 5 and SetLargeInt(-1) stores
    // 4294967295.
    void SetLargeInt(qint64 v) override { FValue = quint32(quint64(v)); }
    bool SetVariant(const QVariant &v) override;

protected:
    const char *Tag() const override { return "K"; }
    void readValueText(QByteArrayView t) override;
};

class TRdLargeIntValue : public TRdSimpleValue {
public:
    TRdLargeIntValue() = default;
    explicit TRdLargeIntValue(qint64 v) : FValue(v) {}
    qint64 FValue = 0;

    TRdValueTypes GetType() const override { return rd_LargeInt; }
    bool TypeCheck(TRdValueTypes t) const override;
    const char *ClassName() const override { return "TRdLargeIntValue"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    void to_Code(TRdCodeBuffer &out) const override;
    void to_XMLRPC(TRdCodeBuffer &out) const override;

    bool GetBoolean() const override { return FValue != 0; }
    TRdCurrency GetCurrency() const override;
    // Whole days as a double; counts beyond 2^53 round to the nearest representable value.
    TDateTime GetDateTime() const override { return double(FValue); }
    // Low 32 bits, taken through unsigned casts: 4294967297 gives 1 and 2147483648 gives
    // -2147483648.
    qint32 GetInteger() const override { return qint32(quint32(quint64(FValue))); }
    qint64 GetLargeInt() const override { return FValue; }
    double GetFloat() const override { return double(FValue); }
    QString GetString() const override;
    QString GetWideString() const override { return GetString(); }
    QString GetText() const override { return GetString(); }
    QVariant GetVariant() const override;
    void SetNull() override { FValue = 0; }
    // Sign-extends v, so SetInteger(-1) stores -1 rather than the 4294967295 a TRdCardinalValue
    // would keep.
    void SetInteger(qint32 v) override { FValue = v; }
    void SetLargeInt(qint64 v) override { FValue = v; }
    bool SetVariant(const QVariant &v) override;

protected:
    const char *Tag() const override { return "L"; }
    void readValueText(QByteArrayView t) override;
};

// Same storage, readers and CopyFrom as TRdLargeIntValue; only the type, tag, code writer and
// copyOf differ. An OID and a large integer holding the same number therefore answer every numeric
// getter alike.
class TRdOIDValue : public TRdLargeIntValue {
public:
    TRdOIDValue() = default;
    explicit TRdOIDValue(qint64 v) : TRdLargeIntValue(v) {}

    TRdValueTypes GetType() const override { return rd_OID; }
    const char *ClassName() const override { return "TRdOIDValue"; }
    TRdObjectPtr copyOf() const override;
    void to_Code(TRdCodeBuffer &out) const override;
    // Among the scalars shown, only this class overrides GetOID and SetOID; TRdLargeIntValue
    // leaves them to the base.
    qint64 GetOID() const override { return FValue; }
    void SetOID(qint64 v) override { FValue = v; }

protected:
    const char *Tag() const override { return "O"; }
};

class TRdFloatValue : public TRdSimpleValue {
public:
    TRdFloatValue() = default;
    explicit TRdFloatValue(double v) : FValue(v) {}
    double FValue = 0;

    TRdValueTypes GetType() const override { return rd_Float; }
    bool TypeCheck(TRdValueTypes t) const override;
    const char *ClassName() const override { return "TRdFloatValue"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    void to_Code(TRdCodeBuffer &out) const override;
    void to_XMLRPC(TRdCodeBuffer &out) const override;

    bool GetBoolean() const override { return FValue != 0; }
    TRdCurrency GetCurrency() const override;
    // Read directly as days: 1.25 is 1899-12-31 06:00.
    TDateTime GetDateTime() const override { return FValue; }
    qint32 GetInteger() const override;
    qint64 GetLargeInt() const override;
    double GetFloat() const override { return FValue; }
    QString GetString() const override;
    QString GetWideString() const override { return GetString(); }
    QString GetText() const override { return GetString(); }
    QVariant GetVariant() const override;
    void SetNull() override { FValue = 0; }
    void SetFloat(double v) override { FValue = v; }
    bool SetVariant(const QVariant &v) override;

protected:
    const char *Tag() const override { return "F"; }
    void readValueText(QByteArrayView t) override;
};

class TRdCurrencyValue : public TRdSimpleValue {
public:
    TRdCurrencyValue() = default;
    // Keeps the raw units, so a TRdCurrency with Units 15000 becomes FValue 15000, meaning 1.5.
    explicit TRdCurrencyValue(TRdCurrency v) : FValue(v.Units) {}
    qint64 FValue = 0;  // units of 1/10000

    TRdValueTypes GetType() const override { return rd_Currency; }
    bool TypeCheck(TRdValueTypes t) const override;
    const char *ClassName() const override { return "TRdCurrencyValue"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    void to_Code(TRdCodeBuffer &out) const override;
    void to_XMLRPC(TRdCodeBuffer &out) const override;

    bool GetBoolean() const override { return FValue != 0; }
    TRdCurrency GetCurrency() const override { return TRdCurrency{FValue}; }
    // Units scaled to days: 15000 gives 1.5, which is 1899-12-31 12:00.
    TDateTime GetDateTime() const override { return double(FValue) / 10000.0; }
    qint32 GetInteger() const override;
    qint64 GetLargeInt() const override;
    double GetFloat() const override { return double(FValue) / 10000.0; }
    QString GetString() const override;
    QString GetWideString() const override { return GetString(); }
    QString GetText() const override { return GetString(); }
    QVariant GetVariant() const override;
    void SetNull() override { FValue = 0; }
    void SetCurrency(TRdCurrency v) override { FValue = v.Units; }
    bool SetVariant(const QVariant &v) override;

protected:
    const char *Tag() const override { return "C"; }
    void readValueText(QByteArrayView t) override;
};

class TRdDateTimeValue : public TRdSimpleValue {
public:
    TRdDateTimeValue() = default;
    explicit TRdDateTimeValue(TDateTime v) : FValue(v) {}
    double FValue = 0;

    TRdValueTypes GetType() const override { return rd_DateTime; }
    bool TypeCheck(TRdValueTypes t) const override;
    const char *ClassName() const override { return "TRdDateTimeValue"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    void to_Code(TRdCodeBuffer &out) const override;
    void to_XMLRPC(TRdCodeBuffer &out) const override;

    // The epoch itself, 1899-12-30 00:00, is stored as 0 and so reads as false; rdcode::dateText
    // writes it as empty text.
    bool GetBoolean() const override { return FValue != 0; }
    TRdCurrency GetCurrency() const override;
    TDateTime GetDateTime() const override { return FValue; }
    qint32 GetInteger() const override;
    qint64 GetLargeInt() const override;
    double GetFloat() const override { return FValue; }
    QString GetString() const override;
    QString GetWideString() const override { return GetString(); }
    QString GetText() const override { return GetString(); }
    QVariant GetVariant() const override;
    void SetNull() override { FValue = 0; }
    void SetDateTime(TDateTime v) override { FValue = v; }
    bool SetVariant(const QVariant &v) override;

protected:
    const char *Tag() const override { return "D"; }
    void readValueText(QByteArrayView t) override;
};

// Shared conversions of the Unicode text kinds.
class TRdTextKindValue : public TRdSimpleValue {
public:
    // TRdTextValue and TRdWideStringValue both keep their text here, so GetString, GetWideString
    // and GetText all return the same QString.
    QString FValue;

    bool TypeCheck(TRdValueTypes t) const override;
    bool GetBoolean() const override;
    TRdCurrency GetCurrency() const override;
    TDateTime GetDateTime() const override;
    qint32 GetInteger() const override;
    quint32 GetCardinal() const override;
    qint64 GetLargeInt() const override;
    double GetFloat() const override;
    QString GetString() const override { return FValue; }
    QString GetWideString() const override { return FValue; }
    QString GetText() const override { return FValue; }
    QByteArray GetByteArray() const override;
    QVariant GetVariant() const override { return FValue; }
    void SetNull() override { FValue.clear(); }
    void SetString(const QString &v) override { FValue = v; }
    void SetWideString(const QString &v) override { FValue = v; }
    void SetText(const QString &v) override { FValue = v; }
    bool SetVariant(const QVariant &v) override;
    // One XML-RPC writer for both text kinds, while each keeps its own code writer for its own
    // tag.
    void to_XMLRPC(TRdCodeBuffer &out) const override;

protected:
    bool isCounted() const override { return true; }
};

// Identical to TRdWideStringValue below apart from type rd_Text, tag "T" and class name.
class TRdTextValue : public TRdTextKindValue {
public:
    TRdTextValue() = default;
    explicit TRdTextValue(const QString &v) { FValue = v; }
    TRdValueTypes GetType() const override { return rd_Text; }
    const char *ClassName() const override { return "TRdTextValue"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    void to_Code(TRdCodeBuffer &out) const override;

protected:
    const char *Tag() const override { return "T"; }
    void readValueText(QByteArrayView t) override;
};

class TRdWideStringValue : public TRdTextKindValue {
public:
    TRdWideStringValue() = default;
    explicit TRdWideStringValue(const QString &v) { FValue = v; }
    TRdValueTypes GetType() const override { return rd_WideString; }
    const char *ClassName() const override { return "TRdWideStringValue"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    void to_Code(TRdCodeBuffer &out) const override;

protected:
    const char *Tag() const override { return "W"; }
    void readValueText(QByteArrayView t) override;
};

// 8-bit string: held as bytes. A QString with characters above 255 is kept
// as given for reading back, and narrowed (Windows-1252, else "?") for bytes.
class TRdStringValue : public TRdSimpleValue {
public:
    TRdStringValue() = default;
    // Takes the bytes as they are, with no narrowing and no wide copy.
    explicit TRdStringValue(const QByteArray &bytes) : FValue(bytes) {}
    // Goes through SetString, so the text is narrowed, and when it has characters above 255 it is
    // also kept whole: "Ω" stores the byte "?" plus the original text.
    explicit TRdStringValue(const QString &v) { SetString(v); }
    QByteArray FValue;  // the 8-bit characters

    TRdValueTypes GetType() const override { return rd_String; }
    bool TypeCheck(TRdValueTypes t) const override;
    const char *ClassName() const override { return "TRdStringValue"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    void to_Code(TRdCodeBuffer &out) const override;
    void to_XMLRPC(TRdCodeBuffer &out) const override;

    bool GetBoolean() const override;
    TRdCurrency GetCurrency() const override;
    TDateTime GetDateTime() const override;
    qint32 GetInteger() const override;
    quint32 GetCardinal() const override;
    qint64 GetLargeInt() const override;
    double GetFloat() const override;
    QString GetString() const override;
    QString GetWideString() const override { return GetString(); }
    QString GetText() const override { return GetString(); }
    QByteArray GetByteArray() const override { return FValue; }
    // Gives the stored bytes even when a wide form is kept, so a caller that needs bytes never
    // sees them widened.
    QByteArray GetRawString() const override { return FValue; }
    // A QByteArray, not a QString, so a variant consumer sees the bytes.
    QVariant GetVariant() const override { return FValue; }
    void SetNull() override;
    // Narrows by the 8-bit rules: "é" (below 256) becomes one byte as is, while "€" becomes its
    // Windows-1252 byte and is also kept whole, being above 255.
    void SetString(const QString &v) override;
    void SetWideString(const QString &v) override { SetString(v); }
    void SetText(const QString &v) override { SetString(v); }
    void SetRawString(const QByteArray &bytes);
    bool SetVariant(const QVariant &v) override;

protected:
    const char *Tag() const override { return "S"; }
    bool isCounted() const override { return true; }
    void readValueText(QByteArrayView t) override;

private:
    QString FWide;  // only when the assigned text had characters above 255
    // True only while FWide holds the assigned text; FValue still carries the narrowed bytes for
    // byte output.
    bool FHasWide = false;
};

// Common base of the exception message and the variable name: one QString, counted like text,
// readable through the text getters.
class TRdMessageKindValue : public TRdSimpleValue {
public:
    QString FValue;
    QString GetString() const override { return FValue; }
    QString GetWideString() const override { return FValue; }
    QString GetText() const override { return FValue; }
    QByteArray GetByteArray() const override;
    QVariant GetVariant() const override { return FValue; }
    void SetNull() override { FValue.clear(); }
    // Always false, so a QVariant never assigns an exception message or a variable name.
    bool SetVariant(const QVariant &) override { return false; }

protected:
    bool isCounted() const override { return true; }
    void readValueText(QByteArrayView t) override;
};

class TRdExceptionValue : public TRdMessageKindValue {
public:
    TRdExceptionValue() = default;
    explicit TRdExceptionValue(const QString &v) { FValue = v; }
    TRdValueTypes GetType() const override { return rd_Exception; }
    bool TypeCheck(TRdValueTypes t) const override;
    const char *ClassName() const override { return "TRdExceptionValue"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    void to_Code(TRdCodeBuffer &out) const override;
    void to_XMLRPC(TRdCodeBuffer &out) const override;
    QString GetException() const override { return FValue; }
    void SetException(const QString &v) override { FValue = v; }

protected:
    const char *Tag() const override { return "E"; }
};

class TRdVariableName : public TRdMessageKindValue {
public:
    TRdVariableName() = default;
    explicit TRdVariableName(const QString &v) { FValue = v; }
    TRdValueTypes GetType() const override { return rd_Variable; }
    bool TypeCheck(TRdValueTypes t) const override;
    const char *ClassName() const override { return "TRdVariableName"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    void to_Code(TRdCodeBuffer &out) const override;
    void to_XMLRPC(TRdCodeBuffer &out) const override;
    QString GetVarName() const override { return FValue; }
    void SetVarName(const QString &v) override { FValue = v; }

protected:
    const char *Tag() const override { return "V"; }
};

class TRdByteArray : public TRdSimpleValue {
public:
    TRdByteArray() = default;
    explicit TRdByteArray(const QByteArray &v) : FValue(v) {}
    QByteArray FValue;

    TRdValueTypes GetType() const override { return rd_ByteArray; }
    bool TypeCheck(TRdValueTypes t) const override;
    const char *ClassName() const override { return "TRdByteArray"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    void to_Code(TRdCodeBuffer &out) const override;
    void to_XMLRPC(TRdCodeBuffer &out) const override;

    // Latin-1 widening, one character per byte: byte 0xE9 gives "é" and byte 0x80 gives U+0080.
    QString GetString() const override { return QString::fromLatin1(FValue); }
    QString GetWideString() const override { return GetString(); }
    QString GetText() const override { return GetString(); }
    QByteArray GetByteArray() const override { return FValue; }
    QByteArray GetRawString() const override { return FValue; }
    QVariant GetVariant() const override { return FValue; }
    void SetNull() override { FValue.clear(); }
    void SetByteArray(const QByteArray &v) override { FValue = v; }
    bool SetVariant(const QVariant &v) override;

protected:
    const char *Tag() const override { return "BA"; }
    bool isCounted() const override { return true; }
    void readValueText(QByteArrayView t) override;
};

class TRdByteStream : public TRdSimpleValue {
public:
    TRdByteStream() = default;
    ~TRdByteStream() override;
    std::unique_ptr<TRdMemoryStream> FValue;  // created on first GetByteStream

    TRdValueTypes GetType() const override { return rd_ByteStream; }
    bool TypeCheck(TRdValueTypes t) const override;
    const char *ClassName() const override { return "TRdByteStream"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    TRdObject *ReleaseDetached() override;
    void to_Code(TRdCodeBuffer &out) const override;
    void to_XMLRPC(TRdCodeBuffer &out) const override;

    QString GetString() const override;
    QString GetWideString() const override { return GetString(); }
    QString GetText() const override { return GetString(); }
    QByteArray GetByteArray() const override;
    QByteArray GetRawString() const override { return GetByteArray(); }
    // The returned pointer stays owned by this value and is valid until SetNull resets FValue or
    // this value is destroyed.
    TRdMemoryStream *GetByteStream() override;
    // Returns the bytes, not the stream object.
    QVariant GetVariant() const override { return GetByteArray(); }
    // Destroys the stream: any pointer obtained from GetByteStream dangles afterwards, and the
    // next GetByteStream creates a new one.
    void SetNull() override { FValue.reset(); }
    void SetByteStream(const TRdMemoryStream *v) override;
    bool SetVariant(const QVariant &v) override;

protected:
    const char *Tag() const override { return "BS"; }
    bool isCounted() const override { return true; }
    void readValueText(QByteArrayView t) override;
};

// ---------------------------------------------------------------------------
// Single value

class TRdAbsValue : public TRdValueObject {
public:
    virtual void SetObject(TRdValueObject *obj, bool asCopy) = 0;
    // A raw view of the held object, still owned here; nullptr when the value is null.
    virtual TRdValueObject *GetObject() const = 0;
    virtual void Clear() = 0;

    bool AutoCreate() const { return FAutoCreate; }
    void setAutoCreate(bool v) { FAutoCreate = v; }

    bool isNull() const;
    void setIsNull(bool v);  // true destroys the held object
    TRdValueTypes isType() const;
    QVariant Value() const;
    void setValue(const QVariant &v);
    QVariant asValue() const { return Value(); }
    void setAsValue(const QVariant &v) { setValue(v); }

    bool asBoolean() const;
    void setAsBoolean(bool v);
    qint32 asInteger() const;
    void setAsInteger(qint32 v);
    quint32 asCardinal() const;
    void setAsCardinal(quint32 v);
    qint64 asLargeInt() const;
    void setAsLargeInt(qint64 v);
    double asFloat() const;
    void setAsFloat(double v);
    TRdCurrency asCurrency() const;
    void setAsCurrency(TRdCurrency v);
    TDateTime asDateTime() const;
    void setAsDateTime(TDateTime v);
    QString asException() const;
    void setAsException(const QString &v);
    QString asVarName() const;
    void setAsVarName(const QString &v);
    QString asString() const;
    void setAsString(const QString &v);
    // rd_String as bytes, never widened.
    QByteArray asRawString() const;
    void setAsRawString(const QByteArray &v);
    QString asWideString() const;
    void setAsWideString(const QString &v);
    QString asText() const;
    void setAsText(const QString &v);
    qint64 asOID() const;
    void setAsOID(qint64 v);
    QByteArray asCode() const;
    void setAsCode(QByteArrayView code);
    QByteArray asXMLrpc() const;
    void setAsXMLrpc(QByteArrayView xml);
    QByteArray asByteArray() const;
    void setAsByteArray(const QByteArray &v);
    TRdMemoryStream *asByteStream();
    void setAsByteStream(const TRdMemoryStream *v);  // copies the contents
    // The returned container stays owned by this value; setIsNull(true) or replacing the held
    // object destroys it, so keep no pointer past those.
    TRdArray *asArray();
    void setAsArray(const TRdArray *v);  // stores a copy
    TRdRecord *asRecord();
    void setAsRecord(const TRdRecord *v);
    TRdDataSet *asDataSet();
    void setAsDataSet(const TRdDataSet *v);
    TRdFunctionInfo *asFunction();
    void setAsFunction(const TRdFunctionInfo *v);
    TRdValueObject *asObject() const { return GetObject(); }
    void setAsObject(TRdValueObject *v);  // takes v over; nullptr detaches

    TRdArray *NewArray();
    TRdRecord *NewRecord();
    TRdDataSet *NewDataSet();
    TRdFunctionInfo *NewFunction(const QString &funcName);

protected:
    bool FAutoCreate = false;
};

class TRdValue : public TRdAbsValue {
public:
    TRdValue();
    ~TRdValue() override;
    // A raw pointer into FValue; ownership stays here.
    TRdValueObject *GetObject() const override { return FValue.get(); }
    void SetObject(TRdValueObject *obj, bool asCopy) override;
    void Clear() override;

    TRdValueTypes GetType() const override;
    bool TypeCheck(TRdValueTypes t) const override;
    const char *ClassName() const override { return "TRdValue"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;  // copy of the held object, or none
    void from_Code(QByteArrayView text, qsizetype &pos) override;
    void from_XMLrpc(QByteArrayView text, qsizetype &pos) override;
    void to_Code(TRdCodeBuffer &out) const override;
    void to_XMLRPC(TRdCodeBuffer &out) const override;

    // One element from at into a new value; at moves past it. On failure at
    // is unchanged and the error propagates.
    static std::unique_ptr<TRdValue> FromCode(QByteArrayView data, qsizetype &at);
    // One element that must fill data exactly.
    static std::unique_ptr<TRdValue> FromCode(QByteArrayView data);
    static std::unique_ptr<TRdValue> FromXMLrpc(QByteArrayView data, qsizetype &at);
    static std::unique_ptr<TRdValue> FromXMLrpc(QByteArrayView data);

private:
    // An empty pointer means the value is null; otherwise it is the one owned object, container or
    // scalar.
    TRdObjectPtr FValue;
};

// ---------------------------------------------------------------------------
// Named access

class TRdAbsRecord : public TRdValueObject {
public:
    // A raw view of the named field's object, owned by the record; none when the field is null.
    virtual TRdValueObject *GetObject(const QString &name) const = 0;
    virtual void SetObject(const QString &name, TRdValueObject *obj, bool asCopy) = 0;
    virtual void Clear() = 0;

    bool AutoCreate() const { return FAutoCreate; }
    void setAutoCreate(bool v) { FAutoCreate = v; }

    bool isNull(const QString &name) const;
    void setNull(const QString &name, bool v = true);  // true destroys the held object
    TRdValueTypes isType(const QString &name) const { return GetValueType(name); }
    TRdValueTypes GetValueType(const QString &name) const;
    QVariant Value(const QString &name) const;
    void setValue(const QString &name, const QVariant &v);
    QVariant asValue(const QString &name) const { return Value(name); }
    void setAsValue(const QString &name, const QVariant &v) { setValue(name, v); }

    bool asBoolean(const QString &name) const;
    void setAsBoolean(const QString &name, bool v);
    qint32 asInteger(const QString &name) const;
    void setAsInteger(const QString &name, qint32 v);
    quint32 asCardinal(const QString &name) const;
    void setAsCardinal(const QString &name, quint32 v);
    qint64 asLargeInt(const QString &name) const;
    void setAsLargeInt(const QString &name, qint64 v);
    double asFloat(const QString &name) const;
    void setAsFloat(const QString &name, double v);
    TRdCurrency asCurrency(const QString &name) const;
    void setAsCurrency(const QString &name, TRdCurrency v);
    TDateTime asDateTime(const QString &name) const;
    void setAsDateTime(const QString &name, TDateTime v);
    QString asException(const QString &name) const;
    void setAsException(const QString &name, const QString &v);
    QString asVarName(const QString &name) const;
    void setAsVarName(const QString &name, const QString &v);
    QString asString(const QString &name) const;
    void setAsString(const QString &name, const QString &v);
    QByteArray asRawString(const QString &name) const;
    void setAsRawString(const QString &name, const QByteArray &v);
    QString asWideString(const QString &name) const;
    void setAsWideString(const QString &name, const QString &v);
    QString asText(const QString &name) const;
    void setAsText(const QString &name, const QString &v);
    qint64 asOID(const QString &name) const;
    void setAsOID(const QString &name, qint64 v);
    // Code form of one field; unlike the single value, this base has no matching setter by name.
    QByteArray asCode(const QString &name) const;
    QByteArray asByteArray(const QString &name) const;
    void setAsByteArray(const QString &name, const QByteArray &v);
    TRdMemoryStream *asByteStream(const QString &name);
    void setAsByteStream(const QString &name, const TRdMemoryStream *v);
    TRdArray *asArray(const QString &name);
    void setAsArray(const QString &name, const TRdArray *v);
    TRdRecord *asRecord(const QString &name);
    void setAsRecord(const QString &name, const TRdRecord *v);
    TRdDataSet *asDataSet(const QString &name);
    void setAsDataSet(const QString &name, const TRdDataSet *v);
    TRdFunctionInfo *asFunction(const QString &name);
    void setAsFunction(const QString &name, const TRdFunctionInfo *v);
    TRdValueObject *asObject(const QString &name) const { return GetObject(name); }
    void setAsObject(const QString &name, TRdValueObject *v);  // takes v over; nullptr detaches

    TRdArray *NewArray(const QString &name);
    TRdRecord *NewRecord(const QString &name);
    TRdDataSet *NewDataSet(const QString &name);
    TRdFunctionInfo *NewFunction(const QString &name, const QString &funcName);
    TRdMemoryStream *NewByteStream(const QString &name);

protected:
    bool FAutoCreate = false;
};

// Ordered list of names with an ASCII case-insensitive index (a hash once
// the list grows past a few names).
class TRdNameIndex {
public:
    // Answers -1 for a name not in the list, which TRdDataRow::FieldIndex passes on; names compare
    // ASCII case-insensitively, so "id" finds "ID".
    int indexOf(const QString &name) const;
    int add(const QString &name);  // appends, returns the new position
    int count() const { return int(FNames.size()); }
    // No range check beyond vector indexing: i must lie in 0..count()-1.
    const QString &name(int i) const { return FNames[size_t(i)]; }
    void clear();
    void reserve(qsizetype n) { FNames.reserve(size_t(n)); }
    static QString upper(const QString &s);
    // Only ASCII letters fold: "Id" and "ID" are the same name, "é" and "É" are not.
    static bool sameName(const QString &a, const QString &b);

private:
    // Names in insertion order; a name's position here is its field index in TRdDataRow's parallel
    // definition vectors.
    std::vector<QString> FNames;
    // Mutable so the const indexOf can build it; it stays empty while the list is short.
    mutable std::unique_ptr<QHash<QString, int>> FIndex;
};

class TRdRecord : public TRdAbsRecord {
public:
    TRdRecord();
    ~TRdRecord() override;
    TRdValueObject *GetObject(const QString &name) const override;
    void SetObject(const QString &name, TRdValueObject *obj, bool asCopy) override;
    void Clear() override;
    // Virtual so TRdInfo can answer its own count.
    virtual int Count() const;

    int FieldCount() const;
    QString FieldName(int index) const;
    // Object of the field at a position (insertion order); none when null.
    TRdValueObject *GetObjectAt(int index) const;
    // Takes the field's object out; the field stays, null. Returns what
    // survives (see ReleaseDetached), now owned by the caller.
    std::unique_ptr<TRdObject> Extract(const QString &name);
    QString GetAsString() const;
    QString GetAsText() const { return GetAsString(); }
    QString GetAsWideString() const { return GetAsString(); }

    TRdValueTypes GetType() const override { return rd_Record; }
    // Compares with the virtual GetType, so a TRdFunctionInfo, which inherits this check, answers
    // true only for rd_Function.
    bool TypeCheck(TRdValueTypes t) const override { return t == GetType(); }
    const char *ClassName() const override { return "TRdRecord"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    void from_Code(QByteArrayView text, qsizetype &pos) override;
    void to_Code(TRdCodeBuffer &out) const override;
    void to_XMLRPC(TRdCodeBuffer &out) const override;

    // Parser use: sets a field, replacing whatever it held.
    void putParsed(const QString &name, TRdObjectPtr obj);
    // Rvalue overload: the name is moved into the field instead of copied, which counts when a
    // reader builds fields by the thousand.
    void putParsed(QString &&name, TRdObjectPtr obj);

protected:
    void copyFieldsFrom(const TRdRecord &src);
    void readFields(QByteArrayView text, qsizetype &pos);  // "RE" element
    void writeFields(TRdCodeBuffer &out) const;
    // One allocation for names and objects; a hash index once the record
    // grows past a few fields.
    struct Field {
        // Kept with its object in one element, so one vector allocation holds both.
        QString name;
        // Empty for a null field while the name stays, as Extract leaves it.
        TRdObjectPtr obj;
    };
    int indexOf(const QString &name) const;
    void addField(const QString &name, TRdObjectPtr obj);
    void addField(QString &&name, TRdObjectPtr obj);
    // Field list in insertion order, allocated from rdpool; positions here are what FieldName and
    // GetObjectAt index.
    std::vector<Field, rdpool::Allocator<Field>> FFields;
    // Mutable so const lookups such as GetObject can create it; it stays empty while the record is
    // small.
    mutable std::unique_ptr<QHash<QString, int>> FIndex;
};

class TRdFunctionInfo : public TRdRecord {
public:
    TRdFunctionInfo() = default;
    // The function name is a member of its own, not a field, so it is held apart from FFields.
    explicit TRdFunctionInfo(const QString &name) : FFunctionName(name) {}
    const QString &FunctionName() const { return FFunctionName; }
    void setFunctionName(const QString &name) { FFunctionName = name; }

    // Overrides only the type; the TypeCheck inherited from TRdRecord then answers rd_Function.
    TRdValueTypes GetType() const override { return rd_Function; }
    const char *ClassName() const override { return "TRdFunctionInfo"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    void from_Code(QByteArrayView text, qsizetype &pos) override;
    void to_Code(TRdCodeBuffer &out) const override;
    void to_XMLRPC(TRdCodeBuffer &out) const override;
    void Clear() override;

private:
    QString FFunctionName;
};

// Record plus a private object map; the map is never serialized or copied.
class TRdInfo : public TRdRecord {
public:
    ~TRdInfo() override;
    // Objects held in the map: TRdObject entries are owned (killed on
    // replace and Clear); foreign pointers are only remembered.
    TRdObject *Obj(const QString &name) const;
    void setObj(const QString &name, TRdObject *obj);  // nullptr removes without destroying
    // Returns the remembered pointer untouched; being void*, it carries no type, so the caller
    // casts it back.
    void *ForeignObj(const QString &name) const;
    // The caller keeps ownership and must keep the object alive while it is stored here.
    void setForeignObj(const QString &name, void *obj);
    int Count() const override;
    void Clear() override;
    const char *ClassName() const override { return "TRdInfo"; }
    TRdObjectPtr copyOf() const override;

private:
    struct Entry {
        TRdObject *rd = nullptr;
        void *foreign = nullptr;
    };
    // Held through a pointer, so a TRdInfo without map entries can carry no map at all.
    std::unique_ptr<QMap<QString, Entry>> ObjList;
};

// ---------------------------------------------------------------------------
// Indexed access

class TRdAbsArray : public TRdValueObject {
public:
    // A raw view of the slot's object, owned by the array; none for an empty slot.
    virtual TRdValueObject *GetObject(int index) const = 0;
    virtual void SetObject(int index, TRdValueObject *obj, bool asCopy) = 0;
    virtual void Clear() = 0;

    bool AutoCreate() const { return FAutoCreate; }
    void setAutoCreate(bool v) { FAutoCreate = v; }

    bool isNull(int index) const;
    void setNull(int index, bool v = true);
    TRdValueTypes isType(int index) const { return GetValueType(index); }
    TRdValueTypes GetValueType(int index) const;
    QVariant Value(int index) const;
    void setValue(int index, const QVariant &v);
    QByteArray GetCode(int index) const;  // the element's code, X=; when empty

    bool asBoolean(int index) const;
    void setAsBoolean(int index, bool v);
    qint32 asInteger(int index) const;
    void setAsInteger(int index, qint32 v);
    quint32 asCardinal(int index) const;
    void setAsCardinal(int index, quint32 v);
    qint64 asLargeInt(int index) const;
    void setAsLargeInt(int index, qint64 v);
    double asFloat(int index) const;
    void setAsFloat(int index, double v);
    TRdCurrency asCurrency(int index) const;
    void setAsCurrency(int index, TRdCurrency v);
    TDateTime asDateTime(int index) const;
    void setAsDateTime(int index, TDateTime v);
    QString asException(int index) const;
    void setAsException(int index, const QString &v);
    QString asVarName(int index) const;
    void setAsVarName(int index, const QString &v);
    QString asString(int index) const;
    void setAsString(int index, const QString &v);
    QByteArray asRawString(int index) const;
    void setAsRawString(int index, const QByteArray &v);
    QString asWideString(int index) const;
    void setAsWideString(int index, const QString &v);
    QString asText(int index) const;
    void setAsText(int index, const QString &v);
    qint64 asOID(int index) const;
    void setAsOID(int index, qint64 v);
    QByteArray asByteArray(int index) const;
    void setAsByteArray(int index, const QByteArray &v);
    TRdMemoryStream *asByteStream(int index);
    void setAsByteStream(int index, const TRdMemoryStream *v);
    TRdArray *asArray(int index);
    void setAsArray(int index, const TRdArray *v);
    TRdRecord *asRecord(int index);
    void setAsRecord(int index, const TRdRecord *v);
    TRdDataSet *asDataSet(int index);
    void setAsDataSet(int index, const TRdDataSet *v);
    TRdFunctionInfo *asFunction(int index);
    void setAsFunction(int index, const TRdFunctionInfo *v);
    TRdValueObject *asObject(int index) const { return GetObject(index); }
    void setAsObject(int index, TRdValueObject *v);

    TRdArray *NewArray(int index);
    TRdRecord *NewRecord(int index);
    TRdFunctionInfo *NewFunction(int index, const QString &funcName);

protected:
    bool FAutoCreate = false;
};

class TRdArray : public TRdAbsArray {
public:
    TRdArray();
    ~TRdArray() override;
    TRdValueObject *GetObject(int index) const override;
    void SetObject(int index, TRdValueObject *obj, bool asCopy) override;
    void Clear() override;
    // Counts every slot, empty ones included: an array read with one value followed by two empty
    // slots has Count 3.
    virtual int Count() const { return int(FValues.size()); }
    // Same as Count, so arrays and records can both be sized through FieldCount.
    int FieldCount() const { return Count(); }

    TRdValueTypes GetType() const override { return rd_Array; }
    bool TypeCheck(TRdValueTypes t) const override { return t == rd_Array; }
    const char *ClassName() const override { return "TRdArray"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    void from_Code(QByteArrayView text, qsizetype &pos) override;
    void to_Code(TRdCodeBuffer &out) const override;
    void to_XMLRPC(TRdCodeBuffer &out) const override;

    // Parser use: appends a slot (empty when obj is none), trailing empty
    // slots included.
    void appendParsed(TRdObjectPtr obj);
    QString GetAsString() const;

private:
    // One owning pointer per slot, allocated from rdpool; an empty pointer is a null slot and
    // keeps its position.
    std::vector<TRdObjectPtr, rdpool::Allocator<TRdObjectPtr>> FValues;
};

// ---------------------------------------------------------------------------
// Dataset

// Field definitions plus rows, accessed by name through the current row. A
// data row alone is only a view: serialization and copying are refused.
class TRdDataRow : public TRdAbsRecord {
public:
    TRdDataRow();
    ~TRdDataRow() override;
    // Resolves the name to a field position and looks in the current row FRow; a row without data
    // holds no objects.
    TRdValueObject *GetObject(const QString &name) const override;
    void SetObject(const QString &name, TRdValueObject *obj, bool asCopy) override;
    void Clear() override;

    // Counts field definitions, not rows.
    int FieldCount() const { return FNames.count(); }
    QString FieldName(int index) const;
    TRdFieldTypes FieldType(const QString &name) const;
    void setFieldType(const QString &name, TRdFieldTypes t);
    int FieldSize(const QString &name) const;
    void setFieldSize(const QString &name, int size);
    bool FieldRequired(const QString &name) const;
    void setFieldRequired(const QString &name, bool required);
    // Index of a field definition, -1 when not defined.
    int FieldIndex(const QString &name) const { return FNames.indexOf(name); }
    // The At accessors index the definition vectors directly, so index must lie in
    // 0..FieldCount()-1. FTypes, FSizes and FRequired hold one entry per name in FNames, at the
    // same position.
    TRdFieldTypes FieldTypeAt(int index) const { return FTypes[size_t(index)]; }
    int FieldSizeAt(int index) const { return FSizes[size_t(index)]; }
    bool FieldRequiredAt(int index) const { return FRequired[size_t(index)]; }

    TRdValueTypes GetType() const override;
    bool TypeCheck(TRdValueTypes t) const override;
    const char *ClassName() const override { return "TRdDataRow"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    void from_Code(QByteArrayView text, qsizetype &pos) override;
    void from_XMLrpc(QByteArrayView text, qsizetype &pos) override;
    void from_JSON(QByteArrayView text, qsizetype &pos) override;
    void to_Code(TRdCodeBuffer &out) const override;
    void to_XMLRPC(TRdCodeBuffer &out) const override;
    void to_JSON(TRdCodeBuffer &out) const override;

protected:
    // Adds a definition and returns its position, which also indexes the three definition vectors.
    int defineField(const QString &name);
    void clearData();
    TRdNameIndex FNames;
    std::vector<TRdFieldTypes> FTypes;
    std::vector<qint32> FSizes;
    // std::vector<bool> packs bits, so FieldRequiredAt returns a copy and no reference to an entry
    // can be taken.
    std::vector<bool> FRequired;
    std::vector<std::unique_ptr<TRdArray>> FData;  // a row without data is none
    // Index into FData of the current row, the row that name access reads and writes.
    qint32 FRow = 0;
};

class TRdDataSet : public TRdDataRow {
public:
    TRdDataSet();
    ~TRdDataSet() override;

    // Cursor moves over FData; name access through the base then works on the row at FRow.
    void First();
    void Last();
    void Next();
    void Insert();
    void Append();
    void Delete();
    bool Eof() const;
    // Rows without data count too, since each is an empty entry in FData.
    int RowCount() const { return int(FData.size()); }
    int Row() const { return FRow; }
    void setRow(int row);
    TRdArray *RowData() const;
    void setRowData(const TRdArray *data);  // stores a copy; nullptr empties the row
    // Defines (or redefines) a field in one call.
    void AddField(const QString &name, TRdFieldTypes type, int size = 0, bool required = false);
    // Reads one element that must fill data exactly.
    void FromCode(QByteArrayView data);

    void Clear() override;
    TRdValueTypes GetType() const override { return rd_DataSet; }
    bool TypeCheck(TRdValueTypes t) const override { return t == rd_DataSet; }
    const char *ClassName() const override { return "TRdDataSet"; }
    void CopyFrom(const TRdValueObject &source) override;
    TRdObjectPtr copyOf() const override;
    void from_Code(QByteArrayView text, qsizetype &pos) override;
    void from_XMLrpc(QByteArrayView text, qsizetype &pos) override;
    void from_JSON(QByteArrayView text, qsizetype &pos) override;
    void to_Code(TRdCodeBuffer &out) const override;
    void to_XMLRPC(TRdCodeBuffer &out) const override;
    void to_JSON(TRdCodeBuffer &out) const override;

    // True only with no field definitions and no rows. A dataset with fields defined but zero rows
    // is not empty by this test, nor is one with rows but no definitions.
    bool isEmptyDataSet() const { return FNames.count() == 0 && FData.empty(); }
    // Parser and tool use: the rows as stored (none for a row without data).
    TRdArray *RowAt(int row) const { return FData[size_t(row)].get(); }
    // Takes the row over as given, nullptr standing for a row without data; its width is not
    // matched against FieldCount here.
    void appendRowParsed(std::unique_ptr<TRdArray> row) { FData.push_back(std::move(row)); }
    // Parser use: defines a field as read, an empty name included.
    void putParsedField(const QString &name, TRdFieldTypes type, int size, bool required);
};

// ---------------------------------------------------------------------------
// Code-format helpers shared with the tools and other units

namespace rdcode {
// UTF-8 encoder: each UTF-16 code unit on its own (1 to 3 bytes).
QByteArray utf8Encode(const QString &s);
// utf8Encode encodes each UTF-16 unit alone, so "é" takes 2 bytes and "€" 3. A character outside
// the Basic Multilingual Plane, stored as a surrogate pair, takes 6 bytes instead of the 4 of
// standard UTF-8.
qsizetype utf8Length(const QString &s);
// Lenient decoder: stops at the first cut or invalid sequence.
QString utf8Decode(QByteArrayView bytes);
// 8-bit narrowing: below 256 as is, Windows-1252 for its 27 characters, else "?".
QByteArray narrow(const QString &s);
char narrowChar(char16_t c);
// The Windows-1252 characters of bytes 0x80..0x9F (0 where the page has none).
extern const char16_t cp1252High[32];

// Fifteen significant digits: 1.0/3 gives 0.333333333333333, so a double that needs 16 or 17
// digits may not read back bit for bit through parseFloat.
QByteArray floatText(double v);       // 15 significant digits, "."
QByteArray currencyText(qint64 units);
// Empty for 0, which is 1899-12-30 00:00, so that moment has no date text of its own.
QByteArray dateText(TDateTime v);     // code-format date text; empty for 0
double parseFloat(QByteArrayView text);          // EConvertError on failure
qint64 parseCurrency(QByteArrayView text);       // units; EConvertError
TDateTime parseDate(QByteArrayView text);        // EConvertError
qint32 parseInteger(QByteArrayView text);        // 32-bit; EConvertError
qint64 parseInt64(QByteArrayView text);          // EConvertError
bool parseBoolean(QByteArrayView text);

// Pair with fieldTypeFromCode, which answers -1 for text that names no type; check for -1 before
// casting its result to TRdFieldTypes.
const char *fieldTypeCode(TRdFieldTypes t);
int fieldTypeFromCode(QByteArrayView code);  // -1 when unknown
const char *typeTag(TRdValueTypes t);        // "" for rd_Variant
}  // namespace rdcode
