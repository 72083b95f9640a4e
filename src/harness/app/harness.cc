/*
 * Assembles the runtime and wires its parts together by callbacks. Build creates the shared state
 * first, then the root agent and the manager, then fills the root's registry and derives the
 * system prompt from it; NewChild repeats the last steps for each sub-agent. Agents share the file
 * policy, store, to-do list and artifacts, but each has its own registry and job manager. Client,
 * settings, job list and event callback have separate locks, and Close ends background runs before
 * it stops jobs and removes artifacts.
 */
#include "harness/app/harness.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <thread>

#include "base/format.h"
#include "base/ids.h"
#include "base/json.h"
#include "harness/agent/prompt.h"
#include "harness/agent/ralph.h"
#include "harness/app/plan_ctl.h"
#include "harness/app/workflow_tool.h"
#include "harness/tools/bash.h"
#include "harness/tools/fs_tools.h"
#include "harness/tools/image.h"
#include "harness/tools/spec.h"
#include "harness/tools/web_search.h"
#include "store/data_dir.h"

namespace harness::app {

namespace qb = quillo::base;
using agent::Agent;
using qb::Fail;
using qb::MutexLock;

namespace {

constexpr int kDefaultSteps = 100;
constexpr int kDefaultDepth = 3;

// The skill catalogue as the system prompt reads it.
class CatalogSource : public agent::SkillSource {
 public:
  // Keeps a reference only, so the catalogue must outlive this object; SystemPromptFor makes one
  // on the stack for a single prompt.
  explicit CatalogSource(const tools::SkillCatalog& c) : c_(c) {}
  std::vector<std::string> Names() const override { return c_.Names(); }
  std::string Summary(std::string_view name) const override { return c_.Summary(name); }
  std::optional<std::string> Text(std::string_view name) const override {
    const std::string* t = c_.Load(name);
    return t ? std::optional<std::string>(*t) : std::nullopt;
  }

 private:
  const tools::SkillCatalog& c_;
};

// A sub-agent's host: approvals, escalations and plans go to the root's current host (so
// the user's review reaches every agent); questions are refused; events stay with the
// child. Without a root host the settings' auto_approve answers.
class ChildHost : public tools::Host {
 public:
  // auto_approve is fixed when the child is made; later settings changes don't reach the fallback.
  // The raw root pointer requires the root to outlive every child's host.
  ChildHost(const Agent* root, bool auto_approve)
      : root_(root), fallback_(std::make_shared<tools::NoopHost>(auto_approve)) {}

  tools::EscalationDecision ApproveEscalation(const qb::Context& ctx, std::string_view tool, std::string_view subject,
                                              std::string_view permission, std::string_view reason) override {
    return Target()->ApproveEscalation(ctx, tool, subject, permission, reason);
  }
  tools::ApproveDecision ApprovePlan(const qb::Context& ctx, std::string_view plan) override {
    return Target()->ApprovePlan(ctx, plan);
  }
  tools::ApproveDecision ApproveTool(const qb::Context& ctx, std::string_view tool, std::string_view args) override {
    return Target()->ApproveTool(ctx, tool, args);
  }
  qb::Result<tools::Answers> AskUser(const qb::Context& ctx, const std::vector<tools::Question>& qs) override {
    return fallback_->AskUser(ctx, qs);
  }
  void NotifyEvent(std::string_view, std::string_view) override {}

 private:
  // Looked up for each request, so a host replaced by SetHost takes effect for children already
  // running. The returned shared_ptr keeps the host alive until the call ends, even if the root's
  // host is swapped meanwhile.
  std::shared_ptr<tools::Host> Target() const {
    std::shared_ptr<tools::Host> h = root_->Host();
    return h ? h : fallback_;
  }
  const Agent* root_;
  const std::shared_ptr<tools::Host> fallback_;
};

}  // namespace

std::string NewCacheKey() {
  std::string bytes = qb::RandomBytes(16);
  // Without enough random bytes the key is built from the clock in nanoseconds, so it is decimal
  // and not 32 hex digits long.
  if (bytes.size() != 16) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return "yuq-" + std::to_string(ns);
  }
  std::string out = "yuq-";
  char hex[3];
  // The unsigned type matters where char is signed: byte 0x80 would widen to ffffff80 and be cut
  // to "ff" by the three-byte buffer. As written, 0x80 gives "80" and 0x0a gives "0a".
  for (unsigned char c : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    out += hex;
  }
  return out;
}

