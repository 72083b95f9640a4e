// Redis browsing, values with their caps, commands and TLS against a real Redis server.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "dbconn/manager.h"
#include "dbconn/redis_client.h"
#include "testing/loopback.h"
#include "testing/servers.h"

namespace quillo::dbconn {
namespace {

using base::Json;

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLO_REQUIRE_ENV(port, "QUILLO_REDIS_PORT");
    spec_.kind = "redis";
    spec_.host = testing::EnvOr("QUILLO_REDIS_HOST", "127.0.0.1");
    spec_.port = std::stoi(port);
    spec_.password = testing::EnvOr("QUILLO_REDIS_PASSWORD");
    auto h = m_.Open(ctx_, spec_);
    ASSERT_TRUE(h) << h.error().message();
    id_ = (*h)->id;
    client_ = (*h)->redis;
  }

  // Tests run side by side: each one works on databases of its own and empties them first.
  void Cmd(int db, std::vector<std::string> argv) {
    auto st = client_->WithDB(ctx_, db, [&](RedisConn& c) -> base::Status {
      auto r = c.Do(ctx_, argv);
      if (!r) return base::Fail(r.error());
      return base::Ok();
    });
    ASSERT_TRUE(st) << argv[0] << ": " << st.error().message();
  }

  Spec spec_;
  Manager m_;
  base::Context ctx_ = base::Context::Background();
  std::string id_;
  std::shared_ptr<RedisClient> client_;
};

TEST_F(RedisTest, OpenWithPasswordAndAclUser) {
  Spec bad = spec_;
  bad.password = "wrong";
  auto r = m_.Open(ctx_, bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("WRONGPASS"), std::string::npos) << r.error().message();
  Spec acl = spec_;
  acl.password = testing::EnvOr("QUILLO_REDIS_USER_PASSWORD");
  acl.options = {{"username", testing::EnvOr("QUILLO_REDIS_USER")}, {"initialDB", "3"}};
  auto h = m_.Open(ctx_, acl);
  ASSERT_TRUE(h) << h.error().message();
  // The handle works on its initial database; browsing another one leaves it there.
  Cmd(3, {"FLUSHDB"});
  ASSERT_TRUE(m_.RedisCommand(ctx_, (*h)->id, {"SET", "only-in-3", "v"}));
  EXPECT_TRUE(m_.RedisScan(ctx_, (*h)->id, 0, 0));
  auto got = m_.RedisCommand(ctx_, (*h)->id, {"GET", "only-in-3"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Json("v"));
  auto v = m_.RedisValueOf(ctx_, id_, 3, "only-in-3");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, "string");
  auto t = m_.Test(ctx_, acl);
  EXPECT_TRUE(t) << t.error().message();
  // An initial database that is not a number means database 0.
  Spec x = spec_;
  x.options = {{"initialDB", "x"}};
  auto hx = m_.Open(ctx_, x);
  ASSERT_TRUE(hx);
  ASSERT_TRUE(m_.RedisCommand(ctx_, (*hx)->id, {"SET", "initialdb-x-key", "v"}));
  auto in0 = m_.RedisValueOf(ctx_, id_, 0, "initialdb-x-key");
  ASSERT_TRUE(in0);
  EXPECT_EQ(in0->type, "string");
}

TEST_F(RedisTest, DatabasesAndScan) {
  auto dbs = m_.RedisDBs(ctx_, id_);
  ASSERT_TRUE(dbs);
  ASSERT_EQ(dbs->size(), 16u);
  EXPECT_EQ(dbs->back(), 15);
  Cmd(5, {"FLUSHDB"});
  Cmd(4, {"FLUSHDB"});
  for (int i = 0; i < 450; ++i) Cmd(5, {"SET", "k" + std::to_string(i), "v"});
  std::set<std::string> keys;
  std::uint64_t cursor = 0;
  int steps = 0;
  do {
    auto s = m_.RedisScan(ctx_, id_, 5, cursor);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->db, 5);
    keys.insert(s->keys.begin(), s->keys.end());
    cursor = s->cursor;
  } while (cursor != 0 && ++steps < 100);
  EXPECT_EQ(keys.size(), 450u);
  auto empty = m_.RedisScan(ctx_, id_, 4, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->keys.empty());
  auto refused = m_.RedisScan(ctx_, id_, 99, 0);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("out of range"), std::string::npos) << refused.error().message();
}

// A huge string is shown by its first bytes: only those cross the network.
TEST_F(RedisTest, HugeStringReadsOnlyWhatIsShown) {
  Cmd(9, {"FLUSHDB"});
  Cmd(9, {"SETRANGE", "huge", std::to_string(50 * 1024 * 1024 - 1), "x"});  // made on the server
  auto sent = [&] {
    auto info = client_->Do(ctx_, {"INFO", "stats"});
    EXPECT_TRUE(info);
    std::string text = info ? info->str : "";
    auto at = text.find("total_net_output_bytes:");
    return at == std::string::npos ? 0LL : std::atoll(text.c_str() + at + 23);
  };
  long long before = sent();
  auto v = m_.RedisValueOf(ctx_, id_, 9, "huge");
  long long after = sent();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->size, 50 * 1024 * 1024);
  EXPECT_TRUE(v->truncated);
  EXPECT_EQ(v->value->get<std::string>().size(), 10000u);
  EXPECT_LT(after - before, 5 * 1024 * 1024);  // other tests share the server; 50 MB would show
  Cmd(9, {"FLUSHDB"});
}

