// The plan of picked profiles against saved hosts, and the preview/confirm exchange: the preview is
// made directly from paths (as the file dialog would hand them) and confirmed through the real
// dispatcher on a pinned monotonic clock.
#include <gtest/gtest.h>

#include "commands/app_state.h"
#include "storage/profile_import.h"
#include "storage/hosts.h"
#include "storage_test_support.h"
#include "support/dispatch_harness.h"

namespace fs = std::filesystem;
using storage::FileProfileStatus;
using testing_support::DispatchHarness;

namespace {

// Short names so that each case row below reads as one status per picked profile.
constexpr auto R = FileProfileStatus::Ready;
constexpr auto E = FileProfileStatus::Existing;
constexpr auto C = FileProfileStatus::Conflict;

// Every picked profile uses user "u" and agent auth, so cases differ only in label, host, port and
// jump.
models::SaveHostPayload profile(const std::string& label, const std::string& host, std::uint16_t port = 22,
                                std::optional<std::string> jump = std::nullopt) {
  models::SaveHostPayload p;
  p.label = label;
  p.host = host;
  p.port = port;
  p.username = "u";
  p.auth_type = models::AuthType::Agent;
  p.proxy_jump = std::move(jump);
  return p;
}

// Saved hosts also use user "u", so a profile and a saved host with the same address compare
// equal.
models::HostEntry saved(const std::string& label, const std::string& host, std::uint16_t port = 22,
                        models::HostProtocol protocol = models::HostProtocol::Ssh) {
  models::HostEntry h;
  h.label = label;
  h.host = host;
  h.port = port;
  h.username = "u";
  h.protocol = protocol;
  return h;
}

}  // namespace

// One status per picked profile, in order. Labels and hosts match without regard to case. A saved
// host with the same values makes a profile existing, and any other difference makes it a
// conflict. Two saved hosts with the same label block the profile, and FTP hosts are ignored. A
// repeat of an equal row is existing. Rows that share a label but differ all conflict. A conflict
// spreads to every profile whose jump leads to it, even two hops away or through "u@mid:22". A
// jump to a name that is not in the list stays ready.
TEST(ProfilePlan, statuses_follow_labels_values_and_jump_routes) {
  struct Case {
    const char* name;
    std::vector<models::SaveHostPayload> profiles;
    std::vector<models::HostEntry> saved;
    std::vector<FileProfileStatus> want;
  } cases[] = {
      {"equal saved host is existing", {profile("Web", "WEB.example")}, {saved("web", "web.example")}, {E}},
      {"other port is a conflict", {profile("Web", "web.example", 2222)}, {saved("web", "web.example")}, {C}},
      {"two saved labels block", {profile("web", "web.example")}, {saved("web", "a"), saved("WEB", "b")}, {C}},
      {"ftp hosts take no part", {profile("db", "db")}, {saved("db", "x", 21, models::HostProtocol::Ftp)}, {R}},
      {"repeated equal rows", {profile("app", "h"), profile("APP", "h")}, {}, {R, E}},
      {"repeated different rows", {profile("app", "h"), profile("app", "h", 2200)}, {}, {C, C}},
      {"invalid jump", {profile("a", "h", 22, "a b")}, {}, {C}},
      {"jump through a conflict, two hops",
       {profile("bastion", "b", 2), profile("mid", "m", 22, "bastion"), profile("leaf", "l", 22, "u@mid:22"),
        profile("free", "f", 22, "elsewhere")},
       {saved("bastion", "b")},
       {C, C, C, R}},
  };
  for (const auto& c : cases) EXPECT_EQ(storage::plan_file_profiles(c.profiles, c.saved), c.want) << c.name;
}

