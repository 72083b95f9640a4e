/*
 * Reads tool-call arguments leniently and builds the JSON schemas that describe them. Decode turns
 * argument text into an object, and the field readers then fall back to an empty string or the
 * caller's default when a key is absent or has the wrong type, so malformed input never surfaces
 * as an error here. The schema builders and MapJson insert keys in alphabetical order.
 */
#include "aitools/args.h"

#include <cctype>
#include <cmath>
#include <map>

namespace quillo::aitools {

base::Json Decode(std::string_view args) {
  if (args.empty()) return base::Json::object();
  auto j = base::JsonParse(args);
  // Valid JSON that isn't an object, such as [1], also becomes {}, so the field readers can rely
  // on an object.
  if (!j || !j->is_object()) return base::Json::object();
  return std::move(*j);
}

std::string Str(const base::Json& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::int64_t IntField(const base::Json& m, std::string_view key, std::int64_t def) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_number()) return def;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  double d = std::trunc(it->get<double>());
  // Fractions are cut toward zero (3.9 gives 3, -3.9 gives -3). The bounds sit just inside the
  // int64 range, because converting a double outside it is undefined behaviour.
  if (!std::isfinite(d) || d > 9.2e18 || d < -9.2e18) return def;
  return static_cast<std::int64_t>(d);
}

bool BoolField(const base::Json& m, std::string_view key, bool def) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_boolean()) return def;
  return it->get<bool>();
}

namespace {
base::Json Prop(std::string_view type, std::string_view description) {
  base::Json p = base::Json::object();
  p["description"] = description;
  p["type"] = type;
  return p;
}
}  // namespace

base::Json PropStr(std::string_view d) { return Prop("string", d); }
base::Json PropInt(std::string_view d) { return Prop("integer", d); }
base::Json PropBool(std::string_view d) { return Prop("boolean", d); }
base::Json PropObject(std::string_view d) { return Prop("object", d); }
base::Json PropStrArray(std::string_view d) {
  base::Json p = base::Json::object();
  p["description"] = d;
  p["items"] = base::Json{{"type", "string"}};
  p["type"] = "array";
  return p;
}

base::Json Schema(std::vector<std::pair<std::string, base::Json>> props, std::vector<std::string> required) {
  // The map orders the properties by name and keeps the first entry if a name is repeated.
  std::map<std::string, base::Json> sorted(props.begin(), props.end());
  base::Json properties = base::Json::object();
  for (auto& [k, v] : sorted) properties[k] = std::move(v);
  base::Json s = base::Json::object();
  s["properties"] = std::move(properties);
  if (!required.empty()) s["required"] = required;
  s["type"] = "object";
  return s;
}

base::Json SortKeys(const base::Json& v) {
  if (v.is_object()) {
    // Pointers avoid copying each subtree before the recursion rebuilds it; they stay valid
    // because v isn't changed during the call.
    std::map<std::string, const base::Json*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
    base::Json out = base::Json::object();
    for (const auto& [k, p] : sorted) out[k] = SortKeys(*p);
    return out;
  }
  if (v.is_array()) {
    base::Json out = base::Json::array();
    // Elements keep their positions, since array order carries meaning; only objects inside them
    // are reordered.
    for (const auto& e : v) out.push_back(SortKeys(e));
    return out;
  }
  return v;
}

std::string MapJson(const base::Json& v) { return base::JsonCompact(SortKeys(v)); }

std::vector<std::string> SplitWords(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // The word is empty only when trailing whitespace ran to the end, so " a  b " gives just "a"
    // and "b".
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string TruncateOutput(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::string out(s.substr(0, limit));
  // The limit counts bytes of the input only, so a cut result is longer than limit by the mark's
  // length.
  out += kTruncatedMark;
  return out;
}

}  // namespace quillo::aitools
