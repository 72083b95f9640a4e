// The global functions, console.log, and the string and array methods.
#include <cmath>
#include <limits>

#include "harness/js/eval.h"
#include "harness/js/number.h"
#include "harness/js/text.h"

namespace harness::js {
namespace {

const std::string kTooLong = "string too long (limit 256 MiB)";

// --- argument readers ---

// The argument's text, `dflt` when it is undefined; fails past the string cap.
Result<std::string> ArgStr(const std::vector<Value>& args, std::size_t i, std::string_view dflt) {
  const Value& v = Arg(args, i);
  if (v.undefined()) return std::string(dflt);
  return ToString(v);
}

// Does no conversion: a missing argument or one of another kind, such as the string "3", counts as
// 0.
double ArgNum(const std::vector<Value>& args, std::size_t i) {
  const Value& v = Arg(args, i);
  return v.is(Kind::kNumber) ? v.number() : 0;
}

// Maps a script index to a position in [0, n], a negative one counting from the end. With n = 5,
// -2 gives 3, -9 gives 0 and 9 gives 5.
std::size_t ClampIdx(std::int64_t i, std::size_t n) {
  auto len = static_cast<std::int64_t>(n);
  if (i < 0) i += len;  // n is far below 2^62, so this cannot overflow
  if (i < 0) return 0;
  return i > len ? n : static_cast<std::size_t>(i);
}

// The [start, end) range of slice over n code points or elements.
std::pair<std::size_t, std::size_t> SliceRange(const std::vector<Value>& args, std::size_t n) {
  // The start may lie past the end, as for slice(3, 1), which gives {3, 1}; callers must test
  // start >= end before they subtract.
  std::size_t start = ClampIdx(TruncInt64(ArgNum(args, 0)), n);
  std::size_t end = n;
  if (args.size() > 1 && !args[1].undefined()) end = ClampIdx(TruncInt64(ToNumber(args[1])), n);
  return {start, end};
}

// Ends a method that succeeded: stores its result and reports normal flow.
Flow Done(Value& out, Value v) {
  out = std::move(v);
  return Flow::kNormal;
}

// The same for a step that can fail: the error is raised through the context and `out` stays
// untouched.
Flow Done(Ctx& cx, Value& out, Result<Value> v) {
  if (!v) return cx.Fail(v.error());
  out = std::move(*v);
  return Flow::kNormal;
}

// --- string methods ---

std::string_view S(const Value& self) { return self.str(); }

// Case mapping can lengthen a text (U+0250's upper case takes three bytes to its two).
Flow CaseMapped(Ctx& cx, std::string mapped, Value& out) {
  if (mapped.size() > kMaxStringBytes) return cx.Fail(kTooLong);
  return Done(out, Value::String(mapped));
}
Flow StrUpper(Ctx& cx, const Value& self, const std::vector<Value>&, Value& out) { return CaseMapped(cx, ToUpper(S(self)), out); }
Flow StrLower(Ctx& cx, const Value& self, const std::vector<Value>&, Value& out) { return CaseMapped(cx, ToLower(S(self)), out); }
Flow StrTrim(Ctx&, const Value& self, const std::vector<Value>&, Value& out) { return Done(out, Value::String(TrimSpace(S(self)))); }
Flow StrToString(Ctx&, const Value& self, const std::vector<Value>&, Value& out) { return Done(out, self); }

// A missing argument reads as the empty text, which is found in every string, so includes() is
// true. The same holds for startsWith and endsWith.
Flow StrIncludes(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out) {
  auto part = ArgStr(args, 0, "");
  if (!part) return cx.Fail(part.error());
  return Done(out, Value::Bool(S(self).find(*part) != std::string_view::npos));
}
Flow StrStartsWith(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out) {
  auto part = ArgStr(args, 0, "");
  if (!part) return cx.Fail(part.error());
  return Done(out, Value::Bool(S(self).starts_with(*part)));
}
Flow StrEndsWith(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out) {
  auto part = ArgStr(args, 0, "");
  if (!part) return cx.Fail(part.error());
  return Done(out, Value::Bool(S(self).ends_with(*part)));
}
Flow StrIndexOf(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out) {
  auto part = ArgStr(args, 0, "");
  if (!part) return cx.Fail(part.error());
  std::size_t at = S(self).find(*part);
  return Done(out, Value::Number(at == std::string_view::npos ? -1 : static_cast<double>(at)));
}

// Positions count code points, not bytes. For "héllo", slice(1, 3) covers bytes 1 to 4, because
// "é" takes two, and gives "él".
Flow StrSlice(Ctx&, const Value& self, const std::vector<Value>& args, Value& out) {
  std::string_view s = S(self);
  // In an ASCII text each code point is one byte, so indexes serve as byte offsets and the offset
  // lookups are skipped.
  bool ascii = self.AsciiString();
  auto [start, end] = SliceRange(args, ascii ? s.size() : self.CodePoints());
  if (start >= end) return Done(out, Value::String(""));
  if (ascii) return Done(out, Value::String(s.substr(start, end - start)));
  std::size_t from = self.RuneOffset(start);
  return Done(out, Value::String(s.substr(from, self.RuneOffset(end) - from)));
}

// Without an argument the separator is a comma; an empty one splits into code points and has to be
// handled first, since the searches below would never move on past an empty match.
Flow StrSplit(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out) {
  auto sep_arg = ArgStr(args, 0, ",");
  if (!sep_arg) return cx.Fail(sep_arg.error());
  const std::string& sep = *sep_arg;
  std::string_view s = S(self);
  if (sep.empty()) {
    auto pieces = SplitCodePoints(self);
    if (!pieces) return cx.Fail(pieces.error());
    return Done(out, Value::Array(std::move(*pieces)));
  }
  // Counted first, so an oversized result fails before anything is built.
  std::size_t count = 1;
  // The count starts at 1 because n separators make n + 1 parts: "a,,b" has two commas and gives
  // "a", "" and "b".
  for (std::size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, at + sep.size()))
    if (++count > kMaxArrayLength) return cx.Fail(ArrayTooLong());
  std::vector<Value> parts;
  parts.reserve(count);
  std::size_t from = 0;
  for (;;) {
    std::size_t at = s.find(sep, from);
    if (at == std::string_view::npos) break;
    parts.push_back(Value::String(s.substr(from, at - from)));
    from = at + sep.size();
  }
  // The rest after the last separator is added even when empty, so "a," gives two parts and a text
  // without the separator gives itself as the only one.
  parts.push_back(Value::String(s.substr(from)));
  return Done(out, Value::Array(std::move(parts)));
}

// Replaces the first match only. An empty search text matches at 0, which puts the replacement in
// front.
Flow StrReplace(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out) {
  auto a_arg = ArgStr(args, 0, ""), b_arg = ArgStr(args, 1, "");
  if (!a_arg || !b_arg) return cx.Fail(StringTooLong());
  const std::string &a = *a_arg, &b = *b_arg;
  std::string_view s = S(self);
  std::size_t at = s.find(a);
  if (at == std::string_view::npos) return Done(out, self);
  // Both subtractions stay at or above zero: `a` was found inside `s`, and ArgStr has already held
  // `b` to the cap.
  if (s.size() - a.size() > kMaxStringBytes - b.size()) return cx.Fail(kTooLong);
  std::string r;
  r.reserve(s.size() - a.size() + b.size());
  r.append(s.substr(0, at)).append(b).append(s.substr(at + a.size()));
  return Done(out, Value::String(std::move(r)));
}

// An empty search text needs its own branch, because the general loop advances by the length of
// the match and would stand still.
Flow StrReplaceAll(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out) {
  auto a_arg = ArgStr(args, 0, ""), b_arg = ArgStr(args, 1, "");
  if (!a_arg || !b_arg) return cx.Fail(StringTooLong());
  const std::string &a = *a_arg, &b = *b_arg;
  std::string_view s = S(self);
  std::string r;
  // Tests the current size before subtracting, since the unsigned difference would wrap if `r`
  // were already past the cap.
  auto room = [&](std::size_t more) { return r.size() <= kMaxStringBytes && more <= kMaxStringBytes - r.size(); };
  if (a.empty()) {
    // The fill goes before every code point and at the end: the size is known up front.
    std::size_t gaps = self.CodePoints() + 1;
    // Divides instead of multiplying, so that a huge number of gaps cannot overflow the product;
    // an empty `b` is tested first to avoid dividing by zero.
    if (!b.empty() && gaps > (kMaxStringBytes - s.size()) / b.size()) return cx.Fail(kTooLong);
    r.reserve(s.size() + gaps * b.size());
    for (std::size_t at = 0, size = 0; at < s.size(); at += size) {
      Value p = CodePointAt(s, at, size);
      // What is appended is the text of the decoded value, not the source bytes, so its actual
      // size is checked at each step as well.
      if (!room(b.size() + p.str().size())) return cx.Fail(kTooLong);
      r.append(b).append(p.str());
    }
    if (!room(b.size())) return cx.Fail(kTooLong);
    r.append(b);
    return Done(out, Value::String(std::move(r)));
  }
  std::size_t from = 0;
  for (;;) {
    std::size_t at = s.find(a, from);
    std::string_view piece = s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (!room(piece.size() + b.size())) return cx.Fail(kTooLong);
    r.append(piece);
    if (at == std::string_view::npos) break;
    r.append(b);
    // The search goes on in the source after the match and never looks at inserted text, so
    // replacing "a" by "aa" ends and turns "aba" into "aabaa".
    from = at + a.size();
  }
  return Done(out, Value::String(std::move(r)));
}

Flow StrPadEnd(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out) {
  std::int64_t width = TruncInt64(ArgNum(args, 0));
  auto fill_arg = ArgStr(args, 1, " ");
  if (!fill_arg) return cx.Fail(fill_arg.error());
  const std::string& fill = *fill_arg;
  auto have = static_cast<std::int64_t>(self.CodePoints());
  // Returning here for an empty fill also keeps fill_cps above zero for the division below.
  if (fill.empty() || have >= width) return Done(out, self);
  auto fill_cps = static_cast<std::int64_t>(Value::String(fill).CodePoints());
  // Whole fills are appended until the width is reached, so the count is a ceiling
  // (written so that a saturated width cannot overflow).
  std::int64_t need = width - have;
  // The result can be wider than asked, since the last fill is not cut: "ab" padded to 7 with
  // "xyz" needs 5 code points, takes 1 + 1 fills and comes out 8 wide.
  std::int64_t times = need / fill_cps + (need % fill_cps != 0 ? 1 : 0);
  // Worked out in double because the integer product could overflow for a very large width.
  if (static_cast<double>(times) * static_cast<double>(fill.size()) + static_cast<double>(S(self).size()) >
      static_cast<double>(kMaxStringBytes))
    return cx.Fail("padEnd: " + kTooLong);
  std::string r(S(self));
  for (std::int64_t i = 0; i < times; ++i) r += fill;
  return Done(out, Value::String(std::move(r)));
}

Flow StrRepeat(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out) {
  std::int64_t count = TruncInt64(ArgNum(args, 0));
  if (count < 0) return cx.Fail("repeat: count must not be negative");
  std::string_view s = S(self);
  // Leaves early for an empty text too; its total size is 0 for any count, so the cap below would
  // not stop a loop of billions of rounds.
  if (count == 0 || s.empty()) return Done(out, Value::String(""));
  // Compared as double, where a huge count cannot wrap; past this test the product in reserve is
  // known to fit.
  if (static_cast<double>(count) * static_cast<double>(s.size()) > static_cast<double>(kMaxStringBytes))
    return cx.Fail("repeat: " + kTooLong);
  std::string r;
  r.reserve(s.size() * static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) r += s;
  return Done(out, Value::String(std::move(r)));
}

// --- array methods ---

Flow NeedFn(Ctx& cx, const std::vector<Value>& args, std::string_view method) {
  // Raises the error itself, so callers only have to stop with kError. Once it passes, args[0]
  // exists and can be used directly.
  if (Arg(args, 0).is(Kind::kFunction)) return Flow::kNormal;
  std::string msg = ".";  // appended piecewise: GCC 12 warns wrongly (-Wrestrict) on "." + s
  msg += method;
  msg += " expects a function";
  return cx.Fail(msg);
}

// Calls the callback for each element in order; `visit` sees each result and returns false
// to stop.
template <typename Visit>
Flow EachResult(Ctx& cx, const Value& self, const Value& cb, Visit visit) {
  ArrayView a = self.array();
  for (std::size_t i = 0; i < a.size(); ++i) {
    Value r;
    // The callback gets the element, its index and the whole array, and has finished before the
    // next element starts.
    Flow f = CallAndWait(cx, cb, {a[i], Value::Number(static_cast<double>(i)), self}, r);
    // Any flow other than normal ends the walk and is handed to the calling method, which returns
    // it without setting a result.
    if (f != Flow::kNormal) return f;
    if (!visit(i, r)) break;
  }
  return Flow::kNormal;
}

Flow ArrMap(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out) {
  if (NeedFn(cx, args, "map") != Flow::kNormal) return Flow::kError;
  std::vector<Value> results;
  results.reserve(self.array().size());
  // Always returns true, so there is one result per element, in the same order.
  Flow f = EachResult(cx, self, args[0], [&](std::size_t, Value& r) {
    results.push_back(std::move(r));
    return true;
  });
  if (f != Flow::kNormal) return f;
  return Done(out, Value::Array(std::move(results)));
}

Flow ArrFilter(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out) {
  if (NeedFn(cx, args, "filter") != Flow::kNormal) return Flow::kError;
  std::vector<Value> kept;
  ArrayView a = self.array();
  Flow f = EachResult(cx, self, args[0], [&](std::size_t i, Value& r) {
    // Keeps the element itself; the callback's result only decides whether it stays.
    if (Truthy(r)) kept.push_back(a[i]);
    return true;
  });
  if (f != Flow::kNormal) return f;
  return Done(out, Value::Array(std::move(kept)));
}

Flow ArrForEach(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out) {
  if (NeedFn(cx, args, "forEach") != Flow::kNormal) return Flow::kError;
  Flow f = EachResult(cx, self, args[0], [](std::size_t, Value&) { return true; });
  if (f != Flow::kNormal) return f;
  return Done(out, Value());
}

Flow ArrSome(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out) {
  if (NeedFn(cx, args, "some") != Flow::kNormal) return Flow::kError;
  bool found = false;
  // Assigns and tests in one step: the first truthy result sets `found` and stops the walk, so
  // later elements are not visited. An empty array gives false.
  Flow f = EachResult(cx, self, args[0], [&](std::size_t, Value& r) { return !(found = Truthy(r)); });
  if (f != Flow::kNormal) return f;
  return Done(out, Value::Bool(found));
}

Flow ArrEvery(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out) {
  if (NeedFn(cx, args, "every") != Flow::kNormal) return Flow::kError;
  bool all = true;
  // The mirror image of some: `all` takes each result in turn and the first falsy one stops the
  // walk. An empty array gives true.
  Flow f = EachResult(cx, self, args[0], [&](std::size_t, Value& r) { return all = Truthy(r); });
  if (f != Flow::kNormal) return f;
  return Done(out, Value::Bool(all));
}

Flow ArrFind(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out) {
  if (NeedFn(cx, args, "find") != Flow::kNormal) return Flow::kError;
  // Stays a default Value when no element passes, and that is what the script receives.
  Value found;
  ArrayView a = self.array();
  Flow f = EachResult(cx, self, args[0], [&](std::size_t i, Value& r) {
    if (!Truthy(r)) return true;
    found = a[i];
    return false;
  });
  if (f != Flow::kNormal) return f;
  return Done(out, std::move(found));
}

// An undefined element adds no text but keeps its separators: 1, undefined and 2 joined give
// "1,,2".
Flow ArrJoin(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out) {
  auto sep = ArgStr(args, 0, ",");
  if (!sep) return cx.Fail(sep.error());
  std::string r;
  ArrayView a = self.array();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0) {
      // Written as a subtraction so that the sum of the two sizes is never formed; `r` has to be
      // within the cap at this point.
      if (sep->size() > kMaxStringBytes - r.size()) return cx.Fail(kTooLong);
      r += *sep;
    }
    if (!a[i].undefined() && !AppendString(r, a[i])) return cx.Fail(kTooLong);
  }
  return Done(out, Value::String(std::move(r)));
}

