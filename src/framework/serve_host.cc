#include "framework/serve_host.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <deque>
#include <list>

#include "base/ids.h"
#include "base/mutex.h"
#include "framework/event_queue.h"
#include "framework/scripted_dialogs.h"

namespace quillo::framework {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::Json;

namespace {

constexpr std::size_t kMaxMessageBytes = 64 << 20;

std::string HexToken(std::size_t bytes) {
  static const char* digits = "0123456789abcdef";
  std::string raw = base::RandomBytes(bytes), hex;
  for (unsigned char c : raw) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The value of `key` in the query part of a request target.
std::string QueryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return {};
}

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

}  // namespace

class ServeWindow;
struct WsConn;

struct ServeHost::Impl {
  ServeHost* host;
  ServeOptions serve;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::signal_set signals{ioc, SIGINT, SIGTERM};
  std::string token = HexToken(24);
  std::uint16_t port = 0;
  bool listening = false;
  ScriptedDialogs dialogs;
  ServeWindow* main = nullptr;

  // Lock order: mu before the dialogs' own lock; a window's lock is never held with mu.
  base::Mutex mu;
  std::list<std::weak_ptr<WsConn>> conns GUARDED_BY(mu);
  std::vector<std::string> opened GUARDED_BY(mu);
  std::vector<std::string> commands GUARDED_BY(mu);
  std::string clipboard GUARDED_BY(mu);

  explicit Impl(ServeHost* h, ServeOptions s) : host(h), serve(s) {}
  void Accept();
  void Handle(std::string_view text, std::function<void(std::string)> reply);
  void Broadcast(const std::string& message);
  bool Authorised(const http::request<http::string_body>& req) const {
    return SameSecret(SV(req[http::field::authorization]), "Bearer " + token);
  }
  bool OwnOrigin(const http::request<http::string_body>& req) const {
    std::string p = std::to_string(port);
    std::string_view host_header = SV(req[http::field::host]);
    std::string_view origin = SV(req[http::field::origin]);
    bool host_ok = host_header == "127.0.0.1:" + p || host_header == "localhost:" + p;
    return host_ok && origin == "http://" + std::string(host_header);
  }
  http::response<http::string_body> Respond(const http::request<http::string_body>& req);
  Json State();
};

class ServeWindow : public Window {
 public:
  ServeWindow(ServeHost::Impl& impl, const WindowOptions& opts) : impl_(impl), opts_(opts), title_(opts.title) {}
  const std::string& Name() const override { return opts_.name; }
  void SetTitle(const std::string& title) override {
    base::MutexLock lock(&mu_);
    title_ = title;
  }
  std::string Title() const override {
    base::MutexLock lock(&mu_);
    return title_;
  }
  void Navigate(const std::string& url) override { impl_.Broadcast(base::JsonCompact(Json{{"t", "nav"}, {"url", url}})); }
  // The headless page has no script channel beside the protocol; scripts are not run.
  void RunScript(const std::string&) override { Record("run-script"); }
  void Reload() override { impl_.Broadcast("{\"t\":\"reload\"}"); }
  void Show() override { Record("show"); }
  void Hide() override { Record("hide"); }
  void Minimise() override { Record("minimise"); }
  void ToggleMaximise() override { Record("toggle-maximise"); }
  void Close() override {
    asio::post(impl_.ioc, [this] {
      if (!NotifyClosing()) impl_.host->Quit();
    });
  }

 private:
  void Record(const char* op) {
    base::MutexLock lock(&impl_.mu);
    impl_.commands.emplace_back(op);
  }
  ServeHost::Impl& impl_;
  WindowOptions opts_;
  mutable base::Mutex mu_;
  std::string title_ GUARDED_BY(mu_);
};

void ServeHost::Impl::Handle(std::string_view text, std::function<void(std::string)> reply) {
  host->HandleMessage(main, text, std::move(reply));
}

// One page connected over WebSocket: replies and event batches leave one frame at a time.
struct WsConn : std::enable_shared_from_this<WsConn> {
  WsConn(tcp::socket socket, ServeHost::Impl& impl)
      : ws(std::move(socket)), impl(impl), events([this] { Wake(); }) {}

  void Start(http::request<http::string_body> req) {
    ws.read_message_max(kMaxMessageBytes);
    // Whole frames: a batch leaves in one write instead of thousands of small fragments.
    ws.auto_fragment(false);
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto self = shared_from_this();
    ws.async_accept(req, [self](beast::error_code ec) {
      if (ec) return;
      {
        base::MutexLock lock(&self->impl.mu);
        self->impl.conns.push_back(self);
      }
      self->Read();
    });
  }

