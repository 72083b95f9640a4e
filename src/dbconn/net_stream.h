// A TCP connection, optionally with TLS, whose every wait is bounded by a Context and a
// time-out; with a buffered reader on top. Used by our Redis and ClickHouse clients.
//
// TLS verifies the server's certificate against the system's trust store (OpenSSL's
// defaults, so SSL_CERT_FILE applies) and checks the expected host name or IP address,
// unless verification is turned off.
//
// Thread safety: one thread at a time. After any failed operation the stream is unusable
// (its state on the wire is unknown) and the owner discards it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quillo::dbconn {

struct TlsSettings {
  bool enabled = false;
  bool verify = true;
  std::string server_name;  // the host expected in the certificate
};

class NetStream {
 public:
  NetStream();
  ~NetStream();
  NetStream(const NetStream&) = delete;
  NetStream& operator=(const NetStream&) = delete;

  base::Status Connect(const base::Context& ctx, const std::string& host, int port, const TlsSettings& tls,
                       std::chrono::milliseconds timeout);
  base::Status Write(const base::Context& ctx, std::string_view data, std::chrono::milliseconds timeout);

  // The context and time-out for the reads that follow (each fill of the buffer). With a
  // `cancel_message`, a context that ends during a read does not fail it: the message is
  // written to the peer (a protocol's cancel request) and the reads go on for at most
  // `grace` from then on, in all, so the caller can read the peer's answer to the end.
  void SetReadLimits(const base::Context& ctx, std::chrono::milliseconds timeout, std::string cancel_message = {},
                     std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  // True once the cancel message went out.
  bool cancel_sent() const { return cancel_sent_; }
  // Buffered reads under the limits set above.
  base::Status ReadExact(char* out, std::size_t n);
  // Appends `n` bytes to `out`, growing it as they arrive: memory follows the bytes the peer
  // sends, not the length it announced.
  base::Status ReadAppend(std::string& out, std::size_t n);
  // Up to "\r\n", without it; a line of more than `max` bytes fails ("line longer than …").
  base::Result<std::string> ReadLine(std::size_t max);
  base::Result<unsigned char> ReadByte();
  base::Status Skip(std::size_t n);

  void Close();

 private:
  struct Impl;
  base::Status Fill();
  std::unique_ptr<Impl> impl_;
  std::string buf_;
  std::size_t pos_ = 0;
  base::Context read_ctx_ = base::Context::Background();
  base::Context background_ = base::Context::Background();
  std::chrono::milliseconds read_timeout_{30000};
  std::string cancel_message_;
  std::chrono::milliseconds grace_{5000};
  bool cancel_sent_ = false;
  std::chrono::steady_clock::time_point cancel_deadline_{};
};

}  // namespace quillo::dbconn
