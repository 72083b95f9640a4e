// The Math namespace.
#include <cmath>
#include <numbers>

#include "harness/js/eval.h"

namespace harness::js {
namespace {

// The lambdas in MathMember capture nothing, so they convert to this plain function pointer, and
// the closure holds only that.
Value OneArg(double (*op)(double)) {
  return NativeFunction([op](Interp&, const std::vector<Value>& args) -> Result<Value> {
    if (args.empty()) return std::unexpected(RtErr("Math expects a number argument"));
    return Value::Number(op(ToNumber(args[0])));
  });
}

Value TwoArgs(bool want_max) {
  return NativeFunction([want_max](Interp&, const std::vector<Value>& args) -> Result<Value> {
    if (args.size() < 2) return std::unexpected(RtErr("Math expects two number arguments"));
    double a = ToNumber(args[0]), b = ToNumber(args[1]);
    // NaN has to be handled before std::max and std::min, which compare with < and would return
    // their first argument: max(1, NaN) would give 1.
    if (std::isnan(a) || std::isnan(b)) return Value::Number(std::nan(""));
    if (a == b) {  // equal, or +0 and -0: the larger is +0, the smaller -0
      // For max(-0, +0) a_neg is true and b, the +0, is returned. For two equal nonzero values
      // either choice gives the same number.
      bool a_neg = std::signbit(a);
      return Value::Number(want_max ? (a_neg ? b : a) : (a_neg ? a : b));
    }
    return Value::Number(want_max ? std::max(a, b) : std::min(a, b));
  });
}

}  // namespace

Result<Value> MathMember(std::string_view name) {
  if (name == "PI") return Value::Number(std::numbers::pi);
  if (name == "abs") return OneArg([](double x) { return std::fabs(x); });
  if (name == "ceil") return OneArg([](double x) { return std::ceil(x); });
  if (name == "floor") return OneArg([](double x) { return std::floor(x); });
  if (name == "round") return OneArg([](double x) { return std::round(x); });
  if (name == "sqrt") return OneArg([](double x) { return std::sqrt(x); });
  if (name == "max") return TwoArgs(true);
  if (name == "min") return TwoArgs(false);
  // A name outside the list fails at the lookup itself, before any call is made.
  return std::unexpected(RtErr("Math." + std::string(name) + " is not supported"));
}

}  // namespace harness::js
