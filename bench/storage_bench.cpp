// The host library at size: 10,000 and 100,000 saved hosts in 200 folders.
//  - list_hosts through the dispatcher up to the reply's text, against SQLite's own read of the same
//    rows with the same statement (every column fetched), interleaved run by run; the target is at
//    most 1.5 times SQLite's time. The note also gives the record form (a JSON value per field,
//    then dumped) that the command answered with before, measured in the same runs.
//  - at 10,000 hosts: list_folders, a save, the resolution of a 3-hop route and the startup check,
//    against the times we hold ourselves to.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "bench_report.h"
#include "commands/startup.h"
#include "storage/hosts.h"
#include "storage_test_support.h"
#include "support/dispatch_harness.h"

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr int kFolders = 200;

double time_ms(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) samples.push_back(time_ms(fn));
  return bench::median(samples);
}

void populate(storage::HostStore& store, int hosts) {
  std::vector<std::string> folders;
  for (int f = 0; f < kFolders; ++f) folders.push_back(store.create_folder("folder-" + std::to_string(f), std::nullopt).id);
  store.with_connection([&](storage::Connection& conn) {
    storage::Transaction tx(conn, storage::Transaction::Kind::Immediate);
    for (int i = 0; i < hosts; ++i) {
      models::SaveHostPayload p;
      p.id = "host-" + std::to_string(i);
      p.label = "host-" + std::to_string(i);
      p.host = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
      p.username = "deploy";
      p.group = "";
      p.folder_id = folders[static_cast<std::size_t>(i % kFolders)];
      p.color_tag = "#38bdf8";
      if (i % 4 == 0) p.password = "password-" + std::to_string(i);
      store.save_host_to(conn, p);
    }
    // A 3-hop route: edge (bastion's own jump host), bastion, then a literal hop.
    for (auto [label, route] : {std::pair<std::string, std::string>{"edge", ""}, {"bastion", "edge"},
                                {"target", "bastion,ops@10.9.9.9:2222"}}) {
      models::SaveHostPayload p;
      p.id = label;
      p.label = label;
      p.host = label + ".example";
      p.username = "ops";
      p.password = "pw";
      p.proxy_jump = route;
      p.color_tag = "#38bdf8";
      store.save_host_to(conn, p);
    }
    tx.commit();
  });
}

// SQLite's own read of the listing's rows: the same statement on a connection of its own, every
// column fetched as the listing fetches it. Returns the bytes of text seen, so nothing is skipped.
std::size_t sqlite_read(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, storage::kListHostsSql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  std::size_t bytes = 0;
  const int columns = sqlite3_column_count(stmt);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c = 0; c < columns; ++c) {
      if (sqlite3_column_type(stmt, c) == SQLITE_INTEGER) {
        bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt, c) & 1);
      } else if (sqlite3_column_type(stmt, c) == SQLITE_TEXT) {
        bytes += sqlite3_column_text(stmt, c) ? static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)) : 0;
      }
    }
  }
  sqlite3_finalize(stmt);
  return bytes;
}

// The command as the window runs it: dispatched, answered, and its reply text made.
std::size_t list_hosts_reply(testing_support::DispatchHarness& h) {
  std::promise<std::string> answered;
  auto reply = answered.get_future();
  h.dispatcher().dispatch({"list_hosts", Json::object(), "main"}, [&answered](bool ok, Json value) {
    answered.set_value(core::reply_text(ok, std::move(value)));  // as the bridge's responder does
  });
  const std::string text = reply.get();
  if (text.rfind("{\"ok\":[", 0) != 0) std::abort();
  return text.size();
}

// What the command answered with before: a Json value per record and field, wrapped and dumped.
std::size_t record_form_reply(storage::HostStore& store) {
  Json list = Json::array();
  for (const auto& host : store.list_hosts()) list.push_back(models::to_json(host));
  Json reply = Json::object();
  reply["ok"] = list;
  return core::dump_json(reply).size();
}

// The environment of a library of its own, under root/data-<hosts>.
core::MapEnvironment library_environment(const fs::path& root, int hosts) {
  core::MapEnvironment env = storage_test::home_environment(root);
  env.values["XDG_DATA_HOME"] = (root / ("data-" + std::to_string(hosts))).string();
  return env;
}

