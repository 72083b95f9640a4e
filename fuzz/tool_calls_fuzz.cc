// Tool calls a model wrote into its text: extraction, the visible text and the stream's
// hold-back of an unfinished tag.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "harness/llm/extract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)harness::llm::ExtractToolCalls(text);
  (void)harness::llm::ExtractDsmlCalls(text);
  (void)harness::llm::VisibleText(text);
  std::string_view held = harness::llm::HoldUnclosedTag(text);
  if (held.size() > text.size()) __builtin_trap();
  std::string_view object = harness::llm::BalancedJsonObject(text);
  if (!object.empty() && (object.front() != '{' || object.back() != '}')) __builtin_trap();
  harness::llm::Message reply;
  reply.role = "assistant";
  reply.content = std::string(text);
  (void)harness::llm::FallbackContentToolCalls(reply);
  return 0;
}
