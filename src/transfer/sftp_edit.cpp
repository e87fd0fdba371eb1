/*
 * Reads and saves remote text files over an SFTP session, refusing whenever the file may have
 * changed underneath. read_snapshot takes an LSTAT, opens the file, requires its FSTAT to match,
 * reads up to one byte past kRemoteTextLimit, closes it and LSTATs again, so a snapshot's bytes
 * and attributes belong together. document_of turns a snapshot into a document: it strips a BOM,
 * validates the text, normalises line endings to LF and hashes attributes plus bytes into a
 * revision. save_remote_text takes a fresh snapshot and lets prepare_save check the caller's
 * revision and build the output. StagedWrite then fills an exclusively created staged file, copies
 * mode and owner, rereads the original and posix-renames over it; a failure closes and removes the
 * staged file.
 */
#include "transfer/sftp_edit.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

#include "core/error.h"
#include "core/text.h"

namespace transfer {

using models::RemoteTextError;
using Code = models::RemoteTextErrorCode;

namespace {

// Writes of a save go out in requests of at most this size (less when the server says so).
constexpr std::uint32_t kEditRequestBytes = 32 * 1024;
// The staged file of a save: a regular file with nothing for group and others; owner bits free.
constexpr std::uint32_t kStagedModeMask = 0177077;
// Setuid, setgid and sticky bits: document_of marks a file with any of them read-only.
constexpr std::uint32_t kSpecialBits = 07000;
// The mode asked for when the staged file is created; run() then checks through kStagedModeMask
// that the server kept group and others empty.
constexpr std::uint32_t kStagedMode = 0600;
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// read_snapshot refuses, as NotRegular, any path that contains this sequence.
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Every text failure in this file is thrown through here or fail_text, so callers only ever catch
// RemoteTextFailure.
[[noreturn]] void fail(RemoteTextError error) { throw RemoteTextFailure(std::move(error)); }

// Absent times give nullopt, so attributes without times compare equal only to other attributes
// without times.
std::optional<std::uint32_t> mtime_of(const sftp::Attributes& a) {
  if (!a.atime_mtime) return std::nullopt;
  return a.atime_mtime->second;
}
std::optional<std::uint32_t> uid_of(const sftp::Attributes& a) {
  if (!a.uid_gid) return std::nullopt;
  return a.uid_gid->first;
}
std::optional<std::uint32_t> gid_of(const sftp::Attributes& a) {
  if (!a.uid_gid) return std::nullopt;
  return a.uid_gid->second;
}

// Absent permissions count as not regular, so a server that sends no mode makes every file
// NotRegular.
bool is_regular(const sftp::Attributes& a) {
  return a.permissions && (*a.permissions & sftp::kFileTypeMask) == sftp::kTypeRegular;
}

// Step 3 of a snapshot, for the LSTAT and the FSTAT reply alike.
void check_regular_and_small(const sftp::Attributes& a) {
  // A missing size passes here; the read loop's bound in read_snapshot still catches a file that
  // is too large.
  if (!is_regular(a)) fail_text(Code::NotRegular);
  if (a.size && *a.size > kRemoteTextLimit) fail_text(Code::TooLarge);
}

// Only a core::Error yields an SFTP status; any other exception type gives nullopt.
std::optional<std::uint32_t> status_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const core::Error& e) {
    return sftp::status_code(e);
  } catch (...) {
  }
  return std::nullopt;
}

// A failure of a path request (LSTAT or OPEN): a vanished file is a conflict when the caller
// already knew the file.
RemoteTextError path_request_error(const std::exception_ptr& error, bool missing_is_conflict) {
  // For example, the reread during a save that meets NoSuchFile reports Conflict rather than Io,
  // because the file was read moments earlier.
  if (missing_is_conflict && status_of(error) == sftp::kNoSuchFile) return RemoteTextError{Code::Conflict, {}, {}};
  return text_error_of(error);
}

// An error that is already a RemoteTextFailure keeps its classification; any other std::exception
// becomes Io with its message cleaned and shortened.
RemoteTextError io_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RemoteTextFailure& f) {
    return f.error;
  } catch (const std::exception& e) {
    return text_io_error(e);
  } catch (...) {
    return RemoteTextError{Code::Io, {}, "unknown error"};
  }
}

std::vector<std::uint8_t> as_bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

void fail_text(Code code) { fail(RemoteTextError{code, {}, {}}); }

RemoteTextError text_io_error(const std::exception& error) {
  return RemoteTextError{Code::Io, {}, clean_error_text(core::err_str(error), kRemoteTextDetailChars)};
}

