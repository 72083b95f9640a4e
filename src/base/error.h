// Error values and results.
//
// An Error is an immutable text with an optional wrapped cause, cheap to copy (one shared
// node). Sentinel errors ("not found", "session not found", ...) are ordinary Errors made
// once; `Is` walks the cause chain comparing identity, so a sentinel stays recognisable
// through any depth of wrapping, as Go's "%w" does. Errors never throw; exceptions never
// cross a module boundary.
//
// Thread safety: Error is immutable and may be shared and copied from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quillo::base {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string text);

  // `text` as the whole message, `cause` kept for `Is` and `Cause`.
  static Error Wrapping(std::string text, const Error& cause);
  // "context: cause" — the usual way to add where an error happened.
  static Error Wrap(std::string_view context, const Error& cause);
  // "condition: detail" — a fixed condition (usually a sentinel) with detail after it.
  static Error WithDetail(const Error& condition, std::string_view detail);

  const std::string& message() const { return node_->text; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }
  // True when this error, or any error it wraps, is `target` itself (not just equal text).
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// A value or an Error. It is std::expected<T, Error> with one addition: it may not be
// dropped. `(void)Call();` is the visible way to ignore a result on purpose. Monadic
// calls (and_then, transform, ...) return the plain std::expected, which converts back.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

// `return Fail("bad input");` / `return Fail(err);` from a function returning Result<T>.
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(const Error& err) { return std::unexpected(err); }
inline Status Ok() { return {}; }

// Runs `fn`, turning an escaped exception into an error text: the guard at module edges.
template <typename Fn>
auto Guard(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Fail(std::string("internal error: ") + e.what());
  } catch (...) {
    return Fail("internal error");
  }
}

}  // namespace quillo::base
