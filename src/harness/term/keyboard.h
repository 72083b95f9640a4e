// The console's one reader of the keyboard. The line editor reads standard input through
// Read; an approval or a question, from any thread, takes the terminal through a Prompt.
// A prompt raised while the editor waits for a key parks the editor: the terminal goes back
// to its normal line mode, the prompt is printed on a line of its own and reads its answer,
// then the editor gets its mode back and redraws its half-typed line. Keys typed before a
// prompt was printed are kept for the editor, so a chat line never answers a prompt and an
// answer never becomes a chat line.
//
// Thread safety: Read is called by one thread (the console loop); Take, Interrupt and Close
// from any thread. One prompt holds the terminal at a time; others wait their turn.
#pragma once

#include <termios.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace harness::term {

class Keyboard {
 public:
  // Standard input and output of the process; made on first use, which must come before
  // the line editor changes the terminal's mode.
  static Keyboard& Stdin();

  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // The editor's side. Begin/EndLine bracket the reading of one line; Read waits for input
  // like read(2) on standard input (keys kept from before a prompt first). A prompt that
  // comes while the editor is inside a line parks it; `redraw` runs on the editor's thread
  // once the prompt has given the terminal back.
  void BeginLine() EXCLUDES(mu_);
  void EndLine() EXCLUDES(mu_);
  long Read(char* buf, std::size_t n, const std::function<void()>& redraw) EXCLUDES(mu_);

  class Prompt {
   public:
    Prompt(Prompt&& other) noexcept : kb_(other.kb_) { other.kb_ = nullptr; }
    Prompt(const Prompt&) = delete;
    Prompt& operator=(const Prompt&) = delete;
    Prompt& operator=(Prompt&&) = delete;
    ~Prompt();
    // Prints `text` and reads one line in the terminal's line mode (without its line feed);
    // nullopt when input ended before any character, on Ctrl+C, or once the console closes.
    std::optional<std::string> Ask(std::string_view text);

   private:
    friend class Keyboard;
    explicit Prompt(Keyboard* kb) : kb_(kb) {}
    Keyboard* kb_;
  };
  // Waits until no other prompt holds the terminal and the editor is parked or not reading.
  Prompt Take() EXCLUDES(mu_);

  // Ctrl+C: the open prompt ends unanswered. False when no prompt was open.
  bool Interrupt() EXCLUDES(mu_);
  // The console is closing: open and later prompts end unanswered, and the terminal gets
  // back the mode it had when the program started.
  void Close() EXCLUDES(mu_);

 private:
  Keyboard();
  // Keys already typed: taken for the editor before the answer is read.
  void KeepTypeAhead() EXCLUDES(mu_);
  std::optional<std::string> ReadAnswer() EXCLUDES(mu_);
  void Release() EXCLUDES(mu_);

  const bool tty_;
  termios normal_{};  // the mode at start, the line mode prompts read in
  int editor_wake_[2] = {-1, -1};
  int prompt_wake_[2] = {-1, -1};

  quillo::base::Mutex mu_;
  quillo::base::CondVar cv_;
  bool in_line_ GUARDED_BY(mu_) = false;  // the editor is reading a line
  bool parked_ GUARDED_BY(mu_) = false;   // ... and has stepped aside for a prompt
  bool held_ GUARDED_BY(mu_) = false;     // a prompt holds the terminal
  bool interrupted_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::string type_ahead_ GUARDED_BY(mu_);
};

}  // namespace harness::term
