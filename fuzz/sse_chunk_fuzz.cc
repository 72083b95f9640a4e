// One event of a streamed completion: the fast scanner must agree with the full decode
// whenever it claims the event.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "harness/llm/chunk.h"

using harness::llm::StreamChunk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  StreamChunk scanned, decoded, read;
  decoded.Reset();
  harness::llm::DecodeChunk(text, decoded);
  if (harness::llm::ScanChunk(text, scanned) && !(scanned == decoded)) __builtin_trap();
  harness::llm::ReadChunk(text, read);
  if (!(read == decoded)) __builtin_trap();
  return 0;
}
