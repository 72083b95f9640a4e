// Our SFTP client against a small scripted peer that misbehaves on purpose: names that try
// to climb out of a downloaded tree, packets longer than any sane bound, lengths that do
// not add up, folders nested without end, listings without end, absurd limits and a server
// that stops answering. None of it may write outside the chosen folder, over-read, allocate
// wildly, exhaust the stack or hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "sftpops/ops.h"
#include "sftpops/transfer.h"
#include "sshconn/ssh_env.h"
#include "sshconn/sftp_client.h"
#include "sshconn/sftp_wire.h"
#include "testing/wait.h"

namespace quillo::sftpops {
namespace {

namespace sftp = sshconn::sftp;

// Answers each request synchronously, on the sending thread; a folder at "/r" holds `names`.
class ScriptedPeer {
 public:
  std::vector<std::string> names = {"ok"};
  // The paths that are folders; everything else is a file of one byte.
  std::set<std::string> dirs = {"/r"};
  // Extension names announced in the version packet.
  std::vector<std::string> extensions;
  // The answer to limits@openssh.com, when announced.
  std::uint64_t limits[4] = {0, 0, 0, 0};
  // The answer to a request instead of the usual one, when it returns a packet; kSilence
  // leaves the request unanswered. `rest` holds what follows the id.
  static inline const std::string kSilence = "silence";
  std::function<std::string(sftp::Packet type, std::uint32_t id, sftp::Decoder& rest)> override_reply;
  // Once a request of this type comes, the peer stops reading, as a server whose channel
  // window is full: that send (having taken `stalled_take` bytes of it) and every later one
  // wait until their context is done.
  std::optional<sftp::Packet> stop_reading_at;
  std::size_t stalled_take = 0;

  std::shared_ptr<sshconn::SftpClient> Start(std::chrono::milliseconds reply_limit = sshconn::kSftpReplyLimit) {
    client_ = std::make_shared<sshconn::SftpClient>(
        sshconn::SftpClient::Transport{
            [this](std::string_view bytes, const base::Context& ctx, std::size_t& sent) {
              return Take(bytes, ctx, sent);
            },
            [] {},
        },
        reply_limit);
    base::Status st = client_->Start(std::chrono::seconds(5));
    EXPECT_TRUE(st) << st.error().message();
    return client_;
  }
  // Sends waiting on a peer that stopped reading.
  std::size_t Stalled() {
    std::lock_guard lock(mu_);
    return stalled_;
  }
  // Every request type received, in order.
  std::vector<sftp::Packet> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t Seen(sftp::Packet type) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::ranges::count(seen_, type));
  }

  static sftp::Attrs FileAttrs(std::uint64_t size) {
    sftp::Attrs a;
    a.flags = sftp::Attrs::kSize | sftp::Attrs::kPermissions | sftp::Attrs::kTimes;
    a.size = size;
    a.permissions = 0100644;
    return a;
  }
  static sftp::Attrs DirAttrs() {
    sftp::Attrs a = FileAttrs(0);
    a.permissions = 040755;
    return a;
  }
  static std::string Status(std::uint32_t id, sftp::StatusCode code) {
    return sftp::Encoder(sftp::Packet::kStatus).U32(id).U32(static_cast<std::uint32_t>(code)).String("").String("").Finish();
  }

