// The walkers and matchers behind glob and grep.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <re2/re2.h>

#include "harness/tools/fs_tools.h"
#include "harness/tools/paths.h"

namespace harness::tools {

namespace qb = quillo::base;

namespace {

// A file of exactly 8 MiB is still searched. The size is checked after opening and again after
// reading, since the file may grow in between.
constexpr std::int64_t kGrepMaxFileBytes = 8 * 1024 * 1024;
// Only this many leading bytes are checked for a NUL. A file whose first NUL comes later is still
// searched as text.
constexpr std::size_t kGrepNulWindow = 1048578;

// Symbolic links, FIFOs, sockets and devices are all kOther: GlobFiles can list them, GrepEach
// never opens them.
enum class Kind { kDir, kFile, kOther };

// Depth-first walk in name order without following links. `visit` gets each entry that is
// not a folder (relative path, absolute path, whether it is a regular file) and returns
// false to stop the walk; the end of ctx stops it too.
class Walker {
 public:
  template <typename Visit>
  static void Walk(const std::string& root, const qb::Context& ctx, Visit&& user_visit) {
    // Wrapping the caller's visitor puts the check of ctx before each entry, so a visitor need not
    // check it between entries. A false from here unwinds the whole recursion.
    auto visit = [&](const std::string& rel, const std::string& abs, Kind kind) {
      return !ctx.Done() && user_visit(rel, abs, kind);
    };
    struct stat st;
    // The search folder itself may be reached through a link; nothing below it is followed.
    if (::stat(root.c_str(), &st) != 0) return;
    // A root that is itself a file is one entry with the relative path ".", which GrepEach
    // recognises to take the name from the absolute path instead.
    if (!S_ISDIR(st.st_mode)) {
      visit(std::string("."), root, S_ISREG(st.st_mode) ? Kind::kFile : Kind::kOther);
      return;
    }
    std::string rel;
    WalkDir(root, rel, visit, ctx);
  }

 private:
  // False means stop the whole walk, true means go on with the next sibling. An unreadable folder
  // therefore returns true, and a false from a child folder is passed straight up.
  template <typename Visit>
  static bool WalkDir(const std::string& abs, const std::string& rel, Visit& visit, const qb::Context& ctx) {
    // Checked per folder as well as per entry, so a tree of nothing but folders also stops when
    // ctx ends.
    if (ctx.Done()) return false;
    DIR* dir = ::opendir(abs.c_str());
    if (dir == nullptr) return true;  // unreadable: skipped with its contents
    // The whole folder is read and closed before any descent, so a deep tree holds no more than
    // one folder descriptor at a time. It also allows sorting, as readdir gives no useful order.
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      entries.emplace_back(e->d_name, e->d_type);
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end());
    for (auto& [name, type] : entries) {
      std::string child_abs = abs + "/" + name;
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      Kind kind = type == DT_DIR ? Kind::kDir : type == DT_REG ? Kind::kFile : Kind::kOther;
      // Some file systems do not report the type in readdir. lstat rather than stat keeps a link
      // to a folder from being taken for a folder and followed, which could loop. An entry that
      // vanished meanwhile is skipped.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat(child_abs.c_str(), &st) != 0) continue;
        kind = S_ISDIR(st.st_mode) ? Kind::kDir : S_ISREG(st.st_mode) ? Kind::kFile : Kind::kOther;
      }
      if (kind == Kind::kDir) {
        // Only folders of these names are skipped, at any depth. A plain file called ".git" is
        // still visited, and so is the content of a root with such a name.
        if (name == ".git" || name == ".hg" || name == ".svn") continue;
        if (!WalkDir(child_abs, child_rel, visit, ctx)) return false;
        continue;
      }
      if (!visit(child_rel, child_abs, kind)) return false;
    }
    return true;
  }
};

