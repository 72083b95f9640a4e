/*
 * Turns Asio's asynchronous resolve, connect, handshake, read and write into blocking calls,
 * driven on the caller's thread by an io_context the stream owns. Connect, Write and Fill hand
 * each operation to Impl::Run, which alone enforces the context and the time-out and remembers a
 * failure. The readers share buf_ and pos_: the bytes from pos_ to the end are received but
 * unread, and Fill adds more when a reader runs short. Connect must come first; SetReadLimits then
 * governs later fills and rearms the cancel message.
 */
#include "dbconn/net_stream.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <utility>  // Boost 1.74's Asio needs std::exchange declared first

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstring>
#include <functional>
#include <optional>

namespace quillo::dbconn {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr std::size_t kChunk = 256 * 1024;
}

// Member order matters: tls refers to sock without owning it, and sock needs ioc, so destruction
// in reverse order takes down each user before what it uses.
struct NetStream::Impl {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  std::optional<asio::ssl::context> ssl_ctx;
  std::optional<asio::ssl::stream<tcp::socket&>> tls;
  // Set by Run on an error, a time-out or an ended context and not cleared again, so every later
  // operation is refused at once.
  bool failed = false;

  // Runs the asynchronous operation started by `start` (which takes the completion handler)
  // until it completes, the context ends or `timeout` passes; then it is cancelled.
  template <typename Start>
  base::Status Run(const base::Context& ctx, std::chrono::milliseconds timeout, Start start) {
    return Run(ctx, timeout, start, nullptr, std::chrono::milliseconds(0));
  }

  // As above; when `on_done` is given, the end of the context calls it once and the wait goes
  // on for `grace` instead of failing.
  template <typename Start>
  base::Status Run(const base::Context& ctx, std::chrono::milliseconds timeout, Start start,
                   const std::function<void()>& on_done, std::chrono::milliseconds grace) {
    if (failed) return base::Fail("connection is broken");
    // A context already done still gets its `on_done` (the peer's cancel request) below.
    if (auto err = ctx.Err(); err && !on_done) return base::Fail(*err);
    bool done = false;
    boost::system::error_code result;
    // The handler writes to locals of this call by reference. Asio doesn't invoke it inside
    // `start`, only while ioc runs below.
    start([&](const boost::system::error_code& ec) {
      done = true;
      result = ec;
    });
    auto until = std::chrono::steady_clock::now() + timeout;
    std::optional<base::Error> stop;
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this.
    ioc.restart();
    bool soft = false;
    while (!done) {
      auto now = std::chrono::steady_clock::now();
      // Entered once at most: `soft` stops the ended context from being looked at again, and the
      // grace replaces whatever was left of the time-out.
      if (!soft && ctx.Done() && on_done) {
        soft = true;
        on_done();
        until = now + grace;
      } else if (!soft && ctx.Done()) {
        stop = *ctx.Err();
      } else if (now >= until) {
        stop = base::Error("i/o timeout");
      }
      if (stop) break;
      // The context is polled, not waited on, so its end is noticed within about 50 ms. With 20 ms
      // left the slice is 20 ms.
      auto slice = std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50));
      ioc.run_for(slice);
      if (ioc.stopped()) ioc.restart();
    }
    if (stop) {
      failed = true;
      boost::system::error_code ignored;
      sock.cancel(ignored);
      sock.close(ignored);
      ioc.restart();
      // Cancelling only queues the handler, so ioc must run for it to be delivered while `done`,
      // `result` and the caller's buffers still exist. The wait is capped at about one second.
      for (int i = 0; i < 100 && !done; ++i) ioc.run_for(std::chrono::milliseconds(10));
      return base::Fail(*stop);
    }
    if (result) {
      failed = true;
      if (result == asio::error::eof) return base::Fail("EOF");
      return base::Fail(result.message());
    }
    return base::Ok();
  }
};

NetStream::NetStream() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying impl_ needs the complete Impl. Close ignores errors, so an
// earlier explicit Close does no harm.
NetStream::~NetStream() { Close(); }

void NetStream::Close() {
  boost::system::error_code ignored;
  impl_->sock.close(ignored);
}

