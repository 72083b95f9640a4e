#include "framework/serve_host.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <limits>
#include <list>
#include <thread>

#include "base/http.h"
#include "base/ids.h"
#include "base/mutex.h"
#include "framework/event_queue.h"
#include "framework/page_dialogs.h"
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
constexpr std::size_t kMaxRequestBody = 1 << 20;
// A page whose socket closed may come back (a network blip, a sleeping laptop) this long
// before what it opened is ended.
constexpr auto kPageGrace = std::chrono::seconds(10);
constexpr std::string_view kInUse = "quillo-serve is in use by another page";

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

// A query value decoded; one with a broken escape is taken as it stands.
std::string Unescape(std::string_view v) { return base::QueryUnescape(v).value_or(std::string(v)); }

std::uint64_t IdValue(std::string_view target) {
  std::string v = QueryValue(target, "id");
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoull(v);
}

// Content-Disposition for a download: a plain ASCII name and the exact name in RFC 5987 form.
std::string Disposition(std::string_view name) {
  std::string plain, exact;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : name) {
    plain.push_back(c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? static_cast<char>(c) : '_');
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      exact.push_back(static_cast<char>(c));
    } else {
      exact.push_back('%');
      exact.push_back(hex[c >> 4]);
      exact.push_back(hex[c & 15]);
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + exact;
}

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

}  // namespace

class ServeWindow;
struct WsConn;

// The dialogs of the host: the test script's answers while it has some (test option only),
// else the page's.
class ServeDialogs : public Dialogs {
 public:
  ServeDialogs(bool scripted_too, ScriptedDialogs& scripted, PageDialogs& page)
      : scripted_too_(scripted_too), scripted_(scripted), page_(page) {}
  base::Result<std::string> OpenFile(const DialogOptions& o) override { return Pick().OpenFile(o); }
  base::Result<std::vector<std::string>> OpenFiles(const DialogOptions& o) override { return Pick().OpenFiles(o); }
  base::Result<std::string> OpenFolder(const DialogOptions& o) override { return Pick().OpenFolder(o); }
  base::Result<std::string> SaveFile(const DialogOptions& o) override { return Pick().SaveFile(o); }
  // Only the page's save paths are offered; the script's are the test's own.
  void Saved(const std::string& path) override { page_.Saved(path); }

 private:
  Dialogs& Pick() {
    if (scripted_too_ && scripted_.HasAnswers()) return scripted_;
    return page_;
  }
  bool scripted_too_;
  ScriptedDialogs& scripted_;
  PageDialogs& page_;
};

struct ServeHost::Impl {
  ServeHost* host;
  ServeOptions serve;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::signal_set signals{ioc, SIGINT, SIGTERM};
  std::string token = HexToken(24);
  std::uint16_t port = 0;
  bool listening = false;
  ScriptedDialogs scripted;
  PageDialogs page_dialogs{[this](std::uint64_t id, Json q) { AskPage(id, std::move(q)); },
                           [this](const PageDialogs::Download& d) { OfferDownload(d); }};
  ServeDialogs dialogs{serve.test_endpoints, scripted, page_dialogs};
  ServeWindow* main = nullptr;
  // Events for the page; kept across a blip of its socket, dropped when no page holds them.
  EventQueue events{[this] { WakeLive(); }};
  std::atomic<bool> keep_events{false};

  // The page, on the io thread only. One page is live at a time; its id comes with each of
  // its sockets, so a socket of the same page coming back is told from a page loaded anew.
  std::shared_ptr<WsConn> live;
  std::string page_id;  // the live page's, or the one in its grace time
  asio::steady_timer grace{ioc};
  bool ending = false;  // the gone page's sessions are being ended
  std::shared_ptr<WsConn> after_end;  // the page that gets the host once they are
  std::thread ender;

  // Lock order: mu before the dialogs' own lock; a window's lock is never held with mu.
  base::Mutex mu;
  std::vector<std::string> opened GUARDED_BY(mu);
  std::vector<std::string> commands GUARDED_BY(mu);
  std::string clipboard GUARDED_BY(mu);

