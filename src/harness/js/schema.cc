/*
 * Pulls JSON objects out of free text and checks values against a restricted schema language.
 * Extraction gathers candidate texts from the trimmed answer, its fenced pieces and the first
 * balanced object, drops those nested too deeply, parses the rest and returns the first object
 * that ValidateSchema accepts. CheckSchema walks a schema without a value and descends into the
 * same subschemas as validation. Failures travel as Status values, and property names or item
 * indexes are added to them on the way out of the recursion.
 */
#include "harness/js/schema.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/format.h"
#include "harness/js/number.h"

namespace harness::js {

using quillo::base::Error;
using quillo::base::Fail;
using quillo::base::Ok;
using quillo::base::Quote;
using quillo::base::Status;

namespace {

// Any other key makes a schema unusable. "description" is let through here and then read by no
// rule below.
constexpr std::array<std::string_view, 9> kKeys = {"type", "properties", "required", "additionalProperties",
                                                   "items", "enum", "const", "oneOf", "description"};
constexpr std::array<std::string_view, 7> kTypes = {"null", "boolean", "number", "integer", "string", "array", "object"};
// Deeper candidates are passed over and deeper schemas refused, so the recursive checks
// stay shallow.
constexpr int kMaxDepth = 64;
constexpr int kMaxCandidateDepth = 256;

// Whole and fractional numbers share one name, so 1.5 checked against "integer" reports "expected
// integer, got number".
std::string TypeName(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// "integer" is decided from the number's double value through IsInt64, not from how the JSON
// library stores it.
Status CheckType(const Json& v, const std::string& type) {
  bool ok;
  if (type == "null") ok = v.is_null();
  else if (type == "boolean") ok = v.is_boolean();
  else if (type == "number") ok = v.is_number();
  else if (type == "integer") ok = v.is_number() && IsInt64(v.get<double>());
  else if (type == "string") ok = v.is_string();
  else if (type == "array") ok = v.is_array();
  else if (type == "object") ok = v.is_object();
  else return Fail("unsupported schema type " + Quote(type));
  if (ok) return Ok();
  return Fail("expected " + type + ", got " + TypeName(v));
}

Status Wrap(std::string context, const Error& inner) { return std::unexpected(Error::Wrap(context, inner)); }

Status KeysAllowed(const Json& schema) {
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    if (std::find(kKeys.begin(), kKeys.end(), it.key()) == kKeys.end())
      return Fail("schema key " + Quote(it.key()) +
                  " is not allowed (only type/properties/required/additionalProperties/items/enum/const/oneOf)");
  }
  return Ok();
}

// Depth of brackets and braces outside strings; candidates deeper than the limit are
// passed over before they are parsed.
int NestingDepth(std::string_view s) {
  int depth = 0, max = 0;
  bool in_str = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      // Skips the escaped character, so the quote in \" does not end the string and braces after
      // it stay uncounted.
      if (c == '\\') ++i;
      else if (c == '"') in_str = false;
    } else if (c == '"') {
      in_str = true;
    } else if (c == '{' || c == '[') {
      max = std::max(max, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return max;
}

// The root has depth 0, so an object subschema at depth 64 passes and one at 65 is refused.
// Anything that is not an object places no constraint and is accepted before the depth is looked
// at.
Status CheckSchemaAt(const Json& schema, int depth) {
  if (!schema.is_object()) return Ok();
  if (depth > kMaxDepth) return Fail("schema nested too deeply (limit 64 levels)");
  if (auto s = KeysAllowed(schema); !s) return s;
  if (auto t = schema.find("type"); t != schema.end() && t->is_string()) {
    std::string type = t->get<std::string>();
    if (std::find(kTypes.begin(), kTypes.end(), type) == kTypes.end())
      return Fail("unsupported schema type " + Quote(type));
  }
  if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) {
    for (auto it = p->begin(); it != p->end(); ++it)
      if (auto s = CheckSchemaAt(it.value(), depth + 1); !s) return Wrap("property " + Quote(it.key()), s.error());
  }
  if (auto i = schema.find("items"); i != schema.end())
    if (auto s = CheckSchemaAt(*i, depth + 1); !s) return s;
  if (auto o = schema.find("oneOf"); o != schema.end() && o->is_array()) {
    for (const Json& branch : *o)
      if (auto s = CheckSchemaAt(branch, depth + 1); !s) return s;
  }
  return Ok();
}

}  // namespace

// Numbers compare by value whatever their storage, so 1 equals 1.0, but the sign of zero counts: 0
// and -0.0 differ. Arrays compare in order, objects by key.
bool JsonEqual(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    double x = a.get<double>(), y = b.get<double>();
    return x == y && std::signbit(x) == std::signbit(y);
  }
  // Must come after the number case, because the JSON library gives integers and floats different
  // types.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!JsonEqual(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of one object in the other proves that the key sets
    // match, so no second pass is needed.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !JsonEqual(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// A schema that is empty or not an object accepts every value. Otherwise the rules run in a fixed
// order and the first failure ends the check, so a value that breaks both const and type reports
// const.
Status ValidateSchema(const Json& value, const Json& schema) {
  if (!schema.is_object() || schema.empty()) return Ok();
  if (auto s = KeysAllowed(schema); !s) return s;
  if (auto c = schema.find("const"); c != schema.end() && !JsonEqual(value, *c)) return Fail("value does not equal const");
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    // An empty enum array refuses every value, since none_of is true on an empty range.
    if (std::none_of(e->begin(), e->end(), [&](const Json& x) { return JsonEqual(value, x); }))
      return Fail("value not in enum");
  }
  if (auto t = schema.find("type"); t != schema.end() && t->is_string())
    if (auto s = CheckType(value, t->get<std::string>()); !s) return s;
  if (auto o = schema.find("oneOf"); o != schema.end() && o->is_array()) {
    int matches = 0;
    // The errors of failing branches are dropped and just the count is kept. With the branches
    // {"type":"number"} and {"type":"integer"}, the value 3 matches both, so the count is 2 and
    // the value is refused. Branches that are not objects never count.
    for (const Json& branch : *o)
      if (branch.is_object() && ValidateSchema(value, branch)) ++matches;
    if (matches != 1) return Fail("value matches " + std::to_string(matches) + " oneOf branches (need exactly 1)");
  }
  auto props = schema.find("properties");
  if (props != schema.end() && props->is_object()) {
    if (!value.is_object()) return Fail("properties requires an object value");
    static const Json null_value;
    for (auto it = props->begin(); it != props->end(); ++it) {
      if (!it.value().is_object()) continue;
      // An absent property is checked as null, so {"type":"string"} refuses it even when
      // "required" does not name it, while an empty subschema lets it pass.
      auto member = value.find(it.key());
      const Json& v = member == value.end() ? null_value : *member;
      if (auto s = ValidateSchema(v, it.value()); !s) return Wrap("property " + Quote(it.key()), s.error());
    }
  }
  if (auto r = schema.find("required"); r != schema.end() && r->is_array()) {
    if (!value.is_object()) return Fail("required requires an object value");
    for (const Json& name : *r) {
      std::string key = name.is_string() ? name.get<std::string>() : "";
      // Presence is enough here: a member that holds null satisfies "required".
      if (!value.contains(key)) return Fail("missing required property " + Quote(key));
    }
  }
  // Just the literal false closes the object. Without "properties" no name is known, so any member
  // at all is then refused.
  if (auto ap = schema.find("additionalProperties"); ap != schema.end() && ap->is_boolean() && !ap->get<bool>()) {
    if (!value.is_object()) return Fail("additionalProperties requires an object value");
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool named = props != schema.end() && props->is_object() && props->contains(it.key());
      if (!named) return Fail("additional property " + Quote(it.key()) + " is not allowed");
    }
  }
  if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
    if (!value.is_array()) return Fail("items requires an array value");
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto s = ValidateSchema(value[i], *items); !s) return Wrap("item " + std::to_string(i), s.error());
  }
  return Ok();
}