// One code point starting at s[i] (an invalid byte counts as one); returns its length.
std::size_t RuneLen(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the expected length; a stray continuation byte falls through to 1. The
  // checks below then drop to 1 when the text ends too early or a following byte is not a
  // continuation, so a caller's index always advances and never passes the end.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

// Decodes the rune whose length n came from RuneLen at the same index, which guarantees that the
// bytes read exist. For example C3 A9 has n = 2 and gives (0x03 << 6) | 0x29 = 0xE9. An invalid
// byte yields its own value.
std::uint32_t RuneAt(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    default: return b(0);
  }
}

// A bracketed set at pat[p] (just after "["): whether rune r is in it; sets `end` past "]".
// False with end = npos for a malformed set.
bool MatchSet(std::string_view pat, std::size_t p, std::uint32_t r, std::size_t& end) {
  // Negation is applied only at the closing bracket, so the loop reads the set to its end even
  // after a hit. The caller needs `end`, and a later malformed range must still be noticed.
  bool negate = false;
  if (p < pat.size() && (pat[p] == '^' || pat[p] == '!')) {
    negate = true;
    ++p;
  }
  bool matched = false;
  bool first = true;
  while (true) {
    if (p >= pat.size()) {
      end = std::string_view::npos;
      return false;
    }
    // A "]" right after the opening (or after the negation sign) is an ordinary member: "[]a]"
    // holds "]" and "a".
    if (pat[p] == ']' && !first) {
      end = p + 1;
      return matched != negate;
    }
    first = false;
    std::size_t n = RuneLen(pat, p);
    std::uint32_t lo = RuneAt(pat, p, n);
    p += n;
    std::uint32_t hi = lo;
    // A "-" makes a range only when something other than "]" follows. "[a-c]" gives lo = a and hi
    // = c, while in "[a-]" the "-" is read as a member of its own on the next round. A reversed
    // range such as "[c-a]" is malformed.
    if (p + 1 < pat.size() && pat[p] == '-' && pat[p + 1] != ']') {
      std::size_t m = RuneLen(pat, p + 1);
      hi = RuneAt(pat, p + 1, m);
      p += 1 + m;
      if (hi < lo) {
        end = std::string_view::npos;
        return false;
      }
    }
    if (lo <= r && r <= hi) matched = true;
  }
}

// One pattern element against one path element: "*", "?", "[set]", no escapes.
bool MatchElement(std::string_view pat, std::string_view name) {
  std::size_t p = 0, n = 0;
  // Only the last "*" is remembered: star_p is its place in the pattern and star_n the place in
  // the name up to which it has consumed. Going back to an earlier star could not help, as the
  // last one can absorb whatever the earlier would.
  std::size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size() || p < pat.size()) {
    if (p < pat.size()) {
      char c = pat[p];
      if (c == '*') {
        // The star first takes nothing, and grows only when what follows fails to match.
        star_p = p++;
        star_n = n;
        continue;
      }
      if (n < name.size()) {
        std::size_t len = RuneLen(name, n);
        if (c == '?') {
          ++p;
          n += len;
          continue;
        }
        if (c == '[') {
          std::size_t end;
          bool in = MatchSet(pat, p + 1, RuneAt(name, n, len), end);
          if (end == std::string_view::npos) return false;  // malformed: matches nothing
          if (in) {
            p = end;
            n += len;
            continue;
          }
        } else if (name.compare(n, 1, pat, p, 1) == 0) {
          ++p;
          ++n;
          continue;
        }
      }
    }
    // On a mismatch the last star takes one more rune and matching restarts just after it. For
    // "*ab" against "aab", "b" fails at the second "a", so star_n goes from 0 to 1 and "ab" then
    // fits. With no star, or with the name used up by it, the element fails.
    if (star_p != std::string_view::npos && star_n < name.size()) {
      p = star_p + 1;
      star_n += RuneLen(name, star_n);
      n = star_n;
      continue;
    }
    return false;
  }
  return true;
}

