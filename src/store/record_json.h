// JSON field helpers for the stored records: times, lists and maps of texts, nested records.
//
// Decoding follows the shared JSON rules (keys matched exactly, else without regard to
// case; unknown keys ignored; an absent or null member leaves the target as it was; a
// member of the wrong type is an error naming it).
//
// Thread safety: free functions, no shared state.
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quillo::store {

// A stored instant. Unset stands for the zero time of files that lack one, written as
// kZeroTime so such a record reads back the same.
using Time = std::optional<std::chrono::system_clock::time_point>;
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

base::Json TimeJson(const Time& t);
base::Status GetTime(const base::Json& obj, std::string_view key, Time& out);

base::Status GetStrings(const base::Json& obj, std::string_view key, std::vector<std::string>& out);
base::Status GetStringMap(const base::Json& obj, std::string_view key, std::map<std::string, std::string>& out);

// "json: want object, got array" unless `v` is an object (or null, when `allow_null`).
base::Status ExpectObject(const base::Json& v, bool allow_null = true);

// The first failed status of `statuses`, else Ok.
base::Status FirstError(std::initializer_list<base::Status> statuses);

// Reads a record's members from object `j` with `read` (returning the first error); null
// leaves the record as it is, any other kind of value is an error.
template <typename Fn>
base::Status DecodeObject(const base::Json& j, Fn&& read) {
  if (auto ok = ExpectObject(j); !ok) return ok;
  if (j.is_null()) return base::Ok();
  return read();
}

// A list of records, each read with `FromJson(const Json&, R&)`; null reads as empty.
template <typename R>
base::Result<std::vector<R>> DecodeRecords(const base::Json& v) {
  std::vector<R> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Fail(std::string("json: want array, got ") + v.type_name());
  out.reserve(v.size());
  for (const base::Json& item : v) {
    R r;
    if (auto ok = FromJson(item, r); !ok) return base::Fail(ok.error());
    out.push_back(std::move(r));
  }
  return out;
}

// The same as a member of an object.
template <typename R>
base::Status GetRecords(const base::Json& obj, std::string_view key, std::vector<R>& out) {
  const base::Json* v = base::JsonField(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  auto list = DecodeRecords<R>(*v);
  if (!list) return base::Fail(base::Error::Wrap("json: field \"" + std::string(key) + "\"", list.error()));
  out = std::move(*list);
  return base::Ok();
}

template <typename R>
base::Json RecordsJson(const std::vector<R>& records) {
  base::Json list = base::Json::array();
  for (const R& r : records) list.push_back(ToJson(r));
  return list;
}

}  // namespace quillo::store
