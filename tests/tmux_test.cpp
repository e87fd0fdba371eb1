// tmux sessions behind a live SSH terminal, against a real sshd and real tmux on 127.0.0.1:
// listing (none, several, tmux missing), attaching as a terminal session of its own that shares the
// source's connection, detaching and failed attaches, and the strict parsing of tmux's output.
// Every test gets its own tmux socket directory (TMUX_TMPDIR set by the server) and stops its tmux
// server at the end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "core/error.h"
#include "core/json.h"
#include "fixtures/ssh_harness.h"
#include "session/manager.h"
#include "session/ssh_client.h"
#include "session/tmux.h"
#include "ssh/route_connect.h"
#include "commands/startup.h"
#include "storage/hosts.h"
#include "support/dispatch_harness.h"

using namespace std::chrono_literals;
using core::Json;
using testing_support::DispatchHarness;
using testing_support::is_end_status;

namespace {

// Each test gets its own sshd, which accepts one generated key, a host store that trusts it, and
// an app state registered with the dispatch harness. opened_ records each session id with its
// event channel, so TearDown can close them and wait for their ends.
class TmuxTest : public ::testing::Test {
 protected:
  // The base fixture adds no sshd lines; TmuxMissingTest calls start with its own.
  void SetUp() override { start({}); }

