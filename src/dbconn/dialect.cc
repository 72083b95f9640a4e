/*
 * Builds the pieces of SQL that differ between databases (quoted names, qualified tables,
 * parameter marks) and tells reads from changes. The rules come from the Dialect record that
 * DialectOf finds; where it finds none, names get double quotes, tables stay unqualified and marks
 * are numbered. QualifyTable rests on QuoteIdent, and IsExec passes a statement through FirstWord
 * and UpperUnicode before its keyword lookup.
 */
#include "dbconn/dialect.h"

#include <locale.h>
#include <wctype.h>

#include <array>

namespace quillo::dbconn {

namespace {

// A quote character inside the name is doubled, so it cannot end the identifier: a"b becomes
// "a""b".
std::string Quote(std::string_view name, char q) {
  std::string out(1, q);
  for (char c : name) {
    out += c;
    if (c == q) out += q;
  }
  out += q;
  return out;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decodes one UTF-8 sequence at `i`; an invalid byte is returned as itself with `ok` false.
char32_t Decode(std::string_view s, std::size_t& i, bool& ok) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; 0 marks a byte that cannot start a sequence. For C3
  // A9, C3 >> 5 is 6, so n is 2 and the value is (3 << 6) | 0x29 = U+00E9.
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  ok = n > 0 && i + n <= s.size();
  char32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
  for (int k = 1; ok && k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d >> 6) != 2) ok = false;
    cp = (cp << 6) | (d & 0x3f);
  }
  if (!ok) {
    // Only one byte is skipped after a failure, so decoding picks up again at the very next byte.
    ++i;
    return c;
  }
  i += n;
  return cp;
}

void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Created once and kept for the life of the process. It is null where the system lacks C.UTF-8,
// and UpperUnicode then leaves non-ASCII letters as they are.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

namespace {

// ClickHouse reads backslash escapes inside a quoted name, so a doubled quote is not enough:
// a name ending in a backslash would escape the closing quote.
std::string QuoteEscaped(std::string_view name, char q) {
  std::string out(1, q);
  for (char c : name) {
    if (c == q || c == '\\') out += '\\';
    out += c;
  }
  out += q;
  return out;
}

}  // namespace

std::string QuoteIdent(std::string_view dialect, std::string_view name) {
  const Dialect* d = DialectOf(dialect);
  // Must come before the general case, because doubling alone does not protect a name here.
  if (d && d->engine == Engine::kClickhouse) return QuoteEscaped(name, d->quote);
  return Quote(name, d ? d->quote : '"');
}

std::string QualifyTable(std::string_view dialect, std::string_view database, std::string_view schema,
                         std::string_view table) {
  std::string t = QuoteIdent(dialect, table);
  const Dialect* d = DialectOf(dialect);
  if (d == nullptr) return t;
  // At most one qualifier is added, the one the dialect uses; the other argument is ignored.
  switch (d->qualifier) {
    case Qualifier::kDatabase:
      return database.empty() ? t : QuoteIdent(dialect, database) + "." + t;
    case Qualifier::kSchema:
      return schema.empty() ? t : QuoteIdent(dialect, schema) + "." + t;
    case Qualifier::kNone:
      break;
  }
  return t;
}

std::string Placeholder(std::string_view dialect, int position) {
  const Dialect* d = DialectOf(dialect);
  // Question marks bind by order, so `position` matters only for the numbered form.
  if (d && d->question_placeholders) return "?";
  return "$" + std::to_string(position);
}

// Values already given are kept. For MySQL the database may still be empty afterwards, and
// QualifyTable then leaves the table bare.
void FillQualifiers(const Spec& spec, std::string& database, std::string& schema) {
  const Dialect* d = DialectOf(spec.kind);
  if (d == nullptr) return;
  switch (d->engine) {
    case Engine::kMysql:
      if (database.empty()) database = spec.database;
      break;
    case Engine::kPostgres:
      if (schema.empty()) schema = "public";
      break;
    case Engine::kClickhouse:
      if (database.empty()) database = spec.database.empty() ? "default" : spec.database;
      break;
    case Engine::kSqlite:
    case Engine::kRedis:
      break;
  }
}

// The result points into `sql` and is valid only as long as that text; blank input gives an empty
// view.
std::string_view FirstWord(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && Blank(sql[i])) ++i;
  std::size_t j = i;
  while (j < sql.size() && !Blank(sql[j]) && sql[j] != '(') ++j;
  return sql.substr(i, j - i);
}

std::string UpperUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = Utf8Locale();
  for (std::size_t i = 0; i < s.size();) {
    bool ok;
    std::size_t start = i;
    char32_t cp = Decode(s, i, ok);
    if (!ok) {
      // Invalid bytes pass through unchanged, so the text is never cut short.
      out += s[start];
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 32 : cp);
    } else {
      // Maps one code point to one code point; the encoded length may still change.
      Encode(loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc)) : cp, out);
    }
  }
  return out;
}

std::string FirstWordUpper(std::string_view sql) { return UpperUnicode(FirstWord(sql)); }

bool IsExec(std::string_view sql) {
  static const std::array<std::string_view, 9> reads = {"SELECT", "SHOW", "WITH", "TABLE", "PRAGMA",
                                                        "VALUES", "EXPLAIN", "DESCRIBE", "DESC"};
  // The whole word must match, in any letter case. An empty or unknown word counts as a change.
  std::string w = FirstWordUpper(sql);
  for (auto r : reads) {
    if (w == r) return false;
  }
  return true;
}

}  // namespace quillo::dbconn
