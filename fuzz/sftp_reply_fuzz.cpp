// Feeds arbitrary bytes to the SFTP reply decoder as the session's reader would: frame after frame,
// the first one as VERSION, every later one as a reply; an extended reply's payload also as limits.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "transfer/sftp_protocol.h"

namespace sftp = transfer::sftp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> buffer(data, size);
  bool first = true;
  try {
    for (;;) {
      std::size_t packet = sftp::complete_packet_size(buffer);
      if (packet == 0) break;
      auto body = buffer.subspan(4, packet - 4);
      if (first) {
        sftp::decode_version(body);
        first = false;
      } else {
        sftp::Reply reply = sftp::decode_reply(body);
        if (auto* ext = std::get_if<sftp::ExtendedReply>(&reply.body)) {
          try {
            sftp::decode_limits(ext->payload);
          } catch (const core::Error&) {
          }
        }
      }
      buffer = buffer.subspan(packet);
    }
  } catch (const core::Error&) {
    // A malformed reply ends the session; that is the expected outcome for most inputs.
  }
  return 0;
}
