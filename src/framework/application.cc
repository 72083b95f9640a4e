/*
 * Connects the page with the program: events go out through PostEvent, and page messages come in
 * through HandleMessage, which sorts them by their "t" member. Calls run on a pool and answer
 * later through the reply callback, while calls_ holds their contexts so that a "cancel" message
 * can reach them. A file drop takes two steps: BeginDrop stores the files under an id, and a
 * "drop" message with that id releases them to the window. Windows, running calls and waiting
 * drops each have their own mutex, and none is held while bindings, replies or window callbacks
 * run.
 */
#include "framework/application.h"

#include <algorithm>
#include <optional>

#include "base/ids.h"
#include "framework/event_queue.h"

namespace quillo::framework {

using base::Json;

Application::Application(ApplicationOptions opts) : opts_(std::move(opts)) {
  if (opts_.log == nullptr) own_log_ = std::make_unique<base::Logger>();
  // log_ is a plain pointer either way, so a logger passed in has to outlive the application.
  log_ = opts_.log ? opts_.log : own_log_.get();
}

Application::~Application() = default;

void Application::Emit(std::string_view name, const Json& data) {
  if (data.is_binary()) {
    const auto& bytes = data.get_binary();
    // Raw bytes can't stand in JSON text, so they go out as a base64 string, whole and in one
    // event; splitting a long stream is left to the sender.
    PostStreamPiece(name, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    return;
  }
  PostEvent(EventPiece(name, data));
}

void Application::PostStreamPiece(std::string_view name, std::string_view bytes) {
  PostEvent(EventPiece(name, Json(base::Base64Encode(bytes))));
}

Window* Application::FindWindow(std::string_view name) const {
  base::MutexLock lock(&windows_mu_);
  for (const auto& w : windows_) {
    if (w->Name() == name) return w.get();
  }
  return nullptr;
}

void Application::AddWindow(std::unique_ptr<Window> window) {
  base::MutexLock lock(&windows_mu_);
  windows_.push_back(std::move(window));
}

namespace {

// The scheme of `url` in lower case; empty when it has none.
std::string SchemeOf(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return "";
  std::string scheme(url.substr(0, colon));
  // Taken as unsigned char because tolower is undefined for most negative values, which a plain
  // char can hold.
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

// An http or https address with something after the "//".
bool IsWebUrl(std::string_view url) {
  std::string scheme = SchemeOf(url);
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(scheme.size() + 1);
  return rest.starts_with("//") && rest.size() > 2;
}

}  // namespace

bool IsPaneUrl(std::string_view url) { return url == "about:blank" || IsWebUrl(url); }

bool Application::IsExternalUrl(std::string_view url) {
  // Only the length is compared, since the scheme may be in upper case; a bare "mailto:" is
  // refused.
  if (SchemeOf(url) == "mailto") return url.size() > std::string_view("mailto:").size();
  return IsWebUrl(url);
}

base::Status Application::OpenExternal(const std::string& url) {
  if (!IsExternalUrl(url)) return base::Fail("open address: only http, https and mailto addresses open outside");
  LaunchUrl(url);
  return base::Ok();
}

bool Application::RunShutdownHook() {
  // exchange lets one caller through however many race here; the others return false at once,
  // perhaps while the hook still runs.
  if (shutdown_done_.exchange(true)) return false;
  if (opts_.on_shutdown) opts_.on_shutdown();
  return true;
}

std::uint64_t Application::BeginDrop(Window* window, std::vector<std::string> files) {
  base::MutexLock lock(&drops_mu_);
  // Only the latest drops matter; an unanswered one is forgotten after a while.
  while (drops_.size() >= 16) drops_.erase(drops_.begin());
  std::uint64_t id = next_drop_++;
  drops_.emplace(id, PendingDrop{window, std::move(files)});
  return id;
}

bool Application::HandleMessage(Window* from, std::string_view text, std::function<void(std::string)> reply) {
  auto parsed = base::JsonParse(text);
  if (!parsed || !parsed->is_object()) {
    log_->Warn("page message refused", {{"error", parsed ? "not an object" : parsed.error().message()}});
    return false;
  }
  const Json& msg = *parsed;
  std::string kind;
  (void)base::JsonGet(msg, "t", kind);
  if (kind == "call") {
    AnswerCall(msg, std::move(reply));
    return true;
  }
  if (kind == "clip-get") {
    Json id = msg.contains("id") ? msg["id"] : Json(nullptr);
    std::string sel;
    (void)base::JsonGet(msg, "sel", sel);
    ClipboardText(sel == "primary" ? Selection::kPrimary : Selection::kClipboard, [id, reply = std::move(reply)](std::string value) {
      Json answer = {{"t", "ret"}, {"id", id}, {"ok", true}, {"r", std::move(value)}};
      reply(base::JsonCompact(answer));
    });
    return true;
  }
  if (kind == "cancel") {
    // The page has stopped waiting; an operation that takes the call's context stops too.
    std::string key = base::JsonCompact(msg.contains("id") ? msg["id"] : Json(nullptr));
    // Copied out under the lock so that Cancel runs without it; the call's own clean-up needs the
    // same mutex. A call that has already finished is not found, and the message does nothing.
    std::optional<base::Context> ctx;
    {
      base::MutexLock lock(&calls_mu_);
      if (auto it = calls_.find(key); it != calls_.end()) ctx = it->second.ctx;
    }
    if (ctx) ctx->Cancel();
  } else if (kind == "win") {
    std::string op;
    (void)base::JsonGet(msg, "op", op);
    WindowCommand(from, op);
  } else if (kind == "open") {
    std::string url;
    (void)base::JsonGet(msg, "url", url);
    if (auto st = OpenExternal(url); !st) log_->Warn("page link refused", {{"url", url}});
  } else if (kind == "clip-set") {
    std::string value;
    if (base::JsonGet(msg, "text", value)) SetClipboardText(value);
  } else if (kind == "drop") {
    FinishDrop(msg);
  } else if (kind == "scheme") {
    bool dark = false;
    if (base::JsonGet(msg, "dark", dark)) SetColourScheme(dark);

  } else {
    log_->Warn("page message refused", {{"kind", kind}});
  }
  return false;
}

void Application::AnswerCall(const Json& msg, std::function<void(std::string)> reply) {
  Json id = msg.contains("id") ? msg["id"] : Json(nullptr);
  const Json* m = base::JsonField(msg, "m");
  std::int64_t method = -1;
  // The method is cast to 32 bits below, so a larger number is refused here; 4294967296 would
  // otherwise become method 0.
  if (m == nullptr || !base::JsonGet(msg, "m", method) || method < 0 || method > 0xffffffffLL) {
    reply(base::JsonCompact(Json{{"t", "ret"}, {"id", id}, {"ok", false}, {"e", "call: want a method id"}}));
    return;
  }
  const Json* args = base::JsonField(msg, "a");
  Json arg_list = args ? *args : Json::array();
  // The key is the id's JSON text, so number 7 and text "7" are different calls.
  const std::string key = base::JsonCompact(id);
  const base::Context ctx = base::Context::Background().WithCancel();
  std::uint64_t seq = 0;
  {
    // Registered before the task is submitted, so a cancel that comes right away finds the
    // context.
    base::MutexLock lock(&calls_mu_);
    seq = next_call_++;
    calls_.insert_or_assign(key, RunningCall{seq, ctx});
  }
  auto forget = [this, key, seq] {
    base::MutexLock lock(&calls_mu_);
    // The seq test covers an id used again while the older call runs. With 7 registered as seq 1
    // and then as seq 2, the end of the first call finds seq 2 and leaves the newer entry
    // cancellable.
    if (auto it = calls_.find(key); it != calls_.end() && it->second.seq == seq) calls_.erase(it);
  };
  auto task = [this, id = std::move(id), method, arg_list = std::move(arg_list), reply = std::move(reply), ctx,
               forget]() {
    auto result = opts_.bindings.CallJson(static_cast<std::uint32_t>(method), arg_list, ctx);
    // Removed before the reply, so an answered call is out of the map when the page hears of it.
    forget();
    std::string answer = "{\"t\":\"ret\",\"id\":" + base::JsonCompact(id);
    if (result) {
      answer += ",\"ok\":true,\"r\":" + base::JsonCompact(*result) + "}";
    } else {
      answer += ",\"ok\":false,\"e\":" + base::JsonCompact(Json(result.error().message())) + "}";
    }
    reply(std::move(answer));
  };
  if (!pool_.Submit(std::move(task))) {
    forget();
    log_->Warn("page call refused: shutting down");
  }
}

void Application::FinishDrop(const Json& msg) {
  std::int64_t id = 0;
  if (!base::JsonGet(msg, "id", id)) return;
  PendingDrop drop;
  {
    base::MutexLock lock(&drops_mu_);
    auto it = drops_.find(static_cast<std::uint64_t>(id));
    if (it == drops_.end()) return;
    drop = std::move(it->second);
    // Taking the entry out makes an id good for one answer; a second message with it is ignored.
    drops_.erase(it);
  }
  FileDrop event;
  event.files = std::move(drop.files);
  if (const Json* target = base::JsonField(msg, "target"); target && target->is_object()) {
    for (const auto& [key, value] : target->items()) {
      if (value.is_string()) event.target[key] = value.get<std::string>();
    }
  }
  Window* window = drop.window;
  // The window is captured as a bare pointer and must still exist when the pool runs the task.
  pool_.Submit([window, event = std::move(event)] { window->NotifyDrop(event); });
}

}  // namespace quillo::framework
