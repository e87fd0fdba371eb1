// The server-metrics parser over arbitrary script output: it either gives a record whose used
// figures stay within their totals or fails with an error chain, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/error.h"
#include "session_tools/server_metrics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto m = session::parse_metrics(std::span<const std::uint8_t>(data, size));
    if (m.memory_used_bytes > m.memory_total_bytes || m.disk_used_bytes > m.disk_total_bytes ||
        m.cpu_idle_ticks > m.cpu_total_ticks || m.cpu_total_ticks == 0)
      std::abort();
  } catch (const core::Error&) {
  }
  return 0;
}
