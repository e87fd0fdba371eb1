#include "transfer/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace transfer {
namespace {
// Writeback of what has arrived starts every few MiB, so the final fsync waits only for the tail.
constexpr std::uint64_t kWritebackStep = 8 << 20;
}  // namespace

BackgroundFileWriter::BackgroundFileWriter(int fd) : fd_(fd) { thread_ = std::thread([this] { run(); }); }

BackgroundFileWriter::~BackgroundFileWriter() {
  {
    std::lock_guard g(mutex_);
    abandoned_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundFileWriter::throw_if_failed() {
  if (error_) throw *error_;
}

std::vector<char> BackgroundFileWriter::take() {
  std::unique_lock g(mutex_);
  changed_.wait(g, [&] { return error_ || !spare_.empty() || made_ < kBuffers; });
  throw_if_failed();
  if (!spare_.empty()) {
    auto buf = std::move(spare_.back());
    spare_.pop_back();
    return buf;
  }
  ++made_;
  g.unlock();
  return std::vector<char>(kBufferBytes);
}

void BackgroundFileWriter::write(std::vector<char> buf, std::size_t used) {
  {
    std::lock_guard g(mutex_);
    throw_if_failed();
    queue_.emplace_back(std::move(buf), used);
  }
  changed_.notify_all();
}

void BackgroundFileWriter::close() {
  {
    std::lock_guard g(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void BackgroundFileWriter::wait() {
  close();
  {
    std::unique_lock g(mutex_);
    changed_.wait(g, [&] { return done_; });
  }
  thread_.join();
  throw_if_failed();
}

void BackgroundFileWriter::run() {
  std::uint64_t offset = 0;
  std::uint64_t written_back = 0;
  auto fail = [&](int err) {
    std::lock_guard g(mutex_);
    if (!error_) error_ = core::os_error(err);
  };
  for (;;) {
    std::pair<std::vector<char>, std::size_t> item;
    {
      std::unique_lock g(mutex_);
      changed_.wait(g, [&] { return abandoned_ || !queue_.empty() || closed_; });
      if (abandoned_ || error_ || queue_.empty()) break;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    const char* p = item.first.data();
    std::size_t left = item.second;
    bool ok = true;
    while (left > 0) {
      ssize_t w = ::write(fd_, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        fail(errno);
        ok = false;
        break;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    offset += item.second - left;
    if (offset - written_back >= kWritebackStep) {
      ::sync_file_range(fd_, static_cast<off_t>(written_back), static_cast<off_t>(offset - written_back),
                        SYNC_FILE_RANGE_WRITE);
      written_back = offset;
    }
    {
      std::lock_guard g(mutex_);
      spare_.push_back(std::move(item.first));
    }
    changed_.notify_all();
    if (!ok) break;
  }
  bool sync = false;
  {
    std::lock_guard g(mutex_);
    sync = closed_ && !abandoned_ && !error_;
  }
  if (sync && ::fsync(fd_) != 0) fail(errno);
  {
    std::lock_guard g(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

}  // namespace transfer
