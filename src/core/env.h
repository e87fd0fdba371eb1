#pragma once
// The process's clock, random source and environment, injectable so tests can pin them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace core {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now_utc() const = 0;
  virtual std::chrono::steady_clock::time_point now_mono() const = 0;
};

class Random {
 public:
  virtual ~Random() = default;
  // Fills the buffer from the source; the system source reads the OS's random generator.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const std::string& name) const = 0;
};

// The real ones.
Clock& system_clock();
Random& system_random();
Environment& process_environment();

// Variables the process set in its own environment for the libraries it runs, not for the user:
// the programs it starts on the user's behalf (shells) leave them out.
void mark_own_environment_variable(std::string name);
bool own_environment_variable(std::string_view name);

// Test doubles.
class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point utc{};
  std::chrono::steady_clock::time_point mono{};
  std::chrono::system_clock::time_point now_utc() const override { return utc; }
  std::chrono::steady_clock::time_point now_mono() const override { return mono; }
  void advance(std::chrono::nanoseconds d) {
    utc += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    mono += d;
  }
};

class MapEnvironment final : public Environment {
 public:
  std::map<std::string, std::string> values;
  std::optional<std::string> get(const std::string& name) const override {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace core