  explicit Impl(ServeHost* h, ServeOptions s) : host(h), serve(s) {}
  void Accept();
  void Handle(std::string_view text, std::function<void(std::string)> reply);
  void Broadcast(const std::string& message);
  void WakeLive();
  void AskPage(std::uint64_t id, Json question);
  void OfferDownload(const PageDialogs::Download& d);
  // Page life, on the io thread.
  void Arrived(const std::shared_ptr<WsConn>& c);
  void Attach(const std::shared_ptr<WsConn>& c);
  void Gone(WsConn* c);
  void TakeOver(const std::shared_ptr<WsConn>& c);
  void EndPage(std::shared_ptr<WsConn> next);

  bool Authorised(const http::request_header<>& req) const {
    return SameSecret(SV(req[http::field::authorization]), "Bearer " + token);
  }
  bool TokenInQuery(const http::request_header<>& req) const {
    return SameSecret(QueryValue(SV(req.target()), "token"), token);
  }
  bool OwnOrigin(const http::request_header<>& req) const {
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

// One page socket: replies and event batches leave one frame at a time. Only the live page's
// socket carries events and calls; another waits with "busy" until it takes over.
struct WsConn : std::enable_shared_from_this<WsConn> {
  enum class State { kOpening, kLive, kWaiting, kClosed };

  WsConn(tcp::socket socket, ServeHost::Impl& impl) : ws(std::move(socket)), impl(impl) {}

  void Start(http::request<http::empty_body> req) {
    page = Unescape(QueryValue(SV(req.target()), "page"));
    if (page.empty()) page = "anonymous-" + HexToken(8);
    ws.read_message_max(kMaxMessageBytes);
    // Whole frames: a batch leaves in one write instead of thousands of small fragments.
    ws.auto_fragment(false);
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto self = shared_from_this();
    ws.async_accept(req, [self](beast::error_code ec) {
      if (ec) return;
      self->impl.Arrived(self);
    });
  }

  void Read() {
    if (reading) return;
    reading = true;
    auto self = shared_from_this();
    ws.async_read(in, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->Closed();
      std::string text = beast::buffers_to_string(self->in.data());
      self->in.consume(self->in.size());
      self->reading = false;
      self->Message(text);
      if (self->state != State::kClosed) self->Read();
    });
  }

  // The page writes "t" first, so the host's own kinds are told apart without parsing calls.
  void Message(std::string_view text) {
    if (state == State::kWaiting) {
      if (text.starts_with("{\"t\":\"take-over\"")) return impl.TakeOver(shared_from_this());
      if (text.starts_with("{\"t\":\"call\"")) {
        auto msg = base::JsonParse(text);
        Json id = msg && msg->is_object() && msg->contains("id") ? (*msg)["id"] : Json(nullptr);
        Send(base::JsonCompact(Json{{"t", "ret"}, {"id", id}, {"ok", false}, {"e", kInUse}}));
      }
      return;
    }
    if (state != State::kLive) return;
    if (text.starts_with("{\"t\":\"dialog-ret\"")) {
      auto msg = base::JsonParse(text);
      std::int64_t id = 0;
      if (msg && msg->is_object() && base::JsonGet(*msg, "id", id) && id > 0) {
        impl.page_dialogs.Answer(static_cast<std::uint64_t>(id), *msg);
      }
      return;
    }
    std::weak_ptr<WsConn> weak = weak_from_this();
    impl.Handle(text, [weak, &ioc = impl.ioc](std::string answer) {
      asio::post(ioc, [weak, answer = std::move(answer)]() mutable {
        if (auto c = weak.lock()) c->Send(std::move(answer));
      });
    });
  }

  void Send(std::string message) {  // on the io thread
    if (state == State::kClosed) return;
    replies.push_back(std::move(message));
    Flush();
  }

  // Sends a last message, then closes the socket.
  void SendAndClose(std::string message) {
    Send(std::move(message));
    close_after = true;
    Flush();
  }

  void Flush() {  // on the io thread
    if (writing || state == State::kClosed) return;
    if (!replies.empty()) {
      out = std::move(replies.front());
      replies.pop_front();
    } else if (close_after) {
      writing = true;
      auto self = shared_from_this();
      ws.async_close(websocket::close_code::normal, [self](beast::error_code) {
        self->writing = false;
        self->Closed();
      });
      return;
    } else if (state == State::kLive) {
      EventQueue::Frame frame = impl.events.Take(impl.serve.event_batch_bytes, "{\"t\":\"ev\",\"b\":", "}");
      if (frame.data.empty()) return;
      out = std::move(frame.data);
      binary = frame.binary;
    } else {
      return;
    }
    writing = true;
    ws.binary(binary);
    binary = false;
    auto self = shared_from_this();
    ws.async_write(asio::buffer(out), [self](beast::error_code ec, std::size_t) {
      self->writing = false;
      if (ec) return self->Closed();
      self->Flush();
    });
  }

  void Closed() {  // on the io thread
    if (state == State::kClosed) return;
    state = State::kClosed;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    impl.Gone(this);
  }

  websocket::stream<beast::tcp_stream> ws;
  ServeHost::Impl& impl;
  std::string page;
  State state = State::kOpening;
  beast::flat_buffer in;
  std::deque<std::string> replies;
  std::string out;
  bool binary = false;  // whether `out` goes as a binary frame
  bool writing = false;
  bool reading = false;
  bool close_after = false;
};

void ServeHost::Impl::WakeLive() {
  asio::post(ioc, [this] {
    if (live) live->Flush();
  });
}

void ServeHost::Impl::AskPage(std::uint64_t id, Json question) {
  asio::post(ioc, [this, id, question = std::move(question)] {
    if (live) live->Send(base::JsonCompact(question));
    else page_dialogs.Answer(id, Json{{"ok", false}});
  });
}

// A file saved through the page's dialog (an export at once, a transfer when it ends) goes
// to the page that is there then; the posts keep it ahead of the answer of a call that
// saved and answered on one worker.
void ServeHost::Impl::OfferDownload(const PageDialogs::Download& d) {
  asio::post(ioc, [this, message = base::JsonCompact(Json{{"t", "download"}, {"id", d.id}, {"name", d.name}})] {
    if (live) live->Send(message);
  });
}

void ServeHost::Impl::Arrived(const std::shared_ptr<WsConn>& c) {
  if (live && live->page == c->page) {
    // The same page again while its old socket still looked open: the old one is dead.
    auto old = std::exchange(live, nullptr);
    old->state = WsConn::State::kWaiting;
    old->SendAndClose("{\"t\":\"replaced\"}");
    return Attach(c);
  }
  if (live || (ending && after_end && after_end->state != WsConn::State::kClosed)) {
    c->state = WsConn::State::kWaiting;
    c->Send("{\"t\":\"busy\"}");
    return c->Read();
  }
  if (ending) {
    after_end = c;
    return;
  }
  if (!page_id.empty() && page_id != c->page) return EndPage(c);  // the page loaded anew
  Attach(c);
}

void ServeHost::Impl::Attach(const std::shared_ptr<WsConn>& c) {
  grace.cancel();
  // The same page back within its grace finds what it opened (and the events meanwhile);
  // any other start is a fresh one, which the page must not take for its old sessions.
  const bool resumed = !page_id.empty() && page_id == c->page;
  live = c;
  page_id = c->page;
  keep_events = true;
  c->state = WsConn::State::kLive;
  c->Send(resumed ? "{\"t\":\"live\",\"resumed\":true}" : "{\"t\":\"live\",\"resumed\":false}");
  c->Read();
}

void ServeHost::Impl::Gone(WsConn* c) {
  if (after_end.get() == c) after_end.reset();
  if (live.get() != c) return;
  live.reset();
  // A dialog cannot be answered by a page that is not there.
  page_dialogs.CancelAll();
  std::string page = page_id;
  grace.expires_after(kPageGrace);
  grace.async_wait([this, page](beast::error_code ec) {
    if (ec || live || ending || page_id != page) return;
    EndPage(nullptr);
  });
}

void ServeHost::Impl::TakeOver(const std::shared_ptr<WsConn>& c) {
  if (live) {
    auto old = std::exchange(live, nullptr);
    old->state = WsConn::State::kWaiting;
    old->SendAndClose("{\"t\":\"taken\"}");
  }
  if (ending) {
    if (after_end && after_end != c) {
      after_end->state = WsConn::State::kWaiting;
      after_end->SendAndClose("{\"t\":\"taken\"}");
    }
    after_end = c;
    return;
  }
  if (page_id.empty()) return Attach(c);
  EndPage(c);
}

void ServeHost::Impl::EndPage(std::shared_ptr<WsConn> next) {
  grace.cancel();
  keep_events = false;
  page_id.clear();
  page_dialogs.CancelAll();
  ending = true;
  after_end = std::move(next);
  if (ender.joinable()) ender.join();  // the last one has finished: ending was false
  ender = std::thread([this] {
    if (const auto& gone = host->on_page_gone()) gone();
    asio::post(ioc, [this] {
      ending = false;
      // What the ended sessions said on the way out was for the page that went.
      events.Clear();
      if (auto next = std::exchange(after_end, nullptr); next && next->state != WsConn::State::kClosed) Attach(next);
    });
  });
}

// One HTTP connection: assets, the page's uploads and downloads, the test endpoints, or
// the upgrade to a page socket. The header is read first, so an upload streams to its file.
struct HttpConn : std::enable_shared_from_this<HttpConn> {
  HttpConn(tcp::socket socket, ServeHost::Impl& impl) : stream(std::move(socket)), impl(impl) {}

