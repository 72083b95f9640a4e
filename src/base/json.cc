/*
 * Writes Json trees as text, parses text into trees, and reads single members into typed
 * variables. JsonCompact and JsonIndent share the recursive Write and differ only in whether they
 * pass it an indent. JsonParse repairs the text first, then runs the nlohmann parser under a depth
 * limit and turns what it throws into a failed Result. The JsonGet overloads find their member
 * through JsonField, and the two integer ones go through GetWhole for the range check.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "base/format.h"
#include "base/utf8.h"

namespace quillo::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// Nesting beyond this is refused while parsing, so the recursive writer stays bounded.
constexpr std::size_t kMaxDepth = 10000;

void AppendEscapedString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    // Size 1 marks a byte that did not decode. A real U+FFFD in the text takes three bytes, so it
    // is copied as it stands by the last branch.
    if (d.rune == kReplacementChar && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

// Shortest text that reads back as the same double; exponent form only for very small or
// very large magnitudes, with the exponent's leading zero dropped ("1e-7", "1e+21").
void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {  // JSON has no form for these
    out += "null";
    return;
  }
  const double a = std::fabs(f);
  // Zero has to be excluded by hand: it is below 1e-6 and would otherwise come out as "0e+00".
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  // Large enough because the fixed form is only used below 1e21; for the largest doubles it would
  // need over 300 digits.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exp_form) {
    const std::size_t n = text.size();
    // to_chars writes at least two exponent digits, so "1e-07" becomes "1e-7" here, while "1e-10"
    // does not match and stays. Positive exponents start at 21 and have no leading zero to drop.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out += text;
}

void AppendNewline(std::string& out, std::string_view indent, std::size_t depth) {
  out.push_back('\n');
  for (std::size_t i = 0; i < depth; ++i) out.append(indent);
}

// `indent` null: compact form.
void Write(std::string& out, const Json& v, const std::string_view* indent, std::size_t depth) {
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        // Members sit one level deeper than the line that opened the object, and the closing brace
        // goes back to `depth`. Empty objects have returned before this, so no brace pair is split
        // over two lines with nothing between.
        if (indent) AppendNewline(out, *indent, depth + 1);
        AppendEscapedString(out, it.key());
        out += indent ? ": " : ":";
        Write(out, it.value(), indent, depth + 1);
      }
      if (indent) AppendNewline(out, *indent, depth);
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Json& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) AppendNewline(out, *indent, depth + 1);
        Write(out, item, indent, depth + 1);
      }
      if (indent) AppendNewline(out, *indent, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      AppendEscapedString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case Json::value_t::null:
    // Neither binary nor discarded values have a JSON form, so they are written like null to keep
    // the output parseable.
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      return;
  }
}

std::string FieldError(std::string_view key, std::string_view detail) {
  std::string s = "json: field \"";
  s.append(key);
  s += "\": ";
  s.append(detail);
  return s;
}

Status WrongType(std::string_view key, std::string_view want, const Json& got) {
  return Fail(FieldError(key, std::string("want ") + std::string(want) + ", got " + got.type_name()));
}

// Reads a whole number in [lo, hi]; a float (even 2.0, as Go's decoder) is refused.
Status GetWhole(const Json& obj, std::string_view key, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  const Json* f = JsonField(obj, key);
  if (!f || f->is_null()) return Ok();
  // AppendFloat prints the shortest form, so 2.0 is refused with "want whole number, got 2".
  if (f->is_number_float()) {
    std::string num;
    AppendFloat(num, f->get<double>());
    return Fail(FieldError(key, "want whole number, got " + num));
  }
  // This test must come before is_number_integer, which is true for unsigned values as well; a
  // value above the int64 maximum would turn negative there. `lo` needs no check because both
  // callers pass a negative one. Read into an int, 3000000000 exceeds 2147483647 and is refused.
  if (f->is_number_unsigned()) {
    const std::uint64_t u = f->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return Fail(FieldError(key, std::to_string(u) + " out of range"));
    out = static_cast<std::int64_t>(u);
    return Ok();
  }
  if (f->is_number_integer()) {
    const std::int64_t i = f->get<std::int64_t>();
    if (i < lo || i > hi) return Fail(FieldError(key, std::to_string(i) + " out of range"));
    out = i;
    return Ok();
  }
  return WrongType(key, "number", *f);
}

// Thrown by the depth callback to leave the parser at once; JsonParse catches it by type to give
// nesting its own message.
struct TooDeep {};

// The UTF-16 unit of the escape "\uXXXX" at `i`, or -1 when there is none there.
int EscapedUnit(std::string_view s, std::size_t i) {
  // The length test comes first, so an `i` at or past the end gives -1. ReplaceLoneSurrogates
  // counts on that when it looks six characters ahead.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexDigitValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// The text with every surrogate escape that is not half of a pair replaced by \ufffd, as Go's
// decoder reads it (the parser refuses them); escapes are only looked for inside strings.
std::string ReplaceLoneSurrogates(std::string text) {
  if (text.find("\\u") == std::string::npos) return text;
  std::string out;
  bool in_string = false;
  // Everything before `copied` is already in `out` or has been replaced; text is only moved over
  // when a replacement is made.
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = EscapedUnit(text, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = EscapedUnit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Two escapes are 12 characters; the loop's own ++i adds the last one.
        i += 11;  // a pair: both escapes stay
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out.append(text, copied, i - copied);
      out += "\\ufffd";
      copied = i + 6;
    }
    ++i;  // the escaped character (or the "u" of an escape) is not a quote or a backslash
  }
  // Zero means nothing was replaced: an escape inside a string has a quote before it, so a
  // replacement sets `copied` to 7 or more.
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

std::string JsonCompact(const Json& v) {
  std::string out;
  Write(out, v, nullptr, 0);
  return out;
}

std::string JsonIndent(const Json& v, std::string_view indent) {
  std::string out;
  Write(out, v, &indent, 0);
  return out;
}

Result<Json> JsonParse(std::string_view text) {
  // Invalid bytes and lone surrogate escapes become U+FFFD first, as Go's decoder does inside
  // strings; outside strings they are a syntax error either way.
  const std::string valid = ReplaceLoneSurrogates(ValidUtf8(text));
  // Throwing ends the parse. Returning false would only discard the value and let parsing go on,
  // which is why the callback otherwise returns true.
  Json::parser_callback_t limit = [](int depth, Json::parse_event_t, Json&) {
    if (static_cast<std::size_t>(depth) > kMaxDepth) throw TooDeep{};
    return true;
  };
  try {
    return Json::parse(valid, limit, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const TooDeep&) {
    return Fail("json: nesting too deep");
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at …; last read: '…'": keep the middle,
    // the echoed input may hold anything.
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string::npos)
      what.erase(0, close + 2);
    if (auto echo = what.find("; last read"); echo != std::string::npos) what.erase(echo);
    return Fail("json: " + what);
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

const Json* JsonField(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // Reached only without an exact match; the first key in insertion order that matches wins. With
  // {"Port":1,"port":2}, "port" finds 2 and "PORT" finds 1. The pointer refers into `obj`, so it
  // must not be used after `obj` is changed or destroyed.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Status JsonGet(const Json& obj, std::string_view key, std::string& out) {
  const Json* f = JsonField(obj, key);
  if (!f || f->is_null()) return Ok();
  if (!f->is_string()) return WrongType(key, "string", *f);
  out = f->get<std::string>();
  return Ok();
}

Status JsonGet(const Json& obj, std::string_view key, bool& out) {
  const Json* f = JsonField(obj, key);
  if (!f || f->is_null()) return Ok();
  if (!f->is_boolean()) return WrongType(key, "boolean", *f);
  out = f->get<bool>();
  return Ok();
}

Status JsonGet(const Json& obj, std::string_view key, std::int64_t& out) {
  return GetWhole(obj, key, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                  out);
}

Status JsonGet(const Json& obj, std::string_view key, int& out) {
  // Starting from the current value means an absent or null member, which GetWhole reports as Ok,
  // writes the same number back.
  std::int64_t v = out;
  auto st = GetWhole(obj, key, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), v);
  if (st) out = static_cast<int>(v);
  return st;
}

Status JsonGet(const Json& obj, std::string_view key, double& out) {
  const Json* f = JsonField(obj, key);
  if (!f || f->is_null()) return Ok();
  // Integers are accepted as well and converted; beyond 2^53 they may be rounded.
  if (!f->is_number()) return WrongType(key, "number", *f);
  out = f->get<double>();
  return Ok();
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s, i);
    if (d.rune == kReplacementChar && d.size == 1) {
      // Puts in the character itself, three bytes for one bad byte, so the result can outgrow the
      // reserved size.
      AppendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

}  // namespace quillo::base
