/*
 * Checks the table of built-in tool definitions, the registry that binds names to handlers, and
 * the decoding of call arguments. Built-in tools take their definition from the table and need
 * only a handler, while custom and client tools bring their own. A call looks up the name, runs
 * the handler and turns whatever happens, even an exception, into a Result with text. Mistakes
 * made while registering end the process instead, so they are tested as deaths.
 */
#include "harness/tools/registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "harness/tools/args.h"
#include "harness/tools/spec.h"
#include "harness/tools/testutil.h"

namespace harness::tools {
namespace {

namespace qb = quillo::base;
using testing::Call;

// Makes a handler that ignores its context and arguments. The result is captured by value, so each
// call returns a fresh copy and the handler may outlive the argument it was made from.
Handler Fixed(Result r) {
  return [r](const qb::Context&, std::string_view) -> qb::Result<Result> { return r; };
}

TEST(SpecTableTest, NamesAndRowsAreTheBuiltInTable) {
  // The order is part of the contract, not just the set of names: Registered() lists built-in
  // tools in this order.
  const std::vector<std::string> want = {
      "ask_user_question", "bash",       "create_goal", "edit",          "enter_plan_mode", "exit_plan_mode",
      "get_goal",          "glob",       "grep",        "interrupt_agent", "job_kill",      "job_list",
      "job_output",        "list_agents", "memory",     "ralph",         "read",            "read_image",
      "send_message",      "set_policy", "skill",       "subagent",      "subagent_fork",   "todo_write",
      "update_goal",       "web_search", "workflow",    "write"};
  EXPECT_EQ(SpecNames(), want);
  // Lookup is case-sensitive, and an unknown name gives a null pointer, which callers have to
  // check before using the definition.
  EXPECT_EQ(SpecDef("Read"), nullptr);
  const llm::Tool* read = SpecDef("read");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->name, "read");
  EXPECT_NE(read->description.find("line numbers"), std::string::npos);
  EXPECT_EQ(read->parameters["required"], qb::Json::array({"file_path"}));

