#pragma once
// The file manager's one interface to a remote machine, RemoteFileOps, and the helpers every
// driver shares: joining a remote directory and a name, the hidden staged names used to replace
// remote files safely, the listing time format, and the cleaning of error text for display.
//
// A connection is held through a shared_ptr: the connection table, each running transfer and each
// command in flight hold their own, and every operation may run while others of the same
// connection run. The connection's resources go when the last holder lets go.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "bridge/channel.h"
#include "core/error.h"
#include "core/text.h"
#include "models/files.h"
#include "transfer/listing_stop.h"

namespace transfer {

inline constexpr const char* kInvalidDestination = "Invalid destination file path";
inline constexpr const char* kChmodSftpOnly = "Changing permissions (chmod) is only supported over SFTP";
inline constexpr const char* kTransferCancelled = "Transfer cancelled";
inline constexpr const char* kListingCancelled = "Listing cancelled";

inline constexpr std::string_view kStagedPrefix = ".zelvaterm-";

// One directory listing, whatever the protocol: a server that never ends a listing, or sends a
// directory too large to show, is stopped at these and the error names the limit.
inline constexpr std::size_t kMaxListingEntries = 1'000'000;
inline constexpr std::size_t kMaxListingBytes = 64 << 20;
// "{protocol} listing has more than 1000000 entries", "{protocol} listing is larger than 64 MiB".
std::string listing_entries_error(std::string_view protocol);
std::string listing_bytes_error(std::string_view protocol);

// The outer message of a failed upload whose staged file could not be removed (the server was
// gone or refused): the user learns where the partial file is.
std::string staged_left_behind(std::string_view staged);

// "{path} already exists": why a rename onto a name in use was refused.
std::string name_already_exists(std::string_view path);

// The outer message of an upload whose final rename got no reply: the server may have carried it
// out or not, so the user learns both places the file may be.
std::string upload_outcome_unknown(std::string_view destination, std::string_view staged);
// The kind of that error: nothing is to be cleaned up after it.
inline constexpr const char* kOutcomeUnknownKind = "OutcomeUnknown";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The failure of a remote text operation, as its own value (not an error chain).
struct RemoteTextFailure : std::exception {
  explicit RemoteTextFailure(models::RemoteTextError e) : error(std::move(e)) {}
  const char* what() const noexcept override { return "remote text failure"; }
  models::RemoteTextError error;
};

class RemoteFileOps {
 public:
  virtual ~RemoteFileOps() = default;

  // The connection has left the table: listings in flight stop at once (their handles and
  // memory are freed); transfers hold their own handle and go on.
  virtual void stop_listings() {}

  virtual asio::awaitable<std::string> home_dir() = 0;
  // Sorted with models::sort_file_entries.
  virtual asio::awaitable<std::vector<models::FileEntry>> list_dir(std::string path) = 0;
  // The same, ended by `stop` (cancel_remote_listing): it fails with the stop's reason and frees
  // what it held. By default the stop is seen only once the listing has ended.
  virtual asio::awaitable<std::vector<models::FileEntry>> list_dir_with_stop(std::string path,
                                                                             std::shared_ptr<ListingStop> stop);
  virtual asio::awaitable<void> mkdir(std::string path) = 0;
  virtual asio::awaitable<void> rename(std::string old_path, std::string new_path) = 0;
  // A directory is removed with everything in it.
  virtual asio::awaitable<void> remove(std::string path, bool is_dir) = 0;
  virtual asio::awaitable<void> chmod(std::string path, std::uint32_t mode);
  virtual asio::awaitable<models::RemoteText> read_text(std::string path);
  virtual asio::awaitable<models::RemoteText> save_text(std::string path, std::string revision, std::string text,
                                                        std::optional<models::RemoteTextEncoding> encoding);
  // Sends the "running" and "completed" records through a ProgressTracker; a failure is thrown.
  virtual asio::awaitable<void> upload(std::string local_path, std::string remote_path, CancelFlag cancel,
                                       std::string task_id, bridge::Channel progress) = 0;
  virtual asio::awaitable<void> download(std::string remote_path, std::string local_path, CancelFlag cancel,
                                         std::string task_id, bridge::Channel progress) = 0;
};

// "/" + name for the root; otherwise the directory without trailing "/" characters, "/", name.
std::string join_remote_path(std::string_view directory, std::string_view name);

// A hidden sibling of `destination`: ".zelvaterm-{tag}-{uuid}" beside it (alone when it has no
// "/"). A destination whose name is empty, "." or ".." fails with "Invalid destination file path".
std::string staged_remote_path(std::string_view destination, std::string_view tag);

// SFTP modification time (seconds since 1970 UTC) as "%Y-%m-%d %H:%M".
std::optional<std::string> format_remote_mtime(std::uint32_t seconds);

// The first `limit` characters that are not control characters (U+0000-U+001F, U+007F-U+009F).
using core::clean_error_text;

// A remote path holding a NUL byte would be cut short by the server: it is refused unsent, with the
// message of core::check_text ("Remote path contains a NUL byte: ...").
void check_remote_path(std::string_view path);

}  // namespace transfer
