/*
 * Command bodies for per-session tools: server metrics sampling, local port forwards and SOCKS5
 * proxies. Starting a tool and sampling metrics need the session manager to reach the session.
 * They await a session_tools or session call and return its result as JSON. The stop commands and
 * the synchronous listings work from the tools object alone. Listings are read directly inside a
 * SyncBody.
 */
#include "commands/handlers.h"

#include "core/error.h"
#include "models/sessions.h"
#include "session_tools/server_metrics.h"
#include "session_tools/session_tools.h"

namespace commands {

namespace {

// Turns a vector of tool infos into a JSON array with one entry per info; an empty vector gives
// [].
template <class Info>
core::Json infos_json(const std::vector<Info>& infos) {
  core::Json out = core::Json::array();
  for (const auto& info : infos) out.push_back(models::to_json(info));
  return out;
}

}  // namespace

AsyncBody sample_server_metrics(Args& args) {
  auto state = args.state();
  // Tools registry from Args, shared by every command here; listings dereference it, the async
  // calls receive the pointer itself.
  auto tools = args.tools();
  auto session_id = args.text("sessionId");
  return [state, tools, session_id]() -> asio::awaitable<core::Json> {
    auto sampling = session::sample_server_metrics(tools, *state->sessions, session_id);
    auto metrics = co_await std::move(sampling);
    co_return models::to_json(metrics);
  };
}

AsyncBody start_local_forward(Args& args) {
  auto state = args.state();
  auto tools = args.tools();
  auto session_id = args.text("sessionId");
  auto local_port = args.u16("localPort");
  auto remote_host = args.text("remoteHost");
  auto remote_port = args.u16("remotePort");
  // [=] copies the state, tools, session id, host and ports into the body.
  return [=]() -> asio::awaitable<core::Json> {
    auto starting =
        session_tools::start_local_forward(tools, *state->sessions, session_id, local_port, remote_host, remote_port);
    auto info = co_await std::move(starting);
    co_return models::to_json(info);
  };
}

AsyncBody stop_local_forward(Args& args) {
  auto tools = args.tools();
  auto session_id = args.text("sessionId");
  // forwardId is optional, and session_tools::stop_local_forward receives nullopt when it is
  // absent.
  auto forward_id = args.opt_text("forwardId");
  return [=]() -> asio::awaitable<core::Json> {
    auto stopping = session_tools::stop_local_forward(tools, session_id, forward_id);
    co_await std::move(stopping);
    co_return nullptr;
  };
}

AsyncBody start_socks5_proxy(Args& args) {
  auto state = args.state();
  auto tools = args.tools();
  auto session_id = args.text("sessionId");
  auto local_port = args.u16("localPort");
  return [=]() -> asio::awaitable<core::Json> {
    auto starting = session_tools::start_socks5_proxy(tools, *state->sessions, session_id, local_port);
    auto info = co_await std::move(starting);
    co_return models::to_json(info);
  };
}

// Stops a proxy by its id alone; no session id is needed.
AsyncBody stop_socks5_proxy(Args& args) {
  auto tools = args.tools();
  auto proxy_id = args.text("proxyId");
  return [=]() -> asio::awaitable<core::Json> {
    auto stopping = session_tools::stop_socks5_proxy(tools, proxy_id);
    co_await std::move(stopping);
    co_return nullptr;
  };
}

SyncBody list_local_forwards(Args& args) {
  auto tools = args.tools();
  auto session_id = args.text("sessionId");
  // Synchronous: reads the current forwards without suspending.
  return [tools, session_id]() -> core::Json { return infos_json(session_tools::list_local_forwards(*tools, session_id)); };
}

SyncBody get_local_forward(Args& args) {
  auto tools = args.tools();
  auto session_id = args.text("sessionId");
  return [tools, session_id]() -> core::Json {
    auto info = session_tools::get_local_forward(*tools, session_id);
    // Null when the session has no forward.
    return info ? models::to_json(*info) : core::Json(nullptr);
  };
}

SyncBody list_socks5_proxies(Args& args) {
  auto tools = args.tools();
  auto session_id = args.text("sessionId");
  // Same shape as list_local_forwards, for SOCKS5 proxies.
  return [tools, session_id]() -> core::Json { return infos_json(session_tools::list_socks5_proxies(*tools, session_id)); };
}

}  // namespace commands
