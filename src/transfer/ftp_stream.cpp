/*
 * Provides blocking socket and TLS I/O for FTP connections on top of nonblocking sockets waited on
 * with poll. Every wait goes through ftp_wait_fd, which enforces an idle limit, an optional
 * deadline, a transfer's cancel flag and an FtpInterrupt, so a lookup, connect, handshake, read,
 * write or close can end early with an error. connect resolves the host and tries its IPv4 and
 * IPv6 addresses. start_tls may then upgrade the stream, read_some and write_all move data, and
 * finish or try_close_notify end it. OpenSSL calls run under SigpipeGuard and clear the thread's
 * error queue around each call.
 */
#include "transfer/ftp_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "core/error.h"

namespace transfer {
namespace {

using Clock = std::chrono::steady_clock;
// How often a wait looks at a transfer's cancel flag.
constexpr std::chrono::milliseconds kTick{100};

// The certificate check result comes first, so a failed verification is reported as that.
// Otherwise only the earliest queued error is shown, and the rest of the queue is cleared so it
// cannot reach a later call on this thread.
std::string tls_error_text(SSL* ssl) {
  long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify != X509_V_OK) return std::string("TLS certificate check failed: ") + X509_verify_cert_error_string(verify);
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS connection failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string("TLS error: ") + buf;
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE once the peer has gone. The
// process keeps the default action, so SIGPIPE is blocked on this thread for the call and a
// signal it raised is taken off the thread's queue before unblocking; the caller sees EPIPE.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending before the guard is left alone; only signals raised while the
    // guard is active are drained.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      timespec zero{0, 0};
      // A zero timeout takes each pending SIGPIPE without waiting. The drain runs before the old
      // mask returns, so none of them is delivered.
      while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

core::UniqueFd new_socket(int family) {
  // Nonblocking, so connect, reads and writes return at once and all waiting happens in
  // ftp_wait_fd under its limits. A failure to set TCP_NODELAY is ignored.
  core::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw core::os_error(errno);
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void set_port(sockaddr_storage& a, std::uint16_t port) {
  // Any family other than AF_INET is treated as IPv6; connect only passes AF_INET and AF_INET6
  // addresses.
  if (a.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(a).sin_port = htons(port);
  else reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(port);
}

socklen_t address_length(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace

// fire makes the eventfd readable. Nothing reads it, so it stays readable and every later wait
// wakes at once.
FtpInterrupt::FtpInterrupt() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!wake_) throw core::os_error(errno);
}

void FtpInterrupt::fire() {
  // The flag is stored before the write, so a waiter woken by the eventfd finds it set.
  fired_.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  // Fails only when the counter is full, and then it is readable already.
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void ftp_wait_fd(int fd, short events, const FtpWaitRules& rules) {
  // The idle limit runs from the start of this call, so each wait gets its own window; the
  // deadline is absolute.
  auto idle_end = Clock::now() + rules.idle;
  for (;;) {
    // The interrupt is checked before the cancel flag and the time, so a fired interrupt always
    // reports a closed connection.
    if (rules.interrupt && rules.interrupt->fired()) throw core::Error("FTP connection closed");
    if (rules.cancel && rules.cancel->load(std::memory_order_relaxed))
      throw core::Error(kFtpCancelled, "Transfer cancelled");
    auto now = Clock::now();
    auto end = idle_end;
    if (rules.deadline) end = std::min(end, *rules.deadline);
    if (now >= end) throw core::Error(kFtpTimeout, "Timed out waiting for the FTP server");
    // The cancel flag is a plain flag: it is looked at every tick.
    auto slice = rules.cancel ? std::min<Clock::duration>(end - now, kTick) : end - now;
    // With no interrupt, the second entry's fd is -1, which poll ignores.
    pollfd p[2] = {{fd, events, 0}, {rules.interrupt ? rules.interrupt->wake_fd() : -1, POLLIN, 0}};
    // Rounding up means 0.4 ms left polls for 1 ms instead of 0; the cap keeps the value within
    // int.
    int ms = static_cast<int>(std::min<std::int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(slice).count(), std::numeric_limits<int>::max()));
    int n = ::poll(p, 2, ms);
    if (n < 0 && errno != EINTR) throw core::os_error(errno);
    // Any event on fd counts, including POLLERR and POLLHUP, so the caller's next call reports the
    // error itself. A wake from the interrupt alone loops back and throws at the top.
    if (n > 0 && p[0].revents != 0) return;
  }
}

namespace {

// A name lookup on a thread of its own: getaddrinfo cannot be given a time limit or be stopped,
// so a lookup that outlives its wait is left to finish alone and cleans up after itself.
struct Lookup {
  // The mutex guards every field below except ready. The side that comes second frees found: the
  // thread if the waiter gave up first, the waiter if the answer was already in.
  std::mutex mutex;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  addrinfo* found = nullptr;
  // The thread writes it once, after setting done, so a readable ready means the result fields are
  // filled.
  core::UniqueFd ready{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
};

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

AddrList resolve(const std::string& host, const FtpWaitRules& rules) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An address needs no lookup.
  hints.ai_flags = AI_NUMERICHOST;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) return AddrList(found, &freeaddrinfo);
  hints.ai_flags = 0;

  auto lookup = std::make_shared<Lookup>();
  if (!lookup->ready) throw core::os_error(errno);
  // The thread holds copies of host and hints and a share of lookup, so its data stays valid after
  // resolve returns or throws.
  std::thread([lookup, host, hints] {
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    std::lock_guard g(lookup->mutex);
    if (lookup->abandoned) {
      if (rc == 0) freeaddrinfo(result);
      return;
    }
    lookup->rc = rc;
    lookup->found = result;
    lookup->done = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(lookup->ready.get(), &one, sizeof one);
  }).detach();
  try {
    ftp_wait_fd(lookup->ready.get(), POLLIN, rules);
  } catch (...) {
    // Setting abandoned under the mutex decides who frees the result; a thread still running will
    // see the mark and free its own answer.
    std::lock_guard g(lookup->mutex);
    lookup->abandoned = true;
    if (lookup->done && lookup->rc == 0) freeaddrinfo(lookup->found);
    throw;
  }
  std::lock_guard g(lookup->mutex);
  // The wait returned because ready was written, so done is set and rc and found hold the thread's
  // result.
  if (lookup->rc != 0) throw core::Error(std::string("Failed to resolve ") + host + ": " + gai_strerror(lookup->rc));
  return AddrList(lookup->found, &freeaddrinfo);
}

}  // namespace

FtpStream FtpStream::connect_to(const sockaddr_storage& address, std::uint16_t port, const FtpWaitRules& rules) {
  FtpStream s;
  s.peer_ = address;
  set_port(s.peer_, port);
  s.fd_ = new_socket(address.ss_family);
  // A nonblocking connect usually reports EINPROGRESS. Once the socket is writable, SO_ERROR holds
  // the outcome, and ECONNREFUSED, for example, is thrown as an os_error.
  if (::connect(s.fd_.get(), reinterpret_cast<const sockaddr*>(&s.peer_), address_length(s.peer_)) != 0) {
    if (errno != EINPROGRESS) throw core::os_error(errno);
    s.wait(Want::Write, rules);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) throw core::os_error(err);
  }
  return s;
}

FtpStream FtpStream::connect(const std::string& host, std::uint16_t port, const FtpWaitRules& rules) {
  AddrList list = resolve(host, rules);
  std::optional<core::Error> last;
  // Addresses are tried in resolver order. A timeout or cancel stops at once; other failures move
  // on, and the last is rethrown if none connects.
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage a{};
    std::memcpy(&a, ai->ai_addr, ai->ai_addrlen);
    try {
      return connect_to(a, port, rules);
    } catch (const core::Error& e) {
      if (e.is(kFtpTimeout) || e.is(kFtpCancelled)) throw;
      last = e;
    }
  }
  if (last) throw *last;
  throw core::Error("No address found for " + host);
}

