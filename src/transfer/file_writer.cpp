/*
 * Implements DurableFileWriter as two threads sharing mutex_. write() copies bytes into the file
 * on the caller's thread and, once at least kWritebackStep new bytes have been written since the
 * last notice, publishes the offset in written_ and wakes run(). run() starts writeback of each
 * newly published range; when close() is seen, it fsyncs, stores any error and sets done_. wait()
 * must follow close() for the error to be seen. The destructor sets abandoned_, which ends the
 * loop without an fsync.
 */
#include "transfer/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace transfer {

DurableFileWriter::DurableFileWriter(int fd) : fd_(fd) { thread_ = std::thread([this] { run(); }); }

DurableFileWriter::~DurableFileWriter() {
  {
    std::lock_guard g(mutex_);
    abandoned_ = true;
  }
  changed_.notify_all();
  // After wait() has joined the thread it is no longer joinable, so the join here is skipped.
  if (thread_.joinable()) thread_.join();
}

void DurableFileWriter::write(const char* data, std::size_t n) {
  while (n > 0) {
    // A short write is not an error: the loop resends the rest from the advanced pointer.
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw core::os_error(errno);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
    offset_ += static_cast<std::uint64_t>(w);
  }
  // The thread hears of progress once a step, not on every call.
  if (offset_ - announced_ >= kWritebackStep) {
    // With 3 MiB writes, the notices fall at 9 MiB and 18 MiB: the thread sees 9 MiB, which is at
    // least 8 MiB past 0, and starts writeback of [0, 9 MiB).
    announced_ = offset_;
    {
      std::lock_guard g(mutex_);
      written_ = offset_;
    }
    changed_.notify_all();
  }
}

void DurableFileWriter::close() {
  {
    std::lock_guard g(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void DurableFileWriter::wait() {
  close();
  {
    std::unique_lock g(mutex_);
    changed_.wait(g, [&] { return done_; });
  }
  thread_.join();
  // error_ is read without the lock because the join above has already waited for every write by
  // the thread.
  if (error_) throw *error_;
}

void DurableFileWriter::run() {
  std::uint64_t written_back = 0;
  for (;;) {
    std::uint64_t upto = 0;
    {
      std::unique_lock g(mutex_);
      // Wakes only for a whole step, so small writes never cost a syscall on this thread.
      changed_.wait(g, [&] { return abandoned_ || closed_ || written_ - written_back >= kWritebackStep; });
      if (abandoned_ || closed_) break;
      upto = written_;
    }
    // Only starts the writeback; errors of the writes themselves are the fsync's to report.
    ::sync_file_range(fd_, static_cast<off_t>(written_back), static_cast<off_t>(upto - written_back),
                      SYNC_FILE_RANGE_WRITE);
    written_back = upto;
  }
  std::optional<core::Error> error;
  bool sync = false;
  {
    std::lock_guard g(mutex_);
    // Abandoned wins over closed: a writer destroyed without wait() skips the fsync.
    sync = closed_ && !abandoned_;
  }
  if (sync && ::fsync(fd_) != 0) error = core::os_error(errno);
  {
    std::lock_guard g(mutex_);
    error_ = std::move(error);
    done_ = true;
  }
  changed_.notify_all();
}

}  // namespace transfer
