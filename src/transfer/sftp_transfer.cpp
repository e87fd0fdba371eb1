// SftpDriver's upload and download: a bounded window of requests in flight, staged names on both
// sides, and a destination that is either untouched or complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/unique_fd.h"
#include "transfer/progress.h"
#include "transfer/sftp.h"

namespace transfer {

namespace {

// An upload's read buffer is the file's size, and at least this: a file whose size says less than
// it holds (a /proc file says 0) is not read a byte at a time.
inline constexpr std::uint64_t kSmallestUploadBuffer = 4096;

inline constexpr const char* kLocalMetadataFailed = "Failed to read local file metadata";
inline constexpr const char* kLocalOpenFailed = "Failed to open local file";
inline constexpr const char* kStagedRemoteFailed = "Failed to create staged remote file";
inline constexpr const char* kKeepModeFailed = "Failed to keep the permissions of the replaced file";
inline constexpr const char* kFinalizeUploadFailed = "Failed to finalize uploaded file";
inline constexpr const char* kInspectDestinationFailed = "Failed to inspect upload destination";
inline constexpr const char* kDestinationIsDirectory = "Upload destination is a directory";
inline constexpr const char* kBackupFailed = "Failed to backup existing remote file before replace";
inline constexpr const char* kOriginalRemainsAt = "Original remote file remains at ";
inline constexpr const char* kRemoteStatFailed = "Failed to stat remote file";
inline constexpr const char* kRemoteOpenFailed = "Failed to open remote file";
inline constexpr const char* kFinalizeDownloadFailed = "Failed to finalize downloaded file";
inline constexpr const char* kRemoteChangedDuringDownload = "Remote file changed during download";

std::string byte_counts(const char* what, std::uint64_t done, std::uint64_t total) {
  return std::string(what) + ": " + std::to_string(done) + "/" + std::to_string(total) + " bytes";
}

std::exception_ptr cancelled_error() { return std::make_exception_ptr(core::Error(kTransferCancelled)); }

bool is_set(const CancelFlag& cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

std::uint32_t request_size(std::uint32_t wanted, std::uint64_t server_limit) {
  if (server_limit > 0 && server_limit < wanted) return static_cast<std::uint32_t>(server_limit);
  return wanted;
}

ssize_t read_some(int fd, std::uint8_t* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

struct LocalSource {
  core::UniqueFd fd;
  std::uint64_t size = 0;
};

// Opened first and looked at after: the size is the opened file's. Without O_NONBLOCK a FIFO would
// hold the open until something writes to it; as it is, it is refused as not a regular file.
LocalSource open_local(const std::string& local_path) {
  int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int open_error = errno;
    // The path's metadata decides which step failed: none to be had is a metadata failure (a
    // missing file, a missing parent), a file that is there but cannot be read an open failure.
    struct stat st {};
    if (::stat(local_path.c_str(), &st) != 0) throw core::os_error(errno, kLocalMetadataFailed);
    throw core::os_error(open_error, kLocalOpenFailed);
  }
  LocalSource source{core::UniqueFd(fd), 0};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) throw core::os_error(errno, kLocalMetadataFailed);
  if (!S_ISREG(opened.st_mode)) throw core::Error("Not a regular file").context(kLocalOpenFailed);
  source.size = static_cast<std::uint64_t>(opened.st_size);
  return source;
}

}  // namespace

// ---- upload ------------------------------------------------------------------------------------

asio::awaitable<void> SftpDriver::upload(std::string local_path, std::string remote_path, CancelFlag cancel,
                                         std::string task_id, bridge::Channel progress) {
  if (is_set(cancel)) throw core::Error(kTransferCancelled);
  check_remote_path(remote_path);

  // Opened here rather than on the blocking pool, as the copy reads it here too: a hop there and
  // back would cost a small file more than opening it does.
  LocalSource source = open_local(local_path);
  auto copying = upload_here(std::move(source.fd), source.size, std::move(remote_path), std::move(cancel),
                             std::move(task_id), std::move(progress));
  // A file that fits in one window of writes is sent whole before any reply is awaited: its copy
  // runs on the session's strand, where each reply reaches it without a hop to another thread. A
  // larger one stays off the strand, or reading the local file and encoding the writes would take
  // turns with the replies, which measurably slows large uploads.
  const UploadShape shape = upload_shape();
  if (source.size <= std::uint64_t{shape.window} * shape.write_bytes)
    co_await asio::co_spawn(session_->executor(), std::move(copying), asio::use_awaitable);
  else
    co_await std::move(copying);
}

asio::awaitable<void> SftpDriver::upload_here(core::UniqueFd source, std::uint64_t expected, std::string remote_path,
                                              CancelFlag cancel, std::string task_id, bridge::Channel progress) {
  auto opening = open_staged_upload(std::move(remote_path));
  StagedUpload remote = co_await std::move(opening);

  // Made once the first requests are queued (see below).
  std::optional<ProgressTracker> tracker;
  const UploadShape shape = upload_shape();
  const std::uint32_t chunk_size = shape.write_bytes;
  // Reads fill a buffer no larger than a small file needs: a batch of small uploads runs at once,
  // and a write's worth apiece spread a thousand files of 4 KiB over a quarter of a gigabyte of
  // heap, whose fresh pages the first such batch had to fault in. A file that grows meanwhile is
  // read in more, smaller writes and fails as incomplete all the same. Not zeroed: every byte sent
  // is one a read wrote, and clearing a buffer costs more than reading a small file.
  const auto buffer_size = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max(expected, kSmallestUploadBuffer), chunk_size));
  auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size);
  struct InFlight {
    sftp::Session::Ticket ticket;
    std::uint32_t length = 0;
  };
  std::deque<InFlight> in_flight;
  std::uint64_t offset = 0;
  std::uint64_t acknowledged = 0;
  bool local_eof = false;
  std::exception_ptr failure;
  std::optional<UploadEnd> end;
  const std::size_t window = shape.window;
  const bool larger_than_window = expected > std::uint64_t{window} * chunk_size;

  for (;;) {
    while (!failure && !local_eof && in_flight.size() < window) {
      if (is_set(cancel)) {
        failure = cancelled_error();
        break;
      }
      ssize_t n = read_some(source.get(), chunk.get(), buffer_size);
      if (n < 0) {
        failure = std::make_exception_ptr(core::os_error(errno));
        break;
      }
      if (n == 0) {
        local_eof = true;
        // Every byte is in a request by now; the buffer goes back while the replies are awaited,
        // for the next upload of a batch to take.
        chunk.reset();
        break;
      }
      std::span<const std::uint8_t> data(chunk.get(), static_cast<std::size_t>(n));
      auto encode = [&](std::uint32_t id) { return sftp::encode_write(id, remote.handle, offset, data); };
      in_flight.push_back({session_->send(sftp::kWrite, encode), static_cast<std::uint32_t>(n)});
      offset += static_cast<std::uint64_t>(n);
    }
    if (local_eof && !failure && !end) {
      auto ending = send_upload_end(remote);
      end = co_await std::move(ending);
    }
    if (!tracker) {
      // The first record wakes the page; the first requests (for a small file, all of them) need
      // not wait for that. The session's writer is queued on this executor behind the code running
      // now: one turn lets it hand them to the connection first.
      auto here = co_await asio::this_coro::executor;
      co_await asio::defer(here, asio::use_awaitable);
      tracker.emplace(task_id, expected, progress);
    }
    if (in_flight.empty()) break;
    InFlight oldest = std::move(in_flight.front());
    in_flight.pop_front();
    try {
      auto waiting = session_->wait(std::move(oldest.ticket));
      sftp::Reply reply = co_await std::move(waiting);
      sftp::expect_ok(reply);
      if (!failure) {
        acknowledged += oldest.length;
        tracker->update(acknowledged);
      }
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }

  auto finishing = finish_upload(remote, std::move(end), failure, acknowledged, expected, cancel);
  co_await std::move(finishing);
  if (larger_than_window) large_upload_done_ = true;
  tracker->finish(acknowledged);
}