 private:
  base::Status Take(std::string_view bytes, const base::Context& ctx, std::size_t& sent) {
    sftp::Decoder d(bytes);
    (void)d.U32();
    auto type = static_cast<sftp::Packet>(*d.U8());
    if (stop_reading_at == type) stopped_ = true;
    if (stopped_) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(type);
        stalled_++;
      }
      sent = std::min(stalled_take, bytes.size());
      stalled_take = 0;
      ctx.Wait();
      return base::Fail(*ctx.Err());
    }
    sent = bytes.size();
    if (type == sftp::Packet::kInit) {
      sftp::Encoder version(sftp::Packet::kVersion);
      version.U32(3);
      for (const std::string& e : extensions) version.String(e).String("1");
      client_->Receive(version.Finish());
      return base::Ok();
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(type);
    }
    std::uint32_t id = *d.U32();
    if (override_reply) {
      sftp::Decoder rest = d;
      std::string r = override_reply(type, id, rest);
      if (r == kSilence) return base::Ok();
      if (!r.empty()) {
        client_->Receive(r);
        return base::Ok();
      }
    }
    std::string path = type == sftp::Packet::kReaddir || type == sftp::Packet::kClose ? "" : std::string(*d.String());
    client_->Receive(Answer(type, id, path));
    return base::Ok();
  }

  std::string Answer(sftp::Packet type, std::uint32_t id, const std::string& path) {
    switch (type) {
      case sftp::Packet::kRealpath:
        return sftp::Encoder(sftp::Packet::kName).U32(id).U32(1).String("/r").String("").Attributes({}).Finish();
      case sftp::Packet::kLstat:
      case sftp::Packet::kStat:
        return sftp::Encoder(sftp::Packet::kAttrs).U32(id).Attributes(dirs.contains(path) ? DirAttrs() : FileAttrs(1)).Finish();
      case sftp::Packet::kOpendir:
        listed_ = false;
        return sftp::Encoder(sftp::Packet::kHandle).U32(id).String("d").Finish();
      case sftp::Packet::kReaddir: {
        if (listed_) return Status(id, sftp::StatusCode::kEof);
        listed_ = true;
        sftp::Encoder e(sftp::Packet::kName);
        e.U32(id).U32(static_cast<std::uint32_t>(names.size()));
        for (const std::string& n : names) e.String(n).String(n).Attributes(FileAttrs(1));
        return e.Finish();
      }
      case sftp::Packet::kOpen:
        return sftp::Encoder(sftp::Packet::kHandle).U32(id).String("f").Finish();
      case sftp::Packet::kFstat:
        return sftp::Encoder(sftp::Packet::kAttrs).U32(id).Attributes(FileAttrs(1 << 30)).Finish();
      case sftp::Packet::kRead:
        return Status(id, sftp::StatusCode::kEof);
      case sftp::Packet::kExtended:
        return sftp::Encoder(sftp::Packet::kExtendedReply)
            .U32(id)
            .U64(limits[0])
            .U64(limits[1])
            .U64(limits[2])
            .U64(limits[3])
            .Finish();
      default:
        return Status(id, sftp::StatusCode::kOk);
    }
  }

  std::shared_ptr<sshconn::SftpClient> client_;
  std::atomic<bool> stopped_{false};
  bool listed_ = false;
  std::mutex mu_;
  std::vector<sftp::Packet> seen_;
  std::size_t stalled_ = 0;
};

struct Outcome {
  std::vector<std::string> ends;
  Hooks hooks() {
    Hooks h;
    h.Done = [this](const std::string&, std::int64_t b) { ends.push_back("done " + std::to_string(b)); };
    h.Error = [this](const std::string&, const base::Error& e) { ends.push_back("error " + e.message()); };
    return h;
  }
};

TEST(HostilePeerTest, TreeNamesThatClimbOutAreRefused) {
  for (const std::string& name : std::vector<std::string>{"../x", "a/../../x", "/etc/passwd", std::string("x\0y", 3), ""}) {
    std::string local = sshconn::testing::TempDir("hostile");
    std::string inside = local + "/chosen";
    std::filesystem::create_directories(inside);
    ScriptedPeer peer;
    peer.names = {"ok", name};
    auto client = peer.Start();
    Outcome out;
    DownloadTree(base::Context::Background(), *client, "/r", inside, "t", out.hooks());
    ASSERT_EQ(out.ends.size(), 1u) << name;
    EXPECT_NE(out.ends[0].find("invalid name"), std::string::npos) << out.ends[0];
    // Nothing was written at all: the walk ends before any copy.
    EXPECT_TRUE(std::filesystem::is_empty(inside)) << name;
    EXPECT_FALSE(std::filesystem::exists(local + "/x")) << name;
    std::filesystem::remove_all(local);
  }
}