Flow ArrSlice(Ctx&, const Value& self, const std::vector<Value>& args, Value& out) {
  ArrayView a = self.array();
  auto [start, end] = SliceRange(args, a.size());
  // An empty or reversed range must leave here, because the iterator pair below needs start before
  // end.
  if (start >= end) return Done(out, Value::Array({}));
  return Done(out, Value::Array(std::vector<Value>(a.begin() + start, a.begin() + end)));
}

Flow ArrIndexOf(Ctx&, const Value& self, const std::vector<Value>& args, Value& out) {
  ArrayView a = self.array();
  for (std::size_t i = 0; i < a.size(); ++i)
    if (StrictEq(a[i], Arg(args, 0))) return Done(out, Value::Number(static_cast<double>(i)));
  return Done(out, Value::Number(-1));
}

Flow ArrIncludes(Ctx&, const Value& self, const std::vector<Value>& args, Value& out) {
  for (const Value& v : self.array())
    if (StrictEq(v, Arg(args, 0))) return Done(out, Value::Bool(true));
  return Done(out, Value::Bool(false));
}

// Adds each argument as one element, arrays included, and returns what Append produces rather than
// a new length.
Flow ArrPush(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out) {
  return Done(cx, out, Value::Append(self, args.data(), args.size()));
}

