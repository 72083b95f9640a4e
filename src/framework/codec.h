// Codec<T>: how a value crosses the page bridge as JSON.
//
// Encode never fails. Decode follows the decoder the page's models were made for: null
// leaves the target untouched, unknown object members are ignored, record members match
// their key exactly or else without regard to ASCII case, a fraction never becomes a whole
// number, and a wrong type is an error naming what was wanted ("want string, got number").
// Generated record codecs (see bindgen) specialise Codec for each record.
//
// Thread safety: stateless.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quillo::framework {

// Raw bytes; JSON form is standard base64 text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

template <typename T>
struct Codec;

// "string", "number", "object", ... as the error texts name them.
std::string_view JsonKindName(const base::Json& v);
base::Error WantError(std::string_view want, const base::Json& got);
// Adds the place to a decode error: "field \"port\": want number, got string".
base::Error AtField(std::string_view key, const base::Error& err);
base::Error AtIndex(std::size_t index, const base::Error& err);

template <>
struct Codec<std::string> {
  static base::Json Encode(const std::string& v) { return base::Json(v); }
  static base::Status Decode(const base::Json& j, std::string& out);
};
template <>
struct Codec<bool> {
  static base::Json Encode(bool v) { return base::Json(v); }
  static base::Status Decode(const base::Json& j, bool& out);
};
template <>
struct Codec<int> {
  static base::Json Encode(int v) { return base::Json(v); }
  static base::Status Decode(const base::Json& j, int& out);
};
template <>
struct Codec<std::int64_t> {
  static base::Json Encode(std::int64_t v) { return base::Json(v); }
  static base::Status Decode(const base::Json& j, std::int64_t& out);
};
template <>
struct Codec<double> {
  static base::Json Encode(double v) { return base::Json(v); }
  static base::Status Decode(const base::Json& j, double& out);
};
template <>
struct Codec<base::Json> {
  static base::Json Encode(const base::Json& v) { return v; }
  static base::Status Decode(const base::Json& j, base::Json& out) {
    out = j;
    return base::Ok();
  }
};
template <>
struct Codec<Bytes> {
  static base::Json Encode(const Bytes& v);
  static base::Status Decode(const base::Json& j, Bytes& out);
};

template <typename T>
struct Codec<std::vector<T>> {
  static base::Json Encode(const std::vector<T>& v) {
    base::Json out = base::Json::array();
    for (const T& item : v) out.push_back(Codec<T>::Encode(item));
    return out;
  }
  static base::Status Decode(const base::Json& j, std::vector<T>& out) {
    if (j.is_null()) return base::Ok();
    if (!j.is_array()) return std::unexpected(WantError("list", j));
    std::vector<T> items(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (auto st = Codec<T>::Decode(j[i], items[i]); !st) return std::unexpected(AtIndex(i, st.error()));
    }
    out = std::move(items);
    return base::Ok();
  }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static base::Json Encode(const std::map<std::string, T>& v) {
    base::Json out = base::Json::object();
    for (const auto& [key, item] : v) out[key] = Codec<T>::Encode(item);  // sorted keys
    return out;
  }
  static base::Status Decode(const base::Json& j, std::map<std::string, T>& out) {
    if (j.is_null()) return base::Ok();
    if (!j.is_object()) return std::unexpected(WantError("object", j));
    std::map<std::string, T> items;
    for (const auto& [key, value] : j.items()) {
      T item{};
      if (auto st = Codec<T>::Decode(value, item); !st) return std::unexpected(AtField(key, st.error()));
      items[key] = std::move(item);
    }
    out = std::move(items);
    return base::Ok();
  }
};

// Nullable: nullopt is JSON null; decoding null gives nullopt.
template <typename T>
struct Codec<std::optional<T>> {
  static base::Json Encode(const std::optional<T>& v) { return v ? Codec<T>::Encode(*v) : base::Json(nullptr); }
  static base::Status Decode(const base::Json& j, std::optional<T>& out) {
    if (j.is_null()) {
      out.reset();
      return base::Ok();
    }
    T item = out ? *out : T{};
    if (auto st = Codec<T>::Decode(j, item); !st) return st;
    out = std::move(item);
    return base::Ok();
  }
};

// Zero values, for members written only when not empty.
inline bool IsZero(const std::string& v) { return v.empty(); }
inline bool IsZero(bool v) { return !v; }
inline bool IsZero(int v) { return v == 0; }
inline bool IsZero(std::int64_t v) { return v == 0; }
inline bool IsZero(double v) { return v == 0; }
inline bool IsZero(const base::Json& v) { return v.is_null(); }
inline bool IsZero(const Bytes& v) { return v.data.empty(); }
template <typename T>
bool IsZero(const std::vector<T>& v) { return v.empty(); }
template <typename T>
bool IsZero(const std::map<std::string, T>& v) { return v.empty(); }
template <typename T>
bool IsZero(const std::optional<T>& v) { return !v.has_value(); }

// Record helpers used by the generated codecs.
template <typename T>
void EncodeMember(base::Json& obj, const char* key, const T& v, bool omit_empty) {
  if (omit_empty && IsZero(v)) return;
  obj[key] = Codec<T>::Encode(v);
}

template <typename T>
base::Status DecodeMember(const base::Json& obj, std::string_view key, T& out) {
  const base::Json* v = base::JsonField(obj, key);
  if (v == nullptr) return base::Ok();
  if (auto st = Codec<T>::Decode(*v, out); !st) return std::unexpected(AtField(key, st.error()));
  return base::Ok();
}

}  // namespace quillo::framework