// A PermissionDenied status becomes Permission; every other failure is classified by io_of.
RemoteTextError text_error_of(const std::exception_ptr& error) {
  if (status_of(error) == sftp::kPermissionDenied) return RemoteTextError{Code::Permission, {}, {}};
  return io_of(error);
}

// ---- text rules --------------------------------------------------------------------------------

std::string_view check_text(std::string_view bytes) {
  // Walks the input one code point at a time. An undecodable sequence (n == 0), or a C0 or C1
  // control other than tab, LF and CR, gives NotText. Returns the input unchanged so callers can
  // chain it.
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    std::size_t n = core::utf8_decode(bytes, i, &cp);
    if (n == 0) fail_text(Code::NotText);
    bool allowed_control = cp == U'\t' || cp == U'\n' || cp == U'\r';
    bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (control && !allowed_control) fail_text(Code::NotText);
    i += n;
  }
  return bytes;
}

// Compares exactly the five fields that go into revision_of; atime is ignored.
bool same_revision_attributes(const sftp::Attributes& a, const sftp::Attributes& b) {
  return a.size == b.size && mtime_of(a) == mtime_of(b) && a.permissions == b.permissions &&
         uid_of(a) == uid_of(b) && gid_of(a) == gid_of(b);
}

// Each field becomes one presence byte plus eight big-endian value bytes, 5 × 9 = 45 bytes.
// SHA-256 runs over that prefix and then the raw bytes, and the result is 64 hex characters. The
// presence byte keeps an absent mtime apart from an mtime of 0.
std::string revision_of(const sftp::Attributes& attrs, std::string_view bytes) {
  std::array<std::optional<std::uint64_t>, 5> fields{attrs.size, mtime_of(attrs), attrs.permissions, uid_of(attrs),
                                                     gid_of(attrs)};
  std::array<unsigned char, 45> prefix{};
  std::size_t at = 0;
  for (const auto& field : fields) {
    prefix[at++] = field ? 0x01 : 0x00;
    std::uint64_t value = field.value_or(0);
    for (int shift = 56; shift >= 0; shift -= 8) prefix[at++] = static_cast<unsigned char>(value >> shift);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // A failure at any OpenSSL step throws core::Error rather than returning a partial digest.
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), prefix.data(), prefix.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1)
    throw core::Error("SHA-256 unavailable");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

models::RemoteText document_of(const Snapshot& snapshot) {
  std::string_view bytes = snapshot.bytes;
  models::RemoteText doc;
  // The revision is still hashed over the full bytes, BOM included (see revision_of below).
  doc.has_bom = bytes.substr(0, kBom.size()) == kBom;
  std::string_view body = check_text(doc.has_bom ? bytes.substr(kBom.size()) : bytes);

  std::size_t pairs = 0, crs = 0, lfs = 0;
  doc.text.reserve(body.size());
  // A lone CR and a CRLF pair each become one '\n'. Example "a\r\nb\nc": crs=1, pairs=1, lfs=2, so
  // pairs == crs but pairs != lfs, and the result is Mixed.
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r') {
      ++crs;
      doc.text += '\n';
      if (i + 1 < body.size() && body[i + 1] == '\n') {
        ++pairs;
        ++lfs;
        ++i;
      }
    } else {
      if (c == '\n') ++lfs;
      doc.text += c;
    }
  }
  using models::LineEndings;
  // A non-empty body with no line breaks at all has crs == 0 and so counts as Lf.
  if (body.empty()) doc.line_endings = LineEndings::Lf;
  else if (pairs > 0) doc.line_endings = pairs == crs && pairs == lfs ? LineEndings::Crlf : LineEndings::Mixed;
  else if (crs == 0) doc.line_endings = LineEndings::Lf;
  else if (lfs == 0) doc.line_endings = LineEndings::Cr;
  else doc.line_endings = LineEndings::Mixed;

  doc.revision = revision_of(snapshot.attrs, bytes);
  const auto& a = snapshot.attrs;
  // Writing needs uid/gid and permissions, because the save restores them, plus uniform line
  // endings and no special bits.
  bool writable = a.uid_gid && a.permissions && doc.line_endings != LineEndings::Mixed &&
                  (*a.permissions & kSpecialBits) == 0;
  doc.read_only = !writable;
  return doc;
}

