/*
 * Builds whole operations out of single SFTP requests on the caller's open client. ReadText and
 * ReadImageData share one path: a Stat turns away folders and files whose stated size is over the
 * limit, then ReadWhole applies the same limit to the bytes that arrive. ListSorted takes
 * attributes from the listing itself and spends further requests on links alone, before it sorts,
 * since a link's target decides where the link belongs.
 */
#include "sftpops/ops.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/ids.h"

namespace quillo::sftpops {

const base::Error kNotAFile("not a file");
const base::Error kNotPreviewable("not a previewable image");

namespace {

// At most this many link resolutions hold a stat request at once.
constexpr std::size_t kLinkGate = 8;

// Takes mtime as seconds since the Unix epoch, so 0 becomes the text for the epoch itself.
std::string ModTime(const sshconn::sftp::Attrs& a) {
  return base::FormatRfc3339(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(a.mtime)));
}

// Sets only what attributes can tell and leaves name, is_link and broken alone, so ResolveLinks
// can call it a second time to put the target's values over the link's own.
void Describe(Entry& e, const sshconn::sftp::Attrs& a) {
  e.is_dir = a.IsDir();
  e.size = static_cast<std::int64_t>(a.size);
  e.mod_time = ModTime(a);
}

// Stats every link's target with kLinkGate requests at a time; each worker writes only
// the entries it took.
void ResolveLinks(sshconn::SftpClient& client, const std::string& dir, std::vector<Entry>& entries,
                  const std::vector<std::size_t>& links) {
  // The shared counter hands out each index once. The entries need no lock: the indexes in `links`
  // are distinct, and the vector is not resized while the workers run.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // With 10 links, 8 workers draw 0 to 7, whoever finishes first draws 8 and 9, and each worker
    // stops when it draws 10 or more.
    for (std::size_t i = next++; i < links.size(); i = next++) {
      Entry& e = entries[links[i]];
      // The cleaning matters for the root folder, where "/" and "a" join to "//a" and must become
      // "/a".
      auto target = client.Stat(CleanSlashPath(dir + "/" + e.name));
      if (target) {
        Describe(e, *target);
      } else if (base::Is(target.error(), sshconn::kSftpNotExist)) {
        // Type, size and time stay those of the link itself, as the listing gave them.
        e.broken = true;
      }  // other failures (no permission, a loop) leave the link as listed
    }
  };
  // Declared after `next` and `work`, which the threads use by reference: the vector is destroyed
  // first and its jthreads join there, so the function returns only when every link has been
  // tried.
  std::vector<std::jthread> workers;
  for (std::size_t i = 0; i < std::min(kLinkGate, links.size()); ++i) workers.emplace_back(work);
}

// Whole mebibytes, rounded down: 5242880 gives "5".
std::string MaxMb(std::int64_t limit) { return std::to_string(limit / 1048576); }

// The file's bytes, `size` being what its Stat said. The limit holds for what is actually read
// too: the file may grow meanwhile, or report a size it does not have (as /proc files do).
base::Result<std::string> ReadWhole(sshconn::SftpClient& client, const std::string& path, std::uint64_t size,
                                    std::int64_t limit, const std::string& too_large) {
  auto file = client.OpenRead(path);
  if (!file) return base::Fail(file.error());
  (*file)->ExpectSize(size);
  std::string out;
  out.resize(static_cast<std::size_t>(size));
  std::size_t have = 0;
  for (;;) {
    // A full buffer must grow before the next read, or a read of zero bytes could not be told from
    // the end. A file of exactly 1000 bytes fills the buffer, which grows to 33768 for the read
    // that returns 0; a stated size of 0 starts with 32 KiB.
    if (have == out.size()) out.resize(out.size() + 32 * 1024);
    auto got = (*file)->Read(out.data() + have, out.size() - have);
    if (!got) {
      (void)(*file)->Close();
      return base::Fail(got.error());
    }
    if (*got == 0) break;
    have += *got;
    // A file of exactly `limit` bytes passes. A longer one stops at the first read that crosses
    // the limit, not at its end.
    if (static_cast<std::int64_t>(have) > limit) {
      (void)(*file)->Close();
      return base::Fail(too_large);
    }
  }
  (void)(*file)->Close();
  // Cuts off the room that was grown but never filled.
  out.resize(have);
  return out;
}

}  // namespace

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  // Normalising keeps a final slash: "/a//b/../c/" becomes "/a/c/", and the loop below makes that
  // "/a/c". A lone "/" stays.
  std::string out = std::filesystem::path(path).lexically_normal().generic_string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

