/*
 * Asks the registry two questions over HTTP, which images match a query and which tags a
 * repository has, and reduces the JSON answers to plain values. Both searches trim and check their
 * input, build the URL, fetch it through Get and walk the "results" array through Results. Entries
 * without a name are skipped, and other missing fields become empty, zero or false instead of
 * failing the search. A transport error, a status other than 200, unparsable JSON or an answer
 * that is not an object fails the whole call.
 */
#include "docker/hub.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include "base/context.h"
#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
#include "docker/parse.h"

namespace quillo::docker {
namespace {

constexpr auto kHubTimeout = std::chrono::seconds(15);
constexpr int kSearchPageSize = 15;
constexpr int kTagsPageSize = 30;

// The request runs under the background context, so a caller has no way to cancel it and the
// timeouts bound it. `what` prefixes just the status error, as in "docker hub tags: HTTP 404";
// transport and parse errors pass on as they are.
base::Result<base::Json> Get(const std::string& url, const char* what) {
  base::HttpRequest req;
  req.url = url;
  req.timeout = kHubTimeout;
  req.connect_timeout = kHubTimeout;
  req.headers.emplace_back("Accept", "application/json");
  auto resp = base::HttpDo(base::Context::Background(), req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(std::string(what) + ": HTTP " + std::to_string(resp->status));
  auto doc = base::JsonParse(resp->body);
  if (!doc) return base::Fail(doc.error());
  return std::move(*doc);
}

const base::Json& Results(const base::Json& doc) {
  // The caller iterates over the returned reference, so it has to point into doc, which must
  // outlive the loop, or at this static empty array; a local one would dangle.
  static const base::Json kNone = base::Json::array();
  const base::Json* r = doc.is_object() ? base::JsonField(doc, "results") : nullptr;
  return r != nullptr && r->is_array() ? *r : kNone;
}

// A count as the registry should send it, clamped to 0 … INT64_MAX whatever it sends: a
// negative, huge, fractional or non-finite number converts without overflow.
std::int64_t JsonCount(const base::Json& obj, std::string_view key) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const base::Json* v = base::JsonField(obj, key);
  if (v == nullptr || !v->is_number()) return 0;
  // Tested before the signed case because is_number_integer is true for unsigned values too, and
  // reading 2^63 or more as signed would not keep its value.
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(n);
  }
  if (v->is_number_integer()) return std::max<std::int64_t>(0, v->get<std::int64_t>());
  double d = v->get<double>();
  if (!(d > 0)) return 0;  // negative or NaN
  // 2^63 is the first double past the range; everything below it converts exactly.
  if (d >= 9223372036854775808.0) return kMax;
  return static_cast<std::int64_t>(d);
}

// Each "/"-separated segment percent-escaped beyond the unreserved characters; nothing for
// a path with a "." or ".." segment, which would move the request elsewhere on the server.
std::optional<std::string> PathEscape(std::string_view path) {
  std::string out;
  // An empty segment passes through, so a final slash is kept. "library/my app" becomes
  // "library/my%20app", while "a/../b" gives nothing.
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (segment == "." || segment == "..") return std::nullopt;
    // QueryEscape writes a blank as "+" (a "+" itself as "%2B"); a path wants "%20".
    for (char c : base::QueryEscape(segment)) out += c == '+' ? std::string("%20") : std::string(1, c);
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

}  // namespace

const std::string& HubBase() {
  // Set on the first call and kept for the life of the process, so later changes to the variable
  // go unseen. An empty variable counts as unset. Final slashes are removed because the callers
  // append paths that begin with one.
  static const std::string base = [] {
    const char* env = std::getenv("QUILLO_DOCKER_HUB_BASE");
    std::string b = env != nullptr && *env != '\0' ? env : "https://hub.docker.com";
    while (b.ends_with('/')) b.pop_back();
    return b;
  }();
  return base;
}

base::Result<std::vector<HubImage>> SearchHub(const std::string& query, const std::string& base) {
  std::string_view q = base::TrimSpace(query);
  if (q.empty()) return base::Fail("empty query");
  std::string url = base + "/v2/search/repositories/?query=" + base::QueryEscape(q) +
                    "&page_size=" + std::to_string(kSearchPageSize);
  auto doc = Get(url, "docker hub search");
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("docker hub search: unexpected answer");
  std::vector<HubImage> out;
  for (const base::Json& r : Results(*doc)) {
    if (!r.is_object()) continue;
    std::string name = JsonText(r, "repo_name");
    if (name.empty()) name = JsonText(r, "name");
    if (name.empty()) continue;
    out.push_back(HubImage{.name = std::move(name),
                           .description = JsonText(r, "short_description"),
                           .stars = JsonCount(r, "star_count"),
                           .pulls = JsonCount(r, "pull_count"),
                           .official = JsonBool(r, "is_official")});
    // page_size is a request; this keeps the limit even if the server sends more.
    if (out.size() == kSearchPageSize) break;
  }
  return out;
}

base::Result<std::vector<std::string>> SearchTags(const std::string& repository, const std::string& filter,
                                                  const std::string& base) {
  std::string repo(base::TrimSpace(repository));
  if (repo.empty()) return base::Fail("empty repository");
  // Done before escaping, so ".." becomes "library/.." and is still refused.
  if (repo.find('/') == std::string::npos) repo = "library/" + repo;
  auto escaped = PathEscape(repo);
  if (!escaped) return base::Fail("invalid repository " + base::Quote(base::TrimSpace(repository)));
  std::string url = base + "/v2/repositories/" + *escaped + "/tags/?page_size=" + std::to_string(kTagsPageSize);
  std::string_view f = base::TrimSpace(filter);
  if (!f.empty()) url += "&name=" + base::QueryEscape(f);
  auto doc = Get(url, "docker hub tags");
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("docker hub tags: unexpected answer");
  std::vector<std::string> out;
  for (const base::Json& r : Results(*doc)) {
    std::string name = JsonText(r, "name");
    if (name.empty()) continue;
    out.push_back(std::move(name));
    if (out.size() == kTagsPageSize) break;
  }
  return out;
}

}  // namespace quillo::docker