// Flattens array arguments by one level before appending: concat([1, [2]], 3) adds 1, [2] and 3.
Flow ArrConcat(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out) {
  std::vector<Value> more;
  for (const Value& v : args) {
    if (v.is(Kind::kArray)) {
      ArrayView inner = v.array();
      // Checked before the copy, so oversized arguments fail without first being gathered in
      // memory.
      if (inner.size() > kMaxArrayLength - more.size()) return cx.Fail(ArrayTooLong());
      more.insert(more.end(), inner.begin(), inner.end());
    } else {
      more.push_back(v);
    }
  }
  return Done(cx, out, Value::Append(self, more.data(), more.size()));
}

// Ties the name a script uses to the function behind it; MethodOf searches tables of these.
struct NamedMethod {
  std::string_view name;
  Method fn;
};

// A method is reachable only through its entry here. Names such as "slice" and "includes" stand in
// both tables with separate functions, and the kind of the receiver chooses between them.
constexpr NamedMethod kStringMethods[] = {
    {"toUpperCase", StrUpper}, {"toLowerCase", StrLower}, {"trim", StrTrim},         {"toString", StrToString},
    {"includes", StrIncludes}, {"startsWith", StrStartsWith}, {"endsWith", StrEndsWith}, {"indexOf", StrIndexOf},
    {"slice", StrSlice},       {"split", StrSplit},       {"replace", StrReplace},   {"replaceAll", StrReplaceAll},
    {"padEnd", StrPadEnd},     {"repeat", StrRepeat}};

