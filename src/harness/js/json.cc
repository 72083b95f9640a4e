/*
 * Converts between JSON text and script values in both directions. For reading, JSONParse lets the
 * nlohmann reader send its events to a Builder, which keeps unfinished containers on a stack and
 * hands each finished value to Put. For writing, JSONStringify walks the value with a stack of
 * frames and sends leaves to WriteScalar, checking the length of the output as it goes. JsonMember
 * wraps both as functions that scripts can call, and turns their failures into script errors.
 */
#include "harness/js/json.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/utf8.h"
#include "harness/js/eval.h"
#include "harness/js/number.h"

namespace harness::js {
namespace {

using nlohmann::json;

// Builds values straight from the reader's events, one frame per open array or object.
class Builder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return Put(Value()); }
  bool boolean(bool b) { return Put(Value::Bool(b)); }
  // Integers become doubles, so those beyond 2^53 may be rounded: 9007199254740993 is read as
  // 9007199254740992.
  bool number_integer(number_integer_t n) { return Put(Value::Number(static_cast<double>(n))); }
  bool number_unsigned(number_unsigned_t n) { return Put(Value::Number(static_cast<double>(n))); }
  // The reader itself refuses numbers beyond the double range.
  bool number_float(number_float_t d, const string_t&) { return Put(Value::Number(d)); }
  bool string(string_t& s) { return Put(Value::String(s)); }
  // JSON text has no binary values, so the reader does not send this event; false would stop it.
  bool binary(binary_t&) { return false; }
  // Opening a container only pushes a frame. It reaches its parent through Put when it closes,
  // because the object is const once made and must be complete by then.
  bool start_object(std::size_t) {
    stack_.emplace_back();
    stack_.back().object = true;
    return true;
  }
  // The key waits in the object's own frame until its value is finished; containers nested in that
  // value use frames above it and leave it alone.
  bool key(string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return Put(Value::Object(std::make_shared<const Object>(std::move(f.members))));
  }
  bool start_array(std::size_t) {
    stack_.emplace_back();
    return true;
  }
  bool end_array() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return Put(Value::Array(std::move(f.items)));
  }
  // The text is kept for JSONParse to report, and false ends the reading.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.starts_with("[") && close != std::string::npos) what.erase(0, close + 2);
    error = what;
    return false;
  }

  Value result;
  std::string error;
  bool too_long = false;  // an array past kMaxArrayLength

 private:
  struct Frame {
    bool object = false;
    std::vector<Value> items;
    ObjectMap members;
    std::string key;
  };
  // Places a finished value: as the result when nothing is open, else in the innermost container.
  // A repeated key keeps its last value, so {"a":1,"a":2} gives a = 2. False makes the reader
  // stop.
  bool Put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
    } else if (stack_.back().object) {
      stack_.back().members.insert_or_assign(std::move(stack_.back().key), std::move(v));
    } else {
      // Tested before the push, so an array of exactly kMaxArrayLength elements is still accepted.
      if (stack_.back().items.size() == kMaxArrayLength) {
        too_long = true;
        return false;
      }
      stack_.back().items.push_back(std::move(v));
    }
    return true;
  }
  // Open containers, innermost last; empty before and after the top-level value.
  std::vector<Frame> stack_;
};

void AppendHex4(std::string& out, unsigned v) {
  static const char* kHex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendHex4(out, c);
      }
      ++i;
      continue;
    }
    auto d = quillo::base::DecodeRune(s, i);
    // A genuine U+FFFD in the text takes three bytes, so the size of 1 is what marks a byte that
    // could not be decoded.
    bool invalid = d.rune == quillo::base::kReplacementChar && d.size == 1;
    if (invalid) {
      AppendHex4(out, 0xFFFD);
    } else if (quillo::base::IsPrintRune(d.rune)) {
      out.append(s.substr(i, d.size));
    } else if (d.rune > 0xFFFF) {
      char32_t v = d.rune - 0x10000;
      AppendHex4(out, 0xD800 + (v >> 10));
      AppendHex4(out, 0xDC00 + (v & 0x3FF));
    } else {
      AppendHex4(out, d.rune);
    }
    i += d.size;
  }
  out += '"';
}

