// import_ssh_config through the real dispatcher, reading the process's own HOME.
#include <gtest/gtest.h>

#include "commands/app_state.h"
#include "storage/hosts.h"
#include "storage_test_support.h"
#include "support/dispatch_harness.h"

namespace fs = std::filesystem;
using testing_support::DispatchHarness;

namespace {

// Points the process home at a temporary folder and sets USER to "tester", which the import uses
// as the username when a block names none. The app state registered with the dispatcher wraps the
// same store the tests inspect directly.
struct ImportFixture {
  ImportFixture() {
    storage_test::use_process_home(dir.path());
    setenv("USER", "tester", 1);
    home = dir.path() / "home";
    store = storage::HostStore::open(dir / "data");
    h = std::make_unique<DispatchHarness>();
    h->managed().register_app_state(commands::make_app_state(store));
  }
  // Overwrites the config the import reads, so a later call replaces the earlier text entirely.
  void config(const std::string& text) {
    fs::create_directories(home / ".ssh");
    storage_test::write_file(home / ".ssh" / "config", text);
  }
  std::vector<std::string> labels(const core::Json& hosts) {
    std::vector<std::string> out;
    for (const auto& host : hosts) out.push_back(host.at("label").get<std::string>());
    return out;
  }
  testing_support::Reply import() { return h->call("import_ssh_config"); }

  storage_test::TempDir dir;
  fs::path home;
  std::shared_ptr<storage::HostStore> store;
  std::unique_ptr<DispatchHarness> h;
};

// Records a test failure and returns a default entry when the label is missing, so the test can
// continue.
models::HostEntry find(const std::vector<models::HostEntry>& hosts, const std::string& label) {
  for (const auto& host : hosts)
    if (host.label == label) return host;
  ADD_FAILURE() << "no host " << label;
  return {};
}

}  // namespace

TEST(ImportSshConfig, no_config_answers_an_empty_list) {
  ImportFixture f;
  auto r = f.import();
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, core::Json::array());
}

TEST(ImportSshConfig, imports_once_then_only_adds_new_jump_routes) {
  ImportFixture f;
  f.config("Host web\n HostName %h.example.com\nHost db\n HostName db.internal\n User admin\n");
  auto first = f.import();
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(f.labels(first.value), (std::vector<std::string>{"web", "db"}));
  EXPECT_EQ(first.value[0].at("host"), "web.example.com");
  EXPECT_EQ(first.value[0].at("username"), "tester");
  EXPECT_EQ(first.value[0].at("authType"), "agent");
  EXPECT_EQ(first.value[0].at("group"), "SSH Config");
  EXPECT_EQ(first.value[0].at("colorTag"), "#38bdf8");

  // A second import of an unchanged config adds nothing and answers an empty list.
  auto again = f.import();
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value, core::Json::array());
  EXPECT_EQ(f.store->list_hosts().size(), 2u);

  // A host the user moved to a group of their own keeps its route; one from the import learns it.
  auto web = find(f.store->list_hosts(), "web");
  auto db = find(f.store->list_hosts(), "db");
  // Re-saving db under the group "Mine" moves it out of the import's group.
  models::SaveHostPayload mine;
  mine.id = db.id;
  mine.label = db.label;
  mine.group = "Mine";
  mine.host = db.host;
  mine.username = db.username;
  mine.auth_type = models::AuthType::Agent;
  f.store->save_host(mine);
  ASSERT_EQ(find(f.store->list_hosts(), "db").group, "Mine");
  // Both hosts now get a ProxyJump. "Host WEB" differs from web only in case and adds no third
  // host.
  f.config("Host web db\n ProxyJump bastion\nHost web\n HostName %h.example.com\nHost db\n HostName db.internal\n"
           " User admin\nHost WEB\n");
  auto routed = f.import();
  ASSERT_TRUE(routed.ok) << routed.value;
  ASSERT_EQ(f.labels(routed.value), std::vector<std::string>{"web"});
  // Only web, still in the import's group, is updated in place under its old id; db gets no route.
  EXPECT_EQ(routed.value[0].at("id"), web.id);
  EXPECT_EQ(routed.value[0].at("proxyJump"), "bastion");
  EXPECT_FALSE(find(f.store->list_hosts(), "db").proxy_jump);
  EXPECT_EQ(f.store->list_hosts().size(), 2u);
}

TEST(ImportSshConfig, a_user_name_differing_in_case_is_another_host) {
  ImportFixture f;
  f.config("Host web\n User alice\n");
  ASSERT_TRUE(f.import().ok);
  // The user name changes only in case, yet the import adds a second host.
  f.config("Host web\n User Alice\n");
  auto r = f.import();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.size(), 1u);
  EXPECT_EQ(f.store->list_hosts().size(), 2u);
}

TEST(ImportSshConfig, a_reader_failure_saves_nothing) {
  ImportFixture f;
  // The config includes itself, so reading fails with the circular-include error and nothing is
  // stored.
  f.config("Host a\nInclude config\n");
  auto r = f.import();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Circular SSH config Include at " + (f.home / ".ssh" / "config").string());
  EXPECT_TRUE(f.store->list_hosts().empty());
}
