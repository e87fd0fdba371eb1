#pragma once
// Progress of one transfer, and the staged local file a download writes into.
//
// ProgressTracker is the one source of "running" and "completed" records: one "running" record at
// creation, then at most one per 80 ms, then exactly one "completed". Sending never fails for the
// caller: a record the page cannot take is dropped and the transfer goes on.
#include <chrono>
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "bridge/channel.h"
#include "core/runtime.h"
#include "core/staged_file.h"
#include "models/files.h"

namespace transfer {

inline constexpr std::chrono::milliseconds kProgressInterval{80};
inline constexpr std::string_view kLocalStagedPrefix = ".zelvaterm-part-";

// Average speed: bytes over the seconds since the start (at least 0.001 s), truncated.
std::uint64_t transfer_speed(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed);

class ProgressTracker {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends the first "running" record (0 bytes of `total`).
  ProgressTracker(std::string task_id, std::uint64_t total, bridge::Channel channel);
  // Sends "running" unless the last record went out less than 80 ms ago.
  void update(std::uint64_t bytes);
  // Sends "completed" with the larger of bytes and the total as the total.
  void finish(std::uint64_t bytes);

 private:
  void send(models::TransferProgressEvent event);
  std::string task_id_;
  std::uint64_t total_;
  bridge::Channel channel_;
  Clock::time_point started_;
  Clock::time_point last_emit_;
};

// The one failure record of a transfer: zeros, "cancelled" or "failed", the message.
models::TransferProgressEvent failure_record(const std::string& task_id, bool cancelled, std::string message);

// Creates the destination's parent directories and, in the last of them, the download's staged
// file: a new hidden ".zelvaterm-part-{uuid}", made exclusively on the calling thread, with what the
// umask leaves of 0666. Fails with "Invalid destination file path" for a destination without a
// parent, the system's text when the parents cannot be made, or "Failed to create staged local
// file" over the system's text.
core::StagedFile make_staged_local_file(const std::string& destination);

}  // namespace transfer
