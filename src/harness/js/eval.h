// The evaluator's inner interface, shared by the statement and expression walker, the
// built-in methods and the namespaces: how an evaluation ends (Flow), where its error
// goes (Ctx), and how functions are called.
//
// Thread safety: a Ctx belongs to one task; everything else is free functions.
#pragma once

#include <string_view>
#include <vector>

#include "harness/js/ast.h"
#include "harness/js/env.h"
#include "harness/js/interp.h"
#include "harness/js/value.h"

namespace harness::js {

// One task's evaluation state: the interpreter and the error of a kError flow.
struct Ctx {
  Interp* in;
  Error err{""};

  Flow Fail(Error e) {
    err = std::move(e);
    return Flow::kError;
  }
  Flow Fail(std::string_view runtime_msg) { return Fail(RtErr(runtime_msg)); }
};

Flow ExecBody(Ctx& cx, const StmtList& body, const std::shared_ptr<Env>& env, Value& out);
Flow EvalExpr(Ctx& cx, const Expr& e, const std::shared_ptr<Env>& env, Value& out);
// Calls a function value (not awaiting a future it returns).
Flow CallFunction(Ctx& cx, const Value& fn, std::vector<Value> args, Value& out);
// Calls a function value and awaits its result: the callbacks of the array methods.
Flow CallAndWait(Ctx& cx, const Value& fn, std::vector<Value> args, Value& out);
// Settles a value: a future's outcome, else the value itself.
Flow Settle(Ctx& cx, Value& v);
// True when the running thread is close to the end of its stack.
bool StackExhausted();

// Built-in methods of strings and arrays, found by exact name.
using Method = Flow (*)(Ctx& cx, const Value& self, const std::vector<Value>& args, Value& out);
Method MethodOf(const Value& self, std::string_view name);
void InstallGlobals(Env& global);
// Members of the namespaces; a name outside them fails.
Result<Value> JsonMember(std::string_view name);
Result<Value> MathMember(std::string_view name);
Value ConsoleLog();

}  // namespace harness::js