// The steps depend on each other: the default host needs the settings, the tools need the manager
// and the shared state, and the prompt needs the filled registry. An error return destroys the
// half-built harness, so the destructor must cope with members that are still null.
qb::Result<std::unique_ptr<Harness>> Harness::Build(BuildOptions opts) {
  std::unique_ptr<Harness> h(new Harness());
  // 1. Workspace.
  h->root_dir_ = opts.workspace;
  if (h->root_dir_.empty()) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return Fail(qb::Error(std::string("getwd: ") + std::strerror(errno)));
    h->root_dir_ = buf;
  }
  // 2. Settings.
  config::Settings settings;
  if (opts.settings) {
    settings = std::move(*opts.settings);
  } else {
    auto loaded = config::LoadFileForUpdate();
    if (!loaded) return Fail(qb::Error::Wrap("加载配置", loaded.error()));
    settings = std::move(*loaded);
  }
  // 3. Host.
  std::shared_ptr<tools::Host> host = opts.host;
  // The same host goes to the file policy and to the root below, so the two start out in
  // agreement.
  if (host == nullptr) host = std::make_shared<tools::NoopHost>(settings.auto_approve);
  // 4-7. Artifacts, skills, plug-ins, store.
  // Beside the library's settings, which the sandbox keeps from bash: not in a temporary
  // folder, where a command could rename it away and plant links in its place.
  auto artifacts = tools::NewArtifacts(config::Home() + "/artifacts");
  if (!artifacts) return Fail(artifacts.error());
  h->artifacts_ = std::move(*artifacts);
  h->skills_ = opts.skills ? opts.skills : std::make_shared<const tools::SkillCatalog>(tools::LoadSkills(h->root_dir_));
  if (!opts.no_plugins && opts.plugins) h->plugins_ = opts.plugins(settings);
  h->store_ = std::make_shared<store::Store>(opts.session_root.empty() ? h->root_dir_ : opts.session_root);
  // 8-9. Cache key and the shared state.
  h->goals_ = std::make_shared<agent::GoalState>();
  h->disabled_ = opts.disabled_tools;
  h->def_skill_ = opts.default_skill;
  {
    MutexLock lock(&h->client_mu_);
    h->cache_key_ = NewCacheKey();
    h->client_ = opts.client;
    // The client gets the key before any turn can run, and under the lock that keeps the key and
    // the client in step.
    if (h->client_) h->client_->SetCacheKey(h->cache_key_);
  }
  // 10-11. File policy, plug-in warnings.
  auto [observe, read_limit] = config::ParsePolicy(settings.policy);
  // The record of the grants this program made lives in the user's folder, outside the workspace.
  h->fs_ = std::make_shared<tools::FsPolicy>(h->root_dir_, observe, read_limit, host, config::Home());
  if (h->plugins_) h->plug_warn_ = h->plugins_->Warnings();
  // The settings value is 64 bits wide and is capped before the cast: 5000000000 becomes
  // 2147483647 instead of wrapping. With no option given and 40 in the settings, the result is 40.
  int steps = opts.max_steps > 0 ? opts.max_steps
              : settings.max_steps > 0 ? static_cast<int>(std::min<std::int64_t>(settings.max_steps, INT32_MAX))
                                       : kDefaultSteps;
  {
    MutexLock lock(&h->settings_mu_);
    // settings is empty after this move, so the plug-in source, the policy and the step limit have
    // to read it earlier.
    h->settings_ = std::move(settings);
  }
  // 12-13. Root agent and manager.
  h->root_ = std::make_shared<Agent>(Agent::Options{.id = "agent_root",
                                                    .label = "main",
                                                    .client = opts.client,
                                                    .registry = std::make_shared<tools::Registry>(),
                                                    .store = h->store_,
                                                    .root = h->root_dir_,
                                                    .system = ""});
  h->root_->SetMaxSteps(steps);
  h->root_->SetHost(host);
  h->mgr_ = std::make_shared<agent::Manager>(h->root_, opts.depth_limit > 0 ? opts.depth_limit : kDefaultDepth);
  // The callbacks below capture this raw pointer. It stays valid when the unique_ptr is returned,
  // since the harness itself never moves on the heap, but no callback may run after the harness is
  // gone.
  Harness* self = h.get();
  h->root_->SetBusyDescendants([self] { return self->mgr_->HasRunningDescendants(*self->root_); });
  h->root_->SetOnToolEvent([self](const agent::ToolEvent& ev) { self->EmitToolEvent(ev); });
  // The to-do list reports every change on the root as "todos".
  h->todos_ = std::make_shared<tools::TodoState>([self](const std::vector<tools::Todo>& items) {
    // An empty list is sent as the text "null", not as an empty array, so listeners must accept
    // both forms.
    self->root_->Emit("todos", items.empty() ? "null" : tools::TodosJson(items));
  });
  h->root_->SetTodoReset([self] { self->todos_->Reset(); });
  // 14-16.
  h->RegisterTools(h->root_, true);
  // Set only after RegisterTools, because the prompt names the tools found in the registry; the
  // root was created with an empty system text for that reason.
  h->root_->SetSystemText(h->SystemPromptFor(h->root_->Reg(), false, "", opts.system_prompt));
  h->mgr_->SetNewChild([self](Agent& parent, const std::string& id, const std::string& label,
                              const std::vector<llm::Message>& history) {
    return self->NewChild(parent, id, label, history);
  });
  return h;
}

