// Remote text editing: the decoding and save rules by table, and reads and saves against
// OpenSSH's sftp-server over pipes: the round trip, stale revisions, line endings kept, a server
// without posix-rename, an unprivileged server, a file changed behind the editor's back or during
// the save, and a channel cut during the final rename.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>

#include "core/runtime.h"
#include "fixtures/sftp_server_fixture.h"
#include "fixtures/sshd_fixture.h"
#include "transfer/sftp.h"
#include "transfer/sftp_edit.h"
#include "transfer/sftp_protocol.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sftp = transfer::sftp;
using models::LineEndings;
using Code = models::RemoteTextErrorCode;

namespace {

// The size limit every boundary case is built on: exactly this many bytes is read, one byte more
// is too large.
constexpr std::size_t kLimit = transfer::kRemoteTextLimit;

// Codes become their string names so table outcomes can be compared with the plain string "ok".
std::string code_name(Code code) { return std::string(models::kRemoteTextErrorCode(code)); }

// The code a call failed with, or "ok".
template <class Op>
std::string outcome_of(Op operation) {
  // Only RemoteTextFailure is caught; any other exception escapes and fails the test, so a case
  // cannot pass by throwing something unexpected.
  try {
    operation();
  } catch (const transfer::RemoteTextFailure& f) {
    return code_name(f.error.code);
  }
  return "ok";
}

// Every attribute is filled in: owner 1000/1000, a regular file with mode 0644 by default, and
// times 1 and 2. A missing owner or mode makes a document read-only, so a complete set is the
// editable baseline.
sftp::Attributes owned_file(std::uint64_t size, std::uint32_t mode = 0100644) {
  sftp::Attributes a;
  a.size = size;
  a.uid_gid = std::make_pair(1000u, 1000u);
  a.permissions = mode;
  a.atime_mtime = std::make_pair(1u, 2u);
  return a;
}

// The size comes from the bytes, so the attributes and the content always agree.
transfer::Snapshot snapshot_of(std::string bytes, std::uint32_t mode = 0100644) {
  return transfer::Snapshot{owned_file(bytes.size(), mode), std::move(bytes)};
}

// ---- decoding and the revision ---------------------------------------------------------------

TEST(RemoteTextRules, decodes_line_endings_marks_and_refuses_binary) {
  // The fields after the outcome are checked only when the outcome is "ok".
  struct Case {
    std::string bytes;
    std::string outcome;  // "ok" or a code
    std::string text;
    LineEndings endings;
    bool bom;
    bool read_only;
  };
  // The strings name their own cases: an empty file, the mark alone, a cut-off mark, each single
  // line ending, two mixes that decode but come back read-only, tab and multibyte text accepted,
  // and control bytes and malformed sequences refused.
  const std::vector<Case> cases = {
      {"", "ok", "", LineEndings::Lf, false, false},
      {"\xEF\xBB\xBF", "ok", "", LineEndings::Lf, true, false},
      {"\xEF\xBB\xBF" "a", "ok", "a", LineEndings::Lf, true, false},
      {"\xEF\xBB", "notText", "", LineEndings::Lf, false, false},
      {"a\r\nb\r\n", "ok", "a\nb\n", LineEndings::Crlf, false, false},
      {"a\rb", "ok", "a\nb", LineEndings::Cr, false, false},
      {"a\nb\n", "ok", "a\nb\n", LineEndings::Lf, false, false},
      {"a\r\nb\n", "ok", "a\nb\n", LineEndings::Mixed, false, true},
      {"a\rb\nc", "ok", "a\nb\nc", LineEndings::Mixed, false, true},
      {"tab\there\n", "ok", "tab\there\n", LineEndings::Lf, false, false},
      {"caf\xC3\xA9 \xE4\xB8\xAD\n", "ok", "caf\xC3\xA9 \xE4\xB8\xAD\n", LineEndings::Lf, false, false},
      {std::string("nul\0x", 5), "notText", "", LineEndings::Lf, false, false},
      {"esc\x1b[0m", "notText", "", LineEndings::Lf, false, false},
      {"del\x7f", "notText", "", LineEndings::Lf, false, false},
      {"c1\xC2\x85", "notText", "", LineEndings::Lf, false, false},
      {"bad\xC3(", "notText", "", LineEndings::Lf, false, false},
      {"surrogate\xED\xA0\x80", "notText", "", LineEndings::Lf, false, false},
  };
  for (const auto& c : cases) {
    // Printing the raw bytes makes a failure name its case.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    models::RemoteText doc;
    std::string got = outcome_of([&] { doc = transfer::document_of(snapshot_of(c.bytes)); });
    // A wrong outcome stops the test, since a failed decode has no document to inspect.
    ASSERT_EQ(got, c.outcome);
    if (got != "ok") continue;
    EXPECT_EQ(doc.text, c.text);
    EXPECT_EQ(doc.line_endings, c.endings);
    EXPECT_EQ(doc.has_bom, c.bom);
    EXPECT_EQ(doc.read_only, c.read_only);
    // Every decoded document carries a 64-character revision, the hex length of a SHA-256 digest.
    EXPECT_EQ(doc.revision.size(), 64u);
  }
}

// Only the owner, the mode and the set-user-ID, set-group-ID and sticky bits decide the verdict;
// ordinary read and write bits never do.
TEST(RemoteTextRules, read_only_verdict_follows_owner_and_special_bits) {
  EXPECT_FALSE(transfer::document_of(snapshot_of("x", 0100600)).read_only);
  // Write permission does not matter: the server decides that when saving.
  EXPECT_FALSE(transfer::document_of(snapshot_of("x", 0100444)).read_only);
  // Streaming the bit into the failure message shows which special bit was not flagged.
  for (std::uint32_t special : {04000u, 02000u, 01000u})
    EXPECT_TRUE(transfer::document_of(snapshot_of("x", 0100644 | special)).read_only) << special;
  // Dropping the owner or the mode alone is enough to make the document read-only.
  auto no_owner = snapshot_of("x");
  no_owner.attrs.uid_gid.reset();
  EXPECT_TRUE(transfer::document_of(no_owner).read_only);
  auto no_mode = snapshot_of("x");
  no_mode.attrs.permissions.reset();
  EXPECT_TRUE(transfer::document_of(no_mode).read_only);
}

TEST(RemoteTextRules, revision_is_the_digest_of_the_attribute_prefix_and_the_bytes) {
  // Known answers computed independently (SHA-256 of the 45-byte prefix and the bytes).
  EXPECT_EQ(transfer::revision_of(sftp::Attributes{}, ""),
            "8a1020634191c27b63d3c2aa45b723f696ddf2743ca8996a33ed0e47ddd7fc07");
  // All four attribute fields are set, with a modification time whose four bytes differ, so a
  // wrong byte order would change the digest.
  sftp::Attributes a;
  a.size = 3;
  a.atime_mtime = std::make_pair(99u, 0x01020304u);  // the access time is not part of it
  a.permissions = 0100644;
  a.uid_gid = std::make_pair(1000u, 1001u);
  EXPECT_EQ(transfer::revision_of(a, "abc"), "e5b26e94fcfb13a9b283a1cb447414fb9902755014471188e187a60a9b5e15f7");
  // No owner is set here, so the digest must also be defined when that field is absent.
  sftp::Attributes b;
  b.size = 0;
  b.atime_mtime = std::make_pair(0u, 5u);
  b.permissions = 0100600;
  EXPECT_EQ(transfer::revision_of(b, ""), "a35bdf89dab51967aa433731e2722ae252d94f7ac6a0b36bce85d6ed82e43117");
  // The mark is part of the bytes the revision covers.
  EXPECT_NE(transfer::document_of(snapshot_of("\xEF\xBB\xBF" "a")).revision, transfer::document_of(snapshot_of("a")).revision);
}

// Each failing case breaks exactly one rule and passes the ones before it, so its outcome shows
// the order of the checks.
TEST(RemoteTextRules, prepare_save_checks_in_order_and_builds_the_output) {
  auto lf = snapshot_of("a\nb\n");
  // The revision the save compares against is the one document_of gives for the same snapshot.
  std::string rev = transfer::document_of(lf).revision;
  using Enc = std::optional<models::RemoteTextEncoding>;
  struct Case {
    const char* name;
    transfer::Snapshot snap;
    std::string revision;
    std::string text;
    Enc encoding;
    std::string outcome;
  };
  // The mixed file is given its own real revision so the check gets past the conflict test and
  // reaches the read-only refusal.
  auto mixed = snapshot_of("a\r\nb\n");
  std::string mixed_rev = transfer::document_of(mixed).revision;
  auto setuid = snapshot_of("a\n", 0104644);
  // The limit cases count output bytes: kLimit - 1 letters plus a newline is exactly kLimit with
  // LF, one over once the newline becomes CR LF, and kLimit letters plus the 3-byte mark is over
  // too.
  const std::vector<Case> cases = {
      {"stale revision", lf, std::string(64, '0'), "x\n", {}, "conflict"},
      {"special bits", setuid, transfer::document_of(setuid).revision, "x\n", {}, "readOnly"},
      {"mixed file, any encoding", mixed, mixed_rev, "x\n", Enc{{LineEndings::Lf, false}}, "readOnly"},
      {"mixed chosen", lf, rev, "x\n", Enc{{LineEndings::Mixed, false}}, "readOnly"},
      {"CR in text", lf, rev, "a\r\nb\n", {}, "notText"},
      {"binary text", lf, rev, std::string("a\0", 2), {}, "notText"},
      {"text over the limit", lf, rev, std::string(kLimit + 1, 'a'), {}, "tooLarge"},
      {"limit with lf", lf, rev, std::string(kLimit - 1, 'a') + "\n", {}, "ok"},
      {"limit with crlf", lf, rev, std::string(kLimit - 1, 'a') + "\n", Enc{{LineEndings::Crlf, false}}, "tooLarge"},
      {"limit with a mark", lf, rev, std::string(kLimit, 'a'), Enc{{LineEndings::Lf, true}}, "tooLarge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only whether and how the call throws is checked here; the prepared output is discarded.
    EXPECT_EQ(outcome_of([&] { transfer::prepare_save(c.snap, c.revision, c.text, c.encoding); }), c.outcome);
  }

  // Text equal to the decoded content gives no bytes to write and keeps the current revision.
  auto unchanged = transfer::prepare_save(lf, rev, "a\nb\n", std::nullopt);
  EXPECT_FALSE(unchanged.bytes);
  EXPECT_EQ(unchanged.current.revision, rev);
  // An explicit encoding rewrites both the endings and the mark: "a\nb\n" with CRLF and a mark
  // gains the 3 mark bytes and two CR bytes.
  auto crlf_bom = transfer::prepare_save(lf, rev, "a\nb\n", models::RemoteTextEncoding{LineEndings::Crlf, true});
  ASSERT_TRUE(crlf_bom.bytes);
  EXPECT_EQ(*crlf_bom.bytes, "\xEF\xBB\xBF" "a\r\nb\r\n");
  // With no encoding the file's own CR endings are kept, so the edited "a\nc" is written as
  // "a\rc".
  auto cr = snapshot_of("a\rb");
  auto kept = transfer::prepare_save(cr, transfer::document_of(cr).revision, "a\nc", std::nullopt);
  ASSERT_TRUE(kept.bytes);
  EXPECT_EQ(*kept.bytes, "a\rc");
}

// ---- against sftp-server -----------------------------------------------------------------------

using fixtures::run;

// The mode is applied after writing so it is exact whatever the process umask is.
void write_file(const fs::path& p, const std::string& content, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
}

std::string read_file(const fs::path& p) { return fixtures::read_text_file(p); }

// lstat reports a symlink itself, not its target; the mask keeps the permission and special bits
// and drops the file type.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Passes the client's requests to the server; before a request of the watched kind goes out
// (a packet type, and for an extended request its name) the hook runs once and says whether the
// request is still sent. With `cut_after`, the stream ends once it was: no reply comes back.
class WatchingTransport final : public sftp::Transport {
 public:
  WatchingTransport(std::shared_ptr<sftp::Transport> inner, std::uint8_t type, std::string extension,
                    std::function<bool()> before, bool cut_after)
      : inner_(std::move(inner)), type_(type), extension_(std::move(extension)), before_(std::move(before)),
        cut_after_(cut_after) {}

  // The inner read still completes first, so after a cut the server's reply is consumed and
  // replaced by an empty buffer, which ends the stream.
  asio::awaitable<std::vector<std::uint8_t>> read() override {
    auto bytes = co_await inner_->read();
    if (cut_) co_return std::vector<std::uint8_t>{};
    co_return bytes;
  }

  asio::awaitable<void> write(std::vector<std::uint8_t> bytes) override {
    bool send = true;
    // A null hook means it has already fired, so later writes are passed through without scanning.
    bool watched = before_ && holds_watched(bytes);
    if (watched) {
      // std::exchange clears the hook before calling it, so it runs at most once even when later
      // packets match.
      send = std::exchange(before_, nullptr)();
      // The cut is set before the watched request is written, so the request itself still goes out
      // and only replies are lost.
      if (cut_after_) cut_ = true;
    }
    // When the hook returns false, the bytes are dropped without an error, so the client believes
    // the request was sent.
    if (send) co_await inner_->write(std::move(bytes));
  }
  void close() override { inner_->close(); }

 private:
  // SFTP integers are big-endian, most significant byte first.
  static std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
  }
  // One write may hold several packets, so each is walked in turn: a 4-byte length, a type byte, a
  // 4-byte request id and, for an extended request, its name as a length-prefixed string starting
  // at byte 13.
  bool holds_watched(const std::vector<std::uint8_t>& bytes) const {
    // At least nine bytes, the length, type and id, must remain before a packet header is read.
    for (std::size_t at = 0; at + 9 <= bytes.size();) {
      std::uint32_t length = u32_at(bytes, at);
      std::uint8_t type = bytes[at + 4];
      if (type == type_) {
        // An empty extension matches any packet of the watched type.
        if (extension_.empty()) return true;
        std::uint32_t name_length = u32_at(bytes, at + 9);
        std::string name(bytes.begin() + static_cast<std::ptrdiff_t>(at + 13),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + 13 + name_length));
        if (name == extension_) return true;
      }
      // The length field does not count itself, hence the extra 4.
      at += 4 + length;
    }
    return false;
  }

