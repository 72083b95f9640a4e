/*
 * Speaks SFTP version 3 over a byte transport, with several requests under way at once and each
 * reply matched to its request by id. Post enters a request in pending_ and sends it; Receive
 * rebuilds packets from whatever pieces arrive and files each reply under its id; Await collects
 * it, or Forget gives it up. Path operations, tree walks and SftpFile's read-ahead and queued
 * writes are built on these. mu_ guards the shared state, and once dead_ is set the client stays
 * ended. OpenSftp ties a client to a channel and runs Start, which must come before other
 * requests.
 */
#include "sshconn/sftp_client.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/json.h"

namespace quillo::sshconn {

// Shared values a caller can test for. StatusError wraps the first two, so a missing file and a
// refused one can be told apart whatever words the server used. The other two can become the
// reason in dead_, which later calls then return.
const base::Error kSftpNotExist("file does not exist");
const base::Error kSftpPermission("permission denied");
const base::Error kSftpClosed("sftp: connection closed");
const base::Error kSftpTimeout("sftp: no answer from the server");

namespace {

using sftp::Decoder;
using sftp::Encoder;
using sftp::Packet;
using sftp::StatusCode;

constexpr std::uint32_t kVersion = 3;
// Headroom above the read size for a server packet (names, attributes, framing).
constexpr std::size_t kPacketHeadroom = 256 * 1024;
// What a read or write request may ask for at least and at most, whatever the server
// offers: a tiny size would crawl (or, at 0, never move).
constexpr std::size_t kMinRequestBytes = 4 * 1024;
constexpr std::size_t kMaxRequestBytes = 255 * 1024;
// What a write request carries besides its data: framing, id, offset and a handle of up
// to 256 bytes (the longest a server may send).
constexpr std::size_t kWriteOverhead = 4 + 1 + 4 + 4 + 256 + 8 + 4;
// Bytes in flight per file: OpenSSH's 64 × 32 KiB, a few more with larger requests.
constexpr std::size_t kMaxInflightBytes = 16 * 1024 * 1024;
// The channel's receive window: replies in flight that the server may send ahead.
constexpr std::size_t kChannelWindow = 8 * 1024 * 1024;

// Stands in when the server's message is empty. The code is cast from whatever number the server
// sent, so values outside the enum are possible and reach the last return.
std::string_view DefaultStatusText(StatusCode code) {
  switch (code) {
    case StatusCode::kOk: return "success";
    case StatusCode::kEof: return "end of file";
    case StatusCode::kNoSuchFile: return "no such file";
    case StatusCode::kPermissionDenied: return "permission denied";
    case StatusCode::kFailure: return "failure";
    case StatusCode::kBadMessage: return "bad message";
    case StatusCode::kNoConnection: return "no connection";
    case StatusCode::kConnectionLost: return "connection lost";
    case StatusCode::kOpUnsupported: return "operation unsupported";
  }
  return "unknown status";
}

struct ParsedStatus {
  StatusCode code;
  std::string message;
};

// Expects the body after length, type and id, so the status code is its first field. A body that
// stops after the code is accepted with an empty message, while a message that is cut short fails.
// The language tag is left unread.
base::Result<ParsedStatus> ParseStatus(std::string_view body) {
  Decoder d(body);
  auto code = d.U32();
  if (!code) return base::Fail(code.error());
  ParsedStatus st{static_cast<StatusCode>(*code), {}};
  // Version 3 servers add a message and a language tag; very old ones may not.
  if (d.left() > 0) {
    auto msg = d.String();
    if (!msg) return base::Fail(msg.error());
    st.message = std::string(*msg);
  }
  return st;
}

// "stat /x: No such file", wrapping the shared value of the condition.
base::Error StatusError(std::string_view what, const std::string& path, const ParsedStatus& st) {
  std::string text(what);
  if (!path.empty()) text += " " + path;
  text += ": ";
  text += st.message.empty() ? std::string(DefaultStatusText(st.code)) : st.message;
  if (st.code == StatusCode::kNoSuchFile) return base::Error::Wrapping(std::move(text), kSftpNotExist);
  if (st.code == StatusCode::kPermissionDenied) return base::Error::Wrapping(std::move(text), kSftpPermission);
  return base::Error(std::move(text));
}

// For a reply that is well formed but of a type that does not answer the request. Only the one
// call fails: the packet stream is still in step, so the client goes on.
base::Error Unexpected(std::string_view what, Packet type) {
  return base::Error::Wrapping(std::string(what) + ": unexpected reply " + std::to_string(static_cast<int>(type)),
                               sftp::kBadPacket);
}

// Needs four readable bytes at p. The cast to uint8_t stops a byte of 0x80 or more from being
// sign-extended when char is signed: 0xFF would otherwise be or-ed in as 0xFFFFFFFF and wipe out
// the higher bytes.
std::uint32_t ReadBe32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

}  // namespace

// Adds a slash only where one is missing: "/x" and "/x/" both give "/x/a" for the name "a". An
// empty dir gives "/a", a path from the root and not a relative one.
std::string SftpJoin(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// ---- SftpClient ----

SftpClient::SftpClient(Transport transport, std::chrono::milliseconds reply_limit)
    : transport_(std::move(transport)), reply_limit_(reply_limit) {
  base::MutexLock lock(&mu_);
  // Applies from the first packet on, the version packet included, until SetLimits computes it
  // again from the read size agreed with the server.
  max_packet_ = limits_.read_size + kPacketHeadroom;
}

SftpClient::~SftpClient() { Close(); }

// The first reason to end the client stays: a second call, or one after a failure, returns at
// once. The transport is closed after mu_ is let go, because End takes the same lock and a
// transport that reported its end from within close would block on it.
void SftpClient::Close(const std::optional<base::Error>& why) {
  {
    base::MutexLock lock(&mu_);
    if (dead_) return;
    FailLocked(why ? base::Error::Wrap("sftp", *why) : kSftpClosed);
  }
  if (transport_.close) transport_.close();
}

// The channel's end handler comes here. Unlike Close it leaves the transport alone, since that has
// already ended, and only wakes those who wait with the reason.
void SftpClient::End(const base::Error& why) {
  // `why` already says what ended (a lost connection reads "connection lost: …").
  base::MutexLock lock(&mu_);
  if (!dead_) FailLocked(base::Error::Wrap("sftp", why));
}

// Needs mu_ held. Clearing pending_ drops every request at once, so waiters must look at dead_
// before they look up their id, as Await does. Both condition variables are signalled: cv_ for
// those waiting for a reply or the version, send_cv_ for those waiting for their turn to send.
void SftpClient::FailLocked(const base::Error& why) {
  dead_ = why;
  pending_.clear();
  bulk_in_flight_ = 0;
  header_.clear();
  incoming_.reset();
  cv_.SignalAll();
  send_cv_.SignalAll();
}

bool SftpClient::Dead() const {
  base::MutexLock lock(&mu_);
  return dead_.has_value();
}

SftpLimits SftpClient::limits() const {
  base::MutexLock lock(&mu_);
  return limits_;
}

bool SftpClient::HasExtension(std::string_view name) const {
  base::MutexLock lock(&mu_);
  return extensions_.find(name) != extensions_.end();
}

// The init packet goes straight to the transport and not through Post, since it carries a version
// number where other packets have a request id. The limits request has to wait for the version,
// because StartPacketLocked rejects any other reply that comes before it.
base::Status SftpClient::Start(std::chrono::milliseconds timeout) {
  std::size_t sent = 0;
  if (auto st = transport_.send(Encoder(Packet::kInit).U32(kVersion).Finish(), base::Context::Background(), sent);
      !st) {
    return st;
  }
  bool limits_offered = false;
  {
    base::MutexLock lock(&mu_);
    bool answered = cv_.WaitFor(&mu_, timeout, [&] {
      mu_.AssertHeld();
      return version_.has_value() || dead_.has_value();
    });
    // Tested before the timeout, so a client that ended during the wait reports the real cause.
    if (dead_) return base::Fail(*dead_);
    if (!answered) {
      FailLocked(kSftpTimeout);
      return base::Fail(kSftpTimeout);
    }
    limits_offered = extensions_.contains("limits@openssh.com");
  }
  if (!limits_offered) return base::Ok();
  auto reply = Call(Packet::kExtended, [](Encoder& e) { e.String("limits@openssh.com"); }, base::Context::Background());
  if (!reply) return base::Fail(reply.error());
  if (reply->type != Packet::kExtendedReply) return base::Ok();  // keep the defaults
  Decoder d(reply->body);
  std::vector<std::uint64_t> values;
  // The reply holds four 64-bit numbers in the order SetLimits expects. A shorter body fails the
  // start, whereas a server that answers with another packet type just leaves the defaults in
  // place.
  for (int i = 0; i < 4; ++i) {
    auto v = d.U64();
    if (!v) return base::Fail(v.error());
    values.push_back(*v);
  }
  SetLimits(values);
  return base::Ok();
}

// A write must fit into the server's packet together with its overhead of 281 bytes. With a packet
// limit of 34000 and a write limit of 65536, the write size becomes 34000 - 281 = 33719. Both
// sizes are then held between 4 KiB and 255 KiB.
void SftpClient::SetLimits(const std::vector<std::uint64_t>& v) {
  // max packet, max read, max write, max open handles; 0 means "no limit given".
  base::MutexLock lock(&mu_);
  auto pick = [](std::uint64_t offered, std::size_t fallback) {
    std::uint64_t size = offered == 0 ? fallback : offered;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(size, kMinRequestBytes, kMaxRequestBytes));
  };
  limits_.read_size = pick(v[1], limits_.read_size);
  std::uint64_t write = v[2] == 0 ? limits_.write_size : v[2];
  if (v[0] != 0) write = std::min<std::uint64_t>(write, v[0] > kWriteOverhead ? v[0] - kWriteOverhead : 0);
  limits_.write_size = pick(write, limits_.write_size);
  std::size_t biggest = std::max(limits_.read_size, limits_.write_size);
  // Follows the larger of the two sizes. At the 255 KiB maximum, 16 MiB divided by it gives 64,
  // and smaller sizes give more, which the upper bound brings back to 64.
  limits_.requests = std::clamp<std::size_t>(kMaxInflightBytes / biggest, 8, 64);
  max_packet_ = limits_.read_size + kPacketHeadroom;
}

// ReceiveBytes only reports through `closing` that the transport must go; the close itself happens
// here, after mu_ has been released.
void SftpClient::Receive(std::string_view bytes) {
  bool closing = false;
  ReceiveBytes(bytes, closing);
  // A server that breaks the protocol gets no more requests.
  if (closing && transport_.close) transport_.close();
}

// The header of every packet: length, type and the request id (for the version packet, its
// version number).
constexpr std::size_t kHeaderBytes = 4 + 1 + 4;

// Works on a stream, so a call may bring part of a header, the middle of a body or several
// packets. header_ gathers nine bytes, then incoming_ takes the body until `left` is 0; both keep
// their state between calls. A protocol error ends the client and ignores the remaining bytes,
// because packet boundaries can no longer be trusted.
void SftpClient::ReceiveBytes(std::string_view bytes, bool& closing) {
  base::MutexLock lock(&mu_);
  if (dead_) return;
  bool woke = false;
  while (!bytes.empty()) {
    if (incoming_) {
      std::size_t take = std::min(incoming_->left, bytes.size());
      if (incoming_->keep) incoming_->body.append(bytes.substr(0, take));
      incoming_->left -= take;
      bytes.remove_prefix(take);
    } else {
      std::size_t want = kHeaderBytes - header_.size();
      header_.append(bytes.substr(0, want));
      bytes.remove_prefix(std::min(want, bytes.size()));
      // The length is judged as soon as it is there: a bad one may come without more bytes.
      if (header_.size() >= 4) {
        std::uint32_t len = ReadBe32(header_.data());
        // The length counts type and id, five bytes, so anything smaller would make the
        // subtraction in StartPacketLocked wrap around. The upper bound limits how much memory a
        // reply can make the client reserve.
        if (len < 5 || len > max_packet_) {
          FailLocked(base::Error::Wrapping(
              "sftp: server packet of " + std::to_string(len) + " bytes is out of bounds", sftp::kBadPacket));
          closing = true;
          return;
        }
      }
      if (header_.size() < kHeaderBytes) break;
      if (auto st = StartPacketLocked(); !st) {
        FailLocked(st.error());
        closing = true;
        return;
      }
    }
    // Tested after the header step as well as after body bytes: a packet of length 5 has no body
    // left to wait for and is finished right away.
    if (incoming_ && incoming_->left == 0) {
      if (auto st = FinishPacketLocked(); !st) {
        FailLocked(st.error());
        closing = true;
        return;
      }
      woke = true;
    }
  }
  // One signal covers all packets finished in this call. Waiters need mu_ to look at their
  // replies, so they could not run before the loop is through anyway.
  if (woke) cv_.SignalAll();
}

// Turns the nine header bytes into incoming_. A length of 9 leaves 4 body bytes, since type and id
// were already read. header_ is emptied only after its fields and, for a version packet, its last
// four bytes have been taken over.
base::Status SftpClient::StartPacketLocked() {
  Incoming in;
  in.type = static_cast<Packet>(static_cast<std::uint8_t>(header_[4]));
  in.left = ReadBe32(header_.data()) - 5;
  in.id = ReadBe32(header_.data() + 5);
  if (in.type == Packet::kVersion) {
    if (version_) return base::Fail(base::Error::Wrapping("sftp: second version packet", sftp::kBadPacket));
    in.body = header_.substr(5);  // the version number starts the body
  } else {
    if (!version_) return base::Fail(base::Error::Wrapping("sftp: reply before the version", sftp::kBadPacket));
    auto it = pending_.find(in.id);
    // An id that is not pending, or one already answered, means the two sides disagree about the
    // stream, so the whole client fails. Requests given up stay in pending_ for this reason: their
    // late answers are still recognised.
    if (it == pending_.end() || it->second.done) {
      return base::Fail(base::Error::Wrapping("sftp: reply to an unknown request", sftp::kBadPacket));
    }
    // The body of an abandoned request is counted down but not stored, so a late read answer costs
    // no memory.
    in.keep = !it->second.abandoned;
    if (in.keep) in.body.reserve(in.left);
  }
  header_.clear();
  incoming_ = std::move(in);
  return base::Ok();
}

base::Status SftpClient::FinishPacketLocked() {
  Incoming in = std::move(*incoming_);
  incoming_.reset();
  if (in.type == Packet::kVersion) {
    Decoder d(in.body);
    auto v = d.U32();
    if (!v) return base::Fail(v.error());
    while (d.left() > 0) {
      auto name = d.String();
      if (!name) return base::Fail(name.error());
      auto data = d.String();
      if (!data) return base::Fail(data.error());
      extensions_.emplace(*name);
    }
    // Set last, once all extensions have been read. Start waits for this value and then looks for
    // the limits extension, so the list has to be complete by then.
    version_ = *v;
    return base::Ok();
  }
  auto it = pending_.find(in.id);
  // The sender may have dropped the request after its answer began to arrive, for example when its
  // send failed. The body has been consumed by now, so the stream is in step and there is nothing
  // to deliver.
  if (it == pending_.end()) return base::Ok();
  // Comes before the abandoned check, so a request nobody waits for still gives back its bulk
  // bytes and still counts as a round trip.
  SettleLocked(it->second, /*answered=*/true);
  // A request given up while its answer came in.
  if (!in.keep || it->second.abandoned) {
    pending_.erase(it);
    return base::Ok();
  }
  if (auto st = sftp::CheckReply(in.type, in.body); !st) {
    return base::Fail(base::Error::Wrapping("sftp: malformed reply from the server: " + st.error().message(),
                                            sftp::kBadPacket));
  }
  it->second.done = true;
  it->second.reply.type = in.type;
  it->second.reply.body = std::move(in.body);
  return base::Ok();
}

// Takes a request out of the bulk count exactly once. Without the flag an answer followed by a
// failed send, whose drop settles again, would subtract the same bytes twice. Requests that carry
// no bulk contribute only their round trip, and dropped ones tell pace_ nothing.
void SftpClient::SettleLocked(Pending& p, bool answered) {
  if (p.settled) return;
  p.settled = true;
  const auto now = std::chrono::steady_clock::now();
  if (answered) pace_.RoundTrip(now - p.sent_at);
  if (p.bulk == 0) return;
  // The minimum keeps the unsigned count from wrapping below zero.
  bulk_in_flight_ -= std::min(bulk_in_flight_, p.bulk);
  if (answered) pace_.Delivered(p.bulk, now);
}

// Asks only whether the budget is used up, not whether the next request fits. With a budget of 64
// KiB and 60 KiB in flight there is still room, and a 32 KiB request then takes the count to 92
// KiB.
bool SftpClient::BulkRoom() const {
  base::MutexLock lock(&mu_);
  return bulk_in_flight_ < pace_.Budget();
}

// Needs the lock because pace_ is updated by SettleLocked as replies come in.
std::size_t SftpClient::BulkChunk(std::size_t largest) const {
  base::MutexLock lock(&mu_);
  return pace_.Chunk(largest);
}

// Returns the id once the packet is sent, without waiting for the answer. The caller owes each
// returned id either an Await or a Forget; otherwise the entry stays in pending_. `fill` writes
// the fields after the id and runs without mu_. `bulk` is the number of file bytes the request
// moves, 0 for the others.
base::Result<std::uint32_t> SftpClient::Post(Packet type, const std::function<void(Encoder&)>& fill,
                                             const base::Context& ctx, std::size_t bulk) {
  std::uint32_t id;
  {
    base::MutexLock lock(&mu_);
    if (dead_) return base::Fail(*dead_);
    id = next_id_++;
    Pending p;
    p.bulk = bulk;
    // Entered before the send, because the answer can arrive before transport_.send returns and
    // would otherwise count as a reply to an unknown request.
    pending_.emplace(id, std::move(p));
    bulk_in_flight_ += bulk;
  }
  // Drops the request before any answer can come; its bulk leaves the count.
  auto drop = [&] {
    mu_.AssertHeld();
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    SettleLocked(it->second, /*answered=*/false);
    pending_.erase(it);
  };
  Encoder e(type);
  e.U32(id);
  fill(e);
  std::string bytes = e.Finish();
  // Declared before the lock, so it is removed after the lock is let go: its callback
  // takes the lock.
  base::CancelCallback wake(ctx, [this] {
    base::MutexLock lock(&mu_);
    send_cv_.SignalAll();
  });
  {
    // Whole packets leave one at a time. A done context still sends when nobody else is
    // (a cancelled file's close goes out), but waits neither for its turn nor for room.
    base::MutexLock lock(&mu_);
    send_cv_.Wait(&mu_, [&] {
      mu_.AssertHeld();
      return !sending_ || dead_.has_value() || ctx.Done();
    });
    // If sending_ is still set here, the wait ended through the context while another packet was
    // going out. Nothing of this request has been sent, so it can be dropped without harm to the
    // stream.
    if (dead_ || sending_) {
      drop();
      return base::Fail(dead_ ? *dead_ : ctx.Err().value_or(base::kCanceled));
    }
    sending_ = true;
    // The entry must still exist: dead_ is unset, so FailLocked has not cleared the map, and no
    // caller knows this id yet. The time is taken here so that waiting for a turn does not count
    // as part of the round trip.
    pending_.at(id).sent_at = std::chrono::steady_clock::now();
  }
  std::size_t sent = 0;
  base::Status st = transport_.send(bytes, ctx, sent);
  bool cut = false;
  {
    base::MutexLock lock(&mu_);
    sending_ = false;
    // One waiter is enough, since only one can send next, and it signals again when it is done.
    send_cv_.Signal();
    if (st) return id;
    drop();
    // If nothing was sent, the stream still ends at a packet boundary: only this request fails and
    // the client goes on.
    if (dead_) return base::Fail(*dead_);
    // Half a packet in the stream leaves the server reading garbage: the client ends.
    if (sent > 0) {
      FailLocked(base::Error::Wrap("sftp: a request was cut off while being sent", st.error()));
      cut = true;
    }
  }
  if (cut && transport_.close) transport_.close();
  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::kCanceled));
  return base::Fail(base::Error::Wrap("sftp: send", st.error()));
}