  void start(std::vector<std::string> extra_lines) {
    // The socket folder is made world-writable with the sticky bit, like /tmp, so the user sshd
    // logs in as can create tmux's socket folder inside it.
    std::filesystem::permissions(sockets_.path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    key_ = fixtures::generate_key(home_.dir("keys"), "id");
    fixtures::SshdConfig config;
    config.authorized_keys = {key_.public_line};
    // SetEnv makes every remote command see this TMUX_TMPDIR; TearDown uses the same value to
    // reach the same tmux server.
    config.extra_lines = {"SetEnv TMUX_TMPDIR=" + sockets_.path().string()};
    for (auto& l : extra_lines) config.extra_lines.push_back(l);
    server_ = std::make_unique<fixtures::SshdServer>(config);
    store_ = fixtures::open_store(home_.root());
    fixtures::trust(*store_, *server_);
    state_ = commands::make_app_state(store_);
    // Registered so the harness's commands reach this state's session manager.
    h_.managed().register_app_state(state_);
  }

  void TearDown() override {
    // Every session's task has ended (its end status is out) before the runtime goes.
    for (const auto& [id, channel] : opened_) h_.call("close_session", Json{{"sessionId", id}});
    // A session counts as ended once an end status appears among its channel's messages.
    for (const auto& [id, channel] : opened_) {
      // Copied into a plain variable, so the lambda captures that variable rather than a
      // structured binding.
      std::uint64_t ch = channel;
      EXPECT_TRUE(fixtures::eventually([&] {
        for (const auto& m : h_.shell().channel_messages(ch))
          if (is_end_status(m)) return true;
        return false;
      })) << "session " << id << " did not end";
    }
    // Runs tmux kill-server as the test user with the same TMUX_TMPDIR, which stops the tmux
    // server that any test started through its sessions.
    fixtures::run_program({"runuser", "-u", fixtures::test_user().name, "--", "env",
                           "TMUX_TMPDIR=" + sockets_.path().string(), "tmux", "kill-server"});
  }

  session::SessionManager& sessions() { return *state_->sessions; }

  // Opens an 80x24 SSH terminal with the test key, sending its events to the given channel. It
  // returns "" on failure, so callers check for that before going on.
  std::string connect(std::uint64_t channel) {
    Json quick = fixtures::quick_key_config(server_->port(), key_.private_key);
    auto r = h_.call("connect_ssh",
                     Json{{"quickConfig", quick}, {"cols", 80}, {"rows", 24}, {"onEvent", DispatchHarness::channel(channel)}},
                     "main", 60s);
    EXPECT_TRUE(r.ok) << r.value.dump();
    if (!r.ok) return "";
    opened_.emplace_back(r.value.get<std::string>(), channel);
    return opened_.back().first;
  }

  testing_support::Reply attach(const std::string& source, const std::string& tmux_id, std::uint64_t channel,
                                const std::string& window = "main") {
    // Only an attach that succeeds is recorded, since a refused one has no session for TearDown to
    // close.
    auto r = h_.call("attach_tmux_session",
                     Json{{"sourceSessionId", source},
                          {"tmuxId", tmux_id},
                          {"cols", 100},
                          {"rows", 30},
                          {"onEvent", DispatchHarness::channel(channel)}},
                     window, 60s);
    if (r.ok) opened_.emplace_back(r.value.get<std::string>(), channel);
    return r;
  }

  testing_support::Reply list(const std::string& id, const std::string& window = "main") {
    return h_.call("list_tmux_sessions", Json{{"sessionId", id}}, window, 60s);
  }

  testing_support::Reply write(const std::string& id, const std::string& text) {
    return h_.call("write_session", Json{{"sessionId", id}, {"data", DispatchHarness::bytes(text)}});
  }

  std::string output(std::uint64_t channel) {
    return h_.shell().channel_output(channel);
  }

  // Polls for up to 30 s, searching all the output the channel has received so far.
  bool output_has(std::uint64_t channel, const std::string& text) {
    return fixtures::eventually([&] { return output(channel).find(text) != std::string::npos; }, 30s);
  }

  // Runs a line in the source terminal and waits for it to finish.
  void run_in(const std::string& id, std::uint64_t channel, const std::string& line) {
    // The tag is printed as "-$((1+1))", so the terminal's echo of the typed line shows the
    // expression literally, and only the shell's actual run prints "-2". The echo follows ";", so
    // it runs whether or not the line succeeded.
    std::string tag = "done-" + std::to_string(++runs_);
    ASSERT_TRUE(write(id, line + "; echo " + tag + "-$((1+1))\n").ok);
    ASSERT_TRUE(output_has(channel, tag + "-2")) << output(channel);
  }

  // Waits first for an end status on the channel, then for the session manager to drop the
  // session, and then requires that exactly one end status was sent.
  Json only_end_status(std::uint64_t channel, const std::string& id) {
    auto ends = [&] {
      std::vector<Json> out;
      for (const auto& m : h_.shell().channel_messages(channel))
        if (is_end_status(m)) out.push_back(m);
      return out;
    };
    EXPECT_TRUE(fixtures::eventually([&] { return !ends().empty(); }, 30s)) << "no end status";
    EXPECT_TRUE(fixtures::eventually([&] { return !sessions().control(id); }));
    auto all = ends();
    EXPECT_EQ(all.size(), 1u);
    // Returns an empty Json when none came, so the caller's comparison fails instead of reading
    // past the end.
    return all.empty() ? Json() : all.back();
  }

  fixtures::TempHome home_;
  fixtures::TempDir sockets_{"tarnwick-tmux-"};
  fixtures::KeyPair key_;
  std::unique_ptr<fixtures::SshdServer> server_;
  std::shared_ptr<storage::HostStore> store_;
  std::shared_ptr<commands::AppState> state_;
  DispatchHarness h_;
  std::vector<std::pair<std::string, std::uint64_t>> opened_;
  int runs_ = 0;
};

// With no tmux server running, listing succeeds with an empty array; it is not an error.
TEST_F(TmuxTest, without_a_tmux_server_the_list_is_empty) {
  auto id = connect(1);
  ASSERT_FALSE(id.empty());
  auto r = list(id);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, Json::array());
}

TEST_F(TmuxTest, lists_every_session_with_its_id_and_exact_name) {
  auto id = connect(1);
  ASSERT_FALSE(id.empty());
  // "&&" starts the second session only if the first was created. Its name has leading, inner and
  // trailing spaces.
  run_in(id, 1, "tmux new-session -d -s alpha && tmux new-session -d -s ' two words '");
  auto r = list(id);
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_EQ(r.value.size(), 2u) << r.value.dump();
  std::set<std::string> names;
  std::set<std::string> ids;
  // Each entry has exactly two keys, with "id" first, and its id is "$" followed by digits. The
  // two ids must differ, and the names must come back exactly as they were given, spaces included.
  for (const auto& s : r.value) {
    EXPECT_EQ(s.size(), 2u);
    EXPECT_TRUE(std::regex_match(s["id"].get<std::string>(), std::regex(R"(\$[0-9]+)"))) << s.dump();
    EXPECT_EQ(s.begin().key(), "id");
    ids.insert(s["id"].get<std::string>());
    names.insert(s["name"].get<std::string>());
  }
  EXPECT_EQ(names, (std::set<std::string>{"alpha", " two words "}));
  EXPECT_EQ(ids.size(), 2u);
}

TEST_F(TmuxTest, attach_shows_the_session_and_detaching_closes_only_the_attached_terminal) {
  auto source = connect(1);
  ASSERT_FALSE(source.empty());
  // The marker is computed by shell arithmetic, so "tmux-marker-15" appears only if the pane's
  // command actually ran. exec sh keeps the pane open afterwards.
  run_in(source, 1, "tmux new-session -d -s shown 'echo tmux-marker-$((3*5)); exec sh'");
  auto listed = list(source);
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  ASSERT_EQ(listed.value.size(), 1u);
  auto tmux_id = listed.value[0]["id"].get<std::string>();

  auto r = attach(source, tmux_id, 2);
  ASSERT_TRUE(r.ok) << r.value.dump();
  auto attached = r.value.get<std::string>();
  const std::string user = fixtures::test_user().name;
  // The attach's first two messages are connecting, then connected, each with its own text.
  auto first = h_.shell().channel_messages(2);
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0].dump(),
            Json({{"type", "status"}, {"state", "connecting"}, {"message", "Opening tmux on " + user + "@127.0.0.1"}})
                .dump());
  EXPECT_EQ(first[1].dump(),
            Json({{"type", "status"}, {"state", "connected"}, {"message", user + "@127.0.0.1"}}).dump());

  // tmux draws the pane it attached to, and takes input like any terminal.
  EXPECT_TRUE(output_has(2, "tmux-marker-15"));
  // "\r" is the Enter key as a terminal sends it; "typed-42" appears only once the shell has
  // evaluated 2*21.
  ASSERT_TRUE(write(attached, "echo typed-$((2*21))\r").ok);
  EXPECT_TRUE(output_has(2, "typed-42"));

  // One connection for both: the attach carries the source's handle and disconnect record.
  auto source_ssh = sessions().lease_ssh_session(source);
  auto attached_ssh = sessions().lease_ssh_session(attached);
  ASSERT_TRUE(source_ssh && attached_ssh);
  EXPECT_EQ(source_ssh->ssh.handle, attached_ssh->ssh.handle);
  EXPECT_EQ(source_ssh->ssh.disconnect, attached_ssh->ssh.disconnect);

  // Ctrl-B d detaches.
  ASSERT_TRUE(write(attached, "\x02" "d").ok);
  auto end = only_end_status(2, attached);
  EXPECT_EQ(end.dump(), Json({{"type", "status"}, {"state", "closed"}, {"message", "Detached from tmux"}}).dump());

  // The source terminal goes on, and the tmux session is still there.
  run_in(source, 1, "true");
  auto again = list(source);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value.size(), 1u);
}