void FtpStream::start_tls(SSL_CTX* ctx, const std::string& server_name, SSL_SESSION* resume,
                          const FtpWaitRules& rules) {
  ssl_.reset(SSL_new(ctx));
  if (!ssl_) throw core::Error(tls_error_text(nullptr));
  SSL* s = ssl_.get();
  unsigned char ip[16];
  // An address literal is checked against the certificate's IP entries and sent without SNI. A
  // name is sent as SNI and checked as a host name.
  bool is_ip = inet_pton(AF_INET, server_name.c_str(), ip) == 1 || inet_pton(AF_INET6, server_name.c_str(), ip) == 1;
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), server_name.c_str()) != 1)
      throw core::Error("Invalid server address for TLS: " + server_name);
  } else {
    SSL_set_tlsext_host_name(s, server_name.c_str());
    if (SSL_set1_host(s, server_name.c_str()) != 1) throw core::Error("Invalid server name for TLS: " + server_name);
  }
  // A session from an earlier connection, when given, is offered for resumption.
  if (resume) SSL_set_session(s, resume);
  SSL_set_fd(s, fd_.get());
  // SSL_get_error reads the thread's error queue, so the queue is cleared before the handshake
  // starts.
  ERR_clear_error();
  SigpipeGuard no_sigpipe;
  for (;;) {
    int rc = SSL_connect(s);
    if (rc == 1) return;
    int err = SSL_get_error(s, rc);
    // On the nonblocking socket the handshake pauses whenever it needs the socket, then resumes
    // after a wait under the same rules.
    if (err == SSL_ERROR_WANT_READ) wait(Want::Read, rules);
    else if (err == SSL_ERROR_WANT_WRITE) wait(Want::Write, rules);
    else throw core::Error(tls_error_text(s));
  }
}

