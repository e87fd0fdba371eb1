#pragma once
// Writes a download's bytes to its file on a thread of its own, so that receiving (and decrypting)
// the next bytes overlaps the copy into the page cache and the disk's writeback. A few buffers are
// in flight at most: once the disk falls that far behind, the receiver waits for a free one.
//
//   BackgroundFileWriter writer(fd);
//   auto buf = writer.take();              // fill up to buf.size() bytes
//   writer.write(std::move(buf), used);    // queued; the writer's first error is thrown here
//   writer.close();                        // no more buffers: write the rest, then fsync
//   ...                                    // other work overlaps the fsync
//   writer.wait();                         // the file is on stable storage, or the error
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"

namespace transfer {

class BackgroundFileWriter {
 public:
  static constexpr std::size_t kBufferBytes = 1 << 20;
  static constexpr std::size_t kBuffers = 8;

  // `fd` stays the caller's and must outlive the writer (or its wait()).
  explicit BackgroundFileWriter(int fd);
  // Drops what is still queued and waits for the write in progress.
  ~BackgroundFileWriter();
  BackgroundFileWriter(const BackgroundFileWriter&) = delete;
  BackgroundFileWriter& operator=(const BackgroundFileWriter&) = delete;

  // An empty buffer of kBufferBytes (its size() is the room); waits while all are in flight.
  std::vector<char> take();
  // Queues the first `used` bytes of `buf` (taken from take()).
  void write(std::vector<char> buf, std::size_t used);
  // Nothing more follows: the thread writes what is queued and makes the file durable.
  void close();
  // Waits for close()'s work; throws the first error of any write or of the fsync.
  void wait();

 private:
  void run();
  void throw_if_failed();  // under mutex_

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::vector<char>, std::size_t>> queue_;
  std::vector<std::vector<char>> spare_;
  std::size_t made_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
  bool done_ = false;
  std::optional<core::Error> error_;
  std::thread thread_;
};

}  // namespace transfer
