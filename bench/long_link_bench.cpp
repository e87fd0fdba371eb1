// Work over a long link, against OpenSSH's clients on the same work: every connection (ours and
// OpenSSH's) goes through tests/fixtures/latency_proxy.h, which holds each chunk D ms in each direction, to
// the test fixture's sshd on 127.0.0.1. For each D (10 and 50 ms; TARNWICK_LONG_LINK_DELAYS_MS,
// e.g. "10,50"), interleaved runs (TARNWICK_LONG_LINK_RUNS, at least 5) of:
//   - connect and run `true`, direct and through 2 jump hosts (each hop behind a proxy of its own),
//     against `ssh host true` and `ssh -J j1,j2 host true`;
//   - SFTP download and upload of one file (TARNWICK_LONG_LINK_MIB, 64 MiB) against `sftp -b`;
//   - the same upload as the first on a new connection, each run connecting anew;
//   - small uploads replacing existing files (TARNWICK_LONG_LINK_SMALL_FILES of 4 KiB, 20) one
//     after another, against a batch of puts;
//   - a listing of 10,000 entries against sftp's `ls`;
//   - a terminal `cat` of a text file (TARNWICK_LONG_LINK_CAT_MIB, 32 MiB) against `ssh -tt`;
//   - the keystroke round trip (TARNWICK_LONG_LINK_KEYS, 20) against one byte through `ssh -tt`.
// Our connections are opened before the clock starts, so OpenSSH's own connection set-up (a run
// of `true`, or a batch with only `pwd`, median of three) is taken off its times. Every figure is a
// time (lower is better) and the ratio is ours over OpenSSH's.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "bench_report.h"
#include "bench_shell.h"
#include "commands/dispatcher.h"
#include "core/runtime.h"
#include "fixtures/ssh_harness.h"
#include "fixtures/sshd_fixture.h"
#include "fixtures/latency_proxy.h"
#include "openssh_client.h"
#include "remote_bench_support.h"
#include "ssh/connection.h"
#include "ssh/route_connect.h"
#include "commands/startup.h"
#include "storage/hosts.h"
#include "support/dispatch_harness.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::Json;
using testing_support::DispatchHarness;

// Each entry in remote/many is an empty-named file holding its own index, so a listing of that
// directory must return exactly this many entries for a run to count.
constexpr std::size_t kListingFiles = 10000;
constexpr std::size_t kSmallFileBytes = 4096;
// Pause before each keystroke in our runs, and the same gap handed to the OpenSSH keystroke
// measure, so both sides type at one pace.
constexpr std::chrono::milliseconds kKeystrokeGap(20);

// Elapsed seconds from `start` to now on the steady clock.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Reads a whole-number setting: unset gives `fallback`, and a set value is raised to at least
// `least`. Text that atol cannot read becomes 0 and so `least`; for example
// TARNWICK_LONG_LINK_RUNS=3 still gives max(5, 3) = 5 runs.
long env_number(const char* name, long fallback, long least) {
  const char* v = std::getenv(name);
  return v ? std::max(least, std::atol(v)) : fallback;
}

// TARNWICK_LONG_LINK_ONLY: "connect", "sftp" or "terminal" runs that part alone; "first_upload"
// runs only the SFTP row of uploads on new connections.
bool wanted(const char* part) {
  // Unset or empty means every part runs; otherwise only the part whose name matches exactly.
  const char* only = std::getenv("TARNWICK_LONG_LINK_ONLY");
  if (!only || !*only || std::string(only) == part) return true;
  // "first_upload" lives inside the SFTP part, so it switches that part on; the SFTP part then
  // skips its other rows through first_upload_only().
  return std::string(only) == "first_upload" && std::string(part) == "sftp";
}

// True only for the exact value "first_upload", which hides the four reusable-connection SFTP
// rows.
bool first_upload_only() {
  const char* only = std::getenv("TARNWICK_LONG_LINK_ONLY");
  return only && std::string(only) == "first_upload";
}

