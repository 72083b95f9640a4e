/*
 * Turns chat messages into the JSON sent to the endpoint and reads replies back into the same
 * structs. On the way out WireJson assembles the message from ToolCallJson and PartJson, and
 * MarshalJson prints the result. On the way in ReadWireMessage calls ReadToolCall for each entry,
 * and the first error met ends the whole read. The output relies on Json keeping keys in insertion
 * order, so the order of the assignments is the order on the wire. The display helpers at the end
 * are independent of this and only shorten text for showing.
 */
#include "harness/llm/message.h"

#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "base/format.h"

namespace harness::llm {

using quillo::base::Error;
using quillo::base::Fail;
using quillo::base::Json;
using quillo::base::JsonGet;
using quillo::base::Result;

// Recursion rebuilds each array and object, so an object inside an array is sorted too, while
// array elements keep their order. Scalars are returned as they are.
Json SortedKeys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(SortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  // Inserting in sorted order is what orders the result: {"b":1,"a":{"d":2,"c":3}} becomes
  // {"a":{"c":3,"d":2},"b":1}.
  for (const auto& k : keys) out[k] = SortedKeys(v.at(k));
  return out;
}

// Used for display; an assistant message with no text and two parts gives "<assistant parts=2>".
std::string Message::String() const {
  if (!content.empty()) return content;
  return "<" + role + " parts=" + std::to_string(content_parts.size()) + ">";
}

Part TextPart(std::string text) { return Part{.type = "text", .text = std::move(text), .image_url = {}}; }

// Neither argument is checked or encoded here, so the data must already be base64. "image/png" and
// "AAAA" give "data:image/png;base64,AAAA".
Part ImagePart(std::string_view mime, std::string_view base64_data) {
  std::string url = "data:";
  url.append(mime).append(";base64,").append(base64_data);
  return Part{.type = "image_url", .text = {}, .image_url = ImageUrl{std::move(url)}};
}

// Empty text is left out, so a text part with no text is written as {"type":"text"} alone.
Json PartJson(const Part& p) {
  Json j = Json::object();
  j["type"] = p.type;
  if (!p.text.empty()) j["text"] = p.text;
  if (p.image_url) j["image_url"] = Json{{"url", p.image_url->url}};
  return j;
}

// Unlike the optional fields of a message, these keys are written even when empty. The arguments
// go out as a JSON string, not as a nested object, so their text stays exactly as it was received.
Json ToolCallJson(const ToolCall& c) {
  Json fn = Json::object();
  fn["name"] = c.function.name;
  fn["arguments"] = c.function.arguments;
  Json j = Json::object();
  j["id"] = c.id;
  j["type"] = c.type;
  j["function"] = std::move(fn);
  return j;
}

Result<Part> ReadPart(const Json& j) {
  if (!j.is_object()) return Fail("json: content part is not an object");
  Part p;
  if (auto st = JsonGet(j, "type", p.type); !st) return Fail(st.error());
  if (auto st = JsonGet(j, "text", p.text); !st) return Fail(st.error());
  // An absent or null "image_url" leaves the optional empty; a value of another type than object
  // is an error.
  if (const Json* iu = quillo::base::JsonField(j, "image_url"); iu != nullptr && !iu->is_null()) {
    if (!iu->is_object()) return Fail("json: field \"image_url\": want object");
    ImageUrl u;
    if (auto st = JsonGet(*iu, "url", u.url); !st) return Fail(st.error());
    p.image_url = std::move(u);
  }
  return p;
}

Result<ToolCall> ReadToolCall(const Json& j) {
  if (!j.is_object()) return Fail("json: tool call is not an object");
  ToolCall c;
  if (auto st = JsonGet(j, "id", c.id); !st) return Fail(st.error());
  if (auto st = JsonGet(j, "type", c.type); !st) return Fail(st.error());
  // A call without a "function" object, or with null there, is still accepted and keeps an empty
  // name and empty arguments.
  if (const Json* fn = quillo::base::JsonField(j, "function"); fn != nullptr && !fn->is_null()) {
    if (!fn->is_object()) return Fail("json: field \"function\": want object");
    if (auto st = JsonGet(*fn, "name", c.function.name); !st) return Fail(st.error());
    if (auto st = JsonGet(*fn, "arguments", c.function.arguments); !st) return Fail(st.error());
  }
  return c;
}

// Empty fields are omitted, and neither reasoning nor finish_reason is ever written. For a plain
// message the order is role, content, tool_calls, tool_call_id, name.
Json WireJson(const Message& m) {
  Json j = Json::object();
  j["role"] = m.role;
  if (!m.content.empty()) j["content"] = m.content;
  if (!m.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& c : m.tool_calls) calls.push_back(ToolCallJson(c));
    j["tool_calls"] = std::move(calls);
  }
  if (!m.tool_call_id.empty()) j["tool_call_id"] = m.tool_call_id;
  if (!m.name.empty()) j["name"] = m.name;
  if (m.content_parts.empty()) return j;
  // With parts the message goes through a generic object: keys sorted at every depth, the
  // parts (in their own field order) as the content, the text not sent.
  Json sorted = SortedKeys(j);
  Json parts = Json::array();
  for (const auto& p : m.content_parts) parts.push_back(PartJson(p));
  // This replaces the text if there was one; if not, the key lands at the end of the object, which
  // is why a second object is built below to bring it to the front.
  sorted["content"] = std::move(parts);
  // "content" sorts first of all the keys a message can have.
  Json out = Json::object();
  out["content"] = std::move(sorted["content"]);
  // The "content" value has already been moved out, so the loop must skip that key or it would
  // overwrite the parts. A user message with a name and one part comes out as content, name, role.
  for (auto it = sorted.begin(); it != sorted.end(); ++it) {
    if (it.key() != "content") out[it.key()] = std::move(it.value());
  }
  return out;
}