PreparedSave prepare_save(const Snapshot& snapshot, std::string_view revision, std::string_view text,
                          const std::optional<models::RemoteTextEncoding>& encoding) {
  // The snapshot is parsed again, so the caller's revision is compared with the file as it is now;
  // any change since the caller read it gives Conflict.
  PreparedSave prepared{document_of(snapshot), std::nullopt};
  const models::RemoteText& doc = prepared.current;
  if (revision != doc.revision) fail_text(Code::Conflict);
  if (doc.read_only) fail_text(Code::ReadOnly);
  if (text.size() > kRemoteTextLimit) fail_text(Code::TooLarge);
  check_text(text);
  // check_text accepts CR, but edited text must use LF alone; line endings are added back below.
  if (text.find('\r') != std::string_view::npos) fail_text(Code::NotText);

  // An explicit encoding overrides the file's own; asking for Mixed is refused as ReadOnly.
  models::LineEndings endings = encoding ? encoding->line_endings : doc.line_endings;
  bool bom = encoding ? encoding->has_bom : doc.has_bom;
  if (endings == models::LineEndings::Mixed) fail_text(Code::ReadOnly);

  std::size_t newlines = 0;
  for (char c : text)
    if (c == '\n') ++newlines;
  // The output size is known before it is built, e.g. "a\nb" (3 bytes) with a BOM and CRLF gives 3
  // + 3 + 1 = 7.
  std::size_t length = text.size() + (bom ? kBom.size() : 0) + (endings == models::LineEndings::Crlf ? newlines : 0);
  if (length > kRemoteTextLimit) fail_text(Code::TooLarge);

  std::string out;
  out.reserve(length);
  if (bom) out.append(kBom);
  for (char c : text) {
    if (c != '\n') out += c;
    else if (endings == models::LineEndings::Crlf) out += "\r\n";
    else if (endings == models::LineEndings::Cr) out += '\r';
    else out += '\n';
  }
  // bytes stays nullopt when the output equals the file's current bytes; save_remote_text then
  // writes nothing.
  if (out != snapshot.bytes) prepared.bytes = std::move(out);
  return prepared;
}

// ---- reading -----------------------------------------------------------------------------------

