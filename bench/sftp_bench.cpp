// SFTP file transfers and listings against OpenSSH's sftp (default settings), side by side in one
// run against the same local sshd (the test fixture's, on 127.0.0.1), files in /dev/shm:
//   - download and upload of one large file (1 GiB; TARNWICK_SFTP_BENCH_MIB sets another size):
//     start_transfer through the dispatcher until its "completed" record, against `sftp -b` with
//     one get or put;
//   - a directory of 10,000 small files listed: list_remote_dir against `sftp -b` with `ls`;
//   - 1,000 files of 4 KiB uploaded and downloaded one after another, each start_transfer until its
//     final record, against `sftp -b` with a batch file of 1,000 puts (or gets);
//   - the process's resident memory across six listings of 100,000 entries, and after disconnecting;
//   - a directory of 1,000,000 empty files listed: list_remote_dir against `sftp -b` with `ls -1`.
// Both sides are timed alike: every timed run of ours opens its connection (connect_remote_files)
// and closes it inside the clock, as an sftp process does. Runs alternate between the two sides;
// each row is the median of TARNWICK_SFTP_BENCH_RUNS runs (default 5) with the spread in its note.
// Throughput figures are MB/s or files/s (entries/s for listings), so the ratio is ours over
// sftp's and above 1.0 means faster. 1,000 uploads of 4 KiB started at once, fifteen times on one
// connection: the slowest run over the median (at most 2). TARNWICK_SFTP_BENCH_ONLY ("large",
// "list", "small", "burst", "rss" or "million") runs that part alone, and prepares only its files.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "core/unique_fd.h"
#include "bench_report.h"
#include "fixtures/ssh_harness.h"
#include "fixtures/sshd_fixture.h"
#include "remote_bench_support.h"
#include "ssh/connection.h"
#include "commands/startup.h"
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
constexpr std::size_t kHugeListing = 100000;
constexpr std::size_t kMillionListing = 1000000;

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

 private:
  std::uint16_t port_;
  fs::path key_;
  fs::path known_hosts_;
  fs::path dir_;
};

// Our side: each timed run connects, works and disconnects, as an sftp process does.
class Ours {
 public:
  Ours(DispatchHarness& h, Json quick) : h_(h), quick_(std::move(quick)) {}

  void connect() {
    auto r = h_.call("connect_remote_files", Json{{"quickConfig", quick_}}, "main", std::chrono::seconds(60));
    if (!r.ok) throw std::runtime_error("connect_remote_files failed: " + r.value.dump());
    conn_ = r.value["connId"].get<std::string>();
  }
  void disconnect() { h_.call("disconnect_remote_files", Json{{"connId", conn_}}); }

  // Until the final record; false in `ok` when it did not complete.
  void transfer(const char* direction, const fs::path& local, const fs::path& remote, bool& ok) {
    std::uint64_t channel = next_channel_++;
    std::string task = "bench-" + std::to_string(channel);
    auto r = h_.call("start_transfer", Json{{"connId", conn_},
                                            {"taskId", task},
                                            {"direction", direction},
                                            {"localPath", local.string()},
                                            {"remotePath", remote.string()},
                                            {"onProgress", DispatchHarness::channel(channel)}});
    if (!r.ok) {
      std::fprintf(stderr, "start_transfer failed: %s\n", r.value.dump().c_str());
      ok = false;
      return;
    }
    auto last = h_.shell().wait_channel(
        channel, [](const Json& m) { return m["status"] != "running"; }, std::chrono::seconds(600));
    bool done = !last.is_null() && last["status"] == "completed";
    if (!done) std::fprintf(stderr, "transfer ended: %s\n", last.dump().c_str());
    ok = ok && done;
  }

