/*
 * Implements the script's values: their storage, conversions, comparisons and operators. Strings
 * and arrays are a length plus a shared buffer, so copies are cheap and an append at the buffer's
 * tip can reuse it without changing older values. BinaryOp builds on the conversions and on
 * Concat, and the size caps surface as runtime errors. Containers and closures are freed through a
 * per-thread queue, so that deep nesting does not turn into deep destructor recursion.
 */
#include "harness/js/value.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"
#include "harness/js/env.h"
#include "harness/js/number.h"
#include "harness/js/text.h"

namespace harness::js {

using quillo::base::DecodeRune;

// --- release queue ---------------------------------------------------------------------

void ReleaseLater(std::shared_ptr<void> part) {
  // The outermost call on a thread drains the queue; calls made by destructors during that drain
  // just add to it and return. A long chain of nested parts is thus freed in a loop at constant
  // stack depth. Being thread-local, the queue needs no lock.
  thread_local std::vector<std::shared_ptr<void>> queue;
  thread_local bool draining = false;
  if (!part) return;
  queue.push_back(std::move(part));
  if (draining) return;
  draining = true;
  while (!queue.empty()) {
    std::shared_ptr<void> p = std::move(queue.back());
    queue.pop_back();
    p.reset();  // its destructor may queue more parts
  }
  draining = false;
}

// --- buffers ---------------------------------------------------------------------------

StrBuf::StrBuf(std::string_view init, std::size_t capacity)
    : bytes_(new char[std::max<std::size_t>(capacity, 1)]), capacity_(std::max(capacity, init.size())),
      used_(init.size()) {
  if (!init.empty()) std::memcpy(bytes_.get(), init.data(), init.size());
}

// Succeeds only for a value that ends at the buffer's tip. If two values share "abc", the first to
// append "d" moves used_ to 4; the second still has len 3, is refused, and its caller copies
// instead.
bool StrBuf::TryAppend(std::size_t len, std::string_view more) {
  quillo::base::MutexLock lock(&mu_);
  if (used_ != len || capacity_ - used_ < more.size()) return false;
  std::memcpy(bytes_.get() + used_, more.data(), more.size());
  used_ += more.size();
  return true;
}

// Remembers how far the buffer is known to be ASCII, so repeated calls scan just the new bytes.
bool StrBuf::AsciiUpTo(std::size_t len) const {
  std::size_t known = ascii_prefix_.load(std::memory_order_relaxed);
  if (known >= len) return true;
  std::size_t i = known;
  const char* b = bytes_.get();
  while (i < len && static_cast<unsigned char>(b[i]) < 0x80) ++i;
  // Bytes below any value's length never change, so the prefix stays true for good.
  std::size_t cur = known;
  // Raises the stored prefix and never lowers it: a failed exchange reloads `cur`, and the loop
  // ends once another thread has stored as much or more.
  while (cur < i && !ascii_prefix_.compare_exchange_weak(cur, i, std::memory_order_relaxed)) {
  }
  return i >= len;
}

namespace {

// Mark k holds the byte offset of code point 64 * k, so a lookup in the indexed part walks at most
// 63 code points.
constexpr std::size_t kRunesPerMark = 64;

// Steps over up to `count` code points of data[0, len) from byte `at`, counting them in `runes`.
std::size_t WalkRunes(std::string_view s, std::size_t at, std::size_t count, std::size_t& runes) {
  for (; count > 0 && at < s.size(); --count, ++runes) at += DecodeRune(s, at).size;
  return at;
}

}  // namespace

// Returns a byte offset and the number of code points before it, extending the index towards `len`
// where needed. The result may stop short of `len`, so callers walk the rest. It changes the
// marks, and both callers hold runes_mu_.
std::pair<std::size_t, std::size_t> StrBuf::IndexUpTo(std::size_t len) const {
  std::string_view s(bytes_.get(), len);
  if (indexed_bytes_ > len) {
    // A shorter value of this buffer: start from the last mark inside it.
    std::size_t k = static_cast<std::size_t>(
        std::upper_bound(rune_marks_.begin(), rune_marks_.end(), len) - rune_marks_.begin() - 1);
    return {rune_marks_[k], k * kRunesPerMark};
  }
  while (indexed_bytes_ < len) {
    auto d = DecodeRune(s, indexed_bytes_);
    // An invalid sequence close to the end may yet be completed by bytes appended at the
    // tip, which would change how it decodes: leave it out of the index.
    if (d.rune == quillo::base::kReplacementChar && d.size == 1 && len - indexed_bytes_ < 4) break;
    if (indexed_runes_ % kRunesPerMark == 0) rune_marks_.push_back(indexed_bytes_);
    indexed_bytes_ += d.size;
    ++indexed_runes_;
  }
  return {indexed_bytes_, indexed_runes_};
}

// With 1000 code points indexed, index 150 starts at mark 2, which is code point 128, and walks 22
// more. An index past the end gives `len`.
std::size_t StrBuf::RuneOffset(std::size_t len, std::size_t index) const {
  std::string_view s(bytes_.get(), len);
  quillo::base::MutexLock lock(&runes_mu_);
  auto [at, runes] = IndexUpTo(len);
  if (index < runes) {
    at = rune_marks_[index / kRunesPerMark];
    runes = index / kRunesPerMark * kRunesPerMark;
  }
  return WalkRunes(s, at, index - runes, runes);
}

std::size_t StrBuf::RuneCount(std::size_t len) const {
  std::string_view s(bytes_.get(), len);
  quillo::base::MutexLock lock(&runes_mu_);
  auto [at, runes] = IndexUpTo(len);
  // `len` serves as an upper bound on the count, as a code point takes at least one byte. The walk
  // covers the tail that the index left out.
  WalkRunes(s, at, len, runes);
  return runes;
}

// Spare slots are filled with undefined values up front. Later appends assign into them and never
// resize the vector, so the element addresses held by array views stay put.
ArrBuf::ArrBuf(std::vector<Value> items, std::size_t capacity) : slots_(std::move(items)), used_(slots_.size()) {
  if (capacity > slots_.size()) slots_.resize(capacity);
}

ArrBuf::~ArrBuf() = default;

// Follows the same tip rule as StrBuf::TryAppend, counted in elements.
bool ArrBuf::TryAppend(std::size_t len, const Value* more, std::size_t count) {
  quillo::base::MutexLock lock(&mu_);
  if (used_ != len || slots_.size() - used_ < count) return false;
  for (std::size_t i = 0; i < count; ++i) slots_[used_ + i] = more[i];
  used_ += count;
  return true;
}

// --- Value -----------------------------------------------------------------------------

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBoolean;
  v.b_ = b;
  return v;
}

