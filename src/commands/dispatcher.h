#pragma once
// Routes the interface's named commands: matches the name, decodes the arguments in the table's
// order, runs synchronous commands on the command thread and asynchronous ones on the runtime, and
// answers exactly once with a JSON value or a JSON error value.
#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "commands/args.h"

namespace commands {

using SyncBody = std::function<core::Json()>;
using AsyncBody = std::function<asio::awaitable<core::Json>()>;
// A handler decodes its arguments and returns the body to run; the dispatcher checks the calling
// window in between, so argument and state errors come before the window refusal.
using SyncHandler = SyncBody (*)(Args&);
using AsyncHandler = AsyncBody (*)(Args&);
// The part of an asynchronous command that may finish on the calling thread, for a command that
// must not wait for a runtime thread when it need not wait for anything (a keystroke): it decodes
// its arguments, never blocks, and gives the answer, or none to have the whole command run on the
// runtime as usual. Its failures are the command's.
using ImmediateHandler = std::optional<core::Json> (*)(Args&);

enum class ErrorText { Outermost, Joined };

struct Command {
  std::string_view name;
  std::variant<SyncHandler, AsyncHandler> handler;
  // Set for commands that refuse every window but "main": the message they refuse with.
  const char* main_only = nullptr;
  ErrorText errors = ErrorText::Outermost;
  // Asynchronous commands that any window may call: tried first, on the calling thread.
  ImmediateHandler immediate = nullptr;

  bool is_async() const { return std::holds_alternative<AsyncHandler>(handler); }
};

const std::vector<Command>& command_table();
const Command* find_command(std::string_view name);

inline constexpr const char* kMainWindow = "main";

// Called exactly once, on whatever thread finished the call.
using Responder = std::function<void(bool ok, core::Json value)>;

class Dispatcher {
 public:
  explicit Dispatcher(Context context) : context_(context) {}

  // False when no command has this name; the call has then been answered with
  // "Command {} not found" and nothing ran.
  bool dispatch(CallInfo call, Responder respond);

  Context& context() { return context_; }

 private:
  Context context_;
};

}  // namespace commands