  void Read() {
    auto self = shared_from_this();
    ws.async_read(in, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->Closed();
      std::string text = beast::buffers_to_string(self->in.data());
      self->in.consume(self->in.size());
      std::weak_ptr<WsConn> weak = self;
      self->impl.Handle(text, [weak, &ioc = self->impl.ioc](std::string answer) {
        asio::post(ioc, [weak, answer = std::move(answer)]() mutable {
          if (auto c = weak.lock()) c->Send(std::move(answer));
        });
      });
      self->Read();
    });
  }

  void Send(std::string message) {  // on the io thread
    replies.push_back(std::move(message));
    Flush();
  }

  void Wake() {  // any thread
    std::weak_ptr<WsConn> weak = weak_from_this();
    asio::post(impl.ioc, [weak] {
      if (auto c = weak.lock()) c->Flush();
    });
  }

  void Flush() {  // on the io thread
    if (writing || closed) return;
    if (!replies.empty()) {
      out = std::move(replies.front());
      replies.pop_front();
    } else {
      out = events.TakeBatch(impl.serve.event_batch_bytes, "{\"t\":\"ev\",\"b\":", "}");
      if (out.empty()) return;
    }
    writing = true;
    ws.text(true);
    auto self = shared_from_this();
    ws.async_write(asio::buffer(out), [self](beast::error_code ec, std::size_t) {
      self->writing = false;
      if (ec) return self->Closed();
      self->Flush();
    });
  }

  void Closed() {
    closed = true;
    base::MutexLock lock(&impl.mu);
    impl.conns.remove_if([this](const std::weak_ptr<WsConn>& w) {
      auto c = w.lock();
      return !c || c.get() == this;
    });
  }

  websocket::stream<beast::tcp_stream> ws;
  ServeHost::Impl& impl;
  EventQueue events;
  beast::flat_buffer in;
  std::deque<std::string> replies;
  std::string out;
  bool writing = false;
  bool closed = false;
};

// One HTTP connection: assets, the test endpoints, or the upgrade to a page connection.
struct HttpConn : std::enable_shared_from_this<HttpConn> {
  HttpConn(tcp::socket socket, ServeHost::Impl& impl) : stream(std::move(socket)), impl(impl) {}

  void Read() {
    req = {};
    stream.expires_after(std::chrono::seconds(60));
    auto self = shared_from_this();
    http::async_read(stream, buffer, req, [self](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->Handle();
    });
  }

  void Handle() {
    if (websocket::is_upgrade(req) && PathOf(SV(req.target())) == "/_quillo/ws") {
      if (!impl.OwnOrigin(req) || !SameSecret(QueryValue(SV(req.target()), "token"), impl.token)) {
        return Reply(Plain(http::status::forbidden, "forbidden"));
      }
      stream.expires_never();
      std::make_shared<WsConn>(stream.release_socket(), impl)->Start(std::move(req));
      return;
    }
    Reply(impl.Respond(req));
  }

  http::response<http::string_body> Plain(http::status status, std::string body) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  void Reply(http::response<http::string_body> res) {
    res.keep_alive(req.keep_alive());
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
    auto self = shared_from_this();
    http::async_write(stream, *sp, [self, sp](beast::error_code ec, std::size_t) {
      if (ec || !sp->keep_alive()) {
        beast::error_code ignored;
        self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->Read();
    });
  }

  beast::tcp_stream stream;
  ServeHost::Impl& impl;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
};

void ServeHost::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec != asio::error::operation_aborted) Accept();
      return;
    }
    std::make_shared<HttpConn>(std::move(socket), *this)->Read();
    Accept();
  });
}

