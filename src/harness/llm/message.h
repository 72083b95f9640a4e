// The chat vocabulary: messages, content parts and tool calls, with their wire form, plus
// the short display helpers (CompactArgs, FirstLine, IsTTY) the whole library uses.
//
// Plain values, copied freely between threads; nothing here is shared or locked.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace harness::llm {

struct ImageUrl {
  std::string url{};
};

// One content part: "text" or "image_url".
struct Part {
  std::string type{};
  std::string text{};
  std::optional<ImageUrl> image_url{};
};

struct FunctionCall {
  std::string name{};
  std::string arguments{};  // JSON text exactly as received; never parsed here
};

struct ToolCall {
  std::string id{};
  std::string type{};
  FunctionCall function{};

  const std::string& Name() const { return function.name; }
  const std::string& Arguments() const { return function.arguments; }
};

struct Message {
  std::string role{};
  std::string content{};
  std::vector<Part> content_parts{};  // replaces content on the wire when not empty
  std::string reasoning{};            // kept in history and files, never sent
  std::vector<ToolCall> tool_calls{};
  std::string tool_call_id{};
  std::string name{};
  std::string finish_reason{};  // as the endpoint reported it; never serialised

  // content, or "<role parts=N>" when it is empty.
  std::string String() const;
};

Part TextPart(std::string text);
// An "image_url" part holding a data address: "data:" + mime + ";base64," + data.
Part ImagePart(std::string_view mime, std::string_view base64_data);

// A copy of `v` whose object keys, at every depth, are in ascending byte order (the form
// of a generic JSON map).
quillo::base::Json SortedKeys(const quillo::base::Json& v);

quillo::base::Json PartJson(const Part& p);
quillo::base::Json ToolCallJson(const ToolCall& c);
quillo::base::Result<Part> ReadPart(const quillo::base::Json& j);
quillo::base::Result<ToolCall> ReadToolCall(const quillo::base::Json& j);

// The wire form of a message (keys in field order; with content parts the object's keys,
// nested ones included, come out sorted and "content" holds the parts).
quillo::base::Json WireJson(const Message& m);
quillo::base::Result<std::string> MarshalJson(const Message& m);

// Reads a message object of a whole reply: "role", "content" (a string or null),
// "tool_calls", "tool_call_id", "name"; nothing else.
quillo::base::Result<Message> ReadWireMessage(const quillo::base::Json& j);

// One-line preview of tool arguments: trimmed, cut to `limit` code points plus "...".
std::string CompactArgs(std::string_view text, std::size_t limit);
// The first non-blank trimmed line, cut to `limit` code points plus "…"; limit <= 0 never
// cuts.
std::string FirstLine(std::string_view text, long limit);
// True when the stream is an interactive terminal.
bool IsTTY(std::FILE* f);

}  // namespace harness::llm
