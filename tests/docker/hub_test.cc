// The registry search against a loopback server answering as the public registry does.
#include "docker/hub.h"

#include <gtest/gtest.h>

#include <limits>

#include "testing/http_server.h"

namespace quillo::docker {
namespace {

using quillo::testing::HttpTestRequest;
using quillo::testing::HttpTestResponse;
using quillo::testing::HttpTestServer;

TEST(HubTest, SearchReadsHitsInOrder) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestResponse& res) {
    std::string results;
    for (int i = 0; i < 20; ++i) results += R"({"repo_name":"r)" + std::to_string(i) + R"(","star_count":3},)";
    res.Send(200, R"({"count":22,"results":[)"
                  R"({"repo_name":"nginx","name":"x","short_description":"web","star_count":19000,"pull_count":1000000001,"is_official":true},)"
                  R"({"repo_name":"","name":"bitnami/nginx","star_count":"many"},)"
                  R"({"repo_name":"","name":""},)" +
                      results + R"({"repo_name":"last"}]})");
  });
  auto hits = SearchHub("  web server ", server.Url(""));
  ASSERT_TRUE(hits.has_value()) << hits.error().message();
  ASSERT_EQ(hits->size(), 15u);
  EXPECT_EQ((*hits)[0].name, "nginx");
  EXPECT_EQ((*hits)[0].description, "web");
  EXPECT_EQ((*hits)[0].stars, 19000);
  EXPECT_EQ((*hits)[0].pulls, 1000000001);
  EXPECT_TRUE((*hits)[0].official);
  EXPECT_EQ((*hits)[1].name, "bitnami/nginx");  // "name" when "repo_name" is empty
  EXPECT_EQ((*hits)[1].stars, 0);               // a count of another type
  EXPECT_EQ((*hits)[2].name, "r0");             // the hit without a name is skipped
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/v2/search/repositories/?query=web+server&page_size=15");
}

TEST(HubTest, TagsOfOfficialAndOwnedRepositories) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestResponse& res) {
    res.Send(200, R"({"results":[{"name":"latest"},{"name":""},{"other":1},{"name":"1.25-alpine"}]})");
  });
  auto tags = SearchTags(" nginx ", "", server.Url(""));
  ASSERT_TRUE(tags.has_value()) << tags.error().message();
  EXPECT_EQ(*tags, (std::vector<std::string>{"latest", "1.25-alpine"}));
  ASSERT_TRUE(SearchTags("bitnami/redis", " 7 alpine", server.Url("")).has_value());
  ASSERT_TRUE(SearchTags("a?b#c", "", server.Url("")).has_value());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v2/repositories/library/nginx/tags/?page_size=30");
  EXPECT_EQ(reqs[1].target, "/v2/repositories/bitnami/redis/tags/?page_size=30&name=7+alpine");
  // A name holding URL syntax stays inside its path segment.
  EXPECT_EQ(reqs[2].target, "/v2/repositories/library/a%3Fb%23c/tags/?page_size=30");
}

// A "." or ".." segment would walk the request to another path of the server: nothing is
// sent. Dots inside a name and blanks stay in their segment.
TEST(HubTest, TagsRefuseDotSegmentsAndKeepOddNamesInTheirSegment) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestResponse& res) { res.Send(200, R"({"results":[]})"); });
  for (std::string repo : {"..", "../../v2/users", "a/..", "./x", "a/./b"}) {
    auto tags = SearchTags(repo, "", server.Url(""));
    ASSERT_FALSE(tags.has_value()) << repo;
    EXPECT_EQ(tags.error().message(), "invalid repository \"" + repo + "\"") << repo;
  }
  EXPECT_TRUE(server.Requests().empty());
  ASSERT_TRUE(SearchTags("my.org/a b+c", "", server.Url("")).has_value());
  ASSERT_TRUE(SearchTags("...", "", server.Url("")).has_value());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v2/repositories/my.org/a%20b%2Bc/tags/?page_size=30");
  EXPECT_EQ(reqs[1].target, "/v2/repositories/library/.../tags/?page_size=30");
}

TEST(HubTest, Failures) {
  HttpTestServer server([](const HttpTestRequest& req, HttpTestResponse& res) {
    if (req.target.find("search") != std::string::npos) {
      res.Send(429, "slow down");
    } else if (req.target.find("broken") != std::string::npos) {
      res.Send(200, "{not json");
    } else {
      res.Send(404, "{}");
    }
  });
  auto empty = SearchHub("  ", server.Url(""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "empty query");
  auto no_repo = SearchTags(" ", "x", server.Url(""));
  ASSERT_FALSE(no_repo.has_value());
  EXPECT_EQ(no_repo.error().message(), "empty repository");
  EXPECT_TRUE(server.Requests().empty());  // blank input sends nothing

  auto status = SearchHub("x", server.Url(""));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "docker hub search: HTTP 429");
  auto tags = SearchTags("nope", "", server.Url(""));
  ASSERT_FALSE(tags.has_value());
  EXPECT_EQ(tags.error().message(), "docker hub tags: HTTP 404");
  EXPECT_FALSE(SearchTags("broken", "", server.Url("")).has_value());
  // Nobody listening: the transport's failure.
  EXPECT_FALSE(SearchHub("x", "http://127.0.0.1:1").has_value());
}

// Counts a registry should never send convert without overflow, clamped to the range.
TEST(HubTest, OutOfRangeCountsAreClamped) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* count;
    std::int64_t want;
  } cases[] = {
      {"42", 42},
      {"-5", 0},
      {"-1e300", 0},
      {"1e300", kMax},
      {"1e999", kMax},  // beyond a double: the parser's infinity, or no number at all
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"18446744073709551615", kMax},
      {"99999999999999999999999", kMax},
      {"9.2233720368547758e18", kMax},
      {"12.9", 12},
  };
  for (const Case& c : cases) {
    std::string count = c.count;
    HttpTestServer server([&](const HttpTestRequest&, HttpTestResponse& res) {
      res.Send(200, R"({"results":[{"repo_name":"x","star_count":)" + count + R"(,"pull_count":)" + count + "}]}");
    });
    auto hits = SearchHub("x", server.Url(""));
    if (!hits) {
      // A body the JSON parser refuses is an error, not a crash.
      EXPECT_EQ(count, "1e999") << hits.error().message();
      continue;
    }
    ASSERT_EQ(hits->size(), 1u) << count;
    EXPECT_EQ((*hits)[0].stars, c.want) << count;
    EXPECT_EQ((*hits)[0].pulls, c.want) << count;
  }
}

}  // namespace
}  // namespace quillo::docker
