// Conversions between driver values and the page's JSON values.
//
// MarshalValue turns a driver value into what the page sees; CastValue turns a typed-in
// value into the argument for a column of a given type; ParseTimeString reads the date-time
// forms the cell editor accepts. Free functions, no shared state.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "dbconn/value.h"

namespace quillo::dbconn {

// Null, numbers, booleans and texts as JSON values; date-times with a zone as RFC 3339 text,
// those without one as their wall clock (WallText), the zero date-time as null; byte strings and own-text-form values as text; integers beyond
// ±2^53 as their decimal text, so a key read back is the same key.
base::Json MarshalValue(const Value& v);

// The value converted for a column of `column_type` (tested by substring, lower-cased:
// integer, floating/decimal, boolean, date/time, else unchanged). Decimal and numeric
// columns get validated text, never a binary float, so no digit changes on the way; so do
// times of day (TIME, TIMETZ). Integer text beyond the signed range is read as unsigned.
base::Result<Value> CastValue(std::string_view column_type, const base::Json& value);

// True for the types CastValue reads as a date or time.
bool IsTimeColumn(std::string_view column_type);

// RFC 3339 and the forms the engines' clients print: date, "T" or a blank, time with an
// optional fraction, optional "Z" or offset ("-07", "+05:30", "-07:52:58"); or the date alone.
// A value without a zone stays floating, so it reaches the server as typed.
base::Result<Timestamp> ParseTimeString(std::string_view text);

// A JSON value as a driver argument, unchanged in kind (objects and lists as JSON text).
Value JsonToValue(const base::Json& v);

}  // namespace quillo::dbconn
