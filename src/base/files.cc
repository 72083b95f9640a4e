/*
 * Reads and replaces files through POSIX calls, creates folder chains, cuts UTF-8 text between
 * code points and converts RFC 3339 times. An atomic write has three steps whose order matters:
 * WriteTemporary fills and syncs a sibling file, rename puts it in place, and SyncFolderOf makes
 * the new name durable. System call failures become errors through Errno, so errno is saved before
 * any cleanup call can change it. The text functions all advance by DecodeRune's size, and both
 * time formatters share FormatLocal.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/civil_date.h"
#include "base/errno_text.h"
#include "base/format.h"
#include "base/utf8.h"

namespace quillo::base {

const Error kFileNotFound("file does not exist");

namespace {

// "<step> <path>: <cause>", wrapping kFileNotFound for ENOENT so callers can test it.
Error Errno(std::string_view step, const std::string& path, int err) {
  std::string text = std::string(step) + " " + path + ": " + ErrnoText(err);
  if (err == ENOENT) return Error::Wrapping(std::move(text), kFileNotFound);
  return Error(std::move(text));
}

// "a" gives ".", "/a" gives "/" and "/x/a" gives "/x"; the first two are special cases because an
// empty string would not name a folder to open.
std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, std::string_view data) {
  // write may take fewer bytes than offered, so the rest is offered again; a call interrupted by a
  // signal is repeated.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `frac_digits`: -1 for all nanosecond digits without trailing zeros, else that many digits.
std::string FormatLocal(std::chrono::system_clock::time_point t, int frac_digits) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t nanos = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 borrow a second: -1 ns becomes second -1
  // with 999999999 nanoseconds.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  char digits[10];
  // Zero padding keeps the place value: 5000000 becomes "005000000" and so prints as ".005", not
  // ".5". A fixed digit count cuts this string and does not round.
  std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(nanos));
  if (frac_digits < 0) {
    std::string_view d(digits, 9);
    while (!d.empty() && d.back() == '0') d.remove_suffix(1);
    if (!d.empty()) out += "." + std::string(d);
  } else if (frac_digits > 0) {
    out += "." + std::string(digits, static_cast<std::size_t>(frac_digits));
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is taken off first, as dividing a negative offset would give negative parts: -12600
    // prints as "-03:30".
    const long a = off < 0 ? -off : off;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(Errno("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

namespace {

// Writes `data` to a new temporary file beside `path` with `mode`, synced and closed; the
// temporary's name is returned.
Result<std::string> WriteTemporary(const std::string& path, std::string_view data, mode_t mode) {
  const auto slash = path.rfind('/');
  // The temporary sits in the target's folder because rename cannot cross file systems: "/x/a" is
  // written as "/x/.a.tmp-" plus six characters that mkostemp fills in.
  const std::size_t base_at = slash == std::string::npos ? 0 : slash + 1;
  std::string tmp = path.substr(0, base_at) + "." + path.substr(base_at) + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Errno("create temporary file for", path, errno));
  const auto fail = [&](std::string_view step, int err) -> Result<std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Errno(step, path, err));
  };
  if (!WriteAll(fd, data)) return fail("write", errno);
  // The mode is applied on every write so a file made looser by hand is tightened again.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  // The data must be on disk before the rename, or a crash could leave the final name on an empty
  // or partial file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // A failed close does not go through the fail helper, because that would close the same
  // descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Errno("close", path, err));
  }
  return tmp;
}

// A new or renamed entry is durable only once its folder is on disk.
Status SyncFolderOf(const std::string& path) {
  const int dfd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(Errno("open folder of", path, errno));
  const int rc = ::fsync(dfd);
  const int err = errno;
  ::close(dfd);
  // fsync reports EINVAL for a descriptor that does not support syncing; that is accepted, since
  // the rename itself has worked.
  if (rc != 0 && err != EINVAL) return Fail(Errno("sync folder of", path, err));
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto tmp = WriteTemporary(path, data, mode);
  if (!tmp) return Fail(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp->c_str());
    return Fail(Errno("rename", path, err));
  }
  return SyncFolderOf(path);
}

Status MakeDirs(const std::string& path, mode_t mode, bool force_mode) {
  if (path.empty()) return Fail("mkdir: empty path");
  // Walk the chain from the top so each missing folder gets `mode`, not the umask's cut.
  std::size_t pos = 0;
  for (;;) {
    // "/a/b/" yields "/a" and then "/a/b". Searching from pos + 1 steps over a leading slash, and
    // a part followed by nothing but slashes counts as the last.
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    const bool last = pos == std::string::npos || path.find_first_not_of('/', pos) == std::string::npos;
    if (!part.empty() && part.back() != '/') {
      if (::mkdir(part.c_str(), mode) == 0) {
        if (::chmod(part.c_str(), mode) != 0) return Fail(Errno("chmod", part, errno));
      } else if (errno != EEXIST) {
        return Fail(Errno("mkdir", part, errno));
      } else if (!IsDir(part)) {
        // EEXIST also comes back for a plain file, so the type is checked and reported as ENOTDIR.
        // A link to a folder passes, because stat follows it.
        return Fail(Errno("mkdir", part, ENOTDIR));
      } else if (last && force_mode && ::chmod(part.c_str(), mode) != 0) {
        return Fail(Errno("chmod", part, errno));
      }
    }
    if (last) return Ok();
  }
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::size_t CodePointCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s, i).size) ++count;
  return count;
}

std::string_view CutCodePoints(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

std::string_view CutBytesUtf8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t i = 0;
  // The loop needs no end-of-text test: s is longer than max_bytes here, so next passes the limit
  // first. For "aé" and a limit of 2, the second step would end at byte 3, so "a" is returned.
  for (;;) {
    const std::size_t next = i + DecodeRune(s, i).size;
    if (next > max_bytes) return s.substr(0, i);
    i = next;
  }
}

std::string FormatRfc3339(std::chrono::system_clock::time_point t) { return FormatLocal(t, -1); }

std::string FormatRfc3339Millis(std::chrono::system_clock::time_point t) { return FormatLocal(t, 3); }

Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view s) {
  const auto bad = [&] { return Fail("parse time " + Quote(s) + ": want RFC 3339"); };
  std::size_t i = 0;
  // Reads exactly `width` digits and moves i only on success. With the widths used below, 4 and 2,
  // the value cannot overflow an int.
  const auto num = [&](std::size_t width, int& out) {
    if (i + width > s.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < width; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += width;
    return true;
  };
  const auto lit = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!num(4, year) || !lit('-') || !num(2, month) || !lit('-') || !num(2, day) || !lit('T') || !num(2, hour) ||
      !lit(':') || !num(2, minute) || !lit(':') || !num(2, second))
    return bad();
  // The month is tested before DaysInMonth uses it as a table index. A leap second written as 60
  // is refused.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return bad();
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but not added, so nanos cannot overflow. Shorter
      // fractions are scaled up below: ".12" gives 12, and seven tenfold steps make it 120000000.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return bad();
    for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (lit('Z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // Subtracting the offset turns local time into UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 3600
  // = 0.
  const std::int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                            hour * 3600 + minute * 60 + second - offset;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2261.
  using Ticks = std::chrono::system_clock::duration;
  // One second is held back from the limit so that adding the fraction, which is less than a
  // second, cannot overflow the ticks.
  constexpr std::int64_t kMaxSecs =
      std::chrono::duration_cast<std::chrono::seconds>(Ticks::max()).count() - 1;
  if (secs < -kMaxSecs || secs > kMaxSecs) return Fail("parse time " + Quote(s) + ": out of range");
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<Ticks>(std::chrono::seconds(secs)) +
      std::chrono::duration_cast<Ticks>(std::chrono::nanoseconds(nanos)));
}

}  // namespace quillo::base