  // `count` uploads (files s0, s1, ... of `from`) started one right after the other without
  // waiting, then each awaited to its final record.
  void upload_all_at_once(const fs::path& from, const fs::path& to, std::size_t count, bool& ok) {
    std::vector<std::uint64_t> channels;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t channel = next_channel_++;
      std::string name = "s" + std::to_string(i);
      auto r = h_.call("start_transfer", Json{{"connId", conn_},
                                              {"taskId", "bench-" + std::to_string(channel)},
                                              {"direction", "upload"},
                                              {"localPath", (from / name).string()},
                                              {"remotePath", (to / name).string()},
                                              {"onProgress", DispatchHarness::channel(channel)}});
      if (r.ok) channels.push_back(channel);
      else ok = false;
    }
    for (std::uint64_t channel : channels) {
      auto last = h_.shell().wait_channel(
          channel, [](const Json& m) { return m["status"] != "running"; }, std::chrono::seconds(600));
      ok = ok && !last.is_null() && last["status"] == "completed";
    }
  }

  std::size_t list(const fs::path& dir) {
    auto r = h_.call("list_remote_dir", Json{{"connId", conn_}, {"path", dir.string()}}, "main", std::chrono::seconds(900));
    return r.ok ? r.value.size() : 0;
  }

  // Seconds of connect, `work` and disconnect.
  template <class Work>
  double timed(Work work) {
    auto start = Clock::now();
    connect();
    work();
    disconnect();
    return seconds_since(start);
  }

 private:
  DispatchHarness& h_;
  Json quick_;
  std::string conn_;
  std::uint64_t next_channel_ = 1;
};

// What processes have used so far: CPU seconds in user and kernel mode, minor page faults, and
// the times they were preempted while they could run. A slow run whose processes did no more work
// but were preempted more was held up by the machine, not by the protocol.
struct Use {
  double user = 0, system = 0;
  double faults = 0, preempted = 0;
  double cpu() const { return user + system; }
  Use operator-(const Use& o) const {
    return {user - o.user, system - o.system, faults - o.faults, preempted - o.preempted};
  }
};

// A file under /proc whole; empty when its process (or thread) ended before or while it was read,
// which a read of a process that has gone reports by throwing.
std::string proc_text(const fs::path& path) {
  std::ifstream in(path);
  try {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

std::vector<std::string> stat_fields(const fs::path& dir, std::string& comm) {
  const std::string text = proc_text(dir / "stat");
  auto open = text.find('('), close = text.rfind(')');
  std::vector<std::string> fields;
  if (open == std::string::npos || close == std::string::npos) return fields;
  comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Adds what the process or thread under `dir` (/proc/PID or /proc/PID/task/TID) has used.
void add_use(Use& use, const fs::path& dir, const std::vector<std::string>& fields) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  use.faults += std::stod(fields[7]);
  use.user += std::stod(fields[11]) / tick;
  use.system += std::stod(fields[12]) / tick;
  std::istringstream status(proc_text(dir / "status"));
  const std::string key = "nonvoluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) use.preempted += std::stod(line.substr(key.size()));
}

// The processes named `name` below `sshd` (its connections' sshd processes, their sftp-servers).
Use server_use(pid_t sshd, const std::string& name) {
  Use use;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm;
    auto fields = stat_fields(entry.path(), comm);
    if (comm != name || fields.size() < 13 || std::stol(pid) == sshd) continue;
    pid_t parent = static_cast<pid_t>(std::stol(fields[1]));
    for (int depth = 0; depth < 4 && parent > 1 && parent != sshd; ++depth) {
      std::string c;
      auto up = stat_fields(fs::path("/proc") / std::to_string(parent), c);
      parent = up.size() > 1 ? static_cast<pid_t>(std::stol(up[1])) : 0;
    }
    if (parent == sshd) add_use(use, entry.path(), fields);
  }
  return use;
}

// This process, every thread of it.
Use own_use() {
  Use use;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    auto fields = stat_fields(entry.path(), comm);
    if (fields.size() >= 13) add_use(use, entry.path(), fields);
  }
  return use;
}