namespace {

// The preview state holds the pinned clock and is handed to the harness, so that
// confirm_profile_import through the dispatcher sees the same pending preview that `preview_files`
// stored.
struct PreviewFixture {
  PreviewFixture() {
    env = storage_test::home_environment(dir.path(), "me");
    // The monotonic clock starts at one hour so that expiry checks work on known, positive times.
    clock.mono = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    store = storage::HostStore::open(dir / "data");
    preview = std::make_shared<profile_import::ProfileImportState>(&clock);
    h.managed().preview_state = preview;
    h.managed().register_app_state(commands::make_app_state(store));
  }
  fs::path put(const std::string& name, const std::string& text) {
    storage_test::write_file(dir / name, text);
    return dir / name;
  }
  // A config of n plain Host blocks.
  fs::path many_hosts(const std::string& name, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "Host h" + std::to_string(i) + "\n";
    return put(name, text);
  }
  // Calls `preview_files` directly, skipping the file dialog.
  core::Json preview_of(const std::vector<fs::path>& paths) {
    return profile_import::preview_files(paths, env, *store, *preview);
  }
  // Goes through the dispatcher under a window label, so the main-window-only check applies.
  testing_support::Reply confirm(const core::Json& token, const std::string& window = "main") {
    return h.call("confirm_profile_import", {{"token", token}}, window);
  }

  storage_test::TempDir dir;
  core::MapEnvironment env;
  core::FakeClock clock;
  std::shared_ptr<storage::HostStore> store;
  std::shared_ptr<profile_import::ProfileImportState> preview;
  DispatchHarness h;
};

}  // namespace

TEST(ProfilePreview, rows_reports_and_confirmation_counts) {
  PreviewFixture f;
  f.store->save_host(profile("existing", "e.example"));
  // "E.example" equals the saved "e.example" without regard to case, so that row is existing. Port
  // 0 on "app" makes it a skipped entry rather than a row.
  auto ssh = f.put("hosts.conf",
                   "Host one\n HostName one.example\n User u\nHost two\n HostName two.example\n User u\n"
                   "Host three\n HostName three.example\n User u\n ProxyJump one\n"
                   "Host existing\n HostName E.example\n User u\nHost app\n HostName a\n Port 0\n");
  auto odd = f.put("odd.json", R"({"no": "shape"})");
  auto empty = f.put("empty.conf", "# nothing\n");
  auto archive = f.put("s.xts", "");
  auto p = f.preview_of({ssh, odd, empty, archive});
  ASSERT_TRUE(p.at("token").is_string());
  // Three rows are ready. The existing row is still listed among the four hosts but is not counted
  // as ready.
  EXPECT_EQ(p.at("ready"), 3);
  EXPECT_EQ(p.at("hosts").size(), 4u);
  EXPECT_EQ(p.at("hosts")[2].at("proxyJump"), "one");
  EXPECT_EQ(p.at("hosts")[3].at("status"), "existing");
  EXPECT_EQ(p.at("hosts")[0].at("format"), "openSsh");
  // Files that yield nothing are reported in the order given: a JSON file of unknown shape, a
  // config with no hosts, and an archive.
  EXPECT_EQ(core::dump_json(p.at("files")),
            R"([{"fileName":"odd.json","reason":"unsupported"},{"fileName":"empty.conf","reason":"unsupported"},)"
            R"({"fileName":"s.xts","reason":"xshellArchive"}])");
  EXPECT_EQ(p.at("omitted"), 4);  // the bad port alias and three files
  EXPECT_EQ(core::dump_json(p.at("skipped")), R"([{"fileName":"hosts.conf","label":"app","reason":"port"}])");

  // A different window is refused without using up the token, since the main window confirms it
  // below.
  auto other_window = f.confirm(p.at("token"), "second");
  EXPECT_EQ(other_window.value, "Host imports are available in the main window only");
  EXPECT_EQ(f.confirm("not-a-uuid").value, "Invalid import preview");

  auto done = f.confirm(p.at("token"));
  ASSERT_TRUE(done.ok) << done.value;
  // Skipped is 5: the four omitted items plus the existing row.
  EXPECT_EQ(core::dump_json(done.value), R"({"imported":3,"skipped":5})");
  EXPECT_EQ(f.store->list_hosts().size(), 4u);
  // A token works only once.
  EXPECT_EQ(f.confirm(p.at("token")).value, "Preview the import again");

  // Everything is saved now: no row is ready, no token, and nothing stays pending.
  auto again = f.preview_of({ssh});
  EXPECT_TRUE(again.at("token").is_null());
  EXPECT_EQ(again.at("ready"), 0);
}

