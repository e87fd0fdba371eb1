/*
 * Turns a transfer's byte counts into throttled "running" and "completed" records, builds the
 * single failure record, and makes the staged local file a download writes into. ProgressTracker
 * keeps the start time for the average speed and the time of its last record for throttling, and
 * every record leaves through the same channel as JSON. make_staged_local_file creates the parent
 * directories before the staged file, because the file is made inside the last of them.
 */
#include "transfer/progress.h"

#include <filesystem>

#include "core/error.h"
#include "core/uuid.h"
#include "transfer/mod.h"

namespace transfer {

namespace fs = std::filesystem;

std::uint64_t transfer_speed(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  // Clamping to 1 ms keeps the division finite: 5000 bytes after no measurable time reads as
  // 5,000,000 bytes per second.
  if (seconds < 0.001) seconds = 0.001;
  return static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds);
}

ProgressTracker::ProgressTracker(std::string task_id, std::uint64_t total, bridge::Channel channel)
    : task_id_(std::move(task_id)), total_(total), channel_(std::move(channel)), started_(Clock::now()),
      last_emit_(started_) {
  send({task_id_, 0, total_, 0, models::TransferStatus::Running, std::nullopt});
}

void ProgressTracker::update(std::uint64_t bytes) {
  // last_emit_ starts at started_, so updates in the first 80 ms after construction are dropped
  // too.
  if (Clock::now() - last_emit_ < kProgressInterval) return;
  send({task_id_, bytes, total_, transfer_speed(bytes, Clock::now() - started_), models::TransferStatus::Running,
        std::nullopt});
  // The time is taken after the send, so the interval counts from when the last record went out.
  last_emit_ = Clock::now();
}

void ProgressTracker::finish(std::uint64_t bytes) {
  // A file that grew during the copy reports 1200 of 1200 rather than 1200 of 1000.
  send({task_id_, bytes, std::max(bytes, total_), transfer_speed(bytes, Clock::now() - started_),
        models::TransferStatus::Completed, std::nullopt});
}

void ProgressTracker::send(models::TransferProgressEvent event) { channel_.send(models::to_json(event)); }

models::TransferProgressEvent failure_record(const std::string& task_id, bool cancelled, std::string message) {
  return {task_id, 0, 0, 0, cancelled ? models::TransferStatus::Cancelled : models::TransferStatus::Failed,
          std::move(message)};
}

core::StagedFile make_staged_local_file(const std::string& destination) {
  fs::path parent = fs::path(destination).parent_path();
  // This refuses an empty path, a bare name such as "file" (its parent is empty) and a root such
  // as "/" (its parent is itself).
  if (destination.empty() || parent.empty() || fs::path(destination) == parent) throw core::Error(kInvalidDestination);
  std::error_code ec;
  fs::create_directories(parent, ec);
  // The error_code overload is used so that a failure becomes core::os_error rather than
  // std::filesystem_error.
  if (ec) throw core::os_error(ec.value());
  try {
    // 0666 before the umask, as any new file: the user's umask decides what others may do with it.
    return core::StagedFile(destination, std::string(kLocalStagedPrefix) + core::new_id(), 0666);
  } catch (core::Error& e) {
    throw std::move(e).context("Failed to create staged local file");
  }
}

}  // namespace transfer