// A malformed set anywhere in the element makes it match nothing, even where the set would
// not be reached.
bool ElementWellFormed(std::string_view pat) {
  for (std::size_t p = 0; p < pat.size(); ++p) {
    if (pat[p] != '[') continue;
    std::size_t end;
    // The rune 0 is arbitrary: only `end` matters here, not whether the rune is in the set.
    MatchSet(pat, p + 1, 0, end);
    if (end == std::string_view::npos) return false;
    // One short of the end, because the loop's own increment steps onto the character after "]".
    p = end - 1;
  }
  return true;
}

// Empty elements are kept, so "a//b" gives "a", "" and "b", and an empty string gives one empty
// element. The views point into s, which must outlive the result.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find('/', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// "**" matches any run of elements, like "*" within an element: the same greedy walk that
// returns to the last "**" on a mismatch, so the cost grows with pattern times path, never
// exponentially with the number of "**".
bool MatchElements(const std::vector<std::string_view>& pat, const std::vector<std::string_view>& path) {
  std::size_t p = 0, s = 0;
  std::size_t star_p = std::string_view::npos, star_s = 0;
  while (s < path.size()) {
    if (p < pat.size() && pat[p] == "**") {
      star_p = p++;
      star_s = s;
      continue;
    }
    if (p < pat.size() && ElementWellFormed(pat[p]) && MatchElement(pat[p], path[s])) {
      ++p;
      ++s;
      continue;
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p + 1;
    s = ++star_s;
  }
  while (p < pat.size() && pat[p] == "**") ++p;
  // The path is used up here, so any pattern element left over other than a trailing "**" means no
  // match.
  return p == pat.size();
}

// Such a pattern can be found by a plain byte search instead of a regular expression. The line
// feed is in the list because a literal is searched in the whole buffer, where it could otherwise
// span two lines.
bool IsLiteral(std::string_view pattern) {
  return pattern.find_first_of("\\.+*?()|[]{}^$\n") == std::string_view::npos;
}

}  // namespace

// A pattern without "/" is tested against the last path element only, so "*.cc" matches "src/a.cc"
// at any depth. With a "/" it must cover the whole relative path. Backslashes in the path count as
// separators, those in the pattern do not.
bool MatchGlob(std::string_view pattern, std::string_view rel) {
  std::string path(rel);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (pattern.find('/') == std::string_view::npos) {
    std::size_t slash = path.find_last_of('/');
    std::string_view base = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    return ElementWellFormed(pattern) && MatchElement(pattern, base);
  }
  return MatchElements(Split(pattern), Split(path));
}

// The result is anchored at both ends: "*.{cc,h}" becomes "^[^/]*\.(?:cc|h)$". Sets and "**" have
// no special meaning here, unlike in MatchGlob: "[" is quoted, and each "*" stays within one
// element.
std::string GlobToRegex(std::string_view glob) {
  std::string out = "^";
  for (std::size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    if (c == '*') {
      out += "[^/]*";
    } else if (c == '?') {
      out += "[^/]";
    } else if (c == '{' && glob.find('}', i + 1) != std::string_view::npos) {
      // The first "}" closes the group, so braces do not nest. The alternatives are quoted, which
      // makes a "*" inside them literal. A "{" without a "}" after it falls to the last branch and
      // is literal too.
      std::size_t close = glob.find('}', i + 1);
      std::string_view body = glob.substr(i + 1, close - i - 1);
      out += "(?:";
      std::size_t k = 0;
      while (true) {
        std::size_t comma = body.find(',', k);
        std::string_view alt = body.substr(k, comma == std::string_view::npos ? std::string_view::npos : comma - k);
        out += RE2::QuoteMeta(re2::StringPiece(alt.data(), alt.size()));
        if (comma == std::string_view::npos) break;
        out += "|";
        k = comma + 1;
      }
      out += ")";
      i = close;
    } else {
      // Quoting byte by byte keeps multi-byte characters whole, since QuoteMeta leaves bytes with
      // the high bit set as they are.
      out += RE2::QuoteMeta(re2::StringPiece(&glob[i], 1));
    }
  }
  return out + "$";
}