base::Result<std::vector<Entry>> ListSorted(sshconn::SftpClient& client, const std::string& dir) {
  auto listed = client.ReadDir(dir);
  if (!listed) return base::Fail(listed.error());
  std::vector<Entry> entries;
  std::vector<std::size_t> links;
  entries.reserve(listed->size());
  for (const sshconn::SftpEntry& l : *listed) {
    Entry e;
    e.name = l.name;
    Describe(e, l.attrs);
    if (l.attrs.IsLink()) {
      e.is_link = true;
      // Taken before the push, so the size is the index this link is about to get. An index stays
      // valid when the vector moves its elements.
      links.push_back(entries.size());
    }
    entries.push_back(std::move(e));
  }
  // Must come before the sort: the indexes refer to listing order, and the sort reads the is_dir
  // that this sets.
  if (!links.empty()) ResolveLinks(client, dir, entries, links);
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;  // byte order: char_traits compares as unsigned bytes
  });
  return entries;
}

base::Status RemoveAll(sshconn::SftpClient& client, const std::string& path) {
  std::vector<std::pair<std::string, bool>> visited;
  // Only collects; nothing is removed during the walk, so a walk that fails leaves the tree whole.
  base::Status walked = client.Walk(path, [&](const std::string& p, const sshconn::sftp::Attrs& a) {
    visited.emplace_back(p, a.IsDir());
    return base::Ok();
  });
  if (!walked) return walked;
  // The walk names a folder before its contents, so going backwards empties each folder before its
  // Rmdir: /d, /d/s, /d/s/x are removed as x, s, d.
  for (auto it = visited.rbegin(); it != visited.rend(); ++it) {
    base::Status st = it->second ? client.Rmdir(it->first) : client.Remove(it->first);
    // Something already gone counts as removed. Another failure stops here, with the later paths
    // gone and the earlier ones still in place.
    if (!st && !base::Is(st.error(), sshconn::kSftpNotExist)) return st;
  }
  return base::Ok();
}

base::Result<std::string> ReadText(sshconn::SftpClient& client, const std::string& path, std::int64_t limit) {
  auto a = client.Stat(path);
  if (!a) return base::Fail(a.error());
  if (a->IsDir()) return base::Fail(kNotAFile);
  std::string too_large = "file too large to edit (max " + MaxMb(limit) + " MB)";
  if (static_cast<std::int64_t>(a->size) > limit) return base::Fail(too_large);
  return ReadWhole(client, path, a->size, limit, too_large);
}

std::string ImageMime(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},   {".webp", "image/webp"}, {".bmp", "image/bmp"},
      {".svg", "image/svg+xml"}, {".ico", "image/x-icon"}, {".avif", "image/avif"},
  };
  std::size_t dot = path.rfind('.');
  // The last dot must belong to the last element: "/pics.png/readme" has its dot in a folder name
  // and gives "".
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return "";
  std::string ext(path.substr(dot));
  // Makes "Photo.JPG" match ".jpg". The unsigned char parameter is needed because tolower is
  // undefined for negative values other than EOF.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "" : it->second;
}

base::Result<std::string> ReadImageData(sshconn::SftpClient& client, const std::string& path, std::int64_t limit) {
  // The name alone decides, before a request is sent; the content is not examined.
  std::string mime = ImageMime(path);
  if (mime.empty()) return base::Fail(kNotPreviewable);
  auto a = client.Stat(path);
  if (!a) return base::Fail(a.error());
  if (a->IsDir()) return base::Fail(kNotAFile);
  std::string too_large = "image too large to preview (max " + MaxMb(limit) + " MB)";
  if (static_cast<std::int64_t>(a->size) > limit) return base::Fail(too_large);
  auto bytes = ReadWhole(client, path, a->size, limit, too_large);
  if (!bytes) return base::Fail(bytes.error());
  // The limit held for the raw bytes; base64 turns each 3 into 4 characters, so 3 MB become about
  // 4 MB of text.
  return "data:" + mime + ";base64," + base::Base64Encode(*bytes);
}

base::Status WriteText(sshconn::SftpClient& client, const std::string& path, std::string_view content) {
  auto file = client.Create(path);
  if (!file) return base::Fail(file.error());
  // A failed write does not return yet, so that the file is closed on this path too.
  base::Status wrote = (*file)->Write(content);
  base::Status closed = (*file)->Close();  // waits for the writes, so their failure shows first
  if (!wrote) return wrote;
  return closed;
}

base::Status Rename(sshconn::SftpClient& client, const std::string& from, const std::string& to) {
  // The plain form is only for servers without the extension: its failures would hide the real one.
  if (client.HasExtension("posix-rename@openssh.com")) return client.PosixRename(from, to);
  // Does not replace an existing target; a caller that needs that has to clear the way first, as
  // RemoteTarget::Place does.
  return client.Rename(from, to);
}

base::Status Touch(sshconn::SftpClient& client, const std::string& path) {
  // Create with exclusive leaves the existence check to the server's open, with no gap between a
  // check and the creation.
  auto file = client.Open(path, sshconn::sftp::kOpenWrite | sshconn::sftp::kOpenCreate | sshconn::sftp::kOpenExclusive);
  if (!file) return base::Fail(file.error());
  return (*file)->Close();
}

}  // namespace quillo::sftpops
