#pragma once
// One running instance per user. The first launch listens on a Unix socket in a directory only the
// user can enter ($XDG_RUNTIME_DIR, else /tmp/tarnwick-<uid>, 0700); a second launch hands its
// argument list and working directory to the first over that socket and exits. Both ends check
// that the peer runs as the same user (SO_PEERCRED). When anything about this fails, the launch
// simply starts without the guard.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/env.h"

namespace webview {

struct Handover {
  std::vector<std::string> args;  // program path first
  std::string cwd;
  bool operator==(const Handover&) const = default;
};

inline constexpr std::size_t kMaxHandoverBytes = 1u << 20;

// {"args":[…],"cwd":"…"}; bytes that are not UTF-8 become U+FFFD.
std::string encode_handover(const Handover& launch);
std::optional<Handover> decode_handover(std::string_view text);

// The directory for the socket, or none when no safe one exists. `tmp_root` is "/tmp" outside tests.
std::optional<std::string> instance_socket_dir(const core::Environment& env, uid_t uid,
                                               const std::string& tmp_root = "/tmp");

class InstanceGuard {
 public:
  enum class Outcome {
    First,  // this process is the instance; call listen() once the app can take hand-overs
    HandedOver,  // a running instance took the launch; this process should exit
    Unguarded,  // neither was possible; start without the guard
  };
  using Callback = std::function<void(Handover)>;

  // Hands `launch` to the instance listening in `dir`, or becomes that instance.
  static std::pair<Outcome, std::unique_ptr<InstanceGuard>> acquire(const std::string& dir, const Handover& launch);

  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  const std::string& socket_path() const { return path_; }

  // Accepts hand-overs on a thread of its own, for the rest of the process. Each connection is
  // served on a thread of its own within its own time limit, and its launch passed to `callback`
  // there, so the callback may run on several threads at once. Connections from other users are
  // closed unread.
  void listen(Callback callback);

 private:
  InstanceGuard(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace webview
