// SftpClient is our SFTP version 3 client; SftpFile one open remote file of it.
//
// It speaks over a byte transport: in the product an "sftp" subsystem channel of a
// connection (OpenSftp), driven by that connection's pump; in tests any peer. Requests are
// multiplexed by id, so page calls, transfers and the poller share one client at once:
// each caller posts its request and waits for its own reply. File reads and writes keep
// only as much in flight as the link carries in about two round trips (LinkPace), so a
// listing or a rename sent during a transfer is answered within about a round trip plus
// its own bytes, not after the transfer's deep pipeline. Replies are parsed on the
// transport's thread (the pump), which only files them and wakes the waiters; it never
// sends. File reads and writes are pipelined: many requests in flight per file (the size
// and count from the server's limits@openssh.com answer when offered, else OpenSSH's 64
// requests of 32 KiB), results taken in order, never more than the window in memory.
//
// A server packet longer than the negotiated read size plus 256 KiB, or one whose lengths
// do not add up, ends the client with a clear error; so does the end of the transport, and
// a request left unanswered past the reply time limit. Every waiting and later request then
// fails with that error. A wait given a context ends as soon as that context is done (the
// request is abandoned, the client goes on), with the context's error; that holds for a
// request waiting to be sent, too (a server that stops reading fills the channel's
// window), except that a request cut off half-sent ends the client.
//
// Thread safety: every SftpClient method may be called from any thread, except that
// Receive and End belong to the transport's thread. An SftpFile is used by one thread at a
// time; several files of one client may be used at once from different threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "sshconn/conn.h"
#include "sshconn/link_pace.h"
#include "sshconn/sftp_wire.h"

namespace quillo::sshconn {

extern const base::Error kSftpNotExist;        // "file does not exist"
extern const base::Error kSftpPermission;      // "permission denied"
extern const base::Error kSftpClosed;          // "sftp: connection closed"
extern const base::Error kSftpTimeout;         // "sftp: no answer from the server"

// What one folder listing may hold; a server sending more is refused.
inline constexpr std::size_t kMaxListEntries = 1'000'000;
inline constexpr std::size_t kMaxListNameBytes = 256u << 20;
// How deep a walk goes, and how many entries it may visit in all.
inline constexpr std::size_t kMaxWalkDepth = 256;
inline constexpr std::size_t kMaxWalkEntries = kMaxListEntries;
// A request unanswered for this long means the server is stuck.
inline constexpr std::chrono::milliseconds kSftpReplyLimit = std::chrono::seconds(120);

struct SftpEntry {
  std::string name;
  sftp::Attrs attrs;  // as listed: a link is described by itself, not followed
};

struct SftpLimits {
  std::size_t read_size = 32 * 1024;
  std::size_t write_size = 32 * 1024;
  std::size_t requests = 64;  // in flight per file
};

class SftpClient;

class SftpFile {
 public:
  ~SftpFile();  // closes the handle when Close was not called (errors dropped)
  SftpFile(const SftpFile&) = delete;
  SftpFile& operator=(const SftpFile&) = delete;

  base::Result<sftp::Attrs> Stat();
  // Reads on from the current position, keeping requests in flight ahead of it; 0 at the
  // end of the file. `expected_size` (from a stat) keeps the read-ahead from asking far
  // past the end.
  base::Result<std::size_t> Read(char* buf, std::size_t n);
  void ExpectSize(std::uint64_t size) { size_hint_ = size; }
  // Writes on at the current position; earlier writes' failures surface here or on Close.
  base::Status Write(std::string_view data);
  // Closes the handle after every write, returning the first failure of writes and close;
  // a file that was never written is closed without waiting for the answer.
  base::Status Close();

 private:
  friend class SftpClient;
  SftpFile(std::shared_ptr<SftpClient> client, std::string handle, std::string path, base::Context ctx);
  struct ReadRequest {
    std::uint32_t id;
    std::uint64_t offset;
    std::uint32_t length;
  };
  base::Status FillReads();
  void ForgetReads();
  base::Status WaitOneWrite();
  base::Status Flush();

  const std::shared_ptr<SftpClient> client_;
  const std::string handle_;
  const std::string path_;
  const SftpLimits limits_;
  const base::Context ctx_;  // every wait of the file ends when it is done
  bool closed_ = false;
  std::uint64_t read_next_ = 0;  // offset of the next read request
  std::uint64_t size_hint_ = UINT64_MAX;
  bool eof_ = false;
  std::deque<ReadRequest> reads_;
  std::string chunk_;  // the front reply's body, its data not yet handed out in [pos, end)
  std::size_t chunk_pos_ = 0;
  std::size_t chunk_end_ = 0;
  std::uint64_t write_next_ = 0;
  std::deque<std::uint32_t> writes_;
  bool wrote_ = false;
  std::optional<base::Error> write_error_;
};

class SftpClient : public std::enable_shared_from_this<SftpClient> {
 public:
  struct Transport {
    // Sends all of `bytes`; a wait for room ends once `ctx` is done, with its error and
    // `sent` telling how much went out.
    std::function<base::Status(std::string_view bytes, const base::Context& ctx, std::size_t& sent)> send;
    std::function<void()> close;
  };