constexpr NamedMethod kArrayMethods[] = {
    {"map", ArrMap},       {"filter", ArrFilter},   {"forEach", ArrForEach}, {"some", ArrSome},
    {"every", ArrEvery},   {"find", ArrFind},       {"join", ArrJoin},       {"slice", ArrSlice},
    {"indexOf", ArrIndexOf}, {"includes", ArrIncludes}, {"push", ArrPush},  {"concat", ArrConcat}};

// --- global functions ---

Result<Value> ParseIntText(const Value& v) {
  auto text = ToString(v);
  if (!text) return std::unexpected(text.error());
  std::string_view s = TrimSpace(*text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::size_t start = i;
  // Accumulate as a negative number so the smallest 64-bit value fits.
  std::int64_t acc = 0;
  bool saturated = false;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // Tests whether acc * 10 - d would fall below kMin before computing it. With acc =
    // -922337203685477580, a digit 8 passes and lands exactly on kMin, while a 9 saturates.
    if (acc < (kMin + d) / 10) saturated = true;
    // "12" takes acc from 0 to -1 to -12. After saturation the digits are still consumed but acc
    // no longer changes.
    if (!saturated) acc = acc * 10 - d;
  }
  // No digit was read, as in "abc" or a lone "-": the result is a default Value, not an error.
  if (i == start) return Value();
  if (saturated) return Value::Number(negative ? -9223372036854775808.0 : 9223372036854775807.0);
  if (!negative) {
    // The positive counterpart of kMin does not fit in 64 bits, so negating it would overflow; the
    // upper limit is returned instead.
    if (acc == kMin) return Value::Number(9223372036854775807.0);
    acc = -acc;
  }
  return Value::Number(static_cast<double>(acc));
}

