#include "harness/llm/extract.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/format.h"
#include "base/json.h"

namespace harness::llm {

using quillo::base::Json;

namespace {

#define DSML "\xEF\xBD\x9C\xEF\xBD\x9C" "DSML" "\xEF\xBD\x9C\xEF\xBD\x9C"
#define BAR "(?:\xEF\xBD\x9C|\\|)"
#define VARIANT BAR "\\s*" BAR "\\s*DSML\\s*" BAR "\\s*" BAR
#define BLOCK_END "(?:</(?:" DSML ")?tool\\w*\\s*>?|$)"

struct Patterns {
  RE2 wrapper{"(?s)<" DSML "tool_calls>\\s*(.*?)" BLOCK_END};
  RE2 single{"(?s)<" DSML "tool_call>\\s*(.*?)" BLOCK_END};
  RE2 invoke{"(?s)<" DSML "invoke\\s+name\\s*=\\s*\"([^\"]+)\"[^>]*>(.*?)(?:</" DSML "inv\\w*\\s*>?|$)"};
  RE2 param{"(?s)<" DSML "parameter\\b([^>]*)>(.*?)(?:</" DSML "parameter>|$)"};
  RE2 attr{"([A-Za-z_][A-Za-z0-9_-]*)\\s*=\\s*\"([^\"]*)\""};
  RE2 variant{VARIANT};
  RE2 self_closing{"(?s)<tool_call\\b(.*?)/\\s*>"};
  RE2 open_attrs{"(?s)<tool_call\\b([^>]*)>"};
  RE2 block{"(?s)<tool_call\\s*>(.*?)</tool_call>"};
  RE2 bare{"<tool_call\\s*>"};
  RE2 closing{"\\s*</(?:(?:" VARIANT ")?tool\\w*|" VARIANT "\\w+)\\s*>?"};
  RE2 name_attr{"name\\s*[:=]\\s*[\"']?([A-Za-z0-9_.-]+)"};
  RE2 args_attr{"arguments\\s*[:=]\\s*"};
};

#undef BLOCK_END
#undef VARIANT
#undef BAR
#undef DSML

const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

std::atomic<std::uint64_t> fallback_ids{0};

re2::StringPiece Sp(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
std::string_view Sv(const re2::StringPiece& s) { return std::string_view(s.data(), s.size()); }

// One match: the whole text and its groups, as views into the searched text.
struct Match {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::string_view> groups;  // [0] is the whole match
};

std::vector<Match> FindAll(const RE2& re, std::string_view text) {
  std::vector<Match> out;
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(static_cast<std::size_t>(n));
  std::size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(Sp(text), pos, text.size(), RE2::UNANCHORED, g.data(), n)) break;
    Match m;
    m.begin = static_cast<std::size_t>(g[0].data() - text.data());
    m.end = m.begin + g[0].size();
    for (const auto& piece : g) m.groups.push_back(piece.data() == nullptr ? std::string_view() : Sv(piece));
    pos = m.end > m.begin ? m.end : m.end + 1;
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<Match> FindFirst(const RE2& re, std::string_view text) {
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(static_cast<std::size_t>(n));
  if (!re.Match(Sp(text), 0, text.size(), RE2::UNANCHORED, g.data(), n)) return std::nullopt;
  Match m;
  m.begin = static_cast<std::size_t>(g[0].data() - text.data());
  m.end = m.begin + g[0].size();
  for (const auto& piece : g) m.groups.push_back(piece.data() == nullptr ? std::string_view() : Sv(piece));
  return m;
}

// Removes every occurrence of every needle in one left-to-right pass. All needles begin with
// `lead`, so only positions where `lead` occurs are tried; where several needles fit, the one
// added first wins. (The same as removing them one after another unless needles overlap.)
std::string RemoveAll(std::string_view text, std::string_view lead, const std::vector<std::string>& needles) {
  if (needles.empty()) return std::string(text);
  std::map<std::size_t, std::unordered_map<std::string_view, std::size_t>> by_len;
  for (std::size_t i = 0; i < needles.size(); ++i) {
    if (needles[i].empty()) continue;
    by_len[needles[i].size()].emplace(needles[i], i);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find(lead, pos);
    if (at == std::string_view::npos) break;
    std::size_t best_len = 0;
    std::size_t best_idx = needles.size();
    for (const auto& [len, set] : by_len) {
      if (at + len > text.size()) break;
      auto it = set.find(text.substr(at, len));
      if (it != set.end() && it->second < best_idx) {
        best_idx = it->second;
        best_len = len;
      }
    }
    if (best_len == 0) {
      out.append(text.substr(pos, at + 1 - pos));
      pos = at + 1;
      continue;
    }
    out.append(text.substr(pos, at - pos));
    pos = at + best_len;
  }
  out.append(text.substr(pos));
  return out;
}

std::string ReplaceVariants(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const auto& m : FindAll(P().variant, text)) {
    out.append(text.substr(pos, m.begin - pos));
    out.append(kDsmlMarker);
    pos = m.end;
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<Json> ParseJson(std::string_view text) {
  auto r = quillo::base::JsonParse(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string Compact(const Json& v) { return quillo::base::JsonCompact(SortedKeys(v)); }

const Json* Member(const Json& obj, std::string_view key) { return quillo::base::JsonField(obj, key); }

std::map<std::string, std::string> DsmlAttrs(std::string_view attrs) {
  std::map<std::string, std::string> out;
  for (const auto& m : FindAll(P().attr, attrs)) out[std::string(m.groups[1])] = std::string(m.groups[2]);
  return out;
}

// The parameters of an invocation as one JSON object text, or nullopt when one lacks a name.
std::optional<std::string> DsmlParams(std::string_view body) {
  std::map<std::string, Json> params;
  for (const auto& m : FindAll(P().param, body)) {
    auto attrs = DsmlAttrs(m.groups[1]);
    auto name = attrs.find("name");
    if (name == attrs.end() || name->second.empty()) return std::nullopt;
    std::string_view value = m.groups[2];
    auto str = attrs.find("string");
    if (str != attrs.end() && quillo::base::EqualFoldAscii(str->second, "true")) {
      params[name->second] = quillo::base::TrimSpace(value).empty() ? std::string() : std::string(value);
    } else if (auto j = ParseJson(quillo::base::TrimSpace(value)); j) {
      params[name->second] = std::move(*j);
    } else {
      params[name->second] = std::string(value);
    }
  }
  Json obj = Json::object();
  for (auto& [k, v] : params) obj[k] = std::move(v);
  return Compact(obj);
}

std::optional<ExtractedCall> DsmlSingleCall(std::string_view body) {
  std::string_view candidate = body;
  std::size_t lead = body.find_first_not_of(" \t\r\n");
  if (lead != std::string_view::npos && body[lead] == '{') {
    std::string_view obj = BalancedJsonObject(body.substr(lead));
    if (!obj.empty()) candidate = obj;
  }
  if (auto j = ParseJson(candidate); j && j->is_object()) {
    const Json* name = Member(*j, "name");
    if (name == nullptr || !name->is_string() || name->get<std::string>().empty()) return std::nullopt;
    const Json* args = Member(*j, "arguments");
    Json out;
    if (args != nullptr && args->is_object()) {
      out = *args;
    } else {
      out = Json::object();
      for (auto it = j->begin(); it != j->end(); ++it) {
        if (it.key() != "name") out[it.key()] = it.value();
      }
    }
    return ExtractedCall{name->get<std::string>(), Compact(out)};
  }
  auto params = DsmlParams(candidate);
  if (!params) return std::nullopt;
  auto j = ParseJson(*params);
  if (!j || !j->is_object()) return std::nullopt;
  const Json* name = Member(*j, "name");
  if (name == nullptr || !name->is_string() || name->get<std::string>().empty()) return std::nullopt;
  const Json* args = Member(*j, "arguments");
  Json out = Json::object();
  if (args != nullptr && args->is_object()) {
    out = *args;
  } else if (args != nullptr && args->is_string()) {
    auto inner = ParseJson(args->get<std::string>());
    out = inner ? std::move(*inner) : *args;
  }
  return ExtractedCall{name->get<std::string>(), Compact(out)};
}

// Skips one JSON value starting at `pos` (after white space); returns its end or npos.
std::size_t SkipValue(std::string_view s, std::size_t pos) {
  pos = s.find_first_not_of(" \t\r\n", pos);
  if (pos == std::string_view::npos) return pos;
  if (s[pos] == '"') {
    for (std::size_t i = pos + 1; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (s[pos] == '{' || s[pos] == '[') {
    int depth = 0;
    bool in_str = false;
    for (std::size_t i = pos; i < s.size(); ++i) {
      char c = s[i];
      if (in_str) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_str = false;
        }
      } else if (c == '"') {
        in_str = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  std::size_t end = s.find_first_of(",}] \t\r\n", pos);
  return end == std::string_view::npos ? s.size() : end;
}

// The raw text of the top-level member `key` of a JSON object text (matched without regard
// to ASCII case, the last one winning), or nullopt.
std::optional<std::string_view> RawMember(std::string_view obj, std::string_view key) {
  std::optional<std::string_view> found;
  std::size_t pos = obj.find('{');
  if (pos == std::string_view::npos) return found;
  ++pos;
  while (true) {
    pos = obj.find_first_not_of(" \t\r\n,", pos);
    if (pos == std::string_view::npos || obj[pos] != '"') return found;
    std::size_t kend = SkipValue(obj, pos);
    if (kend == std::string_view::npos) return found;
    auto k = ParseJson(obj.substr(pos, kend - pos));
    pos = obj.find_first_not_of(" \t\r\n", kend);
    if (pos == std::string_view::npos || obj[pos] != ':') return found;
    std::size_t vbeg = obj.find_first_not_of(" \t\r\n", pos + 1);
    std::size_t vend = SkipValue(obj, pos + 1);
    if (vbeg == std::string_view::npos || vend == std::string_view::npos) return found;
    if (k && k->is_string() && quillo::base::EqualFoldAscii(k->get<std::string>(), key)) found = obj.substr(vbeg, vend - vbeg);
    pos = vend;
  }
}

std::optional<ExtractedCall> BodyJsonCall(std::string_view text) {
  std::string_view obj = BalancedJsonObject(text);
  if (obj.empty()) return std::nullopt;
  auto j = ParseJson(obj);
  if (!j || !j->is_object()) return std::nullopt;
  const Json* name = Member(*j, "name");
  if (name == nullptr || !name->is_string() || name->get<std::string>().empty()) return std::nullopt;
  if (Member(*j, "arguments") != nullptr) {
    auto raw = RawMember(obj, "arguments");
    std::string_view args = raw ? quillo::base::TrimSpace(*raw) : std::string_view();
    if (!args.empty()) return ExtractedCall{name->get<std::string>(), std::string(args)};
  }
  Json rest = Json::object();
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (it.key() != "name") rest[it.key()] = it.value();
  }
  return ExtractedCall{name->get<std::string>(), Compact(rest)};
}

std::optional<ExtractedCall> AttrToolCall(std::string_view attrs) {
  auto name = FindFirst(P().name_attr, attrs);
  if (!name) return std::nullopt;
  std::string args = "{}";
  if (auto a = FindFirst(P().args_attr, attrs); a) {
    std::string_view rest = quillo::base::TrimSpace(attrs.substr(a->end));
    if (!rest.empty() && rest.front() == '=') rest = quillo::base::TrimSpace(rest.substr(1));
    std::size_t b = rest.find_first_not_of("\"' \t\r\n");
    std::size_t e = rest.find_last_not_of("\"' \t\r\n");
    rest = b == std::string_view::npos ? std::string_view() : rest.substr(b, e - b + 1);
    std::string_view obj = BalancedJsonObject(rest);
    if (!obj.empty()) args = std::string(obj);
  }
  return ExtractedCall{std::string(name->groups[1]), std::move(args)};
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Where a possible beginning of a marker ends the text (the whole text is then held from
// there), or the text's size.
std::size_t PartialMarkerAt(std::string_view text) {
  static const std::string open_dsml = "<" + std::string(kDsmlMarker);
  static const std::string close_dsml = "</" + std::string(kDsmlMarker);
  static const std::string prefixes[] = {"<tool_call", "</tool_call", open_dsml, close_dsml,
                                         "<||", "<\xEF\xBD\x9C", "</\xEF\xBD\x9C", "</|"};
  static const std::size_t longest = [] {
    std::size_t n = 0;
    for (const auto& p : prefixes) n = std::max(n, p.size());
    return n;
  }();
  // Every prefix begins with "<", so the held ending starts at one; the earliest that fits
  // is the longest.
  for (std::size_t at = text.find('<', text.size() > longest ? text.size() - longest : 0); at != std::string_view::npos;
       at = text.find('<', at + 1)) {
    std::string_view ending = text.substr(at);
    for (const auto& p : prefixes) {
      if (std::string_view(p).starts_with(ending)) return at;
    }
  }
  return text.size();
}

}  // namespace

std::string_view BalancedJsonObject(std::string_view text) {
  std::size_t start = text.find('{');
  if (start == std::string_view::npos) return {};
  int depth = 0;
  bool in_str = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_str) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    if (c == '"') {
      in_str = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1) return text.substr(start, i - start + 1);
      --depth;
    }
  }
  return {};
}

Extraction ExtractDsmlCalls(std::string_view text) {
  Extraction out;
  const std::string norm = ReplaceVariants(text);
  const std::string open = "<" + std::string(kDsmlMarker);

  std::vector<std::string> removed;
  for (const auto& m : FindAll(P().single, norm)) {
    if (auto call = DsmlSingleCall(m.groups[1]); call) {
      out.calls.push_back(std::move(*call));
      removed.emplace_back(m.groups[0]);
    }
  }
  std::string remaining = RemoveAll(norm, open, removed);

  removed.clear();
  std::vector<std::string> bodies;
  for (const auto& m : FindAll(P().wrapper, remaining)) {
    bodies.emplace_back(m.groups[1]);
    removed.emplace_back(m.groups[0]);
  }
  remaining = RemoveAll(remaining, open, removed);

  removed.clear();
  auto invocations = [&](std::string_view searched) {
    for (const auto& m : FindAll(P().invoke, searched)) {
      if (auto args = DsmlParams(m.groups[2]); args) {
        out.calls.push_back(ExtractedCall{std::string(m.groups[1]), std::move(*args)});
        removed.emplace_back(m.groups[0]);
      }
    }
  };
  invocations(remaining);
  for (const auto& b : bodies) invocations(b);
  out.remaining = RemoveAll(remaining, open, removed);
  return out;
}

Extraction ExtractToolCalls(std::string_view text) {
  Extraction out;
  std::vector<std::string> spans;
  std::set<std::string, std::less<>> span_set;
  auto add = [&](ExtractedCall call, std::string_view span) {
    out.calls.push_back(std::move(call));
    spans.emplace_back(span);
    span_set.emplace(span);
  };

  for (const auto& m : FindAll(P().bare, text)) {
    std::size_t brace = text.find('{', m.end);
    if (brace == std::string_view::npos) continue;
    std::string_view obj = BalancedJsonObject(text.substr(brace));
    if (obj.empty()) continue;
    auto call = BodyJsonCall(obj);
    if (!call) continue;
    std::size_t end = brace + obj.size();
    if (auto close = FindFirst(P().closing, text.substr(end)); close) end += close->end;
    add(std::move(*call), text.substr(m.begin, end - m.begin));
  }
  for (const auto& m : FindAll(P().block, text)) {
    if (span_set.contains(m.groups[0])) continue;
    if (auto call = BodyJsonCall(quillo::base::TrimSpace(m.groups[1])); call) add(std::move(*call), m.groups[0]);
  }
  for (const RE2* re : {&P().self_closing, &P().open_attrs}) {
    for (const auto& m : FindAll(*re, text)) {
      if (span_set.contains(m.groups[0]) || EndsWith(quillo::base::TrimSpace(m.groups[0]), "</tool_call>")) continue;
      if (auto call = AttrToolCall(m.groups[1]); call) add(std::move(*call), m.groups[0]);
    }
  }
  out.remaining = RemoveAll(text, "<tool_call", spans);
  return out;
}

bool FallbackContentToolCalls(Message& reply) {
  std::vector<ExtractedCall> found;
  for (std::string* text : {&reply.content, &reply.reasoning}) {
    if (text->find("DSML") != std::string::npos) {
      Extraction e = ExtractDsmlCalls(*text);
      for (auto& c : e.calls) found.push_back(std::move(c));
      *text = std::move(e.remaining);
    }
    if (text->find("<tool_call") != std::string::npos) {
      Extraction e = ExtractToolCalls(*text);
      for (auto& c : e.calls) found.push_back(std::move(c));
      *text = std::move(e.remaining);
    }
  }
  if (found.empty()) return false;
  auto key = [](std::string_view name, std::string_view args) {
    std::string k(name);
    k.push_back('\0');
    k.append(quillo::base::TrimSpace(args));
    return k;
  };
  std::set<std::string> seen;
  for (const auto& c : reply.tool_calls) seen.insert(key(c.function.name, c.function.arguments));
  std::set<std::string> gathered;
  std::vector<ToolCall> adopted;
  for (auto& c : found) {
    std::string k = key(c.name, c.arguments);
    if (!gathered.insert(k).second || seen.contains(k)) continue;
    adopted.push_back(ToolCall{.id = {}, .type = "function", .function = {std::move(c.name), std::move(c.arguments)}});
  }
  if (adopted.empty()) return false;
  for (auto& c : adopted) {
    c.id = "call_fallback_" + std::to_string(fallback_ids.fetch_add(1) + 1);
    reply.tool_calls.push_back(std::move(c));
  }
  return true;
}

std::string VisibleText(std::string_view text) {
  std::string visible(text);
  if (visible.find("DSML") != std::string::npos) visible = ExtractDsmlCalls(visible).remaining;
  if (visible.find("<tool_call") != std::string::npos) visible = ExtractToolCalls(visible).remaining;
  return visible;
}

std::string_view HoldUnclosedTag(std::string_view text) {
  static const std::string open_dsml = "<" + std::string(kDsmlMarker);
  static const std::string close_dsml = "</" + std::string(kDsmlMarker);
  std::size_t cut = text.size();
  for (std::string_view marker : {std::string_view(open_dsml), std::string_view("<tool_call"), std::string_view(close_dsml)}) {
    std::size_t at = text.rfind(marker);
    if (at != std::string_view::npos && at < cut) cut = at;
  }
  if (std::size_t d = text.rfind("DSML"); d != std::string_view::npos && d > 0) {
    std::size_t lt = text.rfind('<', d - 1);
    if (lt != std::string_view::npos && d - lt < 16 && lt < cut) cut = lt;
  }
  if (cut < text.size()) return text.substr(0, cut);
  return text.substr(0, PartialMarkerAt(text));
}

namespace {

// Bytes that may belong to a DSML marker variant, or white space inside one.
bool MarkerByte(unsigned char c) {
  return c == '|' || c == 0xEF || c == 0xBD || c == 0x9C || c == 'D' || c == 'S' || c == 'M' ||
         std::isspace(c) != 0;
}

// A point where the text can be split for good: no markup can reach across it from either
// side and no held-back partial tag can begin before it.
bool SettlePoint(std::string_view whole, std::size_t p) {
  if (p == 0 || p >= whole.size()) return false;
  if (MarkerByte(static_cast<unsigned char>(whole[p - 1]))) return false;
  if ((static_cast<unsigned char>(whole[p]) & 0xC0) == 0x80) return false;  // inside a character
  std::size_t from = p >= 27 ? p - 27 : 0;
  for (std::size_t i = from; i < p; ++i) {
    if (whole[i] != '<') continue;
    if (i + 16 >= p) return false;
    unsigned char next = static_cast<unsigned char>(whole[i + 1]);
    if (next == 't' || next == '/' || next == '|' || next == 0xEF || std::isspace(next) != 0) return false;
  }
  return true;
}

constexpr std::string_view kRegexSpace = " \t\n\f\r";

// A "DSML" that nothing can make part of markup: a marker needs bars before it and the held
// form a "<" in the 15 bytes before it. `starts_text` says no text lies before `text`.
bool InertDsml(std::string_view text, std::size_t d, bool starts_text) {
  if (d < 15 && !starts_text) return false;
  if (text.substr(d >= 15 ? d - 15 : 0, std::min<std::size_t>(d, 15)).find('<') != std::string_view::npos) return false;
  std::size_t b = d == 0 ? std::string_view::npos : text.find_last_not_of(kRegexSpace, d - 1);
  if (b == std::string_view::npos) return starts_text;
  return text[b] != '|' && static_cast<unsigned char>(text[b]) != 0x9C;
}

// Where the first "<tool_call" or "DSML" that may be markup begins at or after `from`.
std::size_t LiveMarkupAt(std::string_view text, std::size_t from, bool starts_text) {
  std::size_t tag = text.find("<tool_call", from);
  for (std::size_t d = text.find("DSML", from); d != std::string_view::npos && d < tag; d = text.find("DSML", d + 1)) {
    if (!InertDsml(text, d, starts_text)) return d;
  }
  return tag;
}

bool HasMarkup(std::string_view s) { return LiveMarkupAt(s, 0, false) != std::string_view::npos; }

bool WordOrSpace(unsigned char c) {
  return std::isalnum(c) != 0 || c == '_' || kRegexSpace.find(static_cast<char>(c)) != std::string_view::npos;
}

// A split point in text without markup. Any marker that could reach across it (at most 11
// bytes) would already lie in the kKeep bytes after it. What is left: a DSML variant, a run
// of marker bytes (maybe after "<") that grows without bound, which p-1 must not end; and a
// later "DSML" hides the text from a "<" up to 16 bytes before it, so none may lie there.
bool PlainSettlePoint(std::string_view whole, std::size_t p) {
  if (p < 16 || p >= whole.size()) return false;
  unsigned char before = static_cast<unsigned char>(whole[p - 1]);
  if (MarkerByte(before) || whole.substr(p - 16, 16).find('<') != std::string_view::npos) return false;
  return (static_cast<unsigned char>(whole[p]) & 0xC0) != 0x80;  // not inside a character
}

// The bytes held back at the end of text without markup: a possible beginning of a marker.
std::size_t HeldBytes(std::string_view tail) { return tail.size() - PartialMarkerAt(tail); }

constexpr std::size_t kKeep = 64;         // raw bytes always left unsettled at the end
constexpr std::size_t kTryEvery = 256;    // growth between settle attempts over markup
constexpr std::size_t kMaxHeld = 16 << 10;  // tag markup that long and still open is taken as text

}  // namespace

bool DisplayFilter::TryCommit(std::string_view whole, std::string_view visible_tail, bool has_markup) {
  if (whole.size() < base_ + kKeep + 1) return false;
  std::size_t p = whole.size() - kKeep;
  std::size_t lowest = p > base_ + 256 ? p - 256 : base_ + 1;
  while (p > lowest && !SettlePoint(whole, p)) --p;
  if (!SettlePoint(whole, p) || p <= base_) return false;
  std::string_view raw = whole.substr(base_, p - base_);
  if (!has_markup) {
    committed_.append(raw);
    settled_ += raw.size();
    base_ = p;
    return true;
  }
  if (HasMarkup(visible_tail) || whole.size() < last_try_ + kTryEvery) return false;
  last_try_ = whole.size();
  // Settle only what later text can no longer change: every construct in it is closed.
  std::string head = VisibleText(raw);
  if (HasMarkup(head) || head.find('<', head.size() > 16 ? head.size() - 16 : 0) != std::string::npos) return false;
  static const std::string dsml(kDsmlMarker);
  for (const std::string& probe : {std::string("</tool_call>"), std::string("/>"), "</" + dsml + "tool_calls>",
                                   "</" + dsml + "invoke>", "</" + dsml + "parameter>"}) {
    if (VisibleText(std::string(raw) + probe) != head + probe) return false;
  }
  if (VisibleText(whole.substr(base_)) != head + VisibleText(whole.substr(p))) return false;
  committed_.append(head);
  settled_ += head.size();
  base_ = p;
  last_try_ = 0;
  return true;
}

// Settles all but the last bytes of a tail that tag markup has held unsettled for kMaxHeld
// bytes, in its visible form as it stands: a tag left open that long is prose (or hostile),
// and reading it again on every piece would cost time without bound. DSML blocks, which
// carry long arguments, are left to close.
bool DisplayFilter::Release(std::string_view whole, bool has_markup) {
  static const std::string open_dsml = "<" + std::string(kDsmlMarker);
  static const std::string close_dsml = "</" + std::string(kDsmlMarker);
  if (!has_markup || whole.size() - base_ <= kMaxHeld) return false;
  const std::string norm = ReplaceVariants(whole.substr(base_));
  if (norm.find(open_dsml) != std::string::npos || norm.find(close_dsml) != std::string::npos) return false;
  std::size_t p = whole.size() - kKeep;
  for (std::size_t q = p; q + 256 > p && q > base_; --q) {
    if (SettlePoint(whole, q)) {
      p = q;
      break;
    }
  }
  while ((static_cast<unsigned char>(whole[p]) & 0xC0) == 0x80) --p;  // not inside a character
  std::string head = VisibleText(whole.substr(base_, p - base_));
  committed_.append(head);
  settled_ += head.size();
  base_ = p;
  last_try_ = 0;
  return true;
}

bool DisplayFilter::TailIsPlain(std::string_view whole) {
  // Text before a marker never changes, so a marker found stays one until it is settled.
  if (markup_at_ >= base_ && markup_at_ < whole.size()) return false;
  plain_to_ = std::clamp(plain_to_, base_, whole.size());
  // A marker may have begun in the last bytes already looked at.
  constexpr std::size_t kLongestTrigger = 10;  // "<tool_call"
  std::size_t from = plain_to_ >= base_ + kLongestTrigger ? plain_to_ - kLongestTrigger : base_;
  markup_at_ = LiveMarkupAt(whole, from, true);
  if (markup_at_ != std::string_view::npos) return false;
  plain_to_ = whole.size();
  return true;
}

namespace {

// Where the last "/\s*>" begins (its "/"), or npos: every "<tool_call" before it has met
// the end that a self-closing tag waits for.
std::size_t LastSelfClose(std::string_view text) {
  for (std::size_t end = text.size(); end > 0;) {
    std::size_t k = text.rfind('>', end - 1);
    if (k == std::string_view::npos || k == 0) break;
    std::size_t j = text.find_last_not_of(kRegexSpace, k - 1);
    if (j == std::string_view::npos) break;
    if (text[j] == '/') return j;
    end = j + 1;  // the blanks before this ">" belong to no earlier one
  }
  return std::string_view::npos;
}

// Whether the "</" whose "/" is at `slash` may begin a closing tag ("</tool", or bars), as
// far as the text goes: a prefix of "tool" that the text may still complete is not one yet.
bool MayClose(std::string_view text, std::size_t slash) {
  std::string_view rest = text.substr(slash + 1, 4);
  if (!rest.empty() && (rest[0] == '|' || static_cast<unsigned char>(rest[0]) == 0xEF)) return true;
  return rest == "tool";
}

// Whether the text is whole, well-formed UTF-8 (no surrogates, no overlong forms): what the
// patterns' "." runs across; a block cannot reach the end of text past anything else.
bool WellFormedUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (std::size_t k = 2; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

// Holds the display at an unclosed marker when later text can only add to it: the display
// stops at a whole marker, no DSML block is open (one runs to the end of the text), no
// closing tag that a call's span may take in can still grow ("</tool" and word characters),
// and the end of the visible text is the end of the raw text.
void DisplayFilter::HoldQuietly(std::string_view whole, std::string_view visible_tail, std::size_t held) {
  static const std::string open_dsml = "<" + std::string(kDsmlMarker);
  static const std::string close_dsml = "</" + std::string(kDsmlMarker);
  constexpr std::size_t kEnd = 16;
  const std::string_view tail = whole.substr(base_);
  tag_hold_ = visible_tail.rfind("<tool_call");
  other_hold_ = std::min(visible_tail.rfind(open_dsml), visible_tail.rfind(close_dsml));
  dsml_hold_ = false;
  if (std::size_t d = visible_tail.rfind("DSML"); d != std::string_view::npos && d > 0) {
    std::size_t lt = visible_tail.rfind('<', d - 1);
    dsml_hold_ = lt != std::string_view::npos && d - lt < 16;
    if (dsml_hold_) other_hold_ = std::min(other_hold_, lt);
  }
  if (held != std::min(tag_hold_, other_hold_) || held >= visible_tail.size()) return;
  if (visible_tail.size() < kEnd || !tail.ends_with(visible_tail.substr(visible_tail.size() - kEnd))) return;
  if (ReplaceVariants(tail).find(open_dsml) != std::string::npos) return;
  // Nor may a "DSML" wait for the bars that would make it a marker.
  if (std::size_t d = tail.rfind("DSML"); d != std::string_view::npos &&
      tail.find_first_not_of(" \t\n\f\r|\xEF\xBD\x9C", d + 4) == std::string_view::npos) {
    return;
  }
  // Without "DSML" the tail's visible form is that of its tags alone, and what a later ">",
  // "/>", "{" or "}" would end is known from the raw text; otherwise any of them ends the hold.
  enders_ = Enders{.strict = tail.find("DSML") != std::string_view::npos};
  if (!enders_.strict && !FindCallObjects(tail)) enders_.strict = true;
  // After "</" only a closing tag's name may still grow ("tool", word characters, blanks),
  // and bars only with "DSML". Neither matters without DSML and without a call's closing due.
  std::size_t i = tail.size();
  while (i > 0 && WordOrSpace(static_cast<unsigned char>(tail[i - 1]))) --i;
  const bool closing_due = enders_.strict || enders_.closing_live;
  if (i > 0 && closing_due && (tail[i - 1] == '/' || tail[i - 1] == '|' || static_cast<unsigned char>(tail[i - 1]) == 0x9C)) {
    return;
  }
  if (!enders_.strict) {
    // A tag makes a call only with a name in it: what follows the first "<tool_call" since
    // the end that the tag waits for.
    auto since = [&](std::size_t end, bool& open, bool& named) {
      std::size_t t = tail.find("<tool_call", end == std::string_view::npos ? 0 : end);
      open = t != std::string_view::npos;
      named = open && tail.find("name", t) != std::string_view::npos;
    };
    since(tail.rfind('>'), enders_.tag_open, enders_.tag_named);
    since(LastSelfClose(tail), enders_.self_close, enders_.self_named);
  }
  removed_ = tail.size() - visible_tail.size();
  quiet_to_ = whole.size();
}

// Holds when the text ends inside a DSML block of calls that runs to its end: the block is
// not visible however it grows, until a closing tag ("</tool", "</" and bars) ends it. A
// single-call block could take in what comes before, so none may be in the tail, nor may
// the tail end in what may still become a closing tag.
void DisplayFilter::SwallowQuietly(std::string_view whole) {
  static const std::string open_block = "<" + std::string(kDsmlMarker) + "tool_calls>";
  static const std::string open_single = "<" + std::string(kDsmlMarker) + "tool_call>";
  const std::string_view tail = whole.substr(base_);
  const std::string norm = ReplaceVariants(tail);
  std::size_t w = norm.rfind(open_block);
  if (w == std::string::npos || norm.find(open_single) != std::string::npos || !WellFormedUtf8(tail)) return;
  for (std::size_t k = norm.find("</", w); k != std::string::npos; k = norm.find("</", k + 1)) {
    if (MayClose(norm, k + 1)) return;
  }
  if (std::size_t k = tail.rfind("</"); k != std::string_view::npos &&
      tail.find_first_not_of(" \t\n\f\r|\xEF\xBD\x9C" "DSMtol", k + 2) == std::string_view::npos) {
    return;
  }
  enders_ = Enders{.swallow = true};
  quiet_to_ = whole.size();
}

// The objects that "<tool_call>" tags begin (each at the first "{" after it) and that have
// not closed yet, read as the extraction reads them, and whether a closing tag after a
// call's object may still grow its span. False when an object begins inside another's
// string, which the single reading below cannot follow.
bool DisplayFilter::FindCallObjects(std::string_view tail) {
  Enders& e = enders_;
  std::vector<std::size_t> starts;
  for (const auto& m : FindAll(P().bare, tail)) {
    std::size_t b = tail.find('{', m.end);
    if (b == std::string_view::npos) {
      e.brace_wait = true;
      break;
    }
    if (starts.empty() || starts.back() != b) starts.push_back(b);
  }
  for (std::size_t b : starts) {
    std::string_view obj = BalancedJsonObject(tail.substr(b));
    if (obj.empty() || !BodyJsonCall(obj)) continue;
    // The span runs to the first closing tag after the object, which must have ended.
    auto close = FindFirst(P().closing, tail.substr(b + obj.size()));
    if (!close || (b + obj.size() + close->end == tail.size() && tail.back() != '>')) e.closing_live = true;
  }
  if (starts.empty()) return true;
  std::vector<std::size_t> open;  // the depth each unclosed object began at
  std::size_t next = 0;
  for (std::size_t i = starts.front(); i < tail.size(); ++i) {
    if (next < starts.size() && i == starts[next]) {
      if (e.in_str) return false;
      open.push_back(++e.depth);
      ++next;
      continue;
    }
    if (tail[i] == '}' && !e.in_str && !open.empty() && open.back() == e.depth) open.pop_back();
    (void)ObjectByte(tail[i]);
  }
  e.close_at = open.empty() ? 0 : open.back();
  return true;
}

// One byte of the call objects' text; false when it is a "}" that ends the innermost
// unclosed one (the depth then drops below it).
bool DisplayFilter::ObjectByte(char c) {
  Enders& e = enders_;
  if (e.in_str) {
    if (e.escaped) {
      e.escaped = false;
    } else if (c == '\\') {
      e.escaped = true;
    } else if (c == '"') {
      e.in_str = false;
    }
    return true;
  }
  if (c == '"') {
    e.in_str = true;
  } else if (c == '{') {
    ++e.depth;
  } else if (c == '}' && e.depth > 0) {
    bool ends = e.depth == e.close_at;
    --e.depth;
    return !ends;
  }
  return true;
}

// Whether byte `i` of the text added while held can end nothing that the hold relies on.
bool DisplayFilter::QuietByte(std::string_view whole, std::size_t i) {
  Enders& e = enders_;
  const char c = whole[i];
  if (e.strict && (c == '>' || c == '/' || c == '}')) return false;
  if (c == '{' && e.brace_wait) return false;
  if (e.close_at > 0) {
    // A "}" that closes a call object ends the hold; the extraction reads no other.
    if (!ObjectByte(c)) return false;
  }
  switch (c) {
    case 'l':
      if (i >= base_ + 9 && whole.compare(i - 9, 10, "<tool_call") == 0) {
        if (!e.tag_open) e.tag_named = false;
        if (!e.self_close) e.self_named = false;
        e.tag_open = e.self_close = true;
        tag_hold_ = i - 9 - base_ - removed_;  // a later "<tool_call" moves the hold to it
      }
      return true;
    case 'e':
      if (i >= 3 && whole.compare(i - 3, 4, "name") == 0) {
        e.tag_named = e.tag_named || e.tag_open;
        e.self_named = e.self_named || e.self_close;
      }
      return true;
    case '>': {
      // The tags this ">" ends are calls only with a name; a "<tool_call>" then waits for
      // its object.
      std::size_t j = whole.find_last_not_of(kRegexSpace, i - 1);
      if (e.self_close && j != std::string_view::npos && whole[j] == '/') {
        if (e.self_named) return false;
        e.self_close = false;
      }
      if (e.tag_open) {
        if (e.tag_named) return false;
        if (j != std::string_view::npos && j >= base_ + 9 && whole.compare(j - 9, 10, "<tool_call") == 0) e.brace_wait = true;
        e.tag_open = false;
      }
      return true;
    }
    case '/': return !(e.closing_live && whole[i - 1] == '<' && MayClose(whole, i));
    default: return true;
  }
}

std::optional<std::string_view> DisplayFilter::QuietDelta(std::string_view whole) {
  std::string_view added = whole.substr(quiet_to_);
  if (enders_.swallow) {
    if (!WellFormedUtf8(added)) return std::nullopt;
    for (std::size_t k = whole.find("</", quiet_to_ - 5); k != std::string_view::npos; k = whole.find("</", k + 1)) {
      if (MayClose(whole, k + 1)) return std::nullopt;
    }
    quiet_to_ = whole.size();
    return std::string_view();
  }
  // Bars can form a marker only after a "DSML" that is not inert, which ends the hold.
  for (std::size_t d = whole.find("DSML", quiet_to_ - 3); d != std::string_view::npos; d = whole.find("DSML", d + 1)) {
    // A new last "DSML" also ends the hold an earlier one put before its "<".
    if (dsml_hold_ || !InertDsml(whole, d, true)) return std::nullopt;
  }
  // A "</" at the end of the last piece may since have become "</tool".
  for (std::size_t k = std::max(base_ + 1, quiet_to_ - 4); k < quiet_to_; ++k) {
    if (enders_.closing_live && whole[k] == '/' && whole[k - 1] == '<' && MayClose(whole, k)) return std::nullopt;
  }
  for (std::size_t i = quiet_to_; i < whole.size(); ++i) {
    if (!QuietByte(whole, i)) return std::nullopt;
  }
  visible_.append(added);
  quiet_to_ = whole.size();
  const std::size_t n = settled_ + std::min(tag_hold_, other_hold_);
  if (n <= shown_) {
    shown_ = n;
    return std::string_view();
  }
  std::string_view piece = std::string_view(visible_).substr(shown_ - settled_, n - shown_);
  shown_ = n;
  return piece;
}

void DisplayFilter::SettlePlain(std::string_view whole) {
  if (whole.size() < base_ + kKeep + kTryEvery || whole.size() < next_plain_try_) return;
  next_plain_try_ = whole.size() + kTryEvery;
  std::size_t p = whole.size() - kKeep;
  std::size_t lowest = p > base_ + 256 ? p - 256 : base_ + 1;
  while (p > lowest && !PlainSettlePoint(whole, p)) {
    // Every point up to 16 bytes after a "<" fails alike: the next try is at the "<".
    std::size_t lt = p >= 16 ? whole.substr(p - 16, 16).rfind('<') : std::string_view::npos;
    p = lt == std::string_view::npos ? p - 1 : p - 16 + lt;
  }
  if (!PlainSettlePoint(whole, p) || p <= base_) return;
  settled_ += p - base_;  // text without markup is its own visible form
  base_ = p;
}

std::string_view DisplayFilter::Delta(std::string_view whole) {
  const std::size_t settled_before = settled_;
  base_ = std::min(base_, whole.size());
  if (TailIsPlain(whole)) {
    // Nothing to extract: the visible text from `settled_before` on is the raw text from the
    // old settle point on, less a possible beginning of a marker at the very end.
    const std::size_t base_before = base_;
    SettlePlain(whole);
    const std::size_t n = settled_ + (whole.size() - base_) - HeldBytes(whole.substr(base_));
    if (n <= shown_) {
      shown_ = n;
      return {};
    }
    std::string_view piece = whole.substr(base_before + (shown_ - settled_before), n - shown_);
    shown_ = n;
    return piece;
  }
  if (quiet_to_ != 0 && quiet_to_ <= whole.size()) {
    if (auto piece = QuietDelta(whole)) return *piece;
  }
  quiet_to_ = 0;
  committed_.clear();
  auto visible = [&](std::string_view tail, bool markup) -> std::string_view {
    if (!markup) return tail;
    visible_ = VisibleText(tail);
    return visible_;
  };
  std::string_view tail = whole.substr(base_);
  bool markup = HasMarkup(tail);
  std::string_view visible_tail = visible(tail, markup);
  if (TryCommit(whole, visible_tail, markup) || Release(whole, markup)) {
    tail = whole.substr(base_);
    markup = HasMarkup(tail);
    visible_tail = visible(tail, markup);
  }
  std::string_view held = HoldUnclosedTag(visible_tail);
  if (markup) HoldQuietly(whole, visible_tail, held.size());
  if (markup && quiet_to_ == 0) SwallowQuietly(whole);
  const std::size_t n = settled_ + held.size();
  if (n <= shown_) {
    shown_ = n;
    return {};
  }
  const std::size_t off = shown_ - settled_before;
  shown_ = n;
  if (off < committed_.size()) {
    piece_.assign(committed_, off);
    piece_.append(held);
    return piece_;
  }
  return held.substr(off - committed_.size());
}

}  // namespace harness::llm