Value Value::Number(double n) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.n_ = n;
  return v;
}

// An empty string has no buffer at all, so code that reads ptr_ must allow for null.
Value Value::String(std::string_view s) {
  Value v;
  v.kind_ = Kind::kString;
  v.len_ = s.size();
  if (!s.empty()) v.ptr_ = std::make_shared<StrBuf>(s, s.size());
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.len_ = items.size();
  if (!items.empty()) {
    std::size_t n = items.size();
    v.ptr_ = std::make_shared<ArrBuf>(std::move(items), n);
  }
  return v;
}

// The const is dropped just to fit the common pointer field; object() hands the target out as
// const again.
Value Value::Object(std::shared_ptr<const struct Object> obj) {
  Value v;
  v.kind_ = Kind::kObject;
  v.ptr_ = std::const_pointer_cast<struct Object>(std::move(obj));
  return v;
}

Value Value::Function(std::shared_ptr<const Fn> fn) {
  Value v;
  v.kind_ = Kind::kFunction;
  v.ptr_ = std::const_pointer_cast<Fn>(std::move(fn));
  return v;
}

Value Value::FutureOf(std::shared_ptr<Future> fut) {
  Value v;
  v.kind_ = Kind::kFuture;
  v.ptr_ = std::move(fut);
  return v;
}

