// Tool calls that a model wrote into its text instead of the structured "tool_calls":
// DSML markup and "<tool_call" tags are found, turned into ordinary calls and removed from
// the text. DisplayFilter hides the same markup, and any beginning of it, while a reply
// streams.
//
// The patterns are RE2 (linear time) compiled once. Free functions have no state but
// their arguments; the "call_fallback_%d" counter is process-wide and atomic. A
// DisplayFilter belongs to one stream on one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/llm/message.h"

namespace harness::llm {

// "｜｜DSML｜｜" (two U+FF5C, "DSML", two U+FF5C).
inline constexpr std::string_view kDsmlMarker = "\xEF\xBD\x9C\xEF\xBD\x9C" "DSML" "\xEF\xBD\x9C\xEF\xBD\x9C";

struct ExtractedCall {
  std::string name{};
  std::string arguments{};  // JSON text
};

struct Extraction {
  std::vector<ExtractedCall> calls{};
  std::string remaining{};
};

// Cleans the reply's content and reasoning and appends the adopted calls (ids
// "call_fallback_%d") after its structured ones. True when a call was added.
bool FallbackContentToolCalls(Message& reply);

Extraction ExtractDsmlCalls(std::string_view text);
Extraction ExtractToolCalls(std::string_view text);
// The visible form of a text: both extractions' remaining text, as the display shows it.
std::string VisibleText(std::string_view text);
// The text up to an unfinished tag (or without a partial opening at its end).
std::string_view HoldUnclosedTag(std::string_view text);
// From the first "{": the balanced JSON object, or empty when it never closes.
std::string_view BalancedJsonObject(std::string_view text);

// Hands on the newly visible part of a growing text. Text without markup (no "<tool_call",
// no "DSML" that bars or a "<" could make part of it), however dense with "<", costs only a
// look at the new bytes and settles as it goes. While the display is held at a marker that
// never closes, or the text ends inside a DSML block of calls, each new byte is looked at
// once unless it can end a construct the hold depends on (the tail is then read again). Tag
// markup left open for 16 KiB is settled as the text it shows, so no stretch is read again
// without bound; the cost is linear in the text whatever it holds.
class DisplayFilter {
 public:
  // `whole` is the whole text so far (each call extends the previous one). The piece stays
  // valid until the next call or until `whole` changes.
  std::string_view Delta(std::string_view whole);

 private:
  bool TryCommit(std::string_view whole, std::string_view visible_tail, bool has_markup);
  bool Release(std::string_view whole, bool has_markup);
  bool TailIsPlain(std::string_view whole);
  void SettlePlain(std::string_view whole);
  void HoldQuietly(std::string_view whole, std::string_view visible_tail, std::size_t held);
  void SwallowQuietly(std::string_view whole);
  bool FindCallObjects(std::string_view tail);
  bool ObjectByte(char c);
  bool QuietByte(std::string_view whole, std::size_t i);
  std::optional<std::string_view> QuietDelta(std::string_view whole);

  // While held quietly: what a later ">", "/>", "{" or "}" would end, read from the raw
  // text, so that each added byte is looked at once.
  struct Enders {
    bool swallow = false;      // the text ends in a DSML block of calls: only its closing counts
    bool strict = false;       // any ">", "/" or "}" ends the hold (the tail has "DSML")
    bool tag_open = false;     // a "<tool_call" since the last ">": the next ">" ends its tag
    bool tag_named = false;    // and a "name" after it
    bool self_close = false;   // a "<tool_call" since the last "/>": the next "/>" may close it
    bool self_named = false;   // and a "name" after it
    bool brace_wait = false;   // a "<tool_call>" whose object has not begun: a "{" begins it
    bool closing_live = false; // a call's span may still take in a later closing tag
    std::size_t depth = 0;     // "{" open in the call objects' text
    std::size_t close_at = 0;  // the depth the innermost unclosed call object began at (0: none)
    bool in_str = false;       // inside a JSON string of that text
    bool escaped = false;      // after a backslash in such a string
  };

  std::size_t shown_ = 0;          // visible bytes handed on
  std::size_t base_ = 0;           // raw bytes settled for good
  std::size_t settled_ = 0;        // the length of their visible form
  std::string committed_{};        // the visible form of what this call settled over markup
  std::string visible_{};          // the visible form of a tail with markup
  std::string piece_{};            // a piece that spans committed and unsettled text
  std::size_t last_try_ = 0;       // raw length at the last failed settle attempt
  std::size_t plain_to_ = 0;       // raw bytes from base_ to here hold no markup
  std::size_t next_plain_try_ = 0;  // raw length for the next settle attempt over plain text
  std::size_t markup_at_ = std::string_view::npos;  // a marker found in the unsettled text
  // Held at an unclosed marker (see HoldQuietly): raw length looked at, bytes of the tail
  // removed from its visible form, and where each kind of marker holds the visible tail.
  std::size_t quiet_to_ = 0;
  std::size_t removed_ = 0;
  std::size_t tag_hold_ = 0;
  std::size_t other_hold_ = 0;
  bool dsml_hold_ = false;
  Enders enders_{};
};

}  // namespace harness::llm
