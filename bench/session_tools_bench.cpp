// Session tools against what users would otherwise run, on the fixture's sshd on 127.0.0.1, in one
// run (interleaved, median of five, with our slowest run against their median):
//   - 256 MiB from a local TCP source through a local forward (start_local_forward) to a reader on
//     the forward's port, MiB/s, against OpenSSH `ssh -N -L` to the same source;
//   - the same through the SOCKS5 proxy (start_socks5_proxy, a CONNECT to the source), against
//     `ssh -N -D`;
//   - CPU time per GiB of the side that carries those downloads: our SSH connection's thread
//     (every relay runs on it) against the OpenSSH client process;
//   - resident memory this process adds while 16 connections of one forward carry 32 MiB each at
//     full speed, and while 16 connections have readers that stop reading (the SSH window must
//     close instead of buffers growing), against the resident memory `ssh -L` adds for the same
//     16 full-speed connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/app_state.h"
#include "bench_report.h"
#include "bench_shell.h"
#include "commands/dispatcher.h"
#include "core/runtime.h"
#include "fixtures/ssh_harness.h"
#include "fixtures/sshd_fixture.h"
#include "session_tools/session_tools.h"
#include "commands/startup.h"

using bench::BenchShell;
using bench::call;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kTransferBytes = 256u << 20;
constexpr std::size_t kParallelBytes = 32u << 20;
constexpr int kParallel = 16;
constexpr int kRounds = 5;