Value Value::NamespaceOf(Namespace ns) {
  Value v;
  v.kind_ = Kind::kNamespace;
  v.ns_ = ns;
  return v;
}

Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(Value&& other) noexcept = default;

// The last owner passes its part to the release queue instead of destroying it here, where nested
// values would recurse. String buffers hold no values, so they are freed directly.
Value::~Value() {
  if (ptr_ && kind_ != Kind::kString && ptr_.use_count() == 1) ReleaseLater(std::move(ptr_));
}

// The length comes from the value, not the buffer, which may already hold bytes appended for
// longer values.
std::string_view Value::str() const {
  if (!ptr_) return {};
  return {static_cast<const StrBuf*>(ptr_.get())->data(), len_};
}

ArrayView Value::array() const {
  if (!ptr_) return {};
  return {static_cast<const ArrBuf*>(ptr_.get())->data(), len_};
}

const struct Object& Value::object() const { return *static_cast<const struct Object*>(ptr_.get()); }

std::shared_ptr<const Fn> Value::fn_ptr() const { return std::static_pointer_cast<const Fn>(ptr_); }

const Fn& Value::fn() const { return *static_cast<const Fn*>(ptr_.get()); }

std::shared_ptr<Future> Value::future() const { return std::static_pointer_cast<Future>(ptr_); }

// Leaves `s` unchanged and returns a longer value, in place if `s` ends at its buffer's tip.
// Otherwise it copies with room to grow: "ab" plus "c" gives capacity 3 + 1 + 16 = 20, so 17 more
// bytes fit without another copy. Building a string piece by piece therefore copies rarely.
Result<Value> Value::Concat(const Value& s, std::string_view more) {
  std::size_t len = s.len_;
  if (more.empty()) return s;
  if (more.size() > kMaxStringBytes - len) return std::unexpected(StringTooLong());
  auto* buf = static_cast<StrBuf*>(s.ptr_.get());
  if (buf != nullptr && buf->TryAppend(len, more)) {
    Value r = s;
    r.len_ = len + more.size();
    return r;
  }
  std::size_t total = len + more.size();
  auto fresh = std::make_shared<StrBuf>(s.str(), std::min(kMaxStringBytes, total + total / 2 + 16));
  if (!fresh->TryAppend(len, more)) return std::unexpected(StringTooLong());
  Value r;
  r.kind_ = Kind::kString;
  r.len_ = total;
  r.ptr_ = std::move(fresh);
  return r;
}

// Works like Concat for elements: appending one to a full array of 4 makes a buffer of 5 + 2 + 4 =
// 11 slots. The old array keeps its length and contents.
Result<Value> Value::Append(const Value& a, const Value* more, std::size_t count) {
  std::size_t len = a.len_;
  if (count == 0) return a;
  if (count > kMaxArrayLength - len) return std::unexpected(ArrayTooLong());
  auto* buf = static_cast<ArrBuf*>(a.ptr_.get());
  if (buf != nullptr && buf->TryAppend(len, more, count)) {
    Value r = a;
    r.len_ = len + count;
    return r;
  }
  std::size_t total = len + count;
  std::vector<Value> items;
  items.reserve(total);
  ArrayView old = a.array();
  items.insert(items.end(), old.begin(), old.end());
  items.insert(items.end(), more, more + count);
  Value r;
  r.kind_ = Kind::kArray;
  r.len_ = total;
  r.ptr_ = std::make_shared<ArrBuf>(std::move(items), std::min(kMaxArrayLength, total + total / 2 + 4));
  return r;
}

bool Value::AsciiString() const { return !ptr_ || static_cast<const StrBuf*>(ptr_.get())->AsciiUpTo(len_); }

