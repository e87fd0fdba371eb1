/*
 * Implements RemoteFileOps over an SFTP session. from_ssh_handle opens the "sftp" subsystem on an
 * SSH connection, wraps the channel as the session's byte stream and starts the session, all
 * within kSftpStartLimit, turning each failure into a message that says which step failed.
 * over_transport starts a session on a given transport without any SSH connection. Listings and
 * downloads are spawned onto the session's executor, and every listing read is bounded by the
 * shared entry and byte limits and can be ended by the driver's listings_stopped_. Each operation
 * wraps the session's error in its own outer message.
 */
#include "transfer/sftp.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "ssh/channel.h"
#include "ssh/timeout.h"
#include "transfer/sftp_edit.h"

namespace transfer {

namespace {

// An SSH channel as the session's byte stream: its stdout is the server's packets; stderr, exit
// status and the like are skipped; end of file or the channel's end ends the stream.
class ChannelTransport final : public sftp::Transport {
 public:
  explicit ChannelTransport(std::shared_ptr<ssh::SshChannel> channel) : channel_(std::move(channel)) {}

  asio::awaitable<std::vector<std::uint8_t>> read() override {
    for (;;) {
      ssh::ChannelEvent event = co_await channel_->read();
      if (auto* data = std::get_if<ssh::ChannelData>(&event)) {
        // Empty data is skipped rather than returned, because an empty vector is what this read
        // returns to mean the stream has ended.
        if (data->is_stderr || data->bytes.empty()) continue;
        co_return std::move(data->bytes);
      }
      // An exit status or signal does not end the stream by itself; the end of file or close that
      // follows does.
      if (std::holds_alternative<ssh::ChannelExitStatus>(event) || std::holds_alternative<ssh::ChannelExitSignal>(event))
        continue;
      co_return std::vector<std::uint8_t>{};
    }
  }

  asio::awaitable<void> write(std::vector<std::uint8_t> bytes) override {
    std::span<const std::uint8_t> view(bytes);
    // The span views bytes owned by this coroutine's frame, which live for the whole write.
    co_await channel_->write(view);
  }

  void close() override { channel_->close(); }

