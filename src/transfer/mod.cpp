/*
 * Supplies the default behaviour of RemoteFileOps's optional operations and the path and message
 * helpers every driver shares. A driver that overrides none of them still gets a stoppable listing
 * (checked only before and after the plain list_dir), a chmod that always fails with the SFTP-only
 * message, and text reads and saves that fail as Unavailable. The helpers build remote paths, the
 * hidden staged names that uploads write into before their final rename, and the outer error
 * messages shown to the user.
 */
#include "transfer/mod.h"

#include <chrono>

#include "core/checked_text.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"

namespace transfer {

asio::awaitable<std::vector<models::FileEntry>> RemoteFileOps::list_dir_with_stop(std::string path,
                                                                                 std::shared_ptr<ListingStop> stop) {
  // A listing stopped before it starts fails here and never reaches list_dir.
  if (stop && stop->stopped()) throw core::Error(stop->reason());
  auto listing = list_dir(std::move(path));
  auto entries = co_await std::move(listing);
  // A stop set while list_dir ran is seen only now: the finished entries are dropped and the
  // stop's reason is thrown instead.
  if (stop && stop->stopped()) throw core::Error(stop->reason());
  co_return entries;
}

asio::awaitable<void> RemoteFileOps::chmod(std::string, std::uint32_t) {
  // The co_return after the throw makes this a coroutine, so the error surfaces at the caller's
  // co_await rather than at the call.
  throw core::Error(kChmodSftpOnly);
  co_return;
}

asio::awaitable<models::RemoteText> RemoteFileOps::read_text(std::string) {
  // Unavailable with its other two fields empty: the caller learns only that text operations are
  // not offered here.
  throw RemoteTextFailure(models::RemoteTextError{models::RemoteTextErrorCode::Unavailable, {}, {}});
  co_return models::RemoteText{};
}

asio::awaitable<models::RemoteText> RemoteFileOps::save_text(std::string, std::string, std::string,
                                                             std::optional<models::RemoteTextEncoding>) {
  throw RemoteTextFailure(models::RemoteTextError{models::RemoteTextErrorCode::Unavailable, {}, {}});
  co_return models::RemoteText{};
}

std::string join_remote_path(std::string_view directory, std::string_view name) {
  std::string out;
  // Only the exact string "/" takes this branch. "/home/u//" with "a" gives "/home/u/a"; "" or
  // "//" strip to nothing and give "/a".
  if (directory == "/") {
    out = "/";
  } else {
    std::size_t end = directory.size();
    while (end > 0 && directory[end - 1] == '/') --end;
    out.assign(directory.substr(0, end));
    out += '/';
  }
  out.append(name);
  return out;
}

std::string staged_remote_path(std::string_view destination, std::string_view tag) {
  // The name is whatever follows the last "/", so "dir/" yields an empty name and is refused.
  std::size_t slash = destination.rfind('/');
  std::string_view name = slash == std::string_view::npos ? destination : destination.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") throw core::Error(kInvalidDestination);
  std::string staged(kStagedPrefix);
  staged.append(tag);
  staged += '-';
  staged += core::new_id();
  // A destination with no "/" gets a bare staged name, a sibling in the same relative directory.
  // "/f" has its slash at 0, so the empty parent joins to "/" followed by the staged name.
  if (slash == std::string_view::npos) return staged;
  return join_remote_path(destination.substr(0, slash), staged);
}

std::optional<std::string> format_remote_mtime(std::uint32_t seconds) {
  return core::format_system_time(seconds);
}

void check_remote_path(std::string_view path) {
  core::check_text(path, core::TextUse::Path, "Remote path");
}

std::string listing_entries_error(std::string_view protocol) {
  // With "SFTP": "SFTP listing has more than 1000000 entries".
  return std::string(protocol) + " listing has more than " + std::to_string(kMaxListingEntries) + " entries";
}

std::string staged_left_behind(std::string_view staged) {
  return "The partial upload remains on the server at " + std::string(staged);
}

std::string name_already_exists(std::string_view path) { return std::string(path) + " already exists"; }

std::string upload_outcome_unknown(std::string_view destination, std::string_view staged) {
  return "The server did not confirm the upload's final rename; the upload may have completed at " +
         std::string(destination) + ", or its staged file may remain at " + std::string(staged);
}

std::string listing_bytes_error(std::string_view protocol) {
  // Shifting by 20 turns bytes into MiB: 64 << 20 becomes 64.
  return std::string(protocol) + " listing is larger than " + std::to_string(kMaxListingBytes >> 20) + " MiB";
}

}  // namespace transfer