  void Read() {
    head.emplace();
    // The header parser checks a declared length against its body limit already: an
    // upload's is any size, the other bodies' limit is applied below. (No limit at all
    // would not do: this Beast compares a length with an empty limit as larger.)
    head->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(std::chrono::seconds(60));
    auto self = shared_from_this();
    http::async_read_header(stream, buffer, *head, [self](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->Handle();
    });
  }

  void Handle() {
    const auto& h = head->get();
    version = h.version();
    keep_alive = h.keep_alive();
    std::string_view path = PathOf(SV(h.target()));
    if (path == "/_quillo/ws") {
      if (!websocket::is_upgrade(h)) {
        // Tells a page whether its address has the right token.
        return Reply(Plain(impl.TokenInQuery(h) ? http::status::no_content : http::status::forbidden, ""));
      }
      if (!impl.OwnOrigin(h) || !impl.TokenInQuery(h)) return Reply(Plain(http::status::forbidden, "forbidden"));
      stream.expires_never();
      std::make_shared<WsConn>(stream.release_socket(), impl)->Start(head->release());
      return;
    }
    if (path == "/_quillo/upload" && h.method() == http::verb::post) return Upload();
    if (path == "/_quillo/download" && h.method() == http::verb::get) return Download();
    if (head->content_length() && *head->content_length() > kMaxRequestBody) {
      keep_alive = false;  // the body stays unread
      return Reply(Plain(http::status::payload_too_large, "request body too large"));
    }
    body.emplace(std::move(*head));
    body->body_limit(kMaxRequestBody);  // a chunked body's pieces count against it
    auto self = shared_from_this();
    http::async_read(stream, buffer, *body, [self](beast::error_code ec, std::size_t) {
      if (ec) return;
      auto req = self->body->release();
      self->Reply(self->impl.Respond(req));
    });
  }

