// One event of a streamed completion, read into the few fields the client uses.
//
// ReadChunk first tries a single-pass scanner that handles the shape endpoints send for
// nearly every event (choices[0].delta text pieces, tool-call fragments, a finish reason,
// "usage": null) without building a JSON tree or copying the line. Anything it is not sure
// of (an error object, a usage record, keys in another letter case or repeated, lone
// surrogates, invalid UTF-8, numbers with fractions, bad syntax) goes to DecodeChunk, the
// full decode, which defines the result. Both leave `out` in the same state for any input.
//
// Thread safety: free functions; a StreamChunk belongs to one stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/llm/usage.h"

namespace harness::llm {

struct ChunkFragment {
  bool has_index = false;  // false when "index" was not a whole number (the fragment is not merged)
  std::int64_t index = 0;
  std::string id{};
  std::string name{};
  std::string arguments{};

  bool operator==(const ChunkFragment&) const = default;
};

struct StreamChunk {
  bool object = false;               // the data was a JSON object
  std::optional<Usage> usage{};      // a readable usage record
  std::optional<std::string> error{};  // the message of an "error" chunk without choices
  bool has_choice = false;           // the first choice was an object
  std::string finish_reason{};
  bool has_delta = false;            // the first choice had a "delta" object
  std::string reasoning_content{};
  std::string reasoning{};
  std::string content{};
  std::vector<ChunkFragment> fragments{};

  // Empties every field; the strings keep their storage for the next event.
  void Reset();
  bool operator==(const StreamChunk&) const = default;
};

// Fills `out` from one event's data: the fast scan when it applies, else the full decode.
void ReadChunk(std::string_view data, StreamChunk& out);
// The fast scan alone: false (and `out` unspecified) when the data needs the full decode.
bool ScanChunk(std::string_view data, StreamChunk& out);
// The full decode through the JSON tree.
void DecodeChunk(std::string_view data, StreamChunk& out);

}  // namespace harness::llm
