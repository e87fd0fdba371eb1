/*
 * Supplies the real clock, random source and environment behind the Clock, Random and Environment
 * interfaces. Each is one heap object, created on first use and never freed. A mutex-guarded set
 * records the names the process marks as its own environment variables.
 */
#include "core/env.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sys/random.h>

#include "core/error.h"

namespace core {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now_utc() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point now_mono() const override { return std::chrono::steady_clock::now(); }
};

class SystemRandom final : public Random {
 public:
  // getrandom may return fewer bytes than asked for, or fail with EINTR; the loop asks again for
  // the rest until the buffer is full, and throws on any other error.
  void fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw os_error(errno, "Failed to read the system random source");
      }
      done += static_cast<std::size_t>(n);
    }
  }
};

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    // The result is copied into a std::string at once, so a later change to the environment does
    // not alter what the caller holds.
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
};

struct OwnVariables {
  std::mutex mutex;
  // std::less<> makes lookups transparent, so own_environment_variable searches with a string_view
  // without building a string.
  std::set<std::string, std::less<>> names;
};

OwnVariables& own_variables() {
  // Never deleted, so it is still usable during static destruction.
  static auto* v = new OwnVariables;  // leaked like the ones below
  return *v;
}

}  // namespace

void mark_own_environment_variable(std::string name) {
  auto& own = own_variables();
  std::lock_guard lock(own.mutex);
  own.names.insert(std::move(name));
}

bool own_environment_variable(std::string_view name) {
  auto& own = own_variables();
  std::lock_guard lock(own.mutex);
  return own.names.contains(name);
}

// Leaked on purpose: they outlive every thread that may use them.
Clock& system_clock() {
  static auto* c = new SystemClock;
  return *c;
}
Random& system_random() {
  static auto* r = new SystemRandom;
  return *r;
}
Environment& process_environment() {
  static auto* e = new ProcessEnvironment;
  return *e;
}

}  // namespace core
