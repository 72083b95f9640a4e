/*
 * Builds an agent runtime from caller options laid over the settings file, then wraps it with
 * operations on the whole conversation. New resolves the client, the settings and the prompt body,
 * hands them to Harness::Build and attaches the callbacks. Afterwards nearly all calls pass
 * through harness_ to the root agent, the store or the goal state. Restore and NewSession save the
 * old history before they reset it, and that order must stay.
 */
#include "harness/app/app.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"

namespace harness::app {

namespace qb = quillo::base;
using qb::Fail;

qb::Result<std::unique_ptr<App>> App::New(Options opts) {
  // A settings file that cannot be read is not reported here: Build reads it again and
  // fails with its own error.
  std::optional<config::Settings> settings;
  // On failure settings stays empty, so the policy and auto_approve overrides below are skipped as
  // well.
  if (auto s = config::LoadFileForUpdate(); s) settings = std::move(*s);
  std::shared_ptr<llm::Client> client = opts.client;
  if (client == nullptr) {
    auto cfg = config::Load();
    if (!cfg) return Fail(cfg.error());
    client = llm::NewClient(cfg->provider, cfg->base_url, cfg->api_key, cfg->model);
  }
  if (settings) {
    if (!opts.policy.empty()) settings->policy = config::NormalizePolicy(opts.policy);
    if (opts.auto_approve) settings->auto_approve = *opts.auto_approve;
  }
  // The caller's prompt wins over the one in the settings; if both are empty, Build receives an
  // empty body. The copy is taken here because settings is moved into BuildOptions below.
  std::string body = opts.system_prompt;
  if (body.empty() && settings) body = settings->system_prompt;
  auto h = Harness::Build(BuildOptions{.workspace = opts.workspace,
                                       .client = client,
                                       .settings = std::move(settings),
                                       .host = opts.host,
                                       .max_steps = opts.max_steps,
                                       .system_prompt = body,
                                       .depth_limit = opts.depth_limit,
                                       .disabled_tools = opts.disabled_tools,
                                       .skills = opts.skills,
                                       .default_skill = opts.default_skill,
                                       .no_plugins = opts.no_plugins,
                                       .session_root = "",
                                       .plugins = opts.plugins});
  if (!h) return Fail(h.error());
  if (opts.verbose_events) (*h)->Root().SetOnEvent(opts.verbose_events);
  if (opts.on_tool_event) (*h)->SetOnToolEvent(opts.on_tool_event);
  // The constructor is private, so make_unique can't reach it. opts is moved only now because the
  // lines above still read it.
  return std::unique_ptr<App>(new App(std::move(*h), std::move(opts)));
}

void App::Close() { harness_->Close(); }

qb::Result<std::string> App::SaveSession() {
  // The key goes to the store before the save, so that Restore can later hand session.cache_key
  // back to the harness.
  harness_->Store().SetCacheKey(harness_->CacheKey());
  return harness_->Store().SaveSession(Root().History());
}

void App::AutoSave() {
  // A history of zero or one message is not saved, and a failed save is dropped silently so that
  // it can't block a restore or a new session.
  if (Root().History().size() > 1) (void)SaveSession();
}

void App::Restore(const store::Session& session) {
  AutoSave();
  Root().Reset();
  Root().RestoreFull(session.messages, session.system);
  harness_->SetCacheKey(session.cache_key);
  harness_->Store().ResetCurrent();
  harness_->Goals().DisarmAfterResume();
}

qb::Result<store::Session> App::LatestSession() const { return harness_->Store().LatestSessionFull(); }

void App::NewSession() {
  AutoSave();
  Root().Reset();
  harness_->Store().ResetCurrent();
  harness_->Goals().DisarmAfterResume();
}

// Reads the settings file anew, so providers added since start-up can be chosen. Every failure
// returns before SwitchClient, which leaves the current client in place. An empty model picks the
// provider's first one: with models a and b, "" gives a.
qb::Status App::SwitchModel(const std::string& provider, const std::string& model) {
  auto settings = config::LoadFileForUpdate();
  if (!settings) return Fail(qb::Error::Wrap("读取配置", settings.error()));
  auto it = settings->providers.find(provider);
  if (it == settings->providers.end()) {
    return Fail("提供商 " + qb::Quote(provider) + " 不存在，可用: " + qb::FormatList(settings->SortedProviderNames()));
  }
  const config::Provider& p = it->second;
  if (p.models.empty()) return Fail("提供商 " + qb::Quote(provider) + " 未配置任何模型");
  std::string chosen = model.empty() ? p.models.front() : model;
  if (std::find(p.models.begin(), p.models.end(), chosen) == p.models.end()) {
    return Fail("模型 " + qb::Quote(model) + " 未配置（" + provider + " 可用: " + qb::FormatList(p.models) + "）");
  }
  harness_->SwitchClient(llm::NewClient(provider, p.base_url, p.api_key, chosen));
  return qb::Ok();
}

tools::Result App::ExecBang(const qb::Context& ctx, const std::string& command) {
  qb::Json args = qb::Json::object();
  args["command"] = command;
  // Going through the root's registry gives the command the same workspace, host and environment
  // as a bash call made by the model.
  return Root().Reg().Execute(ctx, "bash", qb::JsonCompact(args));
}

void App::SetHost(std::shared_ptr<tools::Host> host) {
  // The root's host also serves sub-agents, which look it up at each approval; the file policy
  // holds its own pointer and needs a separate update.
  Root().SetHost(host);
  harness_->Fs().SetHost(host);
  opts_.host = std::move(host);
}

std::string BangOutput(std::string_view text) {
  auto trim_lf = [](std::string_view s) {
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
  };
  std::string_view s = trim_lf(text);
  // The last marker is taken, so similar text printed earlier by the command survives. For
  // "a\n\n[exit code: 1]\n" the first trim drops the final newline, the cut leaves "a\n" and the
  // last trim gives "a".
  if (std::size_t at = s.rfind("\n[exit code:"); at != std::string_view::npos) s = s.substr(0, at);
  // With no output the marker follows a space instead of a newline, so the search above misses it.
  if (s.starts_with("(no output) [exit code:")) s = {};
  return std::string(trim_lf(s));
}

}  // namespace harness::app
