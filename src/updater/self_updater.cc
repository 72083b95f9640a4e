/*
 * Finds a release in the server's directory listings and puts its executable in place of the
 * installed one. Check walks the platform folder's versions from the newest down and returns a
 * Release, whose URL Install downloads into a staged file, directly or through a temporary ZIP.
 * The staged file must pass CheckExecutable before it is swapped in. Afterwards LaunchReplacement
 * starts whatever now lies at the path, and CleanupSwapLeftovers deletes what the swap kept.
 * CurrentExe has to be called once before a swap, because its first answer is kept for the life of
 * the process.
 */
#include "updater/self_updater.h"

#include <elf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/errno_text.h"
#include "base/http.h"
#include "base/process.h"
#include "harness/selfupdate/listing.h"
#include "harness/selfupdate/staged_file.h"

namespace quillo::updater {

namespace hs = harness::selfupdate;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 64 << 10;
constexpr std::string_view kExeName = "quillo";

struct PlatformRow {
  std::string_view os, arch;
  Platform platform;
};
// The last two columns are the server folder and the archive suffix, which differ for amd64:
// linux/amd64 looks in the folder "linux" for "quillo-linux-amd64.zip".
constexpr std::array<PlatformRow, 6> kPlatforms = {{
    {"windows", "amd64", {"windows", "windows-amd64"}},
    {"windows", "arm64", {"windows-arm64", "windows-arm64"}},
    {"linux", "amd64", {"linux", "linux-amd64"}},
    {"linux", "arm64", {"linux-arm64", "linux-arm64"}},
    {"darwin", "amd64", {"macos", "macos-amd64"}},
    {"darwin", "arm64", {"macos-arm64", "macos-arm64"}},
}};

#if defined(__aarch64__)
// Compared with the ELF header in CheckExecutable. As with kArch, a build that is not for AArch64
// counts as x86-64.
constexpr std::uint16_t kMachine = EM_AARCH64;
#else
constexpr std::uint16_t kMachine = EM_X86_64;
#endif

// Check applies this to the base address, and Install applies it again to the release's own URL,
// since a caller can fill in a Release by hand.
base::Status RequireSecure(const std::string& url) {
  if (hs::IsSecureSource(url)) return base::Ok();
  return base::Fail("更新地址必须使用 HTTPS（回环地址除外）: " + url);
}

// The temporary download folder, removed with its content however the install ends.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quillo-update-XXXXXX";
    // mkdtemp replaces the X's in `pattern` itself. path_ is set only on success, so the
    // destructor removes only a folder made here; errno is kept at once because later calls may
    // change it.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    else err_ = errno;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  base::Status Made() const {
    if (path_.empty()) return base::Fail("mkdtemp: " + base::ErrnoText(err_));
    return base::Ok();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int err_ = 0;
};

// GETs `url` into `sink`, giving up when no byte arrives for `stall`.
base::Status Download(const base::Context& ctx, const std::string& url, std::chrono::milliseconds stall,
                      const std::function<base::Status(std::string_view)>& sink, const Progress& progress) {
  base::HttpRequest req;
  req.url = url;
  req.stall_timeout = stall;
  return hs::Download(ctx, req, sink, progress);
}

std::string ZipErrorText(zip_error_t* err) { return std::string("zip: ") + zip_error_strerror(err); }

// Copies the first entry of the archive that is not a folder into `out`.
base::Status ExtractFirstFile(const std::string& archive, hs::StagedFile& out) {
  int code = 0;
  // ZIP_CHECKCONS adds consistency checks on opening, so an archive that fails them is refused
  // before anything is extracted.
  zip_t* raw = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (raw == nullptr) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    // The text belongs to `err`, so it is copied before zip_error_fini releases it.
    std::string text = ZipErrorText(&err);
    zip_error_fini(&err);
    return base::Fail(text);
  }
  // The archive is only read, so it is closed with zip_discard, which writes nothing back.
  std::unique_ptr<zip_t, void (*)(zip_t*)> zip(raw, [](zip_t* z) { zip_discard(z); });
  zip_int64_t n = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr || std::string_view(name).ends_with('/')) continue;
    zip_file_t* f = zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) return base::Fail(ZipErrorText(zip_get_error(zip.get())));
    // Declared after `zip` and so destroyed first: the entry is closed while its archive is still
    // open.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(f, zip_fclose);
    std::string buf(kChunk, '\0');
    for (;;) {
      zip_int64_t got = zip_fread(file.get(), buf.data(), buf.size());
      if (got < 0) return base::Fail(ZipErrorText(zip_file_get_error(file.get())));
      // The end of the first file ends the whole extraction; later entries are not looked at.
      if (got == 0) return base::Ok();
      if (auto w = out.Write(std::string_view(buf.data(), static_cast<std::size_t>(got))); !w) return w;
    }
  }
  return base::Fail("更新包内没有可执行文件");
}