// Newest first, with equal times ordered by path so that the result is stable between calls. If
// ctx ends during the walk, the list holds what was found until then.
std::vector<std::string> GlobFiles(std::string_view pattern, const std::string& root, const qb::Context& ctx) {
  struct Ent {
    std::string rel;
    struct timespec mod;
  };
  std::vector<Ent> ents;
  Walker::Walk(root, ctx, [&](const std::string& rel, const std::string& abs, Kind) {
    if (!MatchGlob(pattern, rel)) return true;
    struct stat st;
    // lstat gives a link its own time and keeps dangling links in the list. A file that vanished
    // since the walk saw it is dropped.
    if (::lstat(abs.c_str(), &st) == 0) ents.push_back(Ent{rel, st.st_mtim});
    return true;
  });
  std::sort(ents.begin(), ents.end(), [](const Ent& a, const Ent& b) {
    if (a.mod.tv_sec != b.mod.tv_sec) return a.mod.tv_sec > b.mod.tv_sec;
    if (a.mod.tv_nsec != b.mod.tv_nsec) return a.mod.tv_nsec > b.mod.tv_nsec;
    return a.rel < b.rel;
  });
  std::vector<std::string> out;
  out.reserve(ents.size());
  for (auto& e : ents) out.push_back(std::move(e.rel));
  return out;
}

// Builds up to two forms of the pattern: line_ decides whether a line matches, while literal_ or
// scan_ only finds where in a whole buffer to look next. Logging is off so that a bad pattern is
// reported through the result alone.
qb::Result<LineMatcher> LineMatcher::Compile(std::string_view pattern) {
  re2::StringPiece pat(pattern.data(), pattern.size());
  RE2::Options quiet;
  quiet.set_log_errors(false);
  auto line = std::make_shared<const RE2>(pat, quiet);
  if (!line->ok()) return qb::Fail(line->error());
  LineMatcher m;
  m.line_ = line;
  // An empty pattern gets here as well and leaves both literal_ and scan_ unset, so every line is
  // visited and tested with line_.
  if (IsLiteral(pattern)) {
    m.literal_ = std::string(pattern);
    return m;
  }
  // Text anchors (\A, \z) and switching multi-line off mean other things on a whole buffer:
  // such patterns are tested line by line.
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos ||
      pattern.find("-m") != std::string_view::npos) {
    return m;
  }
  RE2::Options scan_opts = quiet;
  // The scan runs over many lines at once: multi-line mode lets "^" and "$" match at each line,
  // and never_nl keeps a match from crossing a line feed. If this form does not compile, scan_
  // stays null and the lines are tested one by one.
  scan_opts.set_never_nl(true);
  auto scan = std::make_shared<const RE2>("(?m)" + std::string(pattern), scan_opts);
  if (scan->ok()) m.scan_ = scan;
  return m;
}

bool LineMatcher::MatchLine(std::string_view line) const {
  if (!literal_.empty()) return line.find(literal_) != std::string_view::npos;
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *line_);
}

// Returns the start of the next line worth testing, or npos when nothing more is found. `from`
// must be the start of a line. The line is only a candidate; ForEachMatch confirms it with
// MatchLine.
std::size_t LineMatcher::NextCandidate(std::string_view text, std::size_t from) const {
  std::size_t hit;
  if (!literal_.empty()) {
    const void* p = ::memmem(text.data() + from, text.size() - from, literal_.data(), literal_.size());
    if (p == nullptr) return std::string_view::npos;
    hit = static_cast<std::size_t>(static_cast<const char*>(p) - text.data());
  } else if (scan_ != nullptr) {
    re2::StringPiece whole(text.data(), text.size());
    re2::StringPiece m;
    if (!scan_->Match(whole, from, text.size(), RE2::UNANCHORED, &m, 1)) return std::string_view::npos;
    hit = static_cast<std::size_t>(m.data() - text.data());
  } else {
    return from;  // line by line
  }
  if (hit >= text.size()) return text.size();
  // Steps back from the hit to the start of its line. In "ab\ncd\n" a search for "d" from 0 hits
  // at 4, the line feed before it is at 2, and the result is 3. A hit at `from` is handled apart
  // because hit - 1 would wrap around at 0.
  std::size_t nl = hit == from ? std::string_view::npos : text.rfind('\n', hit - 1);
  return (nl == std::string_view::npos || nl < from) ? from : nl + 1;
}