Status CheckSchema(const Json& schema) { return CheckSchemaAt(schema, 0); }

// Fences are plain separators with no notion of opening or closing, so text outside a fenced block
// is tried too. For 'x ```json {"a":1}``` y' the pieces are 'x', '{"a":1}' once its label is cut,
// and 'y'; the middle one is kept.
std::vector<std::string> JsonFencePieces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find("```", from);
    std::string_view piece = quillo::base::TrimSpace(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (piece.starts_with("json")) piece = quillo::base::TrimSpace(piece.substr(4));
    // Looks at the outer characters alone; whether the piece is valid JSON is left to the parser.
    if (piece.starts_with("{") && piece.ends_with("}")) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    from = at + 3;
  }
  return out;
}

// Tries the first '{' and no later one. Braces inside strings are ignored, so 'see {"a":"}"} ok'
// yields '{"a":"}"}'.
std::string BalancedJSON(std::string_view text) {
  std::size_t start = text.find('{');
  if (start == std::string_view::npos) return "";
  int depth = 0;
  bool in_str = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_str) {
      if (c == '\\') ++i;
      else if (c == '"') in_str = false;
    } else if (c == '"') {
      in_str = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return std::string(text.substr(start, i - start + 1));
    }
  }
  return "";
}

// Candidates are tried in the order they are added: the whole answer, then fenced pieces, then the
// balanced piece. The same text may occur twice, which costs a second check but cannot change the
// result.
std::optional<Json> ExtractJSONForSchema(std::string_view answer, const Json& schema) {
  std::string_view trimmed = quillo::base::TrimSpace(answer);
  std::vector<std::string> candidates;
  if (trimmed.starts_with("{")) candidates.emplace_back(trimmed);
  for (std::string& piece : JsonFencePieces(answer)) candidates.push_back(std::move(piece));
  if (std::string balanced = BalancedJSON(trimmed); !balanced.empty()) candidates.push_back(std::move(balanced));
  for (const std::string& text : candidates) {
    // Measured on the raw text, before the parser and the recursive validation see it.
    if (NestingDepth(text) > kMaxCandidateDepth) continue;
    auto v = quillo::base::JsonParse(text);
    if (!v || !v->is_object()) continue;
    if (ValidateSchema(*v, schema)) return std::move(*v);
  }
  return std::nullopt;
}

}  // namespace harness::js
