#include "harness/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/json.h"

namespace harness::store {
namespace {

using llm::Message;
namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillo-store-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }
  void WriteRaw(const std::string& name, const std::string& text) {
    fs::create_directories(root_ + "/.yuq/sessions");
    std::ofstream(root_ + "/.yuq/sessions/" + name) << text;
  }
  std::string root_;
};

TEST_F(StoreTest, SaveWritesTheFileFormatAndRoundTrips) {
  Store st(root_);
  st.SetCacheKey("ck-1");
  std::vector<Message> history = {
      Message{.role = "system", .content = "sys"},
      Message{.role = "user", .content = "look", .content_parts = {llm::TextPart("look"), llm::ImagePart("image/png", "QQ==")}},
      Message{.role = "assistant", .reasoning = "hmm",
              .tool_calls = {llm::ToolCall{.id = "c1", .type = "function", .function = {"read", "{\"path\":\"a\"}"}}},
              .finish_reason = "tool_calls"},
      Message{.role = "tool", .content = "data", .tool_call_id = "c1", .name = "read"},
  };
  auto path = st.SaveSession(history);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(fs::path(*path).parent_path(), fs::path(root_ + "/.yuq/sessions"));
  std::string name = fs::path(*path).filename();
  ASSERT_EQ(name.size(), std::string("session-20250101-120000.json").size()) << name;
  EXPECT_TRUE(name.starts_with("session-"));
  struct stat sb {};
  ASSERT_EQ(stat(path->c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  EXPECT_EQ(stat((root_ + "/.yuq/sessions").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);

  auto text = quillo::base::ReadFile(*path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n \"version\": 1,\n \"system\": \"sys\",\n \"cache_key\": \"ck-1\",\n \"messages\": [")) << *text;
  EXPECT_NE(text->back(), '\n');
  auto j = quillo::base::JsonParse(*text);
  ASSERT_TRUE(j);
  ASSERT_EQ((*j)["messages"].size(), 3u);
  EXPECT_EQ((*j)["messages"][0]["content"], "look");  // the text stays beside the parts
  EXPECT_EQ((*j)["messages"][0]["content_parts"].size(), 2u);
  EXPECT_EQ((*j)["messages"][1]["reasoning"], "hmm");
  EXPECT_FALSE((*j)["messages"][1].contains("finish_reason"));

  auto back = st.LoadSessionFull(*path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->system, "sys");
  EXPECT_EQ(back->cache_key, "ck-1");
  ASSERT_EQ(back->messages.size(), 3u);
  EXPECT_EQ(back->messages[0].content_parts[1].image_url->url, "data:image/png;base64,QQ==");
  EXPECT_EQ(back->messages[1].tool_calls[0].Arguments(), "{\"path\":\"a\"}");
  EXPECT_EQ(back->messages[1].finish_reason, "");
  EXPECT_EQ(back->messages[2].name, "read");
}

TEST_F(StoreTest, CurrentFileNewFilesAndSameSecond) {
  Store st(root_);
  std::vector<Message> one = {Message{.role = "user", .content = "first"}};
  auto a = st.SaveSession(one);
  auto b = st.SaveSession({Message{.role = "user", .content = "second"}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);  // the same file, rewritten
  st.ResetCurrent();
  auto c = st.SaveSession(one);
  st.ResetCurrent();
  auto d = st.SaveSession(one);
  ASSERT_TRUE(c && d);
  EXPECT_NE(*a, *c);
  EXPECT_NE(*c, *d);  // several new files within one second never overwrite each other
  auto list = st.ListSessions(0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].path, *d);  // the newest file sorts last by name, and lists first
  auto latest = st.LatestSession();
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->size(), 1u);
  auto second = st.LoadSession(*a);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0].content, "second");
}

TEST_F(StoreTest, LoadingEdgeCases) {
  Store st(root_);
  auto none = st.LatestSessionFull();  // no folder at all
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->messages.empty());
  EXPECT_TRUE(st.ListSessions(5).empty());

  auto missing = st.LoadSessionFull(root_ + "/nope.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->messages.empty());

  WriteRaw("session-20240101-000000.json", R"({"version":1,"system":"s","cache_key":"k","messages":[]})");
  auto empty = st.LoadSessionFull(st.Dir() + "/session-20240101-000000.json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->system, "");
  EXPECT_EQ(empty->cache_key, "");

  // A lone surrogate escape (a reply cut inside an emoji) loads as U+FFFD.
  WriteRaw("session-20240102-000000.json",
           R"({"version":1,"messages":[{"role":"assistant","content":"smile \ud83d and more"}]})");
  auto lone = st.LoadSessionFull(st.Dir() + "/session-20240102-000000.json");
  ASSERT_TRUE(lone) << lone.error().message();
  ASSERT_EQ(lone->messages.size(), 1u);
  EXPECT_EQ(lone->messages[0].content, "smile \uFFFD and more");

  WriteRaw("broken.json", "{not json");
  auto broken = st.LoadSessionFull(st.Dir() + "/broken.json");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("解析会话 " + st.Dir() + "/broken.json: ")) << broken.error().message();
}

TEST_F(StoreTest, ListingTitlesTimesAndLimit) {
  for (int i = 0; i < 30; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "session-20240102-1000%02d.json", i);
    WriteRaw(name, R"({"version":1,"messages":[{"role":"user","content":"task )" + std::to_string(i) + R"("}]})");
  }
  std::string long_line(70, 'x');
  WriteRaw("notices.json", R"({"version":1,"messages":[{"role":"user","content":"[system notice] only"}]})");
  WriteRaw("zz-custom.json", R"({"version":1,"messages":[{"role":"user","content":"\n  first\nmore"},
      {"role":"assistant","content":"ok"},{"role":"user","content":")" + long_line + R"("}]})");
  fs::create_directories(root_ + "/.yuq/sessions/dir.json");
  Store st(root_);
  auto all = st.ListSessions(0);
  ASSERT_EQ(all.size(), 32u);
  EXPECT_EQ(all[0].name, "zz-custom.json");
  EXPECT_EQ(all[0].title, std::string(60, 'x') + "\u2026");  // from the last user message
  EXPECT_EQ(all[0].when, std::chrono::system_clock::time_point{});
  auto notices = std::find_if(all.begin(), all.end(), [](const SessionInfo& i) { return i.name == "notices.json"; });
  ASSERT_NE(notices, all.end());
  EXPECT_EQ(notices->title, "notices.json");
  EXPECT_EQ(all[1].name, "session-20240102-100029.json");
  EXPECT_EQ(all[1].title, "task 29");
  std::time_t t = std::chrono::system_clock::to_time_t(all[1].when);
  std::tm local{};
  localtime_r(&t, &local);
  EXPECT_EQ(local.tm_year, 124);
  EXPECT_EQ(local.tm_hour, 10);
  EXPECT_EQ(local.tm_sec, 29);
  auto twenty = st.ListSessions(20);
  ASSERT_EQ(twenty.size(), 20u);
  EXPECT_EQ(twenty[19].name, all[19].name);
  auto latest = st.LatestSession();  // the greatest name, whatever its form
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->back().content, long_line);
}

}  // namespace
}  // namespace harness::store
