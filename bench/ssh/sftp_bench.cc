// SFTP throughput beside OpenSSH's sftp against the same sshd with the same cipher: one big
// file down and up (QUILLO_BENCH_MB, default 1024; down from a sparse file into /dev/null, up
// from a sparse file into a file of the work folder, as an upload is written under a
// temporary name beside its target and renamed into place), a folder of small files down and up (QUILLO_BENCH_FILES,
// default 10000, 1 KiB each) beside sftp -r, and a sorted listing of a folder with links.
// The big file goes down and up QUILLO_BENCH_ROUNDS times (default 3), ours and OpenSSH's
// in turn, each going first every other round, so a busy machine weighs on both alike;
// each pair is printed with the processor time it took (ours: this process; OpenSSH's:
// sftp and its ssh). Both big files are read once beforehand, so neither side pays for
// filling the page cache. Our resident memory is sampled during the big transfers.
//
// Needs the test sshd (scripts/servers/sshd.sh start DIR; source DIR/env). Run through
// bench/ssh/run.sh sftp_bench, which does that.
#include <pwd.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "sftpops/ops.h"
#include "sftpops/transfer.h"
#include "bench_env.h"
#include "sshconn/manager.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace b = quillo::base;
namespace s = quillo::sshconn;
namespace ops = quillo::sftpops;
namespace fs = std::filesystem;

using quillo::bench::CpuSeconds;
using quillo::bench::Env;
using quillo::bench::EnvOr;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Samples our resident memory between Start and Stop, over every such span: the value at
// the first Start and the highest seen.
class RssWatch {
 public:
  ~RssWatch() { Stop(); }
  void Start() {
    if (start_ == 0) start_ = peak_ = RssKb();
    stop_ = false;
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), RssKb());
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long start() const { return start_; }
  long peak() const { return peak_; }

 private:
  long start_ = 0;
  std::atomic<long> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// OpenSSH's sftp running one batch file; seconds, or -1 on failure.
double OpenSftp(const std::string& cipher, const std::string& batch) {
  std::string file = "/tmp/quillo-sftp-bench-batch-" + std::to_string(getpid());
  (void)b::WriteFileAtomic(file, batch, 0600);
  b::SpawnOptions o;
  o.argv = {"sftp", "-q", "-b", file, "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR", "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-i", Env("QUILLO_TEST_SSH_KEY"),
            "-c", cipher, "-P", Env("QUILLO_TEST_SSH_PORT"),
            Env("QUILLO_TEST_SSH_USER") + "@" + Env("QUILLO_TEST_SSH_HOST")};
  auto start = Clock::now();
  auto r = b::RunProcess(b::Context::Background(), o);
  double t = Seconds(Clock::now() - start);
  fs::remove(file);
  if (!r || r->exit.code != 0) return -1;
  return t;
}

struct Outcome {
  std::string end;
  ops::Hooks hooks() {
    ops::Hooks h;
    h.Done = [this](const std::string&, std::int64_t n) { end = "done " + std::to_string(n); };
    h.Error = [this](const std::string&, const b::Error& e) { end = "error " + e.message(); };
    return h;
  }
};

template <typename F>
double Timed(F&& f) {
  auto start = Clock::now();
  f();
  return Seconds(Clock::now() - start);
}

// Wall and processor seconds of one run.
struct Run {
  double wall = 0;
  double cpu = 0;
};

template <typename F>
Run Measured(int who, F&& f) {
  double cpu = CpuSeconds(who);
  double wall = Timed(f);
  return Run{wall, CpuSeconds(who) - cpu};
}

void Row(const char* what, double ours, double theirs, double mb) {
  std::printf("%-34s quillo %7.2f s", what, ours);
  if (mb > 0) std::printf(" (%7.1f MB/s)", ours > 0 ? mb / ours : 0);
  std::printf("   openssh %7.2f s", theirs);
  if (mb > 0) std::printf(" (%7.1f MB/s)", theirs > 0 ? mb / theirs : 0);
  if (ours > 0 && theirs > 0) std::printf("   ratio %.2f", theirs / ours);
  std::printf("\n");
}

}  // namespace

