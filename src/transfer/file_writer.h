#pragma once
// Writes a download's bytes to its file as they arrive and makes the file durable, with the waits
// on the disk on a thread of its own. The copy into the page cache stays on the receiving thread,
// while the bytes are still in its caches: handing whole buffers to another thread for the copy
// cost this process twice the CPU of the transfer itself, and on a busy machine the download rate
// with it. What may wait on the device (starting writeback of the last few MiB, the final fsync)
// runs on the writer's thread, so the receiver never waits on the disk queue for it.
//
//   DurableFileWriter writer(fd);
//   writer.write(bytes, n);   // into the page cache now; a write error is thrown here
//   writer.close();           // nothing more follows: the thread makes the file durable
//   ...                       // other work overlaps the fsync
//   writer.wait();            // the file is on stable storage, or the error
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "core/error.h"

namespace transfer {

class DurableFileWriter {
 public:
  // Writeback of what has been written starts every this many bytes, so the final fsync waits
  // only for the tail and the page cache never holds much of the file dirty.
  static constexpr std::uint64_t kWritebackStep = 8 << 20;

  // `fd` stays the caller's and must outlive the writer (or its wait()).
  explicit DurableFileWriter(int fd);
  // Waits for a writeback call in progress; starts no more.
  ~DurableFileWriter();
  DurableFileWriter(const DurableFileWriter&) = delete;
  DurableFileWriter& operator=(const DurableFileWriter&) = delete;

  // All of `n` bytes at the end of what was written so far.
  void write(const char* data, std::size_t n);
  // Nothing more follows: the thread makes the file durable.
  void close();
  // Waits for close()'s work; throws the fsync's error.
  void wait();

 private:
  void run();

  int fd_;
  std::uint64_t offset_ = 0;     // the writing thread's own count
  std::uint64_t announced_ = 0;  // the last offset told to the thread
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t written_ = 0;  // under mutex_: what the thread may write back
  bool closed_ = false;
  bool abandoned_ = false;
  bool done_ = false;
  std::optional<core::Error> error_;
  std::thread thread_;
};

}  // namespace transfer
