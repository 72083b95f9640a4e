// The tree walker: statements, expressions, calls, member access and indexing.
#include <pthread.h>

#include <cmath>

#include "base/format.h"
#include "harness/js/eval.h"
#include "harness/js/number.h"

namespace harness::js {

using quillo::base::Quote;

namespace {

std::string Str(std::string_view s) { return std::string(s); }

Flow Declare(Ctx&, const std::shared_ptr<Env>& env, const Name& name, const Value& v) {
  env->Declare(name.text, name.hash, v);
  return Flow::kNormal;
}

// The function keeps its defining scope alive, and a function stored in that scope makes a
// reference cycle that counting alone cannot free. The interpreter is told of the scope here;
// Env::Clear is what breaks such a cycle.
Value MakeFunction(Ctx& cx, const std::shared_ptr<const FuncCode>& code, const std::shared_ptr<Env>& env) {
  auto fn = std::make_shared<Fn>();
  fn->code = code;
  fn->env = env;
  fn->name = code->name;
  cx.in->TrackScope(env);
  return Value::Function(std::move(fn));
}

// A stopped run ends at the next call or loop step.
Flow CheckStopped(Ctx& cx) {
  if (auto err = cx.in->Stopped()) return cx.Fail(*err);
  return Flow::kNormal;
}

// Runs a script function on the current thread. Its scope hangs off the scope the function was
// made in, not the caller's, which gives closures their variables. A result that is a future is
// awaited first, and a body that ends without return yields undefined. A break or continue that
// escapes the body is passed on as its flow.
Flow ExecUserFn(Ctx& cx, const Fn& fn, const std::vector<Value>& args, Value& out) {
  if (StackExhausted()) return cx.Fail("maximum call stack size exceeded");
  if (CheckStopped(cx) != Flow::kNormal) return Flow::kError;
  auto env = Env::New(fn.env);
  const FuncCode& code = *fn.code;
  // Declare overwrites an existing name, so of two parameters with the same name the later wins:
  // f(a, a) called with 1, 2 sees a as 2.
  for (std::size_t i = 0; i < code.params.size(); ++i) env->Declare(code.params[i].text, code.params[i].hash, Arg(args, i));
  if (code.expr) {
    Flow f = EvalExpr(cx, *code.expr, env, out);
    if (f != Flow::kNormal) return f;
    return Settle(cx, out);
  }
  Flow f = ExecBody(cx, code.body, env, out);
  if (f == Flow::kReturn) return Settle(cx, out);
  if (f == Flow::kNormal) out = Value();
  return f;
}

// --- statements ---

Flow Loop(Ctx& cx, Flow body_flow, bool& stop) {
  // Turns the flow of one loop body into what the loop does next. kNormal and kContinue give
  // kNormal with stop false, unless the run was stopped. kBreak gives kNormal with stop true, so
  // the loop ends and the statement after it runs. kReturn and kError come back unchanged with
  // stop true, for the caller to pass up.
  stop = false;
  if (body_flow == Flow::kNormal || body_flow == Flow::kContinue) {
    if (CheckStopped(cx) != Flow::kNormal) {
      stop = true;
      return Flow::kError;
    }
  }
  if (body_flow == Flow::kBreak) {
    stop = true;
    return Flow::kNormal;
  }
  if (body_flow == Flow::kContinue || body_flow == Flow::kNormal) return Flow::kNormal;
  stop = true;
  return body_flow;
}

// Each of the three blocks gets its own scope under env. Only kError enters the catch; return,
// break and continue go past it and still run the finally block. The flow of the try or catch is
// the outcome unless the finally block ends with something other than kNormal.
[[gnu::noinline]] Flow ExecTry(Ctx& cx, const Stmt& s, const std::shared_ptr<Env>& env, Value& out) {
  Flow f = ExecBody(cx, s.body, Env::New(env), out);
  if (f == Flow::kError && s.has_catch) {
    auto catch_env = Env::New(env);
    if (!s.name.text.empty()) {
      Value text = Value::String(cx.err.message());
      catch_env->Declare(s.name.text, s.name.hash, text);
      catch_env->Declare("message", text);
    }
    f = ExecBody(cx, s.catch_body, catch_env, out);
  }
  if (s.has_finally) {
    // The finally block may raise and catch an error of its own, which overwrites cx.err. The
    // saved copy is put back so that a kError from the try or catch still reports its own error.
    Error pending = cx.err;
    Value ignored;
    Flow ff = ExecBody(cx, s.finally_body, Env::New(env), ignored);
    if (ff != Flow::kNormal) {
      // A return in the finally block replaces the earlier result: try { return 1 } finally {
      // return 2 } yields 2.
      if (ff == Flow::kReturn) out = ignored;
      return ff;
    }
    cx.err = pending;
  }
  return f;
}

// Each statement kind has a function of its own, so the frame of the dispatcher stays
// small: deep recursion through it then costs little stack (much less under the sanitizers).
#define QJS_NOINLINE [[gnu::noinline]]

QJS_NOINLINE Flow ExecVarDecl(Ctx& cx, const Stmt& s, const std::shared_ptr<Env>& env, Value& out) {
  for (const InitDecl& d : s.inits) {
    Value v;
    if (d.val) {
      Flow f = EvalExpr(cx, *d.val, env, v);
      if (f != Flow::kNormal) return f;
    }
    // Bound before the next initializer runs, so in let a = 1, b = a + 1 the second one finds a,
    // and b becomes 2.
    Declare(cx, env, d.name, v);
    out = std::move(v);
  }
  return Flow::kNormal;
}

QJS_NOINLINE Flow ExecIf(Ctx& cx, const Stmt& s, const std::shared_ptr<Env>& env, Value& out) {
  Value c;
  Flow f = EvalExpr(cx, *s.x, env, c);
  if (f != Flow::kNormal) return f;
  if (Truthy(c)) return ExecBody(cx, s.body, env, out);
  if (s.has_else) return ExecBody(cx, s.else_body, env, out);
  out = Value();
  return Flow::kNormal;
}

QJS_NOINLINE Flow ExecWhile(Ctx& cx, const Stmt& s, const std::shared_ptr<Env>& env, Value& out) {
  for (;;) {
    Value c;
    Flow f = EvalExpr(cx, *s.x, env, c);
    if (f != Flow::kNormal) return f;
    if (!Truthy(c)) break;
    bool stop;
    f = Loop(cx, ExecBody(cx, s.body, env, out), stop);
    if (stop) {
      if (f != Flow::kNormal) return f;
      break;
    }
  }
  out = Value();
  return Flow::kNormal;
}

Flow ExecStmt(Ctx& cx, const Stmt& s, const std::shared_ptr<Env>& env, Value& out);

QJS_NOINLINE Flow ExecFor(Ctx& cx, const Stmt& s, const std::shared_ptr<Env>& env, Value& out) {
  // Init, condition, body and update share this one scope for the whole loop, so the update
  // changes the very binding the condition reads. It also keeps the init variable out of the
  // enclosing scope.
  auto loop_env = Env::New(env);
  Value ignored;
  if (s.init) {
    Flow f = ExecStmt(cx, *s.init, loop_env, ignored);
    if (f != Flow::kNormal) return f;
  }
  for (;;) {
    if (s.x) {
      Value c;
      Flow f = EvalExpr(cx, *s.x, loop_env, c);
      if (f != Flow::kNormal) return f;
      if (!Truthy(c)) break;
    }
    bool stop;
    Flow f = Loop(cx, ExecBody(cx, s.body, loop_env, out), stop);
    if (stop) {
      if (f != Flow::kNormal) return f;
      break;
    }
    // Reached after continue as well, because Loop turns it into kNormal; otherwise a continue
    // would skip the step.
    if (s.update) {
      f = EvalExpr(cx, *s.update, loop_env, ignored);
      if (f != Flow::kNormal) return f;
    }
  }
  out = Value();
  return Flow::kNormal;
}

QJS_NOINLINE Flow ExecForOf(Ctx& cx, const Stmt& s, const std::shared_ptr<Env>& env, Value& out) {
  Value iterable;
  Flow f = EvalExpr(cx, *s.x, env, iterable);
  if (f != Flow::kNormal) return f;
  if (iterable.undefined()) return cx.Fail("cannot iterate null/undefined");
  if (!iterable.is(Kind::kArray) && !iterable.is(Kind::kString))
    return cx.Fail("for..of expects an array or string, got " + Str(TypeOf(iterable)));
  // Walked in place: a string's code points are made one at a time, never all at once.
  bool is_text = iterable.is(Kind::kString);
  std::string_view text = is_text ? iterable.str() : std::string_view();
  ArrayView items = is_text ? ArrayView{} : iterable.array();
  // Bytes for a string, elements for an array. step stays 1 for arrays and is set by CodePointAt
  // to the character's width: for a two-byte character followed by an ASCII letter, i is 0, then
  // 2, and 3 ends the loop.
  std::size_t n = is_text ? text.size() : items.size();
  for (std::size_t i = 0, step = 1; i < n; i += step) {
    // A fresh scope for each item lets functions made in the body keep the item of their own
    // iteration.
    auto iter_env = Env::New(env);
    iter_env->Declare(s.name.text, s.name.hash, is_text ? CodePointAt(text, i, step) : items[i]);
    bool stop;
    f = Loop(cx, ExecBody(cx, s.body, iter_env, out), stop);
    if (stop) {
      if (f != Flow::kNormal) return f;
      break;
    }
  }
  out = Value();
  return Flow::kNormal;
}

QJS_NOINLINE Flow ExecThrow(Ctx& cx, const Stmt& s, const std::shared_ptr<Env>& env) {
  Value v;
  Flow f = EvalExpr(cx, *s.x, env, v);
  if (f != Flow::kNormal) return f;
  return cx.Fail(ThrownErr(v));
}

QJS_NOINLINE Flow ExecFuncDecl(Ctx& cx, const Stmt& s, const std::shared_ptr<Env>& env, Value& out) {
  env->Declare(s.name.text, s.name.hash, MakeFunction(cx, s.func, env));
  out = Value();
  return Flow::kNormal;
}

Flow ExecStmt(Ctx& cx, const Stmt& s, const std::shared_ptr<Env>& env, Value& out) {
  switch (s.kind) {
    case StmtKind::kExpr: return EvalExpr(cx, *s.x, env, out);
    case StmtKind::kVarDecl: return ExecVarDecl(cx, s, env, out);
    case StmtKind::kFuncDecl: return ExecFuncDecl(cx, s, env, out);
    case StmtKind::kBlock: return ExecBody(cx, s.body, Env::New(env), out);
    case StmtKind::kIf: return ExecIf(cx, s, env, out);
    case StmtKind::kWhile: return ExecWhile(cx, s, env, out);
    case StmtKind::kFor: return ExecFor(cx, s, env, out);
    case StmtKind::kForOf: return ExecForOf(cx, s, env, out);
    case StmtKind::kTry: return ExecTry(cx, s, env, out);
    case StmtKind::kThrow: return ExecThrow(cx, s, env);
    case StmtKind::kReturn:
      // Cleared first so that a bare return does not hand back the value of the statement before
      // it.
      out = Value();
      if (s.x) {
        Flow f = EvalExpr(cx, *s.x, env, out);
        if (f != Flow::kNormal) return f;
      }
      return Flow::kReturn;
    case StmtKind::kBreak: return Flow::kBreak;
    case StmtKind::kContinue: return Flow::kContinue;
  }
  return cx.Fail("unsupported statement " + std::to_string(static_cast<int>(s.kind)));
}

// --- members and indexing ---

QJS_NOINLINE Flow GetMember(Ctx& cx, const Value& obj, const std::string& prop, bool opt, Value& out) {
  switch (obj.kind()) {
    case Kind::kUndefined:
      if (opt) {
        out = Value();
        return Flow::kNormal;
      }
      return cx.Fail("cannot read " + Quote(prop) + " of null/undefined");
    case Kind::kObject: {
      // A missing member of an object reads as undefined, while arrays and strings fail below on
      // an unknown property unless it was read with the optional form.
      const Value* v = obj.object().Find(prop);
      out = v ? *v : Value();
      return Flow::kNormal;
    }
    case Kind::kArray:
    case Kind::kString:
      if (prop == "length") {
        out = Value::Number(static_cast<double>(obj.is(Kind::kArray) ? obj.array().size() : obj.CodePoints()));
        return Flow::kNormal;
      }
      break;
    case Kind::kNamespace: {
      if (opt) break;
      if (obj.ns() == Namespace::kConsole) {
        if (prop != "log") break;
        out = ConsoleLog();
        return Flow::kNormal;
      }
      Result<Value> m = obj.ns() == Namespace::kJSON ? JsonMember(prop) : MathMember(prop);
      if (!m) return cx.Fail(m.error());
      out = std::move(*m);
      return Flow::kNormal;
    }
    default:
      break;
  }
  if (opt) {
    out = Value();
    return Flow::kNormal;
  }
  return cx.Fail("property " + Quote(prop) + " not found on " + Str(TypeOf(obj)));
}

// A non-negative element position from a number, or false when it names none.
bool Position(double d, std::size_t n, std::size_t& at) {
  // Truncation goes toward zero, so 2.7 names element 2 and -0.5 names element 0. Writing the test
  // as !(t >= 0) refuses NaN too, and the upper bound is tested on the double because casting an
  // out-of-range one to size_t is undefined behaviour.
  double t = std::trunc(d);
  if (!(t >= 0) || t >= static_cast<double>(n)) return false;
  at = static_cast<std::size_t>(t);
  return true;
}

QJS_NOINLINE Flow GetIndex(Ctx& cx, const Value& obj, const Value& idx, Value& out) {
  out = Value();
  switch (obj.kind()) {
    case Kind::kUndefined: return cx.Fail("cannot index null/undefined");
    case Kind::kArray: {
      if (!idx.is(Kind::kNumber)) return cx.Fail("array index must be a number");
      ArrayView a = obj.array();
      std::size_t at;
      if (Position(idx.number(), a.size(), at)) out = a[at];
      return Flow::kNormal;
    }
    case Kind::kString: {
      if (!idx.is(Kind::kNumber)) return cx.Fail("string index must be a number");
      std::string_view s = obj.str();
      std::size_t at;
      // In an ASCII string, byte and character positions coincide, so the byte is taken directly.
      // Other text needs RuneOffset to turn the character position into a byte offset.
      if (obj.AsciiString()) {
        if (Position(idx.number(), s.size(), at)) out = Value::String(s.substr(at, 1));
        return Flow::kNormal;
      }
      // A code-point position is never past the byte count.
      if (!Position(idx.number(), s.size(), at)) return Flow::kNormal;
      // The byte-count test above is only a first bound: in a string of one two-byte character,
      // position 1 passes it, and this comparison is what leaves the result undefined.
      if (std::size_t from = obj.RuneOffset(at); from < s.size()) {
        std::size_t size;
        out = CodePointAt(s, from, size);
      }
      return Flow::kNormal;
    }
    case Kind::kObject: {
      // The index becomes text first, so o[1] and o["1"] reach the same member.
      auto key = ToString(idx);
      if (!key) return cx.Fail(key.error());
      const Value* v = obj.object().Find(*key);
      if (v) out = *v;
      return Flow::kNormal;
    }
    default: return cx.Fail("cannot index " + Str(TypeOf(obj)));
  }
}

// --- calls ---

Flow EvalArgs(Ctx& cx, const std::vector<ExprPtr>& exprs, const std::shared_ptr<Env>& env, bool settle,
              std::vector<Value>& args) {
  // Evaluates left to right and stops at the first flow that is not kNormal. With settle, each
  // future is awaited before the next expression starts, so the methods found by MethodOf receive
  // finished values; function calls and array literals take futures as they are.
  args.reserve(exprs.size());
  for (const ExprPtr& e : exprs) {
    Value v;
    Flow f = EvalExpr(cx, *e, env, v);
    if (f == Flow::kNormal && settle) f = Settle(cx, v);
    if (f != Flow::kNormal) return f;
    args.push_back(std::move(v));
  }
  return Flow::kNormal;
}

Flow Invoke(Ctx& cx, const Value& fn, const Expr& call, const std::shared_ptr<Env>& env, Value& out) {
  std::vector<Value> args;
  Flow f = EvalArgs(cx, call.list, env, false, args);
  if (f != Flow::kNormal) return f;
  return CallFunction(cx, fn, std::move(args), out);
}

// A plain obj.name(...) call tries what MethodOf offers for obj first, then a function read as a
// member; other callees are evaluated to a value. A function value is checked before the arguments
// are evaluated, so a bad callee fails without running their side effects.
QJS_NOINLINE Flow EvalCall(Ctx& cx, const Expr& call, const std::shared_ptr<Env>& env, Value& out) {
  const Expr& callee = *call.a;
  if (callee.kind != ExprKind::kMember || callee.opt) {
    Value fn;
    Flow f = EvalExpr(cx, callee, env, fn);
    if (f != Flow::kNormal) return f;
    if (!fn.is(Kind::kFunction)) return cx.Fail("value of type " + Str(TypeOf(fn)) + " is not callable");
    return Invoke(cx, fn, call, env, out);
  }
  Value obj;
  Flow f = EvalExpr(cx, *callee.a, env, obj);
  if (f != Flow::kNormal) return f;
  if (callee.prop.empty()) {  // f?.(args)
    if (!obj.is(Kind::kFunction)) return cx.Fail("value is not a function");
    return Invoke(cx, obj, call, env, out);
  }
  if (Method m = MethodOf(obj, callee.prop)) {
    std::vector<Value> args;
    f = EvalArgs(cx, call.list, env, true, args);
    if (f != Flow::kNormal) return f;
    return m(cx, obj, args, out);
  }
  Value fn;
  f = GetMember(cx, obj, callee.prop, false, fn);
  if (f != Flow::kNormal) return f;
  if (!fn.is(Kind::kFunction)) return cx.Fail(callee.prop + " is not a function (on " + Str(TypeOf(obj)) + ")");
  return Invoke(cx, fn, call, env, out);
}

// --- expressions ---

QJS_NOINLINE Flow EvalUnary(Ctx& cx, const Expr& e, const std::shared_ptr<Env>& env, Value& out) {
  Value x;
  Flow f = EvalExpr(cx, *e.a, env, x);
  if (f != Flow::kNormal) return f;
  switch (e.unary_op) {
    case UnaryOp::kNot: out = Value::Bool(!Truthy(x)); break;
    case UnaryOp::kPlus: out = Value::Number(ToNumber(x)); break;
    case UnaryOp::kMinus:
      if (!x.is(Kind::kNumber)) return cx.Fail("unary - expects a number, got " + Str(TypeOf(x)));
      out = Value::Number(-x.number());
      break;
    case UnaryOp::kBitNot:
      if (!x.is(Kind::kNumber)) return cx.Fail("~ expects a number");
      out = Value::Number(static_cast<double>(~TruncInt64(x.number())));
      break;
    case UnaryOp::kTypeof: out = Value::String(TypeOf(x)); break;
  }
  return Flow::kNormal;
}

QJS_NOINLINE Flow EvalAssign(Ctx& cx, const Expr& e, const std::shared_ptr<Env>& env, Value& out) {
  Value right;
  Flow f = EvalExpr(cx, *e.a, env, right);
  if (f != Flow::kNormal) return f;
  // Compound forms need the variable to exist. A plain = on an unbound name succeeds, since
  // Env::Set then binds it in the current scope.
  if (e.assign_op != AssignOp::kSet) {
    Value old;
    if (!env->Get(e.name.text, e.name.hash, old)) return cx.Fail(e.name.text + " is not defined");
    // Indexed by AssignOp, so the order must match that enum. The branch above keeps kSet from
    // reaching the table, so the entry at its index is never used.
    static constexpr BinOp kOps[] = {BinOp::kAdd, BinOp::kAdd, BinOp::kSub, BinOp::kMul, BinOp::kDiv};
    auto r = BinaryOp(kOps[static_cast<int>(e.assign_op)], old, right);
    if (!r) return cx.Fail(r.error());
    right = std::move(*r);
  }
  env->Set(e.name.text, e.name.hash, right);
  out = std::move(right);
  return Flow::kNormal;
}

QJS_NOINLINE Flow EvalTemplate(Ctx& cx, const Expr& e, const std::shared_ptr<Env>& env, Value& out) {
  std::string text;
  // Texts and expressions alternate, beginning with a text: with texts a and b and the single
  // expression 1, the result is a1b. The last text has no expression after it, hence the bound
  // check.
  for (std::size_t i = 0; i < e.texts.size(); ++i) {
    text += e.texts[i];
    if (i < e.list.size()) {
      Value v;
      Flow f = EvalExpr(cx, *e.list[i], env, v);
      if (f == Flow::kNormal) f = Settle(cx, v);
      if (f != Flow::kNormal) return f;
      if (!AppendString(text, v)) return cx.Fail(StringTooLong());
    }
  }
  out = Value::String(std::move(text));
  return Flow::kNormal;
}

}  // namespace

// Compares the current frame's address with a limit worked out once per thread, as async calls run
// on threads with stacks of their own. This relies on the stack growing downward, with base as its
// lowest address. An 8 MiB stack reserves 2 MiB; a 64 MiB stack is capped at 4 MiB.
bool StackExhausted() {
  thread_local char* limit = nullptr;
  if (limit == nullptr) {
    pthread_attr_t attr;
    void* base = nullptr;
    std::size_t size = 0;
    // If the query fails, base and size stay zero and limit stays null: no frame address is below
    // it, so the answer is false and the next call asks again.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &base, &size);
      pthread_attr_destroy(&attr);
    }
    // Keep a quarter of the stack (at most 4 MiB) for the built-ins and the C library.
    std::size_t reserve = std::min<std::size_t>(size / 4, std::size_t{4} << 20);
    limit = static_cast<char*>(base) + reserve;
  }
  return static_cast<char*>(__builtin_frame_address(0)) < limit;
}

