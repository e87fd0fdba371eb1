// Importing a picked OpenSSH configuration of 1,000 hosts spread over 50 included files: the
// preview (reading, checking and planning against an empty library) and the confirmation through
// the dispatcher (re-planning and saving in one transaction), medians of 7 runs, each on a fresh
// library; the target is 200 ms for each. The preview's baseline is OpenSSH's own `ssh -G` reading
// the same tree for one alias (it parses every included file too), run in turn with the preview.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "bench_report.h"
#include "storage/profile_import.h"
#include "storage/hosts.h"
#include "storage_test_support.h"
#include "support/dispatch_harness.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 50;
constexpr int kHostsPerFile = 20;
constexpr int kRuns = 7;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  storage_test::TempDir dir;
  fs::path picked = dir / "picked";
  fs::create_directories(picked / "conf.d");
  // An absolute Include, so that OpenSSH (which reads relative ones from ~/.ssh) sees the same tree.
  std::string main_text = "Include " + (picked / "conf.d").string() + "/*\nHost *\n User deploy\n";
  for (int f = 0; f < kFiles; ++f) {
    std::string text;
    for (int h = 0; h < kHostsPerFile; ++h) {
      std::string alias = "host-" + std::to_string(f) + "-" + std::to_string(h);
      text += "Host " + alias + "\n  HostName " + alias + ".internal.example\n  Port " + std::to_string(2200 + h) +
              "\n" + (h ? "  ProxyJump host-" + std::to_string(f) + "-0\n" : "");
    }
    storage_test::write_file(picked / "conf.d" / ("part-" + std::to_string(1000 + f) + ".conf"), text);
  }
  fs::path config = picked / "config";
  storage_test::write_file(config, main_text);
  auto env = storage_test::home_environment(dir.path());

  // OpenSSH reading the same tree (one alias resolved).
  std::string cmd = "cd '" + picked.string() + "' && ssh -F config -G host-49-19 >/dev/null 2>&1";
  const std::string load = bench::load_average();
  std::vector<double> previews, confirms, ssh_runs;
  for (int run = 0; run < kRuns; ++run) {
    auto ssh_start = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "ssh -G failed on the same tree\n");
      return 1;
    }
    ssh_runs.push_back(ms_since(ssh_start));

    fs::path data = dir / ("data-" + std::to_string(run));
    auto store = storage::HostStore::open(data);
    auto state = std::make_shared<profile_import::ProfileImportState>();
    testing_support::DispatchHarness h;
    h.managed().preview_state = state;
    h.managed().register_app_state(commands::make_app_state(store));

    auto start = Clock::now();
    auto preview = profile_import::preview_files({config}, env, *store, *state);
    previews.push_back(ms_since(start));
    if (preview.at("ready") != kFiles * kHostsPerFile) {
      std::fprintf(stderr, "unexpected preview: %d ready\n", preview.at("ready").get<int>());
      return 1;
    }
    start = Clock::now();
    auto reply = h.call("confirm_profile_import", {{"token", preview.at("token")}});
    confirms.push_back(ms_since(start));
    if (!reply.ok || reply.value.at("imported") != kFiles * kHostsPerFile) {
      std::fprintf(stderr, "confirmation failed: %s\n", core::dump_json(reply.value).c_str());
      return 1;
    }
  }
  const std::string runs = "; medians of " + std::to_string(kRuns) + " runs on fresh libraries: preview " +
                           bench::spread(previews) + ", confirmation " + bench::spread(confirms) + ", ssh -G " +
                           bench::spread(ssh_runs) + " ms";
  bench::report("ssh_import_preview_1000_hosts_50_files", bench::median(previews), "ms", bench::median(ssh_runs),
                "read, check and plan 1,000 hosts; target 200 ms; baseline: ssh -G resolving one alias from the "
                "same tree, run in turn" + runs,
                bench::Target::figure_at_most(200), load);
  bench::report("ssh_import_confirm_1000_hosts", bench::median(confirms), "ms", -1,
                "re-plan and save in one transaction through the dispatcher; target 200 ms; no outside tool saves "
                "into our library" + runs,
                bench::Target::figure_at_most(200), load);
  return 0;
}
