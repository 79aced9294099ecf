#pragma once
// Typed JSON form of values for the inspection tool: one object per value
// whose single key is the code tag ({"I":5}, {"RE":[["a",{"I":1}]]}), null
// for none. Exact and reversible, so code text can be looked at and edited.
#include "rd/rdInfo.h"

namespace rdjson {

// One value as typed JSON (no trailing newline); obj may be none.
QByteArray toTypedJson(const TRdValueObject *obj);
void writeTypedJson(TRdCodeBuffer &out, const TRdValueObject *obj);

// Reads one typed JSON value at pos (white space around it skipped) and
// moves pos past it. Errors are ERdInfo ("JSON error at N: ...") or the
// conversion errors of the number and date texts.
TRdObjectPtr fromTypedJson(QByteArrayView text, qsizetype &pos);

}  // namespace rdjson
