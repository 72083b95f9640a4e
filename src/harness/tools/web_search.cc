/*
 * Turns search queries into one plain-text block of sources for the model. For each query
 * WebSearch asks SearchAnswer for an optional summary, then SearchHits for links, which tries the
 * lite page and turns to the HTML page only when the first gives no usable hit. All requests go
 * through Fetch, where a failure becomes an empty body, so the parsers behind it just find
 * nothing. Links and titles are cleaned by CleanResultURL and HtmlText before they become hits,
 * and the registered handler checks the arguments and formats the merged result.
 */
#include "harness/tools/web_search.h"

#include <re2/re2.h>

#include <array>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
#include "harness/tools/args.h"

namespace harness::tools {

namespace qb = quillo::base;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";
constexpr auto kRequestLimit = 30s;
// Body caps in bytes, passed to Fetch: 1 MiB for the JSON answer, 2 MiB for the lite page, 4 MiB
// for the HTML page.
constexpr std::size_t kAnswerMax = 1 << 20;
constexpr std::size_t kLiteMax = 2 << 20;
constexpr std::size_t kHtmlMax = 4 << 20;
// The tool handler refuses a fifth query, while WebSearch called directly leaves it out without an
// error.
constexpr std::size_t kMaxQueries = 4;
constexpr std::size_t kListed = 12;
constexpr std::size_t kSnippetRunes = 200;
constexpr std::string_view kAdClickPath = "duckduckgo.com/y.js";

// PageHits relies on the group counts: `link` must capture the address and then the title,
// `snippet` just its text.
struct PagePatterns {
  re2::RE2 link;
  re2::RE2 snippet;
};

// (?s) lets the lazy group run over line breaks up to the first closing tag. The class attribute
// has to stand before href for a link to match.
const PagePatterns& LitePatterns() {
  static const PagePatterns p{re2::RE2(R"re((?s)<a[^>]+class="result-link"[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re"),
                              re2::RE2(R"re((?s)class="result-snippet"[^>]*>(.*?)</td>)re")};
  return p;
}

// Here the class value may hold other names beside the one looked for, and a snippet ends at </a>
// instead of at the end of a table cell.
const PagePatterns& HtmlPatterns() {
  static const PagePatterns p{re2::RE2(R"re((?s)<a[^>]+class="[^"]*result__a[^"]*"[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re"),
                              re2::RE2(R"re((?s)class="[^"]*result__snippet[^"]*"[^>]*>(.*?)</a>)re")};
  return p;
}

// The first value of `key` in the address's query, decoded.
std::string QueryValue(std::string_view url, std::string_view key) {
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = url.substr(q + 1);
  // Without a '#' find returns npos, and substr then keeps the whole query.
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // The extra 1 drops the '&' too; the last pair has none, so the minimum keeps remove_prefix
    // within the view.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.find(';') != std::string_view::npos) continue;  // refused, as Go's parser does
    std::size_t eq = pair.find('=');
    auto k = qb::QueryUnescape(pair.substr(0, eq));
    auto v = qb::QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    // A pair that does not unescape is passed over and a later one with the same key can still
    // match. An empty value looks the same to the caller as a missing key.
    if (k && v && *k == key) return *v;
  }
  return "";
}