  // The bytes of one file chosen in the page for a waiting open dialog.
  void Upload() {
    const auto& h = head->get();
    if (!impl.OwnOrigin(h) || !impl.TokenInQuery(h)) return Reply(Plain(http::status::forbidden, "forbidden"));
    auto path = impl.page_dialogs.UploadPath(IdValue(SV(h.target())), Unescape(QueryValue(SV(h.target()), "name")));
    if (!path) return Reply(Plain(http::status::not_found, path.error().message()));
    file.emplace(std::move(*head));
    file->body_limit(boost::none);
    beast::error_code ec;
    file->get().body().open(path->c_str(), beast::file_mode::write, ec);
    if (ec) return Reply(Plain(http::status::internal_server_error, ec.message()));
    ReadUpload(*path);
  }

  // A piece at a time, so the time limit is for a stalled upload, not for a large one.
  void ReadUpload(std::string path) {
    stream.expires_after(std::chrono::seconds(60));
    auto self = shared_from_this();
    http::async_read_some(stream, buffer, *file, [self, path = std::move(path)](beast::error_code ec, std::size_t) {
      if (!ec && !self->file->is_done()) return self->ReadUpload(path);
      self->file->get().body().close();
      if (ec) {
        std::filesystem::remove(path);
        return;
      }
      self->Reply(self->Plain(http::status::ok, "{}"));
    });
  }