  explicit SftpClient(Transport transport, std::chrono::milliseconds reply_limit = kSftpReplyLimit);
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // The version exchange and the server's limits; call once before any request.
  base::Status Start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // From the transport: bytes from the server, and its end.
  void Receive(std::string_view bytes);
  void End(const base::Error& why);
  // Ends the client: waiting requests fail with kSftpClosed, or with `why` (the end of the
  // connection beneath, so one fault reads the same on every road); the transport is closed.
  void Close(const std::optional<base::Error>& why = std::nullopt);

  // True once the client was closed or lost its transport; it answers nothing any more.
  bool Dead() const;
  SftpLimits limits() const;
  bool HasExtension(std::string_view name) const;

  // The requests below wait for their answer until `ctx` is done; a file keeps the context
  // it was opened with for all its reads, writes and its close.
  base::Result<std::string> RealPath(const std::string& path, const base::Context& ctx = base::Context::Background());
  base::Result<sftp::Attrs> Stat(const std::string& path, const base::Context& ctx = base::Context::Background());
  base::Result<sftp::Attrs> Lstat(const std::string& path, const base::Context& ctx = base::Context::Background());
  // The folder's entries in the server's order, without "." and "..". A name that holds
  // "/" or NUL, or is empty, is refused: no server may steer a path with it. So is a
  // listing past kMaxListEntries entries or kMaxListNameBytes bytes of names.
  base::Result<std::vector<SftpEntry>> ReadDir(const std::string& path,
                                               const base::Context& ctx = base::Context::Background());
  base::Result<std::unique_ptr<SftpFile>> Open(const std::string& path, std::uint32_t flags,
                                               const sftp::Attrs& attrs = {},
                                               const base::Context& ctx = base::Context::Background());
  base::Result<std::unique_ptr<SftpFile>> OpenRead(const std::string& path,
                                                   const base::Context& ctx = base::Context::Background()) {
    return Open(path, sftp::kOpenRead, {}, ctx);
  }
  // Read and write, created or truncated, the server's default mode.
  base::Result<std::unique_ptr<SftpFile>> Create(const std::string& path,
                                                 const base::Context& ctx = base::Context::Background());
  base::Status Mkdir(const std::string& path, const base::Context& ctx = base::Context::Background());
  // Makes the folder and every missing parent; an existing folder is fine.
  base::Status MkdirAll(const std::string& path, const base::Context& ctx = base::Context::Background());
  base::Status Remove(const std::string& path);
  base::Status Rmdir(const std::string& path);
  base::Status Rename(const std::string& from, const std::string& to);
  // posix-rename@openssh.com: replaces an existing target.
  base::Status PosixRename(const std::string& from, const std::string& to);
  // Sends a rename (posix-rename when offered) without waiting for its answer, and only if
  // it can go at once: for clearing up after a cancel, which must not wait on the server.
  void RenameSoon(const std::string& from, const std::string& to);
  base::Status Chmod(const std::string& path, std::uint32_t mode);
  // Depth first from `root`: the root (by lstat) first, each folder before its entries,
  // entries in the server's order, links never followed. The first failure, of the walk or
  // of `visit`, ends it and is returned; so does a folder deeper than kMaxWalkDepth below
  // the root or a tree of more than kMaxWalkEntries entries.
  using WalkVisit = std::function<base::Status(const std::string& path, const sftp::Attrs& attrs)>;
  base::Status Walk(const std::string& root, const WalkVisit& visit,
                    const base::Context& ctx = base::Context::Background());
  // As Walk, but a link is visited as what it points to (its target's attributes) and a
  // link to a folder is entered, as a copy of the tree would. A link whose target is
  // missing, or a folder already open on the way down (a link loop), goes to `skip` with
  // the reason instead; a broken root fails the walk.
  using WalkSkip = std::function<void(const std::string& path, const std::string& why)>;
  base::Status WalkFollowing(const std::string& root, const WalkVisit& visit, const WalkSkip& skip,
                             const base::Context& ctx = base::Context::Background());