// Wraps a host function as a script value and declares it under `name` in the given environment.
void Global(Env& g, std::string_view name, HostFn fn) { g.Declare(name, NativeFunction(std::move(fn))); }

}  // namespace

// Returns null for an unknown name and for a receiver that is neither a string nor an array, so
// callers must test the result.
Method MethodOf(const Value& self, std::string_view name) {
  if (self.is(Kind::kString)) {
    for (const auto& m : kStringMethods)
      if (m.name == name) return m.fn;
  } else if (self.is(Kind::kArray)) {
    for (const auto& m : kArrayMethods)
      if (m.name == name) return m.fn;
  }
  return nullptr;
}

Value ConsoleLog() {
  return NativeFunction(
      [](Interp& in, const std::vector<Value>& args) -> Result<Value> {
        // Without a log sink the arguments are not even turned into text, so a value too long to
        // print causes no error then.
        if (!in.log_out()) return Value();
        std::string line;
        for (std::size_t i = 0; i < args.size(); ++i) {
          if (i > 0) line += ' ';
          if (!AppendString(line, args[i])) return std::unexpected(StringTooLong());
        }
        // The line goes out in one call, with single spaces between arguments and no line break
        // added; if an argument fails, nothing is written.
        in.log_out()(line);
        return Value();
      },
      "console.log");
}

