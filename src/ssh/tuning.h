#pragma once
// What a test may change in how SSH connects and connections behave, gathered in one place. The
// application leaves every field as it is. A route connect applies the limits and intervals to
// every hop it connects; each hop's connection reads the last three itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ssh {

struct SshTuning {
  // Replaces the user's keepalive interval (short intervals for tests of the keepalive time-out).
  std::optional<std::chrono::milliseconds> keepalive_interval;
  // Replaces the fixed 120 s of authentication and the 60 s wait for a prompt's answer.
  std::optional<std::chrono::milliseconds> authentication_timeout;
  std::optional<std::chrono::milliseconds> prompt_timeout;
  // Replaces the 1 GiB after which every hop rekeys.
  std::optional<std::uint64_t> rekey_bytes;
  // A window top-up waits (up to 100 ms) for the server's next packet and takes it out of libssh
  // as if the channel had no room for it, so that it is held back; otherwise only a narrow race
  // gets there (the consumer full just as the top-up reads, with room again right after).
  bool top_up_holds_next_packet = false;
  // The bytes each relay to a local socket holds per direction, instead of kRelayBufferBytes. A
  // buffer of about one or two packets often has less room left than the next packet brings.
  std::optional<std::size_t> relay_buffer_bytes;
  // Before a channel asks libssh for what it still holds, the I/O thread waits (up to 10 ms) for
  // the session's socket to have bytes, so that packets are handled inside that call, which
  // otherwise only a narrow race (a loaded machine) brings about.
  bool held_reads_wait_for_packets = false;
};

}  // namespace ssh
