#pragma once
// SftpDriver: RemoteFileOps over one SFTP session (transfer/sftp_session.h) on a channel of an SSH
// connection running the "sftp" subsystem.
//
// Directory operations send one request after another and wrap failures in the context the
// interface shows ("SFTP read_dir failed", ...). Uploads and downloads keep a bounded window of
// read or write requests in flight (kTransferWindow reads of kTransferRequestBytes; writes of the
// size the server names, up to kUploadBytesInFlight of them) while
// everything observable stays sequential: data reaches the local disk in file order, progress
// counts acknowledged bytes, no request is sent once the cancel flag is seen (what is in flight is
// drained and discarded), and partial data never appears under the destination's name.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.h"
#include "core/staged_file.h"
#include "core/unique_fd.h"
#include "ssh/connection.h"
#include "transfer/mod.h"
#include "transfer/sftp_session.h"

namespace transfer {

// ---- limits ----------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kSftpStartLimit{15};
// Requests of one transfer in flight at once, and the size of each read (and of each write to a
// server that names no write limit).
inline constexpr std::size_t kTransferWindow = 64;
inline constexpr std::uint32_t kTransferRequestBytes = 64 * 1024;
// A write's size where the server names its limit (OpenSSH's sftp-server: 261,120 bytes), which
// caps it. The server handles one request after another, each at a cost of its own: a busy server
// takes the same bytes in a quarter as many writes markedly faster (over a long link, a new
// connection's 64 MiB upload in little more than half the time).
inline constexpr std::uint32_t kUploadRequestBytes = 256 * 1024;
// Bytes of writes in flight, and fewer until a connection's first large upload has completed: a
// fresh OpenSSH server takes that upload measurably slower when given more at once, on loopback
// and over long links alike; later uploads keep the larger amount, which long links can fill.
// (In requests of kTransferRequestBytes, 64 and 32, within kTransferWindow.)
inline constexpr std::size_t kUploadBytesInFlight = 4 * 1024 * 1024;
inline constexpr std::size_t kFirstUploadBytesInFlight = 2 * 1024 * 1024;

// ---- messages --------------------------------------------------------------------------------

inline constexpr const char* kSftpOpenChannelFailed = "Failed to open SSH channel for SFTP";
inline constexpr const char* kSftpRequestFailed = "Failed to request SFTP subsystem";
inline constexpr const char* kSftpRejected = "SSH server rejected the SFTP subsystem";
inline constexpr const char* kSftpClosedBeforeStart = "SSH channel closed before starting SFTP";
inline constexpr const char* kSftpInitFailed = "Failed to initialize SFTP session";
inline constexpr const char* kSftpStartTimedOut = "Timed out starting SFTP subsystem";
inline constexpr const char* kHomeDirFailed = "Failed to resolve remote home directory";
inline constexpr const char* kReadDirFailed = "SFTP read_dir failed";
inline constexpr const char* kMkdirFailed = "SFTP mkdir failed";
inline constexpr const char* kRenameFailed = "SFTP rename failed";
inline constexpr const char* kRemoveFileFailed = "SFTP remove_file failed";
inline constexpr const char* kRecursiveDeleteFailed = "SFTP recursive delete failed";
inline constexpr const char* kChmodFailed = "SFTP chmod failed";

struct SftpTuning {
  std::size_t window = kTransferWindow;
  std::uint32_t request_bytes = kTransferRequestBytes;
  // The size of a write where the server names its limit (which caps it).
  std::uint32_t write_bytes = kUploadRequestBytes;
  // Bytes of writes in flight (at most `window` requests, at least one), and until an upload larger
  // than the first amount has completed.
  std::size_t upload_bytes = kUploadBytesInFlight;
  std::size_t first_upload_bytes = kFirstUploadBytesInFlight;
};

class SftpDriver final : public RemoteFileOps {
 public:
  // Opens a session channel with the "sftp" subsystem on the connection and starts SFTP on it, all
  // within 15 s; a request then fails once the server has sent nothing for 30 s while it waited.
  // The driver holds the connection.
  static asio::awaitable<std::shared_ptr<SftpDriver>> from_ssh_handle(core::Runtime& runtime,
                                                                      std::shared_ptr<ssh::SshConnection> connection);
  // Over any byte stream (tests drive a local sftp-server through pipes).
  static asio::awaitable<std::shared_ptr<SftpDriver>> over_transport(core::Runtime& runtime,
                                                                     std::shared_ptr<sftp::Transport> transport,
                                                                     sftp::SessionOptions options = {});

  const sftp::Session& session() const { return *session_; }
  void set_tuning(SftpTuning tuning) { tuning_ = tuning; }