// Hands out a reply once and removes its entry, so an id can be awaited only one time. The limit
// runs from this call and not from the sending. An answer that is already there is returned even
// when the context is done.
base::Result<SftpClient::Reply> SftpClient::Await(std::uint32_t id, const base::Context& ctx) {
  // Declared before the lock, so it is removed after the lock is let go: its callback
  // takes the lock.
  base::CancelCallback wake(ctx, [this] {
    base::MutexLock lock(&mu_);
    cv_.SignalAll();
  });
  const auto deadline = std::chrono::steady_clock::now() + reply_limit_;
  bool stuck = false;
  {
    base::MutexLock lock(&mu_);
    for (;;) {
      if (dead_) return base::Fail(*dead_);
      // Looked up again on each round, because the map can change while the wait has released mu_.
      auto it = pending_.find(id);
      if (it == pending_.end()) return base::Fail(kSftpClosed);
      if (it->second.done) {
        Reply r = std::move(it->second.reply);
        pending_.erase(it);
        return r;
      }
      if (ctx.Done()) {
        // The entry stays so that the late answer can be matched and discarded. Until then its
        // bulk bytes count as in flight, because the server is still working on them.
        it->second.abandoned = true;
        return base::Fail(ctx.Err().value_or(base::kCanceled));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        // A missed limit ends the whole client and not just this request; everyone else waiting
        // gets the same error.
        FailLocked(kSftpTimeout);
        stuck = true;
        break;
      }
      // The `contains` test has to come before `at`, which would throw for an id that FailLocked
      // has cleared.
      cv_.WaitUntil(&mu_, deadline, [&] {
        mu_.AssertHeld();
        return dead_.has_value() || ctx.Done() || !pending_.contains(id) || pending_.at(id).done;
      });
    }
  }
  // A server that stopped answering gets no more requests.
  if (stuck && transport_.close) transport_.close();
  return base::Fail(kSftpTimeout);
}