base::Status NetStream::Connect(const base::Context& ctx, const std::string& host, int port, const TlsSettings& tls,
                                std::chrono::milliseconds timeout) {
  // One deadline covers resolving, connecting and the handshake. With 5000 ms in all and 1200 ms
  // spent resolving, the connect gets 3800 ms. The floor of 1 ms keeps a spent budget from going
  // negative.
  auto until = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      until - std::chrono::steady_clock::now()));
  };
  tcp::resolver resolver(impl_->ioc);
  tcp::resolver::results_type endpoints;
  auto st = impl_->Run(ctx, left(), [&](auto handler) {
    resolver.async_resolve(host, std::to_string(port),
                           [&, handler](const boost::system::error_code& ec, tcp::resolver::results_type r) {
                             endpoints = r;
                             handler(ec);
                           });
  });
  if (!st) return base::Fail("dial tcp " + host + ":" + std::to_string(port) + ": " + st.error().message());
  st = impl_->Run(ctx, left(), [&](auto handler) {
    asio::async_connect(impl_->sock, endpoints,
                        [handler](const boost::system::error_code& ec, const tcp::endpoint&) { handler(ec); });
  });
  if (!st) return base::Fail("dial tcp " + host + ":" + std::to_string(port) + ": " + st.error().message());
  impl_->sock.set_option(tcp::no_delay(true));
  if (!tls.enabled) return base::Ok();

  impl_->ssl_ctx.emplace(asio::ssl::context::tls_client);
  auto& sctx = *impl_->ssl_ctx;
  boost::system::error_code ec;
  sctx.set_default_verify_paths(ec);
  sctx.set_verify_mode(tls.verify ? asio::ssl::verify_peer : asio::ssl::verify_none);
  impl_->tls.emplace(impl_->sock, sctx);
  SSL* ssl = impl_->tls->native_handle();
  boost::system::error_code addr_ec;
  (void)asio::ip::make_address(tls.server_name, addr_ec);
  if (tls.verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (!addr_ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, tls.server_name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, tls.server_name.c_str(), tls.server_name.size());
    }
  }
  // SNI carries host names only, so an IP address is not sent. It goes out even when verification
  // is off, since a server may choose its certificate by it.
  if (addr_ec) SSL_set_tlsext_host_name(ssl, tls.server_name.c_str());
  st = impl_->Run(ctx, left(), [&](auto handler) {
    impl_->tls->async_handshake(asio::ssl::stream_base::client, handler);
  });
  if (!st) {
    // A rejected certificate surfaces from the handshake as a general TLS error; the verify result
    // gives the actual reason.
    long verify = SSL_get_verify_result(ssl);
    if (tls.verify && verify != X509_V_OK) {
      return base::Fail("tls: failed to verify certificate: " + std::string(X509_verify_cert_error_string(verify)));
    }
    return base::Fail("tls: " + st.error().message());
  }
  return base::Ok();
}

base::Status NetStream::Write(const base::Context& ctx, std::string_view data, std::chrono::milliseconds timeout) {
  // `data` is not copied; the caller's bytes must stay valid until Run returns. async_write
  // completes only when all of them are written or an error occurs.
  return impl_->Run(ctx, timeout, [&](auto handler) {
    auto done = [handler](const boost::system::error_code& ec, std::size_t) { handler(ec); };
    if (impl_->tls) {
      asio::async_write(*impl_->tls, asio::buffer(data.data(), data.size()), done);
    } else {
      asio::async_write(impl_->sock, asio::buffer(data.data(), data.size()), done);
    }
  });
}

void NetStream::SetReadLimits(const base::Context& ctx, std::chrono::milliseconds timeout,
                              std::string cancel_message, std::chrono::milliseconds grace) {
  read_ctx_ = ctx;
  read_timeout_ = timeout;
  cancel_message_ = std::move(cancel_message);
  grace_ = grace;
  cancel_sent_ = false;
}

