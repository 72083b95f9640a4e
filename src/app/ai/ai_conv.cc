/*
 * Builds, runs and tears down the agent behind each conversation. Ensure returns the record for an
 * id or makes one through Build, which joins a model client, a workspace folder, a page host and
 * the session's tools. A turn is counted from BeginStream to TurnEnded, and its tool events go to
 * the page under the current stream's name. Drop and CloseAll take records out of the table, then
 * cancel, wait and close, while closing_ holds their ids back from a new build.
 */
#include "app/ai/ai_conv.h"

#include <filesystem>
#include <thread>

#include "app/ai/ai_api.h"
#include "app/ai/ai_context.h"
#include "app/ai/ai_host.h"
#include "app/ai/ai_prompts.h"
#include "base/utf8.h"
#include "harness/llm/client.h"

namespace quillo::app {

const std::vector<std::string> kDisabledAgentTools = {"subagent",    "subagent_fork", "send_message", "interrupt_agent",
                                                      "list_agents", "workflow",      "ralph",        "create_goal",
                                                      "get_goal",    "update_goal",   "exit_plan_mode"};
const std::vector<std::string> kDbChatDisabledTools = {"bash", "read",       "write",      "edit",    "glob",
                                                       "grep", "job_output", "job_kill", "job_list"};

namespace {

// Both limits count bytes and shorten only the record sent to the page; the agent's own event is
// untouched.
constexpr std::size_t kOutputCut = 4000;
constexpr std::size_t kErrorCut = 1000;

// At most `limit` bytes; a longer text is cut there (a split character becomes U+FFFD) with "…".
std::string Cut(const std::string& s, std::size_t limit) {
  if (s.size() <= limit) return s;
  return base::ValidUtf8(std::string_view(s).substr(0, limit)) + "…";
}

ToolRecord RecordOf(const harness::agent::ToolEvent& ev) {
  ToolRecord r;
  r.id = ev.call_id;
  r.name = ev.name;
  r.status = std::string(harness::agent::ToolStatusText(ev.status));
  if (!ev.input.empty()) {
    // Arguments that are not JSON reach the page as a text rather than being lost.
    auto j = base::JsonParse(ev.input);
    r.input = j ? std::move(*j) : base::Json(ev.input);
  }
  r.output = Cut(ev.output, kOutputCut);
  r.error = Cut(ev.err, kErrorCut);
  return r;
}

}  // namespace

// The id becomes a folder name that Drop later deletes with all its contents, so dots and slashes
// must fail: "..", "a/b" and "" are all refused.
bool ValidConversationId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// client_mu_ is separate from mu_, so making a client does not hold up the stream calls. An equal
// spec keeps the present client and its state.
void AiConv::EnsureClient(const ClientSpec& spec) {
  base::MutexLock lock(&client_mu_);
  if (spec == spec_) return;
  auto client = harness::llm::NewClient("", spec.base_url, spec.key, spec.model);
  client->SetCacheKey(front_->harness().CacheKey());
  front_->Root().SetClient(std::move(client));
  spec_ = spec;
}

base::Status AiConv::BeginStream(const std::string& stream_id, std::function<void()> cancel) {
  base::MutexLock lock(&mu_);
  if (!stream_id_.empty()) {
    return base::Fail("a reply is still running in this conversation; wait for it or cancel it");
  }
  stream_id_ = stream_id;
  cancel_ = std::move(cancel);
  // Counts the turn until TurnEnded, while EndStream frees only the stream id. A new turn may thus
  // begin while the previous task is still finishing, and running_ is then 2. A refused call is
  // not counted and must not be matched by a TurnEnded.
  ++running_;
  return base::Ok();
}

void AiConv::EndStream(const std::string& stream_id) {
  base::MutexLock lock(&mu_);
  // A late call for an older turn must not clear a newer one: with "s2" current, EndStream("s1")
  // does nothing.
  if (stream_id_ != stream_id) return;
  stream_id_.clear();
  cancel_ = nullptr;
}

void AiConv::TurnEnded() {
  base::MutexLock lock(&mu_);
  --running_;
  turn_done_.SignalAll();
}

std::string AiConv::CurrentStream() const {
  base::MutexLock lock(&mu_);
  return stream_id_;
}

void AiConv::SetLastCall(const std::string& call_id) {
  base::MutexLock lock(&mu_);
  last_call_ = call_id;
}

std::string AiConv::LastCall() const {
  base::MutexLock lock(&mu_);
  return last_call_;
}

void AiConv::Cancel() {
  std::function<void()> cancel;
  {
    base::MutexLock lock(&mu_);
    // Copied so that it runs without mu_, which it would need if it came back into this record,
    // for example through EndStream. It is null when no stream is current.
    cancel = cancel_;
  }
  if (cancel) cancel();
}

bool AiConv::WaitTurns(std::chrono::milliseconds limit) {
  base::MutexLock lock(&mu_);
  return turn_done_.WaitFor(&mu_, limit, [&] {
    mu_.AssertHeld();
    return running_ == 0;
  });
}

void RegisterSessionTools(harness::tools::Registry& into, const aitools::Registry& tools,
                          const std::optional<std::set<std::string>>& allowed,
                          const std::optional<std::set<std::string>>& blocked, const aitools::ToolContext& tc) {
  for (const auto& tool : tools.All()) {
    std::string name = tool->Name();
    // No set means no limit, but an empty allowed set lets nothing in. A name in both sets is left
    // out.
    if (allowed && !allowed->contains(name)) continue;
    if (blocked && blocked->contains(name)) continue;
    // The handler keeps copies of the tool handle and the context, because Build's own setup is
    // gone by the time the agent calls it.
    into.RegisterCustom(
        harness::llm::Tool{.name = name, .description = tool->Description(), .parameters = tool->InputSchema()},
        [tool, tc](const base::Context& ctx, std::string_view args) -> base::Result<harness::tools::Result> {
          auto out = tool->Run(ctx, args, tc);
          if (!out) return base::Fail(out.error());
          return harness::tools::TextResult(std::move(*out));
        });
  }
}

base::Result<std::shared_ptr<AiConv>> AiHarnesses::Ensure(const std::string& id, const std::string& session,
                                                          const std::string& db) {
  if (!ValidConversationId(id)) return base::Fail("invalid conversation id (use 1 to 64 of A-Z a-z 0-9 _ -)");
  std::shared_future<base::Result<std::shared_ptr<AiConv>>> pending;
  std::promise<base::Result<std::shared_ptr<AiConv>>> mine;
  {
    base::MutexLock lock(&mu_);
    // Allows for a closing turn's 15 s wait plus the harness's own close limit. mu_ is released
    // during the wait, so the closer can take its id out.
    bool free = closed_.WaitFor(&mu_, kTurnWait + harness::app::Harness::kCloseLimit, [&] {
      mu_.AssertHeld();
      return !closing_.contains(id);
    });
    if (!free) return base::Fail("this conversation is still closing; try again in a moment");
    if (auto it = convs_.find(id); it != convs_.end()) return it->second;
    if (auto it = building_.find(id); it != building_.end()) {
      pending = it->second;
    } else {
      // Put in place before mu_ is released, so a second caller for this id finds the future
      // instead of building again.
      building_[id] = mine.get_future().share();
    }
  }
  // Waits without mu_, which the builder needs to finish. A waiter gets the builder's result,
  // errors included.
  if (pending.valid()) return pending.get();
  auto built = Build(id, session, db);
  {
    base::MutexLock lock(&mu_);
    // The pending entry goes and the record comes under one lock, so no caller can slip between
    // them and build twice. A failed build leaves neither, and the next request tries again.
    building_.erase(id);
    if (built) convs_[id] = *built;
  }
  mine.set_value(built);
  return built;
}

base::Result<std::shared_ptr<AiConv>> AiHarnesses::Build(const std::string& id, const std::string& session,
                                                         const std::string& db) {
  auto spec = ResolveClientSpec(parts_.settings, parts_.credentials);
  if (!spec) return base::Fail(spec.error());
  auto client = harness::llm::NewClient("", spec->base_url, spec->key, spec->model);
  std::filesystem::path ws = std::filesystem::path(parts_.data_dir) / "conversations" / id;
  std::error_code ec;
  std::filesystem::create_directories(ws, ec);
  if (ec) return base::Fail(base::Error::Wrap("conversation workspace", base::Error(ec.message())));
  std::filesystem::permissions(ws, std::filesystem::perms(0755), ec);
  auto conv = std::make_shared<AiConv>(id, session, db, ws.string(), *spec);
  // The host stores a reference to the record, so the record is made first and its front end
  // attached at the end.
  auto host = std::make_shared<ConvHost>(api_, *conv);
  SessionIdentity who = IdentityOf(parts_, session, db);
  ToolSetup setup = BuildToolContext(parts_, session, db);
  std::string prompt = ChatSystemPrompt(who.kind, who.host, who.user, MemoryContext(parts_, session, db));
  // A shared pointer here would form a cycle, since the record owns the front end that holds the
  // callback, and neither would be freed.
  AiConv* weak = conv.get();
  auto front = harness::app::App::New(harness::app::Options{
      .workspace = ws.string(),
      .client = client,
      .host = host,
      .max_steps = 100,
      .system_prompt = prompt,
      .disabled_tools = kDisabledAgentTools,
      .skills = std::make_shared<const harness::tools::SkillCatalog>(),
      .on_tool_event =
          [this, weak](const harness::agent::ToolEvent& ev) {
            std::string stream = weak->CurrentStream();
            if (stream.empty()) return;
            // ApproveTool is given no call id and reads this one to tie its card to the call.
            weak->SetLastCall(ev.call_id);
            parts_.front.Emit("ai:" + stream + ":tool", RecordOf(ev));
          },
      .policy = "off",
      .plugins = api_.PluginSource(),
  });
  if (!front) return base::Fail(front.error());
  harness::agent::Agent& root = (*front)->Root();
  RegisterSessionTools(root.Reg(), api_.tools(), setup.allowed, setup.blocked, setup.context);
  if (setup.context.kind == "database") {
    root.Reg().Disable(kDbChatDisabledTools);
    if ((*front)->harness().Plugins() != nullptr) root.Reg().Disable(api_.PluginToolNames());
  }
  if (auto saved = (*front)->LatestSession()) (*front)->Restore(*saved);
  // The front end owns the host, and the record the front end: the host's reference to the
  // record lives exactly as long as the record.
  conv->front_ = std::move(*front);
  return conv;
}

void AiHarnesses::Drop(const std::string& id) {
  std::shared_ptr<AiConv> conv;
  {
    base::MutexLock lock(&mu_);
    auto it = convs_.find(id);
    if (it == convs_.end()) return;
    conv = std::move(it->second);
    convs_.erase(it);
    closing_.insert(id);
    ++closers_;
  }
  conv->Cancel();
  (void)conv->WaitTurns(kTurnWait);
  conv->front().Close();
  std::error_code ec;
  // Follows Close, which ends the jobs that may still use the folder, and precedes the release of
  // the id, or a new harness could lose its fresh workspace.
  std::filesystem::remove_all(conv->workspace(), ec);
  base::MutexLock lock(&mu_);
  closing_.erase(id);
  --closers_;
  // Signalled with mu_ held, so the destructor's wait cannot return and destroy closed_ during the
  // call.
  closed_.SignalAll();
}

void AiHarnesses::CloseAll() {
  std::map<std::string, std::shared_ptr<AiConv>> old;
  {
    base::MutexLock lock(&mu_);
    old.swap(convs_);
    for (const auto& [id, conv] : old) closing_.insert(id);
    ++closers_;
  }
  // All are cancelled before any wait, so their turns wind down side by side.
  for (auto& [id, conv] : old) conv->Cancel();
  // Each closes on a task of its own, so one slow job does not add to another's wait.
  std::vector<std::thread> closers;
  for (auto& [id, conv] : old) {
    closers.emplace_back([conv] {
      (void)conv->WaitTurns(kTurnWait);
      conv->front().Close();
    });
  }
  for (auto& t : closers) t.join();
  base::MutexLock lock(&mu_);
  for (const auto& [id, conv] : old) closing_.erase(id);
  --closers_;
  closed_.SignalAll();
}

AiHarnesses::~AiHarnesses() {
  base::MutexLock lock(&mu_);
  // A Drop or CloseAll on another thread still touches mu_, closing_ and closers_ at its end, so
  // they must outlive it. This wait has no time limit.
  closed_.Wait(&mu_, [&] {
    mu_.AssertHeld();
    return closers_ == 0;
  });
}

}  // namespace quillo::app
