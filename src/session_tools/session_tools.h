#pragma once
// Helpers that ride a live SSH terminal session: local port forwards, local SOCKS5 proxies and
// server metric samples. Forwards and proxies live in application-wide tables (at most 16 of each);
// each listens on 127.0.0.1 only and carries every accepted connection over a direct-tcpip channel
// of the session's own SSH connection. A service loop (session_tools/forward_service.h) owns each
// listener and removes its table entry when it ends.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "models/sessions.h"
#include "session/sync.h"

namespace session {
class SessionManager;
}

namespace session_tools {

inline constexpr std::size_t kMaxForwards = 16;
inline constexpr std::size_t kMaxProxies = 16;
inline constexpr int kMetricSamplePermits = 8;
// Last errors are kept to this many characters.
inline constexpr std::size_t kLastErrorChars = 300;

inline constexpr const char* kToolsSessionClosed = "The selected SSH session has closed";
inline constexpr const char* kBadDestination = "Use a destination hostname or IP address";
inline constexpr const char* kBadDestinationPort = "The destination port must be between 1 and 65535";
inline constexpr const char* kForwardStateUnavailable = "Port forwarding state unavailable";
inline constexpr const char* kProxyStateUnavailable = "SOCKS5 proxy state unavailable";
inline constexpr const char* kTooManyForwards = "Too many active local forwards";
inline constexpr const char* kTooManyProxies = "Too many active SOCKS5 proxies";
inline constexpr const char* kForwardStillClosing = "The local forward is still closing";
inline constexpr const char* kProxyStillClosing = "SOCKS5 proxy is still closing";

// What a forward and a proxy share: identity, the signals between the commands and the service
// loop, and the last error of its connections.
class ToolTask {
 public:
  ToolTask(std::string id, std::string session_id, std::uint16_t local_port)
      : id_(std::move(id)), session_id_(std::move(session_id)), local_port_(local_port) {}
  virtual ~ToolTask() = default;

  const std::string& id() const { return id_; }
  const std::string& session_id() const { return session_id_; }
  std::uint16_t local_port() const { return local_port_; }

  // Fired by a stop command; the service loop listens to it.
  const session::Latch& shutdown() const { return shutdown_; }
  // Fired by the service loop as its last act, once the listener and every connection are closed.
  const session::Latch& closed() const { return closed_; }

  // Replaces the last error: a text is cut to its first 300 characters; none clears it.
  void set_error(std::optional<std::string> text);
  std::optional<std::string> last_error() const;

 private:
  std::string id_;
  std::string session_id_;
  std::uint16_t local_port_;
  session::Latch shutdown_;
  session::Latch closed_;
  mutable std::mutex error_mutex_;
  std::optional<std::string> last_error_;
};

class ForwardTask : public ToolTask {
 public:
  ForwardTask(std::string id, std::string session_id, std::uint16_t local_port, std::string remote_host,
              std::uint16_t remote_port)
      : ToolTask(std::move(id), std::move(session_id), local_port),
        remote_host_(std::move(remote_host)),
        remote_port_(remote_port) {}
  const std::string& remote_host() const { return remote_host_; }
  std::uint16_t remote_port() const { return remote_port_; }
  models::LocalForwardInfo info() const;

 private:
  std::string remote_host_;
  std::uint16_t remote_port_;
};

class SocksTask : public ToolTask {
 public:
  using ToolTask::ToolTask;
  models::SocksProxyInfo info() const;
};

// One application-wide table of running tasks.
template <class Task>
struct ToolTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Task>> tasks;

  void remove(const std::string& id) {
    std::lock_guard lock(mutex);
    tasks.erase(id);
  }
};

class SessionToolsState {
 public:
  SessionToolsState() = default;

  std::shared_ptr<ToolTable<ForwardTask>> forwards = std::make_shared<ToolTable<ForwardTask>>();
  std::shared_ptr<ToolTable<SocksTask>> proxies = std::make_shared<ToolTable<SocksTask>>();

  // The metric samples' semaphore: a permit is taken without waiting.
  bool try_take_sample_permit();
  void return_sample_permit();

 private:
  std::atomic<int> sample_permits_{kMetricSamplePermits};
};

// The accepted destination text, or none: an IP address (brackets removed) or a host name of
// letters, digits, '-' and '_' in labels of 1 to 63 bytes, 253 bytes at most.
std::optional<std::string> destination_host(std::string_view text);

// A text cut to its first `limit` characters (UTF-8 code points; invalid bytes count as one each).
std::string cut_chars(const std::string& text, std::size_t limit);

// The command bodies. Failures are plain texts (core::Error with one message).
asio::awaitable<models::LocalForwardInfo> start_local_forward(std::shared_ptr<SessionToolsState> tools,
                                                              session::SessionManager& sessions, std::string session_id,
                                                              std::uint16_t local_port, std::string remote_host,
                                                              std::uint16_t remote_port);
asio::awaitable<void> stop_local_forward(std::shared_ptr<SessionToolsState> tools, std::string session_id,
                                         std::optional<std::string> forward_id);
std::vector<models::LocalForwardInfo> list_local_forwards(SessionToolsState& tools, const std::string& session_id);
std::optional<models::LocalForwardInfo> get_local_forward(SessionToolsState& tools, const std::string& session_id);

asio::awaitable<models::SocksProxyInfo> start_socks5_proxy(std::shared_ptr<SessionToolsState> tools,
                                                           session::SessionManager& sessions, std::string session_id,
                                                           std::uint16_t local_port);
asio::awaitable<void> stop_socks5_proxy(std::shared_ptr<SessionToolsState> tools, std::string proxy_id);
std::vector<models::SocksProxyInfo> list_socks5_proxies(SessionToolsState& tools, const std::string& session_id);

}  // namespace session_tools
