// Host patterns and file-name wildcards: the first line is the pattern, the rest the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/ssh_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  std::string_view word = input.substr(0, nl);
  std::string_view text = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  if (auto pattern = storage::HostPattern::parse(word)) pattern->pattern.matches(text);
  if (auto glob = storage::Wildcard::compile(word)) glob->matches(text, true);
  return 0;
}