TEST_F(TmuxTest, attaching_to_a_session_that_does_not_exist_ends_with_tmux_status) {
  auto source = connect(1);
  ASSERT_FALSE(source.empty());
  run_in(source, 1, "tmux new-session -d -s only");
  // $4000000000 fits in 32 bits, so it passes the first checks and the attach is accepted. The
  // failure then comes from tmux itself, as an end status carrying its exit status.
  auto r = attach(source, "$4000000000", 2);
  ASSERT_TRUE(r.ok) << r.value.dump();
  auto end = only_end_status(2, r.value.get<std::string>());
  EXPECT_EQ(end.dump(), Json({{"type", "status"},
                              {"state", "error"},
                              {"message", "TMUX_ATTACH_FAILED: tmux exited with status 1"}})
                            .dump());
}

TEST_F(TmuxTest, first_checks_refuse_with_their_own_texts) {
  auto source = connect(1);
  ASSERT_FALSE(source.empty());
  // Each id fails the syntax or range check: no digits, eleven digits, 2^32, no "$", empty, a
  // trailing letter, a sign, or a leading space. No message reaches channel 2, so a refusal comes
  // before any terminal is opened.
  for (const char* bad : {"$", "$12345678901", "$4294967296", "12", "", "$1a", "$-1", " $1"}) {
    auto r = attach(source, bad, 2);
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_EQ(r.value, "Invalid tmux session ID") << bad;
  }
  EXPECT_TRUE(h_.shell().channel_messages(2).empty());

  // Listing and attaching are refused from any window other than "main", each with the same text.
  EXPECT_EQ(list(source, "second").value, "tmux is available in the main window");
  EXPECT_EQ(attach(source, "$0", 2, "second").value, "tmux is available in the main window");

  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  // An id that names no session reads as a closed SSH session.
  EXPECT_EQ(list(unknown).value, "The selected SSH session has closed");
  EXPECT_EQ(attach(unknown, "$0", 3).value, "The selected SSH session has closed");

  // A local shell is not an SSH session.
  auto local = h_.call("connect_local_shell", Json{{"cols", 80}, {"rows", 24}, {"onEvent", DispatchHarness::channel(4)}});
  ASSERT_TRUE(local.ok) << local.value.dump();
  // Recorded, so TearDown closes the local shell as well.
  opened_.emplace_back(local.value.get<std::string>(), 4);
  EXPECT_EQ(list(local.value.get<std::string>()).value, "The selected SSH session has closed");

  // Once the source is closed, both list and attach read it as closed.
  ASSERT_TRUE(h_.call("close_session", Json{{"sessionId", source}}).ok);
  EXPECT_EQ(list(source).value, "The selected SSH session has closed");
  EXPECT_EQ(attach(source, "$0", 5).value, "The selected SSH session has closed");
}