// Replaces a future in v by its result, unwrapping one level, and leaves other values alone. An
// error in the future becomes this context's error, and a break or continue that escaped the task
// is returned as the flow here.
Flow Settle(Ctx& cx, Value& v) {
  if (!v.is(Kind::kFuture)) return Flow::kNormal;
  Settled s = v.future()->Await();
  if (s.flow == Flow::kError) return cx.Fail(s.err);
  // Tested after the wait, because the run may have been stopped while this thread was blocked.
  if (auto err = cx.in->Stopped()) return cx.Fail(*err);
  v = std::move(s.value);
  return s.flow;
}

// Runs the statements directly in env: it makes no scope, so callers that want one pass Env::New.
// out starts as undefined, which is what an empty list yields. The first flow that is not kNormal
// ends the list, and for a return out holds the returned value.
Flow ExecBody(Ctx& cx, const StmtList& body, const std::shared_ptr<Env>& env, Value& out) {
  out = Value();
  for (const StmtPtr& s : body) {
    Flow f = ExecStmt(cx, *s, env, out);
    if (f != Flow::kNormal) return f;
  }
  return Flow::kNormal;
}

// Runs a native or plain script function to its end on this thread; an async one gives a pending
// future at once. fn_value must be a function, which EvalCall and CallAndWait check beforehand.
Flow CallFunction(Ctx& cx, const Value& fn_value, std::vector<Value> args, Value& out) {
  const Fn& fn = fn_value.fn();
  if (fn.is_native()) {
    Result<Value> r = fn.native(*cx.in, args);
    if (!r) return cx.Fail(r.error());
    out = std::move(*r);
    return Flow::kNormal;
  }
  if (!fn.code->async) return ExecUserFn(cx, fn, args, out);
  if (!cx.in->EnterAsyncTask())
    return cx.Fail("too many async calls running at once (limit " + std::to_string(kMaxAsyncTasks) + ")");
  std::shared_ptr<Interp> in = cx.in->shared_from_this();
  // Counted out when the task's computation is dropped: after it ran, or when no task
  // could be started.
  std::shared_ptr<void> leave(nullptr, [in](void*) { in->LeaveAsyncTask(); });
  // The task owns what it uses, since the caller may finish first. leave travels along as a shared
  // pointer; its deleter runs even though the pointer is null, once the last copy is gone.
  out = NewFuture([in, leave, f = fn_value.fn_ptr(), args = std::move(args)]() {
    // A context of its own keeps the task's error apart from the caller's, which may be running at
    // the same time; s.err carries it to whoever awaits.
    Ctx task{in.get()};
    Settled s;
    s.flow = ExecUserFn(task, *f, args, s.value);
    s.err = task.err;
    return s;
  });
  return Flow::kNormal;
}