std::size_t Value::CodePoints() const {
  // In ASCII text bytes and code points coincide. This test also catches the null buffer of an
  // empty string, which the cast below could not take.
  if (AsciiString()) return len_;
  return static_cast<const StrBuf*>(ptr_.get())->RuneCount(len_);
}

std::size_t Value::RuneOffset(std::size_t index) const {
  if (AsciiString()) return std::min(index, len_);
  return static_cast<const StrBuf*>(ptr_.get())->RuneOffset(len_, index);
}

Object::~Object() = default;

// The pointer refers into the member map and is null when the key is absent.
const Value* Object::Find(std::string_view key) const {
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

// Scopes and closures can hold each other in long chains, so the environment goes through the
// release queue too.
Fn::~Fn() { ReleaseLater(std::move(env)); }

Value NativeFunction(HostFn fn, std::string name) {
  auto f = std::make_shared<Fn>();
  f->native = std::move(fn);
  f->name = std::move(name);
  return Value::Function(std::move(f));
}

// A missing argument reads as undefined, through a reference to one static value that outlives the
// call.
const Value& Arg(const std::vector<Value>& args, std::size_t i) {
  static const Value undefined{};
  return i < args.size() ? args[i] : undefined;
}

// --- errors ----------------------------------------------------------------------------

namespace {
const Error& RuntimeSentinel() {
  static const Error e("js runtime error");
  return e;
}
}  // namespace

// Wraps a shared sentinel by which IsRuntimeError recognises the error later. ThrownErr does not
// wrap it, so errors made from thrown script values can be told apart.
Error RtErr(std::string_view msg) { return Error::Wrapping("js: " + std::string(msg), RuntimeSentinel()); }
Error ThrownErr(const Value& v) {
  // A thrown array past the string cap is named by what fits.
  std::string text;
  (void)AppendString(text, v);
  return Error(std::move(text));
}
bool IsRuntimeError(const Error& err) { return err.Is(RuntimeSentinel()); }

// --- conversions -----------------------------------------------------------------------

bool Truthy(const Value& v) {
  // Zero, NaN, undefined, false and the empty string are false; an empty array or object is true.
  switch (v.kind()) {
    case Kind::kUndefined: return false;
    case Kind::kBoolean: return v.boolean();
    case Kind::kNumber: return v.number() != 0 && !std::isnan(v.number());
    case Kind::kString: return !v.str().empty();
    default: return true;
  }
}

std::string_view TypeOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kUndefined: return "undefined";
    case Kind::kBoolean: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kFunction:
    case Kind::kFuture: return "function";
    default: return "object";
  }
}

// Undefined becomes 0 here, unlike in JavaScript, so undefined + 1 is 1. Strings are trimmed and
// then read as a number, with NaN when that fails; arrays, objects and functions give NaN.
double ToNumber(const Value& v) {
  switch (v.kind()) {
    case Kind::kUndefined: return 0;
    case Kind::kBoolean: return v.boolean() ? 1 : 0;
    case Kind::kNumber: return v.number();
    case Kind::kString: {
      auto n = ReadNumber(TrimSpace(v.str()));
      return n ? *n : std::nan("");
    }
    default: return std::nan("");
  }
}

namespace {

void AppendScalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kUndefined: out += "undefined"; break;
    case Kind::kBoolean: out += v.boolean() ? "true" : "false"; break;
    case Kind::kNumber: AppendNumber(out, v.number()); break;
    case Kind::kString: out += v.str(); break;
    default:
      out += '[';
      out += TypeOf(v);
      out += ']';
  }
}

// Appends a scalar's text unless that would take `out` past kMaxStringBytes.
bool AppendScalarCapped(std::string& out, const Value& v) {
  // The inner min keeps the subtraction from wrapping around when `out` is already past the cap.
  std::size_t room = kMaxStringBytes - std::min(out.size(), kMaxStringBytes);
  if (v.is(Kind::kString)) {
    if (v.str().size() > room) return false;
    out += v.str();
    return true;
  }
  AppendScalar(out, v);  // a few bytes at most
  return out.size() <= kMaxStringBytes;
}

}  // namespace