// Never waits. An answer already stored is thrown away now; for one still to come the entry is
// only marked, and FinishPacketLocked removes it on arrival.
void SftpClient::Forget(std::uint32_t id) {
  base::MutexLock lock(&mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  if (it->second.done) {
    pending_.erase(it);
  } else {
    it->second.abandoned = true;
  }
}

base::Result<SftpClient::Reply> SftpClient::Call(Packet type, const std::function<void(Encoder&)>& fill,
                                                const base::Context& ctx) {
  // Needed because Post sends even with a done context when the channel is free, which is meant
  // for closes and not for ordinary calls.
  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::kCanceled));
  auto id = Post(type, fill, ctx);
  if (!id) return base::Fail(id.error());
  return Await(*id, ctx);
}

// For requests whose only proper answer is a status. `what` and `path` serve just the error text;
// with an empty path the text is "close: ..." instead of "remove /x: ...".
base::Status SftpClient::CallStatus(std::string_view what, const std::string& path, Packet type,
                                    const std::function<void(Encoder&)>& fill, const base::Context& ctx) {
  auto r = Call(type, fill, ctx);
  if (!r) return base::Fail(r.error());
  if (r->type != Packet::kStatus) return base::Fail(Unexpected(what, r->type));
  auto st = ParseStatus(r->body);
  if (!st) return base::Fail(st.error());
  if (st->code != StatusCode::kOk) return base::Fail(StatusError(what, path, *st));
  return base::Ok();
}

