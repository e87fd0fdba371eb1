// Many channels at once on one SSH connection, on a schedule drawn from a seed: a pty terminal, exec
// channels that echo and that generate, SFTP uploads and downloads (one large, bursts of small
// ones), a local forward and a SOCKS5 connection, all on the target of a route whose jump host is
// reached through a proxy that splits and delays what it carries. Both sides write in random sizes
// with random pauses, readers pause at random (so windows close and are topped up at random
// moments), channels end early by EOF or by a close. Every byte is checked for content and order as
// it arrives; a channel that makes no progress for TARNWICK_SOAK_STALL_SECONDS is a stall, and the
// run ends printing its seed.
//
//   TARNWICK_SOAK_SEED     the seed (default: drawn, and printed)
//   TARNWICK_SOAK_SECONDS  how long new rounds start (default 60)
//
// A seed that once failed becomes a case of its own below.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "fixtures/chaos_proxy.h"
#include "fixtures/ssh_harness.h"
#include "session_tools/forward_service.h"
#include "session_tools/session_tools.h"
#include "session_tools/socks5.h"
#include "ssh/connection.h"
#include "ssh/route_connect.h"
#include "storage/hosts.h"
#include "transfer/sftp.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// How many destination openings may run past the service's limit before the run is a failure. Each
// time-out excuses a round that got nothing back, a round whose bytes went unchecked. On a loaded
// machine under a sanitizer an opening queues behind what the other lanes have in flight and now
// and then runs past the limit (most runs see none); an opening is one round trip, so more than a
// handful in one run means the connection keeps its openings waiting, not that the machine was
// busy for a moment, and a run that excuses that many rounds has stopped showing that bytes arrive.
constexpr int kOpeningTimeoutsAllowed = 5;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  return std::strtoull(text, nullptr, 0);
}

// The content of a stream: byte i of stream `tag` is a pure function of (tag, i), so a lost,
// doubled or moved piece shows at the first byte it touches.
std::uint8_t stream_byte(std::uint64_t tag, std::uint64_t i) {
  std::uint64_t z = tag * 0x9e3779b97f4a7c15ull + (i >> 3) + 0x632be59bd9b4e019ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<std::uint8_t>(z >> (8 * (i & 7)));
}
Bytes stream_bytes(std::uint64_t tag, std::uint64_t from, std::size_t count, bool printable = false) {
  Bytes out(count);
  for (std::size_t k = 0; k < count; ++k) {
    std::uint8_t b = stream_byte(tag, from + k);
    out[k] = printable ? static_cast<std::uint8_t>(0x20 + b % 95) : b;
  }
  return out;
}

// What the server's generator writes: numbered lines, "0\n1\n2\n...", cut at `total` bytes.
std::string numbered(std::size_t total) {
  std::string s;
  s.reserve(total + 16);
  for (std::size_t i = 0; s.size() < total; ++i) s += std::to_string(i) + "\n";
  s.resize(total);
  return s;
}

// Writes numbered lines to stdout and to stderr in pieces of random sizes with random pauses.
constexpr const char* kGenerator =
    "import random,sys,time\n"
    "seed,total,etotal=int(sys.argv[1]),int(sys.argv[2]),int(sys.argv[3])\n"
    "r=random.Random(seed)\n"
    "def text(n):\n"
    "  out=[];size=0;i=0\n"
    "  while size<n:\n"
    "    l='%d\\n'%i;out.append(l);size+=len(l);i+=1\n"
    "  return ''.join(out).encode()[:n]\n"
    "o,e=text(total),text(etotal)\n"
    "i=j=0\n"
    "while i<len(o) or j<len(e):\n"
    "  if j<len(e) and (i>=len(o) or r.random()<0.1):\n"
    "    n=r.choice([1,9,r.randint(1,5000)]);sys.stderr.buffer.write(e[j:j+n]);sys.stderr.buffer.flush();j+=n\n"
    "  else:\n"
    "    n=r.choice([1,17,1000,r.randint(1,70000)]);sys.stdout.buffer.write(o[i:i+n]);sys.stdout.buffer.flush();i+=n\n"
    "  if r.random()<0.05: time.sleep(r.random()*0.005)\n";

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// ---- the run ----

// One worker's state, for the stall watch and the report.
struct Lane {
  std::string name;
  std::atomic<std::int64_t> last_progress_ns{0};
  std::atomic<std::uint64_t> rounds{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> busy{false};
  std::mutex mutex;
  std::string doing;

  void step(std::uint64_t n = 0) {
    bytes += n;
    last_progress_ns = Clock::now().time_since_epoch().count();
  }
  void set_doing(std::string what) {
    std::lock_guard lock(mutex);
    doing = std::move(what);
    step();
  }
  std::string describe() {
    std::lock_guard lock(mutex);
    return name + ": round " + std::to_string(rounds.load()) + ", " + std::to_string(bytes.load()) + " bytes, " + doing;
  }
};

class Soak {
 public:
  Soak(std::uint64_t seed, std::chrono::seconds duration) : seed_(seed), duration_(duration) {
    key_ = fixtures::generate_key(home_.dir("keys"), "id");
    fixtures::SshdConfig config;
    config.authorized_keys = {key_.public_line};
    // A little above the session channels the lanes hold at once: a channel whose close never
    // reaches the server keeps its session, and the next openings are refused within seconds.
    config.max_sessions = 10;
    server_ = std::make_unique<fixtures::SshdServer>(config);
    proxy_ = std::make_unique<fixtures::ChaosProxy>(server_->port(), seed);
    store_ = fixtures::open_store(home_.root());
    fixtures::trust(*store_, *server_);
    const auto& host_key = server_->host_key();
    store_->trust_host_key("127.0.0.1:" + std::to_string(proxy_->port()), host_key.algorithm, host_key.fingerprint);
  }