TEST(HostilePeerTest, DotNamesAreLeftOutOfListings) {
  ScriptedPeer peer;
  peer.names = {".", "..", "fine"};
  auto client = peer.Start();
  auto listed = client->ReadDir("/r");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "fine");
}

TEST(HostilePeerTest, OutOfBoundPacketsEndTheClient) {
  struct Case {
    const char* what;
    std::function<std::string(std::uint32_t id)> reply;
  } cases[] = {
      {"a length far past the read size",
       [](std::uint32_t) { return std::string("\x7f\xff\xff\xff", 4); }},
      {"a length below a header", [](std::uint32_t) { return std::string("\x00\x00\x00\x02\x65\x00", 6); }},
      {"a name longer than its packet",
       [](std::uint32_t id) {
         return sftp::Encoder(sftp::Packet::kName).U32(id).U32(1).U32(1000000).Finish();
       }},
      {"attributes cut short",
       [](std::uint32_t id) { return sftp::Encoder(sftp::Packet::kAttrs).U32(id).U32(sftp::Attrs::kSize).U32(1).Finish(); }},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer;
    auto client = peer.Start();
    peer.override_reply = [&](sftp::Packet, std::uint32_t id, sftp::Decoder&) { return c.reply(id); };
    auto r = client->Stat("/r/ok");
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(base::Is(r.error(), sftp::kBadPacket)) << c.what << ": " << r.error().message();
    // The client is finished: later requests fail at once with the same error.
    peer.override_reply = nullptr;
    auto later = client->Stat("/r/ok");
    ASSERT_FALSE(later) << c.what;
    EXPECT_TRUE(base::Is(later.error(), sftp::kBadPacket)) << c.what;
  }
}

TEST(HostilePeerTest, RenameFallsBackToThePlainFormOnlyWithoutTheExtension) {
  // A server offering posix-rename that refuses it: its refusal is the answer, with no second try.
  ScriptedPeer offering;
  offering.extensions = {"posix-rename@openssh.com"};
  auto client = offering.Start();
  offering.override_reply = [](sftp::Packet type, std::uint32_t id, sftp::Decoder&) -> std::string {
    if (type != sftp::Packet::kExtended) return "";
    return sftp::Encoder(sftp::Packet::kStatus)
        .U32(id)
        .U32(static_cast<std::uint32_t>(sftp::StatusCode::kPermissionDenied))
        .String("denied")
        .String("")
        .Finish();
  };
  base::Status refused = Rename(*client, "/r/ok", "/r/new");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("denied"), std::string::npos) << refused.error().message();
  EXPECT_EQ(offering.seen(), std::vector<sftp::Packet>{sftp::Packet::kExtended});

  // A server without it gets the plain rename.
  ScriptedPeer plain;
  auto old_client = plain.Start();
  base::Status renamed = Rename(*old_client, "/r/ok", "/r/new");
  EXPECT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(plain.seen(), std::vector<sftp::Packet>{sftp::Packet::kRename});
}

