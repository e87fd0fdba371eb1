// SFTP file transfers and listings against OpenSSH's sftp (default settings), side by side in one
// run against the same local sshd (the test fixture's, on 127.0.0.1), files in /dev/shm:
//   - download and upload of one large file (1 GiB; TARNWICK_SFTP_BENCH_MIB sets another size):
//     start_transfer through the dispatcher until its "completed" record, against `sftp -b` with
//     one get or put;
//   - a directory of 10,000 small files listed: list_remote_dir against `sftp -b` with `ls`;
//   - 1,000 files of 4 KiB uploaded and downloaded one after another, each start_transfer until its
//     final record, against `sftp -b` with a batch file of 1,000 puts (or gets).
// sftp's own connection set-up (a batch with only `pwd`, median of three) is subtracted from its
// times, since our connection is opened before the clock starts. Figures are MB/s (or seconds);
// the ratio is ours over sftp's, so above 1.0 means faster for throughput, and for times the
// ratio is sftp's time over ours.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app_state.h"
#include "bench_report.h"
#include "remote_bench_support.h"
#include "fixtures/ssh_harness.h"
#include "fixtures/sshd_fixture.h"
#include "ssh/connection.h"
#include "startup.h"
#include "storage/hosts.h"
#include "support/dispatch_harness.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::Json;
using testing_support::DispatchHarness;
using bench::give_to;
using bench::same_content;
using bench::write_random;

constexpr std::size_t kListingFiles = 10000;
constexpr std::size_t kSmallFiles = 1000;
constexpr std::size_t kSmallFileBytes = 4096;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::size_t large_file_bytes() {
  std::size_t mib = 1024;
  if (const char* v = std::getenv("TARNWICK_SFTP_BENCH_MIB")) mib = std::max<long>(1, std::atol(v));
  return mib << 20;
}

class Sftp {
 public:
  Sftp(std::uint16_t port, fs::path key, fs::path known_hosts, fs::path dir)
      : port_(port), key_(std::move(key)), known_hosts_(std::move(known_hosts)), dir_(std::move(dir)) {}

  // Seconds for a batch of commands, sftp's connection set-up included.
  double run(const std::vector<std::string>& commands) const {
    fs::path batch = dir_ / "batch";
    {
      std::ofstream out(batch);
      for (const auto& c : commands) out << c << "\n";
    }
    std::vector<std::string> argv = {"sftp", "-q", "-b", batch.string(), "-i", key_.string(), "-P",
                                     std::to_string(port_), "-o", "UserKnownHostsFile=" + known_hosts_.string(),
                                     "-o", "BatchMode=yes", fixtures::test_user().name + "@127.0.0.1"};
    auto start = Clock::now();
    auto result = fixtures::run_program(argv);
    double took = seconds_since(start);
    if (result.status != 0) std::fprintf(stderr, "sftp failed: %s\n", result.output.c_str());
    return took;
  }

  // sftp's own start and end, to be taken off its figures.
  double setup() const {
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) runs.push_back(run({"pwd"}));
    std::sort(runs.begin(), runs.end());
    return runs[1];
  }

 private:
  std::uint16_t port_;
  fs::path key_;
  fs::path known_hosts_;
  fs::path dir_;
};

}  // namespace