// A token is valid for exactly 300 seconds. A second preview replaces the pending one, and a
// wall-clock change has no effect because only the monotonic time is read.
TEST(ProfilePreview, token_lives_300_seconds_on_the_monotonic_clock) {
  PreviewFixture f;
  auto file = f.put("a.conf", "Host a\n HostName a.example\n");
  auto p = f.preview_of({file});
  f.clock.advance(std::chrono::seconds(300));
  f.clock.utc += std::chrono::hours(24);  // a wall-clock jump changes nothing
  auto second = f.preview_of({file});
  f.clock.advance(std::chrono::seconds(300));
  // The first token is now 600 seconds old, but it is reported as replaced rather than expired.
  EXPECT_EQ(f.confirm(p.at("token")).value, "Preview the import again");  // replaced
  // Exactly 300 seconds after its preview, the second token still confirms.
  auto ok = f.confirm(second.at("token"));
  ASSERT_TRUE(ok.ok) << ok.value;

  auto third = f.preview_of({f.put("b.conf", "Host b\n")});
  f.clock.advance(std::chrono::seconds(301));
  // At 301 seconds the token expires, and the first failed attempt drops it. The retry therefore
  // gets the generic message instead.
  EXPECT_EQ(f.confirm(third.at("token")).value, "Import preview expired. Select the files again.");
  EXPECT_EQ(f.confirm(third.at("token")).value, "Preview the import again");
}

TEST(ProfilePreview, a_host_saved_in_between_blocks_the_confirmation) {
  PreviewFixture f;
  auto p = f.preview_of({f.put("a.conf", "Host a\n HostName a.example\nHost b\n")});
  // Saving "A" after the preview turns the "a" row into a conflict. Confirm checks the plan again
  // and refuses all of it, so nothing is imported and the store holds just this host.
  f.store->save_host(profile("A", "elsewhere"));
  EXPECT_EQ(f.confirm(p.at("token")).value, "Saved hosts changed. Preview the files again before importing.");
  EXPECT_EQ(f.store->list_hosts().size(), 1u);
}

// The skipped entries of every file are listed in file order, each under its file's name, with
// its own name (cut to 128 characters) and the reason it gave no row.
TEST(ProfilePreview, skipped_entries_are_listed_with_their_reason) {
  PreviewFixture f;
  // "empty-user" becomes the only row. "serial" is skipped for its protocol. The 130-character
  // label is reported cut to 128 characters with a marker after it.
  auto reg = f.put("sessions.reg",
                   "REGEDIT4\n"
                   "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\empty-user]\n\"HostName\"=\"h1\"\n\"UserName\"=\"\"\n"
                   "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\serial]\n\"Protocol\"=\"serial\"\n"
                   "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\" + std::string(130, 'n') +
                       "]\n\"HostName\"=\"h2\"\n");
  // ProxyCommand gives the proxy reason and a ProxyJump value with a space gives jumpHost; the
  // "Match all" line adds no entry.
  auto conf = f.put("config", "Host piped\n ProxyCommand nc %h %p\nMatch all\nHost jumpy\n ProxyJump a b\n");
  // The terminated instance is reported as stopped, and the instance with no address as host.
  auto aws = f.put("aws.json",
                   R"({"Reservations":[{"Instances":[{"InstanceId":"i-1","Platform":"windows"},)"
                   R"({"InstanceId":"i-2","State":{"Name":"terminated"}},{"InstanceId":"i-3"}]}]})");
  auto p = f.preview_of({reg, conf, aws});
  EXPECT_EQ(p.at("hosts").size(), 1u);
  EXPECT_EQ(p.at("hosts")[0].at("label"), "empty-user");
  // Seven omitted, all of them skipped entries; no file was rejected whole.
  EXPECT_EQ(p.at("omitted"), 7);
  EXPECT_EQ(p.at("skipped").size(), 7u);
  std::vector<std::string> got;
  for (const auto& e : p.at("skipped"))
    got.push_back(e.at("fileName").get<std::string>() + " " + e.at("label").get<std::string>() + " " +
                  e.at("reason").get<std::string>());
  const std::vector<std::string> want{
      "sessions.reg serial notSsh",
      "sessions.reg " + std::string(128, 'n') + "\xE2\x80\xA6 label",
      "config piped proxy",
      "config jumpy jumpHost",
      "aws.json i-1 windows",
      "aws.json i-2 stopped",
      "aws.json i-3 host",
  };
  EXPECT_EQ(got, want);
}

