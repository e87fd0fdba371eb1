/*
 * Looks a command up by name in the shared table and runs it in one of three ways. Synchronous
 * handlers are posted to the command thread. An immediate handler is tried on the calling thread.
 * Asynchronous handlers are spawned as coroutines on the runtime's executor. Each path builds Args
 * from the call, lets the handler decode, checks the calling window, runs the body, and turns any
 * exception into a JSON error value through error_value before answering.
 */
#include "commands/dispatcher.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "core/error.h"
#include "core/text.h"

namespace commands {

using core::Json;

// A linear scan of the table: with duplicate names the first entry wins, and an unknown name gives
// null.
const Command* find_command(std::string_view name) {
  for (const auto& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

namespace {

// Rethrows the captured exception to sort it by type. A CommandFailure's own JSON value goes out
// unchanged. A core::Error gives its outermost message or all its causes joined by ": ", as the
// command's errors field chooses. Any other exception becomes a plain message string.
Json error_value(const Command& command, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CommandFailure& f) {
    return f.value;
  } catch (const core::Error& e) {
    return Json(command.errors == ErrorText::Joined ? e.joined(": ") : e.outermost());
  } catch (const std::exception& e) {
    return Json(core::err_str(e));
  } catch (...) {
    return Json("unknown error");
  }
}

void check_window(const Command& command, const Args& args) {
  // A null main_only lets every window through; otherwise the command's own text is the refusal
  // message.
  if (command.main_only && args.window() != kMainWindow) throw core::Error(command.main_only);
}

}  // namespace

bool Dispatcher::dispatch(CallInfo call, Responder respond) {
  const Command* command = find_command(call.command);
  if (!command) {
    respond(false, Json("Command " + core::shortened(call.command) + " not found"));
    return false;
  }
  // Nothing is decoded on the calling thread here: Args, decoding, the window check and the body
  // all run inside the posted task.
  if (auto* sync = std::get_if<SyncHandler>(&command->handler)) {
    asio::post(context_.runtime.command_thread(),
               [this, command, handler = *sync, call = std::move(call), respond = std::move(respond)] {
                 Json value;
                 bool ok = false;
                 try {
                   Args args(call, context_);
                   SyncBody body = handler(args);
                   check_window(*command, args);
                   value = body();
                   ok = true;
                 } catch (...) {
                   value = error_value(*command, std::current_exception());
                 }
                 respond(ok, std::move(value));
               });
    return true;
  }
  // When the immediate handler answers none, control falls through to the asynchronous path below,
  // which builds Args again from the same call.
  if (command->immediate) {
    std::optional<Json> value;
    try {
      Args args(call, context_);
      check_window(*command, args);  // before the work: an immediate handler does it at once
      value = command->immediate(args);
    } catch (...) {
      respond(false, error_value(*command, std::current_exception()));
      return true;
    }
    if (value) {
      respond(true, std::move(*value));
      return true;
    }
  }
  // Only asynchronous handlers can reach this point, since synchronous ones returned above.
  auto handler = std::get<AsyncHandler>(command->handler);
  asio::co_spawn(
      context_.runtime.executor(),
      [this, command, handler, call = std::move(call), respond]() mutable -> asio::awaitable<void> {
        Json value;
        bool ok = false;
        std::exception_ptr error;
        try {
          Args args(call, context_);
          AsyncBody body = handler(args);
          check_window(*command, args);
          value = co_await body();
          ok = true;
        } catch (...) {
          error = std::current_exception();
        }
        // The error becomes its JSON value after the try block, so ok stays false on failure and
        // respond runs exactly once on either outcome.
        if (error) value = error_value(*command, error);
        respond(ok, std::move(value));
      },
      asio::detached);
  return true;
}

}  // namespace commands