  std::shared_ptr<sftp::Transport> inner_;
  std::uint8_t type_;
  std::string extension_;
  std::function<bool()> before_;
  bool cut_after_;
  // Atomic because write sets it and read checks it.
  std::atomic<bool> cut_{false};
};

// What a test's transport watches for (see WatchingTransport).
struct Watch {
  // A Watch without a hook leaves the transport unwrapped.
  std::uint8_t type = 0;
  std::string extension;
  std::function<bool()> before;
  bool cut_after = false;
};

class RemoteTextServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is opened to everyone so a server running as nobody can reach the remote folder
    // inside it.
    fs::permissions(dir_.path(), fs::perms(0755));
    remote_ = dir_.path() / "remote";
    fs::create_directories(remote_);
  }

  // Each call starts a fresh server and driver in place of any earlier ones; the channel-cut test
  // relies on this to connect once per round.
  sftp::Session& connect(fixtures::SftpServerOptions options = {}, Watch watch = {}) {
    options.start_dir = remote_;
    server_ = std::make_unique<fixtures::SftpServerProcess>(options);
    std::shared_ptr<sftp::Transport> transport = server_->transport(runtime_.executor());
    // The transport is wrapped only when a hook is given, so most tests talk to the server
    // directly.
    if (watch.before)
      transport = std::make_shared<WatchingTransport>(transport, watch.type, watch.extension, watch.before,
                                                      watch.cut_after);
    // run blocks until the driver is built over the transport.
    driver_ = run(runtime_, transfer::SftpDriver::over_transport(runtime_, transport));
    return const_cast<sftp::Session&>(driver_->session());
  }

  std::string path(const std::string& name) const { return (remote_ / name).string(); }

  // Both helpers block on the runtime, so a failure surfaces here as a thrown RemoteTextFailure.
  models::RemoteText read(const std::string& name) { return run(runtime_, driver_->read_text(path(name))); }
  models::RemoteText save(const std::string& name, const std::string& revision, const std::string& text,
                          std::optional<models::RemoteTextEncoding> encoding = std::nullopt) {
    return run(runtime_, driver_->save_text(path(name), revision, text, encoding));
  }
  // The failure of a read or save, as its error record.
  template <class Op>
  models::RemoteTextError error_of(Op operation) {
    try {
      operation();
    } catch (const transfer::RemoteTextFailure& f) {
      return f.error;
    }
    // A call that should have failed records a test failure and returns an empty error so the
    // checks that follow still run.
    ADD_FAILURE() << "the call succeeded";
    return {};
  }

  fixtures::TempDir dir_{"tarnwick-edit-"};
  fs::path remote_;
  core::Runtime runtime_{2, 2};
  std::unique_ptr<fixtures::SftpServerProcess> server_;
  std::shared_ptr<transfer::SftpDriver> driver_;
};

