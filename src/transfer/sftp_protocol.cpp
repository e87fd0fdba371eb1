/*
 * Encodes the SFTP requests and decodes the server's replies as pure functions over byte buffers,
 * with no state shared between calls. Reader walks one packet front to back and throws
 * kMalformedReply on any short read, or through finish() on leftover bytes. Writer starts each
 * packet with a 4-byte placeholder and the type byte, appends big-endian fields, and patches the
 * length in take(). complete_packet_size frames the stream first; callers then pass the packet
 * without its length field to decode_version or decode_reply. append_attributes is the one
 * attribute encoder, used by Writer::attrs and by callers that only need the block.
 */
#include "transfer/sftp_protocol.h"

#include "core/error.h"

namespace transfer::sftp {

namespace {

// Reads the fields of one packet front to back; any read past the end is a malformed reply.
class Reader {
 public:
  // The span does not own the bytes, so the spans that bytes() and rest() return point into the
  // caller's buffer and live only as long as it does.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t u8() {
    need(1);
    return bytes_[pos_++];
  }
  std::uint32_t u32() {
    need(4);
    // Big-endian: the bytes 00 00 01 02 give 258.
    std::uint32_t v = (std::uint32_t(bytes_[pos_]) << 24) | (std::uint32_t(bytes_[pos_ + 1]) << 16) |
                      (std::uint32_t(bytes_[pos_ + 2]) << 8) | std::uint32_t(bytes_[pos_ + 3]);
    pos_ += 4;
    return v;
  }
  std::uint64_t u64() {
    // The high word is read in a statement of its own, so it is surely read before the low one;
    // two u32() calls in one expression could run in either order.
    std::uint64_t high = u32();
    return (high << 32) | u32();
  }
  std::span<const std::uint8_t> bytes() {
    std::uint32_t n = u32();
    // The declared length is checked against what is left before slicing, so a length of
    // 0xFFFFFFFF in a short packet throws instead of reading past the end.
    need(n);
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::string text() {
    auto b = bytes();
    return std::string(b.begin(), b.end());
  }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  // Takes everything that is left, so a finish() after it always passes.
  std::span<const std::uint8_t> rest() {
    auto out = bytes_.subspan(pos_);
    pos_ = bytes_.size();
    return out;
  }
  void finish() const {
    if (pos_ != bytes_.size()) throw core::Error(kMalformedReply);
  }

 private:
  void need(std::size_t n) const {
    // Written as a subtraction, so pos_ + n cannot overflow; pos_ never passes the size, so the
    // subtraction cannot wrap.
    if (bytes_.size() - pos_ < n) throw core::Error(kMalformedReply);
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Builds one packet; the length field is filled in by take().
class Writer {
 public:
  explicit Writer(std::uint8_t type, std::size_t reserve = 64) {
    // Reserves 4 extra bytes for the length field and 1 for the type byte on top of the caller's
    // field estimate.
    out_.reserve(reserve + 5);
    out_.resize(4);
    out_.push_back(type);
  }
  Writer& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Writer& u32(std::uint32_t v) {
    detail_u32(out_, v);
    return *this;
  }
  Writer& u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    return u32(static_cast<std::uint32_t>(v));
  }
  Writer& text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  Writer& bytes(std::span<const std::uint8_t> b) {
    u32(static_cast<std::uint32_t>(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  Writer& attrs(const Attributes& a) {
    append_attributes(out_, a);
    return *this;
  }
  std::vector<std::uint8_t> take() {
    // The length excludes its own 4 bytes: for encode_init, the type byte plus a u32 gives 5. out_
    // is moved out, so a Writer is spent after take().
    std::uint32_t n = static_cast<std::uint32_t>(out_.size() - 4);
    out_[0] = static_cast<std::uint8_t>(n >> 24);
    out_[1] = static_cast<std::uint8_t>(n >> 16);
    out_[2] = static_cast<std::uint8_t>(n >> 8);
    out_[3] = static_cast<std::uint8_t>(n);
    return std::move(out_);
  }

  // Static so that append_attributes can write into any vector, not only a Writer's.
  static void detail_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }

 private:
  std::vector<std::uint8_t> out_;
};

// Fields are read in flag-bit order (size, uid/gid, permissions, times, extended); a field whose
// bit is clear stays an empty optional. Extended attribute pairs are checked and skipped, never
// kept.
Attributes read_attributes(Reader& r) {
  Attributes a;
  std::uint32_t flags = r.u32();
  if (flags & kAttrSize) a.size = r.u64();
  if (flags & kAttrUidGid) {
    // The uid is read first, on its own line, because make_pair(r.u32(), r.u32()) would leave the
    // order of the two reads unspecified.
    std::uint32_t uid = r.u32();
    a.uid_gid = std::make_pair(uid, r.u32());
  }
  if (flags & kAttrPermissions) a.permissions = r.u32();
  if (flags & kAttrAcModTime) {
    std::uint32_t atime = r.u32();
    a.atime_mtime = std::make_pair(atime, r.u32());
  }
  if (flags & kAttrExtended) {
    std::uint32_t count = r.u32();
    // A count over kMaxExtensions fails before any pair is read.
    if (count > kMaxExtensions) throw core::Error(kMalformedReply);
    for (std::uint32_t i = 0; i < count; ++i) {
      r.bytes();  // type
      r.bytes();  // data
    }
  }
  return a;
}

}  // namespace

bool Version::has_extension(std::string_view name, std::string_view data) const {
  // Both the name and the data must match exactly.
  for (const auto& [n, d] : extensions)
    if (n == name && d == data) return true;
  return false;
}

std::size_t complete_packet_size(std::span<const std::uint8_t> buffer) {
  // Returns 0 while the length field itself is incomplete.
  if (buffer.size() < 4) return 0;
  std::uint32_t n = (std::uint32_t(buffer[0]) << 24) | (std::uint32_t(buffer[1]) << 16) |
                    (std::uint32_t(buffer[2]) << 8) | std::uint32_t(buffer[3]);
  // Zero is rejected because every packet carries at least a type byte.
  if (n == 0 || n > kMaxPacketBytes) throw core::Error(kMalformedReply);
  // Example: a length field of 10 with 9 bytes after it returns 0; with 10 or more bytes after it,
  // the result is 14.
  if (buffer.size() - 4 < n) return 0;
  return std::size_t(n) + 4;
}

Version decode_version(std::span<const std::uint8_t> packet) {
  Reader r(packet);
  // VERSION carries no request id, so the version number follows the type byte directly.
  if (r.u8() != kVersion) throw core::Error(kMalformedReply);
  Version v;
  v.version = r.u32();
  // The rest of the packet is name/data pairs; a pair cut short throws from text().
  while (r.remaining() > 0) {
    if (v.extensions.size() >= kMaxExtensions) throw core::Error(kMalformedReply);
    std::string name = r.text();
    std::string data = r.text();
    v.extensions.emplace_back(std::move(name), std::move(data));
  }
  return v;
}

Reply decode_reply(std::span<const std::uint8_t> packet) {
  Reader r(packet);
  Reply reply;
  reply.type = r.u8();
  reply.id = r.u32();
  switch (reply.type) {
    case kStatus: {
      Status s;
      s.code = r.u32();
      // Version 3 servers send a message and a language tag; some very old ones send neither.
      if (r.remaining() > 0) {
        s.message = r.text();
        // The language tag is read only to consume it; finish() would reject it otherwise.
        r.text();
      }
      reply.body = std::move(s);
      break;
    }
    case kHandle:
      reply.body = Handle{r.text()};
      break;
    case kData: {
      auto b = r.bytes();
      reply.body = Data{std::vector<std::uint8_t>(b.begin(), b.end())};
      break;
    }
    case kName: {
      std::uint32_t count = r.u32();
      // Each entry takes at least two empty strings and a flags word.
      if (count > r.remaining() / 12) throw core::Error(kMalformedReply);
      Names names;
      names.entries.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        NameEntry e;
        e.filename = r.text();
        e.longname = r.text();
        e.attrs = read_attributes(r);
        names.entries.push_back(std::move(e));
      }
      reply.body = std::move(names);
      break;
    }
    case kAttrs:
      reply.body = AttrsReply{read_attributes(r)};
      break;
    case kExtendedReply: {
      // The payload's format depends on the extension, so it is kept raw for a decoder such as
      // decode_limits.
      auto rest = r.rest();
      reply.body = ExtendedReply{std::vector<std::uint8_t>(rest.begin(), rest.end())};
      break;
    }
    default:
      throw core::Error(kMalformedReply);
  }
  // Applies to every reply type: trailing bytes make the reply malformed.
  r.finish();
  return reply;
}

Limits decode_limits(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  Limits l;
  // Four u64 values in a fixed order, so the payload must be exactly 32 bytes.
  l.max_packet_length = r.u64();
  l.max_read_length = r.u64();
  l.max_write_length = r.u64();
  l.max_open_handles = r.u64();
  r.finish();
  return l;
}

// STATUS is always accepted. Among extended requests, only the limits request may get an
// EXTENDED_REPLY; posix-rename and fsync expect a status alone.
std::uint32_t expected_replies(std::uint8_t request_type, std::string_view extension) {
  const std::uint32_t status = reply_bit(kStatus);
  switch (request_type) {
    case kOpen:
    case kOpendir:
      return status | reply_bit(kHandle);
    case kRead:
      return status | reply_bit(kData);
    case kReaddir:
    case kRealpath:
    case kReadlink:
      return status | reply_bit(kName);
    case kStat:
    case kLstat:
    case kFstat:
      return status | reply_bit(kAttrs);
    case kExtended:
      return extension == kLimitsExtension ? status | reply_bit(kExtendedReply) : status;
    default:
      return status;
  }
}

// INIT has no request id; it carries only the protocol version.
std::vector<std::uint8_t> encode_init() { return Writer(kInit).u32(kProtocolVersion).take(); }

std::vector<std::uint8_t> encode_path(std::uint8_t type, std::uint32_t id, std::string_view path) {
  // The reserve is only a size hint: the path plus the id and the string length.
  return Writer(type, path.size() + 8).u32(id).text(path).take();
}

std::vector<std::uint8_t> encode_handle(std::uint8_t type, std::uint32_t id, std::string_view handle) {
  return Writer(type, handle.size() + 8).u32(id).text(handle).take();
}

std::vector<std::uint8_t> encode_open(std::uint32_t id, std::string_view path, std::uint32_t flags,
                                      const Attributes& attrs) {
  return Writer(kOpen, path.size() + 40).u32(id).text(path).u32(flags).attrs(attrs).take();
}

std::vector<std::uint8_t> encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                                      std::uint32_t length) {
  return Writer(kRead, handle.size() + 20).u32(id).text(handle).u64(offset).u32(length).take();
}

std::vector<std::uint8_t> encode_write(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                                       std::span<const std::uint8_t> data) {
  return Writer(kWrite, handle.size() + data.size() + 24).u32(id).text(handle).u64(offset).bytes(data).take();
}

std::vector<std::uint8_t> encode_mkdir(std::uint32_t id, std::string_view path, const Attributes& attrs) {
  return Writer(kMkdir, path.size() + 40).u32(id).text(path).attrs(attrs).take();
}

std::vector<std::uint8_t> encode_setstat(std::uint32_t id, std::string_view path, const Attributes& attrs) {
  return Writer(kSetstat, path.size() + 40).u32(id).text(path).attrs(attrs).take();
}

std::vector<std::uint8_t> encode_fsetstat(std::uint32_t id, std::string_view handle, const Attributes& attrs) {
  return Writer(kFsetstat, handle.size() + 40).u32(id).text(handle).attrs(attrs).take();
}

std::vector<std::uint8_t> encode_rename(std::uint32_t id, std::string_view from, std::string_view to) {
  return Writer(kRename, from.size() + to.size() + 12).u32(id).text(from).text(to).take();
}

std::vector<std::uint8_t> encode_posix_rename(std::uint32_t id, std::string_view from, std::string_view to) {
  // An extended request carries its extension name as a string, followed by that extension's own
  // fields.
  return Writer(kExtended, from.size() + to.size() + 40).u32(id).text(kPosixRenameExtension).text(from).text(to).take();
}

std::vector<std::uint8_t> encode_fsync(std::uint32_t id, std::string_view handle) {
  return Writer(kExtended, handle.size() + 32).u32(id).text(kFsyncExtension).text(handle).take();
}

std::vector<std::uint8_t> encode_limits(std::uint32_t id) {
  return Writer(kExtended).u32(id).text(kLimitsExtension).take();
}

std::size_t attributes_size(const Attributes& attrs) {
  // Matches what append_attributes writes: 4 bytes for the flags, then 8 for size, 8 for uid/gid,
  // 4 for permissions and 8 for times; size plus permissions gives 16.
  return 4 + (attrs.size ? 8 : 0) + (attrs.uid_gid ? 8 : 0) + (attrs.permissions ? 4 : 0) + (attrs.atime_mtime ? 8 : 0);
}

void append_attributes(std::vector<std::uint8_t>& out, const Attributes& attrs) {
  // The flags follow from which optionals are set, and the fields are written in the order
  // read_attributes reads them; kAttrExtended is never set.
  std::uint32_t flags = 0;
  if (attrs.size) flags |= kAttrSize;
  if (attrs.uid_gid) flags |= kAttrUidGid;
  if (attrs.permissions) flags |= kAttrPermissions;
  if (attrs.atime_mtime) flags |= kAttrAcModTime;
  Writer::detail_u32(out, flags);
  if (attrs.size) {
    Writer::detail_u32(out, static_cast<std::uint32_t>(*attrs.size >> 32));
    Writer::detail_u32(out, static_cast<std::uint32_t>(*attrs.size));
  }
  if (attrs.uid_gid) {
    Writer::detail_u32(out, attrs.uid_gid->first);
    Writer::detail_u32(out, attrs.uid_gid->second);
  }
  if (attrs.permissions) Writer::detail_u32(out, *attrs.permissions);
  if (attrs.atime_mtime) {
    Writer::detail_u32(out, attrs.atime_mtime->first);
    Writer::detail_u32(out, attrs.atime_mtime->second);
  }
}

std::string status_text(std::uint32_t code) {
  switch (code) {
    case kOk: return "Success";
    case kEof: return "End of file";
    case kNoSuchFile: return "No such file";
    case kPermissionDenied: return "Permission denied";
    case kFailure: return "Failure";
    case kBadMessage: return "Bad message";
    case kNoConnection: return "No connection";
    case kConnectionLost: return "Connection lost";
    case kOpUnsupported: return "Operation unsupported";
    // Unknown codes keep their number in the text, so the code remains visible.
    default: return "Unknown SFTP status " + std::to_string(code);
  }
}

}  // namespace transfer::sftp
