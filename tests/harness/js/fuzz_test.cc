// A fixed-seed random corpus through the lexer, the parser and (for inputs that cannot
// loop) the evaluator: random bytes, token soup, and mutations of valid scripts. Bounded
// in time; the seed makes a failure reproducible.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "fuzz_one.h"

namespace harness::js {
namespace {

// The list is built on first use and returned by reference, so picking a seed does not rebuild it.
// No seed contains a word that FuzzOne screens out, so an unchanged seed would reach the
// evaluator. The seeds with a missing comma are accepted too, because the parser treats commas in
// lists as optional.
const std::vector<std::string>& Seeds() {
  static const std::vector<std::string> seeds = {
      "let a = [1, 2, 3].map(x => x * 2).filter(x => x > 2); return a",
      "function f(n) { if (n < 2) { return n } return f(n - 1) + f(n - 2) } return f(10)",
      "const o = {a: 1, b: {c: [true, null]}}; return o?.b?.c[0] ?? 'none'",
      "try { throw {x: 1} } catch (e) { return e } finally { let z = 1 }",
      "const g = async (x) => { return `${x}!` }; return await g('hi')",
      "return JSON.stringify(JSON.parse('{\"k\": [1, 2.5, \"s\"]}'))",
      "let s = 'h\xC3\xA9llo'; return [s.slice(1, 3), s.split(''), s.indexOf('l'), s.toUpperCase(), s[1]]",
      "const f = function (a b) { return a ? b : -b }; return f(true, 3) + f(false 4)",
      "return Math.max(Math.abs(-3), Math.round(2.5)) ** 2 % 7 - ~5",
      "let x = 1; x += 2; x *= 3; x -= 1; x /= 2; ++x; x--; return typeof x === 'number' && x",
  };
  return seeds;
}

// Lone openers such as a backtick, a quote or "${" are here to leave literals unterminated. The
// looping words are left out: with a blank after each word, token soup cannot form one, so
// whatever parses is also run.
const std::vector<std::string>& Vocabulary() {
  static const std::vector<std::string> words = {
      "const", "let", "var", "function", "return", "if", "else", "try", "catch", "finally", "throw", "async", "await",
      "new", "typeof", "of", "in", "true", "false", "null", "undefined", "x", "y", "f", "JSON", "Math", "console",
      "(", ")", "[", "]", "{", "}", ",", ";", ":", "?", "?.", ".", "=>", "=", "+=", "==", "===", "!", "~", "+", "-",
      "*", "/", "%", "**", "&&", "||", "??", "++", "--", "<", ">=", "&", "0", "1.5", ".5", "1e3", "'s'", "\"t\"",
      "`a${x}b`", "`${`n${1}`}`", "\n", " ", "//c\n", "/*c*/", "'\\n'", "`", "${", "'",
  };
  return words;
}

std::string Mutate(std::mt19937& rng, std::string s) {
  std::uniform_int_distribution<int> op(0, 3);
  int edits = 1 + static_cast<int>(rng() % 4);
  // The emptiness test must come before each edit, because an erase can use up the string and the
  // modulo by its size would then divide by zero.
  for (int e = 0; e < edits && !s.empty(); ++e) {
    std::size_t at = rng() % s.size();
    switch (op(rng)) {
      // The count may reach past the end, and erase then stops there: with "abc", position 2 and
      // count 3, only the last byte goes.
      case 0: s.erase(at, 1 + rng() % 3); break;
      case 1: s.insert(at, Vocabulary()[rng() % Vocabulary().size()]); break;
      case 2: s[at] = static_cast<char>(rng() % 256); break;
      default: {
        std::size_t other = rng() % s.size();
        std::swap(s[at], s[other]);
      }
    }
  }
  return s;
}

TEST(JsFuzz, RandomCorpusNeverCrashes) {
  // One generator feeds all choices, so adding or removing a draw changes every input after it.
  // The deadline decides only where the sequence stops, not what it contains.
  std::mt19937 rng(20261215);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int runs = 0;
  for (; runs < 30000 && std::chrono::steady_clock::now() < deadline; ++runs) {
    std::string input;
    switch (runs % 3) {
      case 0: {
        // Lengths run from 0 to 63, so the empty input is covered as well.
        std::size_t n = rng() % 64;
        for (std::size_t i = 0; i < n; ++i) input += static_cast<char>(rng() % 256);
        break;
      }
      case 1: {
        std::size_t n = 1 + rng() % 40;
        for (std::size_t i = 0; i < n; ++i) input += Vocabulary()[rng() % Vocabulary().size()] + " ";
        break;
      }
      default: input = Mutate(rng, Seeds()[rng() % Seeds().size()]);
    }
    SCOPED_TRACE(input);
    testing::FuzzOne(input);
  }
  // The loop may end on time instead of count, so this makes sure that a slow run still covered a
  // useful number of inputs, at least 333 of each kind.
  EXPECT_GT(runs, 1000);
}

}  // namespace
}  // namespace harness::js