TEST_F(RemoteTextServerTest, read_edit_save_and_read_again) {
  // The 0640 mode is checked after the save to show that the replacing file keeps the target's
  // mode.
  write_file(remote_ / "notes.txt", "one\ntwo\n", 0640);
  connect();
  auto doc = read("notes.txt");
  EXPECT_EQ(doc.text, "one\ntwo\n");
  EXPECT_FALSE(doc.read_only);
  // Two reads of an unchanged file agree.
  EXPECT_EQ(read("notes.txt").revision, doc.revision);

  auto saved = save("notes.txt", doc.revision, "one\n2\nthree\n");
  EXPECT_EQ(read_file(remote_ / "notes.txt"), "one\n2\nthree\n");
  EXPECT_EQ(mode_of(remote_ / "notes.txt"), 0640u);
  // A successful save leaves no staged file in the folder.
  EXPECT_TRUE(fixtures::staged_leftovers(remote_).empty());
  EXPECT_NE(saved.revision, doc.revision);
  // The revision the save answered is the one a later read of the unchanged file gives.
  auto again = read("notes.txt");
  EXPECT_EQ(again.revision, saved.revision);
  EXPECT_EQ(again.text, "one\n2\nthree\n");

  // The unchanged text writes nothing and keeps the revision.
  struct stat before {};
  ::stat((remote_ / "notes.txt").c_str(), &before);
  // An unchanged save must not replace the file, which the unchanged inode proves; a replacement
  // would normally bring a new one.
  auto same = save("notes.txt", again.revision, again.text);
  EXPECT_EQ(same.revision, again.revision);
  struct stat after {};
  ::stat((remote_ / "notes.txt").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A stale revision is refused before any staged file exists.
  auto stale = error_of([&] { save("notes.txt", doc.revision, "lost\n"); });
  // The file's content and inode are both unchanged after the refused save.
  EXPECT_EQ(stale.code, Code::Conflict);
  EXPECT_EQ(read_file(remote_ / "notes.txt"), "one\n2\nthree\n");
  EXPECT_EQ(after.st_ino, [&] {
    struct stat now {};
    ::stat((remote_ / "notes.txt").c_str(), &now);
    return now.st_ino;
  }());

  // Changing only the mode changes the revision.
  ::chmod((remote_ / "notes.txt").c_str(), 0600);
  // The mode is part of the revision, so a chmod alone invalidates it.
  EXPECT_NE(read("notes.txt").revision, again.revision);
}

TEST_F(RemoteTextServerTest, line_endings_and_marks_are_kept_or_changed_on_request) {
  write_file(remote_ / "crlf", "a\r\nb\r\n");
  write_file(remote_ / "cr", "a\rb");
  write_file(remote_ / "mixed", "a\r\nb\n");
  write_file(remote_ / "bom", "\xEF\xBB\xBF" "x\n");
  connect();
  auto crlf = read("crlf");
  EXPECT_EQ(crlf.line_endings, LineEndings::Crlf);
  // LF text from the editor is written back with the file's own CRLF endings.
  save("crlf", crlf.revision, "a\nb\nc\n");
  EXPECT_EQ(read_file(remote_ / "crlf"), "a\r\nb\r\nc\r\n");

  auto cr = read("cr");
  EXPECT_EQ(cr.line_endings, LineEndings::Cr);
  save("cr", cr.revision, "a\nz");
  EXPECT_EQ(read_file(remote_ / "cr"), "a\rz");

  auto mixed = read("mixed");
  // A mixed file is read-only, and even an explicit LF encoding cannot save over it.
  EXPECT_TRUE(mixed.read_only);
  EXPECT_EQ(error_of([&] { save("mixed", mixed.revision, "x\n", models::RemoteTextEncoding{LineEndings::Lf, false}); })
                .code,
            Code::ReadOnly);
  EXPECT_EQ(read_file(remote_ / "mixed"), "a\r\nb\n");

  auto bom = read("bom");
  EXPECT_TRUE(bom.has_bom);
  // With no encoding given, the mark is kept.
  save("bom", bom.revision, "y\n");
  EXPECT_EQ(read_file(remote_ / "bom"), "\xEF\xBB\xBF" "y\n");
  // The previous save changed the revision, so a fresh read supplies it; the explicit encoding
  // drops the mark and switches to CRLF, and the returned document reports both.
  auto turned = save("bom", read("bom").revision, "y\n", models::RemoteTextEncoding{LineEndings::Crlf, false});
  EXPECT_EQ(read_file(remote_ / "bom"), "y\r\n");
  EXPECT_EQ(turned.line_endings, LineEndings::Crlf);
  EXPECT_FALSE(turned.has_bom);
  EXPECT_TRUE(fixtures::staged_leftovers(remote_).empty());
}

TEST_F(RemoteTextServerTest, only_small_regular_text_files_are_read) {
  // Exactly kLimit bytes is still readable.
  write_file(remote_ / "exact", std::string(kLimit, 'a'));
  write_file(remote_ / "over", std::string(kLimit + 1, 'a'));
  write_file(remote_ / "binary", std::string("\x7f" "ELF\0", 5));
  write_file(remote_ / "target", "text\n");
  // The link points at a readable text file, yet it is refused, so reading does not follow the
  // link.
  fs::create_symlink(remote_ / "target", remote_ / "link");
  fs::create_directories(remote_ / "dir");
  connect();
  EXPECT_EQ(read("exact").text.size(), kLimit);
  struct Case {
    std::string path;
    Code code;
  };
  // Only the missing file fails as Io; every other case here gets a specific code.
  const std::vector<Case> cases = {
      {path("over"), Code::TooLarge},     {path("binary"), Code::NotText},
      {path("link"), Code::NotRegular},   {path("dir"), Code::NotRegular},
      {"", Code::NotRegular},             {path("bad\xEF\xBF\xBDname"), Code::NotRegular},
      {path("missing"), Code::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto error = error_of([&] { run(runtime_, driver_->read_text(c.path)); });
    EXPECT_EQ(error.code, c.code);
    // Only the Io case is expected to carry a detail message.
    if (c.code == Code::Io) {
      EXPECT_FALSE(error.detail.empty());
    }
  }
  // A vanished file is a conflict for a save: the editor knew it.
  EXPECT_EQ(error_of([&] { save("missing", std::string(64, '0'), "x"); }).code, Code::Conflict);
}

TEST_F(RemoteTextServerTest, a_server_without_posix_rename_leaves_the_file_and_no_staged_file) {
  write_file(remote_ / "f", "old\n");
  fixtures::SftpServerOptions options;
  // Hiding the extension makes the final rename impossible, which must be refused as Unsupported
  // without touching the file.
  options.hide_posix_rename = true;
  connect(options);
  auto doc = read("f");
  EXPECT_EQ(error_of([&] { save("f", doc.revision, "new\n"); }).code, Code::Unsupported);
  EXPECT_EQ(read_file(remote_ / "f"), "old\n");
  EXPECT_TRUE(fixtures::staged_leftovers(remote_).empty());
}

TEST_F(RemoteTextServerTest, an_unprivileged_server_is_refused_with_permission) {
  fs::create_directories(remote_ / "rootdir");
  write_file(remote_ / "rootdir/open.txt", "readable\n", 0644);
  write_file(remote_ / "rootdir/secret.txt", "hidden\n", 0600);
  fixtures::SftpServerOptions options;
  // Running the server as nobody makes its permission checks real.
  options.user = "nobody";
  connect(options);
  EXPECT_EQ(error_of([&] { read("rootdir/secret.txt"); }).code, Code::Permission);
  auto doc = read("rootdir/open.txt");
  // Readability is enough for an editable document; the refusal comes only when the save tries to
  // write.
  EXPECT_FALSE(doc.read_only);
  // The staged file cannot be made in a folder root owns.
  EXPECT_EQ(error_of([&] { save("rootdir/open.txt", doc.revision, "changed\n"); }).code, Code::Permission);
  EXPECT_EQ(read_file(remote_ / "rootdir/open.txt"), "readable\n");
  // The failed save leaves no staged file behind.
  EXPECT_TRUE(fixtures::staged_leftovers(remote_ / "rootdir").empty());
}

TEST_F(RemoteTextServerTest, a_staged_file_that_cannot_be_removed_is_reported_with_its_path) {
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  fs::path shared = remote_ / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(0777));
  write_file(shared / "f", "old\n");
  // The target is given to nobody so the server's user owns the file and can stage its copy.
  ASSERT_EQ(::chown((shared / "f").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // The save fails (no posix-rename) and, as it removes its staged file, the folder has just
  // been closed to the server's user.
  fixtures::SftpServerOptions options;
  options.user = "nobody";
  options.hide_posix_rename = true;
  // When the client sends the remove for its staged file, the folder is made read-only first; the
  // hook returns true, so the remove goes out and fails.
  connect(options, {sftp::kRemove, "", [&] {
                      fs::permissions(shared, fs::perms(0555));
                      return true;
                    }});
  auto doc = read("shared/f");
  auto error = error_of([&] { save("shared/f", doc.revision, "new\n"); });
  EXPECT_EQ(error.code, Code::Cleanup);
  auto left = fixtures::staged_leftovers(shared);
  ASSERT_EQ(left.size(), 1u);
  // The cleanup error names the staged file it could not remove.
  EXPECT_EQ(error.path, (shared / left.front()).string());
  // Past the mode step the copy has the target's own mode, never a wider one.
  EXPECT_EQ(mode_of(shared / left.front()), mode_of(shared / "f"));
  EXPECT_EQ(read_file(shared / "f"), "old\n");
  // The JSON form holds the code and path fields; nothing else is expected.
  EXPECT_EQ(models::to_json(error), (core::Json{{"code", "cleanup"}, {"path", error.path}}));
}

TEST_F(RemoteTextServerTest, a_file_changed_during_the_save_is_a_conflict_and_nothing_is_left) {
  write_file(remote_ / "f", "mine\n");
  // Someone else writes the file while the save sets the staged file's mode.
  connect({}, {sftp::kFsetstat, "", [this] {
                 write_file(remote_ / "f", "theirs\n");
                 return true;
               }});
  auto doc = read("f");
  EXPECT_EQ(error_of([&] { save("f", doc.revision, "edited\n"); }).code, Code::Conflict);
  // The other writer's content survives and the staged file is removed.
  EXPECT_EQ(read_file(remote_ / "f"), "theirs\n");
  EXPECT_TRUE(fixtures::staged_leftovers(remote_).empty());
}

TEST_F(RemoteTextServerTest, a_channel_cut_during_the_rename_leaves_the_commit_unknown_but_whole) {
  // Both rounds end with an unknown commit; they differ in whether the rename reached the server.
  for (bool delivered : {false, true}) {
    SCOPED_TRACE(delivered ? "rename delivered" : "rename lost");
    write_file(remote_ / "f", "old\n");
    // Staged files left by the previous round are removed so each round starts from none.
    for (const auto& name : fixtures::staged_leftovers(remote_)) fs::remove(remote_ / name);
    Watch watch{sftp::kExtended, sftp::kPosixRenameExtension, nullptr, false};
    if (delivered) {
      // The rename reaches the server; the channel is cut before its reply comes back.
      watch.before = [] { return true; };
      watch.cut_after = true;
    } else {
      // The channel is cut before the rename goes out.
      watch.before = [this] {
        server_->kill();
        return false;
      };
    }
    // Each round connects anew, replacing the previous server and driver.
    connect({}, watch);
    auto doc = read("f");
    auto error = error_of([&] { save("f", doc.revision, "new\n"); });
    EXPECT_EQ(error.code, Code::CommitUnknown);
    // Either the old or the new file, never a mix.
    if (delivered) EXPECT_TRUE(fixtures::eventually([&] { return read_file(remote_ / "f") == "new\n"; }));
    else EXPECT_EQ(read_file(remote_ / "f"), "old\n");
    // After a cut, the session reports itself closed.
    EXPECT_FALSE(driver_->session().is_open());
  }
}

}  // namespace
