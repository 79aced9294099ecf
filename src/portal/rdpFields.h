#pragma once
// Typed reads of the fields of received function objects. A peer may send
// any value under any name: a field of another type reads as missing, and
// nothing here throws.

#include "rd/rdInfo.h"

#include <optional>

namespace rdpfields {

inline const TRdSimpleValue *simple(const TRdRecord &r, const char *name)
{
    return dynamic_cast<const TRdSimpleValue *>(r.GetObject(QLatin1String(name)));
}

// A text, wide string or 8-bit string value.
inline std::optional<QString> text(const TRdRecord &r, const char *name)
{
    const TRdSimpleValue *v = simple(r, name);
    if (!v)
        return std::nullopt;
    switch (v->GetType()) {
    case rd_Text:
    case rd_WideString:
    case rd_String:
        return v->GetText();
    default:
        return std::nullopt;
    }
}

// The text of a field, empty when missing or of another type.
inline QString textOr(const TRdRecord &r, const char *name)
{
    return text(r, name).value_or(QString());
}

// An integer value of any width.
inline std::optional<qint64> integer(const TRdRecord &r, const char *name)
{
    const TRdSimpleValue *v = simple(r, name);
    if (!v)
        return std::nullopt;
    switch (v->GetType()) {
    case rd_Integer:
    case rd_Cardinal:
    case rd_LargeInt:
        return v->GetLargeInt();
    default:
        return std::nullopt;
    }
}

inline std::optional<bool> boolean(const TRdRecord &r, const char *name)
{
    const TRdSimpleValue *v = simple(r, name);
    if (!v || v->GetType() != rd_Boolean)
        return std::nullopt;
    return v->GetBoolean();
}

// The bytes of an 8-bit string or byte array value.
inline std::optional<QByteArray> bytes(const TRdRecord &r, const char *name)
{
    const TRdSimpleValue *v = simple(r, name);
    if (!v)
        return std::nullopt;
    switch (v->GetType()) {
    case rd_String:
    case rd_ByteArray:
        return v->GetRawString();
    default:
        return std::nullopt;
    }
}

}  // namespace rdpfields
