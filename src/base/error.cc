/*
 * Builds errors whose identity is their shared node: a copy still matches under Is, while two
 * errors made from equal text do not. Wrap and WithDetail compose the message and leave the
 * linking to Wrapping.
 */
#include "base/error.h"

namespace quillo::base {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}

Error Error::Wrapping(std::string text, const Error& cause) {
  Error e(std::move(text));
  // The copied cause shares the original's node, which is what lets Is recognise it later.
  e.node_ = std::make_shared<const Node>(Node{e.node_->text, std::make_shared<const Error>(cause)});
  return e;
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  return Wrapping(std::move(text), cause);
}

Error Error::WithDetail(const Error& condition, std::string_view detail) {
  std::string text = condition.message();
  text += ": ";
  text += detail;
  return Wrapping(std::move(text), condition);
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace quillo::base