Harness::~Harness() {
  // Background runs use this harness (the environment, the client, the root's host).
  if (mgr_) mgr_->WaitBackground();
}

// Fills one agent's registry. Lambdas that outlive this call hold the agent by raw pointer: the
// agent holds the registry, so a shared_ptr back to it would form a cycle and neither would be
// freed.
void Harness::RegisterTools(const std::shared_ptr<Agent>& ag, bool is_root) {
  tools::Registry& reg = ag->Reg();
  Agent* a = ag.get();
  auto jobs = std::make_shared<tools::JobManager>();
  {
    MutexLock lock(&jobs_mu_);
    // The harness keeps a share of each agent's job manager, so Close can stop jobs even when the
    // agent that started them is gone.
    jobs_.push_back(jobs);
  }
  a->SetJobs([jobs] { return jobs->NeedsAttention(); }, [jobs] { return jobs->ActiveCount(); });
  tools::RegisterFs(reg, root_dir_, fs_, artifacts_);
  tools::RegisterReadImage(reg, fs_);
  // Host and environment are passed as functions, so a bash call sees the host and model current
  // at that moment, not those at registration.
  tools::RegisterBash(reg, tools::BashDeps{.workspace = root_dir_,
                                           .fs = fs_,
                                           .jobs = jobs,
                                           .artifacts = artifacts_,
                                           .host = [a] { return a->Host(); },
                                           .env = [this] { return ManagedEnv(); },
                                           .sandbox = std::nullopt,
                                           .protect = ProtectedFolders()});
  tools::RegisterJobTools(reg, jobs);
  tools::RegisterWebSearch(reg);
  tools::RegisterSkill(reg, skills_);
  tools::RegisterTodoWrite(reg, todos_);
  tools::RegisterMemory(reg, MemoryDeps());
  agent::RegisterAgentTools(reg, a, mgr_.get());
  RegisterWorkflow(reg, a, mgr_.get());
  auto plan = std::make_shared<PlanCtl>(a);
  if (is_root) {
    tools::RegisterAskUser(reg, [a] { return a->Host(); });
    tools::RegisterSetPolicy(reg, [a] { return a->Host(); }, [this](const std::string& p) { ApplyPolicy(p); });
    agent::RegisterGoalTools(reg, a, mgr_.get(), goals_);
    agent::RegisterRalph(reg, a, mgr_.get());
    tools::RegisterEnterPlanMode(reg, plan);
  } else {
    // A sub-agent still gets an entry for the question tool, one that refuses, and SystemPromptFor
    // leaves its name out of the child's prompt.
    tools::RegisterAskUserDenied(reg);
  }
  tools::RegisterExitPlanMode(reg, plan, a->Host());
  // The returned names are the plug-in tools that can change something; the agent needs them to
  // block those tools in plan mode.
  if (plugins_) a->SetPlanExtra(plugins_->RegisterTools(reg));
  // Disabling comes last so that it also covers the plug-in tools registered just above.
  if (!disabled_.empty()) reg.Disable(disabled_);
}

