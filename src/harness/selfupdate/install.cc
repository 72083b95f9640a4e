/*
 * Fetches one file over HTTP and puts it in place of the target. Download streams the body to a
 * sink in pieces; Install supplies a sink that writes to a StagedFile, then finishes and swaps
 * that file in. Each step returns on failure, so the swap is reached only after a complete
 * download.
 */
#include <sys/stat.h>


#include "base/http.h"
#include "harness/selfupdate/listing.h"
#include "harness/selfupdate/staged_file.h"

namespace harness::selfupdate {

namespace qb = quillo::base;

namespace {

constexpr std::size_t kChunk = 64 << 10;

}  // namespace

qb::Status Download(const qb::Context& ctx, const qb::HttpRequest& req,
                    const std::function<qb::Status(std::string_view)>& sink, const InstallProgress& progress) {
  std::int64_t done = 0, total = -1;
  auto on_headers = [&](const qb::HttpResponse& r) -> qb::Status {
    if (r.status != 200) return qb::Fail(req.url + ": HTTP " + std::to_string(r.status));
    if (std::string len = r.Header("content-length"); !len.empty()) total = std::strtoll(len.c_str(), nullptr, 10);
    return qb::Ok();
  };
  auto on_data = [&](std::string_view chunk) -> qb::Status {
    // Cuts what the client delivers into bounded pieces: 150000 bytes become 65536, 65536 and
    // 18928. A piece is counted and reported only after the sink has accepted it.
    while (!chunk.empty()) {
      std::string_view piece = chunk.substr(0, kChunk);
      if (auto w = sink(piece); !w) return w;
      done += static_cast<std::int64_t>(piece.size());
      if (progress) progress(done, total);
      chunk.remove_prefix(piece.size());
    }
    return qb::Ok();
  };
  qb::HttpRequest followed = req;
  followed.follow_redirects = true;  // release hosts hand files out from elsewhere
  auto got = qb::HttpStream(ctx, followed, on_headers, on_data);
  if (!got) return qb::Fail(got.error());
  if (got->status != 200) return qb::Fail(req.url + ": HTTP " + std::to_string(got->status));
  return qb::Ok();
}

qb::Status Install(const qb::Context& ctx, const std::string& url, const std::string& target,
                   const InstallProgress& progress) {
  mode_t mode = 0755;
  struct stat st{};
  // Read before the swap replaces the target. The mask drops the file type bits, so 0100755
  // becomes 0755; a missing target keeps the default.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  StagedFile tmp(target);
  if (auto o = tmp.Opened(); !o) return o;
  qb::HttpRequest req;
  req.url = url;
  req.connect_timeout = std::chrono::milliseconds(30000);
  if (auto d = Download(ctx, req, [&](std::string_view p) { return tmp.Write(p); }, progress); !d) return d;
  if (auto c = tmp.Finish(mode); !c) return c;
  return tmp.SwapIn(/*keep_old=*/false);
}

}  // namespace harness::selfupdate