void ServeHost::Impl::Broadcast(const std::string& message) {
  std::vector<std::shared_ptr<WsConn>> live;
  {
    base::MutexLock lock(&mu);
    for (auto& w : conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  asio::post(ioc, [live = std::move(live), message] {
    for (const auto& c : live) c->Send(message);
  });
}

Json ServeHost::Impl::State() {
  Json state = Json::object();
  state["title"] = main ? main->Title() : "";
  base::MutexLock lock(&mu);
  state["opened"] = opened;
  state["commands"] = commands;
  state["clipboard"] = clipboard;
  Json asked = Json::array();
  std::vector<std::string> kinds = dialogs.Kinds();
  std::vector<DialogOptions> options = dialogs.Asked();
  for (std::size_t i = 0; i < kinds.size() && i < options.size(); ++i) {
    asked.push_back(Json{{"kind", kinds[i]}, {"title", options[i].title}});
  }
  state["dialogs"] = std::move(asked);
  return state;
}

http::response<http::string_body> ServeHost::Impl::Respond(const http::request<http::string_body>& req) {
  auto make = [&](http::status status, std::string_view mime, std::string body) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, beast::string_view(mime.data(), mime.size()));
    res.set(http::field::cache_control, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  };
  std::string_view path = PathOf(SV(req.target()));
  if (path.starts_with("/_quillo/")) {
    if (!serve.test_endpoints) return make(http::status::not_found, "text/plain", "not found");
    if (!Authorised(req)) return make(http::status::forbidden, "text/plain", "forbidden");
    if (path == "/_quillo/state" && req.method() == http::verb::get) {
      return make(http::status::ok, "application/json", base::JsonCompact(State()));
    }
    auto body = base::JsonParse(req.body().empty() ? "null" : req.body());
    if (req.method() != http::verb::post) return make(http::status::method_not_allowed, "text/plain", "post only");
    if (!body) return make(http::status::bad_request, "text/plain", body.error().message());
    if (path == "/_quillo/dialogs" && body->is_array()) {
      dialogs.PushAll(*body);
      return make(http::status::ok, "application/json", "{}");
    }
    if (path == "/_quillo/drop" && body->is_object()) {
      std::vector<std::string> files;
      if (const Json* f = base::JsonField(*body, "files"); f && f->is_array()) {
        for (const auto& p : *f) if (p.is_string()) files.push_back(p.get<std::string>());
      }
      auto id = host->BeginDrop(main, std::move(files));
      Json msg = {{"t", "drop"}, {"id", id}, {"x", body->value("x", 0)}, {"y", body->value("y", 0)}};
      Broadcast(base::JsonCompact(msg));
      return make(http::status::ok, "application/json", base::JsonCompact(Json{{"id", id}}));
    }
    if (path == "/_quillo/close") {
      if (main) main->Close();
      else host->Quit();
      return make(http::status::ok, "application/json", "{}");
    }
    return make(http::status::not_found, "text/plain", "not found");
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return make(http::status::method_not_allowed, "text/plain", "method not allowed");
  }
  if (auto asset = host->assets() ? host->assets()(path) : std::nullopt) {
    return make(http::status::ok, asset->mime, std::string(asset->body));
  }
  return make(http::status::not_found, "text/plain", "not found");
}

ServeHost::ServeHost(ApplicationOptions opts, ServeOptions serve)
    : Application(std::move(opts)), impl_(std::make_unique<Impl>(this, serve)) {}

ServeHost::~ServeHost() = default;

base::Status ServeHost::Listen() {
  if (impl_->listening) return base::Ok();
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), impl_->serve.port);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail("listen on 127.0.0.1:" + std::to_string(impl_->serve.port) + ": " + ec.message());
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->listening = true;
  impl_->Accept();
  return base::Ok();
}

std::string ServeHost::PageAddress() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}
std::uint16_t ServeHost::Port() const { return impl_->port; }
const std::string& ServeHost::Token() const { return impl_->token; }

Window* ServeHost::CreateWindow(const WindowOptions& opts) {
  auto w = std::make_unique<ServeWindow>(*impl_, opts);
  ServeWindow* raw = w.get();
  if (opts.name == "main" || impl_->main == nullptr) impl_->main = raw;
  AddWindow(std::move(w));
  return raw;
}

base::Status ServeHost::Run() {
  if (auto st = Listen(); !st) return st;
  impl_->signals.async_wait([this](beast::error_code ec, int) {
    if (!ec) Quit();
  });
  impl_->ioc.run();
  return base::Ok();
}

void ServeHost::Quit() {
  asio::post(impl_->ioc, [this] {
    if (!RunShutdownHook()) return;
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->ioc.stop();
  });
}

void ServeHost::RunOnUi(std::function<void()> fn) { asio::post(impl_->ioc, std::move(fn)); }

Dialogs& ServeHost::dialogs() { return impl_->dialogs; }

void ServeHost::PostEvent(std::string piece) {
  base::MutexLock lock(&impl_->mu);
  for (auto it = impl_->conns.begin(); it != impl_->conns.end(); ++it) {
    auto c = it->lock();
    if (!c) continue;
    // The last page gets the original; any other a copy.
    if (std::next(it) == impl_->conns.end()) c->events.Push(std::move(piece));
    else c->events.Push(piece);
  }
}

void ServeHost::WindowCommand(Window*, std::string_view op) {
  base::MutexLock lock(&impl_->mu);
  impl_->commands.emplace_back(op);
}

void ServeHost::LaunchUrl(const std::string& url) {
  base::MutexLock lock(&impl_->mu);
  impl_->opened.push_back(url);
}

void ServeHost::SetClipboardText(const std::string& text) {
  base::MutexLock lock(&impl_->mu);
  impl_->clipboard = text;
}

void ServeHost::ClipboardText(std::function<void(std::string)> done) {
  std::string text;
  {
    base::MutexLock lock(&impl_->mu);
    text = impl_->clipboard;
  }
  done(std::move(text));
}

}  // namespace quillo::framework
