// How the stored records' times cross the page bridge: the same RFC 3339 text the store
// files hold, the zero time for a record that has none. Included by the generated codecs
// of records that are the stores' own types (Connection, DatabaseConnection).
//
// Thread safety: stateless.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "framework/codec.h"
#include "store/connection.h"
#include "store/record_json.h"

namespace quillo::framework {

template <>
struct Codec<store::Time> {
  static base::Json Encode(const store::Time& v) { return store::TimeJson(v); }
  // The page's models default a missing time to "0001-01-01T00:00:00.000Z": that is the
  // zero time, as is any text of that instant.
  static base::Status Decode(const base::Json& j, store::Time& out);
};

}  // namespace quillo::framework
