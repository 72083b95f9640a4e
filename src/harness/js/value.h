// Script values: undefined, booleans, numbers, strings, arrays, objects, functions, futures
// and the three built-in namespaces.
//
// A Value never changes once built. Strings and arrays keep a shared buffer and a length:
// appending to a value whose length is the buffer's fill ("the tip") writes into the spare
// room of the buffer instead of copying, as Go slices do, so `s = s + x` and
// `a = a.push(x)` in a loop stay linear. Bytes and elements below a value's length are
// never written again, so readers need no lock; only the buffer's fill is guarded.
//
// Heap parts (buffers, objects, functions, scopes) release what they hold through one
// per-thread queue instead of recursively, so dropping a chain of a million nested arrays
// or closures cannot overflow the stack.
//
// Thread safety: Values may be copied, read and dropped from any thread at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace harness::js {

using quillo::base::Error;
template <typename T>
using Result = quillo::base::Result<T>;

class Interp;
class Env;
class Future;
struct Fn;
struct Object;
class Value;

enum class Kind : std::uint8_t { kUndefined, kBoolean, kNumber, kString, kArray, kObject, kFunction, kFuture, kNamespace };
enum class Namespace : std::uint8_t { kJSON, kMath, kConsole };

// Longest string and array a script may build; past these a run error is raised instead
// of asking the allocator for gigabytes.
inline constexpr std::size_t kMaxStringBytes = std::size_t{1} << 28;
inline constexpr std::size_t kMaxArrayLength = std::size_t{1} << 25;

// Hands a heap part to the calling thread's release queue (see the header note).
void ReleaseLater(std::shared_ptr<void> part);

// The bytes behind string values. `bytes_` [0, used) is written once and then only read.
class StrBuf {
 public:
  explicit StrBuf(std::string_view init, std::size_t capacity);
  const char* data() const { return bytes_.get(); }
  // Appends `more` when `len` is the current fill and it fits; false otherwise.
  bool TryAppend(std::size_t len, std::string_view more) EXCLUDES(mu_);
  // True when the first `len` bytes are ASCII (cached, grows monotonically).
  bool AsciiUpTo(std::size_t len) const;
  // Within the first `len` bytes: the byte offset of code point `index` (len when past
  // the end), and the code-point count. Both use a cached index of every 64th code
  // point, so walking a text of any script by position costs constant time a step.
  std::size_t RuneOffset(std::size_t len, std::size_t index) const EXCLUDES(runes_mu_);
  std::size_t RuneCount(std::size_t len) const EXCLUDES(runes_mu_);

 private:
  // Extends the index towards `len`; gives the last indexed position at or below it.
  std::pair<std::size_t, std::size_t> IndexUpTo(std::size_t len) const REQUIRES(runes_mu_);

  std::unique_ptr<char[]> bytes_;
  const std::size_t capacity_;
  quillo::base::Mutex mu_;
  std::size_t used_ GUARDED_BY(mu_);
  mutable std::atomic<std::size_t> ascii_prefix_{0};
  mutable quillo::base::Mutex runes_mu_;
  mutable std::vector<std::size_t> rune_marks_ GUARDED_BY(runes_mu_);  // byte offset of code point 64k
  mutable std::size_t indexed_bytes_ GUARDED_BY(runes_mu_) = 0;
  mutable std::size_t indexed_runes_ GUARDED_BY(runes_mu_) = 0;
};

// The elements behind array values; slots [0, used) are written once and then only read.
class ArrBuf {
 public:
  // Takes `items` as the first elements, with room for `capacity` in all.
  ArrBuf(std::vector<Value> items, std::size_t capacity);
  ~ArrBuf();
  const Value* data() const { return slots_.data(); }
  bool TryAppend(std::size_t len, const Value* more, std::size_t count) EXCLUDES(mu_);

 private:
  std::vector<Value> slots_;  // sized to the capacity; the tail holds undefined
  quillo::base::Mutex mu_;
  std::size_t used_ GUARDED_BY(mu_);
};

struct ArrayView;

class Value {
 public:
  Value() = default;  // undefined
  static Value Bool(bool b);
  static Value Number(double n);
  static Value String(std::string_view s);
  static Value Array(std::vector<Value> items);
  static Value Object(std::shared_ptr<const struct Object> obj);
  static Value Function(std::shared_ptr<const Fn> fn);
  static Value FutureOf(std::shared_ptr<Future> fut);
  static Value NamespaceOf(Namespace ns);

  Value(const Value&) = default;
  Value(Value&& other) noexcept;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  bool undefined() const { return kind_ == Kind::kUndefined; }

