#pragma once
// Decoding a command's arguments. Each accessor reads one argument by its camelCase key and fails
// the call with the shell's message ("invalid args `{}` for command `{}`: {}"), so a handler that
// reads its arguments in table order stops at the first bad one.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "bridge/channel.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/uuid.h"

namespace commands {

// A failure whose JSON error value is already decided (argument errors, error objects).
struct CommandFailure : std::exception {
  explicit CommandFailure(core::Json v) : value(std::move(v)) {}
  const char* what() const noexcept override { return "command failure"; }
  core::Json value;
};

// The services every command may reach, supplied by the shell.
struct Context {
  core::Runtime& runtime;
  commands::ManagedState& managed;
  bridge::Shell& shell;
};

struct CallInfo {
  std::string command;
  core::Json args;  // the argument object
  std::string window;  // label of the calling window
};

class Args {
 public:
  Args(const CallInfo& call, Context& context) : call_(call), context_(context) {}

  // Supplied by the shell.
  const std::string& window() const { return call_.window; }
  const std::string& command() const { return call_.command; }
  Context& context() const { return context_; }
  bridge::Shell& shell() const { return context_.shell; }
  core::Runtime& runtime() const { return context_.runtime; }
  std::shared_ptr<commands::AppState> state();
  std::shared_ptr<session_tools::SessionToolsState> tools();
  std::shared_ptr<desktop_launch::DesktopLaunchQueue> queue();
  std::shared_ptr<profile_import::ProfileImportState> preview_state();
  commands::ManagedState& managed() { return context_.managed; }

  // From the argument object.
  std::string text(const char* key);
  std::optional<std::string> opt_text(const char* key);
  std::uint32_t u32(const char* key);
  std::uint16_t u16(const char* key);
  bool boolean(const char* key);
  std::vector<std::uint8_t> bytes(const char* key);
  std::vector<std::string> texts(const char* key);
  std::optional<std::vector<std::string>> opt_texts(const char* key);
  bridge::Channel channel(const char* key);

  template <class T>
  T record(const char* key, T (*reader)(const core::Json&)) {
    return decode(key, [&](const core::Json& v) { return reader(v); });
  }
  template <class T>
  std::optional<T> opt_record(const char* key, T (*reader)(const core::Json&)) {
    const core::Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return decode(key, [&](const core::Json& x) { return reader(x); });
  }

 private:
  const core::Json* find(const char* key) const;
  [[noreturn]] void fail(const char* key, const std::string& reason) const;
  template <class F>
  auto decode(const char* key, F reader) -> decltype(reader(std::declval<const core::Json&>()));

  const CallInfo& call_;
  Context& context_;
};

template <class F>
auto Args::decode(const char* key, F reader) -> decltype(reader(std::declval<const core::Json&>())) {
  const core::Json* v = find(key);
  if (!v) fail(key, "command " + call_.command + " missing required key " + key);
  try {
    return reader(*v);
  } catch (const core::ReadError& e) {
    fail(key, e.what());
  }
}

// An optional attempt id: absent gives none, a UUID text gives it, anything else fails with
// "Invalid connection attempt ID".
std::optional<core::Uuid> parse_attempt_id(const std::optional<std::string>& text);

}  // namespace commands