// Performs one read of at most kChunk bytes behind the unread ones. With 10 bytes held and pos_ at
// 4, the 6 unread move to the front, and 100 arriving bytes make 106. Success means at least one
// new byte, which the readers' loops rely on. Positions in buf_ change, so callers must keep
// offsets relative to pos_.
base::Status NetStream::Fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t old = buf_.size();
  buf_.resize(old + kChunk);
  std::size_t got = 0;
  std::function<void()> on_done;
  // Without a message, or once it is sent, on_done stays empty and Run treats an ended context as
  // a failure.
  if (!cancel_message_.empty() && !cancel_sent_) {
    on_done = [this] {
      cancel_sent_ = true;
      cancel_deadline_ = std::chrono::steady_clock::now() + grace_;
      // Written while the read is pending; the message stays alive in the member.
      auto done = [](const boost::system::error_code&, std::size_t) {};
      if (impl_->tls) {
        asio::async_write(*impl_->tls, asio::buffer(cancel_message_), done);
      } else {
        asio::async_write(impl_->sock, asio::buffer(cancel_message_), done);
      }
    };
  }
  // After the cancel message the peer has one grace in all, however it trickles its answer.
  auto timeout = cancel_sent_ ? std::max(std::chrono::milliseconds(0),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             cancel_deadline_ - std::chrono::steady_clock::now()))
                              : read_timeout_;
  // After the cancel, read_ctx_ has already ended and Run would refuse it immediately; background_
  // stands in, leaving cancel_deadline_ as the bound.
  const base::Context& ctx = cancel_sent_ ? background_ : read_ctx_;
  auto st = impl_->Run(ctx, timeout, [&](auto handler) {
    auto done = [&, handler](const boost::system::error_code& ec, std::size_t n) {
      got = n;
      handler(ec);
    };
    if (impl_->tls) {
      impl_->tls->async_read_some(asio::buffer(buf_.data() + old, kChunk), done);
    } else {
      impl_->sock.async_read_some(asio::buffer(buf_.data() + old, kChunk), done);
    }
  }, on_done, grace_);
  // Trims the unused room also after a failure, so buf_ never keeps bytes that were not received.
  buf_.resize(old + got);
  return st;
}

// Takes what is buffered and refills only when that is used up, so a value may span several fills.
// On failure `out` may be partly written.
base::Status NetStream::ReadExact(char* out, std::size_t n) {
  while (n > 0) {
    if (pos_ == buf_.size()) {
      if (auto st = Fill(); !st) return st;
      continue;
    }
    std::size_t take = std::min(n, buf_.size() - pos_);
    std::memcpy(out, buf_.data() + pos_, take);
    pos_ += take;
    out += take;
    n -= take;
  }
  return base::Ok();
}

base::Status NetStream::ReadAppend(std::string& out, std::size_t n) {
  constexpr std::size_t kPiece = 1 << 20;
  while (n > 0) {
    std::size_t piece = std::min(n, kPiece);
    std::size_t at = out.size();
    // Grows by at most 1 MiB before those bytes are read: 2.5 MiB go as 1, 1 and 0.5. After a
    // failure `out` still has the last piece's full size, so its tail is not valid data.
    out.resize(at + piece);
    if (auto st = ReadExact(out.data() + at, piece); !st) return st;
    n -= piece;
  }
  return base::Ok();
}

base::Status NetStream::Skip(std::size_t n) {
  while (n > 0) {
    if (pos_ == buf_.size()) {
      if (auto st = Fill(); !st) return st;
      continue;
    }
    std::size_t take = std::min(n, buf_.size() - pos_);
    pos_ += take;
    n -= take;
  }
  return base::Ok();
}

base::Result<unsigned char> NetStream::ReadByte() {
  if (pos_ == buf_.size()) {
    if (auto st = Fill(); !st) return base::Fail(st.error());
  }
  // The cast keeps bytes from 0x80 up from turning negative where char is signed.
  return static_cast<unsigned char>(buf_[pos_++]);
}

base::Result<std::string> NetStream::ReadLine(std::size_t max) {
  std::size_t from = 0;  // offset from pos_ already searched
  for (;;) {
    auto at = buf_.find("\r\n", pos_ + from);
    if (at != std::string::npos && at - pos_ <= max) {
      std::string line = buf_.substr(pos_, at - pos_);
      pos_ = at + 2;
      return line;
    }
    std::size_t unread = buf_.size() - pos_;
    // One byte over `max` is allowed because it may be the "\r" of a line of exactly `max`. With
    // max 5, "hello\r" waits for more, but 7 unread bytes without a terminator fail.
    if (at != std::string::npos || unread > max + 1) {
      return base::Fail("line longer than " + std::to_string(max) + " bytes");
    }
    // Resumes at the last unread byte, as a "\r" there may get its "\n" from the next fill. After
    // "abc\r" the search restarts at offset 3 and finds the pair once "\n" arrives.
    from = unread > 0 ? unread - 1 : 0;
    if (auto st = Fill(); !st) return base::Fail(st.error());
  }
}

}  // namespace quillo::dbconn
