// The artifacts store: one folder per agent harness ("run-*" in the library's home, mode
// 0700) holding tool output too long to hand to the model in full. Files are named
// "KIND-N-R.txt": one counter shared by all kinds (the first file is 1) and 16 random hex
// digits, mode 0644. The program writes them for the model while a sandboxed shell runs
// beside it, so nothing that shell can do may redirect a write: the folder lies outside what
// the sandbox lets it write (the sandbox keeps it read-only), the names cannot be guessed,
// and every file is made new (O_EXCL, no link followed) from the folder's open descriptor, so
// a renamed or swapped folder path changes nothing. Nothing but Cleanup deletes them.
//
// Thread safety: Save and Create may be called from any thread at once (the counter gives
// each call its own file); Cleanup only when no tool uses the store any more.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace harness::tools {

// The most one artifacts file holds: a command's output past it is cut, and the answer says so.
inline constexpr std::uint64_t kArtifactMaxBytes = 64ull << 20;

// One artifacts file being written piece by piece. Move-only; closes on destruction.
class ArtifactFile {
 public:
  ArtifactFile(int fd, int dir, std::string name, std::string path)
      : fd_(fd), dir_(dir), name_(std::move(name)), path_(std::move(path)) {}
  ArtifactFile(ArtifactFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)),
        dir_(o.dir_),
        name_(std::move(o.name_)),
        path_(std::move(o.path_)),
        written_(o.written_),
        cut_(o.cut_) {}
  ArtifactFile& operator=(ArtifactFile&&) = delete;
  ~ArtifactFile();

  // Writes what fits under kArtifactMaxBytes; the rest is dropped and cut() turns true.
  quillo::base::Status Write(std::string_view data);
  bool cut() const { return cut_; }
  // " (cut at 64 MiB)" once cut, else empty: for the answer's "saved to" line.
  std::string CutNote() const;
  // Deletes the file (output that turned out not to be wanted).
  void Discard();
  const std::string& path() const { return path_; }

 private:
  int fd_;
  int dir_;  // the store's folder, which outlives its files
  std::string name_;
  std::string path_;
  std::uint64_t written_ = 0;
  bool cut_ = false;
};

class Artifacts {
 public:
  // A store over an existing folder; an empty `dir` (or one that cannot be opened) is a
  // missing store.
  explicit Artifacts(std::string dir);
  ~Artifacts();
  Artifacts(const Artifacts&) = delete;
  Artifacts& operator=(const Artifacts&) = delete;

  // Writes `text` (its first kArtifactMaxBytes) to the next "KIND-N-R.txt" and gives its full path.
  quillo::base::Result<std::string> Save(std::string_view kind, std::string_view text);
  // Makes the next "KIND-N-R.txt" for writing.
  quillo::base::Result<ArtifactFile> Create(std::string_view kind);
  // Removes the folder and everything in it; errors are ignored.
  void Cleanup();
  const std::string& Dir() const { return dir_; }

 private:
  const std::string dir_;
  const int fd_;  // the folder, opened once: every file is made from it
  std::atomic<std::uint64_t> seq_{0};
};

// Makes a new store, "run-*" with a random name, in the folder `base` (made with mode 0700
// when missing).
quillo::base::Result<std::shared_ptr<Artifacts>> NewArtifacts(const std::string& base);

// Save on a store that may be absent ("artifacts store unavailable").
quillo::base::Result<std::string> SaveArtifact(Artifacts* store, std::string_view kind, std::string_view text);

}  // namespace harness::tools
