// The per-agent table of tools: built-in handlers (whose definitions come from the built-in
// table, spec.h), custom tools with their own definitions (session and plug-in tools),
// client tools that the embedding program runs itself, and disabled names.
//
// Execute never fails as a call: unknown or disabled names, handler errors and exceptions
// escaping a handler all come back as a Result whose text the model reads. Registration
// faults (a name that is not a table row for Register, an empty or clashing name for the
// custom and client forms) are programming errors and stop the program with a message.
//
// Thread safety: every method may be called from any thread; one reader/writer lock guards
// the tables and is never held while a handler runs.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/context.h"
#include "harness/llm/tool.h"
#include "harness/tools/result.h"

namespace harness::tools {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Binds a handler to a row of the built-in table, replacing an earlier one.
  void Register(std::string_view name, Handler handler);
  // Adds (or replaces) a tool outside the table.
  void RegisterCustom(llm::Tool def, Handler handler);
  // Adds a tool the caller runs itself; its handler only says so.
  void RegisterClient(llm::Tool def);

  void Disable(const std::vector<std::string>& names);
  void EnableAll();

  bool Has(std::string_view name) const;
  bool IsClient(std::string_view name) const;
  // Enabled tools: table rows in table order, then the others by name.
  std::vector<std::string> Registered() const;
  // Their definitions, in the same order.
  std::vector<llm::Tool> Defs() const;

  Result Execute(const quillo::base::Context& ctx, std::string_view name, std::string_view args) const;

 private:
  bool EnabledLocked(const std::string& name) const REQUIRES_SHARED(mu_);
  std::vector<std::string> RegisteredLocked() const REQUIRES_SHARED(mu_);

  mutable quillo::base::SharedMutex mu_;
  std::map<std::string, Handler, std::less<>> handlers_ GUARDED_BY(mu_);
  std::map<std::string, llm::Tool, std::less<>> custom_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> client_ GUARDED_BY(mu_);
  std::map<std::string, bool, std::less<>> disabled_ GUARDED_BY(mu_);
};

}  // namespace harness::tools