void list_hosts_at(int hosts, int runs, const fs::path& root) {
  core::MapEnvironment env = library_environment(root, hosts);
  storage::StoreDeps deps;
  deps.env = &env;
  const fs::path data_dir = root / ("data-" + std::to_string(hosts)) / "tarnwick";
  {
    auto store = storage::HostStore::open(data_dir, deps);
    populate(*store, hosts);
  }
  testing_support::DispatchHarness h;
  h.managed().startup = std::make_shared<startup::StartupState>(deps);
  if (!h.call("get_startup_status").ok) {
    std::fprintf(stderr, "startup failed\n");
    std::exit(1);
  }
  auto store = h.managed().app_state()->hosts;
  // Opened without SQLite's per-call mutex, as the store opens its own connection: the baseline
  // pays for reading the rows, not for locking that neither side needs.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((data_dir / "hosts.db").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    std::abort();

  // One untimed round warms the page cache and the allocator for all three.
  sqlite_read(db);
  std::size_t reply_bytes = list_hosts_reply(h);
  record_form_reply(*store);
  const std::string load = bench::load_average();
  std::vector<double> alone, command, record_form;
  for (int i = 0; i < runs; ++i) {
    alone.push_back(time_ms([&] { sqlite_read(db); }));
    command.push_back(time_ms([&] { reply_bytes = list_hosts_reply(h); }));
    record_form.push_back(time_ms([&] { record_form_reply(*store); }));
  }
  sqlite3_close(db);
  char note[256];
  std::snprintf(note, sizeof note,
                "SQLite alone %.1f ms (%s); record form %.1f ms (%s); reply %.1f MiB; median of %d interleaved runs",
                bench::median(alone), bench::spread(alone).c_str(), bench::median(record_form),
                bench::spread(record_form).c_str(), static_cast<double>(reply_bytes) / (1024.0 * 1024.0), runs);
  bench::report("storage: list_hosts, " + std::to_string(hosts / 1000) + "k hosts, to reply text", bench::median(command),
                "ms", bench::median(alone), note, bench::Target::ratio_at_most(1.5), load);
}

}  // namespace

int main() {
  storage_test::TempDir tmp;
  storage_test::use_process_home(tmp.path());

  list_hosts_at(10000, 9, tmp.path());
  list_hosts_at(100000, 5, tmp.path());

  // The other operations on the library of 10,000 hosts made above.
  constexpr int kHosts = 10000;
  core::MapEnvironment env = library_environment(tmp.path(), kHosts);
  storage::StoreDeps deps;
  deps.env = &env;
  testing_support::DispatchHarness h;
  h.managed().startup = std::make_shared<startup::StartupState>(deps);
  if (!h.call("get_startup_status").ok) {
    std::fprintf(stderr, "startup failed\n");
    return 1;
  }
  auto store = h.managed().app_state()->hosts;

  std::string load = bench::load_average();
  const double list_folders = median_ms(50, [&] {
    auto r = h.call("list_folders");
    if (!r.ok || r.value.size() != kFolders) std::abort();
  });
  bench::report("storage: list_folders, 200 folders (dispatcher)", list_folders, "ms", -1, "target 5 ms",
                bench::Target::figure_at_most(5.0), load);

  load = bench::load_average();
  int n = 0;
  const double save = median_ms(50, [&] {
    Json payload = {{"id", "host-" + std::to_string(n * 37 % kHosts)},
                    {"label", "renamed-" + std::to_string(n)},
                    {"group", ""},
                    {"folderId", "missing"},
                    {"protocol", "ssh"},
                    {"host", "10.0.0.1"},
                    {"port", 22},
                    {"username", "deploy"},
                    {"authType", "password"},
                    {"password", "new-password"},
                    {"proxyJump", "gw"},
                    {"colorTag", "#38bdf8"}};
    ++n;
    if (!h.call("save_host", Json{{"payload", payload}}).ok) std::abort();
  });
  bench::report("storage: save_host with a password (dispatcher)", save, "ms", -1, "target 5 ms",
                bench::Target::figure_at_most(5.0), load);

  load = bench::load_average();
  const double resolve = median_ms(200, [&] {
    auto c = store->resolve_connect_config("target");
    if (c.jump_hosts.size() != 3) std::abort();  // edge, bastion, the literal hop
  });
  bench::report("storage: resolve_connect_config, 3-hop route", resolve, "ms", -1,
                "two aliases, one literal; target 1 ms", bench::Target::figure_at_most(1.0), load);

  load = bench::load_average();
  const double startup = median_ms(15, [&] {
    commands::ManagedState managed;
    startup::StartupState state(deps);
    if (!state.check(false, managed).ready) std::abort();
  });
  bench::report("storage: startup check, 10k hosts", startup, "ms", -1, "target 100 ms",
                bench::Target::figure_at_most(100.0), load);
  return 0;
}
