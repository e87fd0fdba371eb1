// The installer download: a 256 MiB installer from a TLS server on 127.0.0.1 through
// download_and_launch (TLS, SHA-256 of every byte, staged file, rename), against curl fetching the
// same address into a file in the same run (and curl followed by sha256sum, the check a user would
// add by hand). Runs are interleaved; the medians are reported.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <openssl/sha.h>

#include "bench_report.h"
#include "core/runtime.h"
#include "fixtures/tls_server.h"
#include "net/http_message.h"
#include "updater/installer_download.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Builds a 256 MiB installer in memory, hashes it, and serves it over TLS from a local test
// server. It then times download_and_launch against curl, and against curl plus sha256sum, in
// alternating runs. Each time in seconds is turned into MiB/s, and the medians are reported.
constexpr std::size_t kInstallerBytes = 256u << 20;
constexpr int kRuns = 5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the command through the shell, so the time includes starting the shell. A nonzero exit ends
// the whole bench with status 1, so a failed curl never produces a figure.
double timed_shell(const std::string& command) {
  auto start = Clock::now();
  int rc = std::system(command.c_str());
  double elapsed = seconds_since(start);
  if (rc != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return elapsed;
}

}  // namespace

int main() {
  std::string installer(kInstallerBytes, '\0');
  // Each byte comes from its index by a fixed formula, so every run serves identical bytes and the
  // single digest below always matches.
  for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::uint8_t md[SHA256_DIGEST_LENGTH];
  // The digest is computed once over the whole buffer and handed to download_and_launch as the
  // hash each download must reach.
  SHA256(reinterpret_cast<const std::uint8_t*>(installer.data()), installer.size(), md);
  const std::string digest = net::hex_encode(md);

  fixtures::TestCa ca("Bench CA");
  fixtures::ServerOptions options;
  options.tls = ca.issue({"localhost"}, {"127.0.0.1"});
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(installer.size()) + "\r\n\r\n";
  // Sends the header, then 256 slices of 1 MiB each, and stops early if a write fails.
  fixtures::TestServer server(std::move(options), [&](fixtures::TestConnection& c) {
    c.write(head);
    for (std::size_t at = 0; at < installer.size(); at += 1u << 20)
      if (!c.write(std::string_view(installer).substr(at, 1u << 20))) return;
  });

  const fs::path dir = fs::temp_directory_path() / ("tarnwick-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "ours");
  fs::create_directories(dir / "curl");
  const fs::path ca_file = dir / "ca.pem";
  // curl reads the CA from this file through --cacert, while our client gets the same PEM in
  // memory through extra_roots_pem.
  std::ofstream(ca_file) << ca.cert_pem();
  const std::string url = server.url("/pkg/tool.deb");

  core::Runtime runtime(2, 2);
  const std::string load = bench::load_average();
  std::vector<double> ours, curl, curl_sha;
  for (int run = 0; run < kRuns; ++run) {
    updater::DownloadOptions o;
    o.folder = dir / "ours";
    o.client.trust.extra_roots_pem = ca.cert_pem();
    // A no-op launch keeps each run to fetching, hashing and staging the file.
    o.launch = [](const fs::path&) {};
    auto start = Clock::now();
    // .get() blocks until the coroutine finishes, so the time covers the whole download.
    asio::co_spawn(runtime.executor(), updater::download_and_launch(runtime, url, digest, std::move(o)), asio::use_future)
        .get();
    ours.push_back(seconds_since(start));

    const std::string fetch = "curl -s --fail --cacert '" + ca_file.string() + "' -o '" + (dir / "curl" / "tool.deb").string() + "' '" + url + "'";
    curl.push_back(timed_shell(fetch));
    // Fetches the file again rather than reusing the previous copy, so this figure is a full
    // download followed by the hash.
    curl_sha.push_back(timed_shell(fetch + " && sha256sum '" + (dir / "curl" / "tool.deb").string() + "' > /dev/null"));
  }
  fs::remove_all(dir);

  const double mib = static_cast<double>(kInstallerBytes) / (1u << 20);
  // Takes the vector by copy and maps seconds to MiB/s: for example, 2 s gives 256 / 2 = 128
  // MiB/s.
  auto rates = [mib](std::vector<double> seconds) {
    for (auto& s : seconds) s = mib / s;
    return seconds;
  };
  const auto our_rates = rates(ours), curl_rates = rates(curl), curl_sha_rates = rates(curl_sha);
  const std::string runs = "; medians of " + std::to_string(kRuns) + " interleaved runs: ours " +
                           bench::spread(our_rates) + ", curl " + bench::spread(curl_rates) + ", curl + sha256sum " +
                           bench::spread(curl_sha_rates) + " MiB/s";
  // Against curl, which checks nothing, ours may fall to 0.9 of its rate. Against curl plus
  // sha256sum, it must at least match.
  bench::report("update download 256 MiB (TLS + SHA-256 + file)", bench::median(our_rates), "MiB/s",
                bench::median(curl_rates), "baseline: curl -o file, which checks nothing" + runs,
                bench::Target::ratio_at_least(0.9), load);
  bench::report("update download 256 MiB vs curl + sha256sum", bench::median(our_rates), "MiB/s",
                bench::median(curl_sha_rates), "baseline: curl -o file && sha256sum file, the same checks by hand" + runs,
                bench::Target::ratio_at_least(1.0), load);
  runtime.stop();
  return 0;
}
