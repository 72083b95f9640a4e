#include "dbconn/spec.h"

#include <gtest/gtest.h>

namespace quillo::dbconn {
namespace {

Spec Make(std::string kind, std::string host, int port, std::string user, std::string password, std::string db,
          std::map<std::string, std::string> options = {}) {
  return Spec{std::move(kind), std::move(host), port, std::move(user), std::move(password), std::move(db),
              std::move(options)};
}

TEST(ConnectionStrings, ExactTexts) {
  struct Case {
    Spec spec;
    std::string want;
  };
  const Case cases[] = {
      {Make("postgres", "db.local", 0, "alice", "s3cret", "shop"),
       "postgresql://alice:s3cret@db.local:5432/shop?application_name=quillo&sslmode=prefer"},
      // An empty password still leaves the colon; no database gives no path.
      {Make("postgres", "10.0.0.1", 6543, "bob", "", ""),
       "postgresql://bob:@10.0.0.1:6543?application_name=quillo&sslmode=prefer"},
      // Characters that would change the URL's meaning are escaped.
      {Make("postgres", "::1", 0, "a@b:c", "p/w?d@x y", "my db?", {{"sslmode", "require"}}),
       "postgresql://a%40b%3Ac:p%2Fw%3Fd%40x%20y@[::1]:5432/my%20db%3F?application_name=quillo&sslmode=require"},
      {Make("mysql", "::1", 0, "root", "pw", "app"),
       "root:pw@tcp([::1]:3306)/app?parseTime=true&multiStatements=false&charset=utf8mb4&timeout=10s"},
      {Make("mysql", "h", 3307, "u", "p", "d", {{"tls", "true"}, {"dialTimeoutSecs", "3"}}),
       "u:p@tcp(h:3307)/d?parseTime=true&multiStatements=false&charset=utf8mb4&timeout=3s&tls=true"},
      {Make("mysql", "h", 1, "u", "p", "d", {{"tls", "skip-verify"}}),
       "u:p@tcp(h:1)/d?parseTime=true&multiStatements=false&charset=utf8mb4&timeout=10s&tls=skip-verify"},
      {Make("mysql", "h", 1, "u", "p", "d", {{"tls", "TRUE"}}),
       "u:p@tcp(h:1)/d?parseTime=true&multiStatements=false&charset=utf8mb4&timeout=10s"},
      {Make("sqlite", "", 0, "", "", "/tmp/a b.db"),
       "file:/tmp/a b.db?_pragma=busy_timeout%285000%29&_pragma=journal_mode%28WAL%29&_pragma=foreign_keys%28ON%29"},
      {Make("sqlite", "", 0, "", "", "x.db", {{"readOnly", "true"}}),
       "file:x.db?_pragma=busy_timeout%285000%29&_pragma=journal_mode%28WAL%29&_pragma=foreign_keys%28ON%29&mode=ro"},
      // Only "true" counts.
      {Make("sqlite", "", 0, "", "", "x.db", {{"readOnly", "TRUE"}}),
       "file:x.db?_pragma=busy_timeout%285000%29&_pragma=journal_mode%28WAL%29&_pragma=foreign_keys%28ON%29"},
      {Make("clickhouse", "ch", 0, "", "", ""), "clickhouse://ch:9000?dial_timeout=10s"},
      {Make("clickhouse", "ch", 9440, "u", "p&q", "db", {{"skipVerify", "true"}}),
       "clickhouse://ch:9440?database=db&dial_timeout=10s&password=p%26q&secure=true&skip_verify=true&username=u"},
      {Make("clickhouse", "ch", 1, "u", "", "", {{"secure", "true"}}),
       "clickhouse://ch:1?dial_timeout=10s&secure=true&username=u"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionString(c.spec), c.want);
  }
}

TEST(Spec, AddressesAndPorts) {
  EXPECT_EQ(Address(Make("mysql", "::1", 0, "", "", "")), "[::1]:3306");
  EXPECT_EQ(Address(Make("redis", "r", -1, "", "", "")), "r:6379");
  EXPECT_EQ(Address(Make("clickhouse", "c", 0, "", "", "")), "c:9000");
  EXPECT_EQ(Address(Make("postgres", "p", 15432, "", "", "")), "p:15432");
}

TEST(Spec, KindsAreExact) {
  for (const char* k : {"postgres", "mysql", "clickhouse", "sqlite", "redis"}) EXPECT_TRUE(Supported(k)) << k;
  for (const char* k : {"Postgres", "oracle", "", "redis "}) EXPECT_FALSE(Supported(k)) << k;
}

TEST(Spec, QueryTimeout) {
  const std::pair<std::string, int> cases[] = {{"", 30}, {"0", 30}, {"-5", 30}, {"abc", 30},
                                               {"120", 120}, {"1.5", 30}, {"7", 7}};
  for (const auto& [text, secs] : cases) {
    Spec s = Make("postgres", "", 0, "", "", "", {{"queryTimeoutSecs", text}});
    EXPECT_EQ(QueryTimeoutFor(s), std::chrono::seconds(secs)) << text;
  }
  EXPECT_EQ(QueryTimeoutFor(Spec{}), std::chrono::seconds(30));
}

TEST(Spec, PoolSettings) {
  auto lite = PoolSettingsFor("sqlite");
  EXPECT_EQ(lite.max_open, 1);
  EXPECT_EQ(lite.max_idle, 1);
  EXPECT_EQ(lite.max_lifetime.count(), 0);
  auto pg = PoolSettingsFor("postgres");
  EXPECT_EQ(pg.max_open, 5);
  EXPECT_EQ(pg.max_idle, 2);
  EXPECT_EQ(pg.max_idle_time, std::chrono::minutes(5));
  EXPECT_EQ(pg.max_lifetime, std::chrono::minutes(30));
}

}  // namespace
}  // namespace quillo::dbconn
