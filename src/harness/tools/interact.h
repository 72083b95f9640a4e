// The tools that reach the person or the agent's own state: "enter_plan_mode",
// "exit_plan_mode", "set_policy", "ask_user_question" (and the refusing form sub-agents get)
// and "todo_write" with the harness's to-do list.
//
// Thread safety: the handlers hold no lock while they wait for the user. TodoState is shared
// by the agents of one harness; its lock covers replacing the list and calling OnChange.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "harness/tools/host.h"
#include "harness/tools/registry.h"

namespace harness::tools {

struct Todo {
  std::string content;
  std::string status;  // "pending", "in_progress", "completed"
};

class TodoState {
 public:
  using ChangeFn = std::function<void(const std::vector<Todo>&)>;
  explicit TodoState(ChangeFn on_change = nullptr) : on_change_(std::move(on_change)) {}

  std::vector<Todo> Items() const;
  // Replaces the list and calls OnChange with it (under the state's lock).
  void Replace(std::vector<Todo> items);
  // Empties the list and reports the change.
  void Reset() { Replace({}); }

 private:
  mutable quillo::base::Mutex mu_;
  std::vector<Todo> items_ GUARDED_BY(mu_);
  ChangeFn on_change_;
};

// The JSON array of a list ({"content","status"} items).
std::string TodosJson(const std::vector<Todo>& items);

void RegisterEnterPlanMode(Registry& registry, std::shared_ptr<PlanController> controller);
// `host` is the agent's host at registration (may be null).
void RegisterExitPlanMode(Registry& registry, std::shared_ptr<PlanController> controller, std::shared_ptr<Host> host);
// `apply` receives the chosen policy text.
void RegisterSetPolicy(Registry& registry, HostGetter host, std::function<void(const std::string&)> apply);
void RegisterAskUser(Registry& registry, HostGetter host);
void RegisterAskUserDenied(Registry& registry);
void RegisterTodoWrite(Registry& registry, std::shared_ptr<TodoState> todos);

}  // namespace harness::tools