// Any status is an error here, even kOk, since the caller needs attributes and a status carries
// none. CallHandle treats a status the same way.
base::Result<sftp::Attrs> SftpClient::CallAttrs(std::string_view what, const std::string& path, Packet type,
                                                const std::function<void(Encoder&)>& fill,
                                                const base::Context& ctx) {
  auto r = Call(type, fill, ctx);
  if (!r) return base::Fail(r.error());
  if (r->type == Packet::kStatus) {
    auto st = ParseStatus(r->body);
    if (!st) return base::Fail(st.error());
    return base::Fail(StatusError(what, path, *st));
  }
  if (r->type != Packet::kAttrs) return base::Fail(Unexpected(what, r->type));
  Decoder d(r->body);
  return d.Attributes();
}

base::Result<std::string> SftpClient::CallHandle(std::string_view what, const std::string& path, Packet type,
                                                 const std::function<void(Encoder&)>& fill,
                                                 const base::Context& ctx) {
  auto r = Call(type, fill, ctx);
  if (!r) return base::Fail(r.error());
  if (r->type == Packet::kStatus) {
    auto st = ParseStatus(r->body);
    if (!st) return base::Fail(st.error());
    return base::Fail(StatusError(what, path, *st));
  }
  if (r->type != Packet::kHandle) return base::Fail(Unexpected(what, r->type));
  Decoder d(r->body);
  auto h = d.String();
  if (!h) return base::Fail(h.error());
  // Copied, because the decoded string is a view into the reply's body, which goes away on return.
  return std::string(*h);
}

base::Status SftpClient::CloseHandle(const std::string& handle, const base::Context& ctx) {
  return CallStatus("close", "", Packet::kClose, [&](Encoder& e) { e.String(handle); }, ctx);
}

// Takes only the name from the answer, and insists on exactly one, as a path resolves to a single
// place. The long name and attributes behind it are not read.
base::Result<std::string> SftpClient::RealPath(const std::string& path, const base::Context& ctx) {
  auto r = Call(Packet::kRealpath, [&](Encoder& e) { e.String(path); }, ctx);
  if (!r) return base::Fail(r.error());
  if (r->type == Packet::kStatus) {
    auto st = ParseStatus(r->body);
    if (!st) return base::Fail(st.error());
    return base::Fail(StatusError("realpath", path, *st));
  }
  if (r->type != Packet::kName) return base::Fail(Unexpected("realpath", r->type));
  Decoder d(r->body);
  auto count = d.U32();
  if (!count) return base::Fail(count.error());
  if (*count != 1) return base::Fail(base::Error::Wrapping("realpath: not one name in the answer", sftp::kBadPacket));
  auto name = d.String();
  if (!name) return base::Fail(name.error());
  return std::string(*name);
}

base::Result<sftp::Attrs> SftpClient::Stat(const std::string& path, const base::Context& ctx) {
  return CallAttrs("stat", path, Packet::kStat, [&](Encoder& e) { e.String(path); }, ctx);
}