  asio::awaitable<std::string> home_dir() override;
  asio::awaitable<std::vector<models::FileEntry>> list_dir(std::string path) override;
  asio::awaitable<std::vector<models::FileEntry>> list_dir_with_stop(std::string path,
                                                                     std::shared_ptr<ListingStop> stop) override;
  asio::awaitable<void> mkdir(std::string path) override;
  asio::awaitable<void> rename(std::string old_path, std::string new_path) override;
  asio::awaitable<void> remove(std::string path, bool is_dir) override;
  asio::awaitable<void> chmod(std::string path, std::uint32_t mode) override;
  // Remote text editing (transfer/sftp_edit.h); failures are RemoteTextFailure.
  asio::awaitable<models::RemoteText> read_text(std::string path) override;
  asio::awaitable<models::RemoteText> save_text(std::string path, std::string revision, std::string text,
                                                std::optional<models::RemoteTextEncoding> encoding) override;
  asio::awaitable<void> upload(std::string local_path, std::string remote_path, CancelFlag cancel,
                               std::string task_id, bridge::Channel progress) override;
  asio::awaitable<void> download(std::string remote_path, std::string local_path, CancelFlag cancel,
                                 std::string task_id, bridge::Channel progress) override;
  void stop_listings() override { listings_stopped_->stop(); }

  SftpDriver(core::Runtime& runtime, std::shared_ptr<sftp::Session> session,
             std::shared_ptr<ssh::SshConnection> connection);

 private:
  // The operations themselves; listings, downloads and small uploads run on the session's strand.
  asio::awaitable<std::vector<models::FileEntry>> list_dir_here(std::string path, std::shared_ptr<ListingStop> stop);
  asio::awaitable<void> upload_here(core::UniqueFd source, std::uint64_t expected, std::string remote_path,
                                    CancelFlag cancel, std::string task_id, bridge::Channel progress);
  asio::awaitable<void> download_here(std::string remote_path, std::string local_path, CancelFlag cancel,
                                      std::string task_id, bridge::Channel progress);
  // An upload's remote side: the destination, the staged file the data goes to and its handle, and
  // the LSTAT of the destination sent with the open (taken once the local file has ended).
  struct StagedUpload {
    std::string destination;
    std::string path;
    std::string handle;
    std::optional<sftp::Session::Ticket> destination_probe;
  };
  // The requests that end an upload, sent right behind its last write: FSETSTAT keeping a replaced
  // file's permission bits, the fsync extension where the server has it, and CLOSE.
  struct UploadEnd {
    std::optional<sftp::Session::Ticket> keeping_mode, syncing, closing;
  };
  // The LSTAT of `destination` and the exclusive OPEN of its staged name, the open's failure under
  // "Failed to create staged remote file".
  asio::awaitable<StagedUpload> open_staged_upload(std::string destination);
  // Takes the LSTAT's reply and sends the end of the upload.
  asio::awaitable<UploadEnd> send_upload_end(StagedUpload& remote);
  // Waits for the end's replies in order, then checks that every byte was acknowledged and that no
  // cancel came; the first failure removes the staged file (closing its handle when no end was
  // sent) and is thrown, otherwise the staged file is put in place.
  asio::awaitable<void> finish_upload(const StagedUpload& remote, std::optional<UploadEnd> end,
                                      std::exception_ptr failure, std::uint64_t acknowledged, std::uint64_t expected,
                                      const CancelFlag& cancel);
  // A file to download: its handle and what STAT told of it.
  struct RemoteOpened {
    std::string handle;
    sftp::Attributes attrs;
  };
  // STAT and OPEN of `remote_path` for reading, their failures under "Failed to stat remote file"
  // and "Failed to open remote file".
  asio::awaitable<RemoteOpened> open_for_download(const std::string& remote_path);
  // A download's complete staged file made durable and put in place, unless cancelled meanwhile.
  asio::awaitable<void> land(core::StagedFile& staged, const CancelFlag& cancel);
  asio::awaitable<void> delete_dir_recursive(std::string directory);
  sftp::ListingBounds listing_bounds() const;
  // Moves the complete staged upload onto the destination.
  asio::awaitable<void> put_in_place(const std::string& staged, const std::string& destination);
  // After a failed upload: removes the staged file and throws `failure`, with the staged file's
  // path as the outer message when it could not be removed.
  asio::awaitable<void> remove_staged(const std::string& staged, std::exception_ptr failure);
  // The size of an upload's writes, and how many it may have in flight now (see
  // kFirstUploadBytesInFlight).
  struct UploadShape {
    std::uint32_t write_bytes = 0;
    std::size_t window = 0;
  };
  UploadShape upload_shape() const;

  core::Runtime& runtime_;
  std::shared_ptr<sftp::Session> session_;
  std::shared_ptr<ssh::SshConnection> connection_;
  SftpTuning tuning_;
  // An upload larger than the first window carries has completed: later ones get the full window.
  std::atomic<bool> large_upload_done_{false};
  std::shared_ptr<ListingStop> listings_stopped_ = std::make_shared<ListingStop>(sftp::kListingStopped);
};

// The nine-character permission text of a mode ("rwxr-xr-x"); special bits are not shown.
std::string permission_text(std::uint32_t mode);
// One listing entry from a READDIR name and the listed directory's path.
models::FileEntry file_entry(const sftp::NameEntry& entry, const std::string& directory);

}  // namespace transfer