// Nested arrays are flattened without brackets: [1,[2,3]] gives "1,2,3", and [[],1] gives ",1". On
// false, `out` keeps the part written so far.
bool AppendString(std::string& out, const Value& v) {
  if (!v.is(Kind::kArray)) return AppendScalarCapped(out, v);
  // Nested arrays are walked with an explicit stack: a deep array cannot exhaust the stack.
  // Shared elements are written once per place, so a small array of arrays can stand for a
  // text of any length: the cap is checked at every piece.
  struct Level {
    ArrayView items;
    std::size_t next;
  };
  std::vector<Level> stack{{v.array(), 0}};
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.items.size()) {
      stack.pop_back();
      continue;
    }
    if (top.next > 0) {
      if (out.size() >= kMaxStringBytes) return false;
      out += ',';
    }
    // Advances before the push below, which may reallocate the stack and leave `top` dangling. `e`
    // points into the array's buffer, so it is not affected.
    const Value& e = top.items[top.next++];
    if (e.is(Kind::kArray)) {
      stack.push_back({e.array(), 0});
    } else if (!AppendScalarCapped(out, e)) {
      return false;
    }
  }
  return true;
}

Result<std::string> ToString(const Value& v) {
  if (v.is(Kind::kString)) return std::string(v.str());
  std::string out;
  if (!AppendString(out, v)) return std::unexpected(StringTooLong());
  return out;
}

Error StringTooLong() { return RtErr("string too long (limit 256 MiB)"); }

// Values of different kinds are never equal, and NaN differs from itself. Kinds without a case
// here compare false, even for the same array on both sides.
bool StrictEq(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kUndefined: return true;
    case Kind::kBoolean: return a.boolean() == b.boolean();
    case Kind::kNumber: return a.number() == b.number();
    case Kind::kString: return a.str() == b.str();
    default: return false;
  }
}

// Undefined equals only undefined. Each further pass turns one boolean into a number, so the loop
// runs at most three times. For true == "1", the left side becomes 1, the right side is read as 1,
// and the result is true.
bool LooseEq(const Value& a0, const Value& b0) {
  Value a = a0, b = b0;
  for (;;) {
    if (a.undefined() || b.undefined()) return a.undefined() && b.undefined();
    if (StrictEq(a, b)) return true;
    if (a.is(Kind::kBoolean)) {
      a = Value::Number(a.boolean() ? 1 : 0);
      continue;
    }
    if (b.is(Kind::kBoolean)) {
      b = Value::Number(b.boolean() ? 1 : 0);
      continue;
    }
    if (a.is(Kind::kNumber)) return a.number() == ToNumber(b);
    if (b.is(Kind::kNumber)) return ToNumber(a) == b.number();
    if (a.is(Kind::kString)) {
      auto text = ToString(b);  // past the cap it cannot equal a string
      return text && a.str() == *text;
    }
    return false;
  }
}

std::string_view BinOpText(BinOp op) {
  // Indexed by the enumerator's value, so the order must match the declaration of BinOp.
  static constexpr std::string_view kTexts[] = {"+", "-", "*", "/", "%", "**", "<", ">", "<=", ">=", "==", "!=", "===", "!=="};
  return kTexts[static_cast<int>(op)];
}