// A TCP server on 127.0.0.1: every connection gets `bytes` bytes, then the end.
class Source {
 public:
  explicit Source(std::size_t bytes) : bytes_(bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (stop_) return;
          continue;
        }
        // One block for every connection, made up front: the memory figures below measure this
        // process, and the source must not add to them.
        std::thread([c, bytes = bytes_, block = block_.data(), size = block_.size()] {
          for (std::size_t sent = 0; sent < bytes;) {
            auto w = ::send(c, block, std::min(size, bytes - sent), MSG_NOSIGNAL);
            if (w <= 0) break;
            sent += static_cast<std::size_t>(w);
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Source() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::size_t bytes_;
  std::vector<char> block_ = std::vector<char>(1 << 20, 'z');
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int connect_local(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool accepts(std::uint16_t port) {
  int fd = connect_local(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The SOCKS5 greeting and a CONNECT to 127.0.0.1:port; true once the proxy said "succeeded".
bool socks_connect(int fd, std::uint16_t port) {
  const std::uint8_t request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                                  static_cast<std::uint8_t>(port & 0xff)};
  if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return false;
  std::uint8_t reply[12];
  std::size_t got = 0;
  while (got < sizeof reply) {
    auto n = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return reply[1] == 0 && reply[3] == 0;
}

// Reads to the end into a buffer of its own; the byte count.
std::size_t drain(int fd, std::vector<char>& buffer) {
  std::size_t total = 0;
  for (;;) {
    auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

// MiB/s of one 256 MiB download through a local port (a SOCKS5 CONNECT first when asked).
double download(std::uint16_t port, bool socks, std::uint16_t source_port) {
  int fd = connect_local(port);
  if (fd < 0) return -1;
  auto start = Clock::now();
  if (socks && !socks_connect(fd, source_port)) {
    ::close(fd);
    return -1;
  }
  std::vector<char> buffer(256 * 1024);
  auto bytes = drain(fd, buffer);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return bytes == kTransferBytes ? (static_cast<double>(bytes) / (1 << 20)) / seconds : -1;
}

long rss_kib(pid_t pid) {
  std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The largest RSS growth while `parallel` connections to `port` are read to their end: of this
// process, and of `pid` beside it when the forward runs there. The readers' and the source's
// threads live in this process either way, so both sides are charged for them.
long peak_growth_while_reading(pid_t pid, std::uint16_t port, int parallel) {
  auto rss = [pid] { return rss_kib(0) + (pid ? rss_kib(pid) : 0); };
  // The readers' buffers exist before the first figure is taken.
  std::vector<std::vector<char>> buffers(parallel, std::vector<char>(256 * 1024, 1));
  long before = rss();
  std::atomic<int> left{parallel};
  std::vector<std::thread> readers;
  for (int i = 0; i < parallel; ++i)
    readers.emplace_back([&, i] {
      int fd = connect_local(port);
      if (fd >= 0) {
        drain(fd, buffers[i]);
        ::close(fd);
      }
      --left;
    });
  long peak = before;
  while (left > 0) {
    peak = std::max(peak, rss());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& r : readers) r.join();
  return peak - before;
}

// User and system CPU seconds used so far by process `pid`, or (pid 0) by this process's SSH
// connection threads, which carry every forward and SOCKS5 connection.
double cpu_seconds(pid_t pid) {
  auto ticks_of = [](const std::string& stat_path) -> long {
    std::ifstream in(stat_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // After the name: the state is field 3, user and system time fields 14 and 15.
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::stol(field);
    return ticks;
  };
  long ticks = 0;
  if (pid > 0) {
    ticks = ticks_of("/proc/" + std::to_string(pid) + "/stat");
  } else {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "ssh-connection") ticks += ticks_of((task.path() / "stat").string());
    }
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A download (see download()) and the CPU seconds `pid` (0: our connection threads) spent on it.
struct Carried {
  double mib_per_s = -1;
  double cpu = 0;
};
Carried carry(pid_t pid, std::uint16_t port, bool socks, std::uint16_t source_port) {
  double before = cpu_seconds(pid);
  Carried c;
  c.mib_per_s = download(port, socks, source_port);
  c.cpu = cpu_seconds(pid) - before;
  return c;
}

// A background OpenSSH client with a forwarding option; stopped by process id.
struct OpenSshForward {
  pid_t pid = -1;
  OpenSshForward(const std::vector<std::string>& argv, std::uint16_t local_port) {
    std::string command;
    for (const auto& a : argv) command += "'" + a + "' ";
    auto started = fixtures::run_checked({"sh", "-c", command + ">/dev/null 2>&1 & echo $!"});
    pid = static_cast<pid_t>(std::stol(started));
    fixtures::eventually([&] { return accepts(local_port); });
  }
  ~OpenSshForward() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
};

}  // namespace

int main() {
  fixtures::TempHome home;
  auto key = fixtures::generate_key(home.dir("keys"), "id");
  fixtures::SshdConfig config;
  config.authorized_keys = {key.public_line};
  fixtures::SshdServer server(config);
  const auto& user = fixtures::test_user();
  Source source(kTransferBytes);
  Source parallel_source(kParallelBytes);

  auto store = fixtures::open_store(home.root());
  fixtures::trust(*store, server);
  core::Runtime runtime;
  commands::ManagedState managed;
  managed.tools = std::make_shared<session_tools::SessionToolsState>();
  BenchShell shell;
  commands::Dispatcher dispatcher(commands::Context{runtime, managed, shell});
  managed.register_app_state(commands::make_app_state(store));
  core::Json quick{{"protocol", "ssh"},     {"host", "127.0.0.1"}, {"port", server.port()},
                   {"username", user.name}, {"authType", "key"},   {"privateKeyPath", key.private_key.string()}};
  auto id = call(dispatcher, "connect_ssh",
                 core::Json{{"quickConfig", quick}, {"cols", 80}, {"rows", 24}, {"onEvent", {{"__channel", 1}}}});
  if (!id.is_string()) return 1;
  auto forward = call(dispatcher, "start_local_forward",
                      core::Json{{"sessionId", id}, {"localPort", 0}, {"remoteHost", "127.0.0.1"},
                                 {"remotePort", source.port()}});
  auto proxy = call(dispatcher, "start_socks5_proxy", core::Json{{"sessionId", id}, {"localPort", 0}});
  auto parallel_forward = call(dispatcher, "start_local_forward",
                               core::Json{{"sessionId", id}, {"localPort", 0}, {"remoteHost", "127.0.0.1"},
                                          {"remotePort", parallel_source.port()}});
  if (!forward.is_object() || !proxy.is_object() || !parallel_forward.is_object()) return 1;
  auto forward_port = forward["localPort"].get<std::uint16_t>();
  auto proxy_port = proxy["localPort"].get<std::uint16_t>();

  std::vector<std::string> ssh = {"ssh", "-N", "-q", "-i", key.private_key.string(), "-p", std::to_string(server.port()),
                                  "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                  "-o", "ExitOnForwardFailure=yes"};
  auto openssh_l_port = fixtures::closed_port();
  auto args_l = ssh;
  args_l.insert(args_l.end(), {"-L", std::to_string(openssh_l_port) + ":127.0.0.1:" + std::to_string(source.port()),
                               user.name + "@127.0.0.1"});
  auto openssh_d_port = fixtures::closed_port();
  auto args_d = ssh;
  args_d.insert(args_d.end(), {"-D", "127.0.0.1:" + std::to_string(openssh_d_port), user.name + "@127.0.0.1"});
  OpenSshForward openssh_l(args_l, openssh_l_port);
  OpenSshForward openssh_d(args_d, openssh_d_port);

  std::vector<double> ours_forward, theirs_forward, ours_socks, theirs_socks;
  // CPU seconds per GiB carried, each run on its own.
  std::vector<double> ours_forward_cpu, theirs_forward_cpu, ours_socks_cpu, theirs_socks_cpu;
  const double gib = static_cast<double>(kTransferBytes) / (1u << 30);
  auto record = [gib](Carried c, std::vector<double>& speeds, std::vector<double>& cpu) {
    speeds.push_back(c.mib_per_s);
    cpu.push_back(c.cpu / gib);
  };
  const std::string load = bench::load_average();
  for (int round = 0; round < kRounds; ++round) {
    record(carry(0, forward_port, false, source.port()), ours_forward, ours_forward_cpu);
    record(carry(openssh_l.pid, openssh_l_port, false, source.port()), theirs_forward, theirs_forward_cpu);
    record(carry(0, proxy_port, true, source.port()), ours_socks, ours_socks_cpu);
    record(carry(openssh_d.pid, openssh_d_port, true, source.port()), theirs_socks, theirs_socks_cpu);
  }
  // Each of our runs against the median of OpenSSH's: a run that collapsed shows in the lowest.
  auto lowest_share = [](const std::vector<double>& ours, const std::vector<double>& theirs) {
    return *std::min_element(ours.begin(), ours.end()) / bench::median(theirs);
  };
  bench::report("local_forward_256MiB_vs_ssh_L", bench::median(ours_forward), "MiB/s", bench::median(theirs_forward),
                "download through start_local_forward vs ssh -N -L, same sshd, median of 5; ours " +
                    bench::spread(ours_forward) + ", ssh " + bench::spread(theirs_forward),
                bench::Target::ratio_at_least(1.0), load);
  bench::report("local_forward_slowest_run_share", lowest_share(ours_forward, theirs_forward), "x ssh -L", -1,
                "our slowest of the 5 runs over ssh -L's median", bench::Target::figure_at_least(0.7), load);
  bench::report("socks5_256MiB_vs_ssh_D", bench::median(ours_socks), "MiB/s", bench::median(theirs_socks),
                "download through start_socks5_proxy vs ssh -N -D, same sshd, median of 5; ours " +
                    bench::spread(ours_socks) + ", ssh " + bench::spread(theirs_socks),
                bench::Target::ratio_at_least(1.0), load);
  bench::report("socks5_slowest_run_share", lowest_share(ours_socks, theirs_socks), "x ssh -D", -1,
                "our slowest of the 5 runs over ssh -D's median", bench::Target::figure_at_least(0.7), load);
  bench::report("local_forward_cpu_per_GiB_vs_ssh_L", bench::median(ours_forward_cpu), "CPU s/GiB",
                bench::median(theirs_forward_cpu),
                "CPU of our SSH connection thread vs the ssh -L process per GiB carried, median of 5; ours " +
                    bench::spread(ours_forward_cpu) + ", ssh " + bench::spread(theirs_forward_cpu),
                bench::Target::ratio_at_most(1.0), load);
  bench::report("socks5_cpu_per_GiB_vs_ssh_D", bench::median(ours_socks_cpu), "CPU s/GiB",
                bench::median(theirs_socks_cpu),
                "CPU of our SSH connection thread vs the ssh -D process per GiB carried, median of 5; ours " +
                    bench::spread(ours_socks_cpu) + ", ssh " + bench::spread(theirs_socks_cpu),
                bench::Target::ratio_at_most(1.0), load);

  // Memory: 16 full-speed connections of one forward, ours and ssh -L's, in rounds that take turns.
  // Each side keeps its forward for every round, so both carry their first use in round 1 and may
  // reuse in later rounds what an earlier one gave back; the first round's figures are in the note.
  auto parallel_port = parallel_forward["localPort"].get<std::uint16_t>();
  const std::string memory_load = bench::load_average();
  auto openssh_p_port = fixtures::closed_port();
  auto args_p = ssh;
  args_p.insert(args_p.end(), {"-L", std::to_string(openssh_p_port) + ":127.0.0.1:" + std::to_string(parallel_source.port()),
                               user.name + "@127.0.0.1"});
  std::vector<double> ours_growth, theirs_growth;
  {
    OpenSshForward openssh_p(args_p, openssh_p_port);
    for (int round = 0; round < kRounds; ++round) {
      ours_growth.push_back(static_cast<double>(peak_growth_while_reading(0, parallel_port, kParallel)));
      theirs_growth.push_back(static_cast<double>(peak_growth_while_reading(openssh_p.pid, openssh_p_port, kParallel)));
      std::fprintf(stderr, "16 connections, round %d: ours %.0f KiB, ssh -L %.0f KiB\n", round + 1, ours_growth.back(),
                   theirs_growth.back());
    }
  }
  bench::report("local_forward_16_connections_rss_growth", bench::median(ours_growth), "KiB",
                bench::median(theirs_growth),
                "peak RSS added while 16 connections carry 32 MiB each; baseline: the same through ssh -L, its RSS "
                "and this process's (where the readers and the source run) added up; median of " +
                    std::to_string(kRounds) + " rounds a side in turn, KiB ours " + bench::spread(ours_growth) +
                    ", ssh " + bench::spread(theirs_growth) + "; first round ours " +
                    bench::figure_text(ours_growth.front()) + ", ssh " + bench::figure_text(theirs_growth.front()),
                bench::Target::ratio_at_most(1.0), memory_load);

  // Stalled readers: the source keeps sending, nobody reads; memory must stay bounded. Within 3 s
  // every window has closed, so what is added after that is a buffer that grows without bound.
  const std::string stalled_load = bench::load_average();
  long before = rss_kib(0);
  std::vector<int> stalled;
  for (int i = 0; i < kParallel; ++i) stalled.push_back(connect_local(parallel_port));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long stalled_early = rss_kib(0) - before;
  std::this_thread::sleep_for(std::chrono::seconds(6));
  long stalled_late = rss_kib(0) - before;
  for (int fd : stalled)
    if (fd >= 0) ::close(fd);
  bench::report("local_forward_16_stalled_readers_rss_growth", static_cast<double>(stalled_late - stalled_early), "KiB",
                -1,
                "RSS added from 3 s to 9 s with 16 readers that never read (sources keep sending): " +
                    std::to_string(stalled_early) + " KiB after 3 s, " + std::to_string(stalled_late) +
                    " KiB after 9 s; a buffer that grew at the source's rate would add hundreds of MiB",
                bench::Target::figure_at_most(1024), stalled_load);

  call(dispatcher, "close_session", core::Json{{"sessionId", id}});
  shell.sink->wait_end(std::chrono::seconds(10));
  return 0;
}