// Every folder holds one more folder, for ever: the walks end with a clear error long before
// the stack or memory could run out, and nothing is written.
TEST(HostilePeerTest, EndlessNestingEndsTheWalkWithAClearError) {
  ScriptedPeer peer;
  auto client = peer.Start();
  std::set<std::string> listed;  // handles already listed once
  peer.override_reply = [&](sftp::Packet type, std::uint32_t id, sftp::Decoder& rest) -> std::string {
    std::string arg(*rest.String());
    switch (type) {
      case sftp::Packet::kStat:
      case sftp::Packet::kLstat:
        return sftp::Encoder(sftp::Packet::kAttrs).U32(id).Attributes(ScriptedPeer::DirAttrs()).Finish();
      case sftp::Packet::kOpendir:
        return sftp::Encoder(sftp::Packet::kHandle).U32(id).String(arg).Finish();
      case sftp::Packet::kReaddir:
        if (!listed.insert(arg).second) return ScriptedPeer::Status(id, sftp::StatusCode::kEof);
        return sftp::Encoder(sftp::Packet::kName).U32(id).U32(1).String("d").String("d").Attributes(ScriptedPeer::DirAttrs()).Finish();
      default:
        return "";
    }
  };
  base::Status walked = client->Walk("/r", [](const std::string&, const sftp::Attrs&) { return base::Ok(); });
  ASSERT_FALSE(walked);
  EXPECT_NE(walked.error().message().find("nested deeper than 256 levels"), std::string::npos) << walked.error().message();

  listed.clear();
  std::string local = sshconn::testing::TempDir("nesting");
  Outcome out;
  DownloadTree(base::Context::Background(), *client, "/r", local, "t", out.hooks());
  ASSERT_EQ(out.ends.size(), 1u);
  EXPECT_NE(out.ends[0].find("nested deeper than 256 levels"), std::string::npos) << out.ends[0];
  EXPECT_TRUE(std::filesystem::is_empty(local));
  std::filesystem::remove_all(local);
}

// A folder whose listing never ends, in many small names or in few huge ones.
TEST(HostilePeerTest, EndlessListingEndsWithAClearError) {
  struct Case {
    const char* what;
    std::size_t per_packet;
    std::size_t name_bytes;
  } cases[] = {
      {"many names", 4000, 12},
      {"huge names", 1, 200 * 1024},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer;
    auto client = peer.Start();
    std::size_t sent = 0;
    peer.override_reply = [&](sftp::Packet type, std::uint32_t id, sftp::Decoder&) -> std::string {
      if (type != sftp::Packet::kReaddir) return "";
      sftp::Encoder e(sftp::Packet::kName);
      e.U32(id).U32(static_cast<std::uint32_t>(c.per_packet));
      for (std::size_t i = 0; i < c.per_packet; ++i) {
        std::string name = std::to_string(sent++);
        name.resize(c.name_bytes, 'x');
        e.String(name).String("").Attributes(ScriptedPeer::FileAttrs(1));
      }
      return e.Finish();
    };
    auto listed = client->ReadDir("/r");
    ASSERT_FALSE(listed) << c.what;
    EXPECT_NE(listed.error().message().find("lists more than 1000000 entries or 256 MiB of names"), std::string::npos)
        << c.what << ": " << listed.error().message();
    // Stopped at the bound, not long after it.
    EXPECT_LE(sent, sshconn::kMaxListEntries + c.per_packet) << c.what;
    EXPECT_FALSE(client->Dead()) << c.what;
  }
}