// The environment file sets PATH to a missing folder. sshd reads that file only when
// PermitUserEnvironment is enabled, which start adds to its config.
class TmuxMissingTest : public TmuxTest {
 protected:
  // Commands find no programs at all: tmux (and env) exit with 127. (sshd sets PATH itself after
  // its SetEnv lines; the user's environment file comes last.)
  void SetUp() override {
    env_file_ = fixtures::test_user().home / ".ssh" / "environment";
    fixtures::write_lines(env_file_, {"PATH=/nonexistent"});
    std::filesystem::permissions(env_file_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                std::filesystem::perms::others_read);
    start({"PermitUserEnvironment yes"});
  }
  // The environment file lives in the test user's real home, so it is removed after the shared
  // teardown; otherwise later tests' sessions would also start with no usable PATH.
  void TearDown() override {
    TmuxTest::TearDown();
    std::error_code ec;
    std::filesystem::remove(env_file_, ec);
  }
  std::filesystem::path env_file_;
};

TEST_F(TmuxMissingTest, a_host_without_tmux_says_so_when_listing_and_attaching) {
  auto source = connect(1);
  ASSERT_FALSE(source.empty());
  auto r = list(source);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "TMUX_UNAVAILABLE: tmux is unavailable on the remote host");

  // The attach is accepted; the missing tmux shows up only as the session's end status.
  r = attach(source, "$0", 2);
  ASSERT_TRUE(r.ok) << r.value.dump();
  auto end = only_end_status(2, r.value.get<std::string>());
  EXPECT_EQ(end.dump(), Json({{"type", "status"},
                              {"state", "error"},
                              {"message", "TMUX_UNAVAILABLE: tmux is unavailable on the remote host"}})
                            .dump());
}

// ---- collecting over a real channel ----------------------------------------------------------