std::string Harness::SystemPromptFor(const tools::Registry& reg, bool subagent, const std::string& label,
                                     const std::string& custom) const {
  std::vector<std::string> names = reg.Registered();
  // The tool is registered for children only to refuse, so the prompt must not offer it.
  if (subagent) std::erase(names, "ask_user_question");
  auto client = Client();
  // The prompt input points at this local object, so the prompt has to be finished before the
  // function returns.
  CatalogSource skills(*skills_);
  return agent::BuildSystemPrompt(agent::PromptInput{.custom_body = custom,
                                                     .workdir = root_dir_,
                                                     .model = client ? client->Model() : "",
                                                     .skills = &skills,
                                                     .subagent = subagent,
                                                     .label = label,
                                                     .unavailable_plugins = plug_warn_,
                                                     .default_skill = def_skill_,
                                                     .tool_names = std::move(names)});
}

// Makes a sub-agent with the client current at this moment. The parent supplies only the step
// limit; host, plan mode and review mode come from the root, however deep the child sits.
std::shared_ptr<Agent> Harness::NewChild(Agent& parent, const std::string& id, const std::string& label,
                                         const std::vector<llm::Message>& history) {
  auto child = std::make_shared<Agent>(
      Agent::Options{.id = id,
                     .label = label,
                     .client = Client(),
                     .registry = std::make_shared<tools::Registry>(),
                     .store = store_,
                     .root = root_dir_,
                     .system = ""});
  child->SetHost(std::make_shared<ChildHost>(root_.get(), Settings().auto_approve));
  child->SetMaxSteps(parent.MaxSteps());
  RegisterTools(child, false);
  std::string system = SystemPromptFor(child->Reg(), true, label, "");
  child->SetSystemText(system);
  // The first history entry is dropped and the child's own system text takes its place: five
  // messages restore as four plus the new text. The emptiness check also keeps begin() + 1 valid.
  if (!history.empty()) child->RestoreFull(std::vector<llm::Message>(history.begin() + 1, history.end()), system);
  Agent* root = root_.get();
  // Both guards ask the root at the time of use, so switching plan or review mode affects children
  // that are already running.
  child->SetPlanGuard([root] { return root->InPlanMode(); });
  child->SetApproveGuard([root] { return root->ApproveEach(); });
  child->SetToolEventFallback([this](const agent::ToolEvent& ev) { EmitToolEvent(ev); });
  return child;
}

void Harness::SetOnToolEvent(agent::OnToolEvent fn) {
  MutexLock lock(&events_mu_);
  on_tool_event_ = std::move(fn);
}

void Harness::EmitToolEvent(const agent::ToolEvent& ev) const {
  agent::OnToolEvent fn;
  {
    MutexLock lock(&events_mu_);
    // The callback is copied under the lock and called outside it, so a slow callback doesn't hold
    // up other agents, and one that calls SetOnToolEvent doesn't deadlock.
    fn = on_tool_event_;
  }
  if (fn) fn(ev);
}

std::string Harness::CacheKey() const {
  MutexLock lock(&client_mu_);
  return cache_key_;
}

void Harness::SetCacheKey(std::string key) {
  // App::Restore passes the saved session's key straight through; a session without one keeps the
  // current key.
  if (key.empty()) return;
  MutexLock lock(&client_mu_);
  cache_key_ = std::move(key);
  if (client_) client_->SetCacheKey(cache_key_);
}