// Describes a link itself, where Stat describes what the link points to. Walk starts with this
// one, WalkFollowing with Stat.
base::Result<sftp::Attrs> SftpClient::Lstat(const std::string& path, const base::Context& ctx) {
  return CallAttrs("lstat", path, Packet::kLstat, [&](Encoder& e) { e.String(path); }, ctx);
}

// Opens the folder, then asks for batch after batch until the server answers with the end-of-file
// status, which is the normal way out. Errors are collected in `failed` instead of being returned,
// so that the handle is still closed after a bad batch.
base::Result<std::vector<SftpEntry>> SftpClient::ReadDir(const std::string& path, const base::Context& ctx) {
  auto handle = CallHandle("opendir", path, Packet::kOpendir, [&](Encoder& e) { e.String(path); }, ctx);
  if (!handle) return base::Fail(handle.error());
  std::vector<SftpEntry> out;
  std::size_t name_bytes = 0;
  base::Status failed = base::Ok();
  for (bool more = true; more && failed;) {
    auto r = Call(Packet::kReaddir, [&](Encoder& e) { e.String(*handle); }, ctx);
    if (!r) {
      failed = base::Fail(r.error());
      break;
    }
    if (r->type == Packet::kStatus) {
      auto st = ParseStatus(r->body);
      if (!st) {
        failed = base::Fail(st.error());
      } else if (st->code != StatusCode::kEof) {
        failed = base::Fail(StatusError("readdir", path, *st));
      }
      more = false;
      continue;
    }
    if (r->type != Packet::kName) {
      failed = base::Fail(Unexpected("readdir", r->type));
      break;
    }
    Decoder d(r->body);
    auto count = d.U32();
    if (!count) {
      failed = base::Fail(count.error());
      break;
    }
    for (std::uint32_t i = 0; i < *count && failed; ++i) {
      auto name = d.String();
      auto longname = name ? d.String() : base::Result<std::string_view>(base::Fail(name.error()));
      auto attrs = longname ? d.Attributes() : base::Result<sftp::Attrs>(base::Fail(longname.error()));
      if (!attrs) {
        failed = base::Fail(attrs.error());
        break;
      }
      // Skipped before the limits are counted. A walk would otherwise step back into the same
      // folder or its parent.
      if (*name == "." || *name == "..") continue;
      // Names are joined to the folder's path later, so one containing a slash would point to some
      // place other than an entry of this folder. One bad name fails the whole listing.
      if (name->empty() || name->find('/') != std::string_view::npos || name->find('\0') != std::string_view::npos) {
        failed = base::Fail("sftp: the server listed an invalid name " + base::Quote(*name) + " in " + path);
        break;
      }
      name_bytes += name->size();
      // Checked before the entry is added, so a folder with exactly kMaxListEntries entries still
      // passes.
      if (out.size() >= kMaxListEntries || name_bytes > kMaxListNameBytes) {
        failed = base::Fail("sftp: " + path + " lists more than " + std::to_string(kMaxListEntries) +
                            " entries or " + std::to_string(kMaxListNameBytes >> 20) + " MiB of names");
        break;
      }
      out.push_back(SftpEntry{std::string(*name), *attrs});
    }
  }
  // A cancelled listing leaves its handle behind rather than wait for the close.
  base::Status closed = ctx.Done() ? base::Ok() : CloseHandle(*handle, ctx);
  // The listing's own error goes ahead of one from closing. A failed close after a good listing
  // still fails the call.
  if (!failed) return base::Fail(failed.error());
  if (!closed) return base::Fail(closed.error());
  return out;
}

// The file takes a shared pointer to the client, which therefore has to be owned by a shared_ptr
// and lives at least as long as its files. The context is kept too: cancelling it later affects
// the file's reads, writes and close.
base::Result<std::unique_ptr<SftpFile>> SftpClient::Open(const std::string& path, std::uint32_t flags,
                                                         const sftp::Attrs& attrs, const base::Context& ctx) {
  auto handle = CallHandle(
      "open", path, Packet::kOpen, [&](Encoder& e) { e.String(path).U32(flags).Attributes(attrs); }, ctx);
  if (!handle) return base::Fail(handle.error());
  return std::unique_ptr<SftpFile>(new SftpFile(shared_from_this(), std::move(*handle), path, ctx));
}

// An existing file is emptied by the open itself, before anything is written.
base::Result<std::unique_ptr<SftpFile>> SftpClient::Create(const std::string& path, const base::Context& ctx) {
  return Open(path, sftp::kOpenRead | sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate, {}, ctx);
}

base::Status SftpClient::Mkdir(const std::string& path, const base::Context& ctx) {
  return CallStatus("mkdir", path, Packet::kMkdir, [&](Encoder& e) { e.String(path).Attributes({}); }, ctx);
}

// Goes up until a folder exists, then creates downwards. "/a/b/c/" is trimmed to "/a/b/c", its
// last slash at index 4 leads to "/a/b", and that one to "/a". There the slash is at index 0, so
// the recursion stops and "/a" is made first. Stat follows links, so a link to a folder counts as
// a folder.
base::Status SftpClient::MkdirAll(const std::string& path, const base::Context& ctx) {
  if (auto a = Stat(path, ctx)) {
    if (a->IsDir()) return base::Ok();
    return base::Fail("mkdir " + path + ": not a folder");
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = MkdirAll(trimmed.substr(0, slash), ctx); !st) return st;
  }
  base::Status made = Mkdir(trimmed, ctx);
  if (made) return made;
  // Someone else may have made it meanwhile.
  if (auto a = Stat(trimmed, ctx); a && a->IsDir()) return base::Ok();
  return made;
}

base::Status SftpClient::Remove(const std::string& path) {
  return CallStatus("remove", path, Packet::kRemove, [&](Encoder& e) { e.String(path); });
}

base::Status SftpClient::Rmdir(const std::string& path) {
  return CallStatus("rmdir", path, Packet::kRmdir, [&](Encoder& e) { e.String(path); });
}

base::Status SftpClient::Rename(const std::string& from, const std::string& to) {
  return CallStatus("rename", from, Packet::kRename, [&](Encoder& e) { e.String(from).String(to); });
}

// Replaces an existing target, which the plain version 3 rename does not promise. Without the
// extension it fails locally, before any request is sent, and leaves the choice of a fallback to
// the caller.
base::Status SftpClient::PosixRename(const std::string& from, const std::string& to) {
  if (!HasExtension("posix-rename@openssh.com")) return base::Fail("posix-rename: not offered by the server");
  return CallStatus("posix-rename", from, Packet::kExtended,
                    [&](Encoder& e) { e.String("posix-rename@openssh.com").String(from).String(to); });
}

