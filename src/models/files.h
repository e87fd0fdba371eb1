#pragma once
// Records of the file manager, transfers and remote text editing, as they cross the bridge.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "models/enum_names.h"

namespace models {

struct FileEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::string> modified;
  std::optional<std::string> permissions;
  bool operator==(const FileEntry&) const = default;
};

// Directories first, then by the fully lower-cased name; equal keys keep their order.
void sort_file_entries(std::vector<FileEntry>& entries);

enum class TransferDirection { Upload, Download };
inline constexpr EnumNames<TransferDirection, 2> kTransferDirection{{"upload", "download"}};

enum class TransferStatus { Queued, Running, Completed, Failed, Cancelled };
inline constexpr EnumNames<TransferStatus, 5> kTransferStatus{
    {"queued", "running", "completed", "failed", "cancelled"}};

struct TransferProgressEvent {
  std::string task_id;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t speed_bytes_per_sec = 0;
  TransferStatus status = TransferStatus::Running;
  std::optional<std::string> error;
};

struct RemoteConnectResult {
  std::string conn_id;
  std::string initial_dir;
};

enum class LineEndings { Lf, Crlf, Cr, Mixed };
inline constexpr EnumNames<LineEndings, 4> kLineEndings{{"lf", "crlf", "cr", "mixed"}};

struct RemoteText {
  std::string text;
  std::string revision;
  LineEndings line_endings = LineEndings::Lf;
  bool has_bom = false;
  bool read_only = false;
};

struct RemoteTextEncoding {
  LineEndings line_endings = LineEndings::Lf;
  bool has_bom = false;
};

enum class RemoteTextErrorCode {
  Unavailable, Disconnected, NotRegular, NotText, TooLarge, ReadOnly, Permission, Conflict, Unsupported,
  Metadata, CommitUnknown, Cleanup, Io
};
inline constexpr EnumNames<RemoteTextErrorCode, 13> kRemoteTextErrorCode{
    {"unavailable", "disconnected", "notRegular", "notText", "tooLarge", "readOnly", "permission", "conflict",
     "unsupported", "metadata", "commitUnknown", "cleanup", "io"}};

struct RemoteTextError {
  RemoteTextErrorCode code = RemoteTextErrorCode::Io;
  std::string path;    // "cleanup" only
  std::string detail;  // "io" only
};

core::Json to_json(const FileEntry& v);
core::Json to_json(const std::vector<FileEntry>& v);
// The compact JSON text of a listing, byte for byte what dump_json(to_json(entries)) gives, written
// without a JSON value per field: a listing of many entries would otherwise hold several times its
// text in nodes while the reply is written.
std::string listing_json_text(const std::vector<FileEntry>& entries);
core::Json to_json(const TransferProgressEvent& v);
core::Json to_json(const RemoteConnectResult& v);
core::Json to_json(const RemoteText& v);
core::Json to_json(const RemoteTextError& v);

RemoteTextEncoding read_remote_text_encoding(const core::Json& v);

}  // namespace models
