/*
 * Finds where the rows of an INSERT begin in a statement and turns the text of those rows into
 * literals. InlineValuesStart walks the statement with SqlTokens, which knows words, quotes,
 * comments and parentheses but no SQL grammar. ValuesReader is a recursive-descent parser: Rows
 * opens a tuple, Items reads a bracketed list, and Literal hands over to String or back to Items
 * for an array. Each reader keeps one cursor into a view of the caller's text, so that text must
 * outlive the reader, while the literals own their copies.
 */
#include "dbconn/clickhouse_values.h"

#include <cctype>

#include "base/format.h"

namespace quillo::dbconn {

namespace {

// Bounds the recursion between Items and Literal, so that a long run of '[' ends in an error
// before it exhausts the stack. A value inside 32 brackets passes and one inside 33 fails.
constexpr int kMaxDepth = 32;

// The cast matters: isalnum is undefined for a negative char, which UTF-8 bytes can be.
bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// Reads the SQL text token by token at parenthesis depth 0, stepping over quoted parts and
// comments.
class SqlTokens {
 public:
  explicit SqlTokens(std::string_view s) : s_(s) {}

  // The next token at depth 0: a word, a quoted name or string, or one punctuation
  // character; "" at the end. Parenthesised parts are stepped over whole, as "(".
  std::string_view Next() {
    SkipSpace();
    if (i_ >= s_.size()) return {};
    std::size_t start = i_;
    char c = s_[i_];
    // The token keeps its quotes, so a table quoted as `values` does not match the keyword.
    if (c == '\'' || c == '"' || c == '`') {
      SkipQuoted(c);
    } else if (WordChar(c)) {
      while (i_ < s_.size() && WordChar(s_[i_])) ++i_;
    } else if (c == '(') {
      // Starts on the '(' itself, which takes depth to 1. Quoted parts are skipped whole, so a ')'
      // inside a string closes nothing. An unclosed group runs to the end of the text, and the
      // next token is then empty.
      int depth = 0;
      while (i_ < s_.size()) {
        char d = s_[i_];
        if (d == '\'' || d == '"' || d == '`') {
          SkipQuoted(d);
          continue;
        }
        ++i_;
        if (d == '(') ++depth;
        if (d == ')' && --depth == 0) break;
      }
      // The cursor is past the whole group but the token is just "(", so a column named like a
      // keyword cannot end the scan in InlineValuesStart.
      return s_.substr(start, 1);
    } else {
      ++i_;
    }
    return s_.substr(start, i_ - start);
  }
  std::size_t pos() const { return i_; }
  // Peeks: blanks and comments are consumed, the dot itself is left for Next.
  bool AtDot() {
    SkipSpace();
    return i_ < s_.size() && s_[i_] == '.';
  }

 private:
  void SkipQuoted(char q) {
    ++i_;
    // A doubled quote needs no case of its own: 'a''b' is read as two quoted parts side by side,
    // and the cursor still ends behind the last one.
    while (i_ < s_.size() && s_[i_] != q) {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;  // a backslash at the very end stays inside
      ++i_;
    }
    if (i_ < s_.size()) ++i_;
  }
  void SkipSpace() {
    // Loops because blanks and comments can alternate. The cursor must stay within the text's
    // size, since substr throws beyond it; an unclosed comment therefore moves it exactly to the
    // end.
    for (;;) {
      while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (s_.substr(i_).starts_with("--")) {
        std::size_t nl = s_.find('\n', i_);
        i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
      } else if (s_.substr(i_).starts_with("/*")) {
        std::size_t end = s_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        return;
      }
    }
  }
  std::string_view s_;
  std::size_t i_ = 0;
};

bool Is(std::string_view token, std::string_view word) { return base::EqualFoldAscii(token, word); }

// Reads the literals of the Values format.
class ValuesReader {
 public:
  explicit ValuesReader(std::string_view s) : s_(s) {}

