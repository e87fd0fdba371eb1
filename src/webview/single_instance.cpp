/*
 * Keeps one running instance per user. A launch first takes a file lock in a private per-user
 * directory, then tries to hand its arguments and working directory, as JSON, over a Unix socket
 * in that directory to an instance already listening there. If that instance acknowledges, the
 * launch is handed over; if nobody listens, the launch binds the socket and becomes the first,
 * whose listen thread accepts later launches, serves each on a detached thread and passes each
 * decoded launch to the callback. Any other failure leaves the launch unguarded. The guard's
 * destructor stops the accept thread and removes the socket file.
 */
#include "webview/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "core/json.h"
#include "core/unique_fd.h"

namespace webview {

namespace {

constexpr const char* kSocketName = "tarnwick.sock";
constexpr const char* kLockName = "tarnwick.lock";
constexpr const char* kAck = "ok\n";
// Bounds each wait for the socket to become writable, and the hand-over's wait for the
// acknowledgement.
constexpr int kIoTimeoutMs = 10000;
// A connection is served on a thread of its own, whole within this time, so a client that
// connects and says nothing (or trickles) delays nobody else and holds its thread for at most this.
constexpr auto kServeLimit = std::chrono::seconds(10);
// Connections served at once; past this a new one is closed unread. Only the same user can connect.
constexpr int kMaxServing = 16;
// How long acquire waits for another launch to release the lock before giving up and running
// unguarded.
constexpr auto kLockWait = std::chrono::seconds(5);

using core::UniqueFd;

// lstat does not follow a symlink, so a link fails the S_ISDIR test. The directory must belong to
// uid and grant nothing to group or others: 0700 passes, 0750 fails.
bool private_dir(const std::string& path, uid_t uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The copy includes the terminating zero, so the path must be shorter than sun_path; on Linux,
  // with its 108-byte sun_path, paths of 108 bytes or more are refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool peer_is_user(int fd, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A failed query counts the peer as a stranger.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == uid;
}

// Waits for the descriptor to become readable or writable within the hand-over time limit.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0) return false;
    // EINTR restarts the poll with the full timeout. A result above zero also covers POLLHUP and
    // POLLERR; the caller's next send or recv then reports those.
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, kIoTimeoutMs)) return false;
    // MSG_NOSIGNAL makes a peer that has closed produce an error here instead of SIGPIPE. A short
    // send advances the view and goes round again.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int ms_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Clamped at zero, so a deadline that has passed makes poll return at once rather than block
  // forever on a negative timeout.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads until the peer closes its side, at most `limit` bytes, by the deadline. None on time-out,
// error or excess.
std::optional<std::string> read_to_end(int fd, std::size_t limit,
                                       std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buf[16384];
  for (;;) {
    if (!wait_for(fd, POLLIN, ms_until(deadline))) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    // Success comes only at end of stream, so a peer that never closes its side ends in nullopt at
    // the deadline.
    if (n == 0) return out;
    // Checked before appending, so exactly `limit` bytes are accepted: with limit 64, a 64-byte
    // reply is returned and a 65-byte one is refused.
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

UniqueFd take_lock(const std::string& dir) {
  std::string path = dir + "/" + kLockName;
  // O_NOFOLLOW refuses a symlink at the lock path. The lock lasts as long as the returned
  // descriptor, which in acquire spans the hand-over and the bind.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return {};
  auto deadline = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another launch holds the lock; that case and EINTR retry every 20 ms, and
    // any other error gives up.
    if (errno != EWOULDBLOCK && errno != EINTR) return {};
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fd;
}

// NoListener is the only result after which a launch binds its own socket. Failed means an
// instance may exist but could not be reached, so acquire does not bind over it.
enum class HandResult { Delivered, NoListener, Failed };

HandResult hand_over(const std::string& path, const Handover& launch) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return HandResult::Failed;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return HandResult::Failed;
  // ENOENT means there is no socket file; ECONNREFUSED means a file that nobody accepts on, such
  // as one left by an ended instance.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return errno == ECONNREFUSED || errno == ENOENT ? HandResult::NoListener : HandResult::Failed;
  // Our private directory should hold nobody else's socket; never give a launch to one that does.
  if (!peer_is_user(fd.get(), ::getuid())) return HandResult::Failed;
  std::string message = encode_handover(launch);
  // serve reads at most kMaxHandoverBytes, so a larger message could never be taken.
  if (message.size() > kMaxHandoverBytes) return HandResult::Failed;
  if (!write_all(fd.get(), message)) return HandResult::Failed;
  ::shutdown(fd.get(), SHUT_WR);
  // The write side was shut down just before this, because serve reads until end of stream;
  // without that, both sides would wait until their deadlines.
  auto ack = read_to_end(fd.get(), 64, std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs));
  // Only the exact acknowledgement counts; a listener that closes without it, for example because
  // decoding failed, gives Failed.
  return ack && *ack == kAck ? HandResult::Delivered : HandResult::Failed;
}

UniqueFd bind_listener(const std::string& path) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return {};
  struct stat st {};
  // Anything at the path other than a socket is left alone, and binding fails.
  if (::lstat(path.c_str(), &st) == 0) {
    // Left behind by an instance that ended: nobody answered on it.
    if (!S_ISSOCK(st.st_mode) || ::unlink(path.c_str()) != 0) return {};
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  // The umask makes the socket file that bind creates accessible to its owner only.
  mode_t old = ::umask(077);
  int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd.get(), 16) != 0) return {};
  return fd;
}

