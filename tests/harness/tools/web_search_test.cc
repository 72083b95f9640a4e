/*
 * Runs the web_search tool against a loopback HTTP server and compares the text it returns. Each
 * test fills the fake service's maps with pages by query and then calls Search, which registers
 * the tool with that server as all three endpoints and executes one call. The server checks the
 * form of the requests and serves instant answers, the light page and the HTML page from different
 * targets, so request counts show which pages were asked for. The last test calls the link, HTML
 * and clipping helpers directly, without a server.
 */
#include "harness/tools/web_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "harness/tools/testutil.h"
#include "testing/http_server.h"

namespace harness::tools {
namespace {

namespace qb = quillo::base;
using quillo::testing::HttpTestRequest;
using quillo::testing::HttpTestResponse;
using quillo::testing::HttpTestServer;
using ::testing::HasSubstr;

// Recorded pages of the service, cut down to a few results.
constexpr std::string_view kLitePage = R"(<!DOCTYPE html><html><head><title>rust async at DuckDuckGo</title></head><body>
<form action="/lite/" method="post"><input class="query" type="text" name="q" value="rust async"></form>
<table border="0">
  <tr><td valign="top">1.&nbsp;</td><td>
    <a rel="nofollow" class="result-link" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Frust-lang.github.io%2Fasync-book%2F&amp;rut=2b1c">Asynchronous Programming in <b>Rust</b></a>
  </td></tr>
  <tr><td>&nbsp;&nbsp;&nbsp;</td><td class="result-snippet">This book aims to be a thorough guide to <b>asynchronous</b> programming in Rust, from beginner to advanced.</td></tr>
  <tr><td valign="top">2.&nbsp;</td><td>
    <a rel="nofollow" class="result-link" href="https://duckduckgo.com/y.js?ad_domain=example.com&amp;ad_provider=bing">Sponsored: Learn Rust Fast</a>
  </td></tr>
  <tr><td>&nbsp;&nbsp;&nbsp;</td><td class="result-snippet">An advertisement.</td></tr>
  <tr><td valign="top">3.&nbsp;</td><td>
    <a rel="nofollow" class="result-link" href="https://tokio.rs/tokio/tutorial">Tutorial | Tokio - An asynchronous Rust runtime</a>
  </td></tr>
  <tr><td>&nbsp;&nbsp;&nbsp;</td><td class="result-snippet">Tokio is an asynchronous runtime for the Rust programming language.</td></tr>
  <tr><td valign="top">4.&nbsp;</td><td>
    <a rel="nofollow" class="result-link" href="//duckduckgo.com/l/?uddg=javascript%3Aalert(1)&amp;rut=1">Not a web link</a>
  </td></tr>
  <tr><td>&nbsp;&nbsp;&nbsp;</td><td class="result-snippet">Dropped.</td></tr>
  <tr><td valign="top">5.&nbsp;</td><td>
    <a rel="nofollow" class="result-link" href="https://doc.rust-lang.org/std/future/trait.Future.html">Q&amp;A &lt;b&gt; Future in std::future</a>
  </td></tr>
  <tr><td>&nbsp;&nbsp;&nbsp;</td><td class="result-snippet">A future represents an asynchronous computation obtained by use of <b>async</b>.</td></tr>
</table></body></html>)";

// The HTML page marks its hits with other classes than the light page, and the snippet is itself a
// link. The target URL has an encoded & inside uddg, which must survive as part of the URL and not
// end the parameter.
constexpr std::string_view kHtmlPage = R"(<!DOCTYPE html><html><body><div class="serp__results"><div id="links" class="results">
<div class="result results_links results_links_deep web-result "><div class="links_main links_deep result__body">
  <h2 class="result__title"><a rel="nofollow" class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.org%2Fdocs%3Fa%3D1%26b%3D2&amp;rut=9f">Example &amp; Docs</a></h2>
  <a class="result__snippet" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.org%2Fdocs">Docs for &quot;everything&quot; &#x27;here&#x27;</a>
</div></div>
</div></div></body></html>)";

// Served for a query with no entry in the maps, so a test sets up only the pages it cares about.
constexpr std::string_view kNoResults = R"(<html><body><div class="no-results">No results.</div></body></html>)";