// Whatever limits a server announces, reads and writes keep a sane size and an upload
// moves: a maximum packet of 1024 once made every write empty, for ever.
TEST(HostilePeerTest, AnnouncedLimitsAreClampedAndNoWriteIsEmpty) {
  struct Case {
    const char* what;
    std::uint64_t limits[4];
  } cases[] = {
      {"packet of 1024", {1024, 1024, 1024, 0}},
      {"all zero", {0, 0, 0, 0}},
      {"all one", {1, 1, 1, 1}},
      {"packet below its framing", {100, 0, 0, 0}},
      {"all huge", {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer;
    peer.extensions = {"limits@openssh.com"};
    std::copy(std::begin(c.limits), std::end(c.limits), peer.limits);
    std::vector<std::size_t> writes;
    peer.override_reply = [&](sftp::Packet type, std::uint32_t, sftp::Decoder& rest) -> std::string {
      if (type == sftp::Packet::kWrite) {
        (void)rest.String();
        (void)rest.U64();
        writes.push_back(rest.String()->size());
      }
      return "";
    };
    auto client = peer.Start();
    sshconn::SftpLimits l = client->limits();
    EXPECT_GE(l.read_size, 4096u) << c.what;
    EXPECT_GE(l.write_size, 4096u) << c.what;
    EXPECT_LE(l.read_size, 255u * 1024) << c.what;
    EXPECT_LE(l.write_size, 255u * 1024) << c.what;
    EXPECT_GE(l.requests, 1u) << c.what;

    auto file = client->Create("/r/up");
    ASSERT_TRUE(file) << c.what;
    const std::string data(300 * 1024, 'u');
    ASSERT_TRUE((*file)->Write(data)) << c.what;
    ASSERT_TRUE((*file)->Close()) << c.what;
    std::size_t sum = 0;
    for (std::size_t w : writes) {
      EXPECT_GT(w, 0u) << c.what;
      sum += w;
    }
    EXPECT_EQ(sum, data.size()) << c.what;
  }
}

// A server that takes the request and never answers: a cancel ends every kind of transfer
// within a second, with "transfer cancelled", and the client still serves other callers.
TEST(HostilePeerTest, CancelEndsATransferWaitingOnAStalledServer) {
  using namespace std::chrono_literals;
  std::string local = sshconn::testing::TempDir("stalled");
  {
    std::ofstream big(local + "/big", std::ios::binary);
    big << std::string(8 << 20, 'b');
  }
  std::filesystem::create_directories(local + "/tree");
  {
    std::ofstream f(local + "/tree/f", std::ios::binary);
    f << std::string(8 << 20, 'f');
  }
  struct Case {
    const char* what;
    sftp::Packet stalls;
    std::function<void(const base::Context&, sshconn::SftpClient&, const Hooks&)> run;
  } cases[] = {
      {"download", sftp::Packet::kRead,
       [&](const base::Context& ctx, sshconn::SftpClient& c, const Hooks& h) {
         DownloadFile(ctx, c, "/r/f", local + "/down", "t", h);
       }},
      {"upload", sftp::Packet::kWrite,
       [&](const base::Context& ctx, sshconn::SftpClient& c, const Hooks& h) {
         UploadFile(ctx, c, local + "/big", "/r/up", "t", h);
       }},
      {"tree download's walk", sftp::Packet::kReaddir,
       [&](const base::Context& ctx, sshconn::SftpClient& c, const Hooks& h) {
         DownloadTree(ctx, c, "/r", local + "/got", "t", h);
       }},
      {"tree upload", sftp::Packet::kWrite,
       [&](const base::Context& ctx, sshconn::SftpClient& c, const Hooks& h) {
         UploadTree(ctx, c, local + "/tree", "/r", "t", h);
       }},
      {"stat of a file", sftp::Packet::kFstat,
       [&](const base::Context& ctx, sshconn::SftpClient& c, const Hooks& h) {
         DownloadFile(ctx, c, "/r/f", local + "/down", "t", h);
       }},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer;
    peer.dirs.insert("/r/tree");
    peer.override_reply = [&](sftp::Packet type, std::uint32_t, sftp::Decoder&) -> std::string {
      return type == c.stalls ? ScriptedPeer::kSilence : "";
    };
    auto client = peer.Start();
    base::Context ctx = base::Context::Background().WithCancel();
    Outcome out;
    std::atomic<bool> ended{false};
    std::thread transfer([&] {
      Hooks h = out.hooks();
      c.run(ctx, *client, h);
      ended = true;
    });
    ASSERT_TRUE(quillo::testing::WaitFor([&] { return peer.Seen(c.stalls) > 0; })) << c.what;
    EXPECT_FALSE(ended) << c.what;
    ctx.Cancel();
    bool quick = quillo::testing::WaitFor([&] { return ended.load(); }, 1s, 5ms);
    EXPECT_TRUE(quick) << c.what;
    if (!quick) ADD_FAILURE() << "giving the stalled transfer up";
    transfer.join();
    EXPECT_EQ(out.ends, std::vector<std::string>{"error transfer cancelled"}) << c.what;
    peer.override_reply = nullptr;
    EXPECT_TRUE(client->Stat("/r/ok")) << c.what;
  }
  std::filesystem::remove_all(local);
}

// An upload whose server stops reading waits in the send, not for an answer: a cancel still
// ends it within a second. A request cut off half-sent ends the client (the stream cannot
// go on); one that never started leaves it working. A second upload waiting for its turn
// to send ends on its own cancel while the first still waits.
TEST(HostilePeerTest, CancelEndsAnUploadWhoseServerStopsReading) {
  using namespace std::chrono_literals;
  std::string local = sshconn::testing::TempDir("unread");
  {
    std::ofstream big(local + "/big", std::ios::binary);
    big << std::string(8 << 20, 'b');
  }
  struct Case {
    const char* what;
    std::size_t taken;  // of the write request that stalls
    bool client_lives;
  } cases[] = {
      {"stalls before the request", 0, true},
      {"stalls half-way through the request", 1000, false},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer;
    auto client = peer.Start();
    peer.stop_reading_at = sftp::Packet::kWrite;
    peer.stalled_take = c.taken;
    auto upload = [&](const base::Context& ctx, Outcome& out, std::atomic<bool>& ended, const std::string& to) {
      return std::thread([&, ctx, to] {
        UploadFile(ctx, *client, local + "/big", to, "t", out.hooks());
        ended = true;
      });
    };
    base::Context first_ctx = base::Context::Background().WithCancel();
    base::Context second_ctx = base::Context::Background().WithCancel();
    Outcome first, second;
    std::atomic<bool> first_ended{false}, second_ended{false};
    std::thread a = upload(first_ctx, first, first_ended, "/r/a");
    ASSERT_TRUE(quillo::testing::WaitFor([&] { return peer.Stalled() == 1; })) << c.what;
    std::thread b = upload(second_ctx, second, second_ended, "/r/b");
    // The second one's open is answered from the stalled peer's queue only once the first
    // send is over; until then it waits for its turn.
    EXPECT_FALSE(quillo::testing::WaitFor([&] { return second_ended.load(); }, 200ms, 5ms)) << c.what;
    second_ctx.Cancel();
    EXPECT_TRUE(quillo::testing::WaitFor([&] { return second_ended.load(); }, 1s, 5ms)) << c.what;
    EXPECT_FALSE(first_ended) << c.what;
    first_ctx.Cancel();
    EXPECT_TRUE(quillo::testing::WaitFor([&] { return first_ended.load(); }, 1s, 5ms)) << c.what;
    a.join();
    b.join();
    EXPECT_EQ(first.ends, std::vector<std::string>{"error transfer cancelled"}) << c.what;
    EXPECT_EQ(second.ends, std::vector<std::string>{"error transfer cancelled"}) << c.what;
    EXPECT_EQ(client->Dead(), !c.client_lives) << c.what;
  }
  std::filesystem::remove_all(local);
}

// Without a cancel, a request left unanswered ends the client after its time limit.
TEST(HostilePeerTest, AServerThatStopsAnsweringEndsTheClient) {
  ScriptedPeer peer;
  auto client = peer.Start(std::chrono::milliseconds(200));
  peer.override_reply = [](sftp::Packet, std::uint32_t, sftp::Decoder&) { return ScriptedPeer::kSilence; };
  auto stat = client->Stat("/r/ok");
  ASSERT_FALSE(stat);
  EXPECT_TRUE(base::Is(stat.error(), sshconn::kSftpTimeout)) << stat.error().message();
  EXPECT_TRUE(client->Dead());
}

}  // namespace
}  // namespace quillo::sftpops