bool wanted(const char* part) {
  const char* only = std::getenv("TARNWICK_SFTP_BENCH_ONLY");
  return !only || !*only || std::string(only) == part;
}

std::size_t resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::size_t runs_per_row() {
  const char* v = std::getenv("TARNWICK_SFTP_BENCH_RUNS");
  return std::max<std::size_t>(5, v && *v ? std::strtoull(v, nullptr, 10) : 5);
}

// One row from paired runs: the figure is `amount` over our median time, the baseline `amount`
// over sftp's median time.
void throughput_row(const std::string& name, double amount, const char* unit, const std::vector<double>& ours,
                    const std::vector<double>& sftp, const std::string& note, bool ok, const std::string& load) {
  // A failed run counts against the row: its figure marks the failure, so the ratio target misses.
  bench::report(name, ok ? amount / bench::median(ours) : -1, unit, amount / bench::median(sftp),
                (ok ? note : "FAILED or content differs; " + note) + "; ours " + bench::spread(ours) + " s, sftp " +
                    bench::spread(sftp) + " s, connection set-up timed on both sides",
                bench::Target::ratio_at_least(1.0), load);
}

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
  if (wanted("large")) {
    write_random(shm / "remote/large", size, 1);
    write_random(shm / "local/large", size, 2);
  }

  // The listing directory and the small files.
  if (wanted("list")) {
    fs::create_directories(shm / "remote/many");
    for (std::size_t i = 0; i < kListingFiles; ++i)
      std::ofstream(shm / "remote/many" / ("file-" + std::to_string(i))) << i;
  }
  fs::create_directories(shm / "local/small");
  fs::create_directories(shm / "remote/small");
  if (wanted("small") || wanted("burst")) {
    for (std::size_t i = 0; i < kSmallFiles; ++i)
      write_random(shm / "local/small" / ("s" + std::to_string(i)), kSmallFileBytes, static_cast<unsigned>(i));
    for (std::size_t i = 0; i < kSmallFiles; ++i)
      write_random(shm / "remote/small" / ("s" + std::to_string(i)), kSmallFileBytes, static_cast<unsigned>(i + 5000));
  }
  fs::create_directories(shm / "remote/up-ours");
  fs::create_directories(shm / "remote/up-sftp");

  // 100,000 entries for the memory rows.
  fs::create_directories(shm / "remote/huge");
  if (wanted("rss"))
    for (std::size_t i = 0; i < kHugeListing; ++i) std::ofstream(shm / "remote/huge" / ("entry-" + std::to_string(i)));
  // As many entries as a listing may hold.
  fs::create_directories(shm / "remote/million");
  if (wanted("million"))
    for (std::size_t i = 0; i < kMillionListing; ++i)
      core::UniqueFd(::open((shm / "remote/million" / ("file-" + std::to_string(i))).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  give_to(shm / "remote", user);

  {
    DispatchHarness h;
    auto state = commands::make_app_state(store);
    h.managed().register_app_state(state);
    Ours ours(h, fixtures::quick_key_config(server.port(), key.private_key));
    Sftp sftp(server.port(), key.private_key, known_hosts, home.root());
    const std::size_t runs = runs_per_row();

    // One large file each way: our transfer and sftp's get or put of the same file, in turns.
    auto large = [&](const char* direction, const fs::path& local, const fs::path& remote, const fs::path& sftp_local,
                     const fs::path& sftp_remote) {
      const bool down = std::string(direction) == "download";
      std::vector<double> ov, sv;
      bool ok = true;
      const std::string load = bench::load_average();
      for (std::size_t r = 0; r < runs; ++r) {
        ov.push_back(ours.timed([&] { ours.transfer(direction, local, remote, ok); }));
        ok = ok && same_content(local, remote);
        sv.push_back(sftp.run({(down ? "get " : "put ") + (down ? sftp_remote : sftp_local).string() + " " +
                               (down ? sftp_local : sftp_remote).string()}));
        fs::remove(down ? local : remote);
        fs::remove(down ? sftp_local : sftp_remote);
      }
      throughput_row(std::string("sftp_") + direction + "_" + size_label, mb, "MB/s", ov, sv,
                     down ? "vs sftp get" : "vs sftp put", ok, load);
    };
    if (wanted("large")) {
      large("download", shm / "local/down-ours", shm / "remote/large", shm / "local/down-sftp", shm / "remote/large");
      large("upload", shm / "local/large", shm / "remote/up-ours/large", shm / "local/large",
            shm / "remote/up-sftp/large");
    }

    // A directory listed by us and by sftp's `ls_command`, in turns.
    auto listing = [&](const std::string& row, const fs::path& dir, std::size_t entries, const std::string& ls_command) {
      std::vector<double> ol, sl;
      bool ok = true;
      const std::string load = bench::load_average();
      for (std::size_t r = 0; r < runs; ++r) {
        ol.push_back(ours.timed([&] { ok = ok && ours.list(dir) == entries; }));
        sl.push_back(sftp.run({ls_command + " " + dir.string()}));
        std::fprintf(stderr, "%s run %zu: ours %.2f s, sftp %.2f s\n", row.c_str(), r + 1, ol.back(), sl.back());
      }
      throughput_row(row, static_cast<double>(entries), "entries/s", ol, sl, "vs sftp " + ls_command, ok, load);
    };
    if (wanted("list")) listing("sftp_list_10000_files", shm / "remote/many", kListingFiles, "ls");
    // The largest listing there may be.
    if (wanted("million")) listing("sftp_list_1000000_files", shm / "remote/million", kMillionListing, "ls -1");

    // 1,000 small files each way, one after another.
    std::vector<std::string> puts, gets;
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      std::string name = "s" + std::to_string(i);
      puts.push_back("put " + (shm / "local/small" / name).string() + " " + (shm / "remote/up-sftp" / name).string());
      gets.push_back("get " + (shm / "remote/small" / name).string() + " " + (shm / "local/down-sftp" / name).string());
    }
    fs::create_directories(shm / "local/down-ours");
    fs::create_directories(shm / "local/down-sftp");
    if (wanted("small")) {
      std::vector<double> ou, su, od, sd;
      bool ok_up = true, ok_down = true;
      const std::string load = bench::load_average();
      for (std::size_t r = 0; r < runs; ++r) {
        ou.push_back(ours.timed([&] {
          for (std::size_t i = 0; i < kSmallFiles; ++i) {
            std::string name = "s" + std::to_string(i);
            ours.transfer("upload", shm / "local/small" / name, shm / "remote/up-ours" / name, ok_up);
          }
        }));
        su.push_back(sftp.run(puts));
      }
      throughput_row("sftp_upload_1000x4KiB", kSmallFiles, "files/s", ou, su, "vs sftp -b with 1,000 puts", ok_up, load);
      const std::string load_down = bench::load_average();
      for (std::size_t r = 0; r < runs; ++r) {
        od.push_back(ours.timed([&] {
          for (std::size_t i = 0; i < kSmallFiles; ++i) {
            std::string name = "s" + std::to_string(i);
            ours.transfer("download", shm / "local/down-ours" / name, shm / "remote/small" / name, ok_down);
          }
        }));
        sd.push_back(sftp.run(gets));
      }
      throughput_row("sftp_download_1000x4KiB", kSmallFiles, "files/s", od, sd, "vs sftp -b with 1,000 gets", ok_down,
                     load_down);
    }

    // 1,000 uploads of 4 KiB started at once on one connection, as the file pane starts a dropped
    // batch: every start_transfer answered first, then every final record awaited. The figure is
    // the slowest run over the median of the runs (a stall shows as one run far past the others).
    if (wanted("burst")) {
      const std::string load = bench::load_average();
      std::vector<double> times, server_cpu, server_preempted;
      bool ok = true;
      const std::size_t burst_runs = std::max<std::size_t>(15, runs);
      ours.connect();
      for (std::size_t r = 0; r < burst_runs; ++r) {
        const Use sftp_before = server_use(server.pid(), "sftp-server"), sshd_before = server_use(server.pid(), "sshd"),
                  own_before = own_use();
        auto start = Clock::now();
        ours.upload_all_at_once(shm / "local/small", shm / "remote/up-ours", kSmallFiles, ok);
        times.push_back(seconds_since(start));
        const Use sftp_used = server_use(server.pid(), "sftp-server") - sftp_before;
        const Use sshd_used = server_use(server.pid(), "sshd") - sshd_before;
        const Use own_used = own_use() - own_before;
        server_cpu.push_back(sftp_used.cpu());
        server_preempted.push_back(sftp_used.preempted);
        std::fprintf(stderr,
                     "burst run %zu: %.3f s, load %s; sftp-server CPU %.2f s (user %.2f, system %.2f), %.0f page faults, "
                     "%.0f preemptions; sshd CPU %.2f s, %.0f preemptions; ours CPU %.2f s, %.0f preemptions\n",
                     r + 1, times.back(), bench::load_average().c_str(), sftp_used.cpu(), sftp_used.user,
                     sftp_used.system, sftp_used.faults, sftp_used.preempted, sshd_used.cpu(), sshd_used.preempted,
                     own_used.cpu(), own_used.preempted);
      }
      ours.disconnect();
      const auto slowest = std::max_element(times.begin(), times.end());
      const auto at = static_cast<std::size_t>(slowest - times.begin());
      char cpu_note[200];
      std::snprintf(cpu_note, sizeof cpu_note,
                    "; the server's sftp-server used %.2f s of CPU and was preempted %.0f times in the slowest run, "
                    "median %.2f s and %.0f",
                    server_cpu[at], server_preempted[at], bench::median(server_cpu), bench::median(server_preempted));
      bench::report("sftp_upload_1000x4KiB_at_once_slowest_over_median", ok ? *slowest / bench::median(times) : -1, "x",
                    -1,
                    std::string(ok ? "" : "FAILED; ") + std::to_string(burst_runs) + " runs on one connection, " +
                        bench::spread(times) + " s" + cpu_note,
                    bench::Target::figure_at_most(2.0), load);
    }

    // Memory across six listings of 100,000 entries on one connection, then after disconnecting.
    if (wanted("rss")) {
      const std::string load = bench::load_average();
      const double before = static_cast<double>(resident_kib()) / 1024;
      ours.connect();
      std::vector<double> after;
      bool ok = true;
      for (int i = 0; i < 6; ++i) {
        ok = ok && ours.list(shm / "remote/huge") == kHugeListing;
        after.push_back(static_cast<double>(resident_kib()) / 1024);
      }
      ours.disconnect();
      fixtures::eventually([] { return ssh::SshConnection::live_threads() == 0; }, std::chrono::seconds(30));
      const double gone = static_cast<double>(resident_kib()) / 1024;
      char note[200];
      std::snprintf(note, sizeof note, "%sRSS before %.0f, after listings %s MiB, after disconnect %.0f MiB",
                    ok ? "" : "WRONG COUNT; ", before, bench::spread(after, "%.0f").c_str(), gone);
      bench::report("sftp_rss_growth_6x100000_entries", after.back() - after.front(), "MiB", -1, note,
                    bench::Target::figure_at_most(100), load);
      bench::report("sftp_rss_kept_after_disconnect", gone - before, "MiB", -1, note, bench::Target::figure_at_most(100),
                    load);
    }
    fixtures::eventually([] { return ssh::SshConnection::live_threads() == 0; }, std::chrono::seconds(30));
  }
  std::error_code ec;
  fs::remove_all(shm, ec);
  return 0;
}
