/*
 * Shares standard input between one line editor and prompts raised on other threads. Flags under
 * mu_ say who owns the terminal, cv_ announces changes to them, and two pipes wake a thread
 * blocked in poll, which a condition variable cannot reach. Take sets held_, pokes the editor and
 * waits until it parks inside Read or leaves its line. Ask then moves type-ahead aside and reads
 * the answer, and destroying the Prompt clears held_, which lets the editor or the next prompt go
 * on.
 */
#include "harness/term/keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "harness/term/line_input.h"

namespace harness::term {

namespace qb = quillo::base;
using qb::MutexLock;

namespace {

void Poke(int fd) {
  char c = 1;
  (void)!::write(fd, &c, 1);
}

void Drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Waits until standard input or `wake` can be read; true for standard input.
bool WaitInput(int wake) {
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // the read reports the failure
    if (fds[1].revents & POLLIN) Drain(wake);
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) return false;
  }
}

}  // namespace

Keyboard& Keyboard::Stdin() {
  static Keyboard* kb = new Keyboard();  // lives until the process ends; threads may still use it
  return *kb;
}

Keyboard::Keyboard() : tty_(::isatty(0) == 1) {
  if (tty_) (void)::tcgetattr(0, &normal_);
  (void)::pipe2(editor_wake_, O_CLOEXEC | O_NONBLOCK);
  (void)::pipe2(prompt_wake_, O_CLOEXEC | O_NONBLOCK);
}

void Keyboard::BeginLine() {
  MutexLock lock(&mu_);
  in_line_ = true;
}

void Keyboard::EndLine() {
  MutexLock lock(&mu_);
  in_line_ = false;
  cv_.SignalAll();
}

long Keyboard::Read(char* buf, std::size_t n, const std::function<void()>& redraw) {
  for (;;) {
    {
      MutexLock lock(&mu_);
      if (held_) {
        // Step aside: the prompt reads in the terminal's line mode, below the editor's line.
        termios editor{};
        if (tty_) {
          (void)::tcgetattr(0, &editor);
          (void)::tcsetattr(0, TCSANOW, &normal_);
        }
        Print("\n");
        parked_ = true;
        cv_.SignalAll();
        cv_.Wait(&mu_, [this] {
          mu_.AssertHeld();
          return !held_;
        });
        parked_ = false;
        // Close has already put the normal mode back, so restoring the editor's mode after it
        // would leave the terminal in the wrong one.
        if (tty_ && !closed_) (void)::tcsetattr(0, TCSANOW, &editor);
        lock.Unlock();
        redraw();
        continue;
      }
      // Kept keys go out before new input, in typing order: with "abc" kept and n = 1, three calls
      // return a, b and c.
      if (!type_ahead_.empty()) {
        std::size_t k = std::min(n, type_ahead_.size());
        type_ahead_.copy(buf, k);
        type_ahead_.erase(0, k);
        return static_cast<long>(k);
      }
    }
    if (!WaitInput(editor_wake_[0])) continue;
    {
      // A prompt that came meanwhile goes first; the key stays for the editor.
      MutexLock lock(&mu_);
      // WaitInput drains the wake byte even when it reports input, so held_ and not the pipe must
      // decide here.
      if (held_) continue;
    }
    ssize_t got = ::read(0, buf, n);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

Keyboard::Prompt Keyboard::Take() {
  MutexLock lock(&mu_);
  cv_.Wait(&mu_, [this] {
    mu_.AssertHeld();
    return !held_ || closed_;
  });
  if (closed_) return Prompt(nullptr);
  held_ = true;
  // A flag left from an earlier prompt would end this one at once, and a leftover byte would wake
  // it for nothing.
  interrupted_ = false;
  Drain(prompt_wake_[0]);
  if (in_line_) Poke(editor_wake_[1]);
  // If Close ends this wait, the Prompt still holds the terminal: its Ask gives nullopt and its
  // destructor clears held_.
  cv_.Wait(&mu_, [this] {
    mu_.AssertHeld();
    return parked_ || !in_line_ || closed_;
  });
  return Prompt(this);
}

void Keyboard::Release() {
  MutexLock lock(&mu_);
  held_ = false;
  cv_.SignalAll();
}

Keyboard::Prompt::~Prompt() {
  if (kb_ != nullptr) kb_->Release();
}

std::optional<std::string> Keyboard::Prompt::Ask(std::string_view text) {
  if (kb_ == nullptr) return std::nullopt;
  {
    MutexLock lock(&kb_->mu_);
    if (kb_->closed_ || kb_->interrupted_) return std::nullopt;
  }
  Print(text);
  kb_->KeepTypeAhead();
  return kb_->ReadAnswer();
}

void Keyboard::KeepTypeAhead() {
  if (!tty_) return;
  // Without line mode, even a half-typed line can be read at once.
  termios now{};
  (void)::tcgetattr(0, &now);
  termios raw = now;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  // With VMIN and VTIME both 0, read returns 0 at once when nothing is typed, which ends the loop
  // below.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  (void)::tcsetattr(0, TCSANOW, &raw);
  std::string kept;
  char buf[4096];
  for (ssize_t got; (got = ::read(0, buf, sizeof buf)) > 0 && kept.size() < kMaxLineBytes;) {
    kept.append(buf, static_cast<std::size_t>(got));
  }
  (void)::tcsetattr(0, TCSANOW, &now);
  MutexLock lock(&mu_);
  type_ahead_ += kept;
}

std::optional<std::string> Keyboard::ReadAnswer() {
  std::string line;
  // Tells an empty line from end of input: Enter alone returns "", end of input before any byte
  // returns nullopt, and after "ye" it returns "ye".
  bool any = false;
  for (;;) {
    if (!WaitInput(prompt_wake_[0])) {
      MutexLock lock(&mu_);
      if (interrupted_ || closed_) {
        lock.Unlock();
        Print("\n");
        return std::nullopt;
      }
      continue;
    }
    // Byte by byte, so nothing past the answer's line feed is taken.
    char c;
    ssize_t got = ::read(0, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    any = true;
    if (c == '\n') break;
    // Bytes over the limit are read but dropped, so the rest of an overlong answer does not reach
    // the editor.
    if (line.size() < kMaxLineBytes) line.push_back(c);
  }
  if (!any) return std::nullopt;
  return line;
}

bool Keyboard::Interrupt() {
  MutexLock lock(&mu_);
  if (!held_) return false;
  interrupted_ = true;
  Poke(prompt_wake_[1]);
  return true;
}

void Keyboard::Close() {
  MutexLock lock(&mu_);
  closed_ = true;
  Poke(prompt_wake_[1]);
  cv_.SignalAll();
  if (tty_) (void)::tcsetattr(0, TCSANOW, &normal_);
}

}  // namespace harness::term