  // A save dialog's file, once, as an attachment; the file goes after it.
  void Download() {
    const auto& h = head->get();
    if (!impl.TokenInQuery(h)) return Reply(Plain(http::status::forbidden, "forbidden"));
    auto d = impl.page_dialogs.TakeDownload(IdValue(SV(h.target())));
    if (!d) return Reply(Plain(http::status::not_found, "not found"));
    auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, version);
    beast::error_code ec;
    res->body().open(d->path.c_str(), beast::file_mode::scan, ec);
    std::filesystem::path dir = std::filesystem::path(d->path).parent_path();
    if (ec) {
      std::filesystem::remove_all(dir);
      return Reply(Plain(http::status::not_found, "not found"));
    }
    res->set(http::field::content_type, "application/octet-stream");
    res->set(http::field::content_disposition, Disposition(d->name));
    res->set(http::field::cache_control, "no-store");
    res->prepare_payload();
    res->keep_alive(false);
    auto self = shared_from_this();
    http::async_write(stream, *res, [self, res, dir](beast::error_code, std::size_t) {
      res->body().close();
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
      beast::error_code ignored2;
      self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored2);
    });
  }

  http::response<http::string_body> Plain(http::status status, std::string text) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(text);
    res.prepare_payload();
    return res;
  }

  void Reply(http::response<http::string_body> res) {
    res.keep_alive(keep_alive);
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
  std::optional<http::request_parser<http::empty_body>> head;
  std::optional<http::request_parser<http::string_body>> body;
  std::optional<http::request_parser<http::file_body>> file;
  unsigned version = 11;
  bool keep_alive = false;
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

// Host messages go to the live page only.
void ServeHost::Impl::Broadcast(const std::string& message) {
  asio::post(ioc, [this, message] {
    if (live) live->Send(message);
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
  std::vector<std::string> kinds = scripted.Kinds();
  std::vector<DialogOptions> options = scripted.Asked();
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
      scripted.PushAll(*body);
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

ServeHost::~ServeHost() {
  if (impl_->ender.joinable()) impl_->ender.join();
}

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
    impl_->page_dialogs.CancelAll();
    if (!RunShutdownHook()) return;
    impl_->page_dialogs.RemoveFolder();
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->ioc.stop();
  });
}

void ServeHost::RunOnUi(std::function<void()> fn) { asio::post(impl_->ioc, std::move(fn)); }

Dialogs& ServeHost::dialogs() { return impl_->dialogs; }

void ServeHost::PostEvent(std::string piece) {
  // With no page to hold them (none yet, or its sessions ended) events have no reader.
  if (impl_->keep_events) impl_->events.Push(std::move(piece));
}

void ServeHost::PostStreamPiece(std::string_view name, std::string_view bytes) {
  if (!impl_->keep_events) return;
  if (name.empty() || name.size() > EventQueue::kMaxStreamName) {
    Application::PostStreamPiece(name, bytes);  // a name no binary frame can carry: as any event
    return;
  }
  impl_->events.PushBytes(name, std::string(bytes));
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

void ServeHost::ClipboardText(Selection which, std::function<void(std::string)> done) {
  std::string text;
  // A browser keeps its own primary selection; there is none here to read.
  if (which == Selection::kClipboard) {
    base::MutexLock lock(&impl_->mu);
    text = impl_->clipboard;
  }
  done(std::move(text));
}

}  // namespace quillo::framework
