// Our SFTP client against a small scripted peer that misbehaves on purpose: names that try
// to climb out of a downloaded tree, packets longer than any sane bound, lengths that do
// not add up. None of it may write outside the chosen folder, over-read or allocate wildly.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "sftpops/ops.h"
#include "sftpops/transfer.h"
#include "sshconn/ssh_env.h"
#include "sshconn/sftp_client.h"
#include "sshconn/sftp_wire.h"

namespace quillo::sftpops {
namespace {

namespace sftp = sshconn::sftp;

// Answers each request synchronously from `reply`; a folder at "/r" holds `names`.
class ScriptedPeer {
 public:
  std::vector<std::string> names = {"ok"};
  // Extension names announced in the version packet.
  std::vector<std::string> extensions;
  // Every request type received, in order.
  std::vector<sftp::Packet> seen;
  // Replaces the whole answer to a request of this type, when set.
  std::function<std::string(sftp::Packet type, std::uint32_t id)> override_reply;

  std::shared_ptr<sshconn::SftpClient> Start() {
    client_ = std::make_shared<sshconn::SftpClient>(sshconn::SftpClient::Transport{
        [this](std::string_view bytes) { return Take(bytes); },
        [] {},
    });
    base::Status st = client_->Start(std::chrono::seconds(5));
    EXPECT_TRUE(st) << st.error().message();
    return client_;
  }

 private:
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

  base::Status Take(std::string_view bytes) {
    sftp::Decoder d(bytes);
    (void)d.U32();
    auto type = static_cast<sftp::Packet>(*d.U8());
    if (type == sftp::Packet::kInit) {
      sftp::Encoder version(sftp::Packet::kVersion);
      version.U32(3);
      for (const std::string& e : extensions) version.String(e).String("1");
      client_->Receive(version.Finish());
      return base::Ok();
    }
    seen.push_back(type);
    std::uint32_t id = *d.U32();
    if (override_reply) {
      std::string r = override_reply(type, id);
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
        return sftp::Encoder(sftp::Packet::kAttrs).U32(id).Attributes(path == "/r" ? DirAttrs() : FileAttrs(1)).Finish();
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
      case sftp::Packet::kRead:
        return Status(id, sftp::StatusCode::kEof);
      default:
        return Status(id, sftp::StatusCode::kOk);
    }
  }

  std::shared_ptr<sshconn::SftpClient> client_;
  bool listed_ = false;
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
    peer.override_reply = [&](sftp::Packet, std::uint32_t id) { return c.reply(id); };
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
  offering.override_reply = [](sftp::Packet type, std::uint32_t id) -> std::string {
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
  EXPECT_EQ(offering.seen, std::vector<sftp::Packet>{sftp::Packet::kExtended});

  // A server without it gets the plain rename.
  ScriptedPeer plain;
  auto old_client = plain.Start();
  base::Status renamed = Rename(*old_client, "/r/ok", "/r/new");
  EXPECT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(plain.seen, std::vector<sftp::Packet>{sftp::Packet::kRename});
}

}  // namespace
}  // namespace quillo::sftpops