// Fills the environment with the names a script can use from the start. The three namespaces are
// marker values; the remaining names are native functions that receive their arguments as a
// vector, which may be empty, so each one that reads an argument tests for that first.
void InstallGlobals(Env& g) {
  g.Declare("JSON", Value::NamespaceOf(Namespace::kJSON));
  g.Declare("Math", Value::NamespaceOf(Namespace::kMath));
  g.Declare("console", Value::NamespaceOf(Namespace::kConsole));
  using Args = const std::vector<Value>&;
  Global(g, "Number", [](Interp&, Args a) -> Result<Value> { return Value::Number(a.empty() ? 0 : ToNumber(a[0])); });
  // No argument gives the empty text, whereas a passed value, undefined included, goes through
  // ToString.
  Global(g, "String", [](Interp&, Args a) -> Result<Value> {
    if (a.empty()) return Value::String("");
    auto text = ToString(a[0]);
    if (!text) return std::unexpected(text.error());
    return Value::String(std::move(*text));
  });
  Global(g, "Boolean", [](Interp&, Args a) -> Result<Value> { return Value::Bool(!a.empty() && Truthy(a[0])); });
  Global(g, "isNaN", [](Interp&, Args a) -> Result<Value> { return Value::Bool(!a.empty() && std::isnan(ToNumber(a[0]))); });
  // Only the first argument is read, so a radix passed as the second has no effect.
  Global(g, "parseInt", [](Interp&, Args a) -> Result<Value> {
    if (a.empty()) return std::unexpected(RtErr("parseInt expects a string"));
    return ParseIntText(a[0]);
  });
  // Text that ReadNumber does not accept gives a default Value; only a missing argument or a
  // failed text conversion is an error.
  Global(g, "parseFloat", [](Interp&, Args a) -> Result<Value> {
    if (a.empty()) return std::unexpected(RtErr("parseFloat expects a string"));
    auto text = ToString(a[0]);
    if (!text) return std::unexpected(text.error());
    auto n = ReadNumber(TrimSpace(*text));
    return n ? Value::Number(*n) : Value();
  });
  // Makes an array of its arguments, so Array(3) is a list holding 3, not a list of three places.
  Global(g, "Array", [](Interp&, Args a) -> Result<Value> { return Value::Array(a); });
  Global(g, "isArray", [](Interp&, Args a) -> Result<Value> { return Value::Bool(!a.empty() && a[0].is(Kind::kArray)); });
  Global(g, "Object", [](Interp&, Args) -> Result<Value> { return Value::Object(std::make_shared<const Object>()); });
  // Builds a plain object whose "message" and "toString" both hold the text itself, so "toString"
  // is a string here and not a function. Without an argument the text is "error".
  Global(g, "Error", [](Interp&, Args a) -> Result<Value> {
    auto text = a.empty() ? Result<std::string>("error") : ToString(a[0]);
    if (!text) return std::unexpected(text.error());
    Value msg = Value::String(std::move(*text));
    ObjectMap m;
    m.emplace("message", msg);
    m.emplace("toString", msg);
    return Value::Object(std::make_shared<const Object>(std::move(m)));
  });
}

}  // namespace harness::js
