// SSH connect time and the memory of an idle session, against OpenSSH's own client in the same run
// and with the same key, servers, known host keys and key exchange:
//   - connect_ssh_route, key authentication, then `true` run on a session channel to its exit
//     status, direct and through three jump hosts, against `ssh [-J j1,j2,j3] target true`: both
//     sides do the whole job (connect, authenticate, open a session, run, see it end); runs
//     interleaved, medians with their spread;
//   - the resident memory one more idle session adds: ours is a connection of its own in this
//     process holding a session channel that runs `sleep`; OpenSSH's is one more session
//     multiplexed over a ControlMaster's connection (`ssh -S ctl host sleep`), measured in the
//     master, which needs no new connection, key exchange or authentication for it.
// The servers are OpenSSH sshd on 127.0.0.1 started by the test fixture (run as root).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "remote_bench_support.h"
#include "fixtures/ssh_harness.h"
#include "ssh/route_connect.h"
#include "storage/hosts.h"

namespace {

using namespace fixtures;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 9;
constexpr int kMemoryRounds = 5;
constexpr int kIdleSessions = 10;
constexpr std::size_t kJumpHosts = 3;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long rss_kib(pid_t pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string quoted(const std::vector<std::string>& argv) {
  std::string command;
  for (auto& a : argv) command += "'" + a + "' ";
  return command;
}

// Starts a command in the background and hands back its pid (stopped by pid at the end).
pid_t start_background(const std::vector<std::string>& argv, const fs::path& log) {
  auto started = run_checked({"sh", "-c", quoted(argv) + "> '" + log.string() + "' 2>&1 < /dev/null & echo $!"});
  return static_cast<pid_t>(std::stol(started));
}

// The processes running `sleep <seconds>` on this machine: a session's remote command, told apart
// from others by its number of seconds.
std::vector<pid_t> sleepers(int seconds) {
  const std::string wanted = "sleep" + std::string(1, '\0') + std::to_string(seconds) + std::string(1, '\0');
  std::vector<pid_t> found;
  for (auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline == wanted) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Waits until `count` sessions run their `sleep <seconds>`.
void wait_sleepers(int seconds, std::size_t count) {
  if (!eventually([&] { return sleepers(seconds).size() >= count; })) {
    std::fprintf(stderr, "only %zu of %zu sessions started\n", sleepers(seconds).size(), count);
    std::exit(1);
  }
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  eventually([pid] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(5));
}

struct Setup {
  TempHome home;
  KeyPair key;
  std::vector<std::unique_ptr<SshdServer>> servers;  // jump hosts first, the target last
  std::shared_ptr<storage::HostStore> store;
  fs::path ssh_config;

  Setup() {
    key = generate_key(home.dir("keys"), "id");
    std::vector<std::string> known_hosts;
    for (std::size_t i = 0; i <= kJumpHosts; ++i) {
      SshdConfig config;
      config.authorized_keys = {key.public_line};
      // Both sides keep kIdleSessions sessions open on the target at once.
      config.extra_lines = {"MaxSessions 64", "MaxStartups 64"};
      servers.push_back(std::make_unique<SshdServer>(config));
      known_hosts.push_back(servers.back()->known_hosts_line());
    }
    store = open_store(home.root());
    for (auto& s : servers) trust(*store, *s);
    // OpenSSH's client gets the same key and host keys; -F reaches the ProxyJump processes too.
    write_lines(home.dir("openssh") / "known_hosts", known_hosts);
    ssh_config = home.dir("openssh") / "config";
    write_lines(ssh_config, {
                                "Host *",
                                "  User " + test_user().name,
                                "  IdentityFile " + key.private_key.string(),
                                "  IdentitiesOnly yes",
                                "  IdentityAgent none",
                                "  UserKnownHostsFile " + (home.dir("openssh") / "known_hosts").string(),
                                "  GlobalKnownHostsFile /dev/null",
                                "  StrictHostKeyChecking yes",
                                "  BatchMode yes",
                                "  PreferredAuthentications publickey",
                                // The key exchange ours negotiates (libssh's first choice); OpenSSH's
                                // own first choice, a post-quantum hybrid, costs more.
                                "  KexAlgorithms curve25519-sha256",
                            });
  }

  models::ResolvedConnectConfig route(bool through_jumps) const {
    auto target = key_hop(servers.back()->port(), key.private_key);
    if (through_jumps)
      for (std::size_t i = 0; i < kJumpHosts; ++i) target.jump_hosts.push_back(key_hop(servers[i]->port(), key.private_key));
    return target;
  }

  std::vector<std::string> openssh_command(bool through_jumps, const std::vector<std::string>& options,
                                           const std::vector<std::string>& tail) const {
    std::vector<std::string> argv = {"ssh", "-F", ssh_config.string(), "-p", std::to_string(servers.back()->port())};
    argv.insert(argv.end(), options.begin(), options.end());
    if (through_jumps) {
      std::string jumps;
      for (std::size_t i = 0; i < kJumpHosts; ++i)
        jumps += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(servers[i]->port());
      argv.insert(argv.end(), {"-J", jumps});
    }
    argv.push_back("127.0.0.1");
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  }
};

// Runs `command` on a session channel and waits for its end; the channel is handed back.
asio::awaitable<std::shared_ptr<ssh::SshChannel>> open_exec(std::shared_ptr<ssh::SshConnection> connection,
                                                            std::string command, bool wait_for_end) {
  ssh::SessionChannelRequest request;
  request.start = ssh::SessionChannelRequest::Start::Exec;
  request.command = std::move(command);
  auto channel = co_await connection->open_session(request);
  if (wait_for_end)
    for (;;) {
      auto event = co_await channel->read();
      if (ssh::is_final_event(event)) break;
    }
  co_return channel;
}

std::string note_of(const std::vector<double>& ours, const std::vector<double>& theirs, const std::string& what) {
  return what + "; ours " + bench::spread(ours) + ", OpenSSH " + bench::spread(theirs) + ", interleaved";
}

}  // namespace

int main() {
  Setup setup;
  CoroRunner runner;

  auto ours = [&](bool jumps) {
    auto start = Clock::now();
    auto connection = runner.run(ssh::connect_ssh_route(setup.route(jumps), setup.store, {}, nullptr, nullptr));
    runner.run(open_exec(connection, "true", true));
    double elapsed = ms_since(start);
    connection.reset();
    eventually([] { return ssh::SshConnection::live_threads() == 0; });
    return elapsed;
  };
  auto openssh = [&](bool jumps) {
    auto start = Clock::now();
    auto result = run_program(setup.openssh_command(jumps, {}, {"true"}));
    double elapsed = ms_since(start);
    if (result.status != 0) {
      std::fprintf(stderr, "ssh failed: %s\n", result.output.c_str());
      std::exit(1);
    }
    return elapsed;
  };

  // Warm-up: every server has served once, the keys are in the page cache.
  ours(true);
  openssh(true);

  for (bool jumps : {false, true}) {
    const std::string load = bench::load_average();
    std::vector<double> mine, theirs;
    for (int i = 0; i < kRuns; ++i) {
      // Alternate which side goes first, so neither always follows the other's teardown.
      if (i % 2) {
        theirs.push_back(openssh(jumps));
        mine.push_back(ours(jumps));
      } else {
        mine.push_back(ours(jumps));
        theirs.push_back(openssh(jumps));
      }
    }
    bench::report(jumps ? "ssh_connect_3_jumps_and_run_true" : "ssh_connect_direct_and_run_true", bench::median(mine),
                  "ms", bench::median(theirs),
                  note_of(mine, theirs,
                          jumps ? "connect through 3 jump hosts, exec true, exit status; baseline: ssh -J j1,j2,j3 host true"
                                : "connect, exec true, exit status; baseline: ssh host true"),
                  bench::Target::ratio_at_most(1.0), load);
  }

  // Memory one more idle session adds, in rounds that take turns: ours opens kIdleSessions more
  // connections, each with a session channel running `sleep`; OpenSSH multiplexes kIdleSessions
  // more `sleep` sessions over one ControlMaster. Everything stays open until the end, so no round
  // lives in memory an earlier one gave back. One session on each side is opened before the first
  // reading, so neither counts its first-use allocations.
  const std::string load = bench::load_average();
  std::vector<double> mine, theirs;
  TempDir dir("tarnwick-bench-");
  constexpr int kOurTag = 70000, kTheirTag = 70001;
  std::vector<std::shared_ptr<ssh::SshConnection>> connections;
  std::vector<std::shared_ptr<ssh::SshChannel>> channels;
  auto open_one = [&] {
    connections.push_back(runner.run(ssh::connect_ssh_route(setup.route(false), setup.store, {}, nullptr, nullptr)));
    channels.push_back(runner.run(open_exec(connections.back(), "sleep " + std::to_string(kOurTag), false)));
  };
  const fs::path control = dir.path() / "ctl";
  pid_t master = start_background(
      setup.openssh_command(false, {"-M", "-S", control.string(), "-o", "ControlPersist=no", "-N"}, {}),
      dir.path() / "master.log");
  if (!eventually([&] { return fs::exists(control); })) {
    std::fprintf(stderr, "the ControlMaster never listened\n");
    return 1;
  }
  std::vector<pid_t> clients;
  auto mux_one = [&] {
    clients.push_back(start_background(
        setup.openssh_command(false, {"-S", control.string()}, {"sleep", std::to_string(kTheirTag)}),
        dir.path() / "mux.log"));
  };
  open_one();
  mux_one();
  wait_sleepers(kOurTag, 1);
  wait_sleepers(kTheirTag, 1);
  for (int round = 0; round < kMemoryRounds; ++round) {
    const std::size_t open = 1 + static_cast<std::size_t>(round + 1) * kIdleSessions;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long before = rss_kib(0);
    for (int i = 0; i < kIdleSessions; ++i) open_one();
    wait_sleepers(kOurTag, open);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    mine.push_back(static_cast<double>(rss_kib(0) - before) / kIdleSessions);

    before = rss_kib(master);
    for (int i = 0; i < kIdleSessions; ++i) mux_one();
    wait_sleepers(kTheirTag, open);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    theirs.push_back(static_cast<double>(rss_kib(master) - before) / kIdleSessions);
  }
  channels.clear();
  connections.clear();
  for (pid_t pid : clients) stop(pid);
  stop(master);
  // A closed session leaves its remote `sleep` behind, as sshd does for any command without a
  // terminal.
  for (int tag : {kOurTag, kTheirTag})
    for (pid_t pid : sleepers(tag)) stop(pid);
  bench::report("ssh_idle_session_rss_vs_multiplexed", bench::median(mine), "KiB", bench::median(theirs),
                "RSS one more idle session running sleep adds: ours a connection of its own in this process, "
                "OpenSSH one more session multiplexed over a ControlMaster (in the master); medians of " +
                    std::to_string(kMemoryRounds) + " rounds of " + std::to_string(kIdleSessions) +
                    " sessions in turn, all kept open; ours " +
                    bench::spread(mine) + ", OpenSSH " + bench::spread(theirs),
                bench::Target::ratio_at_most(1.0), load);
  return 0;
}
