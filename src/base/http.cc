/*
 * Runs HTTP requests on libcurl and provides the URL helpers around them. HttpDo and HttpStream
 * both go through Perform, which sends one hop at a time, follows redirects itself and checks
 * where each one leads. Within a hop, RunHop drives the transfer while curl calls back into an
 * Exchange, which parses headers, spots redirects and passes data to the caller. A callback that
 * stops a transfer leaves its reason in the Exchange, so Perform can tell a redirect or a caller's
 * error from a network failure. Each call has its own curl handles; the process-wide curl setup is
 * shared and done once.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include "base/format.h"

namespace quillo::base {

namespace {

constexpr int kMaxRedirects = 5;
// The longest one wait on the transfer lasts. A cancel wakes it at once (curl_multi_wakeup)
// and curl shortens it for its own timers, so this is only a safety net.
constexpr int kPollMillis = 1000;

// Headers that carry credentials: never sent on to another origin by a redirect.
constexpr std::array<std::string_view, 6> kCredentialHeaders = {
    "authorization", "proxy-authorization", "cookie", "x-api-key", "api-key", "x-goog-api-key",
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 0x7F are where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void GlobalInit() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until the setup has finished, so none of them
  // goes on with curl half initialised.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Url {
  std::string full;
  std::string origin;  // scheme://host:port, the unit credentials are scoped to
  std::string scheme;  // lower-case
  std::string host;    // lower-case, IPv6 without brackets
};

// Parses `location` against `base` (a relative Location resolves against the current URL).
std::optional<Url> ResolveUrl(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  // Setting a second URL on a handle that already holds one makes curl resolve it as relative to
  // the first. With an empty base, `location` has to be absolute.
  if (!base.empty() && curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* s = nullptr;
    if (curl_url_get(u.get(), which, &s, flags) != CURLUE_OK) return std::nullopt;
    std::string out(s);
    // Strings from curl_url_get belong to curl's allocator, so they are copied and then released
    // with curl_free.
    curl_free(s);
    return out;
  };
  auto full = part(CURLUPART_URL, 0);
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  // Filling in the default port makes origins comparable as text: an https address with ":443"
  // written out and one without it give the same origin.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!full || !scheme || !host || !port) return std::nullopt;
  std::string h = Lower(*host);
  // The brackets go from `host`, so that "[::1]" can match the loopback check, but stay in
  // `origin`, where they separate the address from the port.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return Url{*full, Lower(*scheme) + "://" + Lower(*host) + ":" + *port, Lower(*scheme), std::move(h)};
}

// A redirect never leads off HTTPS, and plain HTTP only from loopback to loopback: what
// went out in the clear stays on this machine.
bool SecureHop(const Url& from, const Url& to) {
  // The HTTPS target is accepted whatever the source was. For a plain HTTP target both ends must
  // be loopback, so http on this machine to http elsewhere is refused.
  if (to.scheme == "https") return true;
  return to.scheme == "http" && from.scheme == "http" && IsLoopbackHost(from.host) && IsLoopbackHost(to.host);
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request/response exchange on the multi handle: the state its callbacks share.
struct Exchange {
  bool follow_redirects = false;
  const std::function<Status(const HttpResponse&)>* on_headers = nullptr;
  const std::function<Status(std::string_view)>* on_data = nullptr;

  HttpResponse response;
  bool headers_done = false;
  std::string redirect_to;  // set when this response is a redirect we follow
  std::optional<Error> failure;  // an error of ours that aborted the transfer

  // Runs at the blank line ending a header block; false aborts the transfer.
  bool FinishHeaders() {
    // `headers_done` stays false here, so the next status line is still parsed and the header
    // timeout keeps running.
    if (response.status >= 100 && response.status < 200) {  // interim: the real one follows
      response.headers.clear();
      return true;
    }
    headers_done = true;
    std::string location = response.Header("location");
    // A redirect status without a Location is treated as an ordinary response and goes to the
    // caller.
    if (follow_redirects && IsRedirect(response.status) && !location.empty()) {
      redirect_to = location;
      return false;  // its body is of no use; the next hop starts afresh
    }
    if (*on_headers) {
      if (auto st = (*on_headers)(response); !st) {
        failure = st.error();
        return false;
      }
    }
    return true;
  }

  // curl calls this once per header line. Returning the full length means "go on"; any other count
  // makes curl abort the transfer.
  static size_t OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    std::string_view line(data, size * n);
    if (self->headers_done) return size * n;  // trailers
    if (line.starts_with("HTTP/")) {
      // A new status line starts a new block, so headers collected from an earlier one must not
      // mix with it.
      self->response.headers.clear();
      std::size_t sp = line.find(' ');
      // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200. Without a
      // space the status is 0.
      self->response.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
      return size * n;
    }
    if (TrimSpace(line).empty()) return self->FinishHeaders() ? size * n : 0;
    // A line starting with a blank continues the previous header's value; with no header before
    // it, it falls through to the normal parsing.
    if ((line.front() == ' ' || line.front() == '\t') && !self->response.headers.empty()) {
      self->response.headers.back().second += " " + std::string(TrimSpace(line));  // folded line
      return size * n;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    // Cuts at the first colon, so a value such as "host:8080" keeps its own. Repeated headers stay
    // separate entries in arrival order.
    self->response.headers.emplace_back(Lower(TrimSpace(line.substr(0, colon))),
                                        std::string(TrimSpace(line.substr(colon + 1))));
    return size * n;
  }

  static size_t OnData(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    if (!self->headers_done && !self->FinishHeaders()) return CURL_WRITEFUNC_ERROR;
    // An empty std::function means the caller does not want the data; it is counted as consumed so
    // the transfer carries on.
    if (!*self->on_data) return size * n;
    if (auto st = (*self->on_data)(std::string_view(data, size * n)); !st) {
      self->failure = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return size * n;
  }
};

struct Hop {
  std::string url;
  std::string method;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The request the Location of `status` leads to, as browsers and Go's client do it. Once a
// hop leaves the first origin its credentials are gone for good, even if a later hop returns.
Hop NextHop(const Hop& from, long status, Url to, const std::string& first_origin) {
  Hop next{std::move(to.full), from.method, from.body, from.headers};
  // A 303 turns every method but HEAD into GET; 301 and 302 do so just for POST. A PUT answered
  // with 302 is therefore sent again as PUT with its body, and 307 and 308 change nothing.
  bool to_get = status == 303 ? from.method != "HEAD" : (status == 301 || status == 302) && from.method == "POST";
  if (to_get) {
    next.method = "GET";
    next.body.clear();
    // These two headers describe the body that was just dropped.
    std::erase_if(next.headers, [](const auto& h) {
      return EqualFoldAscii(h.first, "content-type") || EqualFoldAscii(h.first, "content-length");
    });
  }
  // Compares with the first origin, not the previous one. The stripped list is what the next hop
  // starts from, which is why a chain A, B, A arrives back at A without credentials.
  if (to.origin != first_origin) {
    std::erase_if(next.headers, [](const auto& h) {
      std::string name = Lower(h.first);
      return std::find(kCredentialHeaders.begin(), kCredentialHeaders.end(), name) != kCredentialHeaders.end();
    });
  }
  return next;
}

struct MultiHandle {
  CURLM* multi = curl_multi_init();
  ~MultiHandle() { curl_multi_cleanup(multi); }
};

struct EasyHandle {
  CURLM* multi;
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  explicit EasyHandle(CURLM* m) : multi(m) {}
  // The order matters: the easy handle leaves the multi handle before it is cleaned up, and the
  // header list is freed last because curl refers to it without copying. The multi handle must
  // outlive this object.
  ~EasyHandle() {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

// Runs one hop to its end. Returns the curl result; callbacks' own errors are in `ex`.
Result<CURLcode> RunHop(const Context& ctx, const HttpRequest& req, const Hop& hop, CURLM* multi, Exchange& ex) {
  EasyHandle h(multi);
  if (h.easy == nullptr) return Fail("http: cannot start a transfer");
  CURL* e = h.easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, hop by hop
  // Keeps the headers of a proxy's CONNECT reply away from OnHeader, which would otherwise take
  // them for the server's response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (req.connect_timeout.count() > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.stall_timeout.count() > 0) {
    // Together these two abort when the speed stays below 1 byte per second for the given time.
    // curl counts in whole seconds here: 2500 ms becomes 2, and anything under a second is raised
    // to 1, since 0 would switch the check off.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(req.stall_timeout.count() / 1000)));
  }

  for (const auto& [name, value] : hop.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl copies the line, so the temporary string may go; the list itself must live until the
    // transfer ends.
    h.headers = curl_slist_append(h.headers, line.c_str());
  }
  h.headers = curl_slist_append(h.headers, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);

  if (hop.method == "HEAD") {
    // Tells curl not to wait for a body; merely renaming the method to HEAD would leave it
    // expecting one.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && hop.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (!hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
      // The explicit size lets the body contain zero bytes and makes an empty POST send a length
      // of 0. curl does not copy the data, so `hop` must stay unchanged while the transfer runs.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body.data());
    }
    // Setting post fields implies POST; this replaces just the word on the request line, so PUT,
    // PATCH or a GET with a body use the same path.
    if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);

  if (curl_multi_add_handle(multi, e) != CURLM_OK) return Fail("http: cannot start a transfer");
  // curl_multi_wakeup may be called from another thread while the poll below is waiting. Declared
  // after `h`, the callback object is destroyed before the handle is torn down.
  CancelCallback wake(ctx, [multi] { curl_multi_wakeup(multi); });
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return Fail(std::string("http: ") + curl_multi_strerror(mc));
    // Tested before the context, so a finished transfer leaves the loop normally; Perform checks
    // the context again afterwards.
    if (running == 0) break;
    if (ctx.Done()) return Fail(*ctx.Err());
    int wait = kPollMillis;
    // Applies until the final headers are in. With a limit of 1500 ms, the first wait is at most
    // 1000 ms and a second one at most the 500 ms or so that remain.
    if (req.header_timeout.count() > 0 && !ex.headers_done) {
      auto left = req.header_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) return Fail("http: timeout awaiting response headers");
      wait = static_cast<int>(std::min<long long>(wait, left.count()));
    }
    mc = curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    if (mc != CURLM_OK) return Fail(std::string("http: ") + curl_multi_strerror(mc));
    if (ctx.Done()) return Fail(*ctx.Err());
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    // With `running` at zero the outcome is in the message queue; it is matched by handle and read
    // here, before `h` removes the transfer.
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  }
  // A callback that aborts on purpose also shows up as a curl error. With `failure` or
  // `redirect_to` set, that error is expected and Perform decides what follows.
  if (result != CURLE_OK && !ex.failure && ex.redirect_to.empty()) {
    return Fail(std::string("http: ") + (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result)));
  }
  return result;
}

Result<HttpResponse> Perform(const Context& parent, const HttpRequest& req,
                             const std::function<Status(const HttpResponse&)>& on_headers,
                             const std::function<Status(std::string_view)>& on_data) {
  GlobalInit();
  // Made once, before the first hop, so the timeout covers the whole chain of redirects, while the
  // header timeout starts again with each hop.
  Context ctx = req.timeout.count() > 0 ? parent.WithTimeout(req.timeout) : parent;
  auto timed_out = [&]() -> Error {
    // The caller's own cancellation or deadline is reported first; the timeout text is used when
    // just this request's limit ran out.
    if (parent.Done()) return *parent.Err();
    return Error::Wrapping("http: request timed out", kDeadlineExceeded);
  };
  if (ctx.Done()) return Fail(timed_out());
  auto first = ResolveUrl("", req.url);
  if (!first) return Fail("http: invalid url");

  MultiHandle multi;
  if (multi.multi == nullptr) return Fail("http: cannot start a transfer");
  Hop hop{first->full, req.method.empty() ? "GET" : req.method, req.body, req.headers};
  for (int redirects = 0;; ++redirects) {
    Exchange ex;
    ex.follow_redirects = req.follow_redirects;
    ex.on_headers = &on_headers;
    ex.on_data = &on_data;
    auto ran = RunHop(ctx, req, hop, multi.multi, ex);
    // Must come before the other checks: a hop stopped by the context also returns an error, and
    // this gives it the right message.
    if (ctx.Done()) return Fail(timed_out());
    if (!ran) return Fail(ran.error());
    if (ex.failure) return Fail(*ex.failure);
    if (ex.redirect_to.empty()) {
      if (!ex.headers_done) {  // no blank line ended the headers: still tell the caller once
        ex.FinishHeaders();
        if (ex.failure) return Fail(*ex.failure);
      }
      return std::move(ex.response);
    }
    // Five redirects are followed, making six requests at most; a sixth redirect ends the call
    // with an error.
    if (redirects == kMaxRedirects) return Fail("http: stopped after " + std::to_string(kMaxRedirects) + " redirects");
    auto here = ResolveUrl("", hop.url);
    // The Location is resolved against the hop that sent it, not the first URL, so relative ones
    // work further down a chain.
    auto next = ResolveUrl(hop.url, ex.redirect_to);
    if (!here || !next) return Fail("http: invalid redirect location");
    if (!SecureHop(*here, *next)) return Fail("http: refused a redirect from " + here->origin + " to " + next->origin);
    hop = NextHop(hop, ex.response.status, std::move(*next), first->origin);
  }
}

}  // namespace

Result<UrlParts> ParseUrl(std::string_view url) {
  GlobalInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return Fail("invalid url " + Quote(url));
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* s = nullptr;
    // A part curl cannot supply becomes empty text. Scheme and host are then required below, the
    // port is not.
    if (curl_url_get(u.get(), which, &s, flags) != CURLUE_OK) return "";
    std::string out(s);
    curl_free(s);
    return out;
  };
  UrlParts parts{Lower(part(CURLUPART_SCHEME, 0)), Lower(part(CURLUPART_HOST, 0)), part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  if (parts.scheme.empty() || parts.host.empty()) return Fail("invalid url " + Quote(url));
  return parts;
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualFoldAscii(host, "localhost") || host == "::1") return true;
  // 127.a.b.c with four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  // The `<=` lets the loop see an empty last part, so "127.0.0.1." is rejected. "127.1" has two
  // parts and fails the final count.
  for (std::size_t i = 0; i <= host.size();) {
    std::size_t dot = host.find('.', i);
    std::string_view p = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    // The length and digit tests run first, so stoi gets one to three digits and can neither throw
    // nor overflow.
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(p)) > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return parts == 4;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // A literal plus is not in the kept set and becomes "%2B", so decoding does not turn it into a
    // blank. "a b&" gives "a+b%26".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must be present: in "%2" the second would lie at index 2, equal to the size,
      // so it fails. "%41" passes and gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req) {
  static const Error kBodyCut("http: body cut");  // ends the transfer; not an error then
  std::string body;
  HttpResponse head;  // what a cut body leaves of the response
  auto keep_head = [&](const HttpResponse& r) -> Status {
    head = r;
    return Ok();
  };
  auto response = Perform(ctx, req, keep_head, [&](std::string_view chunk) -> Status {
    // The cap is inclusive. With max_body 10 and 8 bytes held, `room` is 2: a 2-byte chunk fits,
    // while a 5-byte one either fails the call or, with cut_body, adds its first 2 bytes and ends
    // the transfer.
    std::size_t room = req.max_body - std::min(req.max_body, body.size());
    if (chunk.size() > room) {
      if (!req.cut_body) return Fail("http: response body too large");
      body.append(chunk.substr(0, room));
      return Fail(kBodyCut);
    }
    body.append(chunk);
    return Ok();
  });
  // Stopping early makes Perform return an error without a response, so the copy saved by
  // `keep_head` supplies status and headers. Other errors pass through, and the body collected so
  // far is dropped.
  if (!response && Is(response.error(), kBodyCut)) response = std::move(head);
  if (!response) return response;
  response->body = std::move(body);
  return response;
}

Result<HttpResponse> HttpStream(const Context& ctx, const HttpRequest& req,
                                const std::function<Status(const HttpResponse&)>& on_headers,
                                const std::function<Status(std::string_view)>& on_data) {
  return Perform(ctx, req, on_headers, on_data);
}

}  // namespace quillo::base
