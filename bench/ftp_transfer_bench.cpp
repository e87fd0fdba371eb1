// FTP and FTPS transfer throughput against curl, side by side in one run against the same vsftpd
// (the test fixture's, on 127.0.0.1): one download and one upload of a 1 GiB file, over plain FTP
// and over explicit TLS. Our side includes what curl does not do: the staged name, the size check,
// the rename, and for downloads the fsync before the rename. Both sides are timed alike: each of
// our runs connects and logs in inside the clock, as each curl process does. The two sides take
// turns; each row is the median of the runs, with their spread in the note.
//   TARNWICK_FTP_BENCH_MIB  file size in MiB (default 1024), for quick runs
//   TARNWICK_FTP_BENCH_RUNS runs per side and figure (default and least 5)
//   TARNWICK_FTP_BENCH_ONLY "ftp" or "ftps": one of the two modes (default both)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench_files.h"
#include "bench_report.h"
#include "core/error.h"
#include "fixtures/ftp_fixture.h"
#include "transfer/ftp_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// Each side starts with no dirty pages left by the one before, which would otherwise be written
// back during its run.
double seconds_of(const std::function<void()>& f) {
  ::sync();
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void fsync_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("fsync " + p.string() + " failed");
  ::close(fd);
}

void curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-sS", "--fail"};
  argv.insert(argv.end(), args.begin(), args.end());
  fixtures::run_checked(argv);
}

}  // namespace

int main() {
  const std::size_t mib = env_number("TARNWICK_FTP_BENCH_MIB", 1024);
  const std::size_t runs = std::max<std::size_t>(5, env_number("TARNWICK_FTP_BENCH_RUNS", 5));
  const double size_mib = static_cast<double>(mib);
  fixtures::TempDir local("tarnwick-ftpbench-");
  const fs::path source = local.path() / "source.bin";
  bench::write_random(source, mib << 20, 11);

  const char* only_env = std::getenv("TARNWICK_FTP_BENCH_ONLY");
  const std::string only = only_env ? only_env : "";
  for (auto mode : {fixtures::FtpMode::Plain, fixtures::FtpMode::Explicit}) {
    const bool tls = mode == fixtures::FtpMode::Explicit;
    if (!only.empty() && only != (tls ? "ftps" : "ftp")) continue;
    const std::string label = tls ? "ftps explicit" : "ftp";
    fixtures::Vsftpd server(mode);
    fs::copy_file(source, server.local_dir() / "big.bin");
    const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/pub/";
    std::vector<std::string> curl_tls;
    if (tls) curl_tls = {"--ssl-reqd", "--cacert", fixtures::test_ca().ca_pem().string()};

    transfer::FtpConnectOptions o;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.username = server.user();
    o.password = server.password();
    o.security = tls ? transfer::FtpSecurity::ExplicitTls : transfer::FtpSecurity::Plain;
    o.tls = transfer::FtpsConnector::from_pem(fixtures::test_ca().ca_text());
    std::atomic<bool> cancel{false};
    auto ours = [&](const std::function<void(transfer::FtpClient&)>& work) {
      return seconds_of([&] {
        auto client = transfer::FtpClient::connect(o);
        work(*client);
      });
    };

    std::vector<double> ours_down, curl_down, curl_durable, ours_up, curl_up;
    const std::string load_down = bench::load_average();
    for (std::size_t r = 0; r < runs; ++r) {
      const fs::path got = local.path() / "got.bin";
      ours_down.push_back(ours([&](transfer::FtpClient& c) { c.download("/pub/big.bin", got.string(), cancel, {}); }));
      fs::remove(got);
      double curl_only = 0;
      curl_durable.push_back(seconds_of([&] {
        auto start = Clock::now();
        auto args = curl_tls;
        args.insert(args.end(), {"-o", got.string(), url + "big.bin"});
        curl(args);
        curl_only = std::chrono::duration<double>(Clock::now() - start).count();
        fsync_file(got);
      }));
      curl_down.push_back(curl_only);
      fs::remove(got);
    }
    const std::string load_up = bench::load_average();
    for (std::size_t r = 0; r < runs; ++r) {
      ours_up.push_back(ours([&](transfer::FtpClient& c) { c.upload(source.string(), "/pub/ours.bin", cancel, {}); }));
      curl_up.push_back(seconds_of([&] {
        auto args = curl_tls;
        args.insert(args.end(), {"-T", source.string(), url + "curl.bin"});
        curl(args);
      }));
      fs::remove(server.local_dir() / "ours.bin");
      fs::remove(server.local_dir() / "curl.bin");
    }
    auto note = [&](const std::vector<double>& a, const std::vector<double>& b, const std::string& what) {
      return what + "; " + std::to_string(mib) + " MiB, vsftpd on loopback, connect and login timed on both sides; ours " +
             bench::spread(a) + " s, theirs " + bench::spread(b) + " s";
    };
    const auto at_least_curl = bench::Target::ratio_at_least(1.0);
    bench::report(label + " download", size_mib / bench::median(ours_down), "MiB/s", size_mib / bench::median(curl_down),
                  note(ours_down, curl_down, "curl (its file not yet on disk, ours synced)"), at_least_curl, load_down);
    // Our download ends with the file on stable storage; curl's ends in the page cache. This row
    // charges curl the same fsync, so it shows the transfer itself once the disk is out of it.
    bench::report(label + " download, both durable", size_mib / bench::median(ours_down), "MiB/s",
                  size_mib / bench::median(curl_durable), note(ours_down, curl_durable, "curl, then fsync of its file"),
                  at_least_curl, load_down);
    bench::report(label + " upload", size_mib / bench::median(ours_up), "MiB/s", size_mib / bench::median(curl_up),
                  note(ours_up, curl_up, "curl -T"), at_least_curl, load_up);
  }
  return 0;
}