void LineMatcher::ForEachMatch(std::string_view text,
                               const std::function<bool(std::size_t, std::string_view)>& fn) const {
  std::size_t pos = 0;
  std::size_t counted = 0;   // line feeds counted up to here
  std::size_t number = 1;    // the number of the line starting at `counted`
  while (pos < text.size()) {
    std::size_t start = NextCandidate(text, pos);
    if (start == std::string_view::npos || start >= text.size()) return;
    number += static_cast<std::size_t>(std::count(text.begin() + counted, text.begin() + start, '\n'));
    counted = start;
    std::size_t end = text.find('\n', start);
    std::size_t stop = end == std::string_view::npos ? text.size() : end;
    std::string_view line = text.substr(start, stop - start);
    if (MatchLine(line) && !fn(number, line)) return;
    // Goes past the line feed, so a line is reported once however many hits it holds, and a final
    // line feed adds no empty last line.
    pos = stop + 1;
  }
}

void GrepEach(const LineMatcher& re, const std::string& root, const RE2* include, const qb::Context& ctx,
              const std::function<bool(std::string_view, bool)>& emit) {
  std::string buf;
  // Carries a stop asked for by emit out of ForEachMatch, which returns nothing, to the walk.
  bool go_on = true;
  Walker::Walk(root, ctx, [&](const std::string& rel, const std::string& abs, Kind kind) {
    // The name filter comes first, so files it rules out are never opened.
    if (include != nullptr) {
      std::size_t slash = rel.find_last_of('/');
      std::string_view name = slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
      if (rel == ".") name = std::string_view(abs).substr(abs.find_last_of('/') + 1);
      if (!RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *include)) return true;
    }
    if (kind != Kind::kFile) return true;
    // The entry may have been replaced since the walk saw it: O_NONBLOCK keeps a FIFO from
    // blocking the open, O_NOFOLLOW refuses a link, and fstat then checks the file actually
    // opened.
    int fd = ::open(abs.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return true;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kGrepMaxFileBytes) {
      ::close(fd);
      return true;
    }
    // The spare byte shows growth: a file of exactly the cap that has grown fills it, making len
    // exceed the cap. It also keeps the buffer non-empty for an empty file. The buffer is reused
    // between files, so only the first len bytes are valid.
    buf.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t len = 0;
    while (len < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      len += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (len > static_cast<std::size_t>(kGrepMaxFileBytes)) return true;  // grew past the cap meanwhile
    std::string_view text(buf.data(), len);
    if (std::memchr(text.data(), '\0', std::min(len, kGrepNulWindow)) != nullptr) return true;
    bool header = false;
    std::string entry;
    re.ForEachMatch(text, [&](std::size_t number, std::string_view line) {
      if (!header) {
        header = true;
        // The path is emitted once, just before the first match, so files without a match leave no
        // trace.
        if (!(go_on = emit(rel, false))) return false;
      }
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      entry = std::to_string(number);
      entry += ':';
      entry.append(line);
      // The string is reused for the next line, so emit must copy the view if it wants to keep it.
      go_on = emit(entry, true);
      return go_on && !ctx.Done();
    });
    return go_on;
  });
}

std::vector<std::string> GrepFiles(const LineMatcher& re, const std::string& root, const RE2* include, int limit,
                                   const qb::Context& ctx) {
  std::vector<std::string> out;
  int matches = 0;
  GrepEach(re, root, include, ctx, [&](std::string_view entry, bool match) {
    out.emplace_back(entry);
    if (match) ++matches;
    // Path entries do not count towards the limit: a limit of 1 gives one path and one line. The
    // match that reaches the limit is kept, and zero or less means no limit.
    return !(limit > 0 && matches >= limit);
  });
  return out;
}

}  // namespace harness::tools