// Takes what is neither array nor object; kinds without a JSON form are written as null, so they
// still fill their place in an array or member.
void WriteScalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kBoolean: out += v.boolean() ? "true" : "false"; break;
    case Kind::kNumber:
      if (std::isfinite(v.number())) {
        AppendNumber(out, v.number());
      } else {
        out += "null";
      }
      break;
    case Kind::kString: WriteString(out, v.str()); break;
    default: out += "null";
  }
}

}  // namespace

// The frames point into root rather than copying it, so root must stay unchanged until the call
// returns.
Result<std::string> JSONStringify(const Value& root) {
  std::string out;
  // One frame per open array or object: the next element, or the next member.
  struct Frame {
    const Value* v;
    std::size_t next = 0;
    ObjectMap::const_iterator it;
  };
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    if (v.is(Kind::kArray)) {
      out += '[';
      stack.push_back({&v, 0, {}});
    } else if (v.is(Kind::kObject)) {
      out += '{';
      stack.push_back({&v, 0, v.object().members.begin()});
    } else {
      WriteScalar(out, v);
    }
  };
  // A string's JSON text is at least as long as the string.
  auto fits = [&](const Value& v) {
    // The size of out is compared first, so the subtraction on the right cannot wrap below zero.
    std::size_t more = v.is(Kind::kString) ? v.str().size() : 0;
    return out.size() <= kMaxStringBytes && more <= kMaxStringBytes - out.size();
  };
  if (!fits(root)) return std::unexpected(StringTooLong());
  open(root);
  while (!stack.empty()) {
    // Keys, punctuation and escapes are appended without a check of their own, and a control
    // character can grow from one byte to six, so the real length is tested again at every step.
    if (out.size() > kMaxStringBytes) return std::unexpected(StringTooLong());
    Frame& f = stack.back();
    if (f.v->is(Kind::kArray)) {
      ArrayView a = f.v->array();
      if (f.next == a.size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out += ',';
      if (!fits(a[f.next])) return std::unexpected(StringTooLong());
      // The index moves on before open is entered, so the frame is already right when the walk
      // returns to it; open may also reallocate the stack and leave f dangling.
      open(a[f.next++]);
    } else {
      const ObjectMap& m = f.v->object().members;
      if (f.it == m.end()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      // The iterator stands at begin only before the first member, so every later member gets a
      // comma in front.
      if (f.it != m.begin()) out += ',';
      auto it = f.it++;
      WriteString(out, it->first);
      out += ':';
      if (!fits(it->second)) return std::unexpected(StringTooLong());
      open(it->second);  // may grow the stack: `f` is not used past this point
    }
  }
  // A scalar root never enters the loop, and the last closing bracket is written after the loop's
  // own check, so the final length is tested here.
  if (out.size() > kMaxStringBytes) return std::unexpected(StringTooLong());
  return out;
}

Result<Value> JSONParse(std::string_view text) {
  Builder b;
  bool ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, /*strict=*/false);
  // Must come before the test of ok: Put stops the reader without an error text, and the failure
  // would otherwise be reported as malformed JSON.
  if (b.too_long) return std::unexpected(ArrayTooLong());
  if (!ok) return std::unexpected(Error("invalid JSON: " + (b.error.empty() ? std::string("malformed") : b.error)));
  return std::move(b.result);
}

Result<Value> JsonMember(std::string_view name) {
  if (name == "parse") {
    return NativeFunction(
        [](Interp&, const std::vector<Value>& args) -> Result<Value> {
          if (args.empty()) return std::unexpected(RtErr("JSON.parse expects a string"));
          auto text = ToString(args[0]);
          if (!text) return std::unexpected(text.error());
          auto v = JSONParse(*text);
          // Bad JSON is reported through ThrownErr with the message as a string value, unlike the
          // missing argument above, which is an RtErr.
          if (!v) return std::unexpected(ThrownErr(Value::String(v.error().message())));
          return v;
        },
        "JSON.parse");
  }
  if (name == "stringify") {
    return NativeFunction(
        [](Interp&, const std::vector<Value>& args) -> Result<Value> {
          if (args.empty()) return std::unexpected(RtErr("JSON.stringify expects a value"));
          auto text = JSONStringify(args[0]);
          if (!text) return std::unexpected(text.error());
          return Value::String(std::move(*text));
        },
        "JSON.stringify");
  }
  return std::unexpected(RtErr("JSON." + std::string(name) + " is not supported"));
}

}  // namespace harness::js
