#include "transfer/ftp_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/error.h"
#include "core/staged_file.h"
#include "core/unique_fd.h"
#include "transfer/file_writer.h"
#include "transfer/ftp_client_internal.h"
#include "transfer/ftp_listing.h"
#include "transfer/mod.h"
#include "transfer/progress.h"

namespace transfer {
namespace {

using ftp_detail::check_command_text;
using ftp_detail::is_cancelled;
using ftp_detail::kCancelled;
using ftp_detail::kChunk;

// `error` with `cause` inside it: the messages of both, outermost first; the kind of `error`.
core::Error with_cause(const core::Error& error, const core::Error& cause) {
  core::Error out = cause;
  const auto& outer = error.messages();
  for (auto it = outer.rbegin(); it != outer.rend(); ++it) out.context(*it);
  if (error.kind()) out.with_kind(*error.kind());
  return out;
}

}  // namespace

// ---- transfers ----

bool FtpClient::remote_file_exists(const std::string& path) {
  Reply m = command("MLST " + path);
  if (m.code == 250) {
    auto nl = m.text.find('\n');
    if (nl != std::string::npos) {
      auto end = m.text.find('\n', nl + 1);
      std::string second = m.text.substr(nl + 1, end == std::string::npos ? std::string::npos : end - nl - 1);
      if (second.find_first_not_of(" \t\r") != std::string::npos) return ftp_facts_name_a_file(second);
    }
  }
  return command("SIZE " + path).code == 213;
}

void FtpClient::upload(const std::string& local_path, const std::string& remote_path, const std::atomic<bool>& cancel,
                       const FtpProgress& progress) {
  if (is_cancelled(cancel)) throw core::Error(kCancelled);
  core::UniqueFd file(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw core::os_error(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw core::os_error(errno);
  if (!S_ISREG(st.st_mode)) throw core::Error("Not a regular file: " + local_path);
  const std::uint64_t expected = static_cast<std::uint64_t>(st.st_size);

  std::lock_guard g(lock_);
  if (is_cancelled(cancel)) throw core::Error(kCancelled);
  check_command_text(remote_path);
  ensure_in_step();
  std::string staged = staged_remote_path(remote_path, "part");
  // Removes the staged file after a failure; when it cannot (the connection is gone, the server
  // refuses), the error names the file left behind.
  auto dele_staged = [&](core::Error error) -> core::Error {
    bool removed = false;
    try {
      if (!out_of_step_ && !interrupt_->fired()) {
        Reply r = command("DELE " + staged);
        removed = r.code == 250 || (r.code == 550 && !remote_file_exists(staged));
      }
    } catch (const core::Error&) {
    }
    if (!removed) error.context(staged_left_behind(staged));
    return error;
  };

  Data data;
  try {
    data = open_data("STOR " + staged, &cancel);
  } catch (core::Error& e) {
    if (e.is(kFtpCancelled)) throw core::Error(kCancelled);
    throw std::move(e).context("FTP STOR failed");
  }
  if (progress.started) progress.started(expected);

  std::vector<char> buf(kChunk, 0);
  std::uint64_t sent = 0;
  auto fail_copy = [&](core::Error error) {
    std::optional<std::string> refusal = abort_data(data);
    // The status follows the user's request, whatever error the stop itself caused.
    if (error.is(kFtpCancelled) || is_cancelled(cancel)) throw dele_staged(core::Error(kCancelled));
    // A server that stops taking data (a full disk, a quota) says why on the control connection;
    // the broken data connection is only the consequence.
    if (refusal) error = with_cause(error, core::Error("FTP server replied: " + *refusal));
    throw dele_staged(std::move(error));
  };
  for (;;) {
    if (is_cancelled(cancel)) fail_copy(core::Error(kFtpCancelled, kCancelled));
    ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_copy(core::os_error(errno));
    }
    if (n == 0) break;
    try {
      data.stream.write_all(buf.data(), static_cast<std::size_t>(n), rules(&cancel));
    } catch (const core::Error& e) {
      fail_copy(e);
    }
    sent += static_cast<std::uint64_t>(n);
    if (progress.update) progress.update(sent);
  }
  try {
    finish_data(data, nullptr);
  } catch (core::Error& e) {
    throw dele_staged(std::move(e).context("FTP STOR finish failed"));
  }
  if (sent != expected) {
    throw dele_staged(
        core::Error("Incomplete FTP upload: " + std::to_string(sent) + "/" + std::to_string(expected) + " bytes"));
  }
  if (is_cancelled(cancel)) throw dele_staged(core::Error(kCancelled));

  auto rename_to = [&](const std::string& from, const std::string& to) {
    expect("RNFR " + from, {350});
    expect("RNTO " + to, {250});
  };
  // The staged file's own rename: an RNTO that got no reply may have been carried out, so that
  // failure is an unknown outcome, never a failure with a leftover.
  auto put_in_place = [&](const std::optional<std::string>& backup) {
    expect("RNFR " + staged, {350});
    Reply r;
    try {
      r = command("RNTO " + remote_path);
    } catch (core::Error& e) {
      if (backup) e.context("Original FTP file remains at " + *backup);
      throw std::move(e).context(upload_outcome_unknown(remote_path, staged)).with_kind(kOutcomeUnknownKind);
    }
    if (r.code != 250) throw core::Error("FTP server replied: " + r.text);
  };
  try {
    put_in_place(std::nullopt);
  } catch (core::Error& first) {
    if (first.is(kOutcomeUnknownKind)) throw;
    if (out_of_step_ || interrupt_->fired()) throw dele_staged(std::move(first).context("Failed to finalize FTP upload"));
    if (!remote_file_exists(remote_path)) throw dele_staged(std::move(first).context("Failed to finalize FTP upload"));
    std::string backup = staged_remote_path(remote_path, "backup");
    try {
      rename_to(remote_path, backup);
    } catch (core::Error& e) {
      throw dele_staged(std::move(e).context("Failed to back up existing FTP file"));
    }
    try {
      put_in_place(backup);
    } catch (core::Error& second) {
      if (second.is(kOutcomeUnknownKind)) throw;
      bool restored = true;
      try {
        rename_to(backup, remote_path);
      } catch (const core::Error&) {
        restored = false;
      }
      if (restored) throw dele_staged(std::move(second).context("Failed to finalize FTP upload"));
      throw dele_staged(std::move(second).context("Original FTP file remains at " + backup));
    }
    try {
      command("DELE " + backup);
    } catch (const core::Error&) {
    }
  }
  if (progress.finished) progress.finished(sent);
}

void FtpClient::download(const std::string& remote_path, const std::string& local_path, const std::atomic<bool>& cancel,
                         const FtpProgress& progress) {
  if (is_cancelled(cancel)) throw core::Error(kCancelled);
  std::lock_guard g(lock_);
  if (is_cancelled(cancel)) throw core::Error(kCancelled);
  check_command_text(remote_path);
  ensure_in_step();

  std::optional<std::uint64_t> expected;
  {
    Reply size = command("SIZE " + remote_path);
    if (size.code == 213) {
      try {
        expected = std::stoull(size.text.substr(4));
      } catch (const std::exception&) {
      }
    }
  }
  Data data;
  try {
    data = open_data("RETR " + remote_path, &cancel);
  } catch (core::Error& e) {
    if (e.is(kFtpCancelled)) throw core::Error(kCancelled);
    throw std::move(e).context("FTP RETR failed");
  }

  core::StagedFile file;
  try {
    file = make_staged_local_file(local_path);
  } catch (const core::Error&) {
    abort_data(data);
    throw;
  }
  // Reserving the space up front fails at once on a full disk, rather than near the end, and
  // lays the file out in a few large extents. Filesystems that cannot reserve just write.
  if (expected && *expected > 0 &&
      ::fallocate(file.fd(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(*expected)) != 0 && errno == ENOSPC) {
    int err = errno;
    file.abandon();
    abort_data(data);
    throw core::os_error(err);
  }
  // Writeback and the fsync run beside the transfer; the writer goes before the file it writes to.
  std::optional<DurableFileWriter> writer;
  writer.emplace(file.fd());
  auto discard = [&] {
    writer.reset();
    file.abandon();
  };
  if (progress.started) progress.started(expected.value_or(0));

  std::uint64_t received = 0;
  auto fail_copy = [&](core::Error error) {
    discard();
    abort_data(data);
    if (error.is(kFtpCancelled) || is_cancelled(cancel)) throw core::Error(kCancelled);
    throw error;
  };
  try {
    // Small enough to stay in the processor's caches until the write copies it out: larger reads
    // were no faster and cost more CPU.
    std::vector<char> buf(kChunk);
    for (;;) {
      if (is_cancelled(cancel)) throw core::Error(kFtpCancelled, kCancelled);
      std::size_t n = data.stream.read_some(buf.data(), buf.size(), rules(&cancel));
      if (n == 0) break;
      writer->write(buf.data(), n);
      received += n;
      if (progress.update) progress.update(received);
    }
    // The fsync runs while the server's final reply is awaited.
    writer->close();
  } catch (const core::Error& e) {
    fail_copy(e);
  }
  try {
    finish_data(data, nullptr);
  } catch (core::Error& e) {
    discard();
    throw std::move(e).context("FTP RETR finish failed");
  }
  if (expected && *expected != received) {
    discard();
    throw core::Error("Incomplete FTP download: " + std::to_string(received) + "/" + std::to_string(*expected) +
                      " bytes");
  }
  try {
    writer->wait();
  } catch (const core::Error&) {
    discard();
    throw;
  }
  if (is_cancelled(cancel)) {
    discard();
    throw core::Error(kCancelled);
  }
  // The writer's thread synced the file.
  file.mark_synced();
  try {
    file.place();
  } catch (core::Error& e) {
    throw std::move(e).context("Failed to finalize FTP download");
  }
  if (progress.finished) progress.finished(received);
}

}  // namespace transfer
