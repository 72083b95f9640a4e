/*
 * Cuts script source into tokens, and the raw text of a template literal into its pieces. The
 * source is decoded to code points first; Run then calls Next until the end token, and Next skips
 * blanks and comments and chooses the kind of token by its first character. LexTemplate leaves
 * escapes and ${...} as they were written, and SplitTemplate separates them later. The first error
 * ends the lexing and carries the current line.
 */
#include "harness/js/lexer.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/utf8.h"
#include "harness/js/number.h"

namespace harness::js {

using quillo::base::Error;
using quillo::base::Fail;
using quillo::base::Quote;

namespace {

constexpr std::array<std::string_view, 25> kKeywords = {
    "const", "let",   "var",  "function", "return", "if",    "else",  "for",     "while",
    "break", "continue", "true", "false", "null",   "undefined", "async", "await", "new",
    "throw", "try",   "catch", "finally", "typeof", "of",    "in"};

// Longer punctuators stand before their prefixes.
constexpr std::array<std::string_view, 42> kPuncts = {
    "===", "!==", "**", "=>", "==", "!=", "<=", ">=", "&&", "||", "??", "?.", "+=", "-=",
    "*=",  "/=",  "++", "--", "(",  ")",  "[",  "]",  "{",  "}",  ",",  ";",  ":",  "?",
    ".",   "+",   "-",  "*",  "/",  "%",  "!",  "<",  ">",  "=",  "&",  "|",  "^",  "~"};

bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }
// Every code point from 0x80 up counts as a letter, without a look at Unicode classes, so é can
// start a name.
bool IsIdentStart(char32_t c) {
  return c == '_' || c == '$' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}
bool IsIdentPart(char32_t c) { return IsIdentStart(c) || IsDigit(c); }

class Lexer {
 public:
  // Decoding everything up front lets pos_ count code points, so looking ahead is plain indexing.
  explicit Lexer(std::string_view src) {
    for (std::size_t i = 0; i < src.size();) {
      auto d = quillo::base::DecodeRune(src, i);
      cps_.push_back(d.rune);
      i += d.size;
    }
  }

  // On success the list always ends with exactly one kEOF token; on an error the tokens gathered
  // so far are dropped.
  quillo::base::Result<std::vector<Tok>> Run() {
    std::vector<Tok> toks;
    for (;;) {
      auto t = Next();
      if (!t) return std::unexpected(t.error());
      bool eof = t->type == TokType::kEOF;
      toks.push_back(std::move(*t));
      if (eof) return toks;
    }
  }

 private:
  // Gives 0 past the end, which a NUL in the source would also give; loops that must stop at the
  // end therefore test AtEnd as well.
  char32_t Peek(std::size_t off = 0) const { return pos_ + off < cps_.size() ? cps_[pos_ + off] : 0; }
  bool AtEnd() const { return pos_ >= cps_.size(); }
  bool Match(std::string_view p) const {
    for (std::size_t i = 0; i < p.size(); ++i)
      if (pos_ + i >= cps_.size() || cps_[pos_ + i] != static_cast<char32_t>(p[i])) return false;
    return true;
  }
  // Uses the line reached so far: for an unterminated template that is the last line of the
  // source, not the line of the opening backtick.
  Error Errf(std::string_view msg) const { return Error("js: line " + std::to_string(line_) + ": " + std::string(msg)); }
  void Append(std::string& out, char32_t c) { quillo::base::AppendRune(out, c); }

  quillo::base::Result<Tok> Next() {
    for (;;) {
      if (AtEnd()) return Tok{TokType::kEOF, "", line_};
      char32_t c = Peek();
      if (c == '\n') {
        ++line_;
        ++pos_;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
        continue;
      }
      if (c == '/' && Peek(1) == '/') {
        while (!AtEnd() && Peek() != '\n') ++pos_;
        continue;
      }
      if (c == '/' && Peek(1) == '*') {
        pos_ += 2;
        while (!AtEnd() && !(Peek() == '*' && Peek(1) == '/')) {
          if (Peek() == '\n') ++line_;
          ++pos_;
        }
        if (!AtEnd()) pos_ += 2;
        continue;
      }
      break;
    }
    int line = line_;
    char32_t c = Peek();
    if (IsDigit(c) || (c == '.' && IsDigit(Peek(1)))) {
      std::string text;
      // Gathers generously and leaves the verdict to ReadNumber: 1.2.3 is taken as one text
      // instead of being split into two numbers.
      while (!AtEnd()) {
        char32_t d = Peek();
        // A sign belongs to the number only right after the exponent letter: 1e-5 is one token,
        // while 1-5 is three.
        bool after_e = !text.empty() && (text.back() == 'e' || text.back() == 'E');
        if (IsDigit(d) || d == '.' || d == 'e' || d == 'E' || ((d == '+' || d == '-') && after_e)) {
          text += static_cast<char>(d);
          ++pos_;
        } else {
          break;
        }
      }
      if (!ReadNumber(text)) return Fail(Errf("bad number " + Quote(text)));
      return Tok{TokType::kNum, std::move(text), line};
    }
    if (IsIdentStart(c)) {
      std::string word;
      while (!AtEnd() && IsIdentPart(Peek())) Append(word, cps_[pos_++]);
      TokType type = IsKeyword(word) ? TokType::kKeyword : TokType::kIdent;
      return Tok{type, std::move(word), line};
    }
    if (c == '"' || c == '\'') return LexString(c);
    if (c == '`') return LexTemplate();
    for (std::string_view p : kPuncts) {
      if (Match(p)) {
        pos_ += p.size();
        return Tok{TokType::kPunct, std::string(p), line};
      }
    }
    std::string ch;
    Append(ch, c);
    return Fail(Errf("unexpected character " + Quote(ch)));
  }