  // Runs every lane until the duration has passed and each has finished its round; returns the
  // failures (empty: every byte arrived, in order).
  std::vector<std::string> run() {
    std::mt19937_64 rng(seed_);
    ssh::RouteOptions options;
    options.tuning.top_up_holds_next_packet = rng() % 4 == 0;
    options.tuning.held_reads_wait_for_packets = rng() % 4 == 0;
    const std::size_t rooms[] = {0, 33024, 40960, 65536, 200000};
    if (std::size_t room = rooms[rng() % 5]) options.tuning.relay_buffer_bytes = room;
    if (rng() % 3 == 0) options.tuning.rekey_bytes = 1u << 20;
    const auto& temper = proxy_->temper();
    std::printf("[soak] seed %llu for %llds: top-up holds %d, held reads wait %d, relay room %zu, rekey %s; link "
                "pauses %.3f up to %d us, tiny pieces %.2f\n",
                static_cast<unsigned long long>(seed_), static_cast<long long>(duration_.count()),
                options.tuning.top_up_holds_next_packet, options.tuning.held_reads_wait_for_packets,
                options.tuning.relay_buffer_bytes.value_or(0), options.tuning.rekey_bytes ? "1 MiB" : "default", temper.pause_chance,
                temper.pause_max_us, temper.tiny_piece_chance);
    std::fflush(stdout);

    // The jump host is reached through the proxy; the target is the same server, through the jump
    // host's relay, so every byte of every channel crosses both.
    auto target = fixtures::key_hop(server_->port(), key_.private_key);
    target.jump_hosts.push_back(fixtures::key_hop(proxy_->port(), key_.private_key));
    connection_ = runner_.run(ssh::connect_ssh_route(target, store_, {}, nullptr, nullptr, options), 120s);

    echo_port_ = start_server(echo_listener_, echo_thread_, serve_echo);
    head_port_ = start_server(head_listener_, head_thread_, serve_head);
    forward_port_ = start_service(false, echo_port_);
    head_forward_port_ = start_service(false, head_port_);
    socks_port_ = start_service(true);

    end_ = Clock::now() + duration_;
    using Work = void (Soak::*)(Lane&, std::mt19937_64&);
    const std::vector<std::pair<std::string, Work>> kinds = {
        {"terminal", &Soak::terminal_round}, {"echo", &Soak::echo_round},       {"echo", &Soak::echo_round},
        {"generator", &Soak::generator_round}, {"sftp", &Soak::sftp_round},     {"sftp-burst", &Soak::sftp_burst_round},
        {"forward", &Soak::forward_round},   {"socks5", &Soak::socks_round},    {"forward", &Soak::forward_round},
    };
    lanes_.reserve(kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      lanes_.push_back(std::make_unique<Lane>());
      lanes_.back()->name = kinds[i].first + "#" + std::to_string(i);
      lanes_.back()->step();
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      threads.emplace_back([this, i, work = kinds[i].second] {
        Lane& lane = *lanes_[i];
        std::mt19937_64 rng(seed_ * 1000003 + i);
        while (Clock::now() < end_ && !stopping_) {
          lane.busy = true;
          try {
            (this->*work)(lane, rng);
          } catch (const std::exception& e) {
            fail(lane, std::string("threw: ") + e.what());
          }
          lane.busy = false;
          ++lane.rounds;
          lane.step();
        }
      });
    }
    watch();
    for (auto& t : threads) t.join();
    stop_services();
    if (!connection_->is_open()) failures_.push_back("the connection ended");
    std::uint64_t total = 0;
    for (auto& lane : lanes_) {
      total += lane->bytes;
      std::printf("[soak] %s\n", lane->describe().c_str());
    }
    std::printf("[soak] seed %llu: %llu bytes checked, %d destination openings and %d sftp starts timed out\n",
                static_cast<unsigned long long>(seed_), static_cast<unsigned long long>(total), open_timeouts_.load(),
                sftp_start_timeouts_.load());
    if (open_timeouts_ > kOpeningTimeoutsAllowed)
      fail_run(std::to_string(open_timeouts_.load()) + " destination openings timed out, more than the " +
               std::to_string(kOpeningTimeoutsAllowed) + " a run may excuse");
    std::lock_guard lock(mutex_);
    return failures_;
  }

  ~Soak() {
    stopping_ = true;
    drivers_.clear();
    connection_.reset();
    for (int listener : {echo_listener_, head_listener_})
      if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
    if (echo_thread_.joinable()) echo_thread_.join();
    if (head_thread_.joinable()) head_thread_.join();
    for (int listener : {echo_listener_, head_listener_})
      if (listener >= 0) ::close(listener);
  }

