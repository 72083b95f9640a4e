/*
 * Checks how source text becomes tokens and how template text is split into literal pieces and
 * expressions. The token tables go through one helper that flattens a lexed list, or its error,
 * into a single string, while the line-number test reads the tokens directly. Templates are
 * handled in two stages: the lexer keeps their text raw, and SplitTemplate later decodes escapes
 * and cuts out the expressions.
 */
#include "harness/js/lexer.h"

#include <gtest/gtest.h>

namespace harness::js {
namespace {

// Tokens as "kind:text" separated by blanks, without the final EOF; or the error text.
std::string Tokens(std::string_view src) {
  auto toks = Lex(src);
  if (!toks) return "error: " + toks.error().message();
  // The names are indexed by the numeric value of the token type, so their order must follow the
  // enum. A new or moved type needs the same change here.
  static const char* kNames[] = {"eof", "num", "str", "tpl", "id", "p", "kw"};
  std::string out;
  for (const Tok& t : *toks) {
    if (t.type == TokType::kEOF) break;
    if (!out.empty()) out += ' ';
    out += std::string(kNames[static_cast<int>(t.type)]) + ":" + t.val;
  }
  return out;
}

struct LexCase {
  std::string src;
  std::string want;
};

// Operators outside the set are split into shorter ones: >>= becomes > and >=, and %= becomes %
// and =. A number ends where its digits do, so 0x1F is 0 followed by the name x1F. An unknown
// string escape loses only its backslash, and an unclosed block comment simply ends the input.
// Bytes above ASCII count as name characters, even those of a no-break space.
TEST(JsLexer, TokensAsTheTablesSay) {
  const LexCase cases[] = {
      {"a?.5:1", "id:a p:?. num:5 p:: num:1"},
      {"x=>y", "id:x p:=> id:y"},
      {"a===b a!==b a**b", "id:a p:=== id:b id:a p:!== id:b id:a p:** id:b"},
      {"0x1F", "num:0 id:x1F"},
      {"1e5x", "num:1e5 id:x"},
      {"1_000", "num:1 id:_000"},
      {".5 5. .", "num:.5 num:5. p:."},
      {"1e-3 2E+4", "num:1e-3 num:2E+4"},
      {"a%=b", "id:a p:% p:= id:b"},
      {"x>>=1 ...", "id:x p:> p:>= num:1 p:. p:. p:."},
      {"'it\\'s'", "str:it's"},
      {"'\\u0041'", "str:u0041"},
      {"\"a\\n\\t\\r\\\\\\\"\\0\"", "str:a\n\t\r\\\"0"},
      {"'say \"hi\"'", "str:say \"hi\""},
      {"a /* never closed", "id:a"},
      {"b // comment\nc", "id:b id:c"},
      {"caf\xC3\xA9 x\xC2\xA0y", "id:caf\xC3\xA9 id:x\xC2\xA0y"},
      {"of in typeof new async", "kw:of kw:in kw:typeof kw:new kw:async"},
      {"`a${`b${c}`}d`", "tpl:a${`b${c}`}d"},
      {"`x\\`y`", "tpl:x\\`y"},
      {"&& & || | ^ ~ ?? ?", "p:&& p:& p:|| p:| p:^ p:~ p:?? p:?"},
  };
  for (const LexCase& c : cases) EXPECT_EQ(Tokens(c.src), c.want) << c.src;
}

TEST(JsLexer, ErrorsNameTheLineAndTheCause) {
  const LexCase cases[] = {
      {"1.2.3", "error: js: line 1: bad number \"1.2.3\""},
      {"x = 1e", "error: js: line 1: bad number \"1e\""},
      {"1e400", "error: js: line 1: bad number \"1e400\""},
      {"a\n#", "error: js: line 2: unexpected character \"#\""},
      {"@", "error: js: line 1: unexpected character \"@\""},
      {"\f", "error: js: line 1: unexpected character \"\\f\""},
      {"'abc", "error: js: line 1: unterminated string"},
      {"'ab\ncd'", "error: js: line 1: unterminated string"},
      {"'ab\\", "error: js: line 1: unterminated escape"},
      {"`a\nb", "error: js: line 2: unterminated template literal"},
      {"`a { b`", "error: js: line 1: unterminated template literal"},
  };
  for (const LexCase& c : cases) EXPECT_EQ(Tokens(c.src), c.want) << c.src;
}

TEST(JsLexer, LinesCountLineFeedsInsideStringsCommentsAndTemplates) {
  auto toks = Lex("a\n'x\\\ny' b\n/* c\n d */ e `f\ng` h\n");
  ASSERT_TRUE(toks);
  std::vector<int> lines;
  for (const Tok& t : *toks) lines.push_back(t.line);
  // a, the continued string, b (after the continuation), e, the template, h, EOF after the last line feed
  EXPECT_EQ(lines, (std::vector<int>{1, 2, 3, 5, 5, 6, 7}));
}

// There is one more literal piece than there are expressions, so a template that is only "${x}"
// has two empty pieces. Here \r gives the letter r, unlike in a quoted string, where it gives a
// carriage return. Braces inside an expression are counted, so an object literal does not end it
// early.
TEST(JsLexer, SplitTemplateGivesPiecesAroundExpressions) {
  auto plain = SplitTemplate("no holes \\n\\r\\$");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->quasis, std::vector<std::string>{"no holes \nr$"});
  EXPECT_TRUE(plain->exprs.empty());

  auto only = SplitTemplate("${x}");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->quasis, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(only->exprs, std::vector<std::string>{"x"});

  auto nested = SplitTemplate("a${ {b: 1}.b }c${d}");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->quasis, (std::vector<std::string>{"a", "c", ""}));
  EXPECT_EQ(nested->exprs, (std::vector<std::string>{" {b: 1}.b ", "d"}));

  auto open = SplitTemplate("a${b");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "js: unterminated ${ in template");
}

}  // namespace
}  // namespace harness::js