// An empty result means the path is unknown: LaunchReplacement then fails, and
// CleanupSwapLeftovers does nothing.
std::string OrCurrent(const std::string& exe) {
  if (!exe.empty()) return exe;
  auto cur = CurrentExe();
  return cur ? *cur : std::string();
}

}  // namespace

std::optional<Platform> PlatformOf(std::string_view os, std::string_view arch) {
  for (const auto& row : kPlatforms) {
    if (row.os == os && row.arch == arch) return row.platform;
  }
  return std::nullopt;
}

std::string Base() {
  const char* env = std::getenv("QUILLO_DOWNLOAD_BASE");
  std::string base = env != nullptr ? env : "";
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A variable that is unset, empty or made only of slashes ends up empty here and gives the
  // default.
  return base.empty() ? std::string(QUILLO_DOWNLOAD_BASE_DEFAULT) : base;
}

// Tries the plain executable, then this platform's archive, then the first "quillo-*.zip" in list
// order. For linux/amd64, {"quillo-a.zip", "quillo-linux-amd64.zip"} gives the second name. The
// last choice ignores the platform in the name; CheckExecutable compares the architecture at
// install.
std::optional<std::string> ChooseFile(const std::vector<std::string>& names, std::string_view os, std::string_view arch) {
  std::string plain = os == "windows" ? std::string(kExeName) + ".exe" : std::string(kExeName);
  if (std::ranges::find(names, plain) != names.end()) return plain;
  if (auto p = PlatformOf(os, arch)) {
    std::string archive = std::string(kExeName) + "-" + std::string(p->suffix) + ".zip";
    if (std::ranges::find(names, archive) != names.end()) return archive;
  }
  for (const std::string& n : names) {
    if (n.starts_with(std::string(kExeName) + "-") && n.ends_with(".zip")) return n;
  }
  return std::nullopt;
}

int CompareVersions(std::string_view a, std::string_view b) { return hs::CompareVersions(a, b); }

base::Result<std::optional<Release>> Check(const base::Context& ctx, std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = Base();
  if (auto st = RequireSecure(base); !st) return base::Fail(st.error());
  // Both values kArch can take are in kPlatforms together with "linux", so the optional holds a
  // value. A new build platform needs its row there first.
  std::string dir = std::string(PlatformOf(kOs, kArch)->key);
  auto top = hs::ListDir(ctx, base + "/");
  // A listing that does not exist means there is no release, which is a normal answer; other
  // listing failures are returned as errors.
  if (!top && base::Is(top.error(), hs::kListingNotFound)) return std::optional<Release>();
  if (!top) return base::Fail(top.error());
  if (std::ranges::find(*top, dir) == top->end()) return std::optional<Release>();
  auto versions = hs::ListDir(ctx, base + "/" + dir + "/");
  if (!versions && base::Is(versions.error(), hs::kListingNotFound)) return std::optional<Release>();
  if (!versions) return base::Fail(versions.error());
  // Newest first, so the first folder with a fitting file wins. Names that compare equal keep the
  // server's order.
  std::stable_sort(versions->begin(), versions->end(),
                   [](const std::string& a, const std::string& b) { return CompareVersions(a, b) > 0; });
  for (const std::string& v : *versions) {
    // Failed version listings are skipped below, so cancellation is tested here to end the walk
    // with an error.
    if (ctx.Err()) return base::Fail(*ctx.Err());
    auto files = hs::ListDir(ctx, base + "/" + dir + "/" + v + "/");
    if (!files) continue;
    if (auto file = ChooseFile(*files, kOs, kArch)) {
      return std::optional<Release>(Release{v, *file, base + "/" + dir + "/" + v + "/" + *file});
    }
  }
  return std::optional<Release>();
}