 private:
  // A stall ends the process: nothing can be cleaned up below a channel that no longer moves.
  void watch() {
    const auto stall = std::chrono::seconds(env_number("TARNWICK_SOAK_STALL_SECONDS", 120));
    for (;;) {
      bool running = false;
      for (auto& lane : lanes_) running = running || lane->busy || Clock::now() < end_;
      if (!running) return;
      std::this_thread::sleep_for(200ms);
      const auto now = Clock::now().time_since_epoch().count();
      for (auto& lane : lanes_) {
        if (!lane->busy) continue;
        if (now - lane->last_progress_ns.load() > std::chrono::nanoseconds(stall).count()) {
          std::fprintf(stderr, "[soak] STALL with seed %llu (TARNWICK_SOAK_SEED=%llu): %s made no progress for %llds\n",
                       static_cast<unsigned long long>(seed_), static_cast<unsigned long long>(seed_),
                       lane->describe().c_str(), static_cast<long long>(stall.count()));
          for (auto& other : lanes_) std::fprintf(stderr, "[soak]   %s\n", other->describe().c_str());
          std::fflush(stderr);
          std::_Exit(3);
        }
      }
      bool all_done = true;
      for (auto& lane : lanes_) all_done = all_done && !lane->busy;
      if (all_done && Clock::now() >= end_) break;
    }
  }

  void fail(Lane& lane, const std::string& what) { fail_run(lane.describe() + ": " + what); }
  void fail_run(const std::string& what) {
    std::lock_guard lock(mutex_);
    failures_.push_back("seed " + std::to_string(seed_) + ", " + what);
    std::fprintf(stderr, "[soak] FAILURE %s\n", failures_.back().c_str());
  }

  template <class T>
  T await(asio::awaitable<T> operation) {
    return runner_.run(std::move(operation), std::chrono::seconds(600));
  }
  void await(asio::awaitable<void> operation) { runner_.run(std::move(operation), std::chrono::seconds(600)); }

  template <class T>
  T on_files(asio::awaitable<T> operation) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    asio::co_spawn(files_runtime_.executor(), std::move(operation), [done](std::exception_ptr error, T value) {
      if (error) done->set_exception(error);
      else done->set_value(std::move(value));
    });
    return result.get();
  }
  void on_files(asio::awaitable<void> operation) {
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    asio::co_spawn(files_runtime_.executor(), std::move(operation), [done](std::exception_ptr error) {
      if (error) done->set_exception(error);
      else done->set_value();
    });
    result.get();
  }

  static std::size_t write_size(std::mt19937_64& rng) {
    switch (rng() % 6) {
      case 0: return 1 + rng() % 8;
      case 1: return 1 + rng() % 512;
      case 2: return 1 + rng() % 4096;
      case 3: return 1 + rng() % 40000;
      case 4: return 32768;
      default: return 1 + rng() % 300000;
    }
  }
  static void maybe_pause(std::mt19937_64& rng, int percent = 10) {
    if (static_cast<int>(rng() % 100) >= percent) return;
    std::this_thread::sleep_for(rng() % 20 == 0 ? std::chrono::microseconds(20000 + rng() % 80000)
                                                : std::chrono::microseconds(rng() % 3000));
  }
  static std::size_t stream_length(std::mt19937_64& rng) {
    switch (rng() % 5) {
      case 0: return rng() % 64;
      case 1: return rng() % 70000;
      case 2: return rng() % (1u << 20);
      default: return rng() % (6u << 20);
    }
  }

  // ---- channels ----

  std::shared_ptr<ssh::SshChannel> open_exec(const std::string& command, bool pty = false) {
    ssh::SessionChannelRequest request;
    request.start = ssh::SessionChannelRequest::Start::Exec;
    request.command = command;
    if (pty) request.pty = ssh::PtyRequest{};
    return await(connection_->open_session(request));
  }

  // A read hold on some channels, as a terminal session sets one: their reader is woken at most
  // once per hold while data keeps coming. Drawn from a value the round has drawn already, so that
  // a seed's schedule stays what it was.
  static void hold_reads(ssh::SshChannel& channel, std::uint64_t drawn) {
    static constexpr std::chrono::milliseconds kHolds[] = {0ms, 0ms, 2ms, 7ms};
    channel.set_read_hold(kHolds[drawn % std::size(kHolds)]);
  }