  for (const std::string& name : SpecNames()) {
    const llm::Tool* t = SpecDef(name);
    ASSERT_NE(t, nullptr) << name;
    EXPECT_FALSE(t->description.empty()) << name;
    EXPECT_EQ(t->parameters["type"], "object") << name;
    EXPECT_TRUE(t->parameters["properties"].is_object()) << name;
    // These three tools have no mandatory argument, and their schema must leave out "required"
    // altogether rather than carry an empty array. A new tool without mandatory arguments has to
    // be added here.
    bool optional_only = name == "get_goal" || name == "job_list" || name == "list_agents";
    EXPECT_EQ(t->parameters.contains("required"), !optional_only) << name;
  }
  // Texts other parts of the program rely on.
  EXPECT_NE(SpecDef("memory")->description.find(".yuq/memory.json"), std::string::npos);
  EXPECT_NE(SpecDef("memory")->description.find("~/.yuq/memory.json"), std::string::npos);
  EXPECT_NE(SpecDef("bash")->description.find("$OZK_"), std::string::npos);
  EXPECT_NE(SpecDef("ask_user_question")->description.find("(Recommended)"), std::string::npos);
  const qb::Json& meta = SpecDef("workflow")->parameters["properties"]["meta"];
  EXPECT_EQ(meta["required"], qb::Json::array({"name", "description"}));
  EXPECT_EQ(meta["properties"]["phases"]["items"]["required"], qb::Json::array({"title"}));
}

// Registers in an order that differs from the expected listing, to show that listing order doesn't
// depend on registration order: "write" before "read", and "zeta" before "alpha".
TEST(RegistryTest, RegisteredAndDefsFollowTableOrderThenCustomByName) {
  Registry r;
  r.Register("write", Fixed(TextResult("w")));
  r.Register("read", Fixed(TextResult("r")));
  r.RegisterCustom(llm::Tool{"zeta", "z tool", qb::Json::object()}, Fixed(TextResult("z")));
  r.RegisterCustom(llm::Tool{"alpha", "a tool", qb::Json::object()}, Fixed(TextResult("a")));
  EXPECT_EQ(r.Registered(), (std::vector<std::string>{"read", "write", "alpha", "zeta"}));

  std::vector<llm::Tool> defs = r.Defs();
  ASSERT_EQ(defs.size(), 4u);
  EXPECT_EQ(defs[0].name, "read");
  EXPECT_EQ(defs[0].description, SpecDef("read")->description);
  // Register was given only a name and a handler, so the description and parameters must have come
  // from the table.
  EXPECT_EQ(defs[0].parameters, SpecDef("read")->parameters);
  EXPECT_EQ(defs[2].description, "a tool");

  // Disabling hides a tool everywhere; a name may be disabled before it exists.
  r.Disable({"write", "later"});
  // The name was disabled before this registration, and registering it doesn't lift the block.
  r.RegisterCustom(llm::Tool{"later", "", qb::Json::object()}, Fixed(TextResult("l")));
  EXPECT_FALSE(r.Has("write"));
  EXPECT_FALSE(r.Has("later"));
  EXPECT_TRUE(r.Has("read"));
  EXPECT_EQ(r.Registered(), (std::vector<std::string>{"read", "alpha", "zeta"}));
  // A disabled tool gets the same answer as one that doesn't exist, and the list of available
  // tools leaves it out.
  EXPECT_EQ(Call(r, "write", "{}").text, "error: unknown tool \"write\", available: [read alpha zeta]");

  // Re-registering a custom tool replaces it.
  r.RegisterCustom(llm::Tool{"alpha", "a2", qb::Json::object()}, Fixed(TextResult("a2")));
  EXPECT_EQ(Call(r, "alpha", "").text, "a2");
  // Disabling only hid the tool: its handler stayed registered, so "write" returns without being
  // registered again.
  r.EnableAll();
  EXPECT_TRUE(r.Has("write"));
}

TEST(RegistryTest, ExecuteTurnsEveryOutcomeIntoAResult) {
  struct Case {
    const char* name;
    Handler handler;
    std::string text;
    std::string err;
    std::size_t images;
  };
  Image png{"image/png", "AAAA"};
  // `text` goes to the model and `err` marks the failure. A handler error gets the "error: "
  // prefix only in the text, whereas an exception carries the full message in both. An empty
  // result becomes "(no output)", but not when it holds an image, since then there is something to
  // show.
  std::vector<Case> cases = {
      {"plain", Fixed(TextResult("ok")), "ok", "", 0},
      {"handler error",
       [](const qb::Context&, std::string_view) -> qb::Result<Result> { return qb::Fail("boom"); }, "error: boom",
       "boom", 0},
      {"err only", Fixed(Result{"", {}, "bad"}), "error: bad", "bad", 0},
      {"empty", Fixed(Result{}), "(no output)", "", 0},
      {"images only", Fixed(Result{"", {png}, ""}), "", "", 1},
      {"exception",
       [](const qb::Context&, std::string_view) -> qb::Result<Result> { throw std::runtime_error("nil map"); },
       "error: tool \"t\" panicked: nil map", "error: tool \"t\" panicked: nil map", 0},
  };
  for (const Case& c : cases) {
    // A new registry for each row lets every handler use the same name "t", which the exception
    // row expects in its message.
    Registry r;
    r.RegisterCustom(llm::Tool{"t", "", qb::Json::object()}, c.handler);
    Result got = Call(r, "t", "{}");
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
    EXPECT_EQ(got.images.size(), c.images) << c.name;
  }
  Registry empty;
  Result unknown = Call(empty, "nope", "{}");
  EXPECT_EQ(unknown.text, "error: unknown tool \"nope\", available: []");
  // Here `err` holds the complete text with its prefix, unlike a handler error, where it holds
  // only the cause.
  EXPECT_EQ(unknown.err, unknown.text);
}

TEST(RegistryTest, ClientToolsAnswerWithThePlaceholder) {
  Registry r;
  r.RegisterClient(llm::Tool{"pick_file", "the caller runs it", qb::Json::object()});
  EXPECT_TRUE(r.IsClient("pick_file"));
  EXPECT_TRUE(r.Has("pick_file"));
  // A client tool has no handler here, so calling it yields this fixed text, whatever the
  // arguments are.
  EXPECT_EQ(Call(r, "pick_file", "{\"x\":1}").text,
            "[client tool] not executed locally; the caller must run it and feed the result back via Agent.Resume");
  r.Disable({"pick_file"});
  EXPECT_FALSE(r.IsClient("pick_file"));
}

TEST(RegistryDeathTest, RegistrationFaultsStopTheProgram) {
  // The threadsafe style starts the test binary anew for each death check and runs the test up to
  // that statement, so the code before it is run again in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Handler h = Fixed(TextResult(""));
  EXPECT_DEATH({ Registry r; r.Register("Read", h); }, "tools: unknown tool in spec: Read");
  EXPECT_DEATH({ Registry r; r.RegisterCustom(llm::Tool{"", "", {}}, h); }, "tools: custom tool definition needs a name");
  EXPECT_DEATH({ Registry r; r.RegisterCustom(llm::Tool{"bash", "", {}}, h); },
               "tools: custom tool name conflicts with spec: bash");
  EXPECT_DEATH({ Registry r; r.RegisterClient(llm::Tool{"grep", "", {}}); },
               "tools: client tool name conflicts with spec: grep");
  // A custom tool may replace an earlier custom tool, but a client tool may not take over its
  // name. The first registration must succeed, or the child would die with a different message and
  // the match would fail.
  EXPECT_DEATH(
      {
        Registry r;
        r.RegisterCustom(llm::Tool{"mine", "", {}}, h);
        r.RegisterClient(llm::Tool{"mine", "", {}});
      },
      "tools: tool already registered: mine");
}

// Shows how lenient decoding is. Blank input and null count as no arguments, field names match
// regardless of case, and unknown fields are ignored. A wrong type is refused, not converted:
// neither 1.5 nor the string "3" is accepted for an integer.
TEST(DecodeJSONTest, ArgumentsDecodeLikeTheJsonReader) {
  struct Case {
    std::string args;
    bool ok;
    std::string path;
    std::int64_t offset;
    std::string error;
  };
  std::vector<Case> cases = {
      {"", true, "", 0, ""},
      {"  \n ", true, "", 0, ""},
      {"null", true, "", 0, ""},
      {R"({"FILE_PATH":"a.txt","Offset":3,"extra":[1]})", true, "a.txt", 3, ""},
      {R"({"file_path":"a","offset":null})", true, "a", 0, ""},
      {R"({"offset":1.5})", false, "", 0, "invalid arguments \"{\\\"offset\\\":1.5}\": "},
      {R"({"offset":"3"})", false, "", 0, "invalid arguments \"{\\\"offset\\\":\\\"3\\\"}\": "},
      {"[1]", false, "", 0, "invalid arguments \"[1]\": "},
      {"{oops", false, "", 0, "invalid arguments \"{oops\": "},
  };
  for (const Case& c : cases) {
    std::string path;
    // The start value matters: a field that is absent or null leaves its target untouched, so the
    // expected 0 comes from here.
    std::int64_t offset = 0;
    qb::Status st = DecodeJSON(c.args, {{"file_path", &path}, {"offset", &offset}});
    EXPECT_EQ(st.has_value(), c.ok) << c.args;
    if (c.ok) {
      EXPECT_EQ(path, c.path) << c.args;
      EXPECT_EQ(offset, c.offset) << c.args;
    } else {
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << c.args << ": " << st.error().message();
      // The expected prefix ends in ": ", so a message of equal length would lack the cause. Its
      // wording is left open because it belongs to the decoder.
      EXPECT_GT(st.error().message().size(), c.error.size()) << "the decoder's cause follows";
    }
  }
}

}  // namespace
}  // namespace harness::tools