std::shared_ptr<llm::Client> Harness::Client() const {
  MutexLock lock(&client_mu_);
  return client_;
}

// The client must not be null, as it is used without a check. It takes over the existing cache key
// under the lock, so a concurrent SetCacheKey can't leave the two with different keys. The root is
// updated after the lock is released, including the model name it was told.
void Harness::SwitchClient(std::shared_ptr<llm::Client> client) {
  {
    MutexLock lock(&client_mu_);
    client_ = client;
    client->SetCacheKey(cache_key_);
  }
  root_->SetClient(client);
  root_->UpdateModelIdentity(client->Model());
}

config::Settings Harness::Settings() const {
  MutexLock lock(&settings_mu_);
  return settings_;
}

std::string Harness::Policy() const {
  MutexLock lock(&settings_mu_);
  // Normalised on reading because ApplyPolicy stores its text as given, and the policy tool calls
  // ApplyPolicy directly.
  return config::NormalizePolicy(settings_.policy);
}

std::string Harness::SetPolicy(std::string_view text) {
  std::string norm = config::NormalizePolicy(text);
  ApplyPolicy(norm);
  return norm;
}

// Updates the record first and then the live file policy. All agents share fs_, so a change made
// through the root binds the sub-agents too.
void Harness::ApplyPolicy(const std::string& text) {
  {
    MutexLock lock(&settings_mu_);
    settings_.policy = text;
  }
  auto [observe, read_limit] = config::ParsePolicy(text);
  fs_->SetPolicy(observe, read_limit);
}

void Harness::Close() {
  // Background runs end first, because a run still going could start a job or add a job manager
  // after the list below is copied.
  mgr_->WaitBackground();
  std::vector<std::shared_ptr<tools::JobManager>> jobs;
  {
    MutexLock lock(&jobs_mu_);
    // Copied so that jobs_mu_ isn't held during the waits, which can last seconds.
    jobs = jobs_;
  }
  // A job may run for ever (tail -f): every one is killed at once, then waited for together.
  for (const auto& j : jobs) (void)j->StopAll(std::chrono::milliseconds(0));
  const auto deadline = std::chrono::steady_clock::now() + kCloseLimit;
  // All managers share one deadline. If the first takes 7000 ms of the 10000, the next gets at
  // most 3000, and once the time is up the rest get 0 instead of a negative wait.
  for (const auto& j : jobs) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)j->StopAll(std::max(left, std::chrono::milliseconds(0)));
  }
  // Comes after the jobs are stopped, since a running job could still be using the folder.
  if (!artifacts_->Dir().empty()) artifacts_->Cleanup();
}

qb::Status Harness::VerifyAllToolsRegistered() const {
  // Checks the root alone, since children lack the root-only tools by design. It stops at the
  // first missing name, so one failure may hide others.
  for (const std::string& name : tools::SpecNames()) {
    if (std::find(disabled_.begin(), disabled_.end(), name) != disabled_.end()) continue;
    if (!root_->Reg().Has(name)) return Fail("tool " + qb::Quote(name) + " not registered");
  }
  return qb::Ok();
}

std::vector<std::string> Harness::ManagedEnv() const {
  auto client = Client();
  // Without a client the model variables are still set, but empty, as in "OZK_MODEL=".
  std::string model = client ? client->Model() : "";
  return {"OZK_WORKSPACE=" + root_dir_, "OZK_MODEL=" + model, "YUQ_WORKSPACE=" + root_dir_, "YUQ_MODEL=" + model};
}

tools::MemoryDeps Harness::MemoryDeps() const {
  return tools::MemoryDeps{.workspace = root_dir_, .home = config::Home(), .fs = fs_};
}

std::vector<std::string> Harness::ProtectedFolders() {
  std::vector<std::string> folders = {config::Home()};
  // The data folder is added only when its path can be determined; the library's home is listed in
  // either case.
  if (auto data = quillo::store::DataDirPath()) folders.push_back(*data);
  return folders;
}

}  // namespace harness::app
