// A chat endpoint's whole response (head and body, chunked or not) comes from a server the user
// named: reading it must give a reply or a message, never crash, for any bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ai_assistant/chat_completion.h"
#include "core/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    ai_assistant::read_reply(std::span<const std::uint8_t>(data, size), "model");
  } catch (const core::Error&) {
  }
  return 0;
}
