// A SOCKS5 client's bytes as the proxy reads them: the replies it would send are always whole
// protocol messages, and a destination comes only after a successful method selection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "session_tools/socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto exchange = session::socks5_exchange(std::span<const std::uint8_t>(data, size));
  const auto& sent = exchange.sent;
  // Nothing, a method selection, or a method selection and one 10-byte reply.
  if (!(sent.empty() || sent.size() == 2 || sent.size() == 12)) std::abort();
  if (!sent.empty() && sent[0] != 0x05) std::abort();
  if (sent.size() == 12 && (sent[1] != 0x00 || sent[2] != 0x05 || sent[5] != 0x01)) std::abort();
  if (exchange.host && (sent.size() != 2 || sent[1] != 0x00)) std::abort();
  return 0;
}