Result<std::string> MarshalJson(const Message& m) { return quillo::base::JsonCompact(WireJson(m)); }

// One malformed tool call rejects the whole message. Since content_parts, reasoning and
// finish_reason are not read, they stay empty in the result.
Result<Message> ReadWireMessage(const Json& j) {
  if (!j.is_object()) return Fail("json: message is not an object");
  Message m;
  if (auto st = JsonGet(j, "role", m.role); !st) return Fail(st.error());
  if (auto st = JsonGet(j, "content", m.content); !st) return Fail(st.error());
  if (const Json* calls = quillo::base::JsonField(j, "tool_calls"); calls != nullptr && !calls->is_null()) {
    if (!calls->is_array()) return Fail("json: field \"tool_calls\": want array");
    for (const auto& c : *calls) {
      auto call = ReadToolCall(c);
      if (!call) return Fail(call.error());
      m.tool_calls.push_back(std::move(*call));
    }
  }
  if (auto st = JsonGet(j, "tool_call_id", m.tool_call_id); !st) return Fail(st.error());
  if (auto st = JsonGet(j, "name", m.name); !st) return Fail(st.error());
  return m;
}

// The limit applies to the trimmed text and does not include the dots, so the result can be three
// characters longer: "  abcdef " with limit 4 gives "abcd...".
std::string CompactArgs(std::string_view text, std::size_t limit) {
  std::string_view t = quillo::base::TrimSpace(text);
  if (quillo::base::CodePointCount(t) <= limit) return std::string(t);
  std::string out(quillo::base::CutCodePoints(t, limit));
  out += "...";
  return out;
}

std::string FirstLine(std::string_view text, long limit) {
  std::string_view line;
  while (true) {
    std::size_t nl = text.find('\n');
    // On the last line nl is npos, and substr then takes all that remains.
    std::string_view piece = quillo::base::TrimSpace(text.substr(0, nl));
    if (!piece.empty()) {
      line = piece;
      break;
    }
    if (nl == std::string_view::npos) return "";
    text.remove_prefix(nl + 1);
  }
  // Testing for limit <= 0 first keeps a limit of 0 from reducing the line to a bare ellipsis.
  // With limit 5, "\n  hello world\nx" gives "hello…".
  if (limit <= 0 || quillo::base::CodePointCount(line) <= static_cast<std::size_t>(limit)) return std::string(line);
  std::string out(quillo::base::CutCodePoints(line, static_cast<std::size_t>(limit)));
  out += "\u2026";
  return out;
}

// The null test has to come first because fileno needs a valid stream.
bool IsTTY(std::FILE* f) { return f != nullptr && isatty(fileno(f)) == 1; }

}  // namespace harness::llm
