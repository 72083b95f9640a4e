/*
 * Turns the page's requests into background streams that report through named events. A streaming
 * request is checked on the caller's thread, where a bad field, a failed client lookup or a stream
 * id in use comes back as a failed Status; once runs_ has the task, its outcome arrives only as
 * events, ending in done or error. Chat drives the root agent of a kept conversation, while
 * NLToCommand and Explain build a prompt and share StreamOneShot. Both kinds claim their id in
 * waits_ before the run starts and give it up before the last event.
 */
#include "app/ai/ai_api.h"

#include "aitools/redact.h"
#include "app/ai/ai_context.h"
#include "app/ai/ai_prompts.h"
#include "base/format.h"
#include "harness/app/plugin_tools.h"
#include "harness/plugin/manager.h"
#include "store/settings.h"

namespace quillo::app {

// harnesses_ gets the member parts_, not the moved-from argument, so parts_ must stay declared
// before it. It also gets *this while waits_, plugins_ and runs_ are still unconstructed, so its
// constructor must not use them.
AiAPI::AiAPI(AiParts parts) : parts_(std::move(parts)), tools_(aitools::NewRegistry()), harnesses_(parts_, *this) {}

// Until the returned source has run once, plugins_ is null and the two queries below answer false
// and an empty list. The source captures this, so it must not be called after the AiAPI is gone.
harness::app::PluginSource AiAPI::PluginSource() {
  return [this](const harness::config::Settings& settings) -> std::shared_ptr<harness::app::PluginTools> {
    auto tools = harness::app::SharedManagerPlugins(settings);
    plugins_.store(&harness::plugin::Shared(&settings));  // the same manager, loaded by now
    return tools;
  };
}

// False also covers a name the manager does not know and a manager not loaded yet, so it does not
// prove that a tool is read-only.
bool AiAPI::IsWritingPluginTool(std::string_view name) const {
  const harness::plugin::Manager* m = plugins_.load();
  if (m == nullptr) return false;
  auto tools = m->Tools();
  auto it = tools.find(std::string(name));
  return it != tools.end() && !it->second.read_only;
}

std::vector<std::string> AiAPI::PluginToolNames() const {
  const harness::plugin::Manager* m = plugins_.load();
  return m == nullptr ? std::vector<std::string>() : m->ToolNames();
}

base::Status AiAPI::Chat(const ChatRequest& req) {
  if (req.stream_id.empty()) return base::Fail("streamId is required");
  if (req.conv_id.empty()) return base::Fail("convId is required");
  if (base::TrimSpace(req.input).empty()) return base::Fail("input is required");
  auto conv = harnesses_.Ensure(req.conv_id, req.session_id, req.db_session_id);
  if (!conv) return base::Fail(conv.error());
  auto spec = ResolveClientSpec(parts_.settings, parts_.credentials);
  if (!spec) return base::Fail(spec.error());
  // One context serves both the conversation's cancel function and the run, so cancelling through
  // the conversation stops the same turn.
  base::Context ctx = base::Context::Background().WithCancel();
  std::shared_ptr<AiConv> c = *conv;
  // A stream id names one live stream: Choose and Cancel must not reach another's.
  std::shared_ptr<AskResponder> asker = waits_.AddAsker(req.stream_id);
  if (asker == nullptr) return base::Fail("a stream with this id is still running");
  if (auto st = c->BeginStream(req.stream_id, [ctx] { ctx.Cancel(); }); !st) {
    // Without this the refused stream would keep its id, and a later request with that id would be
    // turned away.
    waits_.RemoveAsker(req.stream_id, asker);
    return st;
  }
  // The client, hooks and approve mode belong to the conversation's one root agent, so they change
  // only after BeginStream has accepted this stream.
  c->EnsureClient(*spec);
  harness::agent::Agent& root = c->front().Root();
  std::string prefix = "ai:" + req.stream_id + ":";
  // Set again for each turn because the prefix carries the stream id: for stream "s1" the text
  // goes out as "ai:s1:token".
  root.SetStreamHooks([this, prefix](std::string_view d) { parts_.front.Emit(prefix + "token", std::string(d)); },
                      [this, prefix](std::string_view d) { parts_.front.Emit(prefix + "thinking", std::string(d)); });
  root.SetApproveMode(req.mode == "review");
  // The task holds its own reference to the conversation, so dropping it from the table meanwhile
  // does not free it under the run.
  runs_.Start(req.stream_id, ctx, [this, c, asker, stream = req.stream_id, input = req.input, prefix](
                                      const base::Context& ctx) {
    auto out = c->front().Root().Run(ctx, input);
    c->front().AutoSave();
    // The page may start the next turn as soon as it sees the last event: the conversation
    // is free before that event goes out.
    waits_.RemoveAsker(stream, asker);
    c->EndStream(stream);
    // A cancelled turn ends as done even when Run returned an error. The error is read only in the
    // other branch, where out is known to hold one.
    if (out || ctx.Done()) {
      parts_.front.Emit(prefix + "done");
    } else {
      parts_.front.Emit(prefix + "error", out.error().message());
    }
    c->TurnEnded();
  });
  return base::Ok();
}

base::Status AiAPI::Cancel(const std::string& stream_id) {
  runs_.Cancel(stream_id);
  return base::Ok();
}

base::Status AiAPI::DropConversation(const std::string& id) {
  if (!id.empty()) harnesses_.Drop(id);
  return base::Ok();
}

base::Status AiAPI::Choose(const std::string& stream_id, const std::string& answer, bool dismiss) {
  // The responder is in the table from AddAsker to RemoveAsker, so null means that no running
  // stream holds this id.
  std::shared_ptr<AskResponder> asker = waits_.Asker(stream_id);
  if (asker == nullptr) return base::Fail("no pending question on this stream");
  if (dismiss) {
    asker->Dismiss("user dismissed the question");
  } else {
    asker->Answer(answer);
  }
  return base::Ok();
}

base::Status AiAPI::Approve(const std::string& call_id, bool approved) { return waits_.Approve(call_id, approved); }

namespace {

// The tail of an SSH session's terminal with its host and user; nothing for anything else.
struct TerminalContext {
  std::string recent, host, user;
};

// With n at 0 or below the terminal is not read and only host and user are filled in, which is how
// Explain calls it.
TerminalContext SessionContext(sshconn::SessionManager& ssh, const std::string& id, std::int64_t n) {
  std::shared_ptr<sshconn::Session> s = ssh.Get(id);
  if (s == nullptr) return {};
  return {n > 0 ? aitools::Redact(s->TerminalContext(n)) : std::string(), s->spec().host, s->spec().user};
}

std::shared_ptr<harness::llm::Client> OneShotClient(const ClientSpec& spec) {
  return harness::llm::NewClient("", spec.base_url, spec.key, spec.model);
}

}  // namespace

base::Status AiAPI::NLToCommand(const NLRequest& req) {
  if (req.stream_id.empty()) return base::Fail("streamId is required");
  auto spec = ResolveClientSpec(parts_.settings, parts_.credentials);
  if (!spec) return base::Fail(spec.error());
  TerminalContext tc = SessionContext(parts_.ssh, req.session_id, 4000);
  auto [system, user] = BuildNLToCommandPrompt(req.input, tc.host, tc.user, tc.recent);
  return StreamOneShot(req.stream_id, OneShotClient(*spec), std::move(system), std::move(user));
}

base::Status AiAPI::Explain(const ExplainRequest& req) {
  if (req.stream_id.empty()) return base::Fail("streamId is required");
  if (req.selection.empty()) return base::Fail("nothing selected to explain");
  auto spec = ResolveClientSpec(parts_.settings, parts_.credentials);
  if (!spec) return base::Fail(spec.error());
  TerminalContext tc = SessionContext(parts_.ssh, req.session_id, 0);
  // Selected terminal text goes to the model like any other: without the secrets in it.
  auto [system, user] = BuildExplainPrompt(aitools::Redact(req.selection), tc.host, tc.user);
  return StreamOneShot(req.stream_id, OneShotClient(*spec), std::move(system), std::move(user));
}

base::Status AiAPI::StreamOneShot(const std::string& stream_id, std::shared_ptr<harness::llm::Client> client,
                                  std::string system, std::string user) {
  // The id is held in the same table as a chat's, so neither can take over the other's
  // events or cancel while it runs.
  std::shared_ptr<AskResponder> held = waits_.AddAsker(stream_id);
  if (held == nullptr) return base::Fail("a stream with this id is still running");
  // StreamOneShot returns while the task may still be running, so the task owns copies of the id,
  // client and prompts.
  runs_.Start(stream_id, [this, stream_id, held, client, system = std::move(system),
                          user = std::move(user)](const base::Context& ctx) {
    std::string prefix = "ai:" + stream_id + ":";
    harness::llm::StreamHooks hooks;
    hooks.content = [&](std::string_view d) { parts_.front.Emit(prefix + "token", std::string(d)); };
    hooks.reasoning = [&](std::string_view d) { parts_.front.Emit(prefix + "thinking", std::string(d)); };
    std::vector<harness::llm::Message> messages(2);
    messages[0].role = "system";
    messages[0].content = system;
    messages[1].role = "user";
    messages[1].content = user;
    auto out = client->ChatStream(ctx, messages, {}, hooks);
    // The id is released before the last event, so the page can reuse it as soon as that event
    // arrives.
    waits_.RemoveAsker(stream_id, held);
    if (out || ctx.Done()) {
      parts_.front.Emit(prefix + "done");
    } else {
      parts_.front.Emit(prefix + "error", out.error().message());
    }
  });
  return base::Ok();
}

}  // namespace quillo::app