TEST_F(RedisTest, ValuesByTypeWithCaps) {
  std::string big(10001, 'x');
  Cmd(6, {"FLUSHDB"});
  Cmd(6, {"SET", "s", big});
  Cmd(6, {"SET", "short", "hé"});
  Cmd(6, {"EXPIRE", "short", "100"});
  std::vector<std::string> push = {"RPUSH", "l1000"}, push2 = {"RPUSH", "l1001"}, sadd = {"SADD", "set"},
                           hset = {"HSET", "h"}, zadd = {"ZADD", "z"};
  for (int i = 0; i < 1000; ++i) push.push_back(std::to_string(i));
  push2 = push;
  push2[1] = "l1001";
  push2.push_back("1000");
  for (int i = 0; i < 1200; ++i) sadd.push_back("m" + std::to_string(i));
  for (int i = 0; i < 1100; ++i) {
    hset.push_back("f" + std::to_string(i));
    hset.push_back("v");
  }
  for (int i = 0; i < 1002; ++i) {
    zadd.push_back(std::to_string(1002 - i));
    zadd.push_back("z" + std::to_string(i));
  }
  Cmd(6, push);
  Cmd(6, push2);
  Cmd(6, sadd);
  Cmd(6, hset);
  Cmd(6, zadd);
  Cmd(6, {"HSET", "smallh", "b", "2", "a", "1"});
  for (int i = 0; i < 1001; ++i) Cmd(6, {"XADD", "st", "*", "f", std::to_string(i)});

  auto get = [&](const std::string& key) {
    auto v = m_.RedisValueOf(ctx_, id_, 6, key);
    EXPECT_TRUE(v) << key;
    return v ? *v : RedisValue{};
  };
  auto s = get("s");
  EXPECT_EQ(s.size, 10001);
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.value->get<std::string>().size(), 10000u);
  EXPECT_EQ(s.ttl, -1);
  auto sh = get("short");
  EXPECT_EQ(sh.size, 3);
  EXPECT_FALSE(sh.truncated);
  EXPECT_GT(sh.ttl, 90);
  auto l = get("l1000");
  EXPECT_EQ(l.size, 1000);
  EXPECT_FALSE(l.truncated);
  auto l2 = get("l1001");
  EXPECT_EQ(l2.size, 1001);
  EXPECT_TRUE(l2.truncated);
  EXPECT_EQ(l2.value->size(), 1000u);
  auto set = get("set");
  EXPECT_EQ(set.type, "set");
  EXPECT_EQ(set.size, 1200);
  EXPECT_TRUE(set.truncated);
  EXPECT_EQ(set.value->size(), 1000u);
  auto h = get("h");
  EXPECT_EQ(h.size, 1100);
  EXPECT_TRUE(h.truncated);
  EXPECT_EQ(h.value->size(), 1000u);
  auto smallh = get("smallh");
  EXPECT_EQ(smallh.value->dump(), R"({"a":"1","b":"2"})");
  EXPECT_FALSE(smallh.truncated);
  auto z = get("z");
  EXPECT_EQ(z.size, 1002);
  EXPECT_TRUE(z.truncated);
  EXPECT_EQ((*z.value)[0].dump(), R"(["z1001",1.0])");
  auto st = get("st");
  EXPECT_EQ(st.type, "stream");
  EXPECT_EQ(st.size, 1001);
  EXPECT_TRUE(st.truncated);
  ASSERT_EQ(st.value->size(), 1000u);
  EXPECT_EQ((*st.value)[0]["Values"].dump(), R"({"f":"0"})");
  EXPECT_EQ((*st.value)[0]["DeliveredCount"], Json(0));
  auto none = get("missing");
  EXPECT_EQ(none.type, "none");
  EXPECT_EQ(none.ttl, -2);
  EXPECT_FALSE(none.value);
}

TEST_F(RedisTest, CommandsRunOnTheirOwnConnection) {
  Spec seven = spec_;
  seven.options = {{"initialDB", "7"}};
  auto h = m_.Open(ctx_, seven);
  ASSERT_TRUE(h);
  id_ = (*h)->id;
  Cmd(7, {"FLUSHDB"});
  ASSERT_TRUE(m_.RedisCommand(ctx_, id_, {"SET", "a", "1"}));
  auto r = m_.RedisCommand(ctx_, id_, {"MGET", "a", "nope"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"(["1",null])");
  auto n = m_.RedisCommand(ctx_, id_, {"INCR", "a"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, Json(2));
  auto err = m_.RedisCommand(ctx_, id_, {"LPUSH", "a", "x"});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message().rfind("WRONGTYPE", 0), 0u);
  // State a command leaves behind does not reach later callers.
  ASSERT_TRUE(m_.RedisCommand(ctx_, id_, {"MULTI"}));
  auto after = m_.RedisCommand(ctx_, id_, {"GET", "a"});
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, Json("2"));
  ASSERT_TRUE(m_.RedisCommand(ctx_, id_, {"SUBSCRIBE", "news"}));
  auto still = m_.RedisCommand(ctx_, id_, {"PING"});
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, Json("PONG"));
}