asio::awaitable<Snapshot> read_snapshot(sftp::Session& session, std::string path, std::uint32_t open_flags,
                                        bool missing_is_conflict) {
  // Rejected before any request is sent.
  if (path.empty() || path.find('\0') != std::string::npos || path.find(kReplacementChar) != std::string::npos)
    fail_text(Code::NotRegular);

  // LSTAT does not follow symlinks, so a link fails is_regular instead of reaching its target.
  // Failures go through path_request_error.
  auto look = [&]() -> asio::awaitable<sftp::Attributes> {
    std::exception_ptr failure;
    try {
      auto looking = session.lstat(path);
      co_return co_await std::move(looking);
    } catch (...) {
      failure = std::current_exception();
    }
    fail(path_request_error(failure, missing_is_conflict));
  };

  auto first_look = look();
  sftp::Attributes before = co_await std::move(first_look);
  check_regular_and_small(before);

  std::string handle;
  {
    std::exception_ptr failure;
    try {
      auto opening = session.open(path, open_flags);
      handle = co_await std::move(opening);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) fail(path_request_error(failure, missing_is_conflict));
  }

  Snapshot snapshot;
  bool closed = false;
  std::exception_ptr failure;
  try {
    try {
      auto stating = session.fstat(handle);
      snapshot.attrs = co_await std::move(stating);
    } catch (...) {
      fail(text_error_of(std::current_exception()));
    }
    check_regular_and_small(snapshot.attrs);
    // FSTAT on the handle must match the earlier LSTAT, which catches a file replaced between the
    // two requests.
    if (!same_revision_attributes(before, snapshot.attrs)) fail_text(Code::Conflict);

    // With bound = limit + 1, a file of exactly the limit is read in full, while one more byte
    // gives TooLarge. reserve is capped at bound, so a large size in the attributes reserves
    // little.
    const std::size_t bound = kRemoteTextLimit + 1;
    snapshot.bytes.reserve(std::min<std::uint64_t>(snapshot.attrs.size.value_or(0), bound));
    std::uint32_t chunk = kEditRequestBytes;
    // The chunk shrinks to the server's max_read_length only when that is nonzero and smaller.
    if (auto limit = session.limits().max_read_length; limit > 0 && limit < chunk) chunk = static_cast<std::uint32_t>(limit);
    for (;;) {
      // want shrinks near the end so the total never passes bound. Each read uses the bytes held
      // so far as its offset, and an empty reply ends the loop.
      std::size_t want = std::min<std::size_t>(chunk, bound - snapshot.bytes.size());
      std::vector<std::uint8_t> got;
      try {
        auto reading = session.read(handle, snapshot.bytes.size(), static_cast<std::uint32_t>(want));
        got = co_await std::move(reading);
      } catch (const std::exception& e) {
        fail(text_io_error(e));
      }
      if (got.empty()) break;
      snapshot.bytes.append(got.begin(), got.end());
      if (snapshot.bytes.size() >= bound) fail_text(Code::TooLarge);
    }

    // Set before the close request, so a failed close is not followed by close_detached.
    closed = true;
    try {
      auto closing = session.close(handle);
      co_await std::move(closing);
    } catch (const std::exception& e) {
      fail(text_io_error(e));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // On any failure while the handle is still open, it is closed in the background and the
    // original error is rethrown.
    if (!closed) session.close_detached(handle);
    std::rethrow_exception(failure);
  }

  // The second LSTAT and the size check catch writes made during the read, e.g. a file that grew
  // after the FSTAT.
  auto second_look = look();
  sftp::Attributes after = co_await std::move(second_look);
  if (!same_revision_attributes(snapshot.attrs, after)) fail_text(Code::Conflict);
  if (snapshot.attrs.size && *snapshot.attrs.size != snapshot.bytes.size()) fail_text(Code::Conflict);
  co_return snapshot;
}

asio::awaitable<models::RemoteText> read_remote_text(sftp::Session& session, std::string path) {
  // A missing file is reported through text_error_of here, not as Conflict.
  auto reading = read_snapshot(session, std::move(path), sftp::kOpenRead, false);
  Snapshot snapshot = co_await std::move(reading);
  co_return document_of(snapshot);
}

// ---- saving ------------------------------------------------------------------------------------

namespace {

// The part of a save that runs while the staged file exists (its handle open at first). Returns
// the new document; any failure is thrown and the caller cleans up.
struct StagedWrite {
  // References into save_remote_text's locals, so a StagedWrite must not outlive that call.
  // handle_open tells the caller whether it still has to close the handle.
  sftp::Session& session;
  const std::string& path;
  const std::string& staged;
  std::string handle;
  bool handle_open = true;
  const Snapshot& first;
  const std::string& output;

  asio::awaitable<sftp::Attributes> fstat_converted() {
    std::exception_ptr failure;
    try {
      auto stating = session.fstat(handle);
      co_return co_await std::move(stating);
    } catch (...) {
      failure = std::current_exception();
    }
    fail(text_error_of(failure));
  }

  // Example: 100 KiB of output in 32 KiB chunks gives four writes, at offsets 0, 32768, 65536 and
  // 98304, the last one 4096 bytes.
  asio::awaitable<void> write_all() {
    std::uint32_t chunk = kEditRequestBytes;
    if (auto limit = session.limits().max_write_length; limit > 0 && limit < chunk) chunk = static_cast<std::uint32_t>(limit);
    // Every write is queued before the first reply is awaited; all must be acknowledged.
    std::vector<sftp::Session::Ticket> tickets;
    for (std::size_t at = 0; at < output.size(); at += chunk) {
      std::string_view piece = std::string_view(output).substr(at, chunk);
      std::vector<std::uint8_t> data = as_bytes(piece);
      auto encode = [&](std::uint32_t id) { return sftp::encode_write(id, handle, at, data); };
      tickets.push_back(session.send(sftp::kWrite, encode));
    }
    std::exception_ptr failure;
    // Every reply is awaited even after a failure, so none is left pending; only the first failure
    // is kept.
    for (auto& ticket : tickets) {
      try {
        auto waiting = session.wait(std::move(ticket));
        sftp::Reply reply = co_await std::move(waiting);
        sftp::expect_ok(reply);
      } catch (const std::exception& e) {
        if (!failure) failure = std::make_exception_ptr(RemoteTextFailure(text_io_error(e)));
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  asio::awaitable<models::RemoteText> run() {
    // The staged file must be created clean: a server that widens the mode would expose the
    // content to others for as long as it exists.
    auto created_look = fstat_converted();
    sftp::Attributes created = co_await std::move(created_look);
    // For example, 0100600 & 0177077 = 0100000 passes, while 0100644 leaves 044 and fails as
    // Metadata.
    if (!created.permissions || (*created.permissions & kStagedModeMask) != sftp::kTypeRegular)
      fail_text(Code::Metadata);

    auto writing = write_all();
    co_await std::move(writing);

    sftp::Attributes wanted;
    // Only the permission bits are sent. The owner is sent only when it differs, and document_of
    // has already required uid_gid to be present.
    wanted.permissions = *first.attrs.permissions & 0777;
    if (created.uid_gid != first.attrs.uid_gid) wanted.uid_gid = first.attrs.uid_gid;
    {
      bool refused = false;
      try {
        auto setting = session.fsetstat(handle, wanted);
        co_await std::move(setting);
      } catch (...) {
        refused = true;
      }
      if (refused) fail_text(Code::Metadata);
    }

    auto written_look = fstat_converted();
    sftp::Attributes written = co_await std::move(written_look);
    // Checks that the server applied what was asked: full mode, owner and size must match the
    // original file and the output.
    if (written.permissions != first.attrs.permissions || written.uid_gid != first.attrs.uid_gid ||
        written.size != std::optional<std::uint64_t>(output.size()))
      fail_text(Code::Metadata);

    // fsync is sent only when the server advertises the extension; otherwise the step is skipped.
    if (session.extensions().fsync) {
      std::exception_ptr failure;
      try {
        auto syncing = session.fsync(handle);
        co_await std::move(syncing);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) fail(text_error_of(failure));
    }

    // Cleared before the close, so that a failed close does not lead the caller to close again.
    handle_open = false;
    try {
      auto closing = session.close(handle);
      co_await std::move(closing);
    } catch (const std::exception& e) {
      fail(text_io_error(e));
    }

    // The original is opened for writing as well, which checks write access, and is compared
    // against the first snapshot; a vanished file counts as Conflict.
    auto rereading = read_snapshot(session, path, sftp::kOpenRead | sftp::kOpenWrite, true);
    Snapshot again = co_await std::move(rereading);
    if (again.bytes != first.bytes || !same_revision_attributes(again.attrs, first.attrs)) fail_text(Code::Conflict);

    // Without the extension the save fails as Unsupported, and the caller removes the staged file.
    if (!session.extensions().posix_rename) fail_text(Code::Unsupported);

    std::exception_ptr failure;
    try {
      auto renaming = session.posix_rename(staged, path);
      co_await std::move(renaming);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Without a status reply the server may or may not have renamed the file.
      if (!status_of(failure)) fail_text(Code::CommitUnknown);
      fail(text_error_of(failure));
    }
    // The new document is built from the verified attributes and the output, so its revision names
    // what the rename just put in place.
    co_return document_of(Snapshot{written, output});
  }
};

}  // namespace

asio::awaitable<models::RemoteText> save_remote_text(sftp::Session& session, std::string path, std::string revision,
                                                     std::string text,
                                                     std::optional<models::RemoteTextEncoding> encoding) {
  // Checked here so an oversized edit fails before any request is sent.
  if (text.size() > kRemoteTextLimit) fail_text(Code::TooLarge);
  auto reading = read_snapshot(session, path, sftp::kOpenRead, true);
  Snapshot first = co_await std::move(reading);
  PreparedSave prepared = prepare_save(first, revision, text, encoding);
  if (!prepared.bytes) co_return prepared.current;

  std::string staged;
  try {
    // A failure to derive the staged name becomes an Io error carrying kInvalidDestination.
    staged = staged_remote_path(path, "edit");
  } catch (const core::Error&) {
    fail(RemoteTextError{Code::Io, {}, kInvalidDestination});
  }

  std::string handle;
  {
    std::exception_ptr failure;
    // Exclusive create makes an existing file at the staged name fail instead of being
    // overwritten.
    try {
      sftp::Attributes mode;
      mode.permissions = kStagedMode;
      auto opening =
          session.open(staged, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive, mode);
      handle = co_await std::move(opening);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) fail(text_error_of(failure));
  }

  StagedWrite write{session, path, staged, handle, true, first, *prepared.bytes};
  std::exception_ptr failure;
  try {
    auto running = write.run();
    co_return co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }

  // The error is classified first, then cleanup runs; close_detached is called only when run() had
  // not reached its close.
  RemoteTextError reported = text_error_of(failure);
  if (write.handle_open) session.close_detached(handle);
  bool removal_failed = false;
  try {
    auto removing = session.remove(staged);
    co_await std::move(removing);
  } catch (const core::Error& e) {
    // A staged file that is already gone counts as removed.
    removal_failed = sftp::status_code(e) != sftp::kNoSuchFile;
  } catch (...) {
    removal_failed = true;
  }
  // Cleanup carries the staged path so the leftover can be found; CommitUnknown takes precedence,
  // since the rename may have happened.
  if (removal_failed && reported.code != Code::CommitUnknown) fail(RemoteTextError{Code::Cleanup, staged, {}});
  fail(std::move(reported));
}

}  // namespace transfer