TEST(TmuxCollect, each_output_stream_is_limited_to_64_KiB) {
  // Runs shell commands on exec channels over a real connection and feeds their output to
  // collect_sessions, which checks the byte limits on standard output and standard error.
  fixtures::TempHome home;
  auto key = fixtures::generate_key(home.dir("keys"), "id");
  fixtures::SshdConfig config;
  config.authorized_keys = {key.public_line};
  fixtures::SshdServer server(config);
  auto store = fixtures::open_store(home.root());
  fixtures::trust(*store, server);
  fixtures::CoroRunner runner;
  auto connection = runner.run(
      ssh::connect_ssh_route(fixtures::key_hop(server.port(), key.private_key), store, {}, nullptr, nullptr));

  // Returns nullopt when collecting succeeded, and then expects no sessions; otherwise it returns
  // the error's whole chain.
  auto collect = [&](const std::string& command) -> std::optional<std::string> {
    ssh::SessionChannelRequest request;
    request.start = ssh::SessionChannelRequest::Start::Exec;
    request.command = command;
    auto channel = runner.run(connection->open_session(request));
    try {
      auto sessions = runner.run(session::collect_sessions(channel));
      EXPECT_TRUE(sessions.empty());
      return std::nullopt;
    } catch (const core::Error& e) {
      return e.joined(": ");
    }
  };
  // One line of 'a' without a TAB: no sessions, no error.
  EXPECT_EQ(collect("head -c 65536 /dev/zero | tr '\\000' a"), std::nullopt);
  // One byte over 65536 on standard output fails.
  EXPECT_EQ(collect("head -c 65537 /dev/zero | tr '\\000' a"), "tmux list output exceeded its limit");
  // Standard error over its limit fails even when standard output is within its own.
  EXPECT_EQ(collect("head -c 65537 /dev/zero | tr '\\000' a >&2; head -c 65536 /dev/zero | tr '\\000' a"),
            "tmux list output exceeded its limit");
  // Standard error has its own limit: 64 KiB there and 64 KiB on standard output both pass.
  EXPECT_EQ(collect("head -c 65536 /dev/zero | tr '\\000' a >&2; head -c 65536 /dev/zero | tr '\\000' a"),
            std::nullopt);
  // Exit status 1 with "no server running on" at the start of standard error reads as an empty
  // list.
  EXPECT_EQ(collect("echo 'no server running on /tmp/tmux-1/default' >&2; exit 1"), std::nullopt);
  EXPECT_EQ(collect("exit 127"), "TMUX_UNAVAILABLE: tmux is unavailable on the remote host");
  // A command killed by a signal leaves no exit status, which reads as the generic failure, as in
  // the "no status" case of list_result.
  EXPECT_EQ(collect("kill -TERM $$"), "The remote host could not list tmux sessions");
}

// ---- pure parts ------------------------------------------------------------------------------

TEST(TmuxSessionId, accepts_dollar_and_up_to_ten_digits_within_32_bits) {
  // Up to ten digits are allowed after "$", leading zeros included ("$0000000001" is 1). Eleven
  // digits, values above 4294967295, signs, trailing spaces, a non-ASCII digit and any prefix
  // other than "$" are all refused.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"$0", 0u},          {"$7", 7u},          {"$007", 7u},       {"$4294967295", 4294967295u},
      {"$0000000001", 1u}, {"$", std::nullopt}, {"", std::nullopt}, {"$12345678901", std::nullopt},
      {"$4294967296", std::nullopt}, {"$9999999999", std::nullopt}, {"12", std::nullopt},
      {"$1 ", std::nullopt}, {"$+1", std::nullopt}, {"$\xd9\xa1", std::nullopt}, {"%1", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    auto parsed = session::TmuxSessionId::parse(text);
    // ASSERT, so *value below is read only when both sides hold a value.
    ASSERT_EQ(parsed.has_value(), value.has_value()) << text;
    if (parsed) {
      EXPECT_EQ(parsed->value, *value) << text;
    }
  }
}

TEST(TmuxSessionId, attach_command_uses_the_number_without_leading_zeros) {
  // "$007" becomes '$7' in single quotes: the parsed number is written without its leading zeros.
  EXPECT_EQ(session::tmux_attach_command(*session::TmuxSessionId::parse("$007")), "exec tmux attach-session -t '$7'");
  EXPECT_EQ(session::tmux_attach_command(*session::TmuxSessionId::parse("$4294967295")),
            "exec tmux attach-session -t '$4294967295'");
  // Pins the list command's length at 69 and checks that it holds no backslash followed by "t".
  EXPECT_EQ(std::string(session::kTmuxListCommand).size(), 69u);
  EXPECT_EQ(std::string(session::kTmuxListCommand).find("\\t"), std::string::npos);
}

using Sessions = std::vector<std::pair<std::string, std::string>>;

// Reduces each parsed session to its id and name, so cases can be written as pairs.
Sessions parsed(std::string_view output) {
  Sessions out;
  for (const auto& s : session::parse_sessions(output)) out.emplace_back(s.id, s.name);
  return out;
}

