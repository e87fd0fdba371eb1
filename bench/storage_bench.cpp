// The host library at size: 10,000 saved hosts in 200 folders. Measures the listings through the
// dispatcher (JSON included), a save, the resolution of a 3-hop route and the startup check.
// There is no outside tool to compare with; the baseline column holds the targets we hold
// ourselves to (list_hosts 30 ms, save 5 ms, startup check 100 ms), so a ratio above 1 misses one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_report.h"
#include "startup.h"
#include "storage/hosts.h"
#include "storage_test_support.h"
#include "support/dispatch_harness.h"

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr int kHosts = 10000;
constexpr int kFolders = 200;

double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void populate(storage::HostStore& store) {
  std::vector<std::string> folders;
  for (int f = 0; f < kFolders; ++f) folders.push_back(store.create_folder("folder-" + std::to_string(f), std::nullopt).id);
  store.with_connection([&](storage::Connection& conn) {
    storage::Transaction tx(conn, storage::Transaction::Kind::Immediate);
    for (int i = 0; i < kHosts; ++i) {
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

}  // namespace

int main() {
  storage_test::TempDir tmp;
  storage_test::use_process_home(tmp.path());
  core::MapEnvironment env = storage_test::home_environment(tmp.path());
  storage::StoreDeps deps;
  deps.env = &env;
  const fs::path data_dir = tmp.path() / "data" / "tarnwick";
  {
    auto store = storage::HostStore::open(data_dir, deps);
    populate(*store);
  }

  testing_support::DispatchHarness h;
  h.managed().startup = std::make_shared<startup::StartupState>(deps);
  if (!h.call("get_startup_status").ok) {
    std::fprintf(stderr, "startup failed\n");
    return 1;
  }
  auto store = h.managed().app_state()->hosts;

  const double list_hosts = median_ms(25, [&] {
    auto r = h.call("list_hosts");
    if (!r.ok || r.value.size() != kHosts + 3) std::abort();
  });
  bench::report("storage: list_hosts, 10k hosts (dispatcher)", list_hosts, "ms", 30.0, "target 30 ms");

  const double list_folders = median_ms(50, [&] {
    auto r = h.call("list_folders");
    if (!r.ok || r.value.size() != kFolders) std::abort();
  });
  bench::report("storage: list_folders, 200 folders (dispatcher)", list_folders, "ms");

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
  bench::report("storage: save_host with a password (dispatcher)", save, "ms", 5.0, "target 5 ms");

  const double resolve = median_ms(200, [&] {
    auto c = store->resolve_connect_config("target");
    if (c.jump_hosts.size() != 3) std::abort();  // edge, bastion, the literal hop
  });
  bench::report("storage: resolve_connect_config, 3-hop route", resolve, "ms", -1, "two aliases, one literal");

  const double startup = median_ms(15, [&] {
    app::ManagedState managed;
    startup::StartupState state(deps);
    if (!state.check(false, managed).ready) std::abort();
  });
  bench::report("storage: startup check, 10k hosts", startup, "ms", 100.0, "target 100 ms");
  return 0;
}
