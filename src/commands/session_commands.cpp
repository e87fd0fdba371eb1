#include "commands/handlers.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "commands/unavailable.h"
#include "core/error.h"
#include "session/auth_prompts.h"
#include "session/manager.h"
#include "models/files.h"
#include "models/hosts.h"
#include "models/services.h"
#include "ssh_preferences.h"

namespace commands {

// Arguments of a coroutine called inside a co_await are always named objects here, never
// temporaries: g++ 12 destroys such temporaries twice.

namespace {

constexpr const char* kSessionNotFound = "Session not found";
// How long broadcast input waits for room in any one session's queue before leaving it out.
constexpr std::chrono::seconds kBroadcastSendLimit(5);

// The start-up always makes both; a state made without them answers instead of crashing.
SessionManager& sessions_of(const AppState& state) {
  if (!state.sessions) throw core::Error("Session state unavailable");
  return *state.sessions;
}

AuthPrompts& prompts_of(const AppState& state) {
  if (!state.prompts) throw core::Error("SSH prompt state unavailable");
  return *state.prompts;
}

}  // namespace

AsyncBody connect_ssh(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto host_id = args.opt_text("hostId");
  [[maybe_unused]] auto quick_config = args.opt_record("quickConfig", models::read_quick_connect_config);
  [[maybe_unused]] auto cols = args.u32("cols");
  [[maybe_unused]] auto rows = args.u32("rows");
  [[maybe_unused]] auto on_event = args.channel("onEvent");
  [[maybe_unused]] auto auth_attempt_id = args.opt_text("authAttemptId");
  return unavailable_async(args);
}

AsyncBody connect_local_shell(Args& args) {
  auto state = args.state();
  auto cols = args.u32("cols");
  auto rows = args.u32("rows");
  auto cwd = args.opt_text("cwd");
  auto on_event = args.channel("onEvent");
  core::Runtime* runtime = &args.runtime();
  return [state, cols, rows, cwd, on_event, runtime]() -> asio::awaitable<core::Json> {
    // Spawning reads the passwd database, which may wait on a directory service.
    auto spawn = [&] { return sessions_of(*state).create_local_session(*runtime, cols, rows, cwd, on_event); };
    auto id = co_await runtime->run_blocking(spawn);
    co_return core::Json(id);
  };
}

AsyncBody write_session(Args& args) {
  auto state = args.state();
  auto session_id = args.text("sessionId");
  auto data = args.bytes("data");
  return [state, session_id, data]() -> asio::awaitable<core::Json> {
    auto control = sessions_of(*state).control(session_id);
    if (!control) throw core::Error(kSessionNotFound);
    session::SessionControl message = session::Write{data};
    if (!co_await control->send(std::move(message))) throw core::Error("Failed to write to session");
    co_return nullptr;
  };
}

AsyncBody broadcast_write_sessions(Args& args) {
  auto state = args.state();
  auto session_ids = args.texts("sessionIds");
  auto data = args.bytes("data");
  return [state, session_ids, data]() -> asio::awaitable<core::Json> {
    std::vector<session::ControlSender> senders;
    for (const auto& id : session_ids)
      if (auto control = sessions_of(*state).control(id)) senders.push_back(std::move(*control));
    if (senders.empty()) co_return core::Json(0);
    // Each session gets its own send, so a session whose queue stays full holds back only itself,
    // and only up to the limit; a send given up on is not counted.
    auto deadline = std::chrono::steady_clock::now() + kBroadcastSendLimit;
    auto written = std::make_shared<std::atomic<std::size_t>>(0);
    auto remaining = std::make_shared<std::atomic<std::size_t>>(senders.size());
    session::Latch all_done;
    auto executor = co_await asio::this_coro::executor;
    for (const auto& sender : senders) {
      asio::co_spawn(
          executor,
          [sender, data, deadline, written, remaining, all_done]() -> asio::awaitable<void> {
            session::SessionControl message = session::Write{data};
            auto result = co_await sender.send_until(std::move(message), deadline);
            if (result == session::ControlQueue::SendResult::Sent) ++*written;
            if (--*remaining == 0) all_done.fire();
          },
          asio::detached);
    }
    co_await all_done.wait();
    co_return core::Json(written->load());
  };
}

AsyncBody resize_session(Args& args) {
  auto state = args.state();
  auto session_id = args.text("sessionId");
  auto cols = args.u32("cols");
  auto rows = args.u32("rows");
  return [state, session_id, cols, rows]() -> asio::awaitable<core::Json> {
    auto control = sessions_of(*state).control(session_id);
    if (!control) throw core::Error(kSessionNotFound);
    // The session applies its own limits.
    session::SessionControl message = session::Resize{cols, rows};
    if (!co_await control->send(std::move(message))) throw core::Error("Failed to resize session");
    co_return nullptr;
  };
}

AsyncBody close_session(Args& args) {
  auto state = args.state();
  auto session_id = args.text("sessionId");
  return [state, session_id]() -> asio::awaitable<core::Json> {
    // Dropping the removed entry closes its control queue and tells every lease.
    if (auto removed = sessions_of(*state).remove(session_id)) removed->shutdown.send();
    co_return nullptr;
  };
}

SyncBody respond_ssh_auth(Args& args) {
  auto state = args.state();
  auto id = args.text("id");
  auto answers = args.opt_texts("answers");
  std::string window = args.window();
  return [state, id, answers, window]() mutable -> core::Json {
    prompts_of(*state).respond(window, id, std::move(answers));
    return nullptr;
  };
}

SyncBody cancel_ssh_attempt(Args& args) {
  auto state = args.state();
  auto id = args.text("id");
  std::string window = args.window();
  return [state, id, window]() -> core::Json {
    auto attempt = parse_attempt_id(id);
    prompts_of(*state).cancel_attempt(window, *attempt);
    return nullptr;
  };
}

AsyncBody attach_tmux_session(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto source_session_id = args.text("sourceSessionId");
  [[maybe_unused]] auto tmux_id = args.text("tmuxId");
  [[maybe_unused]] auto cols = args.u32("cols");
  [[maybe_unused]] auto rows = args.u32("rows");
  [[maybe_unused]] auto on_event = args.channel("onEvent");
  return unavailable_async(args);
}

AsyncBody list_tmux_sessions(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto session_id = args.text("sessionId");
  return unavailable_async(args);
}

}  // namespace commands
