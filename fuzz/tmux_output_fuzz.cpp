// The tmux list output is written by the remote server.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "session/tmux.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& s : session::parse_sessions(text))
    if (!session::TmuxSessionId::parse(s.id)) __builtin_trap();  // only listed ids can be attached
  session::TmuxSessionId::parse(text);
  // The first byte picks the exit status; the rest is split between the two output streams.
  if (size > 0) {
    std::size_t half = (size - 1) / 2;
    std::vector<std::uint8_t> out(data + 1, data + 1 + half), err(data + 1 + half, data + size);
    std::optional<std::uint32_t> status;
    if (data[0] != 0xFF) status = data[0] % 4;
    try {
      session::list_result(status, out, err);
    } catch (const core::Error&) {
    }
  }
  return 0;
}