  base::Result<std::vector<ChRow>> Rows() {
    std::vector<ChRow> rows;
    for (;;) {
      SkipSpace();
      // A comma is accepted only after a row, so text that starts with one fails on the '(' check
      // below.
      if (i_ < s_.size() && s_[i_] == ',' && !rows.empty()) {
        ++i_;
        SkipSpace();
      }
      if (i_ >= s_.size()) break;
      if (s_[i_] == ';') {
        ++i_;
        SkipSpace();
        if (i_ < s_.size()) return Fail("text after the closing ';'");
        break;
      }
      if (s_[i_] != '(') return Fail("expected '(' to start a row");
      ++i_;
      ChRow row;
      if (auto st = Items(')', 0, row); !st) return std::unexpected(st.error());
      rows.push_back(std::move(row));
    }
    if (rows.empty()) return Fail("no rows after VALUES");
    return rows;
  }

 private:
  // The offset is the cursor at the time of the call, so a caller that has read ahead must move it
  // back first.
  base::Error Error(std::string_view what) const {
    return base::Error("clickhouse: VALUES at offset " + std::to_string(i_) + ": " + std::string(what));
  }
  base::Status FailStatus(std::string_view what) const { return base::Fail(Error(what)); }
  std::unexpected<base::Error> Fail(std::string_view what) const { return std::unexpected(Error(what)); }

  void SkipSpace() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }

  // Literals separated by commas up to `close` (already past the opening bracket).
  base::Status Items(char close, int depth, std::vector<ChLiteral>& out) {
    SkipSpace();
    // Only an array may be empty; "()" goes on to Literal and fails there. The same happens after
    // a comma, so "[1,]" is an error.
    if (i_ < s_.size() && s_[i_] == close && close == ']') {
      ++i_;
      return base::Ok();
    }
    for (;;) {
      ChLiteral lit;
      if (auto st = Literal(depth, lit); !st) return st;
      out.push_back(std::move(lit));
      SkipSpace();
      if (i_ >= s_.size()) return FailStatus(std::string("missing '") + close + "'");
      if (s_[i_] == close) {
        ++i_;
        return base::Ok();
      }
      if (s_[i_] != ',') return FailStatus(std::string("expected ',' or '") + close + "'");
      ++i_;
    }
  }