 private:
  std::shared_ptr<ssh::SshChannel> channel_;
};

// rfind starting at 0 can only match at the start, so this is a prefix test.
bool has_prefix(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// What a failed opening of the "sftp" channel reads as (SshConnection::open_session's messages).
core::Error sftp_open_failure(const core::Error& e) {
  // Only the outermost message is classified; the chain underneath is not consulted.
  const std::string& message = e.outermost();
  if (has_prefix(message, "SSH channel request failed")) {
    // A refused subsystem is reported by kSftpRejected alone, without the SSH text.
    if (message.find("Channel request subsystem failed") != std::string::npos) return core::Error(kSftpRejected);
    return core::Error(message).context(kSftpRequestFailed);
  }
  return core::Error(message).context(kSftpOpenChannelFailed);
}

asio::awaitable<std::shared_ptr<SftpDriver>> start_over_connection(core::Runtime& runtime,
                                                                   std::shared_ptr<ssh::SshConnection> connection) {
  ssh::SessionChannelRequest request;
  request.start = ssh::SessionChannelRequest::Start::Subsystem;
  request.command = "sftp";
  // A download keeps this much asked for; a smaller window would hold it to the window per round trip.
  request.receive_window = static_cast<std::uint32_t>(kTransferWindow * kTransferRequestBytes);
  std::shared_ptr<ssh::SshChannel> channel;
  try {
    auto opening = connection->open_session(std::move(request));
    channel = co_await std::move(opening);
  } catch (const core::Error& e) {
    throw sftp_open_failure(e);
  }
  auto transport = std::make_shared<ChannelTransport>(channel);
  std::shared_ptr<sftp::Session> session;
  try {
    auto executor = co_await asio::this_coro::executor;
    auto starting = sftp::Session::start(executor, transport);
    session = co_await std::move(starting);
  } catch (const core::Error& e) {
    // The stream ended before the server's VERSION, or the server's close came before our INIT
    // went out (which comes first depends on timing): the channel closed under us, and that is
    // why the start failed.
    if (e.outermost() == sftp::kSessionEnded || e.outermost() == ssh::kChannelClosedMessage)
      throw core::Error(kSftpClosedBeforeStart).context(kSftpInitFailed);
    // Any other start failure keeps the session's message under kSftpInitFailed.
    throw core::Error(e).context(kSftpInitFailed);
  }
  // The driver holds the connection, so the SSH connection lives at least as long as the driver.
  co_return std::make_shared<SftpDriver>(runtime, std::move(session), std::move(connection));
}

}  // namespace

SftpDriver::SftpDriver(core::Runtime& runtime, std::shared_ptr<sftp::Session> session,
                       std::shared_ptr<ssh::SshConnection> connection)
    : runtime_(runtime), session_(std::move(session)), connection_(std::move(connection)) {}

asio::awaitable<std::shared_ptr<SftpDriver>> SftpDriver::from_ssh_handle(core::Runtime& runtime,
                                                                         std::shared_ptr<ssh::SshConnection> connection) {
  auto starting = start_over_connection(runtime, std::move(connection));
  // An empty result from ssh::within, or a null driver, is reported as the start having timed out.
  auto driver = co_await ssh::within(kSftpStartLimit, std::move(starting));
  if (!driver || !*driver) throw core::Error(kSftpStartTimedOut);
  co_return std::move(*driver);
}

asio::awaitable<std::shared_ptr<SftpDriver>> SftpDriver::over_transport(core::Runtime& runtime,
                                                                        std::shared_ptr<sftp::Transport> transport,
                                                                        sftp::SessionOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto starting = sftp::Session::start(executor, std::move(transport), options);
  auto session = co_await std::move(starting);
  // No SSH connection is held here; only the transport keeps the session going.
  co_return std::make_shared<SftpDriver>(runtime, std::move(session), nullptr);
}

// ---- listing -----------------------------------------------------------------------------------

std::string permission_text(std::uint32_t mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string out(9, '-');
  // Bit 0400 >> i is tested for each letter: 0754 gives "rwxr-xr--". The 07000 bits are not shown.
  for (int i = 0; i < 9; ++i)
    if (mode & (0400u >> i)) out[static_cast<std::size_t>(i)] = kLetters[i];
  return out;
}

models::FileEntry file_entry(const sftp::NameEntry& entry, const std::string& directory) {
  models::FileEntry e;
  e.name = entry.filename;
  e.path = join_remote_path(directory, entry.filename);
  e.is_dir = entry.attrs.is_directory();
  // A missing size reads as 0; a missing time or mode leaves modified or permissions unset.
  e.size = entry.attrs.size.value_or(0);
  if (entry.attrs.atime_mtime) e.modified = format_remote_mtime(entry.attrs.atime_mtime->second);
  if (entry.attrs.permissions) e.permissions = permission_text(*entry.attrs.permissions);
  return e;
}

sftp::ListingBounds SftpDriver::listing_bounds() const {
  sftp::ListingBounds b;
  b.max_entries = kMaxListingEntries;
  b.max_bytes = kMaxListingBytes;
  b.entries_error = listing_entries_error("SFTP");
  b.bytes_error = listing_bytes_error("SFTP");
  // Every bounded read starts with the driver's own stop, so stopping it ends every listing in
  // flight.
  b.stops = {listings_stopped_};
  return b;
}

asio::awaitable<std::string> SftpDriver::home_dir() {
  try {
    // Resolving "." gives the directory the server started the session in; an empty reply is
    // treated as an unexpected reply.
    auto resolving = session_->realpath(".");
    auto names = co_await std::move(resolving);
    if (names.empty()) throw core::Error(sftp::kUnexpectedReply);
    co_return names.front().filename;
  } catch (core::Error& e) {
    throw std::move(e).context(kHomeDirFailed);
  }
}

asio::awaitable<std::vector<models::FileEntry>> SftpDriver::list_dir(std::string path) {
  auto listing = list_dir_with_stop(std::move(path), nullptr);
  co_return co_await std::move(listing);
}

asio::awaitable<std::vector<models::FileEntry>> SftpDriver::list_dir_with_stop(std::string path,
                                                                               std::shared_ptr<ListingStop> stop) {
  auto listing = list_dir_here(std::move(path), std::move(stop));
  // The read runs on the session's executor while the caller waits on its own, and exceptions come
  // back through use_awaitable.
  co_return co_await asio::co_spawn(session_->executor(), std::move(listing), asio::use_awaitable);
}

asio::awaitable<void> SftpDriver::download(std::string remote_path, std::string local_path, CancelFlag cancel,
                                           std::string task_id, bridge::Channel progress) {
  auto copying = download_here(std::move(remote_path), std::move(local_path), std::move(cancel), std::move(task_id),
                               std::move(progress));
  co_await asio::co_spawn(session_->executor(), std::move(copying), asio::use_awaitable);
}

asio::awaitable<std::vector<models::FileEntry>> SftpDriver::list_dir_here(std::string path,
                                                                          std::shared_ptr<ListingStop> stop) {
  check_remote_path(path);
  std::string directory = path;
  try {
    auto resolving = session_->realpath(path);
    auto names = co_await std::move(resolving);
    // The resolved path is used both for the read and for every entry's path; if resolving fails,
    // the given path is used unchanged.
    if (!names.empty()) directory = names.front().filename;
  } catch (const core::Error&) {
    // The path is then listed exactly as given.
  }
  std::vector<sftp::NameEntry> names;
  try {
    auto bounds = listing_bounds();
    // The caller's stop is added beside the driver's, so either one ends the read.
    if (stop) bounds.stops.push_back(std::move(stop));
    auto reading = session_->read_dir(directory, std::move(bounds));
    names = co_await std::move(reading);
  } catch (core::Error& e) {
    throw std::move(e).context(kReadDirFailed);
  }
  std::vector<models::FileEntry> entries;
  entries.reserve(names.size());
  for (const auto& name : names)
    entries.push_back(file_entry(name, directory));
  // Entries are sorted only after all of them are built, as list_dir promises.
  models::sort_file_entries(entries);
  co_return entries;
}

asio::awaitable<void> SftpDriver::mkdir(std::string path) {
  check_remote_path(path);
  try {
    auto making = session_->mkdir(path);
    co_await std::move(making);
  } catch (core::Error& e) {
    throw std::move(e).context(kMkdirFailed);
  }
}

asio::awaitable<void> SftpDriver::rename(std::string old_path, std::string new_path) {
  check_remote_path(old_path);
  check_remote_path(new_path);
  std::optional<core::Error> failure;
  try {
    auto renaming = session_->rename(old_path, new_path);
    co_await std::move(renaming);
  } catch (core::Error& e) {
    failure = std::move(e);
  }
  if (!failure) co_return;
  // A bare failure status does not say why; a name already taken is the common reason, and the
  // one the user can act on. The server's own words stay inside it.
  if (sftp::status_code(*failure) == sftp::kFailure) {
    try {
      // lstat, not stat, so a dangling link at the new name also counts as the name being in use.
      auto looking = session_->lstat(new_path);
      co_await std::move(looking);
      // The resulting chain reads kRenameFailed, then "{new_path} already exists", then the
      // server's status.
      failure->context(name_already_exists(new_path));
    } catch (const core::Error&) {
      // Not there, or not visible: nothing more can be said.
    }
  }
  throw std::move(*failure).context(kRenameFailed);
}

asio::awaitable<void> SftpDriver::remove(std::string path, bool is_dir) {
  check_remote_path(path);
  if (!is_dir) {
    try {
      auto removing = session_->remove(path);
      co_await std::move(removing);
    } catch (core::Error& e) {
      throw std::move(e).context(kRemoveFileFailed);
    }
    co_return;
  }
  try {
    auto deleting = delete_dir_recursive(path);
    co_await std::move(deleting);
  } catch (core::Error& e) {
    throw std::move(e).context(kRecursiveDeleteFailed);
  }
}

asio::awaitable<void> SftpDriver::delete_dir_recursive(std::string directory) {
  // A recursive delete is not stopped by a disconnect (it is a command the user gave), only bounded.
  auto bounds = listing_bounds();
  bounds.stops.clear();
  // The limits apply to each directory separately, one read per level.
  auto reading = session_->read_dir(directory, std::move(bounds));
  auto names = co_await std::move(reading);
  // Children go first because rmdir needs an empty directory. The first failure ends the walk, and
  // whatever was already removed stays removed.
  for (const auto& name : names) {
    std::string child = join_remote_path(directory, name.filename);
    // Only a real directory is entered: links of any kind are removed as themselves.
    if (name.attrs.is_directory()) {
      auto deeper = delete_dir_recursive(child);
      co_await std::move(deeper);
    } else {
      auto removing = session_->remove(child);
      co_await std::move(removing);
    }
  }
  auto removing_dir = session_->rmdir(directory);
  co_await std::move(removing_dir);
}

asio::awaitable<void> SftpDriver::chmod(std::string path, std::uint32_t mode) {
  check_remote_path(path);
  std::uint32_t kept = 0;
  try {
    auto looking = session_->lstat(path);
    auto attrs = co_await std::move(looking);
    // Only the setuid, setgid and sticky bits of the current mode survive. With a current mode of
    // 04755 and a requested 0644, the result is 04644.
    if (attrs.permissions) kept = *attrs.permissions & 07000;
  } catch (const core::Error&) {
    // Without the current mode no special bit is kept.
  }
  sftp::Attributes attrs;
  // Only the low nine bits of the request are used, so a caller cannot set the special bits.
  attrs.permissions = kept | (mode & 0777);
  try {
    auto setting = session_->setstat(path, attrs);
    co_await std::move(setting);
  } catch (core::Error& e) {
    throw std::move(e).context(kChmodFailed);
  }
}

// ---- text editing ------------------------------------------------------------------------------

asio::awaitable<models::RemoteText> SftpDriver::read_text(std::string path) {
  // The session stays alive for the read even if the connection is disconnected meanwhile.
  auto session = session_;
  auto reading = read_remote_text(*session, std::move(path));
  co_return co_await std::move(reading);
}

asio::awaitable<models::RemoteText> SftpDriver::save_text(std::string path, std::string revision, std::string text,
                                                          std::optional<models::RemoteTextEncoding> encoding) {
  // The copy keeps the session alive for the whole save, just as in read_text.
  auto session = session_;
  auto saving = save_remote_text(*session, std::move(path), std::move(revision), std::move(text), std::move(encoding));
  co_return co_await std::move(saving);
}

}  // namespace transfer