std::vector<int> delays() {
  std::vector<int> out;
  const char* v = std::getenv("TARNWICK_LONG_LINK_DELAYS_MS");
  // Splits the list on commas; with nothing set the delays are 10 and 50 ms.
  std::stringstream in(v ? v : "10,50");
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
  return out;
}

// One row: our times and OpenSSH's, taken in turn.
struct Row {
  // Name, unit and description go straight to bench::report; the samples are filled later through
  // add().
  Row(std::string name_, std::string unit_, std::string what_)
      : name(std::move(name_)), unit(std::move(unit_)), what(std::move(what_)) {}
  std::string name;
  std::string unit;
  std::string what;
  std::vector<double> ours, theirs;
  // Taken when the row is built, that is just before its runs start, so each row carries the load
  // it was measured under.
  std::string load = bench::load_average();
  // Cleared by add() on any negative sample; the row still reports OpenSSH's median but gives -1
  // as ours.
  bool ok = true;
  // The ratio ours/OpenSSH that the row must not exceed; rows keep 1.0 unless changed.
  double target = 1.0;

  void report() const {
    // Medians over the successful samples only, since add() never stores a failed one.
    double o = bench::median(ours), t = bench::median(theirs);
    std::string note = what + "; ours " + bench::spread(ours) + ", OpenSSH " + bench::spread(theirs) +
                       "; ratio = ours/OpenSSH, lower is better" + (ok ? "" : "; SOME RUNS FAILED");
    bench::report(name, ok ? o : -1, unit, t, note, bench::Target::ratio_at_most(target), load);
  }
};

// OpenSSH's clients through the proxies, with the same key; host keys are not checked (every proxy
// port would need its own known_hosts line).
struct OpenSsh {
  fs::path config;
  std::uint16_t port;
  std::vector<std::uint16_t> jumps;
  fs::path dir;

  // Builds the argv for one ssh run against the target proxy's port; `tty` adds -tt so a remote
  // pseudo-terminal is forced even without a local one.
  std::vector<std::string> ssh(bool through_jumps, bool tty, const std::string& command) const {
    std::vector<std::string> argv = {"ssh", "-F", config.string(), "-p", std::to_string(port)};
    if (tty) argv.push_back("-tt");
    if (through_jumps) {
      std::string list;
      for (std::size_t i = 0; i < jumps.size(); ++i) list += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(jumps[i]);
      argv.insert(argv.end(), {"-J", list});
    }
    argv.insert(argv.end(), {"127.0.0.1", command});
    return argv;
  }

  // Writes `commands` one per line into a batch file that is overwritten on each call, then times
  // `sftp -b` over it to the target proxy.
  double sftp(const std::vector<std::string>& commands) const {
    fs::path batch = dir / "batch";
    {
      std::ofstream out(batch);
      for (const auto& c : commands) out << c << "\n";
    }
    return bench::run_seconds({"sftp", "-q", "-F", config.string(), "-b", batch.string(), "-P", std::to_string(port), "127.0.0.1"});
  }
};

// Runs `run` three times and returns the middle value, damping one slow start.
double median_of_three(const std::function<double()>& run) {
  std::vector<double> v;
  for (int i = 0; i < 3; ++i) v.push_back(run());
  return bench::median(v);
}

void add(Row& row, std::vector<double>& side, double value) {
  // Logs every sample as it comes; the side is told apart by comparing addresses with the row's
  // `ours` vector.
  std::fprintf(stderr, "%s %s %.3f\n", row.name.c_str(), &side == &row.ours ? "ours" : "openssh", value);
  // A negative value marks a failed run: it is not stored, so the median rests on the runs that
  // worked.
  if (value < 0) row.ok = false;
  else side.push_back(value);
}

}  // namespace