  base::Status Literal(int depth, ChLiteral& out) {
    if (depth > kMaxDepth) return FailStatus("arrays nested too deeply");
    SkipSpace();
    if (i_ >= s_.size()) return FailStatus("missing value");
    char c = s_[i_];
    if (c == '\'') return String(out);
    if (c == '[') {
      ++i_;
      out.kind = ChLiteral::Kind::kArray;
      return Items(']', depth + 1, out.items);
    }
    std::size_t start = i_;
    if (c == '+' || c == '-') ++i_;
    // A sign continues the word only behind an e, so "1e-5" is one number while "1-5" stops at the
    // '-' and Items then reports the missing comma. The look-back stays in range because a leading
    // sign is consumed before the loop.
    while (i_ < s_.size() && (WordChar(s_[i_]) || s_[i_] == '.' ||
                              ((s_[i_] == '+' || s_[i_] == '-') && (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E')))) {
      ++i_;
    }
    std::string_view word = s_.substr(start, i_ - start);
    SkipSpace();
    // Blanks were skipped first, so "now ()" counts as a call as well, and a '(' behind NULL or a
    // number does too.
    bool call = i_ < s_.size() && s_[i_] == '(';
    if (!call && Is(word, "NULL")) {
      out.kind = ChLiteral::Kind::kNull;
      return base::Ok();
    }
    // The sign is dropped just for this test, so "-inf" and "+.5" count as numbers. Beyond the
    // first character the spelling is not checked here.
    std::string_view unsigned_word = word.empty() || (word[0] != '+' && word[0] != '-') ? word : word.substr(1);
    bool number = !unsigned_word.empty() &&
                  (std::isdigit(static_cast<unsigned char>(unsigned_word[0])) || unsigned_word[0] == '.' ||
                   Is(unsigned_word, "inf") || Is(unsigned_word, "nan"));
    if (call || !number) {
      // Moves back so that the error's offset points at the expression, not behind it.
      i_ = start;
      return FailStatus("only literal values (numbers, 'strings', NULL, [arrays]) can be sent here; use INSERT ... "
                        "SELECT for expressions");
    }
    // Kept as text because the column type is not known here; a long decimal or a 64-bit integer
    // loses no digits.
    out.kind = ChLiteral::Kind::kNumber;
    out.text = std::string(word);
    return base::Ok();
  }

  // Expects the cursor on the opening quote and appends to `out.text`, which is empty in the fresh
  // literal Items passes down.
  base::Status String(ChLiteral& out) {
    out.kind = ChLiteral::Kind::kString;
    ++i_;
    for (;;) {
      if (i_ >= s_.size()) return FailStatus("unterminated string");
      char c = s_[i_++];
      if (c == '\'') {
        if (i_ < s_.size() && s_[i_] == '\'') {  // '' is one quote
          out.text += '\'';
          ++i_;
          continue;
        }
        return base::Ok();
      }
      if (c != '\\') {
        out.text += c;
        continue;
      }
      if (i_ >= s_.size()) return FailStatus("unterminated string");
      char e = s_[i_++];
      switch (e) {
        case 'b': out.text += '\b'; break;
        case 'f': out.text += '\f'; break;
        case 'n': out.text += '\n'; break;
        case 'r': out.text += '\r'; break;
        case 't': out.text += '\t'; break;
        case 'a': out.text += '\a'; break;
        case 'v': out.text += '\v'; break;
        case '0': out.text += '\0'; break;
        case 'x': {
          auto hex = [](char h) -> int {
            if (h >= '0' && h <= '9') return h - '0';
            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
            if (h >= 'A' && h <= 'F') return h - 'A' + 10;
            return -1;
          };
          // A digit beyond the end counts as -1, so a cut-off escape gives the same error as a
          // wrong digit. "\x41" gives 4 * 16 + 1 = 65, the letter A.
          int hi = i_ < s_.size() ? hex(s_[i_]) : -1;
          int lo = i_ + 1 < s_.size() ? hex(s_[i_ + 1]) : -1;
          if (hi < 0 || lo < 0) return FailStatus("bad \\x escape");
          out.text += static_cast<char>(hi * 16 + lo);
          i_ += 2;
          break;
        }
        default: out.text += e;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::size_t> InlineValuesStart(std::string_view sql) {
  SqlTokens t(sql);
  if (!Is(t.Next(), "INSERT") || !Is(t.Next(), "INTO")) return std::nullopt;
  std::string_view name = t.Next();
  bool function = Is(name, "FUNCTION");
  if (Is(name, "TABLE") || function) name = t.Next();
  if (name.empty()) return std::nullopt;
  // Takes the dot and the part behind it, so the table in "db.values" is not mistaken for the
  // keyword.
  while (t.AtDot()) {  // db.table
    t.Next();
    t.Next();
  }
  // The first keyword found decides. "INSERT INTO t (a) VALUES (1)" gives 24, the offset of the
  // blank behind VALUES, as Next does not skip trailing blanks.
  for (std::string_view tok = t.Next(); !tok.empty(); tok = t.Next()) {
    if (Is(tok, "VALUES")) return t.pos();
    if (Is(tok, "FORMAT") || Is(tok, "SELECT") || Is(tok, "WITH")) return std::nullopt;
  }
  return std::nullopt;
}

base::Result<std::vector<ChRow>> ParseValuesRows(std::string_view data) { return ValuesReader(data).Rows(); }

}  // namespace quillo::dbconn
