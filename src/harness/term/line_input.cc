#include "harness/term/line_input.h"

#include <histedit.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "base/files.h"
#include "harness/config/settings.h"
#include "harness/term/keyboard.h"

namespace harness::term {

namespace {

constexpr std::size_t kReadChunk = 64 << 10;
constexpr int kHistorySize = 1000;

const char* Prompt(EditLine*) { return "> "; }

// The editor's keys come through the keyboard, which parks the editor while a prompt
// holds the terminal and has it redraw its line afterwards.
int GetChar(EditLine* el, wchar_t* out) {
  auto redraw = [el] { el_set(el, EL_REFRESH); };
  std::mbstate_t state{};
  for (;;) {
    char c;
    long got = Keyboard::Stdin().Read(&c, 1, redraw);
    if (got <= 0) return got == 0 ? 0 : -1;
    std::size_t r = std::mbrtowc(out, &c, 1, &state);
    if (r == static_cast<std::size_t>(-2)) continue;  // more bytes of this character follow
    if (r == static_cast<std::size_t>(-1)) {          // not a character: dropped, as the editor does
      state = {};
      continue;
    }
    if (r == 0) *out = 0;
    return 1;
  }
}

}  // namespace

LineInput::LineInput(bool interactive) {
  if (!interactive) return;
  el_ = el_init("quillo-agent", stdin, stdout, stderr);
  if (el_ == nullptr) return;
  hist_ = history_init();
  HistEvent ev;
  history(hist_, &ev, H_SETSIZE, kHistorySize);
  history(hist_, &ev, H_SETUNIQUE, 1);
  // On a fresh install nothing has made the home yet, and history could never be saved.
  (void)quillo::base::MakeDirs(config::Home(), 0700);
  history_path_ = config::Home() + "/console_history";
  history(hist_, &ev, H_LOAD, history_path_.c_str());
  el_set(el_, EL_GETCFN, &GetChar);
  el_set(el_, EL_EDITOR, "emacs");
  el_set(el_, EL_PROMPT, &Prompt);
  el_set(el_, EL_HIST, history, hist_);
}

LineInput::~LineInput() {
  if (hist_ != nullptr) history_end(hist_);
  if (el_ != nullptr) el_end(el_);
}

std::optional<std::string> LineInput::Read() {
  Keyboard& kb = Keyboard::Stdin();
  kb.BeginLine();
  if (el_ == nullptr) {
    std::fputs("\n> ", stdout);
    std::fflush(stdout);
    std::optional<std::string> line = ReadPlain();
    kb.EndLine();
    return line;
  }
  std::fputs("\n", stdout);
  std::fflush(stdout);
  int count = 0;
  const char* line = el_gets(el_, &count);
  kb.EndLine();
  if (line == nullptr || count <= 0) return std::nullopt;
  std::string text(line, static_cast<std::size_t>(count));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.find_first_not_of(" \t") != std::string::npos) {
    HistEvent ev;
    history(hist_, &ev, H_ENTER, text.c_str());
    // The history file holds typed commands: keep it private.
    if (history(hist_, &ev, H_SAVE, history_path_.c_str()) >= 0) ::chmod(history_path_.c_str(), 0600);
  }
  return text;
}

std::optional<std::string> LineInput::ReadPlain() {
  for (;;) {
    if (std::size_t nl = buf_.find('\n'); nl != std::string::npos) {
      if (nl > kMaxLineBytes) return std::nullopt;
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (buf_.size() > kMaxLineBytes) return std::nullopt;
    if (eof_) {
      if (buf_.empty()) return std::nullopt;
      std::string line = std::move(buf_);
      buf_.clear();
      return line;
    }
    char chunk[kReadChunk];
    long n = Keyboard::Stdin().Read(chunk, sizeof chunk, [] {
      std::fputs("> ", stdout);
      std::fflush(stdout);
    });
    if (n <= 0) {
      eof_ = true;
      if (n < 0) buf_.clear();
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace harness::term
