// SSH connect time and the memory of idle connections, against OpenSSH's own client in the same
// run and with the same key, servers and known host keys:
//   - call of connect_ssh_route to "authenticated" (key authentication), direct and through three
//     jump hosts, against `ssh [-J j1,j2,j3] target true` (a whole process run, which also opens a
//     session and runs `true`), medians of interleaved runs;
//   - the same connects followed by running `true` on a session channel, the closer comparison;
//   - resident memory added per idle direct connection (RSS of this process, 20 connections),
//     against the resident memory of one idle `ssh -N` process.
// The servers are OpenSSH sshd on 127.0.0.1 started by the test fixture (run as root).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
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

constexpr int kRuns = 15;
constexpr int kIdleConnections = 20;
constexpr std::size_t kJumpHosts = 3;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long rss_kib(pid_t pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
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
                            });
  }

  storage::ResolvedConnectConfig route(bool through_jumps) const {
    auto target = key_hop(servers.back()->port(), key.private_key);
    if (through_jumps)
      for (std::size_t i = 0; i < kJumpHosts; ++i) target.jump_hosts.push_back(key_hop(servers[i]->port(), key.private_key));
    return target;
  }

  std::vector<std::string> openssh_command(bool through_jumps, const std::vector<std::string>& tail) const {
    std::vector<std::string> argv = {"ssh", "-F", ssh_config.string(), "-p", std::to_string(servers.back()->port())};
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

}  // namespace

int main() {
  Setup setup;
  CoroRunner runner;

  auto ours = [&](bool jumps, bool with_true) {
    auto start = Clock::now();
    auto connection = runner.run(ssh::connect_ssh_route(setup.route(jumps), setup.store, {}, nullptr, nullptr));
    if (with_true) runner.run(bench::run_true(connection));
    double elapsed = ms_since(start);
    connection.reset();
    eventually([] { return ssh::SshConnection::live_threads() == 0; });
    return elapsed;
  };
  auto openssh = [&](bool jumps) {
    auto start = Clock::now();
    auto result = run_program(setup.openssh_command(jumps, {"true"}));
    double elapsed = ms_since(start);
    if (result.status != 0) {
      std::fprintf(stderr, "ssh failed: %s\n", result.output.c_str());
      std::exit(1);
    }
    return elapsed;
  };

  // Warm-up: every server has served once, host keys are cached by the kernel's page cache.
  ours(true, true);
  openssh(true);

  std::vector<double> direct, direct_true, jumped, jumped_true, ssh_direct, ssh_jumped;
  for (int i = 0; i < kRuns; ++i) {
    direct.push_back(ours(false, false));
    ssh_direct.push_back(openssh(false));
    jumped.push_back(ours(true, false));
    ssh_jumped.push_back(openssh(true));
    direct_true.push_back(ours(false, true));
    jumped_true.push_back(ours(true, true));
  }
  bench::report("ssh_connect_direct_to_authenticated", median(direct), "ms", median(ssh_direct),
                "median of 15; baseline: ssh host true (whole run); target ratio <= 1.0");
  bench::report("ssh_connect_3_jumps_to_authenticated", median(jumped), "ms", median(ssh_jumped),
                "median of 15; baseline: ssh -J j1,j2,j3 host true; target ratio <= 1.0");
  bench::report("ssh_connect_direct_and_run_true", median(direct_true), "ms", median(ssh_direct),
                "connect, exec true, exit status; baseline: ssh host true");
  bench::report("ssh_connect_3_jumps_and_run_true", median(jumped_true), "ms", median(ssh_jumped),
                "connect, exec true, exit status; baseline: ssh -J ... true");

  // Memory of idle connections: ours in this process, OpenSSH's as one idle client process.
  {
    std::vector<std::shared_ptr<ssh::SshConnection>> idle;
    idle.push_back(runner.run(ssh::connect_ssh_route(setup.route(false), setup.store, {}, nullptr, nullptr)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long before = rss_kib(0);
    for (int i = 0; i < kIdleConnections; ++i)
      idle.push_back(runner.run(ssh::connect_ssh_route(setup.route(false), setup.store, {}, nullptr, nullptr)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = rss_kib(0);
    double per_connection = static_cast<double>(after - before) / kIdleConnections;

    TempDir dir("tarnwick-bench-");
    fs::path log = dir.path() / "ssh.log";
    auto argv = setup.openssh_command(false, {"-N"});
    std::string command;
    for (auto& a : argv) command += "'" + a + "' ";
    // A background ssh -N; its pid is read from the shell.
    auto started = run_checked({"sh", "-c", command + "> " + log.string() + " 2>&1 & echo $!"});
    pid_t pid = static_cast<pid_t>(std::stol(started));
    eventually([&] { return !setup.servers.back()->session_processes().empty(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long ssh_rss = rss_kib(pid);
    ::kill(pid, SIGTERM);
    bench::report("ssh_idle_connection_rss", per_connection, "KiB", static_cast<double>(ssh_rss),
                  "added RSS per idle direct connection (20); baseline: RSS of one idle ssh -N process");
  }
  return 0;
}
