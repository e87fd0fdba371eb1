// Hostile input at the command boundary: text with NUL bytes, line breaks or ten megabytes in every
// command that turns text into a path, a name or a word for a peer, and the JSON reader's limits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/checked_text.h"
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "models/hosts.h"
#include "session/auth_prompts.h"
#include "session/manager.h"
#include "storage/hosts.h"
#include "storage_test_support.h"
#include "support/dispatch_harness.h"

using core::Json;
using storage_test::TempDir;
using testing_support::DispatchHarness;
namespace fs = std::filesystem;

namespace {

// 10 << 20 is 10,485,760 bytes of 'a', far above every cap tested here.
const std::string kTenMegabytes(10u << 20, 'a');
// Room for a message, a quoted 200-character prefix with every character escaped, and the cut.
constexpr std::size_t kMaxErrorBytes = 2048;

// Gives the outermost message of a `core::Error`, the `what()` text of a `core::ReadError`, or
// "(no error)". Any other exception passes through to the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.outermost();
  } catch (const core::ReadError& e) {
    return e.what();
  }
  return "(no error)";
}

// Every entry below the root, links not followed: relative path, type and content.
std::string snapshot(const fs::path& root) {
  // `symlink_status` records a link as a link rather than as its target. Sorting makes the text
  // independent of directory iteration order, so two snapshots compare equal only if the tree and
  // its file contents match.
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    std::string line = fs::relative(it->path(), root).string() + " " + std::to_string(static_cast<int>(status.type()));
    if (fs::is_regular_file(status)) line += " " + storage_test::read_file(it->path());
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A loopback listener that counts the connections it accepted; a connect that went out would
// show here.
class CountingListener {
 public:
  // Binding loopback with port 0 lets the kernel choose a free port, which `getsockname` reads
  // back. The non-blocking flag keeps `accepted()` from waiting when no connection is queued.
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("listener failed");
    port_ = ntohs(addr.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Drains every queued connection, closing each one. `accept` fails once the queue is empty,
  // which ends the loop. The count accumulates across calls.
  int accepted() {
    while (int c = ::accept(fd_, nullptr, nullptr)) {
      if (c < 0) break;
      ::close(c);
      ++accepted_;
    }
    return accepted_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  int accepted_ = 0;
};

// The five ways a good value is spoilt; each row of the main test lists the ones its argument must
// refuse.
enum class Bad { NulInside, NulAtEnd, CarriageReturn, LineFeed, TenMegabytes };

const char* bad_name(Bad b) {
  switch (b) {
    case Bad::NulInside: return "NUL inside";
    case Bad::NulAtEnd: return "NUL at the end";
    case Bad::CarriageReturn: return "CR";
    case Bad::LineFeed: return "LF";
    case Bad::TenMegabytes: return "10 MB";
  }
  return "";
}

// `good` spoilt the given way: the spoilt forms start with the good text, so a system call that
// stopped at the NUL would act on `good` itself.
std::string spoil(const std::string& good, Bad b) {
  // The `std::string(ptr, 10)` constructor keeps the embedded NUL. For example, `path("victim")`
  // becomes ".../victim\0/../other", whose prefix names the victim directory.
  switch (b) {
    case Bad::NulInside: return good + std::string("\0/../other", 10);
    case Bad::NulAtEnd: return good + std::string(1, '\0');
    case Bad::CarriageReturn: return good + "\rQUIT";
    case Bad::LineFeed: return good + "\nQUIT";
    case Bad::TenMegabytes: return good + kTenMegabytes;
  }
  return good;
}

// Messages for NUL and line-break refusals end at the opening quote of the quoted value. Size
// refusals name the cap, for example "Folder name is longer than 512 bytes".
std::string expected_start(const std::string& what, Bad b, std::size_t cap) {
  switch (b) {
    case Bad::NulInside:
    case Bad::NulAtEnd: return what + " contains a NUL byte: \"";
    case Bad::CarriageReturn:
    case Bad::LineFeed: return what + " contains a line break: \"";
    case Bad::TenMegabytes: return what + " is longer than " + std::to_string(cap) + " bytes";
  }
  return "";
}

class BadInputTest : public ::testing::Test {
 protected:
  // The tree has `victim` with `a.txt` and `sub/b.txt`, `other/c.txt` and `keep.txt`. The host
  // store lives under "data" with a home environment pointed at the temp directory. The folder
  // "Prod" supplies the id that the `rename_folder` row uses.
  void SetUp() override {
    storage_test::use_process_home(tmp_.path());
    root_ = tmp_.path() / "root";
    fs::create_directories(root_ / "victim" / "sub");
    fs::create_directories(root_ / "other");
    storage_test::write_file(root_ / "victim" / "a.txt", "a");
    storage_test::write_file(root_ / "victim" / "sub" / "b.txt", "b");
    storage_test::write_file(root_ / "other" / "c.txt", "c");
    storage_test::write_file(root_ / "keep.txt", "keep");

    env_ = storage_test::home_environment(tmp_.path());
    storage::StoreDeps deps;
    deps.env = &env_;
    store_ = storage::HostStore::open(tmp_.path() / "data", deps);
    folder_id_ = store_->create_folder("Prod", std::nullopt).id;
    h_ = std::make_unique<DispatchHarness>();
    h_->managed().register_app_state(commands::make_app_state(store_));
  }

  std::string path(const std::string& name) const { return (root_ / name).string(); }

  // Everything a refused call could have changed: the tree and the host library.
  std::string world() {
    return snapshot(root_) + h_->call("list_hosts").value.dump() + h_->call("list_folders").value.dump() +
           std::to_string(store_->check_host_key("127.0.0.1:22").has_value());
  }

  // A complete `save_host` payload with one field replaced, so a refusal can come only from that
  // field.
  Json host_payload(const std::string& field, const std::string& value) {
    Json p = {{"label", "web"}, {"group", ""}, {"protocol", "ssh"}, {"host", "127.0.0.1"}, {"port", 22},
              {"username", "deploy"}, {"authType", "password"}, {"privateKeyPath", "/home/u/.ssh/id"},
              {"defaultRemoteDir", "/srv"}, {"proxyJump", "jump@127.0.0.1"}, {"colorTag", ""}};
    p[field] = value;
    return Json{{"payload", p}};
  }

  TempDir tmp_;
  fs::path root_;
  core::MapEnvironment env_;
  std::shared_ptr<storage::HostStore> store_;
  std::string folder_id_;
  std::unique_ptr<DispatchHarness> h_;
};

}  // namespace

// One row per argument that becomes a path, a name or a word for a peer; every row is tried with
// each way of spoiling its value that the argument refuses.
TEST_F(BadInputTest, every_path_and_name_argument_refuses_spoilt_text_and_changes_nothing) {
  // The quick connection config points at this listener's port, so any connection a refused
  // `connect_ssh` made would be counted.
  CountingListener listener;
  struct Row {
    const char* command;
    const char* what;  // how the message names the value
    std::vector<Bad> refused;
    std::size_t cap;
    std::function<Json(const std::string& bad)> args;
    std::string good;  // the text the spoilt value starts with
  };
  // Paths, labels and names refuse only NUL bytes and oversize, since a newline is accepted there.
  // Host, username, ProxyJump, host-key fields and `connect_ssh` arguments also refuse CR and LF.
  const std::vector<Bad> nul_and_size = {Bad::NulInside, Bad::NulAtEnd, Bad::TenMegabytes};
  const std::vector<Bad> all = {Bad::NulInside, Bad::NulAtEnd, Bad::CarriageReturn, Bad::LineFeed, Bad::TenMegabytes};
  const std::size_t path_cap = core::kMaxCheckedTextBytes;
  const std::size_t name_cap = storage::kMaxNameBytes;
  const std::size_t host_cap = models::kMaxHostNameBytes;
  const auto quick = [&](const std::string& field, const std::string& value) {
    Json q = {{"protocol", "ssh"}, {"host", "127.0.0.1"}, {"port", listener.port()}, {"username", "deploy"},
              {"authType", "password"}, {"password", "pw"}};
    q[field] = value;
    return Json{{"quickConfig", q}, {"cols", 80}, {"rows", 24}, {"onEvent", DispatchHarness::channel(7)}};
  };
  // The host-and-port cap is the host-name cap plus 8.
  const std::vector<Row> rows = {
      {"list_local_dir", "Path", nul_and_size, path_cap, [](auto v) { return Json{{"path", v}}; }, path("victim")},
      {"local_mkdir", "Path", nul_and_size, path_cap, [](auto v) { return Json{{"path", v}}; }, path("made")},
      {"local_rename", "Path", nul_and_size, path_cap,
       [&](auto v) { return Json{{"oldPath", v}, {"newPath", path("moved")}}; }, path("keep.txt")},
      {"local_rename", "New path", nul_and_size, path_cap,
       [&](auto v) { return Json{{"oldPath", path("keep.txt")}, {"newPath", v}}; }, path("moved")},
      {"local_delete", "Path", nul_and_size, path_cap, [](auto v) { return Json{{"path", v}, {"isDir", true}}; },
       path("victim")},
      {"local_delete", "Path", nul_and_size, path_cap, [](auto v) { return Json{{"path", v}, {"isDir", false}}; },
       path("keep.txt")},
      {"create_folder", "Folder name", nul_and_size, name_cap, [](auto v) { return Json{{"name", v}}; }, "Staging"},
      {"rename_folder", "Folder name", nul_and_size, name_cap,
       [&](auto v) { return Json{{"id", folder_id_}, {"name", v}}; }, "Staging"},
      {"save_host", "Label", nul_and_size, name_cap, [&](auto v) { return host_payload("label", v); }, "web"},
      {"save_host", "Group", nul_and_size, name_cap, [&](auto v) { return host_payload("group", v); }, "ops"},
      {"save_host", "Host", all, host_cap, [&](auto v) { return host_payload("host", v); }, "127.0.0.1"},
      {"save_host", "Username", all, models::kMaxUserNameBytes, [&](auto v) { return host_payload("username", v); },
       "deploy"},
      {"save_host", "Private key path", nul_and_size, path_cap,
       [&](auto v) { return host_payload("privateKeyPath", v); }, "/home/u/.ssh/id"},
      {"save_host", "Default remote directory", nul_and_size, path_cap,
       [&](auto v) { return host_payload("defaultRemoteDir", v); }, "/srv"},
      {"save_host", "ProxyJump", all, path_cap, [&](auto v) { return host_payload("proxyJump", v); },
       "jump@127.0.0.1"},
      {"trust_host_key", "Host and port", all, host_cap + 8,
       [](auto v) { return Json{{"hostPort", v}, {"algorithm", "ssh-ed25519"}, {"fingerprint", "SHA256:x"}}; },
       "127.0.0.1:22"},
      {"trust_host_key", "Fingerprint", all, name_cap,
       [](auto v) { return Json{{"hostPort", "127.0.0.1:22"}, {"algorithm", "ssh-ed25519"}, {"fingerprint", v}}; },
       "SHA256:x"},
      {"connect_local_shell", "Working directory", nul_and_size, path_cap,
       [](auto v) { return Json{{"cols", 80}, {"rows", 24}, {"cwd", v}, {"onEvent", DispatchHarness::channel(9)}}; },
       path("victim")},
      {"connect_ssh", "Host", all, host_cap, [&](auto v) { return quick("host", v); }, "127.0.0.1"},
      {"connect_ssh", "Username", all, models::kMaxUserNameBytes, [&](auto v) { return quick("username", v); },
       "deploy"},
  };

  // Taken once: every refused call, across all rows and spoilings, must leave the same tree and
  // library.
  const std::string before = world();
  for (const auto& row : rows) {
    for (Bad b : row.refused) {
      SCOPED_TRACE(std::string(row.command) + " / " + row.what + " / " + bad_name(b));
      auto reply = h_->call(row.command, row.args(spoil(row.good, b)));
      ASSERT_FALSE(reply.ok) << reply.value.dump().substr(0, 300);
      ASSERT_TRUE(reply.value.is_string());
      const std::string text = reply.value.get<std::string>();
      // However large the spoilt value, the error stays within `kMaxErrorBytes`, because the
      // quoted value is cut short.
      EXPECT_LE(text.size(), kMaxErrorBytes);
      const std::string start = expected_start(row.what, b, row.cap);
      // connect_ssh reports where in the route it stopped before the reason.
      if (std::string(row.command) == "connect_ssh")
        EXPECT_NE(text.find(start), std::string::npos) << text;
      else
        EXPECT_EQ(text.substr(0, start.size()), start) << text.substr(0, 300);
      EXPECT_EQ(world(), before);
    }
  }
  // Checked after all rows, so a connection from any one of them would show.
  EXPECT_EQ(listener.accepted(), 0) << "a refused connect reached the network";
}

// is_local_dir never fails: a path the system would read only in part names nothing.
TEST_F(BadInputTest, is_local_dir_answers_false_for_a_path_with_a_nul) {
  // The 13-byte string keeps its leading NUL. The three paths each start with the real `victim`
  // directory, and each must give `false` rather than an error.
  for (const auto& p : {path("victim") + std::string("\0/nonexistent", 13), path("victim") + std::string(1, '\0'),
                        path("victim") + kTenMegabytes}) {
    auto reply = h_->call("is_local_dir", Json{{"path", p}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, false);
  }
  EXPECT_EQ(h_->call("is_local_dir", Json{{"path", path("victim")}}).value, true);
}

// The same texts without the spoiling still work, so the checks refuse only what they should.
TEST_F(BadInputTest, ordinary_paths_and_names_with_unusual_characters_still_work) {
  // The name holds a newline and two three-byte UTF-8 characters; both the mkdir and the delete
  // must succeed.
  const std::string odd = path("line\nbreak and \xE4\xB8\xAD");  // a newline is a legal file-name byte
  ASSERT_TRUE(h_->call("local_mkdir", Json{{"path", odd}}).ok);
  EXPECT_TRUE(fs::is_directory(odd));
  ASSERT_TRUE(h_->call("local_delete", Json{{"path", odd}, {"isDir", true}}).ok);
  // Exactly `kMaxNameBytes` bytes is accepted, and one byte more is refused with the cap in the
  // message.
  const std::string long_name(storage::kMaxNameBytes, 'n');
  auto created = h_->call("create_folder", Json{{"name", long_name}});
  ASSERT_TRUE(created.ok) << created.value;
  EXPECT_EQ(created.value["name"], long_name);
  auto refused = h_->call("create_folder", Json{{"name", long_name + "n"}});
  EXPECT_EQ(refused.value, "Folder name is longer than 512 bytes");
}

// The table shows what each use refuses. Path allows newlines and empty text. Label allows
// newlines but not NUL. ProtocolArg refuses CR and LF. FileName refuses empty text, "." and "..",
// and any "/".
TEST(CheckedText, refuses_what_each_use_cannot_carry) {
  using core::TextUse;
  struct Case {
    std::string text;
    TextUse use;
    std::string message;  // empty: accepted
  };
  const std::string nul("a\0b", 3);
  const Case cases[] = {
      {"/srv/www", TextUse::Path, ""},
      {"/srv/line\nbreak", TextUse::Path, ""},
      {nul, TextUse::Path, "Value contains a NUL byte: \"a\\0b\""},
      {nul, TextUse::Label, "Value contains a NUL byte: \"a\\0b\""},
      {"host\r\nQUIT", TextUse::ProtocolArg, "Value contains a line break: \"host\\r\\nQUIT\""},
      {"host\nQUIT", TextUse::Label, ""},
      {"id_ed25519", TextUse::FileName, ""},
      {"..", TextUse::FileName, "Value cannot be \".\" or \"..\""},
      {".", TextUse::FileName, "Value cannot be \".\" or \"..\""},
      {"", TextUse::FileName, "Value cannot be empty"},
      {"", TextUse::Path, ""},
      {"../id", TextUse::FileName, "Value must be a single name without \"/\": \"../id\""},
      {std::string(4096, 'p'), TextUse::Path, ""},
      {std::string(4097, 'p'), TextUse::Path, "Value is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    std::string got = c.message.empty() ? "" : "(accepted)";
    try {
      core::check_text(c.text, c.use, "Value");
      got = "";
    } catch (const core::Error& e) {
      got = e.outermost();
    }
    EXPECT_EQ(got, c.message);
  }
  // The fourth argument overrides the default cap: "x" fits in 1 byte and is returned, while "xy"
  // is refused.
  EXPECT_EQ(core::checked("x", TextUse::ProtocolArg, "Value", 1), "x");
  EXPECT_EQ(error_of([] { core::check_text("xy", TextUse::ProtocolArg, "Value", 1); }), "Value is longer than 1 bytes");
}

TEST(QuotedValues, show_at_most_two_hundred_characters_then_an_ellipsis) {
  // At most 200 characters are kept between the quotes; beyond that, the UTF-8 ellipsis (E2 80 A6)
  // follows the closing quote.
  EXPECT_EQ(core::quoted(std::string(200, 'x')), "\"" + std::string(200, 'x') + "\"");
  EXPECT_EQ(core::quoted(std::string(201, 'x')), "\"" + std::string(200, 'x') + "\"\xE2\x80\xA6");
  EXPECT_LT(core::quoted(kTenMegabytes).size(), 210u);
  // Characters, not bytes: a cut never splits one.
  std::string han;
  for (int i = 0; i < 300; ++i) han += "\xE4\xB8\xAD";
  // 200 three-byte characters make 600 bytes, so the cut falls on a character boundary.
  EXPECT_EQ(core::quoted(han), "\"" + han.substr(0, 600) + "\"\xE2\x80\xA6");
  // Each NUL is escaped as two bytes, so 200 of them take 400 bytes, plus 2 quotes and the 3-byte
  // ellipsis: 405.
  EXPECT_EQ(core::quoted(std::string(300, '\0')).size(), 2 + 400 + 3);
  // `shortened` cuts the same way but adds no quotes.
  EXPECT_EQ(core::shortened(std::string(250, 'v')), std::string(200, 'v') + "\xE2\x80\xA6");
  EXPECT_EQ(core::shortened("short"), "short");
}

TEST(JsonReader, numbers_out_of_range_deep_nesting_and_huge_arrays_give_the_readers_error) {
  // Each of these numbers is outside the range of a double, and the reader reports an error
  // instead of a value.
  for (const char* text : {"1e400", "-1e400", "[1e400]", "{\"a\":1e999999}"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(error_of([&] { core::parse_json(text); }), "(no error)");
  }
  // Nesting: the limit itself parses; one more level, or a million, is refused before parsing.
  const std::string too_deep = "JSON nested deeper than " + std::to_string(core::kMaxJsonDepth) + " levels";
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_NO_THROW(core::parse_json(nested(core::kMaxJsonDepth, '[', ']')));
  EXPECT_EQ(error_of([&] { core::parse_json(nested(core::kMaxJsonDepth + 1, '[', ']')); }),
            too_deep);
  EXPECT_EQ(error_of([&] { core::parse_json(std::string(1'000'000, '[')); }), too_deep);
  std::string objects;
  // Objects count as nesting levels just like arrays: kMaxJsonDepth + 1 openings of `{"a":` around
  // a 1.
  for (std::size_t i = 0; i < core::kMaxJsonDepth + 1; ++i) objects += "{\"a\":";
  objects += "1" + std::string(core::kMaxJsonDepth + 1, '}');
  EXPECT_EQ(error_of([&] { core::parse_json(objects); }), too_deep);
  // Brackets inside strings are text, not nesting.
  EXPECT_NO_THROW(core::parse_json("[\"" + std::string(1000, '[') + "\\\"[\"]"));

  // A huge array reads, and a bad element far inside it gives a short error.
  std::string big = "[";
  // 1,000,000 sevens plus a final 256 give 1,000,001 elements. 256 does not fit in a `u8`, and the
  // message names only that value, not the array.
  for (int i = 0; i < 1'000'000; ++i) big += "7,";
  big += "256]";
  Json parsed = core::parse_json(big);
  EXPECT_EQ(parsed.size(), 1'000'001u);
  EXPECT_EQ(error_of([&] { core::read::bytes(parsed); }), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error_of([&] { core::read::string(parsed); }), "invalid type: sequence, expected a string");
  // A 1,000,001-element array passed to `read_folder_entry` is refused by length, and the message
  // gives the count rather than the contents.
  const Json strings(Json::array_t(1'000'001, Json("s")));
  EXPECT_EQ(error_of([&] { models::read_folder_entry(strings); }),
            "invalid length 1000001, expected fewer elements in array");
  // A ten-megabyte string where a number belongs, or as an enum text: the message stays short.
  EXPECT_LT(error_of([] { core::read::u32(Json(kTenMegabytes)); }).size(), kMaxErrorBytes);
  const std::string_view variants[] = {"ssh", "ftp"};
  EXPECT_LT(error_of([&] { core::read::variant(Json(kTenMegabytes), variants); }).size(), kMaxErrorBytes);
}

TEST(DispatcherBadInput, an_oversized_command_name_or_argument_gives_a_short_error) {
  DispatchHarness h;
  // A 10 MB command name still gets an error within `kMaxErrorBytes`.
  auto reply = h.call(kTenMegabytes, Json::object());
  EXPECT_FALSE(reply.ok);
  EXPECT_LT(reply.value.get<std::string>().size(), kMaxErrorBytes);
  reply = h.call("local_delete", Json{{"path", "/x"}, {"isDir", kTenMegabytes}});
  EXPECT_FALSE(reply.ok);
  EXPECT_LT(reply.value.get<std::string>().size(), kMaxErrorBytes);
  // The message names the argument and the command, then quotes only the start of the ten-megabyte
  // string.
  EXPECT_EQ(reply.value.get<std::string>().rfind(
                "invalid args `isDir` for command `local_delete`: invalid type: string \"aaaaaaaaaa", 0),
            0u);
}
