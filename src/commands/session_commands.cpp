/*
 * Command bodies for terminal sessions. Each handler reads its arguments from Args straight away
 * and returns a body that runs later on the runtime. That body captures only copies, shared state
 * pointers and plain pointers to the runtime and shell. Connecting first resolves a configuration:
 * a saved host is looked up on the blocking pool, otherwise the quick configuration is used. It
 * then creates the session through the session manager and, for saved hosts, records the
 * connection time. Writes, resizes and broadcasts reach a session through the control sender the
 * manager returns for its id. The tmux commands rethrow failures with their whole error chain
 * joined.
 */
#include "commands/handlers.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/error.h"
#include "core/secure.h"
#include "session/auth_prompts.h"
#include "session/manager.h"
#include "session/ssh_client.h"
#include "session/tmux.h"
#include "models/connect_config.h"
#include "storage/hosts.h"
#include "models/files.h"
#include "models/hosts.h"
#include "models/services.h"
#include "models/ssh_preferences.h"

namespace commands {

// Arguments of a coroutine called inside a co_await are always named objects here, never
// temporaries: g++ 12 destroys such temporaries twice.

namespace {

// Thrown by write_session, write_session_now and resize_session when the manager has no control
// sender for the id; broadcast skips such ids instead.
constexpr const char* kSessionNotFound = "Session not found";
// Thrown when a send reports that the session's control queue no longer accepts messages.
constexpr const char* kWriteFailed = "Failed to write to session";
// How long broadcast input waits for room in any one session's queue before leaving it out.
constexpr std::chrono::seconds kBroadcastSendLimit(5);

}  // namespace

namespace {

// What connect_ssh decoded, for its body.
struct ConnectSshCall {
  // Shared application state: the host store, session manager and prompt registry all come from
  // here.
  std::shared_ptr<commands::AppState> state;
  // Set when the caller connects to a saved host; it also decides whether the last-connected time
  // is updated afterwards.
  std::optional<std::string> host_id;
  std::optional<models::QuickConnectConfig> quick_config;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  // Event channel handed to the new session, which reports its output and state through it.
  bridge::Channel on_event;
  // Raw attempt id from the interface, turned by parse_attempt_id into the params' attempt.
  std::optional<std::string> auth_attempt_id;
  // Plain pointers from Args; the body dereferences them when it runs, after the handler has
  // returned.
  core::Runtime* runtime = nullptr;
  bridge::Shell* shell = nullptr;
  // Calling window, used to route authentication prompts to the window that started the connect.
  std::string window;
};

// Takes the call by value, so the coroutine frame keeps its own copy for as long as it is
// suspended.
asio::awaitable<core::Json> run_connect_ssh(ConnectSshCall call) {
  const auto& state = call.state;
  session::SshConnectParams params;
  if (call.host_id) {
    // A saved host wins; the quick configuration is not looked at.
    auto store = state->hosts;
    auto id = *call.host_id;
    // The job captures its own copies of the store pointer and id, since it runs on another thread
    // while this frame waits.
    auto resolve = [store, id] { return store->resolve_connect_config(id); };
    params.config = co_await call.runtime->run_blocking(std::move(resolve));
  } else if (call.quick_config) {
    params.config = models::from_quick_config(*call.quick_config);
  } else {
    // Neither hostId nor quickConfig was given.
    throw core::Error(session::kNeedHostOrQuickConfig);
  }
  params.attempt = parse_attempt_id(call.auth_attempt_id);
  // Prompts are scoped to the shell and window, so questions during authentication appear in the
  // calling window.
  params.prompts = session::AuthPromptContext::for_window(state->prompts, *call.shell, call.window);
  params.host_id = call.host_id;
  params.cols = call.cols;
  params.rows = call.rows;
  params.channel = call.on_event;

  std::string session_id;
  std::optional<std::string> failure;
  // Any std::exception from creating or awaiting the session becomes a core::Error with
  // connect_failure_text's message. Exceptions not derived from std::exception pass through
  // unchanged.
  try {
    // Kept as a named awaitable and moved into the co_await, following the rule at the top of the
    // namespace.
    auto connecting = session::create_ssh_session(*state->sessions, state->hosts, std::move(params));
    session_id = co_await std::move(connecting);
  } catch (const std::exception& e) {
    failure = session::connect_failure_text(e);
  }
  if (failure) throw core::Error(*failure);

  // Only saved hosts have a record to touch; quick connections skip this step.
  if (call.host_id) {
    auto store = state->hosts;
    auto id = *call.host_id;
    // The session is already there: a failed update of the host changes nothing about it.
    auto touch = [store, id] {
      try {
        store->touch_last_connected(id);
      } catch (...) {
      }
    };
    co_await call.runtime->run_blocking(std::move(touch));
  }
  // The interface receives the new session id as a JSON string.
  co_return core::Json(session_id);
}

}  // namespace

// Decodes every argument synchronously, so bad arguments fail before any body runs. The body
// passes a fresh copy of call to the coroutine each time it is invoked.
AsyncBody connect_ssh(Args& args) {
  ConnectSshCall call;
  call.state = args.state();
  call.host_id = args.opt_text("hostId");
  call.quick_config = args.opt_record("quickConfig", models::read_quick_connect_config);
  call.cols = args.u32("cols");
  call.rows = args.u32("rows");
  call.on_event = args.channel("onEvent");
  call.auth_attempt_id = args.opt_text("authAttemptId");
  call.runtime = &args.runtime();
  call.shell = &args.shell();
  call.window = args.window();
  return [call]() { return run_connect_ssh(call); };
}

// Starts a local shell with the given size and optional working directory; the result is the new
// session id.
AsyncBody connect_local_shell(Args& args) {
  auto state = args.state();
  auto cols = args.u32("cols");
  auto rows = args.u32("rows");
  auto cwd = args.opt_text("cwd");
  auto on_event = args.channel("onEvent");
  core::Runtime* runtime = &args.runtime();
  return [state, cols, rows, cwd, on_event, runtime]() -> asio::awaitable<core::Json> {
    // Spawning reads the passwd database, which may wait on a directory service.
    auto spawn = [&] { return state->sessions->create_local_session(*runtime, cols, rows, cwd, on_event); };
    auto id = co_await runtime->run_blocking(spawn);
    co_return core::Json(id);
  };
}

// Waiting path for terminal input: the body awaits room in the session's control queue before
// writing.
AsyncBody write_session(Args& args) {
  auto state = args.state();
  auto session_id = args.text("sessionId");
  auto data = args.bytes("data");
  return [state, session_id, data]() -> asio::awaitable<core::Json> {
    auto control = state->sessions->control(session_id);
    if (!control) throw core::Error(kSessionNotFound);
    session::SessionControl message = session::Write{data};
    // send yields false once the queue is closed, for example after close_session removed the
    // session.
    if (!co_await control->send(std::move(message))) throw core::Error(kWriteFailed);
    co_return nullptr;
  };
}

// Immediate path registered next to write_session in the command table. Sent yields null and
// Closed throws. Full returns nullopt, and then the command runs through write_session's body,
// which has its own decoded copy of the data.
std::optional<core::Json> write_session_now(Args& args) {
  auto state = args.state();
  auto session_id = args.text("sessionId");
  auto data = args.bytes("data");
  auto control = state->sessions->control(session_id);
  if (!control) throw core::Error(kSessionNotFound);
  session::SessionControl message = session::Write{std::move(data)};
  switch (control->try_send(message)) {
    case session::ControlSender::TrySend::Sent:
      return core::Json(nullptr);
    case session::ControlSender::TrySend::Closed:
      throw core::Error(kWriteFailed);
    case session::ControlSender::TrySend::Full:
      break;
  }
  // The queue is full: the command waits for room on the runtime, with its own copy of the keys.
  core::wipe(std::get<session::Write>(message).bytes);
  return std::nullopt;
}

// Writes the same input to every listed session and returns how many accepted it before the
// deadline. Unknown ids are skipped, and an empty or all-unknown list returns 0 at once.
AsyncBody broadcast_write_sessions(Args& args) {
  auto state = args.state();
  auto session_ids = args.texts("sessionIds");
  auto data = args.bytes("data");
  return [state, session_ids, data]() -> asio::awaitable<core::Json> {
    std::vector<session::ControlSender> senders;
    for (const auto& id : session_ids)
      if (auto control = state->sessions->control(id)) senders.push_back(std::move(*control));
    if (senders.empty()) co_return core::Json(0);
    // Each session gets its own send, so a session whose queue stays full holds back only itself,
    // and only up to the limit; a send given up on is not counted.
    auto deadline = std::chrono::steady_clock::now() + kBroadcastSendLimit;
    // Counters are held through shared_ptr so each detached send keeps them alive on its own copy.
    auto written = std::make_shared<std::atomic<std::size_t>>(0);
    auto remaining = std::make_shared<std::atomic<std::size_t>>(senders.size());
    // Fired by whichever send finishes last; the parent waits on it instead of tracking each
    // child.
    session::Latch all_done;
    auto executor = co_await asio::this_coro::executor;
    for (const auto& sender : senders) {
      asio::co_spawn(
          executor,
          [sender, data, deadline, written, remaining, all_done]() -> asio::awaitable<void> {
            // Each child builds its own Write from its captured copy of data, so no message is
            // shared between sends.
            session::SessionControl message = session::Write{data};
            auto result = co_await sender.send_until(std::move(message), deadline);
            if (result == session::ControlQueue::SendResult::Sent) ++*written;
            // With three senders, remaining goes 3, 2, 1, 0, and only the send that reaches 0
            // fires the latch.
            if (--*remaining == 0) all_done.fire();
          },
          asio::detached);
    }
    // Every child has finished here, so the loaded count is final.
    co_await all_done.wait();
    co_return core::Json(written->load());
  };
}

// Sends new terminal dimensions through the session's control queue.
AsyncBody resize_session(Args& args) {
  auto state = args.state();
  auto session_id = args.text("sessionId");
  auto cols = args.u32("cols");
  auto rows = args.u32("rows");
  return [state, session_id, cols, rows]() -> asio::awaitable<core::Json> {
    auto control = state->sessions->control(session_id);
    if (!control) throw core::Error(kSessionNotFound);
    // The session applies its own limits.
    session::SessionControl message = session::Resize{cols, rows};
    if (!co_await control->send(std::move(message))) throw core::Error("Failed to resize session");
    co_return nullptr;
  };
}

// Closing an unknown or already closed id does nothing and still returns null, so repeated calls
// are harmless.
AsyncBody close_session(Args& args) {
  auto state = args.state();
  auto session_id = args.text("sessionId");
  return [state, session_id]() -> asio::awaitable<core::Json> {
    // Dropping the removed entry closes its control queue and tells every lease.
    if (auto removed = state->sessions->remove(session_id)) removed->shutdown.send();
    co_return nullptr;
  };
}

// Hands the user's answers for prompt id to the prompt registry, scoped to the calling window.
SyncBody respond_ssh_auth(Args& args) {
  auto state = args.state();
  auto id = args.text("id");
  auto answers = args.opt_texts("answers");
  std::string window = args.window();
  // mutable lets the body move answers out of its capture instead of copying them.
  return [state, id, answers, window]() mutable -> core::Json {
    state->prompts->respond(window, id, std::move(answers));
    return nullptr;
  };
}

// Cancels a pending authentication attempt, identified within the calling window.
SyncBody cancel_ssh_attempt(Args& args) {
  auto state = args.state();
  auto id = args.text("id");
  std::string window = args.window();
  return [state, id, window]() -> core::Json {
    auto attempt = parse_attempt_id(id);
    state->prompts->cancel_attempt(window, *attempt);
    return nullptr;
  };
}

// Opens a new session attached to a tmux session found through the source session; the result is
// the new session id.
AsyncBody attach_tmux_session(Args& args) {
  auto state = args.state();
  auto source_session_id = args.text("sourceSessionId");
  auto tmux_id = args.text("tmuxId");
  auto cols = args.u32("cols");
  auto rows = args.u32("rows");
  auto on_event = args.channel("onEvent");
  return [state, source_session_id, tmux_id, cols, rows, on_event]() -> asio::awaitable<core::Json> {
    std::string id;
    // Only core::Error is caught; failure keeps the error so it can be rethrown with its chain
    // joined.
    std::optional<core::Error> failure;
    try {
      auto attaching =
          session::attach_tmux_session(*state->sessions, source_session_id, tmux_id, cols, rows, on_event);
      id = co_await std::move(attaching);
    } catch (const core::Error& e) {
      failure = e;
    }
    // The whole chain: the interface shows the cause after the step that failed.
    if (failure) throw core::Error(failure->joined(": "));
    co_return core::Json(id);
  };
}

// Lists the tmux sessions visible through the given session as a JSON array; errors are joined as
// in attach_tmux_session.
AsyncBody list_tmux_sessions(Args& args) {
  auto state = args.state();
  auto session_id = args.text("sessionId");
  return [state, session_id]() -> asio::awaitable<core::Json> {
    std::vector<models::TmuxSession> sessions;
    std::optional<core::Error> failure;
    try {
      auto listing = session::list_tmux_sessions(*state->sessions, session_id);
      sessions = co_await std::move(listing);
    } catch (const core::Error& e) {
      failure = e;
    }
    if (failure) throw core::Error(failure->joined(": "));
    core::Json out = core::Json::array();
    for (const auto& s : sessions) out.push_back(models::to_json(s));
    co_return out;
  };
}

}  // namespace commands
