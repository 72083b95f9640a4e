// The "read", "write", "edit", "glob" and "grep" handlers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <re2/re2.h>

#include "base/files.h"
#include "base/format.h"
#include "harness/tools/args.h"
#include "harness/tools/fs_tools.h"
#include "harness/tools/paths.h"

namespace harness::tools {

namespace qb = quillo::base;

namespace {

constexpr std::int64_t kReadDefaultLines = 2000;
constexpr std::int64_t kReadMaxLines = 5000;
constexpr std::size_t kMaxLineChars = 2000;
// Files above this are refused by their size before any reading: the line window is
// streamed, but a scan of a larger file would only keep the tool busy.
constexpr std::int64_t kMaxTextFileBytes = 256LL * 1024 * 1024;
constexpr std::size_t kGlobShown = 100;
constexpr std::size_t kGrepShown = 250;
// One more than is shown: 251 lines found means the list is longer than the answer may hold,
// without searching to the end first.
constexpr int kGrepFirstLimit = 251;

// Takes the size from the opened file, not from a second look at the path. A file of exactly the
// limit passes.
qb::Status CheckSize(const RegularFile& f, std::string_view shown) {
  if (f.size() <= kMaxTextFileBytes) return qb::Ok();
  return qb::Fail(qb::Quote(shown) + " is too large (" + std::to_string(f.size()) + " bytes; the limit is " +
                  std::to_string(kMaxTextFileBytes) + ")");
}

// A line cut to 2000 code points with "…".
void AppendCut(std::string& out, std::string_view line, bool overflowed) {
  // An overflowed line holds only its kept first bytes, so its own count cannot tell whether it
  // was longer; the flag forces the cut.
  if (!overflowed && qb::CodePointCount(line) <= kMaxLineChars) {
    out.append(line);
    return;
  }
  out.append(qb::CutCodePoints(line, kMaxLineChars));
  out.append("…");
}

// Reads the file once in 64 KiB chunks to its end, even past the window, because the answer names
// the total number of lines. Only the window's lines are kept, so memory follows the window and
// not the file size.
qb::Result<Result> Read(FsPolicy& fs, std::string_view args) {
  std::string file_path;
  std::int64_t offset = 0, limit = 0;
  if (auto st = DecodeJSON(args, {{"file_path", &file_path}, {"offset", &offset}, {"limit", &limit}}); !st) {
    return qb::Fail(st.error());
  }
  if (file_path.empty()) return qb::Fail("file_path is required");
  if (offset <= 0) offset = 1;
  if (limit <= 0) limit = kReadDefaultLines;
  if (limit > kReadMaxLines) limit = kReadMaxLines;
  qb::Result<std::string> resolved = fs.CheckRead(file_path);
  if (!resolved) return qb::Fail(resolved.error());
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0) return qb::Fail(ErrnoText("stat", *resolved, errno));
  // Checked before the open so that a folder gets an answer pointing to glob; the open below does
  // its own checking of the file.
  if (S_ISDIR(st.st_mode)) return qb::Fail(qb::Quote(file_path) + " is a directory; use glob to discover files");
  qb::Result<RegularFile> file = RegularFile::OpenNoLinks(*resolved, file_path);
  if (!file) return qb::Fail(file.error());
  if (auto ok = CheckSize(*file, file_path); !ok) return qb::Fail(ok.error());