void SftpClient::RenameSoon(const std::string& from, const std::string& to) {
  // A done context sends only when the channel is free and has room, and waits for nothing.
  base::Context now = base::Context::Background().WithCancel();
  now.Cancel();
  auto id = HasExtension("posix-rename@openssh.com")
                ? Post(Packet::kExtended,
                       [&](Encoder& e) { e.String("posix-rename@openssh.com").String(from).String(to); }, now)
                : Post(Packet::kRename, [&](Encoder& e) { e.String(from).String(to); }, now);
  // Nobody learns whether the rename worked. Forgetting the id keeps it known until the answer
  // comes, so that answer is dropped quietly instead of failing the client.
  if (id) Forget(*id);
}

base::Status SftpClient::Chmod(const std::string& path, std::uint32_t mode) {
  sftp::Attrs a;
  // The flags say which attributes are sent, so size, owner and times stay as they are on the
  // server.
  a.flags = sftp::Attrs::kPermissions;
  a.permissions = mode;
  return CallStatus("chmod", path, Packet::kSetstat, [&](Encoder& e) { e.String(path).Attributes(a); });
}

// Holds a reference and a pointer to the caller's callbacks, so both must outlive the walk.
// Whether `skip` is set also decides how links are treated.
struct SftpClient::WalkRules {
  const WalkVisit& visit;
  const WalkSkip* skip;  // set when links are followed
};

base::Status SftpClient::Walk(const std::string& root, const WalkVisit& visit, const base::Context& ctx) {
  return WalkTree(root, WalkRules{visit, nullptr}, ctx);
}

base::Status SftpClient::WalkFollowing(const std::string& root, const WalkVisit& visit, const WalkSkip& skip,
                                       const base::Context& ctx) {
  return WalkTree(root, WalkRules{visit, &skip}, ctx);
}