Flow CallAndWait(Ctx& cx, const Value& fn, std::vector<Value> args, Value& out) {
  if (!fn.is(Kind::kFunction)) return cx.Fail("value is not a function");
  Flow f = CallFunction(cx, fn, std::move(args), out);
  if (f != Flow::kNormal) return f;
  return Settle(cx, out);
}

namespace {

QJS_NOINLINE Flow EvalIdent(Ctx& cx, const Expr& e, const std::shared_ptr<Env>& env, Value& out) {
  // Scopes are searched first, so a script variable hides a host function of the same name.
  if (env->Get(e.name.text, e.name.hash, out)) return Flow::kNormal;
  if (const HostFn* host = cx.in->FindHost(e.name.text)) {
    out = NativeFunction(*host, e.name.text);
    return Flow::kNormal;
  }
  return cx.Fail(e.name.text + " is not defined");
}

QJS_NOINLINE Flow EvalArray(Ctx& cx, const Expr& e, const std::shared_ptr<Env>& env, Value& out) {
  std::vector<Value> items;
  Flow f = EvalArgs(cx, e.list, env, false, items);
  if (f != Flow::kNormal) return f;
  out = Value::Array(std::move(items));
  return Flow::kNormal;
}

QJS_NOINLINE Flow EvalObject(Ctx& cx, const Expr& e, const std::shared_ptr<Env>& env, Value& out) {
  ObjectMap members;
  for (std::size_t i = 0; i < e.list.size(); ++i) {
    Value v;
    Flow f = EvalExpr(cx, *e.list[i], env, v);
    if (f != Flow::kNormal) return f;
    // A repeated key keeps the later value: { a: 1, a: 2 } has a equal to 2.
    members.insert_or_assign(e.texts[i], std::move(v));
  }
  out = Value::Object(std::make_shared<const Object>(std::move(members)));
  return Flow::kNormal;
}

QJS_NOINLINE Flow EvalBinary(Ctx& cx, const Expr& e, const std::shared_ptr<Env>& env, Value& out) {
  Value l, r;
  Flow f = EvalExpr(cx, *e.a, env, l);
  if (f != Flow::kNormal) return f;
  f = EvalExpr(cx, *e.b, env, r);
  if (f != Flow::kNormal) return f;
  auto v = BinaryOp(e.bin_op, l, r);
  if (!v) return cx.Fail(v.error());
  out = std::move(*v);
  return Flow::kNormal;
}

QJS_NOINLINE Flow EvalLogical(Ctx& cx, const Expr& e, const std::shared_ptr<Env>& env, Value& out) {
  Flow f = EvalExpr(cx, *e.a, env, out);
  if (f != Flow::kNormal) return f;
  bool take_left = e.logical_op == LogicalOp::kAnd ? !Truthy(out)
                   : e.logical_op == LogicalOp::kOr ? Truthy(out)
                                                     : !out.undefined();
  if (take_left) return Flow::kNormal;
  return EvalExpr(cx, *e.b, env, out);
}

QJS_NOINLINE Flow EvalCond(Ctx& cx, const Expr& e, const std::shared_ptr<Env>& env, Value& out) {
  Value c;
  Flow f = EvalExpr(cx, *e.a, env, c);
  if (f != Flow::kNormal) return f;
  return EvalExpr(cx, Truthy(c) ? *e.b : *e.c, env, out);
}

QJS_NOINLINE Flow EvalMember(Ctx& cx, const Expr& e, const std::shared_ptr<Env>& env, Value& out) {
  Value obj;
  Flow f = EvalExpr(cx, *e.a, env, obj);
  if (f != Flow::kNormal) return f;
  return GetMember(cx, obj, e.prop, e.opt, out);
}

QJS_NOINLINE Flow EvalIndex(Ctx& cx, const Expr& e, const std::shared_ptr<Env>& env, Value& out) {
  Value obj, idx;
  Flow f = EvalExpr(cx, *e.a, env, obj);
  if (f != Flow::kNormal) return f;
  f = EvalExpr(cx, *e.b, env, idx);
  if (f != Flow::kNormal) return f;
  return GetIndex(cx, obj, idx, out);
}

}  // namespace

