// The startup check through the real dispatcher: each recovery reason reached for real, retries
// after the cause is fixed, and the commands that need AppState.
#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>

#include "commands/startup.h"
#include "storage/hosts.h"
#include "storage_test_support.h"
#include "support/dispatch_harness.h"

using core::Json;
using storage_test::TempDir;
using testing_support::DispatchHarness;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary directory. Both the real process environment and a pinned
// MapEnvironment point into it.
class StartupTest : public ::testing::Test {
 public:  // the case tables below reach into the fixture
  void SetUp() override {
    // Sets the real process variables, which run_startup_check reads when it has to create its own
    // state. This runs in SetUp, before any harness thread starts.
    storage_test::use_process_home(tmp_.path());
    // env_ is what harness() hands to StartupState, so a case can break directory resolution by
    // editing env_ alone.
    env_ = storage_test::home_environment(tmp_.path());
  }
  // The harness with a StartupState that reads the pinned environment.
  std::unique_ptr<DispatchHarness> harness() {
    // StartupState keeps a pointer to env_, which the fixture owns. The fixture outlives every
    // harness created in a test body.
    auto h = std::make_unique<DispatchHarness>();
    storage::StoreDeps deps;
    deps.env = &env_;
    // Only the startup state is registered here; the AppState stays null until a check succeeds.
    h->managed().startup = std::make_shared<startup::StartupState>(deps);
    return h;
  }
  // This follows XDG_DATA_HOME as set by home_environment ("data") plus "tarnwick".
  fs::path data_dir() const { return tmp_.path() / "data" / "tarnwick"; }
  static Json recovery(const char* reason, const fs::path& dir) {
    return Json{{"status", "recovery"}, {"reason", reason}, {"dataDirectory", dir.string()}};
  }

  TempDir tmp_;
  core::MapEnvironment env_;
};

const Json kReady = Json{{"status", "ready"}};

}  // namespace