bool IsWebLink(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

// A transport failure and an empty page both come back as "", so callers need no error path of
// their own.
std::string Fetch(const qb::Context& ctx, qb::HttpRequest req, std::size_t limit) {
  req.timeout = kRequestLimit;
  req.max_body = limit;
  req.cut_body = true;
  req.headers.emplace_back("User-Agent", std::string(kUserAgent));
  auto res = qb::HttpDo(ctx, req);
  return res ? std::move(res->body) : std::string();  // status codes are not looked at
}

// The abstract is preferred to the short answer. If JsonGet fails for either field, nothing is
// returned, even when the other one was usable.
std::optional<std::string> SearchAnswer(const qb::Context& ctx, const std::string& query, const WebSearchEndpoints& ep) {
  qb::HttpRequest req;
  req.url = ep.answer + "/?q=" + qb::QueryEscape(query) + "&format=json&no_html=1&skip_disambig=1";
  auto parsed = qb::JsonParse(Fetch(ctx, std::move(req), kAnswerMax));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::string abstract, answer;
  if (!qb::JsonGet(*parsed, "AbstractText", abstract) || !qb::JsonGet(*parsed, "Answer", answer)) return std::nullopt;
  if (std::string_view a = qb::TrimSpace(abstract); !a.empty()) return std::string(a);
  std::string_view b = qb::TrimSpace(answer);
  // Answers holding braces, parentheses or double quotes are dropped, so {"a":1} is no answer
  // while a plain phrase is; the abstract has no such test.
  if (!b.empty() && b.find_first_of("{}\"()") == std::string_view::npos) return std::string(b);
  return std::nullopt;
}

std::vector<std::string> AllMatches(std::string_view page, const re2::RE2& re, int groups) {
  std::vector<std::string> out;  // `groups` captures per match, flattened
  re2::StringPiece rest(page.data(), page.size());
  // Slot 0 is the whole match, hence one more than the captures.
  std::vector<re2::StringPiece> caps(static_cast<std::size_t>(groups) + 1);
  while (re.Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, caps.data(), groups + 1)) {
    for (int g = 1; g <= groups; ++g) out.emplace_back(caps[g].data(), caps[g].size());
    // The end is measured from the start of what is left: a 20-byte match at offset 5 removes 25
    // bytes. Removing at least one byte keeps an empty match from being found forever.
    std::size_t end = static_cast<std::size_t>(caps[0].data() + caps[0].size() - rest.data());
    rest.remove_prefix(std::max<std::size_t>(end, 1));
  }
  return out;
}

std::vector<SearchHit> PageHits(const qb::Context& ctx, const std::string& url, const std::string& query,
                                std::size_t limit, const PagePatterns& patterns) {
  qb::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = "q=" + qb::QueryEscape(query);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  std::string page = Fetch(ctx, std::move(req), limit);
  std::vector<std::string> links = AllMatches(page, patterns.link, 2);
  std::vector<std::string> snippets = AllMatches(page, patterns.snippet, 1);
  std::vector<SearchHit> hits;
  for (std::size_t i = 0; i * 2 < links.size(); ++i) {  // links and snippets pair by position
    std::string address = CleanResultURL(links[i * 2]);
    std::string title = HtmlText(links[i * 2 + 1]);
    // A dropped link still uses up its index, so the following links keep their own snippets: with
    // link 0 dropped, link 1 still takes snippet 1.
    if (address.empty() || title.empty()) continue;
    hits.push_back({std::move(title), std::move(address), i < snippets.size() ? HtmlText(snippets[i]) : ""});
  }
  return hits;
}

std::vector<SearchHit> SearchHits(const qb::Context& ctx, const std::string& query, const WebSearchEndpoints& ep) {
  auto hits = PageHits(ctx, ep.lite + "/lite/", query, kLiteMax, LitePatterns());
  // A failed request, a page without matches and a page whose links were all dropped look alike
  // here, and each leads to the second request.
  if (!hits.empty()) return hits;
  return PageHits(ctx, ep.html + "/html/", query, kHtmlMax, HtmlPatterns());
}

}  // namespace