int main() {
  fixtures::TempHome home;
  auto key = fixtures::generate_key(home.dir("keys"), "id");
  fixtures::SshdConfig config;
  config.authorized_keys = {key.public_line};
  fixtures::SshdServer server(config);
  auto store = fixtures::open_store(home.root());
  fixtures::trust(*store, server);
  fs::path known_hosts = home.dir("ssh") / "known_hosts";
  fixtures::write_lines(known_hosts, {server.known_hosts_line()});

  const auto& user = fixtures::test_user();
  fs::path shm = fs::path("/dev/shm") / ("tarnwick-sftp-bench-" + std::to_string(::getpid()));
  fs::create_directories(shm / "remote");
  fs::create_directories(shm / "local");
  fs::permissions(shm, fs::perms(0755));

  const std::size_t size = large_file_bytes();
  const double mb = static_cast<double>(size) / 1e6;
  const std::string size_label = std::to_string(size >> 20) + " MiB";
  write_random(shm / "remote/large", size, 1);
  write_random(shm / "local/large", size, 2);

  // The listing directory and the small files.
  fs::create_directories(shm / "remote/many");
  for (std::size_t i = 0; i < kListingFiles; ++i) std::ofstream(shm / "remote/many" / ("file-" + std::to_string(i))) << i;
  fs::create_directories(shm / "local/small");
  fs::create_directories(shm / "remote/small");
  for (std::size_t i = 0; i < kSmallFiles; ++i)
    write_random(shm / "local/small" / ("s" + std::to_string(i)), kSmallFileBytes, static_cast<unsigned>(i));
  for (std::size_t i = 0; i < kSmallFiles; ++i)
    write_random(shm / "remote/small" / ("s" + std::to_string(i)), kSmallFileBytes, static_cast<unsigned>(i + 5000));
  fs::create_directories(shm / "remote/up-ours");
  fs::create_directories(shm / "remote/up-sftp");
  give_to(shm / "remote", user);

  {
    DispatchHarness h;
    auto state = app::make_app_state(store);
    h.managed().register_app_state(state);
    std::string conn = bench::connect_files(h, server.port(), key.private_key);
    if (conn.empty()) return 1;
    bench::OurFiles files(h, conn);
    // The transfers' seconds, with `ok` cleared when one did not complete.
    auto transfer = [&](const char* direction, const fs::path& local, const fs::path& remote, bool& ok) {
      double took = files.transfer(direction, local, remote);
      ok = took >= 0;
      return std::max(took, 0.0);
    };
    Sftp sftp(server.port(), key.private_key, known_hosts, home.root());
    double setup = sftp.setup();
    auto net = [&](double t) { return std::max(t - setup, 1e-3); };

    // One large file each way, ours and sftp's alternating.
    bool ok = true;
    double our_down = transfer("download", shm / "local/down-ours", shm / "remote/large", ok);
    bool down_ok = ok && same_content(shm / "local/down-ours", shm / "remote/large");
    double sftp_down = net(sftp.run({"get " + (shm / "remote/large").string() + " " + (shm / "local/down-sftp").string()}));
    fs::remove(shm / "local/down-ours");
    fs::remove(shm / "local/down-sftp");
    double our_up = transfer("upload", shm / "local/large", shm / "remote/up-ours/large", ok);
    bool up_ok = ok && same_content(shm / "local/large", shm / "remote/up-ours/large");
    double sftp_up = net(sftp.run({"put " + (shm / "local/large").string() + " " + (shm / "remote/up-sftp/large").string()}));
    fs::remove(shm / "remote/up-ours/large");
    fs::remove(shm / "remote/up-sftp/large");
    bench::report("sftp_download_" + size_label, mb / our_down, "MB/s", mb / sftp_down,
                  down_ok ? "vs sftp get, its set-up subtracted" : "FAILED or content differs");
    bench::report("sftp_upload_" + size_label, mb / our_up, "MB/s", mb / sftp_up,
                  up_ok ? "vs sftp put, its set-up subtracted" : "FAILED or content differs");

    // The listing: best of three on each side.
    std::vector<double> our_list, sftp_list;
    std::size_t entries = 0;
    for (int i = 0; i < 3; ++i) {
      our_list.push_back(files.list(shm / "remote/many", entries));
      sftp_list.push_back(net(sftp.run({"ls " + (shm / "remote/many").string()})));
    }
    double our_best = *std::min_element(our_list.begin(), our_list.end());
    double sftp_best = *std::min_element(sftp_list.begin(), sftp_list.end());
    bench::report("sftp_list_10000_files", our_best, "s", -1,
                  "sftp ls " + std::to_string(sftp_best) + " s; speed ratio " + std::to_string(sftp_best / our_best) +
                      (entries == kListingFiles ? "" : " (WRONG COUNT " + std::to_string(entries) + ")"));

    // 1,000 small files each way, one after another.
    auto start = Clock::now();
    bool small_ok = true;
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      std::string name = "s" + std::to_string(i);
      transfer("upload", shm / "local/small" / name, shm / "remote/up-ours" / name, ok);
      small_ok = small_ok && ok;
    }
    double our_small_up = seconds_since(start);
    std::vector<std::string> puts, gets;
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      std::string name = "s" + std::to_string(i);
      puts.push_back("put " + (shm / "local/small" / name).string() + " " + (shm / "remote/up-sftp" / name).string());
    }
    double sftp_small_up = net(sftp.run(puts));
    fs::create_directories(shm / "local/down-ours");
    fs::create_directories(shm / "local/down-sftp");
    start = Clock::now();
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      std::string name = "s" + std::to_string(i);
      transfer("download", shm / "local/down-ours" / name, shm / "remote/small" / name, ok);
      small_ok = small_ok && ok;
    }
    double our_small_down = seconds_since(start);
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      std::string name = "s" + std::to_string(i);
      gets.push_back("get " + (shm / "remote/small" / name).string() + " " + (shm / "local/down-sftp" / name).string());
    }
    double sftp_small_down = net(sftp.run(gets));
    bench::report("sftp_upload_1000x4KiB", our_small_up, "s", -1,
                  "sftp batch " + std::to_string(sftp_small_up) + " s; speed ratio " +
                      std::to_string(sftp_small_up / our_small_up) + (small_ok ? "" : " (SOME FAILED)"));
    bench::report("sftp_download_1000x4KiB", our_small_down, "s", -1,
                  "sftp batch " + std::to_string(sftp_small_down) + " s; speed ratio " +
                      std::to_string(sftp_small_down / our_small_down) + (small_ok ? "" : " (SOME FAILED)"));

    h.call("disconnect_remote_files", Json{{"connId", conn}});
    fixtures::eventually([] { return ssh::SshConnection::live_threads() == 0; }, std::chrono::seconds(30));
  }
  std::error_code ec;
  fs::remove_all(shm, ec);
  return 0;
}
