/*
 * Sets up one interpreter, runs programs and single function calls in it, and takes its scopes
 * apart at the end. Run and CallValue each make a fresh Ctx, evaluate inside Guarded, and let
 * Finish turn the resulting Flow into a value or an error; RunEval only parses first. The list of
 * scopes is shared between threads under scopes_mu_, and the count of async tasks is atomic.
 */
#include "harness/js/interp.h"

#include <exception>

#include "harness/js/eval.h"
#include "harness/js/parser.h"

namespace harness::js {

Interp::Interp(HostMap host, LogFn log_out, quillo::base::Context ctx)
    : global_(Env::New(nullptr)), host_(std::move(host)), log_out_(std::move(log_out)), ctx_(std::move(ctx)) {}

// The built-ins are installed before the pointer is handed out, so no run can meet a global scope
// that is still being filled.
std::shared_ptr<Interp> Interp::New(HostMap host, LogFn log_out, quillo::base::Context ctx) {
  std::shared_ptr<Interp> in(new Interp(std::move(host), std::move(log_out), std::move(ctx)));
  InstallGlobals(*in->global_);
  return in;
}

Interp::~Interp() {
  // Oldest first: each clear then drops one link of a chain of closures, never a whole
  // chain at once.
  std::vector<std::weak_ptr<Env>> scopes;
  {
    // The list is moved out first so that no Clear runs with the lock held.
    quillo::base::MutexLock lock(&scopes_mu_);
    scopes.swap(scopes_);
  }
  for (auto& weak : scopes)
    if (auto env = weak.lock()) env->Clear();
  global_->Clear();
}

void Interp::TrackScope(const std::shared_ptr<Env>& env) {
  // Only the first caller gets false from the exchange, so a scope in which many functions are
  // made is listed once.
  if (env->tracked.exchange(true)) return;
  quillo::base::MutexLock lock(&scopes_mu_);
  scopes_.push_back(env);
  if (scopes_.size() >= prune_at_) {
    std::erase_if(scopes_, [](const std::weak_ptr<Env>& w) { return w.expired(); });
    // Waiting for twice the survivors keeps the sweeps rare: 100 live scopes put the next one at
    // 200 entries, 10 put it at 64.
    prune_at_ = std::max<std::size_t>(64, 2 * scopes_.size());
  }
}

bool Interp::EnterAsyncTask() {
  // fetch_add gives the count before the addition: at 511 the call enters as the 512th, at 512 the
  // addition is taken back. A refused call must therefore not be paired with LeaveAsyncTask.
  if (async_tasks_.fetch_add(1) < kMaxAsyncTasks) return true;
  async_tasks_.fetch_sub(1);
  return false;
}

void Interp::LeaveAsyncTask() { async_tasks_.fetch_sub(1); }

const HostFn* Interp::FindHost(std::string_view name) const {
  auto it = host_.find(name);
  return it == host_.end() ? nullptr : &it->second;
}

namespace {

// Runs `body`, turning an escaped C++ exception (an allocation failure inside a
// built-in, say) into an error of the run.
template <typename F>
Result<Value> Guarded(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(RtErr(std::string("internal error: ") + e.what()));
  }
}

Result<Value> Finish(Ctx& cx, Flow f, Value& out) {
  switch (f) {
    case Flow::kNormal: return out;
    case Flow::kReturn:
      if (Settle(cx, out) == Flow::kError) return std::unexpected(cx.err);
      return out;
    case Flow::kBreak: return std::unexpected(Error("break"));
    case Flow::kContinue: return std::unexpected(Error("continue"));
    case Flow::kError: break;
  }
  return std::unexpected(cx.err);
}

}  // namespace

Result<Value> Interp::RunEval(std::string_view source) {
  auto prog = Parse(source);
  if (!prog) return std::unexpected(prog.error());
  return Run(*prog);
}

Result<Value> Interp::Run(const std::shared_ptr<const Program>& program) {
  return Guarded([&]() -> Result<Value> {
    Ctx cx{this};
    Value out;
    Flow f = ExecBody(cx, program->stmts, global_, out);
    // Functions made by the program keep its code alive through their FuncCode.
    return Finish(cx, f, out);
  });
}

Result<Value> Interp::CallValue(const Value& fn, std::vector<Value> args) {
  return Guarded([&]() -> Result<Value> {
    Ctx cx{this};
    Value out;
    Flow f = CallAndWait(cx, fn, std::move(args), out);
    // CallAndWait has already awaited the result; left as kReturn, Finish would settle it a second
    // time.
    if (f == Flow::kReturn) f = Flow::kNormal;
    return Finish(cx, f, out);
  });
}

}  // namespace harness::js
