/*
 * Runs whole transfers, single files or trees, in either direction, and reports them through
 * Hooks. A tree is walked to its end first, which fixes the file list and the total, and then
 * copied one file at a time. Each file follows the same order: copy, close the target, Place it,
 * or Abandon it if one of those failed. Every failure path returns straight after Fail, so a
 * transfer ends with either Error or Done, when those hooks are set.
 */
#include "sftpops/transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "sftpops/ops.h"
#include "sftpops/targets.h"

namespace quillo::sftpops {
namespace {

namespace fs = std::filesystem;

// `size` is what the walk saw and feeds the total. LocalWalk first fills `dst` with a path
// relative to the root, and UploadTree then puts the remote root before it; DownloadTree stores
// the full local path at once.
struct TreeFile {
  std::string src;
  std::string dst;
  std::int64_t size = 0;
};

// The steps that differ between upload and download, so that CopyTree can serve both. Some of the
// callbacks hold references to their creator's locals and parameters, so a side must not outlive
// that call.
struct TreeSide {
  std::function<base::Status(const std::string& dir)> make_folders;
  std::function<std::string(const std::string& path)> parent_of;
  std::function<base::Result<std::unique_ptr<Reader>>(const TreeFile& f)> open_source;
  std::function<base::Result<std::unique_ptr<Target>>(const std::string& path)> create_target;
};

void Fail(const base::Context& ctx, const Hooks& hooks, const std::string& id, const base::Error& err) {
  // Once the context is done, the cause is reported as a cancel whatever the error says, since a
  // cancel can surface as a failed open, read or walk.
  if (hooks.Error) hooks.Error(id, ctx.Done() ? kTransferCancelled : err);
}

// Copies through the two readers and closes the target; the copy's failure, else the
// target's close failure (a remote file's pipelined writes end there).
CopyResult CopyFile(const base::Context& ctx, Reader& source, Writer& target, std::int64_t total,
                    std::int64_t start, const std::function<void(std::int64_t)>& emit, const Hooks& hooks) {
  // The cancel check sits inside the counter, so a read refused by a cancel is neither counted nor
  // reported.
  CtxReader watched(ctx, source);
  ProgressReader counted(watched, total, start, emit, hooks.Now);
  CopyResult r = Copy(target, counted);
  // Closed after a failed copy too. The copy's own failure is kept, being the earlier one.
  base::Status closed = target.Close();
  if (r.status && !closed) r.status = closed;
  return r;
}

// One file's copy to its end: placed and Done, or abandoned and Error.
void CopyOne(const base::Context& ctx, Reader& source, Target& target, std::int64_t size, const std::string& id,
             const Hooks& hooks) {
  auto emit = [&](std::int64_t n) {
    if (hooks.Progress) hooks.Progress(id, n, size);
  };
  CopyResult r = CopyFile(ctx, source, target, size, 0, emit, hooks);
  if (r.status) r.status = target.Place();
  // Also catches a failed Place, so a file that was copied whole but could not take its place is
  // reported as Error.
  if (!r.status) {
    target.Abandon(ctx.Done());
    return Fail(ctx, hooks, id, r.status.error());
  }
  if (hooks.Done) hooks.Done(id, size);
}

base::Error LocalError(std::string_view op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

void CopyTree(const base::Context& ctx, const std::vector<TreeFile>& files, std::int64_t total,
              const std::string& id, const Hooks& hooks, const TreeSide& side) {
  std::int64_t sum = 0;
  std::set<std::string> made;  // folders already made need no second request
  // The first failure ends the transfer; files placed before it stay where they are.
  for (const TreeFile& f : files) {
    if (ctx.Done()) return Fail(ctx, hooks, id, kTransferCancelled);
    // Folders are made only as parents of files, so a folder with no file below it is not created
    // on the other side.
    std::string parent = side.parent_of(f.dst);
    if (!made.contains(parent)) {
      if (auto st = side.make_folders(parent); !st) return Fail(ctx, hooks, id, st.error());
      // Remembered only after success. The parent is compared as text, so ten files in one folder
      // cost one request.
      made.insert(parent);
    }
    auto source = side.open_source(f);
    if (!source) return Fail(ctx, hooks, id, source.error());
    auto target = side.create_target(f.dst);
    if (!target) return Fail(ctx, hooks, id, target.error());
    auto emit = [&](std::int64_t n) {
      if (hooks.Progress) hooks.Progress(id, n, total);
    };
    // Starting at `sum` makes progress run across the whole tree: with files of 100 and 50 bytes,
    // the second reports from 100 up to 150.
    CopyResult r = CopyFile(ctx, **source, **target, total, sum, emit, hooks);
    // Closes the source before Place, which may take several server requests.
    source->reset();
    if (r.status) r.status = (*target)->Place();
    if (!r.status) {
      (*target)->Abandon(ctx.Done());
      return Fail(ctx, hooks, id, r.status.error());
    }
    // Adds the bytes really copied, which differ from f.size if the file changed after the walk.
    sum += r.bytes;
    // Gives the exact count after each file: the reader's 100 ms spacing may have held back the
    // last one, and an empty file reports nothing by itself.
    if (hooks.Progress) hooks.Progress(id, sum, total);
  }
  if (hooks.Done) hooks.Done(id, total);
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string SlashParent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The last element of a slash path: trailing slashes ignored, "" for "", "/" for slashes only.
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// This machine's folder walk: the folder first, then its entries in name order, depth
// first. A link counts as what it points to, a link to a folder as that folder; a broken
// link, or one leading back to a folder open on the way down, goes to `skip`.
struct LocalWalk {
  std::vector<TreeFile>& out;
  std::int64_t& total;
  const std::function<void(const std::string& path, const std::string& why)>& skip;
  std::vector<std::pair<dev_t, ino_t>> open;  // the folders on the way down
  std::size_t seen = 0;

  // `self` must describe the folder with links followed, because its device and inode are what
  // loop detection compares. `rel` is the path below the root, empty for the root itself.
  base::Status Dir(const std::string& dir, const std::string& rel, const struct stat& self) {
    if (open.size() > sshconn::kMaxWalkDepth) {
      return base::Fail("walk " + dir + ": folders nested deeper than " + std::to_string(sshconn::kMaxWalkDepth) +
                        " levels");
    }
    std::error_code ec;
    std::vector<std::string> names;
    // The error_code forms do not throw on a failed read; a failing increment ends the loop, and
    // the check after it tells that from a normal end.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return base::Fail("open " + dir + ": " + ec.message());
    // Counts over the whole walk, links and special files included. A folder reached through
    // several links counts each time, so the cap also bounds trees that links multiply.
    seen += names.size();
    if (seen > sshconn::kMaxWalkEntries) {
      return base::Fail("walk " + dir + ": more than " + std::to_string(sshconn::kMaxWalkEntries) + " entries");
    }
    // The iterator's order is unspecified; sorting makes the copy order repeatable.
    std::ranges::sort(names);
    open.emplace_back(self.st_dev, self.st_ino);
    for (const std::string& name : names) {
      if (auto st = Entry(dir + "/" + name, rel.empty() ? name : rel + "/" + name); !st) return st;
    }
    // Only folders still being walked stay listed, so a later link to a finished folder is
    // followed and copied again, not taken for a loop. An early return above skips this, but it
    // ends the whole walk.
    open.pop_back();
    return base::Ok();
  }

  base::Status Entry(const std::string& path, const std::string& rel) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return base::Fail(LocalError("lstat", path, errno));
    if (S_ISLNK(st.st_mode)) {
      // Overwrites `st` with the target's data, so the code below treats the link as the file or
      // folder it points to.
      if (::stat(path.c_str(), &st) != 0) {
        skip(path, "broken link (" + std::string(std::strerror(errno)) + ")");
        return base::Ok();
      }
      // For /a/b/up pointing to /a, both /a and /a/b are open, so the link is skipped; a link to
      // /a/c beside them is not a match. Device and inode are compared because the same folder can
      // be reached under different paths.
      if (S_ISDIR(st.st_mode) && std::ranges::find(open, std::pair(st.st_dev, st.st_ino)) != open.end()) {
        skip(path, "link loop: leads back to a folder above it");
        return base::Ok();
      }
    }
    if (S_ISDIR(st.st_mode)) return Dir(path, rel, st);
    // Fifos, sockets and devices are left out: opening one can block for good.
    if (!S_ISREG(st.st_mode)) return base::Ok();
    out.push_back(TreeFile{path, rel, static_cast<std::int64_t>(st.st_size)});
    total += st.st_size;
    return base::Ok();
  }
};

fs::path Normal(const std::string& p) {
  fs::path n = fs::path(p).lexically_normal();
  // Drops the empty last element that a trailing slash leaves, so "/a/b/" and "/a/b" compare
  // alike. "/" has no relative part and is kept.
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// Whether `path` is `root` or lies below it, both cleaned lexically.
bool Within(const std::string& path, const std::string& root) {
  // "/dl/x" against "/dl" gives "x" and passes, and "/dl" itself gives "."; "/dl-old" gives
  // "../dl-old" and fails, where a plain prefix test would accept it. An empty result, as for an
  // absolute path against a relative one, fails too.
  fs::path rel = Normal(path).lexically_relative(Normal(root));
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

void DownloadFile(const base::Context& ctx, sshconn::SftpClient& client, const std::string& remote,
                  const std::string& local, const std::string& id, const Hooks& hooks) {
  auto opened = client.OpenRead(remote, ctx);
  if (!opened) return Fail(ctx, hooks, id, opened.error());
  RemoteFile source(std::move(*opened));
  auto attrs = source.file().Stat();
  if (!attrs) return Fail(ctx, hooks, id, attrs.error());
  auto size = static_cast<std::int64_t>(attrs->size);
  source.file().ExpectSize(attrs->size);
  // Comes after the remote open and Stat because creating truncates: if the remote file cannot be
  // opened, an existing local file keeps its content.
  auto target = CreateLocalTarget(local);
  if (!target) return Fail(ctx, hooks, id, target.error());
  CopyOne(ctx, source, **target, size, id, hooks);
}

void UploadFile(const base::Context& ctx, sshconn::SftpClient& client, const std::string& local,
                const std::string& remote, const std::string& id, const Hooks& hooks) {
  struct stat st;
  // Follows a link, so the size is that of the file the open below will read.
  if (::stat(local.c_str(), &st) != 0) return Fail(ctx, hooks, id, LocalError("stat", local, errno));
  auto size = static_cast<std::int64_t>(st.st_size);
  auto source = LocalFile::OpenRead(local);
  if (!source) return Fail(ctx, hooks, id, source.error());
  // Created last, so a local file that cannot be opened leaves nothing on the server.
  auto target = CreateRemoteTarget(client, remote, ctx);
  if (!target) return Fail(ctx, hooks, id, target.error());
  CopyOne(ctx, **source, **target, size, id, hooks);
}

void UploadTree(const base::Context& ctx, sshconn::SftpClient& client, const std::string& local_dir,
                const std::string& remote_dir, const std::string& id, const Hooks& hooks) {
  // On this machine "\" is an ordinary name character: names travel as they are.
  std::string trimmed = local_dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // Needs the trailing slashes gone: the filename of "/home/x/" would be empty. With "/home/x" and
  // a remote folder "/srv" the tree lands in "/srv/x".
  std::string base_name = fs::path(trimmed).filename().string();
  std::string remote_root = remote_dir + "/" + base_name;
  std::vector<TreeFile> files;
  std::int64_t total = 0;
  std::function<void(const std::string&, const std::string&)> skip = [&](const std::string& path,
                                                                         const std::string& why) {
    if (hooks.Skipped) hooks.Skipped(id, path, why);
  };
  LocalWalk walk{files, total, skip, {}, 0};
  struct stat root_stat;
  // Follows links, so a root given as a link is walked as the folder it points to.
  if (::stat(trimmed.c_str(), &root_stat) != 0) return Fail(ctx, hooks, id, LocalError("stat", trimmed, errno));
  if (auto walked = walk.Dir(trimmed, "", root_stat); !walked) return Fail(ctx, hooks, id, walked.error());
  // The walk left relative paths: "sub/a.txt" becomes "/srv/x/sub/a.txt".
  for (TreeFile& f : files) f.dst = remote_root + "/" + f.dst;
  TreeSide side{
      [&](const std::string& dir) { return client.MkdirAll(dir, ctx); },
      SlashParent,
      [](const TreeFile& f) -> base::Result<std::unique_ptr<Reader>> {
        auto file = LocalFile::OpenRead(f.src);
        if (!file) return base::Fail(file.error());
        return std::unique_ptr<Reader>(std::move(*file));
      },
      [&](const std::string& path) { return CreateRemoteTarget(client, path, ctx); },
  };
  CopyTree(ctx, files, total, id, hooks, side);
}

void DownloadTree(const base::Context& ctx, sshconn::SftpClient& client, const std::string& remote_dir,
                  const std::string& local_dir, const std::string& id, const Hooks& hooks) {
  // Taken from the path as asked for, not the resolved one: a link "current" to "/srv/v2" is saved
  // as "current".
  std::string base_name = LastElement(remote_dir);
  std::string root = remote_dir;
  // The walk starts from the resolved path when the server gives one; a failure here is not fatal
  // and leaves the path as given.
  if (auto real = client.RealPath(remote_dir, ctx); real && !real->empty()) root = *real;
  std::string local_root = local_dir + "/" + base_name;
  // Stops a last element of "..": "/dl/.." cleans to "/", which lies outside "/dl".
  if (!Within(local_root, local_dir)) {
    return Fail(ctx, hooks, id, base::Error("refusing to download " + base::Quote(remote_dir) +
                                           ": its name leads outside " + local_dir));
  }
  std::vector<TreeFile> files;
  std::int64_t total = 0;
  auto visit = [&](const std::string& path, const sshconn::sftp::Attrs& a) -> base::Status {
    // Folders need no entry, since CopyTree makes the parents of each file.
    if (a.IsDir()) return base::Ok();
    // As on the way up: a fifo or device would block the server's open for good.
    if ((a.flags & sshconn::sftp::Attrs::kPermissions) != 0 && !a.IsRegular()) return base::Ok();
    // Stays like this when the walk reports the root itself as a file, which is then saved under
    // the root's name.
    std::string target = local_root;
    if (path != root) {
      // For root "/srv/v2", "/srv/v2/a/b" leaves "/a/b" and then "a/b"; for root "/", "/a" leaves
      // "a" with no slash to drop. The min keeps substr from throwing if a path is shorter than
      // the root.
      std::string rel = path.substr(std::min(path.size(), root.size()));
      if (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
      target = local_root + "/" + rel;
    }
    // The client refuses names holding "/" or NUL; this keeps a target from leaving the
    // local root whatever the server sends.
    if (!Within(target, local_root)) {
      return base::Fail("refusing to write " + base::Quote(path) + " outside " + local_root);
    }
    files.push_back(TreeFile{path, target, static_cast<std::int64_t>(a.size)});
    total += static_cast<std::int64_t>(a.size);
    return base::Ok();
  };
  auto skip = [&](const std::string& path, const std::string& why) {
    if (hooks.Skipped) hooks.Skipped(id, path, why);
  };
  // No local file or folder is created before this succeeds, so a refused path or a failed walk
  // writes nothing.
  base::Status walked = client.WalkFollowing(root, visit, skip, ctx);
  if (!walked) return Fail(ctx, hooks, id, walked.error());
  TreeSide side{
      [](const std::string& dir) { return base::MakeDirs(dir, 0755); },
      [](const std::string& path) { return fs::path(path).parent_path().string(); },
      [&](const TreeFile& f) -> base::Result<std::unique_ptr<Reader>> {
        auto file = client.OpenRead(f.src, ctx);
        if (!file) return base::Fail(file.error());
        (*file)->ExpectSize(static_cast<std::uint64_t>(f.size));
        return std::unique_ptr<Reader>(new RemoteFile(std::move(*file)));
      },
      CreateLocalTarget,
  };
  CopyTree(ctx, files, total, id, hooks, side);
}

}  // namespace quillo::sftpops
