// Launch links arrive as a process argument from any program that opens a URL.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/desktop_launch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = desktop_launch::parse_launch_link(text)) {
    // A link that parses names its host id exactly as the link spelt it.
    if (text.substr(desktop_launch::kLaunchLinkPrefix.size()) != id->to_string()) __builtin_trap();
  }
  return 0;
}
