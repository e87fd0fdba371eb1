#pragma once
// The SFTP version 3 wire format: packet framing, the requests this client sends and the replies it
// reads. Pure functions over bytes, no I/O, so a table test and a fuzz target drive them directly.
//
// Every packet is a uint32 length followed by that many bytes: a type byte, then (for everything
// but INIT and VERSION) a uint32 request id, then the fields of the type. Integers are big-endian,
// strings are a uint32 length followed by the bytes. A reply that does not parse exactly (short,
// over-long, trailing bytes, counts that cannot fit) fails with kMalformedReply.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace transfer::sftp {

// ---- limits ----------------------------------------------------------------------------------

inline constexpr std::uint32_t kProtocolVersion = 3;
// The largest reply accepted (the length field's value): OpenSSH's own bound on a message.
inline constexpr std::uint32_t kMaxPacketBytes = 256 * 1024;
// Extension pairs in a VERSION reply and extended attributes per entry, at most.
inline constexpr std::uint32_t kMaxExtensions = 64;

inline constexpr const char* kMalformedReply = "Malformed SFTP reply";

// ---- packet types, status codes and flags (draft-ietf-secsh-filexfer-02) ----------------------

enum PacketType : std::uint8_t {
  kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kLstat = 7, kFstat = 8,
  kSetstat = 9, kFsetstat = 10, kOpendir = 11, kReaddir = 12, kRemove = 13, kMkdir = 14, kRmdir = 15,
  kRealpath = 16, kStat = 17, kRename = 18, kReadlink = 19, kSymlink = 20,
  kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105,
  kExtended = 200, kExtendedReply = 201,
};

enum StatusCode : std::uint32_t {
  kOk = 0, kEof = 1, kNoSuchFile = 2, kPermissionDenied = 3, kFailure = 4, kBadMessage = 5,
  kNoConnection = 6, kConnectionLost = 7, kOpUnsupported = 8,
};

enum OpenFlags : std::uint32_t {
  kOpenRead = 0x01, kOpenWrite = 0x02, kOpenAppend = 0x04, kOpenCreate = 0x08, kOpenTruncate = 0x10,
  kOpenExclusive = 0x20,
};

enum AttrFlags : std::uint32_t {
  kAttrSize = 0x01, kAttrUidGid = 0x02, kAttrPermissions = 0x04, kAttrAcModTime = 0x08,
  kAttrExtended = 0x80000000u,
};

inline constexpr std::uint32_t kFileTypeMask = 0170000;
inline constexpr std::uint32_t kTypeDirectory = 0040000;
inline constexpr std::uint32_t kTypeRegular = 0100000;

inline constexpr const char* kPosixRenameExtension = "posix-rename@openssh.com";
inline constexpr const char* kFsyncExtension = "fsync@openssh.com";
inline constexpr const char* kLimitsExtension = "limits@openssh.com";

// ---- records ---------------------------------------------------------------------------------

struct Attributes {
  std::optional<std::uint64_t> size;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> uid_gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> atime_mtime;
  bool operator==(const Attributes&) const = default;

  bool is_directory() const { return permissions && (*permissions & kFileTypeMask) == kTypeDirectory; }
};

struct NameEntry {
  std::string filename;
  std::string longname;
  Attributes attrs;
  bool operator==(const NameEntry&) const = default;
};

struct Version {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;  // name, data
  bool has_extension(std::string_view name, std::string_view data) const;
};

struct Limits {
  std::uint64_t max_packet_length = 0;
  std::uint64_t max_read_length = 0;
  std::uint64_t max_write_length = 0;
  std::uint64_t max_open_handles = 0;
};

struct Status {
  std::uint32_t code = kOk;
  std::string message;
};
struct Handle {
  std::string handle;
};
struct Data {
  std::vector<std::uint8_t> bytes;
};
struct Names {
  std::vector<NameEntry> entries;
};
struct AttrsReply {
  Attributes attrs;
};
struct ExtendedReply {
  std::vector<std::uint8_t> payload;
};
using ReplyBody = std::variant<Status, Handle, Data, Names, AttrsReply, ExtendedReply>;

struct Reply {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  ReplyBody body;
};

// ---- framing and decoding --------------------------------------------------------------------

// The size of the whole first packet in `buffer` (length field included) once it is complete, 0
// while more bytes are needed. A length of 0 or over kMaxPacketBytes fails with kMalformedReply.
std::size_t complete_packet_size(std::span<const std::uint8_t> buffer);

// `packet` is one packet without its length field (type byte first).
Version decode_version(std::span<const std::uint8_t> packet);
// Any reply but VERSION; its type decides the body. Other types fail with kMalformedReply.
Reply decode_reply(std::span<const std::uint8_t> packet);
// The payload of the reply to a limits@openssh.com request.
Limits decode_limits(std::span<const std::uint8_t> payload);

// A bit per reply type, for the set of replies a request may get.
constexpr std::uint32_t reply_bit(std::uint8_t type) {
  if (type == kExtendedReply) return 1u << 5;
  return type >= kStatus && type <= kAttrs ? 1u << (type - kStatus) : 0u;
}
// The replies a request of this type (or extended request name) may be answered with.
std::uint32_t expected_replies(std::uint8_t request_type, std::string_view extension = {});

// ---- encoding (whole packets, length field included) -----------------------------------------

std::vector<std::uint8_t> encode_init();
// REALPATH, OPENDIR, REMOVE, RMDIR, LSTAT, STAT, READLINK: a request of one path.
std::vector<std::uint8_t> encode_path(std::uint8_t type, std::uint32_t id, std::string_view path);
// CLOSE, READDIR, FSTAT: a request of one handle.
std::vector<std::uint8_t> encode_handle(std::uint8_t type, std::uint32_t id, std::string_view handle);
std::vector<std::uint8_t> encode_open(std::uint32_t id, std::string_view path, std::uint32_t flags,
                                      const Attributes& attrs);
std::vector<std::uint8_t> encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                                      std::uint32_t length);
std::vector<std::uint8_t> encode_write(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                                       std::span<const std::uint8_t> data);
std::vector<std::uint8_t> encode_mkdir(std::uint32_t id, std::string_view path, const Attributes& attrs);
std::vector<std::uint8_t> encode_setstat(std::uint32_t id, std::string_view path, const Attributes& attrs);
std::vector<std::uint8_t> encode_fsetstat(std::uint32_t id, std::string_view handle, const Attributes& attrs);
std::vector<std::uint8_t> encode_rename(std::uint32_t id, std::string_view from, std::string_view to);
std::vector<std::uint8_t> encode_posix_rename(std::uint32_t id, std::string_view from, std::string_view to);
std::vector<std::uint8_t> encode_fsync(std::uint32_t id, std::string_view handle);
std::vector<std::uint8_t> encode_limits(std::uint32_t id);

// The attribute block alone (flags and the fields present), as requests carry it.
void append_attributes(std::vector<std::uint8_t>& out, const Attributes& attrs);
// The length of that block: what a listing keeps of an entry's attributes.
std::size_t attributes_size(const Attributes& attrs);

// The fallback text of a status code without a message ("No such file", "Permission denied", ...).
std::string status_text(std::uint32_t code);

}  // namespace transfer::sftp