base::Status CheckExecutable(const std::string& path) {
  Elf64_Ehdr h{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail("open " + path + ": " + base::ErrnoText(errno));
  ssize_t n = ::pread(fd, &h, sizeof h, 0);
  ::close(fd);
  // Only the header is examined; a file shorter than it gives a short read and is refused. ET_DYN
  // is accepted because position-independent executables carry that type.
  bool ok = n == static_cast<ssize_t>(sizeof h) && std::string_view(reinterpret_cast<const char*>(h.e_ident), 4) == ELFMAG &&
            h.e_ident[EI_CLASS] == ELFCLASS64 && h.e_ident[EI_DATA] == ELFDATA2LSB &&
            (h.e_type == ET_EXEC || h.e_type == ET_DYN) && h.e_machine == kMachine;
  if (!ok) return base::Fail("更新文件不是本机可运行的程序");
  return base::Ok();
}

// Every failure on the way returns before SwapIn, the last step, so `exe` is replaced only by a
// file that was fully written and checked.
base::Status Install(const base::Context& ctx, const Release& release, const Progress& progress,
                     const InstallOptions& opts) {
  std::string exe = opts.exe;
  if (exe.empty()) {
    auto cur = CurrentExe();
    if (!cur) return base::Fail(cur.error());
    exe = *cur;
  }
  if (auto st = RequireSecure(release.url); !st) return st;
  // The new file takes over the permission bits of the one it replaces; 0755 applies when `exe`
  // cannot be examined.
  mode_t mode = 0755;
  struct stat st{};
  if (::stat(exe.c_str(), &st) == 0) mode = st.st_mode & 07777;

  hs::StagedFile staged(exe);
  if (auto o = staged.Opened(); !o) return o;
  if (release.file == kExeName) {
    // A plain executable goes straight into the staged file.
    if (auto d = Download(ctx, release.url, opts.stall_timeout, [&](std::string_view p) { return staged.Write(p); }, progress); !d) {
      return d;
    }
  } else {
    // Lives only for this branch, so the archive is deleted once its file has been copied into
    // `staged`.
    TempDir tmp;
    if (auto m = tmp.Made(); !m) return m;
    std::string archive = tmp.path() + "/update.zip";
    int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail("create " + archive + ": " + base::ErrnoText(errno));
    auto write = [&](std::string_view p) -> base::Status {
      // write may accept fewer bytes than offered, so the loop drops what was taken and goes on.
      // An interrupted call is simply repeated.
      while (!p.empty()) {
        ssize_t n = ::write(fd, p.data(), p.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Fail("write " + archive + ": " + base::ErrnoText(errno));
        p.remove_prefix(static_cast<std::size_t>(n));
      }
      return base::Ok();
    };
    base::Status d = Download(ctx, release.url, opts.stall_timeout, write, progress);
    // Closed before the download's result is looked at, so the descriptor is released on failure
    // too. The download's error is reported ahead of a close error.
    int closed = ::close(fd);
    if (!d) return d;
    if (closed != 0) return base::Fail("close " + archive + ": " + base::ErrnoText(errno));
    if (auto x = ExtractFirstFile(archive, staged); !x) return x;
  }
  if (auto f = staged.Finish(mode); !f) return f;
  if (auto c = CheckExecutable(staged.path()); !c) return c;
  return staged.SwapIn(/*keep_old=*/true);
}

base::Result<pid_t> LaunchReplacement(const std::string& exe) {
  std::string path = OrCurrent(exe);
  if (path.empty()) return base::Fail("executable path unknown");
  return base::SpawnDetached({path});
}

void CleanupSwapLeftovers(const std::string& exe) {
  std::string path = OrCurrent(exe);
  if (path.empty()) return;
  std::error_code ec;
  fs::remove(path + ".old", ec);
  fs::path p(path);
  // For /opt/quillo the prefix is ".quillo.new-", so other files in the same folder are left
  // alone.
  std::string prefix = "." + p.filename().string() + ".new-";
  for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && e.is_regular_file(ec)) fs::remove(e.path(), ec);
  }
}

base::Result<std::string> CurrentExe() {
  // The static is initialised once, even if several threads arrive together, and a failure is kept
  // just like a path.
  static const base::Result<std::string> kExe = []() -> base::Result<std::string> {
    std::error_code ec;
    fs::path link = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return base::Fail("executable path unknown: " + ec.message());
    fs::path resolved = fs::canonical(link, ec);
    // When the path cannot be resolved, the link's own text is still returned.
    return ec ? link.string() : resolved.string();
  }();
  return kExe;
}

}  // namespace quillo::updater
