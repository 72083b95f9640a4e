/*
 * Turns JSON values into C++ scalars and bytes, and builds the error texts that say what was
 * wanted and where. Each decoder handles null first, then checks the kind, and writes its target
 * only on success, so a failed decode leaves the old value in place. Both integer decoders share
 * one range check. Places are added from the inside out as an error passes up through nested lists
 * and records.
 */
#include "framework/codec.h"

#include <cmath>
#include <limits>

#include "base/ids.h"

namespace quillo::framework {

using base::Json;

std::string_view JsonKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

base::Error WantError(std::string_view want, const Json& got) {
  std::string text = "want ";
  text.append(want).append(", got ").append(JsonKindName(got));
  return base::Error(std::move(text));
}

base::Error AtField(std::string_view key, const base::Error& err) {
  return base::Error::Wrap("field \"" + std::string(key) + "\"", err);
}

// The index stays 0-based, so the third element reads "element 2", while DecodeArg numbers
// arguments from 1.
base::Error AtIndex(std::size_t index, const base::Error& err) {
  return base::Error::Wrap("element " + std::to_string(index), err);
}

base::Status Codec<std::string>::Decode(const Json& j, std::string& out) {
  if (j.is_null()) return base::Ok();
  if (!j.is_string()) return std::unexpected(WantError("string", j));
  out = j.get<std::string>();
  return base::Ok();
}

base::Status Codec<bool>::Decode(const Json& j, bool& out) {
  if (j.is_null()) return base::Ok();
  if (!j.is_boolean()) return std::unexpected(WantError("bool", j));
  out = j.get<bool>();
  return base::Ok();
}

namespace {

// A whole number within [lo, hi]; a fraction or an out-of-range value is refused.
base::Result<std::int64_t> WholeNumber(const Json& j, std::int64_t lo, std::int64_t hi) {
  // Unsigned goes first because is_number_integer is true for unsigned values as well. Comparing
  // as uint64 keeps a value above the int64 maximum from turning negative and slipping through.
  // The lower bound isn't tested here, which holds only while callers pass a lo of zero or less.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return base::Fail("number " + j.dump() + " out of range");
    return static_cast<std::int64_t>(u);
  }
  if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    if (v < lo || v > hi) return base::Fail("number " + j.dump() + " out of range");
    return v;
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    // 3.0 passes and becomes 3, while 3.5 is refused; NaN is refused here too, since it never
    // equals itself.
    if (std::trunc(d) != d) return base::Fail("want whole number, got " + j.dump());
    if (!(d >= static_cast<double>(lo) && d <= static_cast<double>(hi))) {
      return base::Fail("number " + j.dump() + " out of range");
    }
    return static_cast<std::int64_t>(d);
  }
  return std::unexpected(WantError("number", j));
}

}  // namespace

base::Status Codec<int>::Decode(const Json& j, int& out) {
  if (j.is_null()) return base::Ok();
  auto v = WholeNumber(j, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  if (!v) return std::unexpected(v.error());
  // WholeNumber has kept the value within int, so the cast loses nothing.
  out = static_cast<int>(*v);
  return base::Ok();
}

base::Status Codec<std::int64_t>::Decode(const Json& j, std::int64_t& out) {
  if (j.is_null()) return base::Ok();
  auto v = WholeNumber(j, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  if (!v) return std::unexpected(v.error());
  out = *v;
  return base::Ok();
}

base::Status Codec<double>::Decode(const Json& j, double& out) {
  if (j.is_null()) return base::Ok();
  // Integers are accepted too; beyond 2^53 they may be rounded.
  if (!j.is_number()) return std::unexpected(WantError("number", j));
  out = j.get<double>();
  return base::Ok();
}

Json Codec<Bytes>::Encode(const Bytes& v) { return Json(base::Base64Encode(v.data)); }

base::Status Codec<Bytes>::Decode(const Json& j, Bytes& out) {
  if (j.is_null()) return base::Ok();
  if (!j.is_string()) return std::unexpected(WantError("base64 string", j));
  // get_ref borrows the text in place, which spares a copy of a possibly large payload.
  auto raw = base::Base64Decode(j.get_ref<const std::string&>());
  if (!raw) return std::unexpected(raw.error());
  out.data = std::move(*raw);
  return base::Ok();
}

}  // namespace quillo::framework