Result<Value> BinaryOp(BinOp op, const Value& a, const Value& b) {
  switch (op) {
    case BinOp::kAdd:
      // A string on the left goes through Concat, so repeated appends to one string can reuse its
      // buffer. A string on the right needs a new text, and with no string on either side both
      // operands become numbers, even arrays.
      if (a.is(Kind::kString)) {
        if (b.is(Kind::kString)) return Value::Concat(a, b.str());
        auto right = ToString(b);
        if (!right) return std::unexpected(right.error());
        return Value::Concat(a, *right);
      }
      if (b.is(Kind::kString)) {
        std::string left;
        if (!AppendString(left, a) || !AppendString(left, b)) return std::unexpected(StringTooLong());
        return Value::String(std::move(left));
      }
      return Value::Number(ToNumber(a) + ToNumber(b));
    case BinOp::kSub: return Value::Number(ToNumber(a) - ToNumber(b));
    case BinOp::kMul: return Value::Number(ToNumber(a) * ToNumber(b));
    case BinOp::kDiv: {
      // Division and remainder by zero, of either sign, give NaN; 1 / 0 is not Infinity as in
      // JavaScript.
      double d = ToNumber(b);
      return Value::Number(d == 0 ? std::nan("") : ToNumber(a) / d);
    }
    case BinOp::kMod: {
      double d = ToNumber(b);
      return Value::Number(d == 0 ? std::nan("") : std::fmod(ToNumber(a), d));
    }
    case BinOp::kPow: return Value::Number(std::pow(ToNumber(a), ToNumber(b)));
    case BinOp::kLt:
    case BinOp::kGt:
    case BinOp::kLe:
    case BinOp::kGe: {
      int c;
      if (a.is(Kind::kString) && b.is(Kind::kString)) {
        // Compares bytes as unsigned values, which for valid UTF-8 is code point order.
        c = a.str().compare(b.str());
      } else {
        double x = ToNumber(a), y = ToNumber(b);
        // Without this, NaN would leave c at 0 and make <= and >= true.
        if (std::isnan(x) || std::isnan(y)) return Value::Bool(false);
        c = x < y ? -1 : (x > y ? 1 : 0);
      }
      switch (op) {
        case BinOp::kLt: return Value::Bool(c < 0);
        case BinOp::kGt: return Value::Bool(c > 0);
        case BinOp::kLe: return Value::Bool(c <= 0);
        default: return Value::Bool(c >= 0);
      }
    }
    case BinOp::kEq: return Value::Bool(LooseEq(a, b));
    case BinOp::kNe: return Value::Bool(!LooseEq(a, b));
    case BinOp::kStrictEq: return Value::Bool(StrictEq(a, b));
    case BinOp::kStrictNe: return Value::Bool(!StrictEq(a, b));
  }
  return std::unexpected(RtErr("unsupported operator " + quillo::base::Quote(std::to_string(static_cast<int>(op)))));
}

// Needs `at` to be inside `s`. `size` receives the number of source bytes used, by which the
// caller moves on.
Value CodePointAt(std::string_view s, std::size_t at, std::size_t& size) {
  auto c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) {
    // One shared value per ASCII character: splitting a long text costs no buffer apiece.
    static const std::vector<Value> ascii = [] {
      std::vector<Value> all;
      for (int i = 0; i < 0x80; ++i) all.push_back(Value::String(std::string(1, static_cast<char>(i))));
      return all;
    }();
    size = 1;
    return ascii[c];
  }
  auto d = DecodeRune(s, at);
  size = d.size;
  // An invalid byte yields the three-byte replacement character while `size` stays 1, so just the
  // bad byte is skipped. A replacement character really present in the text has size 3 and is
  // copied below.
  if (d.rune == quillo::base::kReplacementChar && d.size == 1) return Value::String("\xEF\xBF\xBD");
  return Value::String(s.substr(at, d.size));
}

// Counting first lets an oversized text be refused before any element is made, and gives the exact
// size to reserve.
Result<std::vector<Value>> SplitCodePoints(const Value& v) {
  std::size_t n = v.CodePoints();
  if (n > kMaxArrayLength) return std::unexpected(ArrayTooLong());
  std::string_view s = v.str();
  std::vector<Value> out;
  out.reserve(n);
  for (std::size_t at = 0, size = 0; at < s.size(); at += size) out.push_back(CodePointAt(s, at, size));
  return out;
}

Error ArrayTooLong() { return RtErr("array too long (limit 33554432 elements)"); }

}  // namespace harness::js
