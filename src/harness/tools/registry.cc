/*
 * Keeps a name-to-handler map beside a map of definitions for tools outside the built-in table,
 * and turns a call by name into a Result. Registration fills the maps under the writer lock, while
 * disabling only marks names and leaves handlers in place. Lookups, listings and calls all apply
 * the same enabled check, so a disabled tool looks unregistered to them. Methods ending in Locked
 * expect the caller to hold the lock; the public ones take it themselves.
 */
#include "harness/tools/registry.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "base/format.h"
#include "harness/tools/spec.h"

namespace harness::tools {

namespace qb = quillo::base;

namespace {

[[noreturn]] void Fatal(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

constexpr std::string_view kClientPending =
    "[client tool] not executed locally; the caller must run it and feed the result back via Agent.Resume";

}  // namespace

Result TextResult(std::string text) { return Result{.text = std::move(text), .images = {}, .err = {}}; }

void Registry::Register(std::string_view name, Handler handler) {
  if (SpecDef(name) == nullptr) Fatal("tools: unknown tool in spec: " + std::string(name));
  quillo::base::WriterLock lock(&mu_);
  handlers_.insert_or_assign(std::string(name), std::move(handler));
}

void Registry::RegisterCustom(llm::Tool def, Handler handler) {
  if (def.name.empty()) Fatal("tools: custom tool definition needs a name");
  if (SpecDef(def.name) != nullptr) Fatal("tools: custom tool name conflicts with spec: " + def.name);
  quillo::base::WriterLock lock(&mu_);
  // Copied before the move below, which leaves def.name unspecified; both maps need the same key.
  std::string name = def.name;
  custom_.insert_or_assign(name, std::move(def));
  handlers_.insert_or_assign(name, std::move(handler));
}

void Registry::RegisterClient(llm::Tool def) {
  if (def.name.empty()) Fatal("tools: client tool definition needs a name");
  if (SpecDef(def.name) != nullptr) Fatal("tools: client tool name conflicts with spec: " + def.name);
  const std::string name = def.name;
  // The check and the inserts share one writer lock, so two threads cannot both claim a name. The
  // flag carries the outcome out, and the failure is raised after the lock is released. A second
  // client registration of the same name fails here too.
  bool taken = false;
  {
    quillo::base::WriterLock lock(&mu_);
    taken = handlers_.contains(name);
    if (!taken) {
      custom_.insert_or_assign(name, std::move(def));
      handlers_.insert_or_assign(name, [](const qb::Context&, std::string_view) -> qb::Result<Result> {
        return TextResult(std::string(kClientPending));
      });
      client_.insert(name);
    }
  }
  if (taken) Fatal("tools: tool already registered: " + name);
}

void Registry::Disable(const std::vector<std::string>& names) {
  quillo::base::WriterLock lock(&mu_);
  // Names need not be registered: the mark also hides a tool added later, since registration does
  // not clear it.
  for (const auto& n : names) disabled_[n] = true;
}

void Registry::EnableAll() {
  quillo::base::WriterLock lock(&mu_);
  disabled_.clear();
}

bool Registry::EnabledLocked(const std::string& name) const {
  // A name with no entry counts as enabled, which is why clearing the map enables everything.
  auto it = disabled_.find(name);
  return it == disabled_.end() || !it->second;
}

bool Registry::Has(std::string_view name) const {
  quillo::base::ReaderLock lock(&mu_);
  std::string n(name);
  return handlers_.contains(n) && EnabledLocked(n);
}

bool Registry::IsClient(std::string_view name) const {
  quillo::base::ReaderLock lock(&mu_);
  std::string n(name);
  return EnabledLocked(n) && client_.contains(n);
}

std::vector<std::string> Registry::RegisteredLocked() const {
  std::vector<std::string> out;
  // The two passes cannot list a name twice, because the custom and client forms refuse names
  // found in the table.
  for (const auto& name : SpecNames()) {
    if (handlers_.contains(name) && EnabledLocked(name)) out.push_back(name);
  }
  // custom_ is a sorted map: byte order.
  for (const auto& [name, def] : custom_) {
    if (handlers_.contains(name) && EnabledLocked(name)) out.push_back(name);
  }
  return out;
}

std::vector<std::string> Registry::Registered() const {
  quillo::base::ReaderLock lock(&mu_);
  return RegisteredLocked();
}

std::vector<llm::Tool> Registry::Defs() const {
  // Registered takes and releases the lock itself, so it runs before this method takes its own.
  std::vector<std::string> names = Registered();
  quillo::base::ReaderLock lock(&mu_);
  std::vector<llm::Tool> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    if (const llm::Tool* row = SpecDef(name)) {
      out.push_back(*row);
    } else if (auto it = custom_.find(name); it != custom_.end()) {
      out.push_back(it->second);
    }
  }
  return out;
}

Result Registry::Execute(const qb::Context& ctx, std::string_view name, std::string_view args) const {
  // The handler is copied out under the lock, so replacing it meanwhile does not affect this call,
  // and a handler may itself use the registry. It stays empty for an unknown or disabled name.
  Handler handler;
  {
    quillo::base::ReaderLock lock(&mu_);
    std::string n(name);
    auto it = handlers_.find(n);
    if (it != handlers_.end() && EnabledLocked(n)) handler = it->second;
  }
  if (!handler) {
    std::string text = "error: unknown tool " + qb::Quote(name) + ", available: " + qb::FormatList(Registered());
    return Result{.text = text, .images = {}, .err = text};
  }
  // An exception becomes a Result with err set, not an error value, so it passes the error branch
  // below and keeps its own wording.
  qb::Result<Result> out = [&]() -> qb::Result<Result> {
    std::string fault;
    try {
      return handler(ctx, args);
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown exception";
    }
    std::string text = "error: tool " + qb::Quote(name) + " panicked: " + fault;
    return Result{.text = text, .images = {}, .err = text};
  }();
  if (!out) {
    const std::string& msg = out.error().message();
    return Result{.text = "error: " + msg, .images = {}, .err = msg};
  }
  Result r = std::move(*out);
  // Runs before the placeholder step, so a failure is never shown as "(no output)": err "timeout"
  // with empty text gives "error: timeout". Text the handler supplied is kept as it is, and a
  // Result with only images gets no placeholder.
  if (!r.err.empty() && r.text.empty()) r.text = "error: " + r.err;
  if (r.text.empty() && r.images.empty()) r.text = "(no output)";
  return r;
}

}  // namespace harness::tools