  // Stream the file: count every line, keep only the window.
  // Saturated: an offset near the largest number must not overflow.
  const std::int64_t last_wanted = offset > INT64_MAX - limit ? INT64_MAX : offset + limit - 1;
  // A UTF-8 code point takes at most 4 bytes, so these 8004 bytes hold at least 2001 of them. The
  // cut at 2000 therefore never meets a character split by the byte limit.
  const std::size_t keep_bytes = kMaxLineChars * 4 + 4;  // enough for 2000 code points
  std::string body;
  std::string line;
  bool overflowed = false;
  std::int64_t number = 1;  // of the line being read
  bool pending = false;     // bytes of an unfinished line seen
  std::int64_t shown_end = 0;
  char chunk[65536];
  // Closes the current line: inside the window it is added with its number and a tab, and in
  // either case the per-line state is reset and the number moves on. shown_end ends up as the last
  // line really shown, which may lie before last_wanted.
  auto finish_line = [&]() {
    if (number >= offset && number <= last_wanted) {
      body += std::to_string(number);
      body += '\t';
      AppendCut(body, line, overflowed);
      body += '\n';
      shown_end = number;
    }
    line.clear();
    overflowed = false;
    pending = false;
    ++number;
  };
  while (true) {
    ssize_t n = ::read(file->fd(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return qb::Fail(ErrnoText("read", *resolved, errno));
    if (n == 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      std::size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      // Lines outside the window are only counted; their bytes are never copied.
      if (number >= offset && number <= last_wanted) {
        std::size_t room = line.size() < keep_bytes ? keep_bytes - line.size() : 0;
        line.append(piece.substr(0, room));
        if (piece.size() > room) overflowed = true;
      }
      pending = true;
      // No newline in the rest of the chunk: the line goes on in the next chunk, with line,
      // overflowed and pending carried over.
      if (nl == std::string_view::npos) break;
      finish_line();
      data.remove_prefix(nl + 1);
    }
  }
  // A last line without a newline still counts, but a final newline does not start another one:
  // "a\nb" and "a\nb\n" both have 2 lines.
  if (pending) finish_line();
  const std::int64_t total = number - 1;
  // An empty file has a total of 0, so even the default offset of 1 gets this answer.
  if (offset > total) {
    return TextResult("(offset " + std::to_string(offset) + " beyond end of file, " + std::to_string(total) +
                      " lines total)");
  }
  std::string out = file_path + " (" + std::to_string(total) + " lines total, showing " + std::to_string(offset) +
                    "-" + std::to_string(shown_end) + "):\n" + body;
  // With offset 3000, limit 2000 and 10000 lines, last_wanted and shown_end are 4999, so 5001
  // lines remain and the next offset is 5000. When the window reaches the last line, no hint is
  // added.
  if (last_wanted < total) {
    out += "(" + std::to_string(total - shown_end) + " more lines below; continue with offset=" +
           std::to_string(shown_end + 1) + ")";
  }
  fs.MarkRead(*resolved);
  return TextResult(std::move(out));
}

// The permission step shared by write and edit: the resolved path, or the refusal.
qb::Result<std::string> Permit(FsPolicy& fs, std::string_view tool, const std::string& file_path,
                               const std::string& sandbox_permissions, const std::string& justification,
                               std::string_view label) {
  // Without a request for wider access the policy decides first, and the user is asked only after
  // it refuses. If that is turned down too, the policy's own refusal is returned.
  if (sandbox_permissions.empty()) {
    qb::Result<std::string> resolved = fs.CheckWrite(file_path, true);
    if (resolved) return resolved;
    std::string target = fs.Target(file_path);
    if (fs.AskAndEscalate(tool, target, "danger-full-access", std::string(label) + file_path)) return target;
    return resolved;
  }
  // An explicit request skips CheckWrite and goes straight to Escalate, which gets the
  // justification and whose error becomes the answer.
  std::string target = fs.Target(file_path);
  if (auto st = fs.Escalate(tool, target, sandbox_permissions, justification); !st) return qb::Fail(st.error());
  return target;
}

// Replaces the whole content of a regular file (or creates it with mode 0644), keeping
// the mode of an existing one. Its folders (made with 0755 when `make_dirs`) are walked from
// the root one by one, none through a link: the target's links were resolved when it was
// checked, so a link now means a folder was swapped, and nothing is made behind it.
qb::Status WriteWhole(const std::string& path, std::string_view shown, std::string_view content, bool make_dirs) {
  // For "/tmp/a.txt" the slash is at 4, the folder "tmp" and the name "a.txt". For "/a.txt" the
  // slash is at 0 and the folder is empty, so the file is made in the root itself.
  std::size_t slash = path.find_last_of('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos) return qb::Fail(ErrnoText("open", path, EINVAL));
  DirFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return qb::Fail(ErrnoText("open", "/", errno));
  std::string folder = path.substr(1, slash == 0 ? 0 : slash - 1);
  if (!make_dirs) {
    // An existing folder is opened the same way; mkdir of one there fails with EEXIST only.
    struct stat st;
    // OpenDirsBeneath is given a mode for folders it makes, so a missing folder has to be refused
    // here, before the walk.
    if (::stat(path.substr(0, slash == 0 ? 1 : slash).c_str(), &st) != 0) return qb::Fail(ErrnoText("open", path, errno));
  }
  qb::Result<DirFd> dir = OpenDirsBeneath(root.get(), folder, 0755, shown);
  if (!dir) return qb::Fail(dir.error());
  std::string name = path.substr(slash + 1);
  // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open of a
  // pipe without a reader from hanging. O_TRUNC is left out on purpose: nothing may be emptied
  // before the check below has shown a regular file.
  int fd = ::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0 && errno == ELOOP) return qb::Fail(LinkedText(shown));
  if (fd < 0) return qb::Fail(ErrnoText("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return qb::Fail(qb::Quote(shown) + " is not a regular file");
  }
  if (::ftruncate(fd, 0) != 0) {
    // close may change errno, so the cause is kept first.
    int err = errno;
    ::close(fd);
    return qb::Fail(ErrnoText("truncate", path, err));
  }
  // write may take only part of the data, so the loop goes on with the rest. It shortens this
  // function's own view; the caller's text and its size stay as they were.
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return qb::Fail(ErrnoText("write", path, err));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return qb::Fail(ErrnoText("close", path, errno));
  return qb::Ok();
}

qb::Result<Result> Write(FsPolicy& fs, std::string_view args) {
  std::string file_path, content, sandbox_permissions, justification;
  if (auto st = DecodeJSON(args, {{"file_path", &file_path},
                                  {"content", &content},
                                  {"sandbox_permissions", &sandbox_permissions},
                                  {"justification", &justification}});
      !st) {
    return qb::Fail(st.error());
  }
  if (file_path.empty()) return qb::Fail("file_path is required");
  qb::Result<std::string> target = Permit(fs, "write", file_path, sandbox_permissions, justification, "写入工作区外: ");
  if (!target) return qb::Fail(target.error());
  if (auto st = WriteWhole(*target, file_path, content, true); !st) return qb::Fail(st.error());
  // Recorded only after the whole write succeeded, and under the resolved path rather than the one
  // the model gave.
  fs.MarkWritten(*target);
  return TextResult("wrote " + std::to_string(content.size()) + " bytes to " + file_path);
}

// Works on the whole text in memory: count the matches, refuse none or an ambiguous one, build the
// new text, then replace the file's content. A refusal at any of these steps comes before
// WriteWhole, so the file is untouched.
qb::Result<Result> Edit(FsPolicy& fs, std::string_view args) {
  std::string file_path, old_string, new_string, sandbox_permissions, justification;
  bool replace_all = false;
  if (auto st = DecodeJSON(args, {{"file_path", &file_path},
                                  {"old_string", &old_string},
                                  {"new_string", &new_string},
                                  {"replace_all", &replace_all},
                                  {"sandbox_permissions", &sandbox_permissions},
                                  {"justification", &justification}});
      !st) {
    return qb::Fail(st.error());
  }
  if (file_path.empty()) return qb::Fail("file_path is required");
  // The loops below step forward by the length of old_string; an empty one would match at the same
  // place forever.
  if (old_string.empty()) {
    return qb::Fail("old_string is required (use new_string=\"\" deletion with a non-empty old_string)");
  }
  qb::Result<std::string> target = Permit(fs, "edit", file_path, sandbox_permissions, justification, "修改工作区外: ");
  if (!target) return qb::Fail(target.error());
  qb::Result<RegularFile> file = RegularFile::OpenNoLinks(*target, file_path);
  if (!file) return qb::Fail(file.error());
  if (auto ok = CheckSize(*file, file_path); !ok) return qb::Fail(ok.error());
  qb::Result<std::string> text = file->ReadAll(static_cast<std::size_t>(kMaxTextFileBytes));
  if (!text) return qb::Fail(text.error());

  // Matches do not overlap, since the search resumes after each one: "aa" is found twice in "aaaa"
  // and once in "aaa".
  std::size_t count = 0;
  for (std::size_t at = text->find(old_string); at != std::string::npos;
       at = text->find(old_string, at + old_string.size())) {
    ++count;
  }
  if (count == 0) return qb::Fail("old_string not found in " + file_path);
  if (count > 1 && !replace_all) {
    return qb::Fail("old_string appears " + std::to_string(count) + " times in " + file_path +
                    "; provide a more specific old_string or set replace_all=true");
  }
  std::string out;
  out.reserve(text->size());
  // Start of the text not copied yet. Replacing "-" by "+" in "a-b-c" copies "a", then "b", and
  // the append after the loop adds "c". The scan steps exactly like the count above, so the number
  // reported is the number replaced.
  std::size_t from = 0;
  for (std::size_t at = text->find(old_string); at != std::string::npos;
       at = text->find(old_string, at + old_string.size())) {
    out.append(*text, from, at - from);
    out += new_string;
    from = at + old_string.size();
  }
  out.append(*text, from, std::string::npos);
  // The file was just read from this folder, so no folder may be made here.
  if (auto st = WriteWhole(*target, file_path, out, false); !st) return qb::Fail(st.error());
  fs.MarkWritten(*target);
  return TextResult("edited " + file_path + " (" + std::to_string(count) + " replacement" + (count == 1 ? "" : "s") +
                    ")");
}

// The search folder: the workspace, or `path` as the read policy resolves it.
qb::Result<std::string> SearchRoot(FsPolicy& fs, const std::string& workspace, const std::string& path) {
  // The workspace itself is used without asking the read policy; only a given path goes through
  // CheckRead. If no absolute form can be found, the folder is used as it stands.
  std::string root = workspace;
  if (!path.empty()) {
    qb::Result<std::string> resolved = fs.CheckRead(path);
    if (!resolved) return resolved;
    root = *resolved;
  }
  if (auto abs = AbsPath(root)) root = *abs;
  return root;
}

// Joins at most n lines, fewer when the list is shorter, with no newline after the last.
std::string JoinLines(const std::vector<std::string>& lines, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n && i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

qb::Result<Result> Glob(const qb::Context& ctx, FsPolicy& fs, const std::string& workspace, Artifacts* artifacts,
                        std::string_view args) {
  std::string pattern, path;
  if (auto st = DecodeJSON(args, {{"pattern", &pattern}, {"path", &path}}); !st) return qb::Fail(st.error());
  if (pattern.empty()) return qb::Fail("pattern is required");
  qb::Result<std::string> root = SearchRoot(fs, workspace, path);
  if (!root) return qb::Fail(root.error());
  std::vector<std::string> paths = GlobFiles(pattern, *root, ctx);
  // Checked before the result is used, so a search cut short is never presented as a complete list
  // or as no match.
  if (auto err = ctx.Err()) return qb::Fail(*err);
  if (paths.empty()) return TextResult("no files matched");
  if (paths.size() <= kGlobShown) {
    return TextResult(JoinLines(paths, paths.size()) + "\n(" + std::to_string(paths.size()) + " path" +
                      (paths.size() == 1 ? "" : "s") + ", modification-time order)");
  }
  // Above 100 paths the answer shows the first 100 and the file holds them all. If the list cannot
  // be saved the call fails, rather than giving a part with no way to the rest.
  qb::Result<std::string> saved = SaveArtifact(artifacts, "glob", JoinLines(paths, paths.size()) + "\n");
  if (!saved) return qb::Fail(saved.error());
  return TextResult(std::to_string(paths.size()) + " paths matched (modification-time order); first 100:\n" +
                    JoinLines(paths, kGlobShown) + "\n\nthe complete sorted list was saved to " + *saved);
}

// A match line as the answer shows it: cut like the read tool's lines.
std::string InlineLine(const std::string& entry) {
  // A text never has more code points than bytes, so short entries pass without being counted.
  if (entry.size() <= kMaxLineChars || qb::CodePointCount(entry) <= kMaxLineChars) return entry;
  return std::string(qb::CutCodePoints(entry, kMaxLineChars)) + "…";
}

// Searches in up to two passes. The first stops at 251 lines and settles the answer when there are
// at most 250; otherwise a second pass over the same folder streams every match to an artifacts
// file, so the full list is never held in memory.
qb::Result<Result> Grep(const qb::Context& ctx, FsPolicy& fs, const std::string& workspace, Artifacts* artifacts,
                        std::string_view args) {
  std::string pattern, path, include;
  if (auto st = DecodeJSON(args, {{"pattern", &pattern}, {"path", &path}, {"include", &include}}); !st) {
    return qb::Fail(st.error());
  }
  if (pattern.empty()) return qb::Fail("pattern is required");
  qb::Result<LineMatcher> re = LineMatcher::Compile(pattern);
  if (!re) return qb::Fail("invalid regex: " + re.error().message());
  qb::Result<std::string> root = SearchRoot(fs, workspace, path);
  if (!root) return qb::Fail(root.error());
  std::unique_ptr<RE2> filter;
  if (!include.empty()) {
    // RE2 logs a bad pattern by default; here the error goes into the answer instead.
    RE2::Options quiet;
    quiet.set_log_errors(false);
    filter = std::make_unique<RE2>(GlobToRegex(include), quiet);
    if (!filter->ok()) return qb::Fail("invalid include glob: " + filter->error());
  }
  std::vector<std::string> lines = GrepFiles(*re, *root, filter.get(), kGrepFirstLimit, ctx);
  if (auto err = ctx.Err()) return qb::Fail(*err);
  // Shortens only the lines shown in the answer; the second pass writes its entries to the file
  // without this cut.
  for (std::string& line : lines) line = InlineLine(line);
  if (lines.empty()) return TextResult("no matches");
  if (lines.size() <= kGrepShown) return TextResult(JoinLines(lines, lines.size()));
  // The complete list goes straight to the file as it is found.
  if (artifacts == nullptr) return qb::Fail("artifacts store unavailable");
  qb::Result<ArtifactFile> file = artifacts->Create("grep");
  if (!file) return qb::Fail(file.error());
  qb::Status written = qb::Ok();
  std::string pending;
  GrepEach(*re, *root, filter.get(), ctx, [&](std::string_view entry, bool) {
    pending.append(entry);
    pending += '\n';
    // Matches are gathered to 64 KiB before each write, which saves a system call per match.
    if (pending.size() < (1 << 16)) return true;
    written = file->Write(pending);
    pending.clear();
    // False once a write failed or the file reached its size limit, since later matches could not
    // be stored.
    return written && !file->cut();
  });
  // Writes what is left below 64 KiB. After a failed write it is skipped, so the first error is
  // the one reported.
  if (written) written = file->Write(pending);
  // The context comes before the write result: a cancelled search leaves an incomplete list, so
  // its file is deleted and the answer names the cancellation.
  if (auto err = ctx.Err()) {
    file->Discard();
    return qb::Fail(*err);
  }
  if (!written) {
    file->Discard();
    return qb::Fail(written.error());
  }
  return TextResult(JoinLines(lines, kGrepShown) + "\n\n(result capped at 250 matches; the complete match list was saved to " +
                    file->path() + file->CutNote() + ")");
}

}  // namespace

// All five handlers share one policy, so what read records through MarkRead reaches the same
// object that write and edit consult. Each handler holds its own reference, which keeps policy and
// store alive as long as it is registered. The store may be null: glob and grep then fail only
// when their result is too long to show in full.
void RegisterFs(Registry& registry, std::string workspace, std::shared_ptr<FsPolicy> policy,
                std::shared_ptr<Artifacts> artifacts) {
  if (policy == nullptr) policy = std::make_shared<FsPolicy>(workspace, false, false, nullptr);
  registry.Register("read", [policy](const qb::Context&, std::string_view args) { return Read(*policy, args); });
  registry.Register("write", [policy](const qb::Context&, std::string_view args) { return Write(*policy, args); });
  registry.Register("edit", [policy](const qb::Context&, std::string_view args) { return Edit(*policy, args); });
  // Only the two searches take the call's context, as they can run long over a large tree; the
  // other three handlers ignore it.
  registry.Register("glob", [policy, workspace, artifacts](const qb::Context& ctx, std::string_view args) {
    return Glob(ctx, *policy, workspace, artifacts.get(), args);
  });
  registry.Register("grep", [policy, workspace, artifacts](const qb::Context& ctx, std::string_view args) {
    return Grep(ctx, *policy, workspace, artifacts.get(), args);
  });
}

}  // namespace harness::tools
