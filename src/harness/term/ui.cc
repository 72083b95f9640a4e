/*
 * Interleaves reasoning, answer text and events on one output stream by tracking the state of the
 * current line. active_ marks a running reasoning block, md_open_ an answer line not yet ended,
 * and pending_ counts answer line feeds not yet printed. Answer text and printed events first fold
 * open reasoning, and an event also ends the open answer line, so pieces do not run into each
 * other. The Locked methods expect mu_ to be held; the public ones take it.
 */
#include "harness/term/ui.h"

#include <string>

#include "base/files.h"

namespace harness::term {

namespace qb = quillo::base;
using qb::MutexLock;

namespace {

// An empty result means the kind has no label, which OnEvent uses to drop it.
std::string_view Label(std::string_view kind) {
  if (kind == "goal") return "[goal]";
  if (kind == "tool") return "[tool]";
  if (kind == "phase") return "[flow]";
  if (kind == "todos") return "[todo]";
  if (kind == "notice") return "[info]";
  if (kind == "result") return "[->]  ";
  return {};
}

}  // namespace

void StdoutUI::Reasoning(std::string_view text) {
  MutexLock lock(&mu_);
  if (!active_) {
    active_ = true;
    start_ = std::chrono::steady_clock::now();
    // The status line erases the line it stands on and the summary takes a line of its
    // own: an answer line still open is ended first.
    if (md_open_) {
      std::fputc('\n', w_);
      md_open_ = false;
      pending_ = 0;
    }
  }
  chars_ += qb::CodePointCount(text);
  if (!tty_) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
  // There is no line feed at the end: each call returns to column one, erases the line and redraws
  // the status in place.
  std::fprintf(w_, "\r\33[2K\33[2m💭 思考中… %llds · %zu 字\33[0m", static_cast<long long>(secs), chars_);
  std::fflush(w_);
}

void StdoutUI::FoldLocked() {
  if (!active_) return;
  active_ = false;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
  std::string summary = "💭 已深度思考 " + std::to_string(secs) + "s，" + std::to_string(chars_) + " 字";
  if (tty_) {
    std::fprintf(w_, "\r\33[2K\33[2m%s\33[0m\n", summary.c_str());
  } else {
    std::fprintf(w_, "%s\n", summary.c_str());
  }
  std::fflush(w_);
}

void StdoutUI::Fold() {
  MutexLock lock(&mu_);
  FoldLocked();
}

void StdoutUI::Content(std::string_view text) {
  MutexLock lock(&mu_);
  FoldLocked();
  md_open_ = true;
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  if (end > 0) {
    // After "a\n\n" only "a" is out and pending_ is 2; a following "b" first prints the two line
    // feeds, then itself.
    for (; pending_ > 0; --pending_) std::fputc('\n', w_);
    std::fwrite(text.data(), 1, end, w_);
    std::fflush(w_);
  }
  pending_ += static_cast<int>(text.size() - end);
}

void StdoutUI::PrintEventLocked(std::string_view kind, std::string_view text) {
  FoldLocked();
  // Held-back line feeds are dropped: one line feed ends the answer, however many it had at its
  // end.
  pending_ = 0;
  if (md_open_) {
    std::fputc('\n', w_);
    md_open_ = false;
  }
  std::string line = std::string(Label(kind)) + " " + std::string(text);
  if (tty_) {
    std::fprintf(w_, "\33[2m%s\33[0m\n", line.c_str());
  } else {
    std::fprintf(w_, "%s\n", line.c_str());
  }
  std::fflush(w_);
}

void StdoutUI::PrintEvent(std::string_view kind, std::string_view text) {
  MutexLock lock(&mu_);
  PrintEventLocked(kind, text);
}

void StdoutUI::OnEvent(std::string_view kind, std::string_view text) {
  MutexLock lock(&mu_);
  if (kind == "done") {
    FoldLocked();
    pending_ = 0;
    if (md_open_) {
      std::fputc('\n', w_);
      md_open_ = false;
    }
    std::fflush(w_);
    return;
  }
  if (!Label(kind).empty()) PrintEventLocked(kind, text);
}

bool StdoutUI::AnswerOpen() const {
  MutexLock lock(&mu_);
  return md_open_;
}

// The callbacks capture this object by pointer, so it must live as long as root can still call
// them.
void StdoutUI::Wire(agent::Agent& root) {
  root.SetStreamHooks([this](std::string_view t) { Content(t); }, [this](std::string_view t) { Reasoning(t); });
  root.SetOnEvent([this](std::string_view kind, std::string_view text) { OnEvent(kind, text); });
}

}  // namespace harness::term
