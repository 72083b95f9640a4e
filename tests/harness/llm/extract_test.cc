/*
 * Pins how tool calls that a model writes as text are found, cut out and turned into real calls,
 * and how the same markup is kept off the display while the text still grows. The table tests give
 * a text, the calls expected from it and the text that must remain. DisplayFilter is fed the whole
 * text so far at each call and returns just the part that is new to show, so one filter has to see
 * all prefixes of one text in order. The long tests compare it with ShownReference, a slow
 * recomputation from VisibleText and HoldUnclosedTag that sets what is right.
 */
#include "harness/llm/extract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harness::llm {
namespace {

// Held as a std::string so that the literals in the tables can be joined to it with +.
const std::string M(kDsmlMarker);

// The arguments are compared as text, so the order of keys and the spacing inside them are part of
// what is expected.
struct Want {
  std::string name;
  std::string args;
};

// The remaining text is what stands around the calls, byte for byte: blanks on both sides of a
// removed call stay, as in "before  after".
struct Case {
  std::string what;
  std::string text;
  std::vector<Want> calls;
  std::string remaining;
};

void Check(const Case& c, const Extraction& got) {
  // Guards the indexing below. A failed ASSERT leaves just this function, so the caller's loop
  // still goes on to the next case, and the label tells which one failed.
  ASSERT_EQ(got.calls.size(), c.calls.size()) << c.what;
  for (std::size_t i = 0; i < c.calls.size(); ++i) {
    EXPECT_EQ(got.calls[i].name, c.calls[i].name) << c.what;
    EXPECT_EQ(got.calls[i].arguments, c.calls[i].args) << c.what;
  }
  EXPECT_EQ(got.remaining, c.remaining) << c.what;
}

// A parameter marked string="true" is taken as raw text, so "line1\nline2\n" keeps its last
// newline; without the mark the body is read as JSON and 42 stays a number. One parameter without
// a name spoils its whole invocation, which then stays in the text and gives no call.
TEST(ExtractDsml, Forms) {
  // In the second block there is no "arguments" key, so what is left of the object after "name"
  // serves instead: {"name":"b","x":1} gives {"x":1}. In the case with ASCII bars the rewriting
  // also reaches plain text, so the "|| DSML ||" at the end comes back as the full-width marker.
  // In the unclosed case " trailing" is lost, since the block reaches to the end of the text.
  std::vector<Case> cases = {
      {"single-call block with a JSON object",
       "before <" + M + "tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"a.go\"}}</" + M + "tool_call> after",
       {{"read", R"({"path":"a.go"})"}},
       "before  after"},
      {"two single-call blocks",
       "<" + M + "tool_call>{\"name\":\"a\",\"arguments\":{}}</" + M + "tool_call>x<" + M +
           "tool_call>{\"name\":\"b\",\"x\":1}</" + M + "tool_call>",
       {{"a", "{}"}, {"b", R"({"x":1})"}},
       "x"},
      {"wrapper with two invocations, string and JSON parameters",
       "<" + M + "tool_calls>\n<" + M + "invoke name=\"write\">\n<" + M +
           "parameter name=\"content\" string=\"true\">line1\nline2\n</" + M + "parameter>\n<" + M +
           "parameter name=\"n\">42</" + M + "parameter>\n</" + M + "invoke>\n<" + M + "invoke name=\"bash\"><" + M +
           "parameter name=\"command\" string=\"true\">ls</" + M + "parameter></" + M + "invoke>\n</" + M +
           "tool_calls>done",
       {{"write", R"({"content":"line1\nline2\n","n":42})"}, {"bash", R"({"command":"ls"})"}},
       "done"},
      {"a parameter without a name keeps the invocation in the text",
       "<" + M + "invoke name=\"x\"><" + M + "parameter>1</" + M + "parameter></" + M + "invoke>",
       {},
       "<" + M + "invoke name=\"x\"><" + M + "parameter>1</" + M + "parameter></" + M + "invoke>"},
      {"ASCII bars with blanks are rewritten to the full-width marker",
       "<| | DSML | |invoke name=\"glob\"><| |DSML| |parameter name=\"pattern\" string=\"true\">*.go</||DSML||parameter></||DSML||invoke> ok || DSML ||",
       {{"glob", R"({"pattern":"*.go"})"}},
       " ok " + M},
      {"an unclosed block runs to the end",
       "text <" + M + "tool_call>{\"name\":\"a\",\"arguments\":{\"k\":\"v\"}} trailing",
       {{"a", R"({"k":"v"})"}},
       "text "},
      {"a single-call body made of parameters",
       "<" + M + "tool_call><" + M + "parameter name=\"name\" string=\"true\">grep</" + M + "parameter><" + M +
           "parameter name=\"arguments\">{\"pattern\":\"x\"}</" + M + "parameter></" + M + "tool_call>",
       {{"grep", R"({"pattern":"x"})"}},
       ""},
  };
  for (const auto& c : cases) Check(c, ExtractDsmlCalls(c.text));
}

// Unlike an unclosed DSML block, a bare tag without a closing tag ends with its object: " now"
// survives in the first case. If a closing tag follows the object, it goes too, along with the
// newlines inside the block.
TEST(ExtractToolCallTags, Forms) {
  // With no "arguments" key the remaining keys are written in sorted order, so z, name, a gives
  // {"a":2,"z":1}. Arguments given as a JSON string are not unpacked and keep their quotes and
  // escapes. A tag that has just a name attribute is a call with "{}", and the text after it is
  // left alone because it isn't an object.
  std::vector<Case> cases = {
      {"bare tag and object without closing tag", "run <tool_call>{\"name\":\"bash\",\"arguments\":{\"command\":\"ls\"}} now",
       {{"bash", R"({"command":"ls"})"}}, "run  now"},
      {"closing tag right after the object goes too",
       "a<tool_call>\n{\"name\":\"read\",\"arguments\":{\"path\":\"x\"}}\n</tool_call>b", {{"read", R"({"path":"x"})"}},
       "ab"},
      {"arguments missing: the rest of the object, sorted",
       "<tool_call>{\"z\":1,\"name\":\"f\",\"a\":2}</tool_call>", {{"f", R"({"a":2,"z":1})"}}, ""},
      {"a text argument stays a quoted JSON text", "<tool_call>{\"name\":\"f\",\"arguments\":\"{\\\"a\\\":1}\"}</tool_call>",
       {{"f", R"("{\"a\":1}")"}}, ""},
      {"self-closing tag with an object between apostrophes",
       "x <tool_call name=\"edit\" arguments='{\"path\":\"a\",\"n\":[1,2]}'/> y", {{"edit", R"({"path":"a","n":[1,2]})"}},
       "x  y"},
      {"opening tag with only a name: empty arguments, body stays", "<tool_call name=\"todo_write\">body text",
       {{"todo_write", "{}"}}, "body text"},
      {"prose mention without an object", "use the <tool_call tag", {}, "use the <tool_call tag"},
  };
  for (const auto& c : cases) Check(c, ExtractToolCalls(c.text));
}

TEST(ExtractBalanced, StringsAndEscapes) {
  // Braces inside strings don't count, and an escaped quote doesn't end a string. If either rule
  // failed, the "}" in the value of "a" would close the object too early.
  EXPECT_EQ(BalancedJsonObject(R"(xx {"a":"}\"{","b":{"c":1}} tail)"), R"({"a":"}\"{","b":{"c":1}})");
  // An object that is still open gives the same empty result as a text without any brace.
  EXPECT_EQ(BalancedJsonObject(R"({"a":{)"), "");
  EXPECT_EQ(BalancedJsonObject("none"), "");
}

TEST(FallbackCalls, AdoptsDeduplicatesAndNumbers) {
  Message reply;
  reply.content = "<tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"a\"}}</tool_call> and " +
                  std::string("<tool_call>{\"name\":\"bash\",\"arguments\":{\"command\":\"ls\"}}</tool_call>");
  // The same read call as in the content, with other spacing around its arguments; it must count
  // as a duplicate.
  reply.reasoning = "thinking <tool_call>{\"name\":\"read\",\"arguments\": {\"path\":\"a\"} }</tool_call>";
  // Matches the bash call in the content once the blanks around its arguments are set aside. Of
  // the three calls found as markup just "read" is new, so one existing call plus one gives two.
  reply.tool_calls = {ToolCall{.id = "s1", .type = "function", .function = {"bash", " {\"command\":\"ls\"} "}}};
  ASSERT_TRUE(FallbackContentToolCalls(reply));
  ASSERT_EQ(reply.tool_calls.size(), 2u);
  EXPECT_EQ(reply.tool_calls[0].id, "s1");
  EXPECT_EQ(reply.tool_calls[1].Name(), "read");
  EXPECT_EQ(reply.tool_calls[1].type, "function");
  EXPECT_TRUE(reply.tool_calls[1].id.starts_with("call_fallback_"));
  // The markup of duplicates is cut out as well, from the content and from the reasoning.
  EXPECT_EQ(reply.content, " and ");
  EXPECT_EQ(reply.reasoning, "thinking ");

  Message next;
  next.content = "<tool_call>{\"name\":\"glob\",\"arguments\":{}}</tool_call>";
  ASSERT_TRUE(FallbackContentToolCalls(next));
  // The prefix "call_fallback_" is 14 characters long, so the rest is the number. It is read
  // instead of assumed because the numbering runs on from message to message, and earlier calls in
  // the same process may have moved it.
  int first = std::stoi(reply.tool_calls[1].id.substr(14));
  EXPECT_EQ(next.tool_calls[0].id, "call_fallback_" + std::to_string(first + 1));

  Message only_dupe;
  only_dupe.content = "<tool_call>{\"name\":\"a\",\"arguments\":{}}</tool_call>";
  only_dupe.tool_calls = {ToolCall{.id = "x", .type = "function", .function = {"a", "{}"}}};
  // False means that no call was added, not that nothing changed: the duplicate's markup has still
  // been removed from the content.
  EXPECT_FALSE(FallbackContentToolCalls(only_dupe));
  EXPECT_EQ(only_dupe.content, "");
  EXPECT_EQ(only_dupe.tool_calls.size(), 1u);
}

// The text is cut at the first place that could still turn out to be markup. A lone "<" at the end
// is held because the next byte may make it a tag, while the "<" in "a < b" is already followed by
// a blank and is let through. "<tool_call then more prose" is held too, as nothing has ended the
// tag yet.
TEST(HoldUnclosed, Cuts) {
  struct HoldCase {
    std::string text;
    std::string want;
  };
  std::vector<HoldCase> cases = {
      {"plain text", "plain text"},
      {"see <tool_c", "see "},
      {"see <", "see "},
      {"about <tool_call then more prose", "about "},
      {"x <" + M + "invoke name=", "x "},
      {"x <| |DSML", "x "},
      {"x </\xEF\xBD\x9C", "x "},
      {"a < b", "a < b"},
  };
  for (const auto& c : cases) EXPECT_EQ(HoldUnclosedTag(c.text), c.want) << c.text;
}

// Feeds `text` in pieces of `step` bytes; returns what the hooks would have shown.
std::string Shown(const std::string& text, std::size_t step) {
  // One filter for the whole run, since it has to remember what it has already shown.
  DisplayFilter f;
  std::string shown;
  // The bound is size plus step so that a shorter last piece is still sent: 10 bytes in steps of 4
  // give prefixes of 4, 8 and 10. When the step divides the size, the full text is sent once.
  for (std::size_t n = step; n < text.size() + step; n += step) shown += f.Delta(std::string_view(text).substr(0, std::min(n, text.size())));
  return shown;
}

// The filter as specified: the visible text recomputed over the whole text each time.
std::string ShownReference(const std::string& text, std::size_t step) {
  // Length of the visible text after the previous piece, not the number of bytes shown so far.
  std::size_t m = 0;
  std::string shown;
  for (std::size_t n = step; n < text.size() + step; n += step) {
    std::string visible(HoldUnclosedTag(VisibleText(std::string_view(text).substr(0, std::min(n, text.size())))));
    if (visible.size() > m) shown += visible.substr(m);
    // Follows the visible text down as well as up. If a call completes and the visible text
    // shrinks from 10 bytes to 6, growth to 9 then shows the three bytes after the sixth, although
    // ten had been shown before.
    m = visible.size();
  }
  return shown;
}

TEST(DisplayFilterTest, HidesMarkupAndPartialPrefixes) {
  DisplayFilter f;
  EXPECT_EQ(f.Delta("Hello <tool"), "Hello ");
  // The "s" proves that the held "<tool" is no tag, so it is released together with what follows
  // it.
  EXPECT_EQ(f.Delta("Hello <tools are"), "<tools are");
  // Just the blank before the new tag is new and certain; the tag and its unfinished object are
  // held back.
  EXPECT_EQ(f.Delta("Hello <tools are <tool_call>{\"name\":\"a\""), " ");
  EXPECT_EQ(f.Delta("Hello <tools are <tool_call>{\"name\":\"a\",\"arguments\":{}}</tool_call> done"), " done");

  DisplayFilter prose;
  EXPECT_EQ(prose.Delta("mention <tool_call in prose"), "mention ");
  // The hold stays at the marker, so more prose behind it shows nothing.
  EXPECT_EQ(prose.Delta("mention <tool_call in prose and more"), "");
}

TEST(DisplayFilterTest, MatchesTheWholeTextRecomputation) {
  std::string block = "<tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"src/a.cc\"}}</tool_call>";
  std::string dsml = "<" + M + "tool_calls><" + M + "invoke name=\"bash\"><" + M +
                     "parameter name=\"command\" string=\"true\">ls -la</" + M + "parameter></" + M + "invoke></" + M +
                     "tool_calls>";
  std::string prose;
  for (int i = 0; i < 20; ++i) prose += "Line " + std::to_string(i) + ": vector<int> v; a < b && c > d. \u4e2d\u6587\n";
  // Long runs without "<" or "DSML" settle on their own path; markup after them must still
  // be found and hidden.
  std::string plain;
  // Contains bars, which could belong to a marker, but neither "<" nor "DSML".
  for (int i = 0; plain.size() < 4000; ++i) plain += "word" + std::to_string(i) + " of plain | text\n";
  std::string html, code, openers;
  for (int i = 0; html.size() < 3000; ++i) html += "<li><a href=\"/p" + std::to_string(i) + ".html\">page</a></li>\n";
  for (int i = 0; code.size() < 3000; ++i) code += "a < b" + std::to_string(i) + "; if (i<n && v <= m) j <<= 1; ";
  std::string many_unclosed;
  for (int i = 0; many_unclosed.size() < 3000; ++i) {
    many_unclosed += "step " + std::to_string(i) + (i % 3 == 0 ? " <tool_call and then the word DSML, " : " <tool_call: a < b, ");
  }
  // Beginnings of tags and markers that break off, each of which has to be ruled out before the
  // text behind it can be shown.
  for (int i = 0; openers.size() < 3000; ++i) openers += "<tool_ca <| |DS <\xEF\xBD\x9C </tool " + std::to_string(i) + " ";
  std::vector<std::string> texts = {
      plain + block + plain + dsml + plain,
      plain + "| | DS" + "ML | | tail" + plain,
      plain + "mentions DSML in prose" + plain + "<tool_ca",
      plain + "<tool_call>{\"name\":\"x\",\"arguments\":{}}" + plain + "</tool_call>" + plain,
      prose + block + prose + dsml + prose,
      prose + "<tool_call>{\"name\":\"x\",\"arguments\":{}}" + prose + "</tool_call>" + prose,  // late closing tag
      prose + "<" + M + "tool_call>{\"name\":\"a\",\"arguments\":{}}" + prose,                    // unclosed block
      prose + "<tool_call name=\"x\">" + prose + "/>" + prose,                                    // late self-close
      prose + "see <tool_call here" + prose,
      prose + "| | DSML | | and more" + prose,
      // Text dense with "<" but without markup settles as it streams; markup after it is
      // still found, also when a run of marker bytes before it is long.
      html + block + html + dsml + html,
      code + "<tool_call>{\"name\":\"x\",\"arguments\":{}}" + code + "</tool_call>" + code,
      openers + dsml + openers + "<tool_ca",
      code + "<" + std::string(300, ' ') + "| | DSML | |" + code,
      code + "|" + std::string(300, ' ') + "| DSML | | tail" + code,
      // A marker that never closes holds the display at it; later text may still close it,
      // move the hold to a later marker, or turn all of it into a call.
      prose + "write <tool_call in prose" + plain + code + html,
      plain + "see <tool_call name=\"x\" here" + plain + "then />" + plain,
      plain + "see <tool_call here" + plain + "> and on" + plain,
      plain + "<tool_call>{\"name\":\"x\", \"arguments\": {" + plain + "}}" + plain,
      plain + "<tool_call>{\"name\":\"x\",\"arguments\":{}}</toolbox_of_words and more" + plain + ">" + plain,
      plain + "<" + M + "tool_calls><" + M + "invoke name=\"a\">" + plain + "</tool_calls>" + plain,
      plain + "<tool_call and " + M + " and | | DSML | | bars" + plain + "<tool_call" + plain,
      plain + "DSML in prose, <tool_call after" + plain + "more DSML" + plain + "<DSML at last " + plain,
      many_unclosed + plain,
      many_unclosed + "name=x />" + plain,
      many_unclosed + block + many_unclosed,
  };
  for (std::size_t t = 0; t < texts.size(); ++t) {
    // Steps of 3 and 7 are shorter than "<tool_call>", so tag names are split between pieces, and
    // characters of several bytes can be split too. At 333 the short call block can open and close
    // within one piece.
    for (std::size_t step : {3u, 7u, 64u, 333u}) {
      // The reference rereads the whole prefix for each piece, so its cost grows with the square
      // of the text's length. That is a reason to keep these texts at some thousands of bytes.
      EXPECT_EQ(Shown(texts[t], step), ShownReference(texts[t], step)) << "text " << t << " step " << step;
    }
  }
}

// As Shown, but no piece ends inside a character, as a model's stream hands them on.
std::string ShownByChars(const std::string& text, std::size_t step) {
  DisplayFilter f;
  std::string shown;
  for (std::size_t n = 0; n < text.size();) {
    // The loop below then moves the end past UTF-8 continuation bytes, those of the form 10xxxxxx.
    // With a step of 1, a three-byte character at the start takes n from 1 to 3. The step must not
    // be 0, or n would stop moving.
    n = std::min(n + step, text.size());
    while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
    shown += f.Delta(std::string_view(text).substr(0, n));
  }
  return shown;
}

// Text that holds the display at a marker that never closes and then keeps sending what
// could end a construct. Where no construct completes (the visible text only grows), each is
// shown alike in pieces of any size and as a whole; all are shown as the recomputation
// shows them.
TEST(DisplayFilterTest, HostileHeldTextsAreShownAlikeInAnyPieces) {
  // Adds whole units until the size is reached, so the result can run over by part of a unit. An
  // empty unit would loop forever.
  auto rep = [](std::string_view unit, std::size_t size) {
    std::string out;
    while (out.size() < size) out += unit;
    return out;
  };
  struct Hostile {
    std::string what;
    std::string text;
    // False where a construct completes and takes text out again. What was shown earlier can't be
    // called back, so small pieces and the whole text then differ, and the reference comparison
    // alone applies.
    bool grows_only = true;
  };
  // The nested case has 500 opening and 499 closing braces, so one stays open to the end and the
  // object never completes.
  const std::vector<Hostile> cases = {
      {"enders after a prose marker", "Models write <tool_call in prose. " + rep("a > b / c } d /> e >> f // g }} ", 3000)},
      {"only >", "see <tool_call x" + rep(">", 2000)},
      {"only /", "see <tool_call" + rep("/", 2000) + " then words"},
      {"only }", "see <tool_call " + rep("}", 2000) + " then words"},
      {"self-closings without a name", "see <tool_call " + rep("/ > x />", 2000)},
      {"an object that never closes", "<tool_call>{\"name\":\"x\", " + rep("\"k\": [1, {\"v\": \"}\\\"\"}], ", 3000)},
      {"nested braces closing late", "<tool_call>" + std::string(500, '{') + "x" + std::string(499, '}') + " and on"},
      {"HTML after a prose marker", "Then <tool_call in prose, and HTML: " + rep("<li><a href=\"/p.html\">page</a></li> a > b\n", 3000)},
      {"closing names after a tag without a call", "<tool_call>{} " + rep("</tool x </toolbox y </tool_call> ", 3000)},
      {"openers and ends", rep("<tool_call a > b <tool_call c /> d ", 3000)},
      {"a call at last", "see <tool_call name=\"x\" " + rep("a } b / c ", 2000) + "/> after"},
      {"tags without names after a prose marker", "<tool_call x " + rep("<tool_call a> ", 3000)},
      {"DSML after a \"<\"", "<tool_call " + rep("a <b DSML ", 3000)},
      {"DSML before bars", "<tool_call x " + rep("DSML |", 3000)},
      // A call's span takes in the closing tag only once it comes: what came between shows.
      {"a closing name that keeps growing", "<tool_call>{\"name\":\"x\"} </tool" + rep("_", 2000) + " after", false},
  };
  for (const auto& c : cases) {
    DisplayFilter whole;
    // The full text in a single call, as the measure for the runs in pieces.
    const std::string once(whole.Delta(c.text));
    if (c.grows_only) {
      // Steps of one byte put the end of a piece at each position, so each possible partial tag is
      // seen once.
      EXPECT_EQ(Shown(c.text, 1), once) << c.what;
      EXPECT_EQ(Shown(c.text, 7), once) << c.what;
    }
    EXPECT_EQ(Shown(c.text, 7), ShownReference(c.text, 7)) << c.what;
  }
  // A DSML block that stays open hides all of itself (a piece that ends inside one of its
  // characters shows its opening tag for that piece, as the recomputation does).
  const std::string block = "Writing: <" + M + "tool_calls><" + M + "invoke name=\"write\"><" + M +
                            "parameter name=\"content\" string=\"true\">" +
                            rep("if (a < b) { x = y / 2; } // c > d </li> \u4e2d\n", 3000);
  EXPECT_EQ(ShownByChars(block, 1), "Writing: ");
  EXPECT_EQ(ShownByChars(block, 7), "Writing: ");
  EXPECT_EQ(Shown(block, 7), ShownReference(block, 7));
}

// A tag left open for a long stretch of text is taken as text, so that the display moves on
// and the text held behind it is read no more; an open DSML block stays hidden to its end.
TEST(DisplayFilterTest, ALongOpenTagIsTakenAsText) {
  std::string text = "Models write <tool_call in prose";
  while (text.size() < 20000) text += " and <tool_call a> more";
  // Short enough to fall inside the stretch at the end that is still held, which the check on "THE
  // END" relies on.
  text += " THE END.";
  std::string shown = Shown(text, 20);
  // A later tag appears as plain text, which shows that the hold at the first one was given up.
  EXPECT_NE(shown.find("<tool_call a> more"), std::string::npos);
  EXPECT_EQ(shown.find("THE END"), std::string::npos) << "the last 64 bytes stay held";
  // Neither step divides the other, so the pieces end at different places; the point where the
  // hold is given up must not depend on them.
  EXPECT_EQ(Shown(text, 20), Shown(text, 13)) << "the same whatever the pieces";

  std::string block = "Writing: <" + M + "tool_calls><" + M + "invoke name=\"write\"><" + M + "parameter name=\"content\">";
  while (block.size() < 40000) block += "line with a < b and x > y\n";
  EXPECT_EQ(ShownByChars(block, 20), "Writing: ");
  // Once the block closes, the text after it shows at once. The two blanks in the result are the
  // one before the block and the one after it.
  block += "</" + M + "parameter></" + M + "invoke></" + M + "tool_calls> done, and a long tail of text to show";
  EXPECT_EQ(ShownByChars(block, 20), "Writing:  done, and a long tail of text to show");
}

}  // namespace
}  // namespace harness::llm
