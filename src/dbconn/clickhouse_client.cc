/*
 * Speaks the client's side of the ClickHouse wire protocol over one NetStream. Connect dials and
 * runs Hello, which settles revision_; that revision then decides which optional fields SendQuery
 * writes and how many counters Next reads. After SendQuery the caller repeats Next until it gets
 * kEnd or an error, while an INSERT sends its blocks with SendData and closes them with
 * SendEndOfData. Packets carry no total length, so one that is misread or cut short leaves no way
 * to find the next, and broken_ records that state so that later queries are refused.
 */
#include "dbconn/clickhouse_client.h"

#include <unistd.h>

#include <cstring>

#include "dbconn/clickhouse_types.h"

namespace quillo::dbconn {

namespace {

// How long the server gets to answer a Cancel before the connection is given up: the call
// then answers about a second past its time-out, whatever the link does.
constexpr std::chrono::milliseconds kCancelGrace{1000};

// Packet codes.
enum Client : std::uint64_t { kClientHello = 0, kClientQuery = 1, kClientData = 2, kClientCancel = 3, kClientPing = 4 };
// Next has no case for kServerHello and kServerTablesStatus: in the middle of a query they reach
// its default branch and break the connection.
enum Server : std::uint64_t {
  kServerHello = 0, kServerData = 1, kServerException = 2, kServerProgress = 3, kServerPong = 4,
  kServerEndOfStream = 5, kServerProfileInfo = 6, kServerTotals = 7, kServerExtremes = 8,
  kServerTablesStatus = 9, kServerLog = 10, kServerTableColumns = 11,
};

// Protocol revisions that changed what is on the wire.
constexpr std::uint64_t kRevServerTimezone = 54058;
constexpr std::uint64_t kRevQuotaKey = 54060;
constexpr std::uint64_t kRevDisplayName = 54372;
constexpr std::uint64_t kRevVersionPatch = 54401;
// Above kChClientRevision (54412), and revision_ is never higher than that, so the longer progress
// packet is not in use at the declared revision.
constexpr std::uint64_t kRevClientWriteInfo = 54420;

constexpr std::uint64_t kVersionMajor = 1, kVersionMinor = 1, kVersionPatch = 0;
constexpr int kMaxExceptionChain = 32;
// Both limits are checked before memory is set aside for a count or length from the wire, so a
// garbled number gives an error and not a huge allocation.
constexpr std::uint64_t kMaxColumns = 1 << 16;
constexpr std::uint64_t kMaxText = 1 << 30;

// A data packet's head: no table name, block info (not overflows, bucket -1), then the
// column and row counts.
void PutBlockHead(std::string& out, std::uint64_t columns, std::uint64_t rows) {
  PutVarint(out, kClientData);
  PutString(out, "");
  // Block info is a list of field numbers, each followed by its value: 1 with one byte, 2 with
  // four bytes, then 0 to end the list. ReadBlock walks the same layout.
  PutVarint(out, 1);
  PutFixed<std::uint8_t>(out, 0);
  PutVarint(out, 2);
  PutFixed<std::int32_t>(out, -1);
  PutVarint(out, 0);
  PutVarint(out, columns);
  PutVarint(out, rows);
}

void PutEmptyBlock(std::string& out) { PutBlockHead(out, 0, 0); }

std::string CancelPacket() {
  std::string p;
  PutVarint(p, kClientCancel);
  return p;
}

std::string Hostname() {
  // The zeroed buffer and the size less one keep the name terminated even when gethostname has to
  // cut it.
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// The options hold seconds and the stream takes milliseconds (300 s becomes 300000). The same
// limit is used for writes.
std::chrono::milliseconds ChClient::ReadTimeout() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(opts_.read_timeout);
}

base::Result<std::unique_ptr<ChClient>> ChClient::Connect(const base::Context& ctx, const ChOptions& opts) {
  std::unique_ptr<ChClient> c(new ChClient(opts));
  TlsSettings tls;
  // Asking for skip_verify alone also turns TLS on, whatever `secure` says.
  tls.enabled = opts.secure || opts.skip_verify;
  tls.verify = !opts.skip_verify;
  tls.server_name = opts.host;
  auto dial = std::chrono::duration_cast<std::chrono::milliseconds>(opts.dial_timeout);
  if (auto st = c->stream_.Connect(ctx, opts.host, opts.port, tls, dial); !st) return base::Fail(st.error());
  // The handshake gets a dial_timeout of its own, counted from here, on top of the one given to
  // the dial.
  auto hctx = ctx.WithTimeout(opts.dial_timeout);
  if (auto st = c->Hello(hctx); !st) return base::Fail(st.error());
  return c;
}

// A failed write may have put half a packet on the wire, and the server would take whatever came
// next as the rest of it, so the connection is marked broken.
base::Status ChClient::Write(const base::Context& ctx, const std::string& data) {
  auto st = stream_.Write(ctx, data, ReadTimeout());
  if (!st) broken_ = true;
  return st;
}

base::Status ChClient::ReadVarint(std::uint64_t& out) {
  out = 0;
  // Seven bits a byte, lowest first, with the high bit set while more follow: AC 02 is 0x2c + (2
  // << 7) = 300. Shifts run from 0 to 63, so a number has at most ten bytes.
  for (int shift = 0; shift < 64; shift += 7) {
    auto b = stream_.ReadByte();
    if (!b) return base::Fail(b.error());
    out |= static_cast<std::uint64_t>(*b & 0x7f) << shift;
    if (!(*b & 0x80)) return base::Ok();
  }
  return base::Fail("clickhouse: varint too long");
}

base::Status ChClient::ReadString(std::string& out) {
  std::uint64_t n = 0;
  if (auto st = ReadVarint(n); !st) return st;
  if (n > kMaxText) return base::Fail("clickhouse: string too long");
  out.clear();
  return stream_.ReadAppend(out, n);
}

// Sends the credentials and reads the server's greeting or its refusal, which comes as an
// exception packet. It sets no broken_ on a read error, because Connect then drops the whole
// client.
base::Status ChClient::Hello(const base::Context& ctx) {
  std::string p;
  PutVarint(p, kClientHello);
  PutString(p, "quillo");
  PutVarint(p, kVersionMajor);
  PutVarint(p, kVersionMinor);
  PutVarint(p, kChClientRevision);
  PutString(p, opts_.database);
  PutString(p, opts_.user.empty() ? "default" : opts_.user);
  PutString(p, opts_.password);
  if (auto st = Write(ctx, p); !st) return st;
  stream_.SetReadLimits(ctx, ReadTimeout());
  std::uint64_t code = 0;
  if (auto st = ReadVarint(code); !st) return st;
  if (code == kServerException) {
    auto e = ReadException();
    if (!e) return base::Fail(e.error());
    return base::Fail(*e);
  }
  if (code != kServerHello) return base::Fail("clickhouse: unexpected packet " + std::to_string(code) + " in hello");
  std::string name, display;
  std::uint64_t major = 0, minor = 0, rev = 0, patch = 0;
  if (auto st = ReadString(name); !st) return st;
  if (auto st = ReadVarint(major); !st) return st;
  if (auto st = ReadVarint(minor); !st) return st;
  if (auto st = ReadVarint(rev); !st) return st;
  // The lower revision is the one both sides know. A server at 54460 gives 54412 here, one at
  // 54380 gives 54380.
  revision_ = std::min(rev, kChClientRevision);
  // The server's own revision is enough for these three tests, since the one we declared is above
  // all of the thresholds. Each field must be read even if it is not kept, or it would be taken
  // for the start of the next packet.
  if (rev >= kRevServerTimezone) {
    if (auto st = ReadString(timezone_); !st) return st;
  }
  if (rev >= kRevDisplayName) {
    if (auto st = ReadString(display); !st) return st;
  }
  if (rev >= kRevVersionPatch) {
    if (auto st = ReadVarint(patch); !st) return st;
  }
  return base::Ok();
}

// The outer result tells whether the packet could be read; the Error inside it is what the server
// reported. Callers must keep the two apart.
base::Result<base::Error> ChClient::ReadException() {
  // code, name, message, stack trace, has-nested; repeated down the chain.
  std::string text;
  for (int depth = 0; depth < kMaxExceptionChain; ++depth) {
    std::int32_t code = 0;
    // The four bytes go straight into the integer, which relies on a little-endian host, as the
    // wire is little-endian.
    if (auto st = stream_.ReadExact(reinterpret_cast<char*>(&code), 4); !st) return base::Fail(st.error());
    std::string name, message, stack;
    if (auto st = ReadString(name); !st) return base::Fail(st.error());
    if (auto st = ReadString(message); !st) return base::Fail(st.error());
    if (auto st = ReadString(stack); !st) return base::Fail(st.error());
    auto nested = stream_.ReadByte();
    if (!nested) return base::Fail(nested.error());
    // The name and the stack trace are read only to get past them. A chain of two becomes "code:
    // 1, message: a: code: 2, message: b".
    std::string one = "code: " + std::to_string(code) + ", message: " + message;
    text += depth == 0 ? one : ": " + one;
    if (!*nested) return base::Error(text);
  }
  return base::Fail("clickhouse: exception chain too long");
}

// Builds the whole packet in one buffer and sends it with one Write. The server reads the fields
// by position, so their order must not change.
base::Status ChClient::SendQuery(const base::Context& ctx, const std::string& sql, const ChSettings& settings) {
  if (broken_) return base::Fail("clickhouse: connection is broken");
  std::string p;
  PutVarint(p, kClientQuery);
  PutString(p, "");  // query id: the server makes one
  // Client info.
  PutFixed<std::uint8_t>(p, 1);  // initial query
  PutString(p, "");              // initial user
  PutString(p, "");              // initial query id
  PutString(p, "0.0.0.0:0");     // initial address
  PutFixed<std::uint8_t>(p, 1);  // interface: TCP
  const char* os_user = getenv("USER");
  PutString(p, os_user ? os_user : "");
  PutString(p, Hostname());
  PutString(p, "quillo");
  PutVarint(p, kVersionMajor);
  PutVarint(p, kVersionMinor);
  PutVarint(p, kChClientRevision);
  // These two depend on the agreed revision: an older server does not expect them and would read
  // them as part of the settings.
  if (revision_ >= kRevQuotaKey) PutString(p, "");
  if (revision_ >= kRevVersionPatch) PutVarint(p, kVersionPatch);
  // An empty name ends the list, so a setting must not have one.
  for (const auto& [name, value] : settings) {
    PutString(p, name);
    PutVarint(p, value);
  }
  PutString(p, "");  // end of settings
  PutVarint(p, 2);   // stage: complete
  PutVarint(p, 0);   // no compression
  PutString(p, sql);
  PutEmptyBlock(p);
  return Write(ctx, p);
}

// `columns` holds values already encoded, one string per column, as WriteChColumn produces them.
// `names` and `types` must be at least as long as `columns`, and each column must hold exactly
// `rows` values, because nothing here checks it and the server counts on it.
base::Status ChClient::SendData(const base::Context& ctx, const std::vector<std::string>& names,
                                const std::vector<std::string>& types, const std::vector<std::string>& columns,
                                std::uint64_t rows) {
  if (broken_) return base::Fail("clickhouse: connection is broken");
  std::string p;
  PutBlockHead(p, columns.size(), rows);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    PutString(p, names[i]);
    PutString(p, types[i]);
    p += columns[i];
  }
  return Write(ctx, p);
}

base::Status ChClient::SendEndOfData(const base::Context& ctx) {
  std::string p;
  PutEmptyBlock(p);
  return Write(ctx, p);
}

base::Status ChClient::ReadBlock(ChBlock& block, bool skip) {
  std::string table;
  if (auto st = ReadString(table); !st) return st;
  // A field's size is known only from its number, so an unknown one cannot be stepped over and
  // ends the read.
  for (;;) {  // block info fields, ended by 0
    std::uint64_t field = 0;
    if (auto st = ReadVarint(field); !st) return st;
    if (field == 0) break;
    if (field == 1) {
      if (auto st = stream_.Skip(1); !st) return st;
    } else if (field == 2) {
      if (auto st = stream_.Skip(4); !st) return st;
    } else {
      return base::Fail("clickhouse: unknown block info field " + std::to_string(field));
    }
  }
  std::uint64_t ncols = 0, nrows = 0;
  if (auto st = ReadVarint(ncols); !st) return st;
  if (auto st = ReadVarint(nrows); !st) return st;
  if (ncols > kMaxColumns) return base::Fail("clickhouse: too many columns");
  block.names.assign(ncols, "");
  block.types.assign(ncols, "");
  block.columns.clear();
  if (!skip) block.columns.resize(ncols);
  block.rows = nrows;
  for (std::uint64_t i = 0; i < ncols; ++i) {
    if (auto st = ReadString(block.names[i]); !st) return st;
    if (auto st = ReadString(block.types[i]); !st) return st;
    // The type is needed even when skipping, as a column has no byte length of its own. It is
    // parsed for a block without rows too, so an unsupported type is reported from the header
    // block.
    auto type = ParseChType(block.types[i]);
    if (!type) return base::Fail(type.error());
    if (nrows > 0) {
      if (auto st = ReadChColumn(stream_, **type, nrows, skip ? nullptr : &block.columns[i]); !st) return st;
    }
  }
  return base::Ok();
}

// Loops over packets until one is worth returning: a data block, the end, or an error. Progress,
// logs, totals and the like are read to their last byte and dropped, which keeps the stream at a
// packet boundary.
base::Result<ChClient::Event> ChClient::Next(const base::Context& ctx, ChBlock& block, bool skip) {
  if (broken_) return base::Fail("clickhouse: connection is broken");
  stream_.SetReadLimits(ctx, ReadTimeout(), CancelPacket(), kCancelGrace);
  auto fail = [&](base::Error err) -> base::Result<Event> {
    broken_ = true;
    // Once Cancel has gone out, a read error is most likely a result of it, so the caller is given
    // the context's error instead.
    if (stream_.cancel_sent() && ctx.Err()) return base::Fail(*ctx.Err());
    return base::Fail(err);
  };
  for (;;) {
    std::uint64_t code = 0;
    if (auto st = ReadVarint(code); !st) return fail(st.error());
    switch (code) {
      case kServerData: {
        if (auto st = ReadBlock(block, skip || stream_.cancel_sent()); !st) return fail(st.error());
        // Cancel may go out while the block is being read, hence the second look: blocks that
        // arrive after it are drained and not handed over.
        if (stream_.cancel_sent()) continue;
        return Event::kData;
      }
      case kServerTotals:
      case kServerExtremes:
      case kServerLog: {
        ChBlock dropped;
        if (auto st = ReadBlock(dropped, true); !st) return fail(st.error());
        continue;
      }
      case kServerProgress: {
        std::uint64_t v = 0;
        // With revision_ at 54412 this is 3. A wrong count would leave a counter to be read as the
        // next packet code.
        int n = revision_ >= kRevClientWriteInfo ? 5 : 3;
        for (int i = 0; i < n; ++i) {
          if (auto st = ReadVarint(v); !st) return fail(st.error());
        }
        continue;
      }
      case kServerProfileInfo: {
        std::uint64_t v = 0;
        if (auto st = ReadVarint(v); !st) return fail(st.error());  // rows
        if (auto st = ReadVarint(v); !st) return fail(st.error());  // blocks
        if (auto st = ReadVarint(v); !st) return fail(st.error());  // bytes
        if (auto st = stream_.Skip(1); !st) return fail(st.error());  // applied limit
        if (auto st = ReadVarint(v); !st) return fail(st.error());  // rows before limit
        if (auto st = stream_.Skip(1); !st) return fail(st.error());  // calculated rows before limit
        continue;
      }
      case kServerTableColumns: {
        std::string a, b;
        if (auto st = ReadString(a); !st) return fail(st.error());
        if (auto st = ReadString(b); !st) return fail(st.error());
        continue;
      }
      case kServerException: {
        auto e = ReadException();
        if (!e) return fail(e.error());
        // A query refused before it ran (a syntax error) leaves our end-of-tables block
        // unread on the server, so the connection is not used again.
        broken_ = true;
        if (stream_.cancel_sent() && ctx.Err()) return base::Fail(*ctx.Err());
        return base::Fail(*e);
      }
      case kServerEndOfStream:
        // A cancelled query that still ends in order leaves broken_ unset, as the stream stands at
        // a packet boundary.
        if (stream_.cancel_sent() && ctx.Err()) return base::Fail(*ctx.Err());
        return Event::kEnd;
      case kServerPong:
        continue;
      default:
        return fail(base::Error("clickhouse: unexpected packet " + std::to_string(code)));
    }
  }
}

// Meant for the time between queries: apart from progress, a packet other than Pong breaks the
// connection, so a data block still on its way would do so too.
base::Status ChClient::Ping(const base::Context& ctx) {
  if (broken_) return base::Fail("clickhouse: connection is broken");
  std::string p;
  PutVarint(p, kClientPing);
  if (auto st = Write(ctx, p); !st) return st;
  stream_.SetReadLimits(ctx, ReadTimeout());
  for (;;) {
    std::uint64_t code = 0;
    if (auto st = ReadVarint(code); !st) {
      broken_ = true;
      return st;
    }
    if (code == kServerPong) return base::Ok();
    if (code == kServerProgress) {
      std::uint64_t v = 0;
      for (int i = 0; i < 3; ++i) {
        if (auto st = ReadVarint(v); !st) return st;
      }
      continue;
    }
    broken_ = true;
    return base::Fail("clickhouse: unexpected packet " + std::to_string(code) + " in ping");
  }
}

}  // namespace quillo::dbconn
