#pragma once
// One TCP connection of an FTP session (the control connection or a data connection), plain or
// under TLS, with blocking calls that never wait longer than an idle limit and that give up at the
// next tick once a cancel or interrupt flag is set.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>

#include "core/unique_fd.h"

namespace transfer {

// Kinds of core::Error raised by the stream's waits.
inline constexpr const char* kFtpTimeout = "FtpTimeout";
inline constexpr const char* kFtpCancelled = "FtpCancelled";

// Ends a session's waits for good, from any thread: the session being dropped, or its connect
// being cancelled. Every wait watches its descriptor as well as the socket, so a wait in progress
// (name lookup, TCP connect, handshake, reply) gives up at once rather than at its next tick.
class FtpInterrupt {
 public:
  FtpInterrupt();
  FtpInterrupt(const FtpInterrupt&) = delete;
  FtpInterrupt& operator=(const FtpInterrupt&) = delete;

  void fire();
  bool fired() const { return fired_.load(std::memory_order_acquire); }
  int wake_fd() const { return wake_.get(); }  // readable once fired

 private:
  std::atomic<bool> fired_{false};
  core::UniqueFd wake_;
};

struct FtpWaitRules {
  std::chrono::milliseconds idle{30000};
  // An absolute bound as well (the connect phase); none by default.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const std::atomic<bool>* cancel = nullptr;  // a transfer's cancel flag
  const FtpInterrupt* interrupt = nullptr;
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), within the rules' bounds.
void ftp_wait_fd(int fd, short events, const FtpWaitRules& rules);

class FtpStream {
 public:
  FtpStream() = default;
  FtpStream(FtpStream&&) = default;
  FtpStream& operator=(FtpStream&&) = default;

  // Resolves `host` (within the rules' bounds: a name lookup that hangs is given up, not waited
  // for) and connects to the first address that answers.
  static FtpStream connect(const std::string& host, std::uint16_t port, const FtpWaitRules& rules);
  // Connects to the given address with the port replaced.
  static FtpStream connect_to(const sockaddr_storage& address, std::uint16_t port, const FtpWaitRules& rules);

  // TLS handshake as a client; the certificate must chain to the context's anchors and name
  // `server_name` (a DNS name or an IP address). `resume` offers a session to resume (the
  // stream takes its own reference).
  void start_tls(SSL_CTX* ctx, const std::string& server_name, SSL_SESSION* resume, const FtpWaitRules& rules);
  // A data connection may end without close_notify: the server's final reply on the protected
  // control connection says whether the transfer was complete.
  void accept_eof_without_close_notify();

  // Up to n bytes; 0 at the end of the stream.
  std::size_t read_some(char* buf, std::size_t n, const FtpWaitRules& rules);
  void write_all(const char* buf, std::size_t n, const FtpWaitRules& rules);
  // Sends close_notify if it can go at once, without waiting for anything.
  void try_close_notify();
  // Sends close_notify (TLS) and the TCP end of stream, best effort.
  void finish(const FtpWaitRules& rules);

  bool is_open() const { return static_cast<bool>(fd_); }
  SSL* ssl() const { return ssl_.get(); }
  const sockaddr_storage& peer() const { return peer_; }

 private:
  enum class Want { Read, Write };
  void wait(Want want, const FtpWaitRules& rules) { ftp_wait_fd(fd_.get(), want == Want::Read ? POLLIN : POLLOUT, rules); }

  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  core::UniqueFd fd_;
  std::unique_ptr<SSL, SslFree> ssl_;
  sockaddr_storage peer_{};
};

}  // namespace transfer