TEST(TmuxParse, odd_lines_are_skipped_and_names_kept_exactly) {
  const std::string long_name(512, 'n');
  struct Case {
    const char* what;
    std::string output;
    Sessions expected;
  };
  // In "the five lines" only the first line survives: a repeated id is dropped, as is a name of
  // spaces only, a line without a TAB, and an id not starting with "$". Names keep all their bytes
  // up to 512; at 513 the line is dropped. "$1" and "$01" count as different ids.
  const std::vector<Case> cases = {
      {"the five lines", "$1\twork\n$1\tagain\n$2\t  \n$3\n x\ty\n", {{"$1", "work"}}},
      {"CRLF as LF", "$1\twork\r\n$2\tplay\r\n", {{"$1", "work"}, {"$2", "play"}}},
      {"last line without LF", "$1\twork\n$2\tplay", {{"$1", "work"}, {"$2", "play"}}},
      {"spaces kept", "$4\t  padded name \n", {{"$4", "  padded name "}}},
      {"second TAB is a control character", "$5\ta\tb\n", {}},
      {"empty name", "$6\t\n", {}},
      {"C0 control", "$7\tbell\x07\n", {}},
      {"DEL", "$7\tdel\x7f\n", {}},
      {"C1 control", "$8\tnext\xc2\x85line\n", {}},
      {"Unicode blank name", "$9\t\xe3\x80\x80\n", {}},
      {"Unicode name", "$9\t\xe5\xb7\xa5\xe4\xbd\x9c\n", {{"$9", "\xe5\xb7\xa5\xe4\xbd\x9c"}}},
      {"512 bytes", "$10\t" + long_name + "\n", {{"$10", long_name}}},
      {"513 bytes", "$10\t" + long_name + "n\n", {}},
      {"ids compared as text", "$1\ta\n$01\tb\n", {{"$1", "a"}, {"$01", "b"}}},
      {"id out of range", "$4294967296\tbig\n", {}},
      {"empty output", "", {}},
      {"only newlines", "\n\n\r\n", {}},
      {"CR inside a name", "$3\tca\rt\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.output), c.expected) << c.what;
}

// Copies the text's bytes into the byte vector that list_result takes.
std::vector<std::uint8_t> raw(std::string_view text) { return {text.begin(), text.end()}; }

// Status 0 parses standard output, though it must be valid UTF-8. Status 1 gives an empty list
// only when a line of standard error starts with "no server running on" or is the "No such file or
// directory" connect error, whatever invalid bytes surround it. 127 means tmux is missing, and no
// status or any other status fails.
TEST(TmuxParse, exit_status_and_output_decide_the_result) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> status;
    std::string out;
    std::string err;
    std::optional<Sessions> sessions;  // none: fails
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"no status", std::nullopt, "$1\ta\n", "", std::nullopt, "The remote host could not list tmux sessions"},
      {"sessions", 0u, "$1\ta\n", "warning\n", Sessions{{"$1", "a"}}, ""},
      {"nothing", 0u, "", "", Sessions{}, ""},
      {"not UTF-8", 0u, "$1\ta\xff\n", "", std::nullopt, "Invalid tmux session list output"},
      {"no server", 1u, "", "no server running on /tmp/tmux-1000/default\n", Sessions{}, ""},
      {"no socket", 1u, "", "other\r\nerror connecting to /tmp/tmux-1000/default (No such file or directory)\r\n",
       Sessions{}, ""},
      {"socket refused", 1u, "", "error connecting to /tmp/tmux-1000/default (Permission denied)\n", std::nullopt,
       "The remote host could not list tmux sessions"},
      {"message not at the start", 1u, "", "tmux: no server running on x\n", std::nullopt,
       "The remote host could not list tmux sessions"},
      {"invalid bytes around the message", 1u, "", "\xff\nno server running on \xfe\n", Sessions{}, ""},
      {"missing", 127u, "", "", std::nullopt, "TMUX_UNAVAILABLE: tmux is unavailable on the remote host"},
      {"other status", 2u, "$1\ta\n", "", std::nullopt, "The remote host could not list tmux sessions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.sessions) {
      std::vector<models::TmuxSession> got;
      // The assignment sits inside ASSERT_NO_THROW, so an exception ends this case before the
      // comparison.
      ASSERT_NO_THROW(got = session::list_result(c.status, raw(c.out), raw(c.err)));
      Sessions pairs;
      for (const auto& s : got) pairs.emplace_back(s.id, s.name);
      EXPECT_EQ(pairs, *c.sessions);
    } else {
      try {
        session::list_result(c.status, raw(c.out), raw(c.err));
        ADD_FAILURE() << "no failure";
      } catch (const core::Error& e) {
        // Only the outermost message of the error chain is compared.
        EXPECT_EQ(e.outermost(), c.failure);
      }
    }
  }
}

}  // namespace