  // The token carries the line of its opening quote. A bare newline is an error, but a backslash
  // before it continues the string: both are left out of the text and the line is counted.
  quillo::base::Result<Tok> LexString(char32_t q) {
    int line = line_;
    ++pos_;
    std::string text;
    for (;;) {
      if (AtEnd() || Peek() == '\n') return Fail(Errf("unterminated string"));
      char32_t c = cps_[pos_];
      if (c == q) {
        ++pos_;
        return Tok{TokType::kStr, std::move(text), line};
      }
      if (c == '\\') {
        if (pos_ + 1 >= cps_.size()) return Fail(Errf("unterminated escape"));
        char32_t e = cps_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case '\n': ++line_; break;
          case 'n': text += '\n'; break;
          case 'r': text += '\r'; break;
          case 't': text += '\t'; break;
          // Any other character stands for itself, which covers escaped quotes and the backslash.
          default: Append(text, e);
        }
        continue;
      }
      Append(text, c);
      ++pos_;
    }
  }

  // Returns the text between the backticks with its escapes undecoded. Only a backtick at depth 0
  // ends it: in `a${`b`}c` the inner two are met at depth 1 and copied, and the last one closes.
  quillo::base::Result<Tok> LexTemplate() {
    int line = line_;
    ++pos_;
    std::string raw;
    int depth = 0;
    for (;;) {
      if (AtEnd()) return Fail(Errf("unterminated template literal"));
      char32_t c = cps_[pos_];
      if (c == '`' && depth == 0) {
        ++pos_;
        return Tok{TokType::kTemplate, std::move(raw), line};
      }
      if (c == '\\') {
        // The backslash and its follower are copied as a pair, so an escaped backtick does not end
        // the literal and an escaped $ does not open an expression.
        Append(raw, c);
        ++pos_;
        if (!AtEnd()) {
          if (cps_[pos_] == '\n') ++line_;
          Append(raw, cps_[pos_]);
          ++pos_;
        }
        continue;
      }
      if (c == '$' && Peek(1) == '{') {
        raw += "${";
        pos_ += 2;
        ++depth;
        continue;
      }
      if (c == '}' && depth > 0) {
        raw += '}';
        ++pos_;
        --depth;
        continue;
      }
      if (c == '\n') ++line_;
      // Braces within an expression nest, so the } of an object literal there does not close the
      // ${ around it.
      if (c == '{') ++depth;
      Append(raw, c);
      ++pos_;
    }
  }

  std::vector<char32_t> cps_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

bool IsKeyword(std::string_view word) {
  return std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
}

quillo::base::Result<std::vector<Tok>> Lex(std::string_view source) { return Lexer(source).Run(); }

// Yields one more quasi than expressions: x${a}y gives "x", "y" and "a", and ${a} alone gives two
// empty quasis. Working on bytes is enough, because the characters tested are ASCII and never
// occur inside a multi-byte UTF-8 sequence.
quillo::base::Result<TemplateParts> SplitTemplate(std::string_view raw) {
  TemplateParts parts;
  std::string piece;
  for (std::size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (c == '$' && i + 1 < raw.size() && raw[i + 1] == '{') {
      parts.quasis.push_back(std::move(piece));
      // A moved-from string has no promised content, so it is cleared before the next piece is
      // gathered.
      piece.clear();
      std::string expr;
      int depth = 1;
      std::size_t j = i + 2;
      // Collects up to the matching brace, which is left out: for ${{a:1}.a} the depth goes 1, 2,
      // 1 and the expression is {a:1}.a. Backslashes are copied as they are, so strings inside the
      // expression keep their escapes for when it is lexed itself.
      for (;; ++j) {
        if (j >= raw.size()) return Fail("js: unterminated ${ in template");
        char e = raw[j];
        if (e == '{') {
          ++depth;
        } else if (e == '}') {
          if (depth == 1) break;
          --depth;
        }
        expr += e;
      }
      parts.exprs.push_back(std::move(expr));
      i = j + 1;
      continue;
    }
    if (c == '\\' && i + 1 < raw.size()) {
      char e = raw[i + 1];
      piece += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      // Stepping over both bytes keeps an escaped $ from being seen as the start of ${ on the next
      // turn.
      i += 2;
      continue;
    }
    piece += c;
    ++i;
  }
  // Pushed even when empty, so that a quasi follows the last expression.
  parts.quasis.push_back(std::move(piece));
  return parts;
}

}  // namespace harness::js