std::string HtmlText(std::string_view fragment) {
  static const re2::RE2 kTag("<[^>]*>");
  std::string text(fragment);
  // Tags go before the references are decoded, so an escaped "&lt;b&gt;" survives as the text
  // "<b>" instead of being removed as a tag.
  re2::RE2::GlobalReplace(&text, kTag, "");
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kRefs = {{
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
      {"&#x27;", "'"}, {"&#39;", "'"}, {"&nbsp;", " "}, {"&#x2F;", "/"},
  }};
  // Decoded text goes to a second string and is not scanned again: "&amp;lt;" becomes "&lt;", not
  // "<". A reference missing from the table is copied unchanged.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [ref, with] : kRefs) {
        if (std::string_view(text).substr(i).starts_with(ref)) {
          out += with;
          i += ref.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return std::string(qb::TrimSpace(out));
}

std::string CleanResultURL(std::string_view raw) {
  // References must be decoded before the query is read: a pair left as "amp;uddg=..." contains a
  // semicolon, and QueryValue would skip it.
  std::string v = HtmlText(raw);
  if (v.starts_with("//")) v = "https:" + v;
  if (v.find("uddg=") != std::string::npos) {
    std::string target = QueryValue(v, "uddg");
    if (!target.empty()) {
      // A target that decodes to something other than http or https ends the matter with an empty
      // result; the wrapping link is not used in its place.
      if (auto decoded = qb::QueryUnescape(target)) return IsWebLink(*decoded) ? *decoded : "";
    }
  }
  if (IsWebLink(v) && v.find(kAdClickPath) == std::string::npos) return v;
  return "";
}

// Lengths are in code points, so a multi-byte character is never split. With n = 200, a text of
// 201 becomes 200 plus the ellipsis.
std::string ClipRunes(std::string_view text, std::size_t n) {
  if (qb::CodePointCount(text) <= n) return std::string(text);
  return std::string(qb::CutCodePoints(text, n)) + "…";
}

qb::Result<WebSearchResult> WebSearch(const qb::Context& ctx, const std::vector<std::string>& queries,
                                      const WebSearchEndpoints& endpoints) {
  if (queries.empty()) return qb::Fail("queries array is required (1-4 items)");
  // The cut comes before blank queries are skipped, so a blank one still takes one of the four
  // places.
  std::vector<std::string> used(queries.begin(), queries.begin() + std::min(queries.size(), kMaxQueries));
  WebSearchResult result;
  std::set<std::string> seen;
  for (const std::string& q : used) {
    std::string query(qb::TrimSpace(q));
    if (query.empty()) continue;
    if (auto answer = SearchAnswer(ctx, query, endpoints); answer && result.answer.empty()) result.answer = *answer;
    for (SearchHit& h : SearchHits(ctx, query, endpoints)) {
      std::string key(qb::TrimSpace(h.url));
      // One insert both tests and records the address; a repeat from a later query is dropped with
      // its title and snippet.
      if (key.empty() || !seen.insert(key).second) continue;
      result.hits.push_back(std::move(h));
    }
  }
  // Either an answer or a hit is enough for success. Queries that are all blank send no request
  // and end here as well.
  if (result.hits.empty() && result.answer.empty()) {
    std::string joined;
    for (const auto& q : used) joined += (joined.empty() ? "" : "; ") + q;
    return qb::Fail("no results found for: " + joined +
                    " (the search backend may be unreachable or rate-limited; report this and continue without web data)");
  }
  return result;
}

void RegisterWebSearch(Registry& registry, WebSearchEndpoints endpoints) {
  registry.Register("web_search", [endpoints = std::move(endpoints)](const qb::Context& ctx,
                                                                      std::string_view args) -> qb::Result<Result> {
    std::vector<std::string> queries;
    auto decoded = DecodeJSON(args, [&](const qb::Json& obj) -> qb::Status {
      const qb::Json* list = qb::JsonField(obj, "queries");
      // A missing or null list passes the decoder and gets the same "required" message below as an
      // empty array.
      if (list == nullptr || list->is_null()) return qb::Ok();
      if (!list->is_array()) return qb::Fail("json: field \"queries\": want array, got " + std::string(list->type_name()));
      for (const qb::Json& q : *list) {
        if (!q.is_string()) return qb::Fail("json: field \"queries\": want strings");
        queries.push_back(q.get<std::string>());
      }
      return qb::Ok();
    });
    if (!decoded) return qb::Fail(decoded.error());
    if (queries.empty()) return qb::Fail("queries array is required (1-4 non-empty search queries)");
    if (queries.size() > kMaxQueries) return qb::Fail("queries accepts at most 4 items");
    auto found = WebSearch(ctx, queries, endpoints);
    if (!found) return qb::Fail(found.error());
    std::string text;
    if (!found->answer.empty()) text += "answer: " + found->answer + "\n\n";
    // The number counts all merged hits, of which at most kListed are printed below.
    text += "sources (" + std::to_string(found->hits.size()) + "):\n";
    for (std::size_t i = 0; i < found->hits.size() && i < kListed; ++i) {
      const SearchHit& h = found->hits[i];
      text += std::to_string(i + 1) + ". [" + h.title + "](" + h.url + ")";
      if (!h.snippet.empty()) text += "\n   " + ClipRunes(h.snippet, kSnippetRunes);
      text += "\n";
    }
    text += "\nuse the returned source snippets when available and cite the relevant URLs as markdown links";
    return TextResult(std::move(text));
  });
}

}  // namespace harness::tools