asio::awaitable<SftpDriver::StagedUpload> SftpDriver::open_staged_upload(std::string destination) {
  StagedUpload remote;
  remote.path = staged_remote_path(destination, "part");
  remote.destination = std::move(destination);
  // Asked with the open, so answered by the time the handle is: whether a file is being replaced,
  // and its mode.
  auto encode_probe = [&](std::uint32_t id) { return sftp::encode_path(sftp::kLstat, id, remote.destination); };
  remote.destination_probe = session_->send(sftp::kLstat, encode_probe);
  try {
    sftp::Attributes none;
    auto opening = session_->open(remote.path, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive, none);
    remote.handle = co_await std::move(opening);
  } catch (core::Error& e) {
    throw std::move(e).context(kStagedRemoteFailed);
  }
  co_return remote;
}

asio::awaitable<SftpDriver::UploadEnd> SftpDriver::send_upload_end(StagedUpload& remote) {
  // The end of the file goes out right behind its last write, without waiting for the writes'
  // replies: a replaced file's permission bits (the staged file would otherwise carry the server's
  // default mode, often wider than the original's), the sync that gets the data to the server's
  // disk before the staged file may replace anything, and the close. A server handles the requests
  // of one handle in order, so they apply to all the data; a write that failed still fails the
  // upload, as its reply is checked before anything is put in place.
  std::optional<sftp::Attributes> existing;
  try {
    auto looking = session_->wait(std::move(*std::exchange(remote.destination_probe, std::nullopt)));
    sftp::Reply reply = co_await std::move(looking);
    if (auto* found = std::get_if<sftp::AttrsReply>(&reply.body)) existing = found->attrs;
  } catch (const core::Error&) {
    // Nothing readable there: the server's default mode stands.
  }
  UploadEnd end;
  const std::string& handle = remote.handle;
  if (existing && existing->permissions && (*existing->permissions & sftp::kFileTypeMask) == sftp::kTypeRegular) {
    sftp::Attributes mode;
    mode.permissions = *existing->permissions & 0777;
    auto encode_mode = [&](std::uint32_t id) { return sftp::encode_fsetstat(id, handle, mode); };
    end.keeping_mode = session_->send(sftp::kFsetstat, encode_mode);
  }
  if (session_->extensions().fsync) {
    auto encode_sync = [&](std::uint32_t id) { return sftp::encode_fsync(id, handle); };
    end.syncing = session_->send(sftp::kExtended, encode_sync, sftp::kFsyncExtension);
  }
  auto encode_close = [&](std::uint32_t id) { return sftp::encode_handle(sftp::kClose, id, handle); };
  end.closing = session_->send(sftp::kClose, encode_close);
  co_return end;
}

