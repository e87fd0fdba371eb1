#pragma once
// The one writer of a session's event channel. Status messages go out as they come; terminal output
// is coalesced: a small chunk after a quiet moment goes out at once (typed characters echo without
// delay), bursts are held and sent together a few milliseconds later or once 64 KiB have piled up.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "bridge/channel.h"
#include "core/env.h"

namespace session {

class SessionOutput {
 public:
  // A chunk of at most this many bytes may go out at once.
  static constexpr std::size_t kImmediateMax = 2048;
  // Held bytes are sent at once when they reach this many bytes.
  static constexpr std::size_t kFlushAt = 65536;
  // Quiet time needed before a chunk goes out at once, and how long bytes are held.
  static constexpr std::chrono::nanoseconds kQuiet = std::chrono::milliseconds(4);
  static constexpr std::chrono::nanoseconds kHold = std::chrono::milliseconds(4);
  static constexpr std::size_t kInitialReserve = 16384;

  explicit SessionOutput(bridge::Channel channel, const core::Clock& clock = core::system_clock());

  void push(std::span<const std::uint8_t> bytes);
  // The part of push that sends at once: true when the chunk went out, false (nothing done) when
  // push would hold it. Safe from another thread while the owner uses the writer: an SSH
  // terminal's echo goes out from the connection's thread without waiting for the session's task.
  bool send_now(std::span<const std::uint8_t> bytes);
  void flush();
  // Does not flush held bytes.
  void status(std::string state, std::optional<std::string> message, std::optional<bool> retryable = std::nullopt);

  // When the held bytes must go out; none while nothing is held.
  std::optional<std::chrono::steady_clock::time_point> flush_deadline() const;
  std::size_t held() const;
  const bridge::Channel& channel() const { return channel_; }

 private:
  bool send_now_locked(std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point now);
  void flush_locked();
  void send_data(std::vector<std::uint8_t> bytes);

  // Guards the fields below and keeps messages in the order they were made; movable with the writer.
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::vector<std::uint8_t> buffer_;
  std::chrono::steady_clock::time_point last_send_;
  std::optional<std::chrono::steady_clock::time_point> flush_deadline_;
  bridge::Channel channel_;
  const core::Clock& clock_;
};

// Completes when the writer's flush deadline is reached; never while nothing is held (it waits
// until cancelled). Uses the runtime's steady clock, so it fits a writer on the system clock.
asio::awaitable<void> sleep_until_deadline(const SessionOutput& output);

}  // namespace session