void FtpStream::accept_eof_without_close_notify() {
  // With this option OpenSSL reports a TCP close without close_notify as end of data instead of an
  // error.
  if (ssl_) SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
}

std::size_t FtpStream::read_some(char* buf, std::size_t n, const FtpWaitRules& rules) {
  if (!fd_) throw core::Error("FTP connection closed");
  std::optional<SigpipeGuard> no_sigpipe;
  if (ssl_) no_sigpipe.emplace();
  for (;;) {
    if (ssl_) {
      std::size_t got = 0;
      ERR_clear_error();
      // Clearing errno lets SSL_ERROR_SYSCALL with errno 0 be read as an end of stream without
      // close_notify.
      errno = 0;
      int rc = SSL_read_ex(ssl_.get(), buf, n, &got);
      if (rc == 1) {
        // One call yields one TLS record (16 KiB at most): take the records that are already here
        // as well, so the caller handles full chunks.
        std::size_t more = 0;
        while (got < n && SSL_read_ex(ssl_.get(), buf + got, n - got, &more) == 1) got += more;
        // The extra reads stop at the first one that would block or fail. That error is cleared,
        // and any real failure shows again on the next call.
        ERR_clear_error();
        return got;
      }
      int err = SSL_get_error(ssl_.get(), rc);
      // Returning 0 means end of data, from the peer's close_notify or a bare TCP close.
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_WANT_READ) wait(Want::Read, rules);
      else if (err == SSL_ERROR_WANT_WRITE) wait(Want::Write, rules);
      else if (err == SSL_ERROR_SYSCALL && errno != 0) throw core::os_error(errno);
      else if (err == SSL_ERROR_SYSCALL) return 0;
      else throw core::Error(tls_error_text(ssl_.get()));
    } else {
      ssize_t rc = ::recv(fd_.get(), buf, n, 0);
      // recv returns 0 once the peer has closed; EINTR retries.
      if (rc >= 0) return static_cast<std::size_t>(rc);
      if (errno == EAGAIN || errno == EWOULDBLOCK) wait(Want::Read, rules);
      else if (errno != EINTR) throw core::os_error(errno);
    }
  }
}