asio::awaitable<void> SftpDriver::finish_upload(const StagedUpload& remote, std::optional<UploadEnd> end,
                                                std::exception_ptr failure, std::uint64_t acknowledged,
                                                std::uint64_t expected, const CancelFlag& cancel) {
  if (end) {
    // The replies of the end, in the order they were sent; the first failure is the one reported.
    std::pair<std::optional<sftp::Session::Ticket>*, const char*> replies[] = {
        {&end->keeping_mode, kKeepModeFailed}, {&end->syncing, nullptr}, {&end->closing, nullptr}};
    for (auto& [ticket, context] : replies) {
      if (!*ticket) continue;
      try {
        auto waiting = session_->wait(std::move(**ticket));
        sftp::Reply reply = co_await std::move(waiting);
        sftp::expect_ok(reply);
      } catch (core::Error& e) {
        if (!failure)
          failure = context ? std::make_exception_ptr(std::move(e).context(context)) : std::current_exception();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
  }
  if (!failure && acknowledged != expected)
    failure = std::make_exception_ptr(core::Error(byte_counts("Incomplete upload", acknowledged, expected)));
  if (!failure && is_set(cancel)) failure = cancelled_error();
  if (failure) {
    if (!end) session_->close_detached(remote.handle);
    auto removing = remove_staged(remote.path, failure);
    co_await std::move(removing);
  }

  auto placing = put_in_place(remote.path, remote.destination);
  co_await std::move(placing);
}

SftpDriver::UploadShape SftpDriver::upload_shape() const {
  UploadShape shape;
  const std::uint64_t server_limit = session_->limits().max_write_length;
  shape.write_bytes = std::max<std::uint32_t>(
      1, server_limit > 0 ? request_size(tuning_.write_bytes, server_limit) : tuning_.request_bytes);
  const std::size_t bytes = large_upload_done_ ? tuning_.upload_bytes : tuning_.first_upload_bytes;
  shape.window = std::clamp<std::size_t>(bytes / shape.write_bytes, 1, std::max<std::size_t>(1, tuning_.window));
  return shape;
}

asio::awaitable<void> SftpDriver::put_in_place(const std::string& staged, const std::string& destination) {
  std::exception_ptr failure;
  try {
    if (session_->extensions().posix_rename) {
      try {
        auto renaming = session_->posix_rename(staged, destination);
        co_await std::move(renaming);
      } catch (core::Error& e) {
        // Without a status reply the server may have carried the rename out or not.
        if (sftp::status_code(e)) throw;
        throw std::move(e).context(upload_outcome_unknown(destination, staged)).with_kind(kOutcomeUnknownKind);
      }
    } else {
      bool replace = false;
      std::optional<core::Error> inspect_failure;
      try {
        auto looking = session_->lstat(destination);
        auto attrs = co_await std::move(looking);
        if (attrs.is_directory()) throw core::Error(kDestinationIsDirectory);
        replace = true;
      } catch (const core::Error& e) {
        if (e.outermost() == kDestinationIsDirectory) throw;
        if (sftp::status_code(e) != sftp::kNoSuchFile) inspect_failure = core::Error(e).context(kInspectDestinationFailed);
      }
      if (inspect_failure) throw *inspect_failure;
      std::string backup = staged_remote_path(destination, "backup");
      if (replace) {
        try {
          auto moving = session_->rename(destination, backup);
          co_await std::move(moving);
        } catch (core::Error& e) {
          throw std::move(e).context(kBackupFailed);
        }
      }
      std::optional<core::Error> rename_failure;
      try {
        auto renaming = session_->rename(staged, destination);
        co_await std::move(renaming);
      } catch (core::Error& e) {
        // As above: without a status reply the rename may have been carried out, so the backup is
        // not put back over what may be the new file.
        if (!sftp::status_code(e)) {
          if (replace) e.context(kOriginalRemainsAt + backup);
          throw std::move(e).context(upload_outcome_unknown(destination, staged)).with_kind(kOutcomeUnknownKind);
        }
        rename_failure = e;
      }
      if (!rename_failure) {
        if (replace) {
          try {
            auto removing = session_->remove(backup);
            co_await std::move(removing);
          } catch (...) {
            // The new file is in place; a leftover backup is only clutter.
          }
        }
      } else {
        if (replace) {
          bool restored = true;
          try {
            auto restoring = session_->rename(backup, destination);
            co_await std::move(restoring);
          } catch (...) {
            restored = false;
          }
          if (!restored) rename_failure->context(kOriginalRemainsAt + backup);
        }
        throw *rename_failure;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (core::Error& e) {
    if (e.is(kOutcomeUnknownKind)) throw;
    failure = std::make_exception_ptr(std::move(e).context(kFinalizeUploadFailed));
  } catch (...) {
  }
  auto removing = remove_staged(staged, failure);
  co_await std::move(removing);
}

asio::awaitable<void> SftpDriver::remove_staged(const std::string& staged, std::exception_ptr failure) {
  bool removed = true;
  try {
    auto removing = session_->remove(staged);
    co_await std::move(removing);
  } catch (const core::Error& e) {
    // Gone already (a rename whose reply was lost): nothing is left behind.
    removed = sftp::status_code(e) == sftp::kNoSuchFile;
  } catch (...) {
    removed = false;
  }
  if (removed) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (core::Error& e) {
    throw std::move(e).context(staged_left_behind(staged));
  }
}

// ---- download ----------------------------------------------------------------------------------

asio::awaitable<void> SftpDriver::download_here(std::string remote_path, std::string local_path, CancelFlag cancel,
                                                std::string task_id, bridge::Channel progress) {
  if (is_set(cancel)) throw core::Error(kTransferCancelled);
  check_remote_path(remote_path);
  auto opening = open_for_download(remote_path);
  RemoteOpened opened = co_await std::move(opening);
  const std::string handle = std::move(opened.handle);
  const std::optional<std::uint64_t> known_size = opened.attrs.size;
  const std::uint64_t expected = known_size.value_or(0);

  // Made here on the session's strand, as the data is written here too: a hop to the blocking pool
  // and back would cost a small file more than creating it does.
  core::StagedFile staged;
  try {
    staged = make_staged_local_file(local_path);
  } catch (...) {
    session_->close_detached(handle);
    throw;
  }

  ProgressTracker tracker(task_id, expected, progress);
  const std::uint32_t chunk_size = request_size(tuning_.request_bytes, session_->limits().max_read_length);
  struct InFlight {
    sftp::Session::Ticket ticket;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };
  std::deque<InFlight> in_flight;
  std::map<std::uint64_t, std::vector<std::uint8_t>> held;      // arrived ahead of the write position
  std::deque<std::pair<std::uint64_t, std::uint32_t>> gaps;    // short reads to ask for again
  std::uint64_t next_offset = 0;
  std::uint64_t written = 0;
  std::optional<std::uint64_t> eof_at;
  std::exception_ptr failure;

  auto send_read = [&](std::uint64_t at, std::uint32_t length) {
    auto encode = [&](std::uint32_t id) { return sftp::encode_read(id, handle, at, length); };
    in_flight.push_back({session_->send(sftp::kRead, encode), at, length});
  };

  for (;;) {
    while (!failure && in_flight.size() < tuning_.window) {
      if (is_set(cancel)) {
        failure = cancelled_error();
        break;
      }
      while (!gaps.empty() && eof_at && gaps.front().first >= *eof_at) gaps.pop_front();
      if (!gaps.empty()) {
        auto [at, length] = gaps.front();
        gaps.pop_front();
        send_read(at, length);
        continue;
      }
      if (eof_at) break;
      // Requests end at the size the server told, and one more at that size goes out with them to
      // find the end in the same round trip; past it, one request at a time finds the end of a file
      // that grew.
      if (known_size && next_offset > *known_size && !in_flight.empty()) break;
      std::uint32_t length = chunk_size;
      if (known_size && next_offset < *known_size)
        length = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk_size, *known_size - next_offset));
      send_read(next_offset, length);
      next_offset += length;
    }
    if (in_flight.empty()) break;
    InFlight oldest = std::move(in_flight.front());
    in_flight.pop_front();
    try {
      auto waiting = session_->wait(std::move(oldest.ticket));
      sftp::Reply reply = co_await std::move(waiting);
      if (failure) continue;  // drained and discarded
      if (auto* data = std::get_if<sftp::Data>(&reply.body)) {
        std::size_t n = data->bytes.size();
        if (n > oldest.length) throw core::Error(sftp::kMalformedReply);
        if (n == 0) {
          eof_at = std::min(eof_at.value_or(oldest.offset), oldest.offset);
        } else {
          if (n < oldest.length) gaps.emplace_back(oldest.offset + n, static_cast<std::uint32_t>(oldest.length - n));
          held.emplace(oldest.offset, std::move(data->bytes));
        }
      } else {
        const auto& status = std::get<sftp::Status>(reply.body);
        if (status.code != sftp::kEof) throw sftp::status_error(status);
        eof_at = std::min(eof_at.value_or(oldest.offset), oldest.offset);
      }
      while (!held.empty() && held.begin()->first == written) {
        auto& bytes = held.begin()->second;
        staged.write(bytes.data(), bytes.size());
        written += bytes.size();
        held.erase(held.begin());
        tracker.update(written);
      }
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  session_->close_detached(handle);

  if (!failure) {
    try {
      if (!held.empty()) throw core::Error(kRemoteChangedDuringDownload);
      if (known_size && written != *known_size)
        throw core::Error(byte_counts("Incomplete download", written, *known_size));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    staged.abandon();
    std::rethrow_exception(failure);
  }
  auto landing = land(staged, cancel);
  co_await std::move(landing);
  tracker.finish(written);
}

asio::awaitable<SftpDriver::RemoteOpened> SftpDriver::open_for_download(const std::string& remote_path) {
  // The OPEN goes out right behind the STAT, so a small file costs one round trip less; the STAT's
  // failure is still the one reported, and a handle opened meanwhile is given back.
  auto encode_stat = [&](std::uint32_t id) { return sftp::encode_path(sftp::kStat, id, remote_path); };
  auto encode_open = [&](std::uint32_t id) {
    return sftp::encode_open(id, remote_path, sftp::kOpenRead, sftp::Attributes{});
  };
  sftp::Session::Ticket stat_ticket = session_->send(sftp::kStat, encode_stat);
  sftp::Session::Ticket open_ticket = session_->send(sftp::kOpen, encode_open);
  std::exception_ptr opening_failure;
  sftp::Attributes attrs;
  try {
    auto looking = session_->wait(std::move(stat_ticket));
    attrs = sftp::attrs_of(co_await std::move(looking));
  } catch (core::Error& e) {
    opening_failure = std::make_exception_ptr(std::move(e).context(kRemoteStatFailed));
  }
  std::optional<std::string> opened;
  try {
    auto opening = session_->wait(std::move(open_ticket));
    opened = sftp::handle_of(co_await std::move(opening));
  } catch (core::Error& e) {
    if (!opening_failure) opening_failure = std::make_exception_ptr(std::move(e).context(kRemoteOpenFailed));
  }
  if (opening_failure) {
    if (opened) session_->close_detached(*opened);
    std::rethrow_exception(opening_failure);
  }
  co_return RemoteOpened{std::move(*opened), std::move(attrs)};
}

asio::awaitable<void> SftpDriver::land(core::StagedFile& staged, const CancelFlag& cancel) {
  // The data reaches the disk before the staged file takes the destination's name, so a reported
  // success is a whole file even after a crash; the sync and the rename share one turn on the
  // blocking pool. A cancel that came during the sync still wins over the rename.
  auto finalize = [&staged, cancel] {
    staged.sync();
    if (is_set(cancel)) throw core::Error(kTransferCancelled);
    try {
      staged.place();
    } catch (core::Error& e) {
      throw std::move(e).context(kFinalizeDownloadFailed);
    }
  };
  co_await runtime_.run_blocking(std::move(finalize));
}

}  // namespace transfer