// The handlers evaluate their operands by calling back here and pass up the first flow that is not
// kNormal. The stack check is needed here as well as in ExecUserFn, because deeply nested
// expressions recurse without calling a script function.
Flow EvalExpr(Ctx& cx, const Expr& e, const std::shared_ptr<Env>& env, Value& out) {
  if (StackExhausted()) return cx.Fail("maximum call stack size exceeded");
  switch (e.kind) {
    case ExprKind::kNum:
    case ExprKind::kStr:
    case ExprKind::kBool: out = e.lit; return Flow::kNormal;
    case ExprKind::kNull: out = Value(); return Flow::kNormal;
    case ExprKind::kIdent: return EvalIdent(cx, e, env, out);
    case ExprKind::kTemplate: return EvalTemplate(cx, e, env, out);
    case ExprKind::kArray: return EvalArray(cx, e, env, out);
    case ExprKind::kObject: return EvalObject(cx, e, env, out);
    case ExprKind::kUnary: return EvalUnary(cx, e, env, out);
    case ExprKind::kBinary: return EvalBinary(cx, e, env, out);
    case ExprKind::kLogical: return EvalLogical(cx, e, env, out);
    case ExprKind::kAssign: return EvalAssign(cx, e, env, out);
    case ExprKind::kCond: return EvalCond(cx, e, env, out);
    case ExprKind::kCall: return EvalCall(cx, e, env, out);
    case ExprKind::kMember: return EvalMember(cx, e, env, out);
    case ExprKind::kIndex: return EvalIndex(cx, e, env, out);
    case ExprKind::kArrow: out = MakeFunction(cx, e.func, env); return Flow::kNormal;
    case ExprKind::kAwait: {
      Flow f = EvalExpr(cx, *e.a, env, out);
      if (f != Flow::kNormal) return f;
      return Settle(cx, out);
    }
  }
  return cx.Fail("unsupported expression " + std::to_string(static_cast<int>(e.kind)));
}

}  // namespace harness::js