// Decodes the value of the q field. The body must contain "q=", and q must be the last field,
// because the value runs to the end of the text. For example "q=rust+async%21" gives "rust
// async!".
std::string FormQuery(const std::string& body) {
  std::string q = body.substr(body.find("q=") + 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '+') {
      // A literal plus arrives as %2B, so a bare + can only stand for a space.
      out += ' ';
    } else if (q[i] == '%' && i + 2 < q.size()) {
      // Two hex digits make one byte, so a UTF-8 character is put together over several rounds.
      // Digits that are not hex would make stoi throw.
      out += static_cast<char>(std::stoi(q.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += q[i];
    }
  }
  return out;
}

// A loopback stand-in for the service: pages by query, counted by kind.
struct FakeService {
  // The maps are declared before the server, so they are built before its handler can run and
  // outlive it on destruction. The handler holds this, so the object must stay where it was built.
  std::map<std::string, std::string> answers, lite, html;  // by query
  HttpTestServer server{[this](const HttpTestRequest& req, HttpTestResponse& res) { Serve(req, res); }};

  void Serve(const HttpTestRequest& req, HttpTestResponse& res) {
    EXPECT_THAT(req.Header("User-Agent"), HasSubstr("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)"));
    // Instant answers are the GET requests; whatever else comes in is treated as a form post and
    // told apart by target.
    if (req.method == "GET" && req.target.starts_with("/?q=")) {
      // Cuts the query out from behind the 4 characters of "/?q=". In "/?q=a+b&format=json" the
      // marker is found at 7, so 3 characters are taken: "a+b". FormQuery then gets its "q=" back,
      // as it expects a form body.
      std::string q = req.target.substr(4, req.target.find("&format=json") - 4);
      EXPECT_TRUE(req.target.ends_with("&format=json&no_html=1&skip_disambig=1")) << req.target;
      std::string query = FormQuery("q=" + q);
      // The default reply is valid JSON with both fields empty, which must count as no answer.
      return res.Send(200, answers.contains(query) ? answers[query] : R"({"AbstractText":"","Answer":""})");
    }
    EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
    std::string query = FormQuery(req.body);
    if (req.target == "/lite/") return res.Send(200, lite.contains(query) ? lite[query] : std::string(kNoResults));
    // The HTML page is sent with status 202, so the tool has to accept more than a plain 200 for
    // its hits to be seen.
    if (req.target == "/html/") return res.Send(202, html.contains(query) ? html[query] : std::string(kNoResults));
    res.Send(404, "");
  }
  // Compares the whole target, so it suits the two form pages; an instant answer request carries
  // its query in the target.
  int Count(std::string_view target) const {
    int n = 0;
    for (const auto& r : server.Requests()) n += r.target == target;
    return n;
  }
  WebSearchEndpoints Endpoints() const { return {server.Url(""), server.Url(""), server.Url("")}; }
};

// Builds a new registry for each call, so the calls share no registered tool, only the service and
// its request log.
std::string Search(const FakeService& svc, std::string_view args) {
  Registry r;
  RegisterWebSearch(r, svc.Endpoints());
  return r.Execute(qb::Context::Background(), "web_search", args).text;
}

// Writes one hit in the light page's markup. The values go in unescaped, so they must already be
// valid HTML.
std::string LiteHit(const std::string& url, const std::string& title, const std::string& snippet) {
  return "<a rel=\"nofollow\" class=\"result-link\" href=\"" + url + "\">" + title + "</a>\n<td class=\"result-snippet\">" +
         snippet + "</td>\n";
}

TEST(WebSearchTest, RecordedLightPageGivesCleanLinksAndSnippets) {
  FakeService svc;
  svc.lite["rust async"] = std::string(kLitePage);
  // The page is stored under the trimmed query, so it is found only if the tool strips the spaces
  // before sending.
  std::string text = Search(svc, R"({"queries":["  rust async  "]})");
  // The page has five rows, but the advertisement and the javascript link are dropped with their
  // snippets and the rest is numbered anew: rows 1, 3 and 5 become 1, 2 and 3. Redirect links are
  // replaced by the address in uddg, and tags go while escaped ones stay as text.
  EXPECT_EQ(text,
            "sources (3):\n"
            "1. [Asynchronous Programming in Rust](https://rust-lang.github.io/async-book/)\n"
            "   This book aims to be a thorough guide to asynchronous programming in Rust, from beginner to advanced.\n"
            "2. [Tutorial | Tokio - An asynchronous Rust runtime](https://tokio.rs/tokio/tutorial)\n"
            "   Tokio is an asynchronous runtime for the Rust programming language.\n"
            "3. [Q&A <b> Future in std::future](https://doc.rust-lang.org/std/future/trait.Future.html)\n"
            "   A future represents an asynchronous computation obtained by use of async.\n"
            "\nuse the returned source snippets when available and cite the relevant URLs as markdown links");
  EXPECT_EQ(svc.Count("/html/"), 0);  // the light page had hits
}

TEST(WebSearchTest, AnEmptyLightPageLeadsToTheHtmlPage) {
  FakeService svc;
  svc.html["docs"] = std::string(kHtmlPage);
  std::string text = Search(svc, R"({"queries":["docs"]})");
  EXPECT_EQ(text,
            "sources (1):\n"
            "1. [Example & Docs](https://example.org/docs?a=1&b=2)\n"
            "   Docs for \"everything\" 'here'\n"
            "\nuse the returned source snippets when available and cite the relevant URLs as markdown links");
  // The light page is asked once before the HTML page; it is not tried again after coming back
  // empty.
  EXPECT_EQ(svc.Count("/lite/"), 1);
  EXPECT_EQ(svc.Count("/html/"), 1);
}

TEST(WebSearchTest, InstantAnswers) {
  struct Case {
    std::string json;
    std::string answer;  // empty: none
  } cases[] = {
      {R"({"AbstractText":"  Rust is a language (systems).  ","Answer":"x"})", "Rust is a language (systems)."},
      {R"({"AbstractText":"","Answer":"42"})", "42"},
      {R"({"AbstractText":"","Answer":"f(x) = 2"})", ""},
      {R"({"AbstractText":"","Answer":"{\"a\":1}"})", ""},
      {R"({"Answer":{"from":"calculator"}})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.answers["q"] = c.json;
    // One hit is always there, so a rejected answer shows as text that starts with the sources
    // heading.
    svc.lite["q"] = LiteHit("https://a.example/", "A", "");
    std::string text = Search(svc, R"({"queries":["q"]})");
    if (c.answer.empty()) {
      EXPECT_TRUE(text.starts_with("sources (1):\n")) << c.json << "\n" << text;
    } else {
      EXPECT_TRUE(text.starts_with("answer: " + c.answer + "\n\nsources (1):\n")) << c.json << "\n" << text;
    }
  }
  // An answer without hits is still a success: the reply lists zero sources and is not the error
  // for no results.
  FakeService only_answer;
  only_answer.answers["q"] = R"({"AbstractText":"Just this."})";
  EXPECT_EQ(Search(only_answer, R"({"queries":["q"]})"),
            "answer: Just this.\n\nsources (0):\n\nuse the returned source snippets when available and cite the relevant URLs as markdown links");
}

// Hits are merged in query order and by URL. The shared address keeps the title and snippet from
// query one, query two adds only its new address, and just the first instant answer is shown. A
// hit with an empty snippet gets no snippet line.
TEST(WebSearchTest, QueriesMergeTheirHitsFirstComeFirst) {
  FakeService svc;
  svc.answers["one"] = R"({"AbstractText":"first answer"})";
  svc.answers["two"] = R"({"AbstractText":"second answer"})";
  svc.lite["one"] = LiteHit("https://same.example/", "From one", "snippet one");
  svc.lite["two"] = LiteHit("https://same.example/", "From two", "snippet two") + LiteHit("https://other.example/", "Other", "");
  std::string text = Search(svc, R"({"queries":["one","two"]})");
  EXPECT_EQ(text,
            "answer: first answer\n\nsources (2):\n"
            "1. [From one](https://same.example/)\n   snippet one\n"
            "2. [Other](https://other.example/)\n"
            "\nuse the returned source snippets when available and cite the relevant URLs as markdown links");
}

TEST(WebSearchTest, ManyHitsAndLongSnippetsAreCut) {
  FakeService svc;
  std::string page;
  for (int i = 0; i < 20; ++i) {
    // Snippet lengths sit on both sides of the limit of 200: 250 characters are cut and get an
    // ellipsis, while exactly 200 stay whole.
    std::string snippet = i == 0 ? std::string(250, 's') : (i == 1 ? std::string(200, 't') : "");
    page += LiteHit("https://e.example/" + std::to_string(i), "T" + std::to_string(i), snippet);
  }
  svc.lite["many"] = page;
  std::string text = Search(svc, R"({"queries":["many"]})");
  // The heading counts all 20 hits although fewer are listed.
  EXPECT_TRUE(text.starts_with("sources (20):\n1. [T0](https://e.example/0)\n   " + std::string(200, 's') + "…\n2. [T1](https://e.example/1)\n   " +
                               std::string(200, 't') + "\n"))
      << text;
  // Titles count from 0, so the twelfth and last listed hit is T11 and T12 must not appear.
  EXPECT_THAT(text, HasSubstr("12. [T11](https://e.example/11)\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("T12")));
}

TEST(WebSearchTest, ArgumentsAndNoResults) {
  // All cases share one service, so the count at the end covers every call. Only x and y get as
  // far as the light page, which makes two; calls with bad arguments are refused before anything
  // is sent.
  FakeService svc;
  struct Case {
    std::string args;
    std::string text;
  } cases[] = {
      {R"({"queries":["a","b","c","d","e"]})", "error: queries accepts at most 4 items"},
      {R"({"queries":[]})", "error: queries array is required (1-4 non-empty search queries)"},
      {"{}", "error: queries array is required (1-4 non-empty search queries)"},
      {R"({"queries":["   "]})",
       "error: no results found for:     (the search backend may be unreachable or rate-limited; report this and continue without web data)"},
      {R"({"queries":["x"," y "]})",
       "error: no results found for: x;  y  (the search backend may be unreachable or rate-limited; report this and continue without web data)"},
  };
  // The error for no results repeats the queries untrimmed, joined by "; ". This is why the blank
  // query leaves a run of five spaces: one after the colon, its own three, and one before the
  // bracket.
  for (const auto& c : cases) EXPECT_EQ(Search(svc, c.args), c.text) << c.args;
  EXPECT_THAT(Search(svc, R"({"queries":"one"})"), HasSubstr("error: invalid arguments"));
  // A blank query sends nothing.
  EXPECT_EQ(svc.Count("/lite/"), 2);
}

TEST(WebSearchTest, UnreachableServiceMeansNoResults) {
  Registry r;
  // Nothing is expected to listen on port 1, so the connections fail at once. The failure must end
  // in the same text as an empty search, not in an error of its own.
  RegisterWebSearch(r, {"http://127.0.0.1:1", "http://127.0.0.1:1", "http://127.0.0.1:1"});
  EXPECT_THAT(r.Execute(qb::Context::Background(), "web_search", R"({"queries":["q"]})").text,
              HasSubstr("error: no results found for: q (the search backend"));
}

TEST(WebSearchTest, LinksAndTexts) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2Fx%3Fy%3D1&amp;rut=1", "https://a.example/x?y=1"},
      {"https://duckduckgo.com/l/?uddg=http%253A%252F%252Fb.example%252F", "http://b.example/"},
      {"https://duckduckgo.com/l/?uddg=%zz", "https://duckduckgo.com/l/?uddg=%zz"},  // unreadable: taken as it is
      {"https://duckduckgo.com/l/?uddg=data%3Atext%2Fhtml%2Cx", ""},
      {"https://duckduckgo.com/y.js?ad=1", ""},
      {"ftp://files.example/", ""},
      {"/relative", ""},
      {"https://plain.example/p", "https://plain.example/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanResultURL(c.raw), c.want) << c.raw;
  // Tags are removed before entities are decoded, or the escaped <b> would vanish too. Decoding
  // happens once, so &amp;lt; ends as &lt; and not as <. The non-breaking space at the end is
  // trimmed like a plain one.
  EXPECT_EQ(HtmlText("  <b>Q&amp;A</b> &lt;b&gt; &amp;lt; &#39;x&#x2F;y&#x27;&nbsp;"), "Q&A <b> &lt; 'x/y'");
  // The limit counts characters, not bytes: "héllo" has 6 bytes but 5 characters and so fits
  // whole. A cut at 2 keeps both bytes of é.
  EXPECT_EQ(ClipRunes("héllo", 5), "héllo");
  EXPECT_EQ(ClipRunes("héllo", 2), "hé…");
}

}  // namespace
}  // namespace harness::tools
