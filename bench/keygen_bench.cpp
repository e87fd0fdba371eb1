// Ed25519 key generation with a passphrase (bcrypt_pbkdf, 32 rounds) into ~/.ssh, against
// `ssh-keygen -t ed25519 -a 32 -N pass` writing the same kind of file, interleaved in one run.
// Both sides pay for writing their files; ssh-keygen also pays for starting a process, which is
// measured on its own (`ssh-keygen -l` of an existing key) and reported beside the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_report.h"
#include "fixtures/sshd_fixture.h"
#include "storage/vault_tools/keypair.h"
#include "storage_test_support.h"

namespace fs = std::filesystem;

namespace {

template <class F>
double millis(F&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr int kRuns = 15;
  storage_test::TempDir tmp;
  core::MapEnvironment env = storage_test::home_environment(tmp.path());
  const fs::path keygen_dir = tmp.path() / "keygen";
  fs::create_directories(keygen_dir);

  const std::string load = bench::load_average();
  std::vector<double> ours, theirs, spawn;
  for (int i = 0; i < kRuns; ++i) {
    const std::string name = "bench_" + std::to_string(i);
    ours.push_back(millis([&] {
      vault_tools::generate_keypair(name, std::string("pass"), vault_tools::KeypairDeps{&env, &core::system_random()});
    }));
    const std::string path = (keygen_dir / name).string();
    theirs.push_back(millis([&] {
      fixtures::run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-a", "32", "-N", "pass", "-C", "bench", "-f", path});
    }));
    spawn.push_back(millis([&] { fixtures::run_checked({"ssh-keygen", "-l", "-f", path + ".pub"}); }));
  }
  const double a = bench::median(ours), b = bench::median(theirs), s = bench::median(spawn);
  const std::string runs = "; medians of " + std::to_string(kRuns) + " interleaved runs: ours " + bench::spread(ours) +
                           ", ssh-keygen " + bench::spread(theirs) + ", its start " + bench::spread(spawn) + " ms";
  bench::report("keygen ed25519 + passphrase (median ms)", a, "ms", b, "baseline: ssh-keygen -a 32 -N pass" + runs,
                bench::Target::ratio_at_most(1.2), load);
  char start_up[32];
  std::snprintf(start_up, sizeof start_up, "%.1f ms", s);
  bench::report("keygen vs ssh-keygen minus its process start", a, "ms", b - s,
                std::string("baseline: ssh-keygen less the start of `ssh-keygen -l` (") + start_up +
                    "), the work alone; ours also writes its files through the vault's checks",
                bench::Target::ratio_at_most(1.2), load);
  return 0;
}
