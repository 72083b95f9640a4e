// Readers of docker's output: JSON lines, port bindings, time stamps and sizes.
#include "docker/parse.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillo::docker {
namespace {

// Collects the "ID" text of each object handed to the callback, in order, so a test can see which
// lines were taken and which were skipped.
std::vector<std::string> Ids(std::string_view output) {
  std::vector<std::string> ids;
  ForEachJSONLine(output, [&](const base::Json& o) { ids.push_back(JsonText(o, "ID")); });
  return ids;
}

TEST(ForEachJSONLineTest, OnlyWholeObjectsInOrder) {
  // The warning, the blank line and the lone "{" are skipped without ending the scan.
  EXPECT_EQ(Ids("WARNING: something\n\n{\n{\"ID\":\"a\"}\n"), std::vector<std::string>{"a"});
  // Carriage returns and blanks around an object do no harm, an array is not an object and is
  // passed over, and the last line needs no newline.
  EXPECT_EQ(Ids("{\"ID\":\"a\"}\r\n  {\"ID\":\"b\"}  \r\n[1,2]\n{\"ID\":\"c\"}"),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Ids("{\"ID\": broken}\n{\"ID\":\"d\"}\n"), std::vector<std::string>{"d"});
  EXPECT_TRUE(Ids("").empty());
}

TEST(ForEachJSONLineTest, ALineOverOneMebibyteEndsTheScan) {
  // The wrapping adds 9 characters to the x's, so the line is 9 over kMaxJsonLine.
  std::string big = "{\"ID\":\"" + std::string(kMaxJsonLine, 'x') + "\"}";
  // The long line stops the scan instead of being skipped: "a" was already delivered, and "b"
  // after it is not reached.
  EXPECT_EQ(Ids("{\"ID\":\"a\"}\n" + big + "\n{\"ID\":\"b\"}\n"), std::vector<std::string>{"a"});
  // Just under the limit still parses.
  std::string fits = "{\"ID\":\"" + std::string(kMaxJsonLine - 10, 'y') + "\"}";
  // kMaxJsonLine - 10 characters plus the 9 of the wrapping make a line one short of the limit.
  ASSERT_LE(fits.size(), kMaxJsonLine);
  EXPECT_EQ(Ids(fits + "\n{\"ID\":\"b\"}").size(), 2u);
}

// docker prints one object per line, podman one array (indented); anything else is an
// error, so a listing never passes off unreadable output as "nothing there".
TEST(ForEachJSONObjectTest, ReadsBothFormsAndRefusesOthers) {
  struct Case {
    std::string output;
    std::vector<std::string> ids;
    std::string error;  // the start of the error, empty for none
  };
  // Podman spells the key "Id", and asking for "ID" must find it too. A warning is tolerated when
  // an object follows, but text without any object is an error, as is an array cut off halfway.
  // The 20000 nested brackets must end in an error, not exhaust the stack.
  const Case cases[] = {
      {"", {}, ""},
      {"  \n\n", {}, ""},
      {"{\"ID\":\"a\"}\n{\"ID\":\"b\"}\n", {"a", "b"}, ""},
      {"WARNING: note\n{\"ID\":\"a\"}\n", {"a"}, ""},
      {"[\n  {\n    \"Id\": \"p1\"\n  },\n  {\n    \"Id\": \"p2\"\n  }\n]\n", {"p1", "p2"}, ""},
      {"[]\n", {}, ""},
      {"[1, {\"ID\":\"x\"}, \"y\"]", {"x"}, ""},
      {"Cannot connect to the Docker daemon\n", {}, "unexpected docker output: \"Cannot connect"},
      {"[ {\"Id\": \"p1\"}, ", {}, "unexpected docker output: \"["},
      {"{\"ID\": broken}\n", {}, "unexpected docker output: "},
      {std::string(20000, '[') + std::string(20000, ']'), {}, "unexpected docker output: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    base::Status st = ForEachJSONObject(c.output, [&](const base::Json& o) { ids.push_back(JsonText(o, "ID")); });
    // Checked for the failing cases too: they must not hand over any object before reporting the
    // error.
    EXPECT_EQ(ids, c.ids) << c.output;
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.output << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.output;
      EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
      // The error quotes only the beginning of the output, so 40000 brackets do not end up in a
      // message.
      EXPECT_LE(st.error().message().size(), 200u);
    }
  }
  // Blanks between brackets are a valid empty array, so size is the only reason to refuse this
  // one.
  std::string huge = "[" + std::string(kMaxJsonArray, ' ') + "]";
  EXPECT_EQ(ForEachJSONObject(huge, [](const base::Json&) {}).error().message(), "docker output too large");
}

TEST(FormatPortsTest, BindingsOfInspect) {
  struct Case {
    const char* settings;
    std::string want;
  };
  const Case cases[] = {
      {R"({"Ports":{"80/tcp":[{"HostIp":"","HostPort":"8080"}],"443/tcp":null}})", "80/tcp -> 0.0.0.0:8080"},
      {R"({"Ports":{"53/udp":[{"HostIp":"127.0.0.1","HostPort":"53"},{"HostIp":"::","HostPort":"53"}]}})",
       "53/udp -> 127.0.0.1:53, 53/udp -> 0.0.0.0:53"},
      {R"({"Ports":{"80/tcp":[]}})", ""},
      {R"({"Ports":{"80/tcp":[1,"x",{"HostPort":"81"}]}})", "80/tcp -> 0.0.0.0:81"},
      {R"({"Ports":null})", ""},
      {R"({})", ""},
      {R"([])", ""},
  };
  for (const Case& c : cases) {
    auto j = base::JsonParse(c.settings);
    ASSERT_TRUE(j.has_value()) << c.settings;
    EXPECT_EQ(FormatPorts(*j), c.want) << c.settings;
  }
}

TEST(ParseTimeTest, DockersForms) {
  const std::int64_t may1 = 1714558830;  // 2024-05-01 10:20:30 UTC
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // An offset is applied, so 12:20:30 +0200 equals 10:20:30 UTC, and a fraction of a second is
  // dropped. One zone name may follow the offset, but further words make the text invalid;
  // unreadable text gives 0, not an error.
  const Case cases[] = {
      {"2024-05-01 10:20:30 +0000 UTC", may1},
      {"2024-05-01T10:20:30.123456789Z", may1},
      {"2024-05-01T10:20:30Z", may1},
      {"2024-05-01T12:20:30+02:00", may1},
      {"2024-05-01 12:20:30 +0200 CEST", may1},
      {"2024-05-01 12:20:30 +0200", may1},
      {"2024-05-01 10:20:30 +0000 UTC", may1},
      {"", 0},
      {"yesterday", 0},
      {"2024-13-01 10:20:30 +0000 UTC", 0},
      {"2024-05-01 10:20:30 +0000 UTC trailing words", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTime(c.text), c.want) << c.text;
}

TEST(ParseHumanSizeTest, PowersOf1024) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // Units count in 1024s even when spelled kB or MB: 1.5GB is 1.5 * 1024^3 = 1610612736. Fractions
  // of a byte are cut, so 1.98MB, which is 2076180.48, becomes 2076180. A bare number is bytes,
  // and a unit without a number gives 0.
  const Case cases[] = {
      {"1.5GB", 1610612736}, {"512kB", 524288}, {"12B", 12},  {"7 MB", 7340032}, {"3GiB", 0},
      {"abc", 0},            {"", 0},           {"  ", 0},    {"2TB", 2199023255552}, {"1KiB", 1024},
      {"1.98MB", 2076180},   {"4KB", 4096},     {"100", 100}, {"B", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHumanSize(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace quillo::docker
