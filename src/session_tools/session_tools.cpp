/*
 * Implements the forward and SOCKS5 proxy commands, together with the records they share. A start
 * command checks its input and leases the live SSH session. It then binds a loopback listener on a
 * new strand, enters the task in its table under the table lock, and hands the listener,
 * connection and task to a service loop, returning the task's info at once. A stop finds a task,
 * fires its shutdown latch and waits briefly for its closed latch; the loop, not the stop, removes
 * the table entry. The list commands copy infos under the lock and sort them by local port.
 */
#include "session_tools/session_tools.h"

#include <arpa/inet.h>

#include <algorithm>

#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "core/error.h"
#include "core/text.h"
#include "core/uuid.h"
#include "session_tools/forward_service.h"
#include "session/manager.h"
#include "session_tools/socks5.h"
#include "session/ssh_client.h"

namespace session_tools {

namespace {

constexpr const char* kForwardBindFailed = "Unable to bind the local port: ";
constexpr const char* kProxyBindFailed = "Unable to bind SOCKS5 local port: ";
// How long a stop command waits for the service loop to close everything.
constexpr std::chrono::seconds kStopWait{2};
constexpr std::size_t kHostNameBytes = 253;
constexpr std::size_t kLabelBytes = 63;

bool is_ip_address(const std::string& text) {
  unsigned char buffer[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// One trailing dot is allowed and not counted. For example, "db.internal." passes, while "a..b"
// fails on its empty label and "-a.b" on its leading hyphen.
bool is_host_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kHostNameBytes) return false;
  std::size_t start = 0;
  for (;;) {
    auto end = name.find('.', start);
    auto label = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (label.empty() || label.size() > kLabelBytes || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_label_char)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// A live SSH session, its connection and its removal signal; the removal must not have fired.
struct LiveSession {
  std::shared_ptr<ssh::SshConnection> connection;
  session::Latch removed;
};

// A lease whose closed latch has already fired, or an SSH side with no connection, both count as a
// closed session.
LiveSession live_session(session::SessionManager& sessions, const std::string& session_id) {
  auto lease = sessions.lease_ssh_session(session_id);
  if (!lease || lease->closed.fired()) throw core::Error(kToolsSessionClosed);
  auto connection = session::ssh_connection(lease->ssh);
  if (!connection) throw core::Error(kToolsSessionClosed);
  return LiveSession{std::move(connection), lease->closed};
}

// A listener on 127.0.0.1 only, on the strand its service loop will run on.
asio::ip::tcp::acceptor bind_listener(asio::any_io_executor strand, std::uint16_t port, const char* failure) {
  // Each step runs only if the one before succeeded, and the single error message is appended to
  // the caller's prefix.
  asio::ip::tcp::acceptor listener(strand);
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  std::error_code ec;
  listener.open(endpoint.protocol(), ec);
  if (!ec) listener.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw core::Error(failure + ec.message());
  return listener;
}

// The port actually bound, which differs from the requested one when a request for 0 lets the
// system choose.
std::uint16_t bound_port(const asio::ip::tcp::acceptor& listener) {
  std::error_code ec;
  auto endpoint = listener.local_endpoint(ec);
  if (ec) throw core::Error(ec.message());
  return endpoint.port();
}

// Enters a new task in its table under the table's lock: the count limit and the session check
// are made there, so two starts cannot both take the last place.
template <class Task>
void enter(ToolTable<Task>& table, const std::shared_ptr<Task>& task, std::size_t limit, const char* too_many,
           const session::Latch& removed) {
  std::lock_guard lock(table.mutex);
  // The count is checked first, so a full table reports "too many" even for a session that has
  // closed.
  if (table.tasks.size() >= limit) throw core::Error(too_many);
  if (removed.fired()) throw core::Error(kToolsSessionClosed);
  table.tasks.emplace(task->id(), task);
}

// Signals the task's service loop and waits a little for it to close everything.
asio::awaitable<void> stop_task(std::shared_ptr<ToolTask> task, const char* still_closing) {
  // A stop that finds no task succeeds at once.
  if (!task) co_return;
  task->shutdown().fire();
  auto deadline = std::chrono::steady_clock::now() + kStopWait;
  // On timeout the loop keeps closing in the background; the caller only learns that it did not
  // finish within 2 seconds.
  if (!co_await task->closed().wait_until(deadline)) throw core::Error(still_closing);
}

template <class Task>
std::shared_ptr<Task> find_task(ToolTable<Task>& table, const std::optional<std::string>& id,
                                const std::string& session_id) {
  std::lock_guard lock(table.mutex);
  // With an id, the session is not compared. Without one, the first of the session's tasks in id
  // order is taken.
  if (id) {
    auto it = table.tasks.find(*id);
    return it == table.tasks.end() ? nullptr : it->second;
  }
  for (const auto& [key, task] : table.tasks)
    if (task->session_id() == session_id) return task;
  return nullptr;
}

template <class Task, class Info = decltype(std::declval<Task>().info())>
std::vector<Info> list_infos(ToolTable<Task>& table, const std::string& session_id) {
  std::vector<Info> out;
  {
    std::lock_guard lock(table.mutex);
    for (const auto& [key, task] : table.tasks)
      if (task->session_id() == session_id) out.push_back(task->info());
  }
  // Infos are sorted after the lock is released; the stable sort keeps id order among equal ports.
  std::stable_sort(out.begin(), out.end(), [](const Info& a, const Info& b) { return a.local_port < b.local_port; });
  return out;
}

}  // namespace

// ---- records ----

std::string cut_chars(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Checked before decoding, so a limit of 0 gives an empty text. For example, limit 2 on "aé!"
    // counts 'a' and the two-byte 'é', then returns those 3 bytes.
    if (count == limit) return text.substr(0, i);
    std::size_t n = core::utf8_decode(text, i, &cp);
    // An undecodable byte advances by one and counts as one character, so the loop always moves
    // forward.
    i += n == 0 ? 1 : n;
    ++count;
  }
  return text;
}

void ToolTask::set_error(std::optional<std::string> text) {
  if (text) text = cut_chars(*text, kLastErrorChars);
  std::lock_guard lock(error_mutex_);
  last_error_ = std::move(text);
}

std::optional<std::string> ToolTask::last_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

models::LocalForwardInfo ForwardTask::info() const {
  return models::LocalForwardInfo{id(), local_port(), remote_host_, remote_port_, last_error()};
}

models::SocksProxyInfo SocksTask::info() const { return models::SocksProxyInfo{id(), local_port(), last_error()}; }

bool SessionToolsState::try_take_sample_permit() {
  // compare_exchange_weak reloads left on any failure, spurious ones included, so the loop retries
  // with the current count and never takes it below zero.
  int left = sample_permits_.load();
  while (left > 0)
    if (sample_permits_.compare_exchange_weak(left, left - 1)) return true;
  return false;
}

void SessionToolsState::return_sample_permit() { ++sample_permits_; }

std::optional<std::string> destination_host(std::string_view text) {
  std::string trimmed(core::trim(text));
  // Brackets are stripped only for the address test. "[::1]" yields "::1", while a bracketed name
  // keeps its brackets for the host-name test and fails there.
  std::string inner = trimmed;
  if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
  if (is_ip_address(inner)) return inner;
  // A host name is returned as trimmed, with any trailing dot kept.
  if (is_host_name(trimmed)) return trimmed;
  return std::nullopt;
}

// ---- commands ----

asio::awaitable<models::LocalForwardInfo> start_local_forward(std::shared_ptr<SessionToolsState> tools,
                                                              session::SessionManager& sessions, std::string session_id,
                                                              std::uint16_t local_port, std::string remote_host,
                                                              std::uint16_t remote_port) {
  // The input is checked before the session is touched, so a bad destination is reported even when
  // the session has closed.
  auto host = destination_host(remote_host);
  if (!host) throw core::Error(kBadDestination);
  if (remote_port == 0) throw core::Error(kBadDestinationPort);
  auto live = live_session(sessions, session_id);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Binding comes before enter, so a port already in use fails without touching the table.
  auto listener = bind_listener(strand, local_port, kForwardBindFailed);
  auto port = bound_port(listener);
  auto task = std::make_shared<ForwardTask>(core::new_id(), session_id, port, *host, remote_port);
  // A failure here drops the listener, which closes it.
  enter(*tools->forwards, task, kMaxForwards, kTooManyForwards, live.removed);

  // The removal callback holds the table weakly; once the table is gone, it does nothing.
  std::weak_ptr<ToolTable<ForwardTask>> table = tools->forwards;
  session::ServiceLoop loop{std::move(listener), std::move(live.connection), live.removed, task,
                            [table, id = task->id()] {
                              if (auto t = table.lock()) t->remove(id);
                            },
                            session::forward_runner(task)};
  // The info is returned right after launch, and the listener is already bound, so its port is
  // live.
  session::launch_service_loop(strand, std::move(loop));
  co_return task->info();
}

asio::awaitable<void> stop_local_forward(std::shared_ptr<SessionToolsState> tools, std::string session_id,
                                         std::optional<std::string> forward_id) {
  std::shared_ptr<ToolTask> task = find_task(*tools->forwards, forward_id, session_id);
  co_await stop_task(std::move(task), kForwardStillClosing);
}

std::vector<models::LocalForwardInfo> list_local_forwards(SessionToolsState& tools, const std::string& session_id) {
  return list_infos(*tools.forwards, session_id);
}

std::optional<models::LocalForwardInfo> get_local_forward(SessionToolsState& tools, const std::string& session_id) {
  // The first forward of the session in id order, or none.
  auto task = find_task(*tools.forwards, std::nullopt, session_id);
  if (!task) return std::nullopt;
  return task->info();
}

asio::awaitable<models::SocksProxyInfo> start_socks5_proxy(std::shared_ptr<SessionToolsState> tools,
                                                           session::SessionManager& sessions, std::string session_id,
                                                           std::uint16_t local_port) {
  auto live = live_session(sessions, session_id);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto listener = bind_listener(strand, local_port, kProxyBindFailed);
  auto port = bound_port(listener);
  auto task = std::make_shared<SocksTask>(core::new_id(), session_id, port);
  enter(*tools->proxies, task, kMaxProxies, kTooManyProxies, live.removed);

  std::weak_ptr<ToolTable<SocksTask>> table = tools->proxies;
  session::ServiceLoop loop{std::move(listener), std::move(live.connection), live.removed, task,
                            [table, id = task->id()] {
                              if (auto t = table.lock()) t->remove(id);
                            },
                            session::socks5_runner(task)};
  session::launch_service_loop(strand, std::move(loop));
  co_return task->info();
}

asio::awaitable<void> stop_socks5_proxy(std::shared_ptr<SessionToolsState> tools, std::string proxy_id) {
  // The empty session id is never compared, because an id is always passed.
  std::shared_ptr<ToolTask> task = find_task(*tools->proxies, std::optional<std::string>(proxy_id), "");
  co_await stop_task(std::move(task), kProxyStillClosing);
}

std::vector<models::SocksProxyInfo> list_socks5_proxies(SessionToolsState& tools, const std::string& session_id) {
  return list_infos(*tools.proxies, session_id);
}

}  // namespace session_tools
