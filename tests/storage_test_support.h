#pragma once
// Small fixtures shared by the host-store, startup and local-disk suites: a temporary directory
// removed at the end (links inside are removed, never followed), a pinned environment whose HOME
// and XDG directories live in it, and whole-file helpers.
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "core/env.h"
#include "core/error.h"

namespace storage_test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// An environment with HOME and the XDG directories inside `root`, and USER pinned.
inline core::MapEnvironment home_environment(const std::filesystem::path& root, const std::string& user = "tester") {
  core::MapEnvironment env;
  env.values["HOME"] = (root / "home").string();
  env.values["XDG_DATA_HOME"] = (root / "data").string();
  env.values["XDG_CONFIG_HOME"] = (root / "config").string();
  env.values["XDG_CACHE_HOME"] = (root / "cache").string();
  env.values["USER"] = user;
  return env;
}

// Points the process's own HOME and XDG variables into `root` (for code that reads the real
// environment). Call before any thread starts.
inline void use_process_home(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "home");
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The outermost message of the core::Error that fn throws; empty when it throws none.
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.outermost();
  }
  return "";
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out << bytes;
}

}  // namespace storage_test