// Serves one connection: checks the peer, reads the launch, acknowledges it.
std::optional<Handover> serve(int fd) {
  // The peer is checked before anything is read, so a stranger's connection closes unanswered.
  if (!peer_is_user(fd, ::getuid())) return std::nullopt;
  auto text = read_to_end(fd, kMaxHandoverBytes, std::chrono::steady_clock::now() + kServeLimit);
  if (!text) return std::nullopt;
  auto launch = decode_handover(*text);
  if (!launch) return std::nullopt;
  // The acknowledgement is written only after the launch decodes; the launch is returned whether
  // or not it gets through.
  write_all(fd, kAck);
  return launch;
}

}  // namespace

std::string encode_handover(const Handover& launch) {
  core::Json args = core::Json::array();
  // Passing through to_valid_utf8 keeps the JSON text valid even for arguments or paths that are
  // not.
  for (const auto& a : launch.args) args.push_back(core::to_valid_utf8(a));
  return core::dump_json(core::Json{{"args", std::move(args)}, {"cwd", core::to_valid_utf8(launch.cwd)}});
}

std::optional<Handover> decode_handover(std::string_view text) {
  try {
    core::Json v = core::parse_json(text);
    // Extra keys are ignored, a single argument that is not a string rejects the whole launch, and
    // any parse exception is caught into nullopt.
    if (!v.is_object() || !v.contains("args") || !v.contains("cwd")) return std::nullopt;
    const auto& args = v.at("args");
    const auto& cwd = v.at("cwd");
    if (!args.is_array() || !cwd.is_string()) return std::nullopt;
    Handover out;
    for (const auto& a : args) {
      if (!a.is_string()) return std::nullopt;
      out.args.push_back(a.get<std::string>());
    }
    out.cwd = cwd.get<std::string>();
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> instance_socket_dir(const core::Environment& env, uid_t uid, const std::string& tmp_root) {
  // XDG_RUNTIME_DIR is taken only when it is absolute and private to uid.
  if (auto runtime = env.get("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') {
    if (private_dir(*runtime, uid)) return *runtime;
  }
  std::string dir = tmp_root + "/tarnwick-" + std::to_string(uid);
  // An existing directory is reused only if private_dir accepts it, so one owned by another user
  // or with a looser mode gives nullopt.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!private_dir(dir, uid)) return std::nullopt;
  return dir;
}

std::pair<InstanceGuard::Outcome, std::unique_ptr<InstanceGuard>> InstanceGuard::acquire(const std::string& dir,
                                                                                        const Handover& launch) {
  const std::string path = dir + "/" + kSocketName;
  // Two launches at the same moment must not both decide that they are the first.
  UniqueFd lock = take_lock(dir);
  if (!lock) return {Outcome::Unguarded, nullptr};
  switch (hand_over(path, launch)) {
    case HandResult::Delivered:
      return {Outcome::HandedOver, nullptr};
    case HandResult::Failed:
      return {Outcome::Unguarded, nullptr};
    case HandResult::NoListener:
      break;
  }
  UniqueFd fd = bind_listener(path);
  if (!fd) return {Outcome::Unguarded, nullptr};
  // The guard takes over the descriptor; its destructor closes it and unlinks the socket path.
  return {Outcome::First, std::unique_ptr<InstanceGuard>(new InstanceGuard(fd.release(), path))};
}

InstanceGuard::~InstanceGuard() {
  // Set before the shutdown, so an accept woken by the shutdown sees it and returns rather than
  // treating the failed accept as an error.
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void InstanceGuard::listen(Callback callback) {
  // Shared with the connection threads, which may outlive a guard destroyed by a test.
  auto shared_callback = std::make_shared<const Callback>(std::move(callback));
  auto serving = std::make_shared<std::atomic<int>>(0);
  // The accept loop runs until the guard stops it or accept fails with an error it does not retry.
  thread_ = std::thread([this, shared_callback, serving] {
    for (;;) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (stopping_) {
        if (conn >= 0) ::close(conn);
        return;
      }
      if (conn < 0) {
        // EINTR and ECONNABORTED retry at once. Running out of descriptors waits 100 ms first, so
        // the loop does not spin; any other error ends the listener.
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
          if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        return;
      }
      UniqueFd owned(conn);
      // fetch_add returns the count before this connection, so with kMaxServing at 16 the
      // seventeenth concurrent connection sees 16, is uncounted again, and closes unread when
      // `owned` goes out of scope.
      if (serving->fetch_add(1) >= kMaxServing) {
        serving->fetch_sub(1);
        continue;
      }
      try {
        std::thread([fd = std::make_shared<UniqueFd>(std::move(owned)), shared_callback, serving] {
          auto launch = serve(fd->get());
          // The connection closes before the callback runs, so the client is not kept waiting on
          // it. The count drops only after the callback returns, so a callback still running
          // counts toward the limit.
          fd->reset();
          if (launch) (*shared_callback)(std::move(*launch));
          serving->fetch_sub(1);
        }).detach();
      } catch (const std::system_error&) {
        serving->fetch_sub(1);  // no thread to be had: the connection closes unread
      }
    }
  });
}

}  // namespace webview