int main() {
  fixtures::TempHome home;
  auto key = fixtures::generate_key(home.dir("keys"), "id");
  fixtures::SshdConfig config;
  config.authorized_keys = {key.public_line};
  fixtures::SshdServer server(config);
  const auto& user = fixtures::test_user();
  auto store = fixtures::open_store(home.root());

  // Bounded below as the header says: at least 5 runs, 1 MiB, 1 small file, 1 MiB of text and 5
  // keys.
  const int runs = static_cast<int>(env_number("TARNWICK_LONG_LINK_RUNS", 5, 5));
  // MiB to bytes by a shift of 20; the default 64 gives 67108864 bytes.
  const std::size_t file_bytes = static_cast<std::size_t>(env_number("TARNWICK_LONG_LINK_MIB", 64, 1)) << 20;
  const std::size_t small_files = static_cast<std::size_t>(env_number("TARNWICK_LONG_LINK_SMALL_FILES", 20, 1));
  const std::size_t cat_bytes = static_cast<std::size_t>(env_number("TARNWICK_LONG_LINK_CAT_MIB", 32, 1)) << 20;
  const int keys = static_cast<int>(env_number("TARNWICK_LONG_LINK_KEYS", 20, 5));
  const std::string mib = std::to_string(file_bytes >> 20) + "MiB";

  // The files: in /dev/shm, so that disks do not take part.
  fs::path shm = fs::path("/dev/shm") / ("tarnwick-long-link-bench-" + std::to_string(::getpid()));
  // Every directory the runs write into is made before any delay loop starts.
  fs::create_directories(shm / "remote/many");
  fs::create_directories(shm / "remote/small-ours");
  fs::create_directories(shm / "remote/small-sftp");
  fs::create_directories(shm / "local/small");
  fs::create_directories(shm / "remote/up");
  fs::permissions(shm, fs::perms(0755));
  bench::write_random(shm / "remote/large", file_bytes, 1);
  bench::write_random(shm / "local/large", file_bytes, 2);
  // Each listing entry gets its own index as content.
  for (std::size_t i = 0; i < kListingFiles; ++i) std::ofstream(shm / "remote/many" / ("file-" + std::to_string(i))) << i;
  for (std::size_t i = 0; i < small_files; ++i) {
    std::string name = "s" + std::to_string(i);
    bench::write_random(shm / "local/small" / name, kSmallFileBytes, static_cast<unsigned>(i));
    // Both sides' target directories get the same seed arguments, so our uploads and sftp's puts
    // replace matching starting files.
    bench::write_random(shm / "remote/small-ours" / name, kSmallFileBytes, static_cast<unsigned>(i + 5000));
    bench::write_random(shm / "remote/small-sftp" / name, kSmallFileBytes, static_cast<unsigned>(i + 5000));
  }
  fs::path text = shm / "remote/text";
  bench::write_text_lines(text, cat_bytes);
  // The remote tree goes to the test user that both clients log in as.
  bench::give_to(shm / "remote", user);
  // One extra byte per 80-byte line from the pty's newline to CR LF: 32 MiB is 33554432 bytes, /
  // 80 = 419430 lines (integer division), so 33973862 bytes are expected on the channel.
  const std::size_t cat_lines = cat_bytes / 80;  // a CR more on every line of 80 bytes

  fs::path ssh_config = home.dir("openssh") / "config";
  fixtures::write_lines(ssh_config, {
                                        "Host *",
                                        "  User " + user.name,
                                        "  IdentityFile " + key.private_key.string(),
                                        "  IdentitiesOnly yes",
                                        "  IdentityAgent none",
                                        "  UserKnownHostsFile /dev/null",
                                        "  GlobalKnownHostsFile /dev/null",
                                        "  StrictHostKeyChecking no",
                                        "  LogLevel ERROR",
                                        "  BatchMode yes",
                                        "  PreferredAuthentications publickey",
                                    });

  // Each delay gets fresh proxies and its own set of rows, suffixed with _D<ms>ms.
  for (int delay_ms : delays()) {
    const std::string at = "_D" + std::to_string(delay_ms) + "ms";
    auto delay = std::chrono::milliseconds(delay_ms);
    // Three proxies in front of the one sshd; the two jump proxies lead to the same server as the
    // target.
    fixtures::LatencyProxy target(server.port(), delay), jump1(server.port(), delay), jump2(server.port(), delay);
    // Our store matches host keys per address and port, so each proxy port is trusted with the
    // server's key before any connection.
    for (auto* proxy : {&target, &jump1, &jump2})
      store->trust_host_key("127.0.0.1:" + std::to_string(proxy->port()), server.host_key().algorithm,
                            server.host_key().fingerprint);
    // Aggregate order: config file, target port, jump ports, then the directory for batch files.
    OpenSsh openssh{ssh_config, target.port(), {jump1.port(), jump2.port()}, home.root()};

    // ---- connect and run `true` ----
    if (wanted("connect")) {
      fixtures::CoroRunner runner;
      auto route = [&](bool jumps) {
        auto hop = fixtures::key_hop(target.port(), key.private_key);
        if (jumps) {
          hop.jump_hosts.push_back(fixtures::key_hop(jump1.port(), key.private_key));
          hop.jump_hosts.push_back(fixtures::key_hop(jump2.port(), key.private_key));
        }
        return hop;
      };
      auto ours = [&](bool jumps) -> double {
        try {
          auto start = Clock::now();
          // For this row the clock runs across connecting, so both sides pay their full set-up.
          auto connection = runner.run(ssh::connect_ssh_route(route(jumps), store, {}, nullptr, nullptr));
          runner.run(bench::run_true(connection));
          // Time is read before reset(), so tearing the connection down is not counted.
          double took = seconds_since(start);
          connection.reset();
          return took;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "connect failed: %s\n", e.what());
          return -1;
        }
      };
      Row direct{"long_link_connect_true_direct" + at, "s", "connect, exec true, exit status vs ssh host true"};
      Row jumped{"long_link_connect_true_2_jumps" + at, "s", "the same through 2 jump hosts vs ssh -J j1,j2 host true"};
      // One untimed run of each side first, through the jumps, before the measured runs.
      ours(true);
      bench::run_seconds(openssh.ssh(true, false, "true"));
      // Ours and OpenSSH's alternate within every iteration, so any drift in the machine's load
      // falls on both.
      for (int i = 0; i < runs; ++i) {
        add(direct, direct.ours, ours(false));
        add(direct, direct.theirs, bench::run_seconds(openssh.ssh(false, false, "true")));
        add(jumped, jumped.ours, ours(true));
        add(jumped, jumped.theirs, bench::run_seconds(openssh.ssh(true, false, "true")));
      }
      direct.report();
      jumped.report();
      // Waits up to 30 s for connection threads to end before the next part starts.
      fixtures::eventually([] { return ssh::SshConnection::live_threads() == 0; }, std::chrono::seconds(30));
    }

    // ---- SFTP ----
    if (wanted("sftp")) {
      DispatchHarness h;
      h.managed().register_app_state(commands::make_app_state(store));
      std::string conn = bench::connect_files(h, target.port(), key.private_key);
      if (conn.empty()) return 1;
      bench::OurFiles ours(h, conn);
      // OpenSSH's set-up, a batch with only `pwd`, to be taken off each sftp time.
      double setup = median_of_three([&] { return openssh.sftp({"pwd"}); });
      // Failures (negative) pass through; otherwise the set-up is subtracted with a floor of 1 ms.
      // With setup 0.4 s: 2.5 s gives 2.1 s, 0.3 s gives 0.001 s.
      auto net = [&](double t) { return t < 0 ? t : std::max(t - setup, 1e-3); };

      Row down{"long_link_sftp_download_" + mib + at, "s", "vs sftp get, its set-up subtracted"};
      Row up{"long_link_sftp_upload_" + mib + at, "s", "vs sftp put, its set-up subtracted"};
      Row small{"long_link_sftp_replace_" + std::to_string(small_files) + "x4KiB" + at, "s",
                "uploads over existing files, one after another, vs a batch of sftp puts"};
      Row listing{"long_link_sftp_list_10000" + at, "s", "list_remote_dir vs sftp ls"};
      fs::path local = shm / "local";
      fs::path remote = shm / "remote";
      std::vector<std::string> puts;
      for (std::size_t i = 0; i < small_files; ++i) {
        std::string name = "s" + std::to_string(i);
        puts.push_back("put " + (local / "small" / name).string() + " " + (remote / "small-sftp" / name).string());
      }
      // TARNWICK_LONG_LINK_WARM_MIB: an upload of that size before the measured runs (0, none, by
      // default), to tell the connection's first upload from the others.
      if (long warm = env_number("TARNWICK_LONG_LINK_WARM_MIB", 0, 0); warm > 0) {
        bench::write_random(local / "warm", static_cast<std::size_t>(warm) << 20, 3);
        std::fprintf(stderr, "warm-up upload %.3f s\n", ours.transfer("upload", local / "warm", remote / "up/warm"));
        fs::remove(local / "warm");
        fs::remove(remote / "up/warm");
      }
      // Skipped entirely when only the first-upload row is wanted.
      for (int i = 0; i < runs && !first_upload_only(); ++i) {
        double t = ours.transfer("download", local / "down", remote / "large");
        // A transfer whose copy does not match the source counts as failed.
        if (t > 0 && !bench::same_content(local / "down", remote / "large")) t = -1;
        add(down, down.ours, t);
        // Removed before sftp's get, so each side writes the file anew.
        fs::remove(local / "down");
        add(down, down.theirs, net(openssh.sftp({"get " + (remote / "large").string() + " " + (local / "down").string()})));
        fs::remove(local / "down");

        t = ours.transfer("upload", local / "large", remote / "up/ours");
        if (t > 0 && !bench::same_content(local / "large", remote / "up/ours")) t = -1;
        add(up, up.ours, t);
        add(up, up.theirs, net(openssh.sftp({"put " + (local / "large").string() + " " + (remote / "up/sftp").string()})));
        fs::remove(remote / "up/ours");
        fs::remove(remote / "up/sftp");

        auto start = Clock::now();
        bool ok = true;
        for (std::size_t f = 0; f < small_files; ++f) {
          std::string name = "s" + std::to_string(f);
          // The transfer is evaluated before `&& ok`, so every file is still uploaded after a
          // failure, keeping both sides' work the same.
          ok = ours.transfer("upload", local / "small" / name, remote / "small-ours" / name) > 0 && ok;
        }
        // One time for the whole sequence; any failed upload fails the sample.
        add(small, small.ours, ok ? seconds_since(start) : -1);
        add(small, small.theirs, net(openssh.sftp(puts)));

        std::size_t entries = 0;
        t = ours.list(remote / "many", entries);
        // A listing counts only when it returned exactly the entries that were written.
        add(listing, listing.ours, entries == kListingFiles ? t : -1);
        add(listing, listing.theirs, net(openssh.sftp({"ls " + (remote / "many").string()})));
      }
      if (!first_upload_only()) {
        down.report();
        up.report();
        small.report();
        listing.report();
      }
      // The reused connection is closed before the fresh-connection row.
      h.call("disconnect_remote_files", Json{{"connId", conn}});

      // A user who connects and drops in one file makes the connection's first upload, which the
      // rows above measure once and then hide in their median: here every run connects anew, as
      // every sftp run does.
      Row first{"long_link_sftp_first_upload_" + mib + at, "s",
                "upload on a new connection vs sftp put (a new connection too), both set-ups left out"};
      for (int i = 0; i < runs; ++i) {
        double t = -1;
        // Connecting is outside the timed span; only transfer()'s own time is recorded.
        std::string fresh = bench::connect_files(h, target.port(), key.private_key);
        if (!fresh.empty()) {
          // Points the helper at the new connection so the upload goes over it.
          ours.use(fresh);
          t = ours.transfer("upload", local / "large", remote / "up/ours");
          if (t > 0 && !bench::same_content(local / "large", remote / "up/ours")) t = -1;
          // Closed inside the run, so every iteration starts with no open file connection of ours.
          h.call("disconnect_remote_files", Json{{"connId", fresh}});
        }
        // A failed connect leaves t at -1, marking the row failed.
        add(first, first.ours, t);
        add(first, first.theirs, net(openssh.sftp({"put " + (local / "large").string() + " " + (remote / "up/sftp").string()})));
        fs::remove(remote / "up/ours");
        fs::remove(remote / "up/sftp");
      }
      first.report();
      fixtures::eventually([] { return ssh::SshConnection::live_threads() == 0; }, std::chrono::seconds(30));
    }

    // ---- the terminal ----
    if (wanted("terminal")) {
      core::Runtime runtime;
      commands::ManagedState managed;
      bench::BenchShell shell;
      commands::Dispatcher dispatcher(commands::Context{runtime, managed, shell});
      managed.register_app_state(commands::make_app_state(store));
      Json quick{{"protocol", "ssh"},     {"host", "127.0.0.1"}, {"port", target.port()},
                 {"username", user.name}, {"authType", "key"},   {"privateKeyPath", key.private_key.string()}};
      auto id = bench::call(dispatcher, "connect_ssh",
                            Json{{"quickConfig", quick}, {"cols", 200}, {"rows", 50}, {"onEvent", {{"__channel", 1}}}});
      if (!id.is_string()) return 1;
      // Gives the remote shell time to start before keys are sent.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));

      Row keystroke{"long_link_keystroke_round_trip" + at, "ms", "write_session to echo vs a byte through ssh -tt, median"};
      // This row's OpenSSH side is not set-up-subtracted, and it may be up to 5% slower than
      // OpenSSH's.
      keystroke.target = 1.05;
      for (int i = 0; i < runs; ++i) {
        // `keys` samples per run, each with the fixed gap before it; the run's median becomes one
        // sample.
        auto samples = bench::keystroke_round_trips(dispatcher, *shell.sink, id, keys,
                                                    [](int) { std::this_thread::sleep_for(kKeystrokeGap); });
        // A run counts only when every key's echo came back.
        add(keystroke, keystroke.ours, samples.size() == static_cast<std::size_t>(keys) ? bench::median(samples) : -1);
        add(keystroke, keystroke.theirs,
            bench::keystroke_round_trip_ms(openssh.ssh(false, true, "cat > /dev/null"), keys, kKeystrokeGap));
      }
      keystroke.report();

      Row cat{"long_link_terminal_cat_" + std::to_string(cat_bytes >> 20) + "MiB" + at, "s",
              "cat in a terminal session vs ssh -tt host cat, its set-up (ssh -tt host true) subtracted"};
      // Ctrl-U clears any half-typed line, then echo and the prompt are turned off so only the
      // file's bytes reach the channel.
      bench::call(dispatcher, "write_session", Json{{"sessionId", id}, {"data", bench::bytes_of("\x15stty -echo; PS1=''\n")}});
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      // Set-up of an ssh -tt session, taken off each OpenSSH cat time.
      double setup = median_of_three([&] { return bench::run_seconds(openssh.ssh(false, true, "true")); });
      for (int i = 0; i < runs; ++i) {
        // The file plus one CR per line, as computed above.
        shell.sink->expect(cat_bytes + cat_lines);
        auto start = Clock::now();
        bench::call(dispatcher, "write_session", Json{{"sessionId", id}, {"data", bench::bytes_of("cat " + text.string() + "\n")}});
        // Up to 300 s for everything to arrive; a timeout gives no end time and a failed sample.
        auto end = shell.sink->wait(std::chrono::seconds(300));
        add(cat, cat.ours, end ? std::chrono::duration<double>(*end - start).count() : -1);
        double theirs = bench::run_seconds(openssh.ssh(false, true, "cat " + text.string()));
        // The same set-up subtraction and 1 ms floor as the SFTP rows.
        add(cat, cat.theirs, theirs < 0 ? theirs : std::max(theirs - setup, 1e-3));
        // A pause between runs before the next side starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      cat.report();
      bench::call(dispatcher, "close_session", Json{{"sessionId", id}});
      // Waits up to 10 s for the session's end on the channel before the runtime stops.
      shell.sink->wait_end(std::chrono::seconds(10));
      runtime.stop();
    }
    // Runs after whichever parts ran, so no connection thread outlives this delay's proxies.
    fixtures::eventually([] { return ssh::SshConnection::live_threads() == 0; }, std::chrono::seconds(30));
  }
  std::error_code ec;
  // Errors are caught in `ec` and ignored, so cleanup never changes the exit status.
  fs::remove_all(shm, ec);
  return 0;
}