int main() {
  if (Env("QUILLO_TEST_SSH_HOST").empty()) {
    std::fprintf(stderr, "start the test sshd first (bench/ssh/run.sh sftp_bench does)\n");
    return 2;
  }
  const std::size_t mb = std::stoul(EnvOr("QUILLO_BENCH_MB", "1024"));
  const int files = std::stoi(EnvOr("QUILLO_BENCH_FILES", "10000"));
  const std::string work = "/tmp/quillo-sftp-bench-" + std::to_string(getpid());
  const passwd* pw = getpwnam(Env("QUILLO_TEST_SSH_USER").c_str());
  if (pw == nullptr) return 2;
  auto own = [&](const std::string& p) { (void)::lchown(p.c_str(), pw->pw_uid, pw->pw_gid); };
  fs::create_directories(work + "/remote/small");
  fs::create_directories(work + "/remote/listing");
  fs::create_directories(work + "/remote/up-ours");
  fs::create_directories(work + "/remote/up-theirs");
  fs::create_directories(work + "/local");
  for (const char* d : {"", "/remote", "/remote/small", "/remote/listing", "/remote/up-ours", "/remote/up-theirs"}) {
    own(work + d);
  }
  fs::permissions(work, fs::perms::all);
  const std::string big = work + "/remote/big";
  { std::ofstream(big).close(); }
  fs::resize_file(big, mb << 20);
  own(big);
  std::string chunk(1024, 'q');
  for (int i = 0; i < files; ++i) {
    std::string p = work + "/remote/small/f" + std::to_string(i);
    std::ofstream(p) << chunk;
    own(p);
  }
  for (int i = 0; i < 10000; ++i) {
    std::string p = work + "/remote/listing/e" + std::to_string(i);
    if (i < 1000) {
      fs::create_symlink("e" + std::to_string(5000 + i), p);
    } else {
      std::ofstream(p) << "x";
    }
    own(p);
  }

  std::string home = work + "/home";
  setenv("HOME", home.c_str(), 1);
  s::SessionManager m;
  m.ConfigureHostKeys(home + "/known_hosts", "tofu");
  auto session = m.PrepareSession(quillo::bench::KeySpec(), 80, 24, nullptr);
  if (!session || !m.Dial((*session)->id())) {
    std::fprintf(stderr, "dial failed\n");
    return 1;
  }
  auto client = (*session)->SFTP();
  if (!client) {
    std::fprintf(stderr, "sftp failed: %s\n", client.error().message().c_str());
    return 1;
  }
  const std::string cipher = quillo::bench::LoggedCipher("client->server");
  s::SftpLimits lim = (*client)->limits();
  std::printf("cipher: %s (both clients); our requests: %zu in flight of %zu KiB read, %zu KiB write\n",
              cipher.c_str(), lim.requests, lim.read_size / 1024, lim.write_size / 1024);

  const auto ctx = b::Context::Background();
  const double size_mb = static_cast<double>(mb << 20) / 1e6;
  const int rounds = std::max(1, std::stoi(EnvOr("QUILLO_BENCH_ROUNDS", "3")));
  std::string local_big = work + "/local/big";
  { std::ofstream(local_big).close(); }
  fs::resize_file(local_big, mb << 20);
  // Reading a sparse file's holes fills the page cache with zeros; the first reader would
  // pay for it alone, so both files are read once before anything is timed.
  for (const std::string& f : {big, local_big}) {
    std::ifstream in(f, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
    }
  }
  const std::string uploaded = work + "/remote/uploaded";
  Outcome down, up;
  RssWatch down_rss, up_rss;
  struct Pair {
    Run ours, theirs;
  };
  std::vector<Pair> downs, ups;
  for (int i = 0; i < rounds; ++i) {
    auto ours_down = [&] {
      down_rss.Start();
      Run r = Measured(RUSAGE_SELF, [&] { ops::DownloadFile(ctx, **client, big, "/dev/null", "b", down.hooks()); });
      down_rss.Stop();
      return r;
    };
    // OpenSSH's run, its wall time -1 when it failed.
    auto theirs = [&](const std::string& batch) {
      double t = 0;
      Run r = Measured(RUSAGE_CHILDREN, [&] { t = OpenSftp(cipher, batch); });
      if (t < 0) r.wall = -1;
      return r;
    };
    auto theirs_down = [&] { return theirs("get " + big + " /dev/null\n"); };
    auto ours_up = [&] {
      up_rss.Start();
      Run r = Measured(RUSAGE_SELF, [&] { ops::UploadFile(ctx, **client, local_big, uploaded, "b", up.hooks()); });
      up_rss.Stop();
      return r;
    };
    auto theirs_up = [&] { return theirs("put " + local_big + " " + uploaded + "\n"); };
    Pair d, u;
    if (i % 2 == 0) {
      d.ours = ours_down();
      d.theirs = theirs_down();
      u.ours = ours_up();
      u.theirs = theirs_up();
    } else {
      d.theirs = theirs_down();
      d.ours = ours_down();
      u.theirs = theirs_up();
      u.ours = ours_up();
    }
    downs.push_back(d);
    ups.push_back(u);
  }
  fs::remove(local_big);

  Outcome tree_down, tree_up;
  double ours_tree_down =
      Timed([&] { ops::DownloadTree(ctx, **client, work + "/remote/small", work + "/local/ours", "t", tree_down.hooks()); });
  fs::create_directories(work + "/local/theirs");
  double theirs_tree_down = OpenSftp(cipher, "get -r " + work + "/remote/small " + work + "/local/theirs/small\n");
  double ours_tree_up = Timed(
      [&] { ops::UploadTree(ctx, **client, work + "/local/ours/small", work + "/remote/up-ours", "t", tree_up.hooks()); });
  double theirs_tree_up =
      OpenSftp(cipher, "put -r " + work + "/local/theirs/small " + work + "/remote/up-theirs/small\n");

  std::size_t listed = 0;
  double ours_list = Timed([&] {
    auto l = ops::ListSorted(**client, work + "/remote/listing");
    listed = l ? l->size() : 0;
  });
  double theirs_list = OpenSftp(cipher, "ls -l " + work + "/remote/listing\n");

  std::printf("%zu MB file (sparse), %d files of 1 KiB:\n", mb, files);
  auto pairs = [&](const char* what, const std::vector<Pair>& all) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      std::string name = std::string(what) + " #" + std::to_string(i + 1);
      Row(name.c_str(), all[i].ours.wall, all[i].theirs.wall, size_mb);
      std::printf("%-34s   cpu quillo %5.2f s, openssh %5.2f s\n", "", all[i].ours.cpu, all[i].theirs.cpu);
    }
  };
  pairs("download (get)", downs);
  pairs("upload (put)", ups);
  Row("tree download (get -r)", ours_tree_down, theirs_tree_down, 0);
  Row("tree upload (put -r)", ours_tree_up, theirs_tree_up, 0);
  Row("listing 10000 (1000 links)", ours_list, theirs_list, 0);
  std::printf("ends: %s / %s / %s / %s; listed %zu\n", down.end.c_str(), up.end.c_str(), tree_down.end.c_str(),
              tree_up.end.c_str(), listed);
  std::printf("resident memory: download %ld -> peak %ld KiB, upload %ld -> peak %ld KiB\n", down_rss.start(),
              down_rss.peak(), up_rss.start(), up_rss.peak());
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