 private:
  friend class SftpFile;
  struct Reply {
    sftp::Packet type;
    std::string body;  // after the request id
  };
  struct Pending {
    bool done = false;
    bool abandoned = false;
    Reply reply;
    std::size_t bulk = 0;  // file data the request carries or asks for
    bool settled = false;  // its bulk no longer counts as in flight
    std::chrono::steady_clock::time_point sent_at{};
  };

  // Sends a request of `type`; `fill` writes what follows the id. A wait to send ends once
  // `ctx` is done; a request cut off half-sent by it ends the client.
  // `bulk`: the file bytes it reads or writes, counted in flight until its answer.
  base::Result<std::uint32_t> Post(sftp::Packet type, const std::function<void(sftp::Encoder&)>& fill,
                                   const base::Context& ctx, std::size_t bulk = 0) EXCLUDES(mu_);
  // Whether a file with requests in flight may send another bulk one (a file with none
  // always may), and how large bulk requests are now (see LinkPace).
  bool BulkRoom() const EXCLUDES(mu_);
  std::size_t BulkChunk(std::size_t largest) const EXCLUDES(mu_);
  // The answer to `p` came (or never will): its bulk leaves the count.
  void SettleLocked(Pending& p, bool answered) REQUIRES(mu_);
  base::Result<Reply> Await(std::uint32_t id, const base::Context& ctx) EXCLUDES(mu_);
  // Drops a request whose answer nobody will read.
  void Forget(std::uint32_t id) EXCLUDES(mu_);
  base::Result<Reply> Call(sftp::Packet type, const std::function<void(sftp::Encoder&)>& fill,
                           const base::Context& ctx);
  // A request answered by a status: Ok, or the status as an error naming `what`.
  base::Status CallStatus(std::string_view what, const std::string& path, sftp::Packet type,
                          const std::function<void(sftp::Encoder&)>& fill,
                          const base::Context& ctx = base::Context::Background());
  base::Result<sftp::Attrs> CallAttrs(std::string_view what, const std::string& path, sftp::Packet type,
                                      const std::function<void(sftp::Encoder&)>& fill, const base::Context& ctx);
  base::Result<std::string> CallHandle(std::string_view what, const std::string& path, sftp::Packet type,
                                       const std::function<void(sftp::Encoder&)>& fill, const base::Context& ctx);
  base::Status CloseHandle(const std::string& handle, const base::Context& ctx);
  struct WalkRules;
  base::Status WalkTree(const std::string& root, const WalkRules& rules, const base::Context& ctx);
  void FailLocked(const base::Error& why) REQUIRES(mu_);
  base::Status StartPacketLocked() REQUIRES(mu_);
  base::Status FinishPacketLocked() REQUIRES(mu_);
  void ReceiveBytes(std::string_view bytes, bool& closing) EXCLUDES(mu_);
  void SetLimits(const std::vector<std::uint64_t>& limits);

  const Transport transport_;
  const std::chrono::milliseconds reply_limit_;

  mutable base::Mutex mu_;
  base::CondVar cv_;  // a reply arrived, the version came or the client ended
  base::CondVar send_cv_;  // the packet being sent is out, or the client ended
  bool sending_ GUARDED_BY(mu_) = false;  // whole packets leave one at a time
  // The packet being received: its header gathered first, then its body straight into the
  // reply that waits for it (or dropped as it comes, when nobody will read it).
  struct Incoming {
    sftp::Packet type;
    std::uint32_t id = 0;
    std::size_t left = 0;  // bytes of the body still to come
    bool keep = true;
    std::string body;  // after the id; for the version packet, after the type
  };
  std::string header_ GUARDED_BY(mu_);
  std::optional<Incoming> incoming_ GUARDED_BY(mu_);
  std::uint32_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<std::uint32_t, Pending> pending_ GUARDED_BY(mu_);
  std::optional<std::uint32_t> version_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> extensions_ GUARDED_BY(mu_);
  SftpLimits limits_ GUARDED_BY(mu_);
  std::size_t max_packet_ GUARDED_BY(mu_);
  std::optional<base::Error> dead_ GUARDED_BY(mu_);
  std::size_t bulk_in_flight_ GUARDED_BY(mu_) = 0;
  LinkPace pace_ GUARDED_BY(mu_);
};

// Opens the "sftp" subsystem on a channel of `conn` and starts a client over it.
// A server without SFTP (no subsystem, or one that ends at once) gives kNoSftp with the
// server's own text as detail, or the refusal's.
base::Result<std::shared_ptr<SftpClient>> OpenSftp(const std::shared_ptr<Conn>& conn);
extern const base::Error kNoSftp;  // "this server offers no SFTP"

// "a" + "/" + "b" without doubling the slash.
std::string SftpJoin(std::string_view dir, std::string_view name);

}  // namespace quillo::sshconn
