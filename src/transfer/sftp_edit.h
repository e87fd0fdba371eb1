#pragma once
// In-place editing of small remote text files over SFTP: a consistent snapshot of a file's bytes
// and attributes, its decoding into a RemoteText with a revision token, and the save that replaces
// the file only if it is still the revision the editor read.
//
// A save never leaves the target half-written: the new bytes go into a hidden staged file beside
// it (created 0600 with EXCL), whose mode, owner and size are checked and synced before one
// posix-rename puts it in place; any failure before that removes the staged file again.
//
// Every failure is a models::RemoteTextError, thrown as RemoteTextFailure (transfer/mod.h).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "models/files.h"
#include "transfer/mod.h"
#include "transfer/sftp_session.h"

namespace transfer {

// ---- limits ----------------------------------------------------------------------------------

// A file that is read, a text that is saved and the bytes a save writes; one byte more is too large.
inline constexpr std::size_t kRemoteTextLimit = 512 * 1024;
// The longest detail of an "io" error, in characters.
inline constexpr std::size_t kRemoteTextDetailChars = 180;

// One consistent read of a regular remote file: the attributes FSTAT gave for the open file and
// every byte of it.
struct Snapshot {
  sftp::Attributes attrs;
  std::string bytes;
};

// What a save writes: nothing when the new content equals the file's.
struct PreparedSave {
  models::RemoteText current;
  std::optional<std::string> bytes;
};

[[noreturn]] void fail_text(models::RemoteTextErrorCode code);

// "io" with the cleaned display text of the error.
models::RemoteTextError text_io_error(const std::exception& error);
// Any failure as a RemoteTextError: a RemoteTextFailure as it is, an SFTP status of
// SSH_FX_PERMISSION_DENIED as "permission", anything else as "io".
models::RemoteTextError text_error_of(const std::exception_ptr& error);

// The bytes as text, or "notText": valid UTF-8 without control characters other than TAB, LF, CR.
std::string_view check_text(std::string_view bytes);

// Size, modification time, permissions, uid and gid: the attributes a revision covers.
bool same_revision_attributes(const sftp::Attributes& a, const sftp::Attributes& b);
// SHA-256 over the 45-byte attribute prefix and the bytes, as 64 lower-case hex digits.
std::string revision_of(const sftp::Attributes& attrs, std::string_view bytes);

// The snapshot decoded for the editor; fails only with "notText".
models::RemoteText document_of(const Snapshot& snapshot);
// Checks a save against the snapshot and builds the bytes it would write.
PreparedSave prepare_save(const Snapshot& snapshot, std::string_view revision, std::string_view text,
                          const std::optional<models::RemoteTextEncoding>& encoding);

// LSTAT, OPEN, FSTAT, a bounded read, CLOSE and LSTAT again, with the checks that the file is
// regular, small enough and did not change in between. `open_flags` never create or truncate.
asio::awaitable<Snapshot> read_snapshot(sftp::Session& session, std::string path, std::uint32_t open_flags,
                                        bool missing_is_conflict);

asio::awaitable<models::RemoteText> read_remote_text(sftp::Session& session, std::string path);
asio::awaitable<models::RemoteText> save_remote_text(sftp::Session& session, std::string path, std::string revision,
                                                     std::string text,
                                                     std::optional<models::RemoteTextEncoding> encoding);

}  // namespace transfer