  bool boolean() const { return b_; }
  double number() const { return n_; }
  Namespace ns() const { return ns_; }
  std::string_view str() const;
  ArrayView array() const;
  const struct Object& object() const;
  std::shared_ptr<const Fn> fn_ptr() const;  // only for functions
  const Fn& fn() const;
  std::shared_ptr<Future> future() const;

  // s + more as a new string (in place at the buffer's tip when possible); fails past
  // kMaxStringBytes.
  static Result<Value> Concat(const Value& s, std::string_view more);
  // a's elements then `more`, as a new array (in place at the tip when possible).
  static Result<Value> Append(const Value& a, const Value* more, std::size_t count);
  // Code-point count of a string (its `length`).
  std::size_t CodePoints() const;
  // Byte offset of a string's code point `index` (its byte size when past the end).
  std::size_t RuneOffset(std::size_t index) const;
  // True when the string is all ASCII, so code points are bytes.
  bool AsciiString() const;

 private:
  Kind kind_ = Kind::kUndefined;
  union {
    bool b_;
    double n_;
    Namespace ns_;
    std::size_t len_ = 0;  // strings: bytes; arrays: elements
  };
  std::shared_ptr<void> ptr_;
};

// A view of an array value's elements.
struct ArrayView {
  const Value* ptr = nullptr;
  std::size_t n = 0;
  const Value* begin() const { return ptr; }
  const Value* end() const { return ptr + n; }
  std::size_t size() const { return n; }
  bool empty() const { return n == 0; }
  const Value& operator[](std::size_t i) const { return ptr[i]; }
};

using ObjectMap = std::map<std::string, Value, std::less<>>;

// An object value's members; no key order is part of the language, std::map keeps them
// sorted by bytes, which is the order the JSON writer needs.
struct Object {
  ObjectMap members;
  Object() = default;
  explicit Object(ObjectMap m) : members(std::move(m)) {}
  ~Object();
  const Value* Find(std::string_view key) const;
};

// How an evaluation ended: normally, or by a signal travelling outward.
enum class Flow : std::uint8_t { kNormal, kReturn, kBreak, kContinue, kError };

// A native function: the globals, namespace members, console.log and host functions.
using HostFn = std::function<Result<Value>(Interp& in, const std::vector<Value>& args)>;

struct FuncCode;  // parameters and body of a script function (ast.h)

struct Fn {
  std::shared_ptr<const FuncCode> code;  // none for a native function
  std::shared_ptr<Env> env;              // defining scope
  std::string name;
  HostFn native;
  ~Fn();
  bool is_native() const { return static_cast<bool>(native); }
};

// A native function value (globals, namespace members, host functions).
Value NativeFunction(HostFn fn, std::string name = {});

// The argument at `i`, undefined past the end.
const Value& Arg(const std::vector<Value>& args, std::size_t i);

// Run-time failure: "js: " followed by the message.
Error RtErr(std::string_view msg);
// A thrown script value: its text is ToString of the value.
Error ThrownErr(const Value& v);
// True for errors made by RtErr.
bool IsRuntimeError(const Error& err);

bool Truthy(const Value& v);
std::string_view TypeOf(const Value& v);
double ToNumber(const Value& v);
// Fails past kMaxStringBytes (an array's text can get there).
Result<std::string> ToString(const Value& v);
// ToString appended to `out` (no intermediate copies for strings and arrays); false, with
// `out` cut short, when the text would take `out` past kMaxStringBytes.
[[nodiscard]] bool AppendString(std::string& out, const Value& v);

bool StrictEq(const Value& a, const Value& b);
bool LooseEq(const Value& a, const Value& b);

enum class BinOp : std::uint8_t { kAdd, kSub, kMul, kDiv, kMod, kPow, kLt, kGt, kLe, kGe, kEq, kNe, kStrictEq, kStrictNe };
std::string_view BinOpText(BinOp op);
Result<Value> BinaryOp(BinOp op, const Value& a, const Value& b);

// The code point of `s` that starts at byte `at` as a string (U+FFFD for an invalid byte);
// `size` receives its length in bytes.
Value CodePointAt(std::string_view s, std::size_t at, std::size_t& size);
// A string's code points as strings; fails past kMaxArrayLength.
Result<std::vector<Value>> SplitCodePoints(const Value& s);
// The run error for an array past kMaxArrayLength.
Error ArrayTooLong();
// The run error for a string past kMaxStringBytes.
Error StringTooLong();

}  // namespace harness::js