TEST_F(RedisTest, KindChecks) {
  Spec lite;
  lite.kind = "sqlite";
  lite.database = ":memory:";
  auto h = m_.Open(ctx_, lite);
  ASSERT_TRUE(h);
  auto r = m_.RedisScan(ctx_, (*h)->id, 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "operation only supported for redis");
  auto q = m_.Query(ctx_, id_, "SELECT 1");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "operation not supported for this database kind: redis is not a SQL database");
  EXPECT_TRUE(q.error().Is(kNotSupportedForKind));
}

TEST_F(RedisTest, TlsVerifiesTheServer) {
  std::string tls_port = testing::EnvOr("QUILLO_REDIS_TLS_PORT");
  std::string ca = testing::EnvOr("QUILLO_REDIS_CA"), other = testing::EnvOr("QUILLO_REDIS_OTHER_CA");
  ASSERT_FALSE(tls_port.empty() || ca.empty() || other.empty());
  Spec tls = spec_;
  tls.port = std::stoi(tls_port);
  tls.options = {{"useTLS", "true"}};
  const char* old = std::getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  auto ok = m_.Test(ctx_, tls);
  EXPECT_TRUE(ok) << ok.error().message();
  // The certificate names both 127.0.0.1 and localhost.
  Spec by_name = tls;
  by_name.host = "localhost";
  EXPECT_TRUE(m_.Test(ctx_, by_name));
  setenv("SSL_CERT_FILE", other.c_str(), 1);
  auto wrong = m_.Test(ctx_, tls);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("certificate"), std::string::npos) << wrong.error().message();
  if (old) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  // Plain text to the TLS port is not mistaken for a Redis reply.
  Spec plain = tls;
  plain.options.clear();
  base::Context short_ctx = ctx_.WithTimeout(std::chrono::seconds(3));
  EXPECT_FALSE(m_.Test(short_ctx, plain));
}

TEST_F(RedisTest, LargeValueArrivesWhole) {
  // Bulk values are read piece by piece; one of several pieces must still come back intact.
  std::string big(3 * 1024 * 1024 + 7, 'v');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto st = client_->WithDB(ctx_, 6, [&](RedisConn& c) -> base::Status {
    if (auto r = c.Do(ctx_, {"SET", "big", big}); !r) return base::Fail(r.error());
    auto r = c.Do(ctx_, {"GET", "big"});
    if (!r) return base::Fail(r.error());
    EXPECT_TRUE(r->str == big);
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
}

// Replies a real server never sends: a loopback peer that answers any command with fixed
// bytes, keeps the connection open, and reports whether the client ended it.
class FixedReplyPeer {
 public:
  explicit FixedReplyPeer(std::string reply) : reply_(std::move(reply)) {
    EXPECT_GT(listener_.port(), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FixedReplyPeer() {
    shutdown(listener_.fd(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_.port(); }
  bool ClosedByClient() {
    thread_.join();
    return closed_;
  }

 private:
  void Serve() {
    pollfd p{listener_.fd(), POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    int c = accept(listener_.fd(), nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    if (read(c, buf, sizeof buf) > 0) {
      for (std::size_t off = 0; off < reply_.size();) {
        ssize_t n = send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      // Wait (bounded) for the client to end the connection.
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 10000) != 1) break;
        if (read(c, buf, sizeof buf) <= 0) {
          closed_ = true;
          break;
        }
      }
    }
    close(c);
  }
  std::string reply_;
  testing::LoopbackListener listener_;
  bool closed_ = false;
  std::thread thread_;
};

TEST(RedisBoundsTest, OversizedRepliesEndTheConnectionWithAClearError) {
  struct Case {
    std::string reply, error;
  };
  const std::vector<Case> cases = {
      {"$536870913\r\n", "redis: bulk length 536870913 exceeds 536870912"},
      {"*67108865\r\n", "redis: array length 67108865 exceeds 67108864"},
      {"+" + std::string(70000, 'x'), "redis: reply: line longer than 65536 bytes"},
      {"-ERR " + std::string(70000, 'x') + "\r\n", "redis: reply: line longer than 65536 bytes"},
      {":" + std::string(65537, '1'), "redis: reply: line longer than 65536 bytes"},
  };
  base::Context ctx = base::Context::Background();
  for (const auto& c : cases) {
    FixedReplyPeer peer(c.reply);
    auto client = RedisClient::Make(RedisOptions{.host = "127.0.0.1", .port = peer.port()});
    auto r = client->Do(ctx, {"GET", "k"});
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(peer.ClosedByClient()) << c.error;
    (void)client->Close();
  }
}

}  // namespace
}  // namespace quillo::dbconn