  // Reads a channel to its final event, checking each stream against its expected bytes as they
  // arrive. `expected_out` may be longer than what comes when the channel ends early.
  struct Received {
    std::size_t out = 0;
    std::size_t err = 0;
    std::vector<std::string> after;  // what followed the data: "eof", "exit N", "closed", ...
  };
  Received read_checked(Lane& lane, std::mt19937_64& rng, ssh::SshChannel& channel,
                        const std::function<std::uint8_t(std::size_t)>& out_byte,
                        const std::function<std::uint8_t(std::size_t)>& err_byte, std::size_t out_limit,
                        std::size_t err_limit, const std::function<void(std::size_t)>& on_out = {}) {
    Received r;
    bool reported = false;
    for (;;) {
      auto event = await(channel.read());
      lane.step();
      if (auto* data = std::get_if<ssh::ChannelData>(&event)) {
        if (!r.after.empty() && !reported) {
          fail(lane, "data after " + r.after.back());
          reported = true;
        }
        std::size_t& at = data->is_stderr ? r.err : r.out;
        const auto& expect = data->is_stderr ? err_byte : out_byte;
        const std::size_t limit = data->is_stderr ? err_limit : out_limit;
        for (std::size_t k = 0; k < data->bytes.size() && !reported; ++k) {
          if (at + k >= limit || data->bytes[k] != expect(at + k)) {
            fail(lane, std::string(data->is_stderr ? "stderr" : "stdout") + " differs at byte " +
                           std::to_string(at + k) + " (piece of " + std::to_string(data->bytes.size()) + " at " +
                           std::to_string(at) + ")");
            reported = true;
          }
        }
        at += data->bytes.size();
        lane.step(data->bytes.size());
        if (on_out && !data->is_stderr) on_out(r.out);
        maybe_pause(rng, 15);
        continue;
      }
      if (std::holds_alternative<ssh::ChannelEof>(event)) r.after.push_back("eof");
      else if (auto* s = std::get_if<ssh::ChannelExitStatus>(&event)) r.after.push_back("exit " + std::to_string(s->status));
      else if (auto* s = std::get_if<ssh::ChannelExitSignal>(&event)) r.after.push_back("signal " + s->signal);
      else if (std::holds_alternative<ssh::ChannelClosed>(event)) r.after.push_back("closed");
      else if (std::holds_alternative<ssh::ChannelTransportGone>(event)) r.after.push_back("gone");
      else r.after.push_back("answer");
      if (ssh::is_final_event(event)) return r;
    }
  }

