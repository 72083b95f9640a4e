/*
 * Reads the release server's directory pages and decides which addresses may be used as a source.
 * ListDir fetches a page and pulls the link targets out with a pattern instead of an HTML parser.
 */
#include "harness/selfupdate/listing.h"

#include <re2/re2.h>

#include <cstdlib>

#include "base/http.h"

namespace harness::selfupdate {

namespace qb = quillo::base;

namespace {

constexpr std::size_t kMaxListing = 4 << 20;
constexpr std::string_view kDefaultBase = "https://download.quillo.app/yuq-harness";

}  // namespace

const qb::Error& kListingNotFound = *new qb::Error("404 not found");

std::string Base() {
  const char* env = std::getenv("YUQ_DOWNLOAD_BASE");
  std::string base = env != nullptr ? env : "";
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Only slashes: nothing is left, and the built-in server is used as for an empty value.
  return base.empty() ? std::string(kDefaultBase) : base;
}

// An address that does not parse is refused, as is any scheme other than these two.
bool IsSecureSource(std::string_view url) {
  auto parts = qb::ParseUrl(url);
  return parts && (parts->scheme == "https" || (parts->scheme == "http" && qb::IsLoopbackHost(parts->host)));
}

qb::Result<std::vector<std::string>> ListDir(const qb::Context& ctx, const std::string& url) {
  qb::HttpRequest req;
  req.url = url;
  req.max_body = kMaxListing;
  req.cut_body = true;
  req.follow_redirects = true;
  auto res = qb::HttpDo(ctx, req);
  if (!res) return qb::Fail(res.error());
  // A missing folder gets its own error, so callers can tell it from a server that failed.
  if (res->status == 404) return qb::Fail(kListingNotFound);
  if (res->status != 200) return qb::Fail(url + ": HTTP " + std::to_string(res->status));
  static const re2::RE2 kLink("<a href=\"([^\"]+)\"");
  std::vector<std::string> out;
  re2::StringPiece rest(res->body);
  std::string link;
  while (re2::RE2::FindAndConsume(&rest, kLink, &link)) {
    // Done before the checks, so "../" is caught as ".." and "/" as empty, while "1.2.0/" is kept
    // as "1.2.0".
    if (link.ends_with('/')) link.pop_back();
    if (link.empty() || link == ".." || link.starts_with('?') || link.starts_with('/')) continue;
    out.push_back(link);
  }
  return out;
}

}  // namespace harness::selfupdate