TEST(ProfilePreview, file_and_profile_limits) {
  PreviewFixture f;
  auto file = f.put("one.conf", "Host x\n");
  // 33 paths fail before any file is read. Duplicate paths count separately, which is why 32
  // copies of one file give 32 rows.
  EXPECT_EQ(storage_test::error_of([&] { f.preview_of(std::vector<fs::path>(33, file)); }),
            "Select up to 32 files at a time");
  EXPECT_EQ(f.preview_of(std::vector<fs::path>(32, file)).at("hosts").size(), 32u);
  auto big = f.many_hosts("big.conf", 600);
  // 600 hosts from each of two copies makes 1200, over the 1024 total, so the preview fails with
  // an error.
  EXPECT_EQ(storage_test::error_of([&] { f.preview_of({big, big}); }), "Imports are limited to 1024 profiles");
}

TEST(ProfilePreviewCommand, picked_files_through_the_dispatcher) {
  PreviewFixture f;
  auto file = f.put("a.conf", "Host a\n HostName a.example\nHost b\n HostName b.example\n ProxyJump a\n");
  auto big = f.many_hosts("big.conf", 600);
  std::vector<bridge::FileDialogRequest> asked;
  bridge::FileDialogResult answer;
  // Records each dialog request and returns whatever `answer` holds at the time of the call.
  f.h.shell().file_dialog = [&](const bridge::FileDialogRequest& request) {
    asked.push_back(request);
    return answer;
  };
  auto preview = [&](const std::string& window = "main") { return f.h.call("preview_profile_import", {}, window); };

  answer = std::vector<std::string>{file.string()};
  auto first = preview();
  ASSERT_TRUE(first.ok) << first.value;
  ASSERT_EQ(asked.size(), 1u);
  // The dialog asks for several files, with no title, no filters and no start folder.
  EXPECT_EQ(asked[0].kind, bridge::FileDialogKind::OpenMultiple);
  EXPECT_FALSE(asked[0].title);
  EXPECT_TRUE(asked[0].filters.empty());
  EXPECT_FALSE(asked[0].start_folder);
  EXPECT_EQ(first.value.at("ready"), 2);
  EXPECT_EQ(first.value.at("hosts")[1].at("proxyJump"), "a");

  // A cancelled dialog answers null; refused picks fail whole. Neither touches the pending preview.
  struct Case {
    // `error` is null when the reply must be ok with a null value.
    const char* name;
    bridge::FileDialogResult answer;
    const char* error;  // null: answers null
  } cases[] = {
      {"cancelled", std::nullopt, nullptr},
      {"a place off the local disk", std::vector<std::string>{file.string(), "sftp://host/a.conf"},
       "Expected a local session file"},
      {"a relative name", std::vector<std::string>{"a.conf"}, "Expected a local session file"},
      {"33 files", std::vector<std::string>(33, file.string()), "Select up to 32 files at a time"},
      // Entries are taken in order, each checked just before its file is read: a failure of an
      // earlier file comes first.
      {"too many profiles before a place off the local disk",
       std::vector<std::string>{big.string(), big.string(), "sftp://host/a.conf"}, "Imports are limited to 1024 profiles"},
  };
  // None of these replaces the pending preview; the confirm of the first token at the end depends
  // on that.
  for (const auto& c : cases) {
    answer = c.answer;
    auto reply = preview();
    if (c.error) {
      EXPECT_FALSE(reply.ok) << c.name;
      EXPECT_EQ(reply.value, c.error) << c.name;
    } else {
      EXPECT_TRUE(reply.ok && reply.value.is_null()) << c.name << " " << reply.value;
    }
  }
  // A call from another window is refused before any dialog opens.
  std::size_t dialogs = asked.size();
  EXPECT_EQ(preview("second").value, "Host imports are available in the main window only");
  EXPECT_EQ(asked.size(), dialogs);  // no dialog for another window

  // The first token still confirms after the cancelled and failed previews. Both rows are
  // imported, the second with its jump through the first.
  auto done = f.confirm(first.value.at("token"));
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(core::dump_json(done.value), R"({"imported":2,"skipped":0})");
}
