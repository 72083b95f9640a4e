// Line splitting with a cap on the length of one line.
//
// Thread safety: a LineSplitter belongs to one reader.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quillo::base {

// Splits a byte stream into lines (on '\n', a trailing '\r' removed), for readers that do
// their own reading. A line longer than max_line is cut to it (`cut` is true) and the rest
// of that line is dropped, so one line never holds more than max_line bytes.
class LineSplitter {
 public:
  using OnLine = std::function<void(std::string_view line, bool cut)>;
  LineSplitter(std::size_t max_line, OnLine on_line) : max_line_(max_line), on_line_(std::move(on_line)) {}
  void Feed(std::string_view chunk);
  // End of the stream: a last piece without '\n' counts as a line.
  void Finish();

 private:
  void Emit();
  std::size_t max_line_;
  OnLine on_line_;
  std::string line_;
  bool cut_ = false;
};

}  // namespace quillo::base