  static std::string joined(const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) s += (s.empty() ? "" : ",") + p;
    return s;
  }

  // `cat` on the server: what we write comes back. Either the whole stream and an EOF (every byte
  // back, then the end and exit 0), or a close of ours part-way (what came back is a prefix), or
  // `head` ending the command part-way while we still write (its bytes back, then the end; writes
  // after the end may fail as closed).
  void echo_round(Lane& lane, std::mt19937_64& rng) {
    const std::uint64_t tag = rng();
    const std::size_t total = stream_length(rng);
    enum class End { Eof, OurClose, ServerExits } end = End::Eof;
    if (rng() % 5 == 0) end = End::OurClose;
    else if (rng() % 4 == 0) end = End::ServerExits;
    const std::size_t cut = total ? rng() % total : 0;
    const std::size_t expected = end == End::ServerExits ? cut : total;
    lane.set_doing("echo of " + std::to_string(total) +
                   (end == End::OurClose      ? " closed at " + std::to_string(cut)
                    : end == End::ServerExits ? " server ends at " + std::to_string(cut)
                                              : ""));
    auto channel = open_exec(end == End::ServerExits ? "head -c " + std::to_string(cut) : "cat");
    hold_reads(*channel, tag);
    std::mt19937_64 wrng(rng());
    std::thread writer([&] {
      try {
        for (std::size_t at = 0; at < total;) {
          std::size_t n = std::min(total - at, write_size(wrng));
          if (end == End::OurClose && at + n > cut) break;
          Bytes piece = stream_bytes(tag, at, n);
          await(channel->write(piece));
          at += n;
          maybe_pause(wrng);
        }
        if (end == End::OurClose) channel->close();
        else channel->send_eof();
      } catch (const std::exception& e) {
        if (end != End::ServerExits) fail(lane, std::string("echo write: ") + e.what());
        if (end == End::OurClose) channel->close();
      }
    });
    auto expect = [tag](std::size_t i) { return stream_byte(tag, i); };
    auto r = read_checked(lane, rng, *channel, expect, expect, expected, 0);
    writer.join();
    if (end == End::OurClose) {
      if (r.after.empty() || r.after.back() != "closed") fail(lane, "closed echo ended with " + joined(r.after));
      return;
    }
    if (r.out != expected) fail(lane, "echo returned " + std::to_string(r.out) + " of " + std::to_string(expected));
    if (r.after != std::vector<std::string>{"eof", "exit 0", "closed"})
      fail(lane, "echo ended with " + joined(r.after));
  }

  // The server writes numbered lines to stdout and stderr in random pieces with pauses.
  void generator_round(Lane& lane, std::mt19937_64& rng) {
    const std::size_t total = stream_length(rng);
    const std::size_t etotal = rng() % 3 == 0 ? rng() % 200000 : 0;
    const std::uint64_t gseed = rng() % 1000000;
    lane.set_doing("generator of " + std::to_string(total) + "+" + std::to_string(etotal));
    const std::string out = numbered(total);
    const std::string err = numbered(etotal);
    auto channel = open_exec("python3 -c " + shell_quote(kGenerator) + " " + std::to_string(gseed) + " " +
                             std::to_string(total) + " " + std::to_string(etotal));
    hold_reads(*channel, gseed);
    const bool close_early = rng() % 6 == 0;
    const std::size_t close_at = total ? rng() % total : 0;
    auto r = read_checked(
        lane, rng, *channel, [&](std::size_t i) { return static_cast<std::uint8_t>(out[i]); },
        [&](std::size_t i) { return static_cast<std::uint8_t>(err[i]); }, total, etotal,
        [&](std::size_t received) {
          if (close_early && received >= close_at) channel->close();
        });
    if (close_early && close_at < total) {
      if (r.after.empty() || r.after.back() != "closed") fail(lane, "closed generator ended with " + joined(r.after));
      return;
    }
    if (r.out != total || r.err != etotal)
      fail(lane, "generator gave " + std::to_string(r.out) + "+" + std::to_string(r.err) + " of " +
                     std::to_string(total) + "+" + std::to_string(etotal));
    if (r.after.back() != "closed" || std::find(r.after.begin(), r.after.end(), "exit 0") == r.after.end() ||
        r.after.front() != "eof")
      fail(lane, "generator ended with " + joined(r.after));
  }

  // A pty in raw mode running cat: typed bytes come back as they were, while the window changes.
  void terminal_round(Lane& lane, std::mt19937_64& rng) {
    const std::uint64_t tag = rng();
    const std::size_t total = rng() % 3 == 0 ? rng() % 2000 : rng() % (1u << 20);
    lane.set_doing("terminal of " + std::to_string(total));
    auto channel = open_exec("stty raw -echo -iexten; printf R; exec cat", true);
    hold_reads(*channel, tag);
    // Nothing is typed before the terminal is raw.
    for (;;) {
      auto event = await(channel->read());
      auto* data = std::get_if<ssh::ChannelData>(&event);
      if (data && !data->bytes.empty()) {
        if (data->bytes != Bytes{'R'}) fail(lane, "terminal began with " + std::string(data->bytes.begin(), data->bytes.end()));
        break;
      }
      if (ssh::is_final_event(event)) {
        fail(lane, "terminal ended before it was ready");
        return;
      }
    }
    std::mt19937_64 wrng(rng());
    std::thread writer([&] {
      try {
        for (std::size_t at = 0; at < total;) {
          std::size_t n = std::min(total - at, wrng() % 2 ? 1 + wrng() % 16 : write_size(wrng));
          Bytes piece = stream_bytes(tag, at, n, true);
          await(channel->write(piece));
          at += n;
          if (wrng() % 50 == 0) channel->window_change(40 + wrng() % 200, 10 + wrng() % 80);
          maybe_pause(wrng, 20);
        }
      } catch (const std::exception& e) {
        fail(lane, std::string("terminal write: ") + e.what());
      }
    });
    auto expect = [tag](std::size_t i) { return static_cast<std::uint8_t>(0x20 + stream_byte(tag, i) % 95); };
    std::size_t got = 0;
    bool reported = false;
    while (got < total) {
      auto event = await(channel->read());
      if (auto* data = std::get_if<ssh::ChannelData>(&event)) {
        for (std::size_t k = 0; k < data->bytes.size() && !reported; ++k)
          if (got + k >= total || data->bytes[k] != expect(got + k)) {
            fail(lane, "terminal differs at byte " + std::to_string(got + k));
            reported = true;
          }
        got += data->bytes.size();
        lane.step(data->bytes.size());
        maybe_pause(rng, 10);
      } else if (ssh::is_final_event(event)) {
        fail(lane, "terminal ended after " + std::to_string(got) + " of " + std::to_string(total));
        break;
      }
    }
    writer.join();
    channel->close();
  }

  // ---- SFTP ----

  std::shared_ptr<transfer::SftpDriver> sftp_driver(std::mt19937_64& rng, std::size_t slot) {
    std::lock_guard lock(mutex_);
    if (drivers_.size() <= slot) drivers_.resize(slot + 1);
    // Now and then a new SFTP channel, the old one dropped.
    if (!drivers_[slot] || rng() % 4 == 0) drivers_[slot].reset();
    return drivers_[slot];
  }

  // A new SFTP session in `slot`, or none when its start ran past its limit. Each step of the start
  // (the channel's opening, the subsystem request, the server's VERSION, its limits) is one round
  // trip, and on this connection a round trip queues behind every byte the other lanes have in
  // flight: under a sanitizer on a loaded machine the link carries 0.1-1 MB/s, and a few MB ahead
  // of a request make it wait longer than the limit. That is counted and shown. A connection that
  // no longer answers is a fault: a channel is then opened with the run's own limit.
  std::shared_ptr<transfer::SftpDriver> start_sftp(Lane& lane, std::mt19937_64& rng, std::size_t slot) {
    lane.set_doing("sftp start");
    const auto began = Clock::now();
    std::shared_ptr<transfer::SftpDriver> driver;
    try {
      driver = on_files(transfer::SftpDriver::from_ssh_handle(files_runtime_, connection_));
    } catch (const core::Error& e) {
      if (e.outermost() != transfer::kSftpStartTimedOut) throw;
      ++sftp_start_timeouts_;
      std::printf("[soak] note: %s: %s after %.1f s\n", lane.describe().c_str(), e.outermost().c_str(),
                  std::chrono::duration<double>(Clock::now() - began).count());
      lane.set_doing("a channel opened after an sftp start timed out");
      auto channel = open_exec("true");
      auto none = [](std::size_t) { return std::uint8_t{0}; };
      auto r = read_checked(lane, rng, *channel, none, none, 0, 0);
      if (std::find(r.after.begin(), r.after.end(), "exit 0") == r.after.end())
        fail(lane, "a channel opened after an sftp start timed out ended with " + joined(r.after));
      return nullptr;
    }
    std::lock_guard lock(mutex_);
    drivers_[slot] = driver;
    return driver;
  }

  void sftp_round(Lane& lane, std::mt19937_64& rng) {
    auto driver = sftp_driver(rng, 0);
    if (!driver && !(driver = start_sftp(lane, rng, 0))) return;
    const std::uint64_t tag = rng();
    const std::size_t size = rng() % 4 == 0 ? rng() % 70000 : rng() % (8u << 20);
    lane.set_doing("sftp round trip of " + std::to_string(size));
    const fs::path up = local_dir_.path() / ("up-" + std::to_string(tag));
    const fs::path down = local_dir_.path() / ("down-" + std::to_string(tag));
    {
      Bytes content = stream_bytes(tag, 0, size);
      std::ofstream(up, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
    }
    const std::string remote = fixtures::test_user().home.string() + "/soak-" + std::to_string(tag);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    on_files(driver->upload(up.string(), remote, cancel, "up", {}));
    lane.step(size);
    on_files(driver->download(remote, down.string(), cancel, "down", {}));
    std::ifstream in(down, std::ios::binary);
    Bytes back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Bytes content = stream_bytes(tag, 0, size);
    if (back != content) {
      auto differs = std::mismatch(back.begin(), back.end(), content.begin(), content.end());
      fail(lane, "sftp round trip of " + std::to_string(size) + " came back as " + std::to_string(back.size()) +
                     " bytes, first difference at " + std::to_string(differs.first - back.begin()));
    }
    lane.step(size);
    on_files(driver->remove(remote, false));
    fs::remove(up);
    fs::remove(down);
  }

  // Many small uploads started at once on one SFTP session, as the file pane starts them.
  void sftp_burst_round(Lane& lane, std::mt19937_64& rng) {
    auto driver = sftp_driver(rng, 1);
    if (!driver && !(driver = start_sftp(lane, rng, 1))) return;
    const std::size_t count = 1 + rng() % 60;
    const std::uint64_t tag = rng();
    lane.set_doing("sftp burst of " + std::to_string(count));
    std::vector<std::pair<fs::path, std::string>> files;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t size = rng() % 9000;
      fs::path local = local_dir_.path() / ("burst-" + std::to_string(tag) + "-" + std::to_string(i));
      Bytes content = stream_bytes(tag + i, 0, size);
      std::ofstream(local, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
      files.emplace_back(local, fixtures::test_user().home.string() + "/soak-" + std::to_string(tag) + "-" +
                                    std::to_string(i));
    }
    std::vector<std::future<void>> running;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    for (const auto& [local, remote] : files) {
      auto done = std::make_shared<std::promise<void>>();
      running.push_back(done->get_future());
      asio::co_spawn(files_runtime_.executor(), driver->upload(local.string(), remote, cancel, "burst", {}),
                     [done](std::exception_ptr e) {
                       if (e) done->set_exception(e);
                       else done->set_value();
                     });
    }
    for (auto& r : running) {
      r.get();
      lane.step();
    }
    for (std::size_t i = 0; i < count; ++i) {
      const auto& [local, remote] = files[i];
      std::ifstream in(fs::path(remote), std::ios::binary);  // the server is this machine
      Bytes back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::ifstream original(local, std::ios::binary);
      Bytes sent((std::istreambuf_iterator<char>(original)), std::istreambuf_iterator<char>());
      if (back != sent) fail(lane, "burst file " + std::to_string(i) + " arrived as " + std::to_string(back.size()) +
                                       " bytes of " + std::to_string(sent.size()));
      lane.step(sent.size());
      fs::remove(remote);
      fs::remove(local);
    }
  }

  // ---- forward and SOCKS5 ----

  // A service of our own on a loopback port: `serve` runs for each connection on a detached thread
  // of its own, so a long run keeps no finished threads; it closes the socket.
  std::uint16_t start_server(int& listener, std::thread& acceptor, void (*serve)(int)) {
    std::uint16_t port = 0;
    listener = fixtures::listen_on_loopback(64, port);
    acceptor = std::thread([fd = listener, serve] {
      for (;;) {
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        std::thread(serve, client).detach();
      }
    });
    return port;
  }

  // Echoes everything until the client's end.
  static void serve_echo(int client) {
    std::uint8_t buffer[16384];
    for (;;) {
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0 || !fixtures::send_whole(client, buffer, static_cast<std::size_t>(n))) break;
    }
    ::close(client);
  }

  // Reads a length K (8 bytes, big-endian), echoes the next K bytes and then closes while the
  // client may still be writing: the channel's far end goes away mid-stream.
  static void serve_head(int client) {
    std::uint8_t header[8];
    std::uint64_t left = 0;
    if (recv_exact(client, header, sizeof header)) {
      for (std::uint8_t b : header) left = left << 8 | b;
      std::uint8_t buffer[16384];
      while (left > 0) {
        ssize_t n = ::read(client, buffer, std::min<std::uint64_t>(left, sizeof buffer));
        if (n <= 0 || !fixtures::send_whole(client, buffer, static_cast<std::size_t>(n))) break;
        left -= static_cast<std::uint64_t>(n);
      }
    }
    // The end after the last byte, then the close (a reset if the client still sends). A reset
    // drops what this side has not yet sent, so the close waits for the bytes to be taken (by
    // sshd, which reads them only as its channel's window allows).
    ::shutdown(client, SHUT_WR);
    for (int waited = 0; waited < 60000; ++waited) {
      int unsent = 0;
      if (::ioctl(client, SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
      std::this_thread::sleep_for(1ms);
    }
    ::close(client);
  }

  std::uint16_t start_service(bool socks, std::uint16_t destination = 0) {
    auto strand = asio::make_strand(runner_.executor());
    asio::ip::tcp::acceptor listener(strand, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = listener.local_endpoint().port();
    using Made = std::pair<std::shared_ptr<session_tools::ToolTask>, session::ConnectionRunner>;
    auto make = [socks, port, destination]() -> Made {
      if (socks) {
        auto t = std::make_shared<session_tools::SocksTask>("soak-socks", "soak", port);
        return {t, session::socks5_runner(t)};
      }
      auto t = std::make_shared<session_tools::ForwardTask>("soak-forward", "soak", port, "127.0.0.1", destination);
      return {t, session::forward_runner(t)};
    };
    // The loop's task is shared by every connection, and its last error is whichever opening
    // ended last. Each connection runs with a task of its own, the same but for that, kept where
    // its round finds it: the outcome of its own opening, recorded before its socket closes.
    auto task = make().first;
    session::ConnectionRunner runner = [this, port, make](asio::ip::tcp::socket socket,
                                                          std::shared_ptr<ssh::SshConnection> connection,
                                                          std::shared_ptr<session::ToolConnection> record) {
      auto [own, run] = make();
      std::error_code ec;
      const auto peer = socket.remote_endpoint(ec);
      if (!ec) {
        std::lock_guard lock(mutex_);
        openings_[{port, peer.port()}] = own;
      }
      return run(std::move(socket), std::move(connection), std::move(record));
    };
    session::ServiceLoop loop{std::move(listener), connection_, removed_, task, [] {}, std::move(runner)};
    session::launch_service_loop(strand, std::move(loop));
    tasks_.push_back(task);
    return port;
  }

  // The task of the connection from `client` to the service on `service`, taken out of the table
  // (none when the service never ran it).
  std::shared_ptr<session_tools::ToolTask> take_opening(std::uint16_t service, std::uint16_t client) {
    std::lock_guard lock(mutex_);
    auto found = openings_.find({service, client});
    if (found == openings_.end()) return nullptr;
    auto task = std::move(found->second);
    openings_.erase(found);
    return task;
  }

  void stop_services() {
    for (auto& task : tasks_) task->shutdown().fire();
    for (auto& task : tasks_) task->closed().wait_blocking();
    tasks_.clear();
  }

  static int connect_local(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot connect to the local service");
    }
    return fd;
  }
  static std::uint16_t local_port(int fd) {
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return 0;
    return ntohs(addr.sin_port);
  }
  static bool recv_exact(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::recv(fd, data, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Through the local listener to the echo service: the whole stream then our EOF (all of it comes
  // back, then the end), or an abrupt close of ours part-way; or to the service that ends after K
  // bytes while we still write (K bytes back, then the end).
  void carry_round(Lane& lane, std::mt19937_64& rng, bool socks) {
    const std::uint64_t tag = rng();
    const std::size_t total = stream_length(rng);
    const bool close_early = rng() % 5 == 0;
    const bool server_ends = !close_early && rng() % 4 == 0;
    const std::size_t cut = total ? rng() % total : 0;
    const std::size_t expected = server_ends ? cut : total;
    const std::uint16_t destination = server_ends ? head_port_ : echo_port_;
    lane.set_doing(std::string(socks ? "socks5" : "forward") + " of " + std::to_string(total) +
                   (close_early ? " closed at " + std::to_string(cut) : "") +
                   (server_ends ? " server ends at " + std::to_string(cut) : ""));
    const std::uint16_t service = socks ? socks_port_ : server_ends ? head_forward_port_ : forward_port_;
    int fd = connect_local(service);
    const std::uint16_t client = local_port(fd);
    if (rng() % 2) {
      int size = 4096 + static_cast<int>(rng() % 65536);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (socks) {
      const std::uint8_t request[] = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1,
                                      static_cast<std::uint8_t>(destination >> 8),
                                      static_cast<std::uint8_t>(destination & 0xff)};
      std::uint8_t answer[12] = {};
      const bool answered = fixtures::send_whole(fd, request, sizeof request) && recv_exact(fd, answer, sizeof answer);
      if (!answered || answer[0] != 5 || answer[1] != 0 || answer[3] != 0) {
        // The task's error is set before the answer goes out, so it is there once the answer is.
        const bool timed_out = opening_timed_out(lane, service, client);
        const auto unreachable = static_cast<std::uint8_t>(session::SocksReply::HostUnreachable);
        if (!timed_out || !answered || answer[3] != unreachable)
          fail(lane, answered ? "socks5 connect was refused with reply " + std::to_string(answer[3])
                              : std::string("socks5 connect got no whole answer"));
        ::close(fd);
        return;
      }
    }
    if (server_ends) {
      std::uint8_t header[8];
      for (int i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(cut) >> (56 - 8 * i));
      fixtures::send_whole(fd, header, sizeof header);
    }
    std::mt19937_64 wrng(rng());
    // Where the local service stopped taking bytes, if it did before the service that ends did.
    std::optional<std::size_t> refused_at;
    std::thread writer([&] {
      for (std::size_t at = 0; at < total;) {
        std::size_t n = std::min(total - at, write_size(wrng));
        if (close_early && at + n > cut) break;
        Bytes piece = stream_bytes(tag, at, n);
        if (!fixtures::send_whole(fd, piece.data(), piece.size())) {
          if (!server_ends) refused_at = at;
          return;
        }
        at += n;
        maybe_pause(wrng);
      }
      ::shutdown(fd, close_early ? SHUT_RDWR : SHUT_WR);
    });
    std::size_t got = 0;
    bool reported = false;
    std::string ending = "the end";
    std::vector<std::uint8_t> buffer(1 + rng() % 100000);
    for (;;) {
      ssize_t n = ::recv(fd, buffer.data(), 1 + rng() % buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ending = std::string("an error (") + std::strerror(errno) + ")";
      if (n <= 0) break;
      for (ssize_t k = 0; k < n && !reported; ++k)
        if (got + k >= expected || buffer[k] != stream_byte(tag, got + k)) {
          fail(lane, "differs at byte " + std::to_string(got + k) + " (piece of " + std::to_string(n) + ")");
          reported = true;
        }
      got += static_cast<std::size_t>(n);
      lane.step(static_cast<std::size_t>(n));
      maybe_pause(rng, 10);
    }
    if (server_ends) ::shutdown(fd, SHUT_RDWR);  // a writer still blocked on a full socket
    writer.join();
    // Taken while the socket is still ours: once it is closed its port may serve another round.
    const bool timed_out = opening_timed_out(lane, service, client);
    ::close(fd);
    // A destination not opened in time closes the local connection with whatever the client had
    // written into its socket unread: nothing came back, and the connection's own task says why.
    const bool not_opened = got == 0 && timed_out;
    if (refused_at && !not_opened)
      fail(lane, "the local service stopped taking bytes at " + std::to_string(*refused_at) + ", with " +
                     std::to_string(got) + " back before " + ending);
    else if (!refused_at && !close_early && got != expected && !not_opened)
      fail(lane, "got " + std::to_string(got) + " of " + std::to_string(expected) + " back before " + ending);
  }

  // A destination the server took longer than the service's limit to open (8 s: the test options
  // that hold back packets and a loaded machine can get there) is refused by the service; no byte
  // was carried, so it is counted and shown, not a fault of the channels (up to
  // kOpeningTimeoutsAllowed a run). Only the connection's own task can say so: the service's
  // shared one holds whichever opening ended last, which may be another round's.
  // Called once the service has closed the connection or answered it, which it does only after
  // recording the opening's outcome.
  bool opening_timed_out(Lane& lane, std::uint16_t service, std::uint16_t client) {
    const auto task = take_opening(service, client);
    const auto error = task ? task->last_error() : std::nullopt;
    if (!error || error->find("timed out") == std::string::npos) return false;
    ++open_timeouts_;
    std::printf("[soak] note: %s: %s\n", lane.describe().c_str(), error->c_str());
    return true;
  }

  void forward_round(Lane& lane, std::mt19937_64& rng) { carry_round(lane, rng, false); }
  void socks_round(Lane& lane, std::mt19937_64& rng) { carry_round(lane, rng, true); }

  std::uint64_t seed_;
  std::chrono::seconds duration_;
  fixtures::TempHome home_;
  fixtures::TempDir local_dir_{"tarnwick-soak-"};
  fixtures::KeyPair key_;
  std::unique_ptr<fixtures::SshdServer> server_;
  std::unique_ptr<fixtures::ChaosProxy> proxy_;
  std::shared_ptr<storage::HostStore> store_;
  // The SFTP sessions' runtime outlives the runner, whose end waits for the connections' threads:
  // the last events they deliver to the sessions land on a runtime that still exists.
  core::Runtime files_runtime_{2, 2};
  fixtures::CoroRunner runner_;
  std::shared_ptr<ssh::SshConnection> connection_;
  std::vector<std::shared_ptr<transfer::SftpDriver>> drivers_;
  session::Latch removed_;
  std::vector<std::shared_ptr<session_tools::ToolTask>> tasks_;
  // Each accepted connection's own task, by service port and client port, until its round takes it.
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::shared_ptr<session_tools::ToolTask>> openings_;
  int echo_listener_ = -1, head_listener_ = -1;
  std::thread echo_thread_, head_thread_;
  std::uint16_t echo_port_ = 0, head_port_ = 0, forward_port_ = 0, head_forward_port_ = 0, socks_port_ = 0;
  Clock::time_point end_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_timeouts_{0};
  std::atomic<int> sftp_start_timeouts_{0};
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::mutex mutex_;  // guards the SFTP drivers, the openings and the failures
  std::vector<std::string> failures_;
};

void soak(std::uint64_t seed, std::chrono::seconds duration) {
  Soak run(seed, duration);
  for (const auto& failure : run.run()) ADD_FAILURE() << failure;
}

TEST(ChannelSoak, random_schedule) {
  const std::uint64_t seed = env_number("TARNWICK_SOAK_SEED", std::random_device{}());
  soak(seed, std::chrono::seconds(env_number("TARNWICK_SOAK_SECONDS", 60)));
}

// Seeds that found faults, each for a short run of its own schedule (the threads' timing still
// varies from run to run): 1 and 2, a relay that dropped what the destination sent before it went
// away while the client still wrote; 3 and 4, a forward's socket closed with bytes still queued for
// a slow client, which the reset threw away.
TEST(ChannelSoak, seed_1_destination_ends_while_the_client_writes) { soak(1, std::chrono::seconds(15)); }
TEST(ChannelSoak, seed_4_slow_client_behind_a_closing_forward) { soak(4, std::chrono::seconds(15)); }

}  // namespace