TEST_F(StartupTest, first_start_in_an_empty_directory_is_ready_and_registers_app_state) {
  auto h = harness();
  auto before = h->call("list_hosts");
  EXPECT_FALSE(before.ok);
  // Before any startup check, a command that needs AppState fails with the dispatcher's "state not
  // managed" text. rfind at position 0 tests that the text starts with that prefix.
  EXPECT_EQ(before.value.get<std::string>().rfind("state not managed for field `state` on command `list_hosts`", 0), 0u)
      << before.value;
  // The local disk works without AppState.
  EXPECT_TRUE(h->call("list_local_drives").ok);

  // The first status call runs the check. It creates the directory with mode 0700, creates
  // hosts.db, and registers an AppState.
  auto status = h->call("get_startup_status");
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(status.value.dump(), kReady.dump());
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "hosts.db"));
  struct stat st {};
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_NE(h->managed().app_state(), nullptr);
  EXPECT_NE(h->managed().app_state()->hosts, nullptr);

  // Saving and then listing a host proves the registered AppState is usable. hasPassword reports
  // the stored password without returning it.
  auto saved = h->call("save_host", Json{{"payload",
                                          {{"label", "web"}, {"group", ""}, {"protocol", "ssh"}, {"host", "w"},
                                           {"port", 22}, {"username", "u"}, {"authType", "password"},
                                           {"password", "pw"}, {"colorTag", "#38bdf8"}}}});
  ASSERT_TRUE(saved.ok) << saved.value;
  auto listed = h->call("list_hosts");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["hasPassword"], true);

  // Ready is final: a retry does not open storage again, even with the directory gone.
  fs::remove_all(data_dir());
  auto retried = h->call("retry_startup");
  ASSERT_TRUE(retried.ok);
  EXPECT_EQ(retried.value, kReady);
  // The directory was not recreated, which shows the retry answered from the final ready status
  // without opening storage.
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(StartupTest, each_recovery_reason_is_reached_and_a_retry_succeeds_once_the_cause_is_fixed) {
  struct Case {
    const char* name;
    std::function<void(StartupTest&)> breaker;
    std::function<Json(StartupTest&)> expected;
    std::function<void(StartupTest&)> fixer;
  };
  // A saved host with a password, then its key taken away: kept aside to be put back.
  auto key_aside = std::make_shared<std::string>();
  const Case cases[] = {
      {"no directory can be resolved",
       [](StartupTest& t) {
         // With HOME removed and a relative XDG_DATA_HOME, no data directory resolves. The
         // expected reply therefore has no dataDirectory field.
         t.env_.values.erase("HOME");
         t.env_.values["XDG_DATA_HOME"] = "relative/dir";
       },
       [](StartupTest&) { return Json{{"status", "recovery"}, {"reason", "dataDirectory"}}; },
       [](StartupTest& t) { t.env_.values["XDG_DATA_HOME"] = (t.tmp_.path() / "data").string(); }},
      {"the directory cannot be created (a file where a parent should be)",
       [](StartupTest& t) { storage_test::write_file(t.tmp_.path() / "data", "in the way"); },
       [](StartupTest& t) { return recovery("storage", t.data_dir()); },
       [](StartupTest& t) { fs::remove(t.tmp_.path() / "data"); }},
      {"the key is missing beside encrypted secrets",
       [key_aside](StartupTest& t) {
         // The store is opened directly to save a real password, so an encrypted secret sits
         // beside the key that is then taken away.
         storage::StoreDeps deps;
         deps.env = &t.env_;
         auto store = storage::HostStore::open(t.data_dir(), deps);
         models::SaveHostPayload p;
         p.label = "db";
         p.host = "db";
         p.password = "pw";
         store->save_host(p);
         *key_aside = storage_test::read_file(t.data_dir() / "vault.key");
         fs::remove(t.data_dir() / "vault.key");
       },
       [](StartupTest& t) { return recovery("vaultKey", t.data_dir()); },
       [key_aside](StartupTest& t) { storage_test::write_file(t.data_dir() / "vault.key", *key_aside); }},
      {"the key has the wrong length",
       [](StartupTest& t) {
         fs::create_directories(t.data_dir());
         // A 31-byte key is one byte short of the 32-byte key that the corrupt-database case
         // treats as usable.
         storage_test::write_file(t.data_dir() / "vault.key", std::string(31, 'k'));
       },
       [](StartupTest& t) { return recovery("vaultKey", t.data_dir()); },
       [](StartupTest& t) { fs::remove(t.data_dir() / "vault.key"); }},
      {"the database is corrupt",
       [](StartupTest& t) {
         fs::create_directories(t.data_dir());
         storage_test::write_file(t.data_dir() / "vault.key", std::string(32, 'k'));
         // The 32-byte key is acceptable, so only hosts.db, 8192 copies of one byte, is at fault
         // and the reason is "storage".
         storage_test::write_file(t.data_dir() / "hosts.db", std::string(8192, '\x5a'));
       },
       [](StartupTest& t) { return recovery("storage", t.data_dir()); },
       [](StartupTest& t) { fs::remove(t.data_dir() / "hosts.db"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Between cases the data directory and the pinned environment are reset, so each breaker
    // starts from a clean first start.
    fs::remove_all(tmp_.path() / "data");
    env_ = storage_test::home_environment(tmp_.path());
    c.breaker(*this);
    auto h = harness();
    // The expected reply is built after the breaker runs, because a breaker may change the
    // environment that data_dir depends on.
    const Json expected = c.expected(*this);

    auto first = h->call("get_startup_status");
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value.dump(), expected.dump());
    // In recovery no AppState is registered, so commands that need it, such as list_folders, fail.
    EXPECT_EQ(h->managed().app_state(), nullptr);
    EXPECT_FALSE(h->call("list_folders").ok);

    // The status is cached: fixing the cause changes nothing until the interface retries.
    c.fixer(*this);
    EXPECT_EQ(h->call("get_startup_status").value.dump(), expected.dump());
    EXPECT_EQ(h->managed().app_state(), nullptr);

    // Only retry_startup re-runs the check. With the cause fixed, it registers AppState and the
    // cached status becomes ready.
    auto retried = h->call("retry_startup");
    ASSERT_TRUE(retried.ok) << retried.value;
    EXPECT_EQ(retried.value, kReady);
    auto listed = h->call("list_hosts");
    EXPECT_TRUE(listed.ok) << listed.value;
    EXPECT_EQ(h->call("get_startup_status").value, kReady);
  }
}

TEST_F(StartupTest, a_missing_key_beside_secrets_is_never_replaced_by_a_new_one) {
  {
    // The store is opened directly and closed at the end of the scope. It leaves a key and a
    // passphrase encrypted under it.
    auto store = storage::HostStore::open(data_dir());
    models::SaveHostPayload p;
    p.label = "db";
    p.host = "db";
    p.auth_type = models::AuthType::Key;
    p.passphrase = "pp";
    store->save_host(p);
  }
  fs::remove(data_dir() / "vault.key");
  auto h = harness();
  // Neither the first check nor repeated retries may create a new vault.key while secrets exist.
  // Every call reports vaultKey and the file stays absent.
  for (const char* cmd : {"get_startup_status", "retry_startup", "retry_startup"}) {
    auto reply = h->call(cmd);
    EXPECT_EQ(reply.value, recovery("vaultKey", data_dir()));
    EXPECT_FALSE(fs::exists(data_dir() / "vault.key"));
  }
}

TEST_F(StartupTest, other_windows_are_refused_without_touching_the_cache) {
  auto h = harness();
  for (const char* cmd : {"get_startup_status", "retry_startup"}) {
    // Calls from the "settings" window are refused before the check runs.
    auto reply = h->call(cmd, Json::object(), "settings");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "Startup recovery is only available in the main window");
  }
  EXPECT_EQ(h->managed().app_state(), nullptr);
  EXPECT_FALSE(fs::exists(data_dir()));
  // The refusal cached nothing: no directory was made, and the first main-window call still
  // reaches ready.
  EXPECT_EQ(h->call("get_startup_status").value, kReady);
}

TEST_F(StartupTest, the_setup_hook_check_creates_the_state_and_concurrent_retries_open_storage_once) {
  // The setup hook's entry: with a StartupState registered by the shell.
  commands::ManagedState managed;
  storage::StoreDeps deps;
  deps.env = &env_;
  managed.startup = std::make_shared<startup::StartupState>(deps);
  fs::create_directories(data_dir());
  // A "short" key puts the first check into recovery. Removing the key leaves an empty directory
  // with no secrets, from which a retry can start fresh.
  storage_test::write_file(data_dir() / "vault.key", "short");
  startup::run_startup_check(managed);
  EXPECT_EQ(managed.app_state(), nullptr);
  fs::remove(data_dir() / "vault.key");

  // Several retries at once: one opens storage, the others wait and see ready.
  std::vector<std::future<startup::StartupStatus>> retries;
  for (int i = 0; i < 4; ++i)
    retries.push_back(std::async(std::launch::async, [&] { return managed.startup->check(true, managed); }));
  for (auto& r : retries) EXPECT_TRUE(r.get().ready);
  auto registered = managed.app_state();
  ASSERT_NE(registered, nullptr);
  // A later check returns the ready status and the registered AppState pointer is unchanged, so no
  // second state replaced the first.
  EXPECT_EQ(managed.startup->check(true, managed), startup::StartupStatus::ready_status());
  EXPECT_EQ(managed.app_state(), registered);

  // Without a registered state the hook makes one (reading the real, test-pinned environment).
  commands::ManagedState bare;
  // bare has no StartupState. The hook creates one, which reads the process environment that SetUp
  // pinned.
  startup::run_startup_check(bare);
  ASSERT_NE(bare.startup, nullptr);
  EXPECT_NE(bare.app_state(), nullptr);
}
