#pragma once
// The sending side of a relay's local socket, run off the connection's I/O thread: the I/O thread
// only reads and decrypts, appends what a channel brought to this writer and starts a send job on
// an executor when none runs; the job sends everything queued, in order, with non-blocking sends.
//
// Bounded: bytes queued and bytes being sent together stay within the bound; room() tells the
// I/O thread how much more it may hand over, and what does not fit stays with libssh (the
// channel's window closes). A socket that takes nothing more (its reader is slow) leaves the job
// blocked: the I/O thread then waits for the socket to become writable and calls resume().
//
// Wake-ups: a job that ends blocked or failed always rings the I/O thread; one that ends with
// everything sent rings it only when it asked for that (request_wake), so a busy transfer costs no
// wake-ups. Shutting the socket's sending side waits for the last queued byte.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "core/unique_fd.h"

namespace ssh {

class SocketWriter : public std::enable_shared_from_this<SocketWriter> {
 public:
  // `socket`: a descriptor of the connected socket of the writer's own (it is closed when the
  // writer is gone); `wake` rings the I/O thread.
  SocketWriter(asio::any_io_executor executor, core::UniqueFd socket, std::size_t bound, std::function<void()> wake);

  // ---- the I/O thread ----
  std::size_t room() const;
  // Appends at most room() bytes; returns how many were taken.
  std::size_t push(const std::uint8_t* data, std::size_t size);
  // Starts a send job for what is queued, unless one runs or the socket is blocked.
  void flush();
  // The socket became writable again after a blocked job.
  void resume();
  // Shuts the socket's sending side after the last byte queued (on the next flush).
  void shut_after_last();
  // Rings the I/O thread when the running job ends. False when no job runs (none will ring).
  bool request_wake();

  bool blocked() const;
  bool failed() const;
  // Everything queued was sent.
  bool drained() const;
  // Everything was sent and the sending side is shut.
  bool shut() const;

 private:
  void run_job();
  bool startable_locked() const;

  asio::any_io_executor executor_;
  core::UniqueFd socket_;
  std::size_t bound_;
  std::function<void()> wake_;

  mutable std::mutex mutex_;
  std::vector<std::uint8_t> queued_;   // appended by the I/O thread
  std::vector<std::uint8_t> sending_;  // taken by the job; sent from sending_head_
  std::size_t sending_head_ = 0;
  bool running_ = false;
  bool blocked_ = false;
  bool failed_ = false;
  bool shut_requested_ = false;
  bool shut_done_ = false;
  bool wake_wanted_ = false;
};

}  // namespace ssh
