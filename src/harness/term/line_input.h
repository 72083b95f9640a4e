// The console's prompt line: libedit with history when standard input and output are
// terminals (history kept in the library home's "console_history", mode 0600), else plain
// buffered lines of standard input of at most 4 MiB. Either reads through the keyboard
// (keyboard.h), so a prompt from another task can take the terminal meanwhile.
//
// Thread safety: one reader, used by the one task that runs the console loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct editline;
struct history;

namespace harness::term {

inline constexpr std::size_t kMaxLineBytes = 4 << 20;

class LineInput {
 public:
  // `interactive`: use libedit (the caller checked both ends are terminals).
  explicit LineInput(bool interactive);
  ~LineInput();
  LineInput(const LineInput&) = delete;
  LineInput& operator=(const LineInput&) = delete;

  // Prints "\n> " (libedit draws the "> " itself) and reads one line without its line feed;
  // nullopt at end of input, on a read error or for a line longer than kMaxLineBytes.
  std::optional<std::string> Read();

 private:
  std::optional<std::string> ReadPlain();

  ::editline* el_ = nullptr;
  ::history* hist_ = nullptr;
  std::string history_path_;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace harness::term