// Returns only after all n bytes are written; each successful call advances buf by what it wrote.
void FtpStream::write_all(const char* buf, std::size_t n, const FtpWaitRules& rules) {
  if (!fd_) throw core::Error("FTP connection closed");
  std::optional<SigpipeGuard> no_sigpipe;
  if (ssl_) no_sigpipe.emplace();
  while (n > 0) {
    if (ssl_) {
      std::size_t put = 0;
      ERR_clear_error();
      errno = 0;
      int rc = SSL_write_ex(ssl_.get(), buf, n, &put);
      if (rc == 1) {
        buf += put;
        n -= put;
        continue;
      }
      // Unlike read_some, SSL_ERROR_SYSCALL with errno 0 is an error here and is reported through
      // tls_error_text.
      int err = SSL_get_error(ssl_.get(), rc);
      if (err == SSL_ERROR_WANT_READ) wait(Want::Read, rules);
      else if (err == SSL_ERROR_WANT_WRITE) wait(Want::Write, rules);
      else if (err == SSL_ERROR_SYSCALL && errno != 0) throw core::os_error(errno);
      else throw core::Error(tls_error_text(ssl_.get()));
    } else {
      // MSG_NOSIGNAL keeps send from raising SIGPIPE, so the plain path needs no guard.
      ssize_t rc = ::send(fd_.get(), buf, n, MSG_NOSIGNAL);
      if (rc >= 0) {
        buf += rc;
        n -= static_cast<std::size_t>(rc);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait(Want::Write, rules);
      } else if (errno != EINTR) {
        throw core::os_error(errno);
      }
    }
  }
}

// Makes one SSL_shutdown attempt with no waiting and ignores its result; the queue is cleared
// afterwards.
void FtpStream::try_close_notify() {
  if (!ssl_) return;
  SigpipeGuard no_sigpipe;
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

// Waits use the caller's rules, so a timeout or cancel during the close throws.
void FtpStream::finish(const FtpWaitRules& rules) {
  if (!fd_) return;
  if (ssl_) {
    SigpipeGuard no_sigpipe;
    // One close_notify is enough: the server's answer to it is not awaited.
    for (int i = 0; i < 50; ++i) {
      ERR_clear_error();
      int rc = SSL_shutdown(ssl_.get());
      // 0 means our close_notify went out, and 1 means the peer's arrived too; either ends the
      // loop. Only WANT_WRITE waits and retries, for at most 50 tries.
      if (rc >= 0) break;
      int err = SSL_get_error(ssl_.get(), rc);
      if (err == SSL_ERROR_WANT_WRITE) wait(Want::Write, rules);
      else if (err == SSL_ERROR_WANT_READ) break;
      else break;
    }
    ERR_clear_error();
  }
  ::shutdown(fd_.get(), SHUT_WR);
  // Closing with unread bytes in the receive queue (a late session ticket, the peer's
  // close_notify) sends a reset, and a reset makes the peer drop data it has not read yet: wait
  // for the peer to close its side first.
  char sink[4096];
  for (;;) {
    if (ssl_) {
      // Read through TLS: the peer's close_notify and late tickets are records, not raw bytes.
      std::size_t got = 0;
      ERR_clear_error();
      if (SSL_read_ex(ssl_.get(), sink, sizeof sink, &got) == 1) continue;
      // SSL_read_ex returned 0, which is also the value passed here. ZERO_RETURN at the peer's
      // close_notify, or any error, ends the drain.
      int err = SSL_get_error(ssl_.get(), 0);
      ERR_clear_error();
      if (err != SSL_ERROR_WANT_READ) break;
    } else {
      ssize_t rc = ::recv(fd_.get(), sink, sizeof sink, 0);
      // 0 is the peer's FIN, so its side is closed and the drain can stop.
      if (rc == 0) break;
      if (rc > 0) continue;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    }
    // Both branches reach this point only when nothing is readable yet.
    wait(Want::Read, rules);
  }
}

}  // namespace transfer
