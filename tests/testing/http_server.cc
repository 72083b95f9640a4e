/*
 * Runs a small HTTP/1.1 server on a free port, with one acceptor thread and one thread per
 * connection, each answering a single request. A connection thread parses the request, records it
 * under mu_, then lets the handler write its response straight to the socket. The same mutex
 * guards the list of open sockets and the threads, which the destructor uses to end what is still
 * running. An eventfd carries the stop signal to the acceptor and to handlers waiting for their
 * client to leave.
 */
#include "testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace quillo::testing {

namespace {

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Leaves the header block open: the caller adds its framing header and the blank line.
std::string Head(int status, const HttpHeaders& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "Connection: close\r\n";
  return head;
}

// Reads one request head and body; false when the client sent none.
bool ReadRequest(int fd, HttpTestRequest& req) {
  std::string data;
  std::size_t head_end;
  char buf[8192];
  // Searches all of data again after each read, so a terminator split over two reads is found.
  // What follows it in data is already the start of the body.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > (1 << 20)) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string_view head(data.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::size_t sp1 = request_line.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
  // With no first space, sp1 + 1 wraps to 0 and the check below rejects the line.
  std::size_t sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  // line_end is the break before the next header. The head excludes its final break, so the last
  // header finds none and ends the loop.
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  // A client that sent this header may hold back its body until the interim reply, so it must go
  // out before the body is read.
  if (EqualFold(req.Header("expect"), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    (void)!send(fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
  }
  std::size_t length = 0;
  if (req.HasHeader("content-length")) length = std::stoul(req.Header("content-length"));
  req.body = data.substr(head_end + 4);
  while (req.body.size() < length) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, length - req.body.size()));
    if (n <= 0) return false;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  // The head's reads may have taken in more than the body: with a length of 5 and 8 bytes after
  // the head, 3 are cut here.
  req.body.resize(std::min(req.body.size(), length));
  return true;
}

}  // namespace

// The first match wins. A missing header and an empty one both give ""; HasHeader tells them
// apart.
std::string HttpTestRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HttpTestRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection into
// a false result instead of a SIGPIPE that would end the process.
bool HttpTestResponse::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void HttpTestResponse::Send(int status, std::string_view body, const HttpHeaders& headers) {
  started_ = ended_ = true;
  // The length is that of the full body even for HEAD, where the body itself is left out.
  Write(Head(status, headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  if (!head_) Write(body);
}

void HttpTestResponse::Redirect(int status, const std::string& location) {
  Send(status, "", {{"Location", location}});
}

void HttpTestResponse::Begin(int status, const HttpHeaders& headers) {
  started_ = chunked_ = true;
  Write(Head(status, headers) + "Transfer-Encoding: chunked\r\n\r\n");
}

bool HttpTestResponse::Chunk(std::string_view data) {
  if (data.empty()) return true;  // an empty chunk would end the body
  char size[32];
  // Chunk sizes are hexadecimal: 26 bytes give "1a".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return Write(size) && Write(data) && Write("\r\n");
}

// Serve calls this after every handler, so ended_ keeps a second terminator from following the
// handler's own End or a complete Send.
void HttpTestResponse::End() {
  if (chunked_ && !ended_) Write("0\r\n\r\n");
  ended_ = true;
}

bool HttpTestResponse::WaitClientGone(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd_, POLLIN | POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
    // A time-out or an interrupted poll goes back to the top, where the time left is worked out
    // anew.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    if (fds[1].revents != 0) return false;  // the server is stopping
    char buf[4096];
    // Bytes the client still sends are read and dropped. An end of stream counts as gone, even if
    // the client closed only its sending side.
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// The host must be a numeric IPv4 address, since inet_pton resolves no names. The destructor does
// not run when a constructor throws, so the socket is closed here first.
HttpTestServer::HttpTestServer(Handler handler, std::string host) : handler_(std::move(handler)), host_(std::move(host)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) close(listen_fd_);
    throw std::runtime_error("test http server: cannot listen on " + host_);
  }
  port_ = ntohs(addr.sin_port);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  std::uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  // Once the acceptor has ended, no connection can be added behind the swap below.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Wakes threads blocked in a read or send on their socket.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    threads.swap(connections_);
  }
  // Joined without the lock, because Serve takes mu_ before it returns.
  for (auto& t : threads) t.join();
  close(listen_fd_);
  close(stop_fd_);
}

std::string HttpTestServer::Url(std::string_view path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
}

std::vector<HttpTestRequest> HttpTestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpTestServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held over both insertions, so a short connection cannot look for its socket in the list
    // before both are done.
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpTestServer::Serve(int fd) {
  HttpTestRequest req;
  if (ReadRequest(fd, req)) {
    {
      // Recorded before the handler runs, so a test that has seen the response also finds the
      // request.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    HttpTestResponse res(fd, stop_fd_, req.method == "HEAD");
    handler_(req, res);
    if (!res.started_) res.Send(500, "no response");
    res.End();
  }
  shutdown(fd, SHUT_WR);
  // Removal and close share the lock, so the destructor cannot shut down a descriptor number that
  // has been reused.
  std::lock_guard lock(mu_);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  close(fd);
}

}  // namespace quillo::testing