// Iterative, so no server's nesting reaches the stack; the listings held at once are
// bounded by the walk's entry limit.
base::Status SftpClient::WalkTree(const std::string& root, const WalkRules& rules, const base::Context& ctx) {
  const bool follow = rules.skip != nullptr;
  struct Level {
    std::string path;
    std::string real;  // following links: where the folder really is, to spot loops
    std::vector<SftpEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Level> open;
  std::size_t listed = 0;
  // Visits a folder or file and, for a folder, lists it onto the stack.
  auto enter = [&](const std::string& path, const sftp::Attrs& a, std::string real) -> base::Status {
    // Called before the folder is listed, so a parent is always visited ahead of its children. An
    // error from the callback ends the whole walk.
    if (auto st = rules.visit(path, a); !st) return st;
    if (!a.IsDir()) return base::Ok();
    if (open.size() > kMaxWalkDepth) {
      return base::Fail("walk " + root + ": folders nested deeper than " + std::to_string(kMaxWalkDepth) + " levels");
    }
    auto entries = ReadDir(path, ctx);
    if (!entries) return base::Fail(entries.error());
    // Counts over the whole walk and never goes down when a level is finished, so it bounds the
    // total work as well as the memory.
    listed += entries->size();
    if (listed > kMaxWalkEntries) {
      return base::Fail("walk " + root + ": more than " + std::to_string(kMaxWalkEntries) + " entries");
    }
    open.push_back(Level{path, std::move(real), std::move(*entries)});
    return base::Ok();
  };

  auto attrs = follow ? Stat(root, ctx) : Lstat(root, ctx);
  if (!attrs) return base::Fail(attrs.error());
  std::string root_real;
  if (follow && attrs->IsDir()) {
    auto real = RealPath(root, ctx);
    if (!real) return base::Fail(real.error());
    root_real = std::move(*real);
  }
  if (auto st = enter(root, *attrs, std::move(root_real)); !st) return st;
  while (!open.empty()) {
    // A reference into `open` that is valid only until `enter` pushes a level, since the vector
    // may then move its elements. Path, attributes and real place are therefore copied out before
    // that call.
    Level& top = open.back();
    if (top.next == top.entries.size()) {
      open.pop_back();
      continue;
    }
    const SftpEntry& e = top.entries[top.next++];
    std::string path = SftpJoin(top.path, e.name);
    sftp::Attrs a = e.attrs;
    // For anything but a link the real place follows from the parent's, which saves a round trip.
    // Only links need RealPath.
    std::string real = follow ? SftpJoin(top.real, e.name) : std::string();
    if (follow && a.IsLink()) {
      auto target = Stat(path, ctx);
      if (!target) {
        // With a done context or an ended client the failed Stat says nothing about the link, so
        // the walk stops instead of reporting a broken one.
        if (ctx.Done() || Dead()) return base::Fail(target.error());
        (*rules.skip)(path, "broken link (" + target.error().message() + ")");
        continue;
      }
      a = *target;
      if (a.IsDir()) {
        auto where = RealPath(path, ctx);
        if (!where) return base::Fail(where.error());
        real = std::move(*where);
        // `open` holds just the folders between the root and this entry. With /r/a/back pointing
        // to /r, the real place "/r" matches the first level and the link is skipped. A folder
        // reached twice through separate branches is no loop and is walked both times.
        bool loop = std::ranges::any_of(open, [&](const Level& l) { return l.real == real; });
        if (loop) {
          (*rules.skip)(path, "link loop: leads back to " + real);
          continue;
        }
      }
    }
    if (auto st = enter(path, a, std::move(real)); !st) return st;
  }
  return base::Ok();
}

// ---- SftpFile ----

SftpFile::SftpFile(std::shared_ptr<SftpClient> client, std::string handle, std::string path, base::Context ctx)
    : client_(std::move(client)),
      handle_(std::move(handle)),
      path_(std::move(path)),
      limits_(client_->limits()),
      ctx_(std::move(ctx)) {}

SftpFile::~SftpFile() {
  // The result is lost here, so whoever writes must call Close to learn whether the data arrived.
  if (!closed_) (void)Close();
}

base::Result<sftp::Attrs> SftpFile::Stat() {
  return client_->CallAttrs("fstat", path_, sftp::Packet::kFstat, [&](Encoder& e) { e.String(handle_); }, ctx_);
}

// Queues reads ahead of the caller. With an expected size of 100000 and chunks of 32768, requests
// start at 0, 32768, 65536 and 98304; the next would start at 131072, past the size, so the loop
// stops.
base::Status SftpFile::FillReads() {
  // With nothing queued, one request goes out even when the budget is spent. Other files share
  // that budget, and Read needs a request of its own to wait for.
  while (reads_.size() < limits_.requests && (reads_.empty() || client_->BulkRoom())) {
    // Requests start no later than the expected size: the one starting there finds the end
    // (or a file that grew) in the same round.
    if (read_next_ > size_hint_) break;
    auto len = static_cast<std::uint32_t>(client_->BulkChunk(limits_.read_size));
    auto id = client_->Post(
        sftp::Packet::kRead, [&](Encoder& e) { e.String(handle_).U64(read_next_).U32(len); }, ctx_, len);
    if (!id) return base::Fail(id.error());
    reads_.push_back(ReadRequest{*id, read_next_, len});
    read_next_ += len;
  }
  return base::Ok();
}

// The answers may still be on their way; the client discards them as they arrive.
void SftpFile::ForgetReads() {
  for (const ReadRequest& r : reads_) client_->Forget(r.id);
  reads_.clear();
}

// Returns what is left of the current chunk, up to n bytes, and asks for a new one only when that
// is used up. A result shorter than n is therefore normal, and 0 means the end, or that n was 0.
// Requests are awaited in the order of their offsets, so the data comes out in file order.
base::Result<std::size_t> SftpFile::Read(char* buf, std::size_t n) {
  while (chunk_pos_ >= chunk_end_) {
    if (eof_ || n == 0) return 0;
    if (auto st = FillReads(); !st) {
      ForgetReads();
      return base::Fail(st.error());
    }
    ReadRequest req = reads_.front();
    reads_.pop_front();
    auto r = client_->Await(req.id, ctx_);
    if (!r) {
      ForgetReads();
      return base::Fail(r.error());
    }
    if (r->type == sftp::Packet::kStatus) {
      auto st = ParseStatus(r->body);
      ForgetReads();
      if (!st) return base::Fail(st.error());
      if (st->code == StatusCode::kEof) {
        eof_ = true;
        return 0;
      }
      return base::Fail(StatusError("read", path_, *st));
    }
    if (r->type != sftp::Packet::kData) {
      ForgetReads();
      return base::Fail(Unexpected("read", r->type));
    }
    Decoder d(r->body);
    auto data = d.String();
    // More data than was asked for would overlap the next queued request and be handed out twice.
    if (!data || data->size() > req.length) {
      ForgetReads();
      return base::Fail(base::Error::Wrapping("read " + path_ + ": bad data length", sftp::kBadPacket));
    }
    if (data->empty()) {
      ForgetReads();
      eof_ = true;
      return 0;
    }
    if (req.offset + req.length > size_hint_ && size_hint_ != UINT64_MAX && data->size() == req.length) {
      size_hint_ = UINT64_MAX;  // the file grew past its stat: read ahead freely again
    }
    // In the example of 100000 bytes, the request at 98304 gets 1696 bytes back and ends exactly
    // at the expected size, so it is taken as the last one.
    bool reached_size = size_hint_ != UINT64_MAX && req.offset + data->size() >= size_hint_;
    if (data->size() < req.length && reached_size) {
      // A short answer at the expected size is the end: no round trip just to hear it.
      ForgetReads();
      eof_ = true;
    } else if (data->size() < req.length) {
      // A short answer: ask again for the rest before everything queued behind it.
      std::uint64_t at = req.offset + data->size();
      // If 20000 of 32768 bytes came, the remaining 12768 are requested from offset 20000. That
      // request goes to the front, because those queued behind it begin at 32768 and later.
      auto rest = static_cast<std::uint32_t>(req.length - data->size());
      auto id = client_->Post(
          sftp::Packet::kRead, [&](Encoder& e) { e.String(handle_).U64(at).U32(rest); }, ctx_, rest);
      if (!id) {
        ForgetReads();
        return base::Fail(id.error());
      }
      reads_.push_front(ReadRequest{*id, at, rest});
    }
    // The reply's own buffer is handed out: no copy of the data on the way.
    chunk_pos_ = static_cast<std::size_t>(data->data() - r->body.data());
    // Both bounds are offsets and not pointers, taken before the body is moved: a short string can
    // change its address when moved, while offsets stay right. They skip the length field in front
    // of the data.
    chunk_end_ = chunk_pos_ + data->size();
    chunk_ = std::move(r->body);
  }
  std::size_t take = std::min(n, chunk_end_ - chunk_pos_);
  std::memcpy(buf, chunk_.data() + chunk_pos_, take);
  chunk_pos_ += take;
  return take;
}

// Needs a non-empty writes_. The first failure is kept in write_error_ and later ones do not
// replace it, so callers may ignore the result and look at the field.
base::Status SftpFile::WaitOneWrite() {
  std::uint32_t id = writes_.front();
  writes_.pop_front();
  auto r = client_->Await(id, ctx_);
  base::Status st = base::Ok();
  if (!r) {
    st = base::Fail(r.error());
  } else if (r->type != sftp::Packet::kStatus) {
    st = base::Fail(Unexpected("write", r->type));
  } else if (auto parsed = ParseStatus(r->body); !parsed) {
    st = base::Fail(parsed.error());
  } else if (parsed->code != StatusCode::kOk) {
    st = base::Fail(StatusError("write", path_, *parsed));
  }
  if (!st && !write_error_) write_error_ = st.error();
  return st;
}

// Success means only that the data was sent. A refusal by the server shows up in a later Write, in
// Flush or in Close. The caller's buffer is free again on return. When too many requests or bytes
// are in flight, the loop waits for the oldest answers before it sends more.
base::Status SftpFile::Write(std::string_view data) {
  while (!data.empty()) {
    if (!write_error_ && ctx_.Done()) write_error_ = ctx_.Err().value_or(base::kCanceled);
    if (write_error_) return base::Fail(*write_error_);
    std::string_view piece = data.substr(0, client_->BulkChunk(limits_.write_size));
    auto id = client_->Post(
        sftp::Packet::kWrite, [&](Encoder& e) { e.String(handle_).U64(write_next_).String(piece); }, ctx_,
        piece.size());
    if (!id) {
      // Kept, so that later writes fail as well and do not leave a gap at the offset that was
      // never sent.
      write_error_ = id.error();
      return base::Fail(id.error());
    }
    writes_.push_back(*id);
    wrote_ = true;
    write_next_ += piece.size();
    data.remove_prefix(piece.size());
    while (writes_.size() >= limits_.requests || (!writes_.empty() && !client_->BulkRoom())) (void)WaitOneWrite();
  }
  if (write_error_) return base::Fail(*write_error_);
  return base::Ok();
}

// Waits for every outstanding answer even after one has failed, so no write is left in the queue
// when it returns.
base::Status SftpFile::Flush() {
  while (!writes_.empty()) (void)WaitOneWrite();
  if (write_error_) return base::Fail(*write_error_);
  return base::Ok();
}

base::Status SftpFile::Close() {
  if (closed_) return base::Ok();
  // Set first, so a second call, or the destructor after a failed close, does not send the handle
  // again.
  closed_ = true;
  ForgetReads();
  // The server answers in order, so the close may leave before the writes are answered:
  // one round trip per file less. A file only read does not wait for its close at all.
  auto id = client_->Post(sftp::Packet::kClose, [&](Encoder& e) { e.String(handle_); }, ctx_);
  // Runs even when the close could not be sent, since the writes before it still have answers to
  // collect. Their error also takes precedence over that of the close.
  base::Status flushed = Flush();
  if (!id) return flushed ? base::Status(base::Fail(id.error())) : flushed;
  // With no data written, the answer to the close could not report a loss, so nobody waits for it.
  if (!wrote_) {
    client_->Forget(*id);
    return flushed;
  }
  base::Status closed = base::Ok();
  if (auto r = client_->Await(*id, ctx_); !r) {
    closed = base::Fail(r.error());
  } else if (r->type != sftp::Packet::kStatus) {
    closed = base::Fail(Unexpected("close", r->type));
  } else if (auto st = ParseStatus(r->body); !st) {
    closed = base::Fail(st.error());
  } else if (st->code != StatusCode::kOk) {
    closed = base::Fail(StatusError("close", path_, *st));
  }
  if (!flushed) return flushed;
  return closed;
}

// ---- over a channel ----

const base::Error kNoSftp("this server offers no SFTP");

namespace {

// What the server says instead of SFTP, kept for the error: its standard error, or text on
// its standard output where the version packet belongs (a login script's greeting, a forced
// command's refusal). A line or two is all a reason takes.
constexpr std::size_t kMaxSftpReason = 1024;
// A channel the server closed at once still hands on what the server said before its end;
// how long a refusal waits for that.
constexpr std::chrono::seconds kReasonWait{2};

// The first bytes of a server's answer are not a version packet (length, then type 2).
bool NotSftp(std::string_view heard) {
  // Fewer than five bytes cannot hold length and type, so any such text counts as something else.
  // Complete silence does not: then there are no words to quote.
  if (heard.size() < 5) return !heard.empty();
  const auto* p = reinterpret_cast<const unsigned char*>(heard.data());
  // Plain text read as a length gives a huge number: "This" becomes 1416128883, far above the
  // limit of 262144 tested below.
  std::uint32_t len = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  return p[4] != 2 || len > kMaxSftpReason * 256;
}

}  // namespace

// Opens a session channel, requests the subsystem, builds a client on top and runs the version
// exchange. The handlers have to be handed over before the client exists, which is why they go
// through the slot.
base::Result<std::shared_ptr<SftpClient>> OpenSftp(const std::shared_ptr<Conn>& conn) {
  // The channel's handlers reach the client through this slot, filled once it exists.
  struct Slot {
    base::Mutex mu;
    // Weak, because the client's transport holds the channel and the channel's handlers hold this
    // slot; a strong pointer could close the ring and keep the client alive for good.
    std::weak_ptr<SftpClient> client GUARDED_BY(mu);
    std::string said GUARDED_BY(mu);   // standard error
    std::string heard GUARDED_BY(mu);  // the start of standard output
    std::optional<int> exit_status GUARDED_BY(mu);
    bool ended GUARDED_BY(mu) = false;
    base::CondVar end_cv;
    // Returns a strong pointer, so the client survives the handler's call into it. That call is
    // made after `mu` is released, so the slot's lock is not held while the client takes its own.
    std::shared_ptr<SftpClient> Get() {
      base::MutexLock lock(&mu);
      return client.lock();
    }
    static void Keep(std::string& kept, std::string_view data) {
      // Keeps the first 1024 bytes in total: with 1000 stored, 24 more are taken, and after that
      // nothing.
      kept.append(data.substr(0, kMaxSftpReason - std::min(kMaxSftpReason, kept.size())));
    }
    void AwaitEnd() {
      base::MutexLock lock(&mu);
      end_cv.WaitFor(&mu, kReasonWait, [this] {
        mu.AssertHeld();
        return ended;
      });
    }
    // The server's own words on why there is no SFTP, or empty.
    std::string Reason() {
      base::MutexLock lock(&mu);
      // Standard error comes first, then standard output if it does not look like SFTP, then the
      // exit status. Whitespace alone counts as no text.
      std::string text(base::TrimSpace(base::ValidUtf8(said)));
      if (text.empty() && NotSftp(heard)) text = base::TrimSpace(base::ValidUtf8(heard));
      if (text.empty() && exit_status) text = "its SFTP program ended with exit status " + std::to_string(*exit_status);
      return text;
    }
  };
  auto slot = std::make_shared<Slot>();
  ChannelHandlers handlers{
      [slot](std::string_view data, bool is_stderr) {
        {
          base::MutexLock lock(&slot->mu);
          Slot::Keep(is_stderr ? slot->said : slot->heard, data);
        }
        if (is_stderr) return;
        if (std::shared_ptr<SftpClient> c = slot->Get()) c->Receive(data);
      },
      {},
      [slot](const ChannelEnd& end) {
        {
          base::MutexLock lock(&slot->mu);
          slot->exit_status = end.exit_status;
          slot->ended = true;
        }
        slot->end_cv.SignalAll();
        if (std::shared_ptr<SftpClient> c = slot->Get()) c->End(end.error ? *end.error : kChannelClosed);
      },
  };
  auto channel = conn->OpenSession(std::move(handlers));
  if (!channel) return base::Fail(channel.error());
  std::shared_ptr<Channel> ch = *channel;
  // A refused subsystem, or one that ends before the version exchange: no SFTP here, in the
  // server's own words when it sent some. A channel the server closed (a forced command's
  // refusal) is closed on our side only once its words have reached the handlers; `close`
  // drops what is not yet handed on.
  auto no_sftp = [&](const base::Error& cause, const std::function<void()>& close) {
    // A lost connection says nothing about whether the server has SFTP, so the cause is passed on
    // as it is.
    if (conn->Closed()) {
      close();
      return base::Fail(cause);
    }
    // Only a channel that is closing has more to tell. For other causes, such as a timeout,
    // waiting here would just delay the error.
    if (base::Is(cause, kChannelClosed)) slot->AwaitEnd();
    close();
    std::string reason = slot->Reason();
    return base::Fail(base::Error::WithDetail(kNoSftp, reason.empty() ? cause.message() : reason));
  };
  if (auto st = ch->RequestSubsystem("sftp"); !st) return no_sftp(st.error(), [&] { ch->Close(); });
  ch->WidenWindow(kChannelWindow);
  auto client = std::make_shared<SftpClient>(SftpClient::Transport{
      [ch](std::string_view bytes, const base::Context& ctx, std::size_t& sent) { return ch->Write(bytes, ctx, sent); },
      [ch] { ch->Close(); },
  });
  {
    base::MutexLock lock(&slot->mu);
    // Must happen before Start: the server's version packet arrives through the handler, which
    // reaches the client only through this slot.
    slot->client = client;
  }
  if (auto st = client->Start(); !st) return no_sftp(st.error(), [&] { client->Close(); });
  return client;
}

}  // namespace quillo::sshconn
