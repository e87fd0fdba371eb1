#pragma once
// One SFTP version 3 session over a byte stream (an SSH channel running the "sftp" subsystem, or a
// pipe to a local sftp-server in tests).
//
// Requests are multiplexed: send() numbers a request, queues it for the writer and returns a
// ticket at once, so a transfer keeps many requests in flight; wait() gives the ticket's reply. At
// most max_requests_sent are out unanswered; the rest are held, in order, until replies come back.
// Replies arrive at one place (the reader), which checks each reply's id against the requests in
// flight and its type against what that request may be answered with. A request gives up once the
// server has been silent for the session's request time-out while it waited: the time-out has
// passed both since send() queued it and since the last bytes came from the server. On a slow link
// a request waits behind every byte queued before it, in both directions (an upload or a download
// keeps megabytes in flight), for longer than the time-out while the replies before it keep
// coming: that server is slow, not gone. A reply that arrives after its request gave up is
// dropped. A reply nobody asked for, a malformed packet or the end of the stream ends the session:
// every request in flight and every later one fails with that reason.
//
// Thread safety: every member may be called from any thread or coroutine at the same time. The
// reader and writer run on a strand of their own; waits complete on the waiting coroutine's
// executor.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/error.h"
#include "transfer/listing_stop.h"
#include "transfer/sftp_protocol.h"

namespace transfer::sftp {

// ---- limits ----------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kRequestTimeout{30};
// READDIR requests of one listing in flight at most.
inline constexpr std::size_t kReaddirWindow = 8;
// Requests sent and not yet answered, at most; later ones wait their turn in the session. An OpenSSH
// sftp-server reads what is sent to it faster than it handles small requests, and keeps whatever
// it has not handled in one buffer that it copies whole each time it grows: a thousand small
// uploads sent at once made it copy megabytes per read, for seconds. This many keeps what it holds
// small, and still lets two transfers fill their windows.
inline constexpr std::size_t kMaxRequestsSent = 128;

inline constexpr const char* kRequestTimedOut = "SFTP request timed out";
inline constexpr const char* kSessionEnded = "SFTP session ended";
inline constexpr const char* kUnexpectedReply = "Unexpected SFTP reply";
inline constexpr const char* kStatusKind = "SftpStatus";
inline constexpr const char* kListingStopped = "Listing stopped: the connection was closed";

// Bounds of one read_dir: entries, the bytes it keeps (names and attributes; the long "ls -l"
// forms are dropped as they arrive and count for nothing), and the stops that end it.
struct ListingBounds {
  std::size_t max_entries = 0;
  std::size_t max_bytes = 0;
  std::string entries_error;  // the failure when an entry past max_entries arrives
  std::string bytes_error;
  // Any of them stopped: the listing fails with that stop's reason at once.
  std::vector<std::shared_ptr<ListingStop>> stops;
};

// The byte stream under a session. read() and write() are each called by one coroutine at a time.
class Transport {
 public:
  virtual ~Transport() = default;
  // The next bytes from the server; an empty result is the end of the stream.
  virtual asio::awaitable<std::vector<std::uint8_t>> read() = 0;
  virtual asio::awaitable<void> write(std::vector<std::uint8_t> bytes) = 0;
  // Ends the stream; a waiting read() then ends. Called from any thread.
  virtual void close() = 0;
};

struct Extensions {
  bool posix_rename = false;  // posix-rename@openssh.com "1"
  bool fsync = false;         // fsync@openssh.com "1"
  bool limits = false;        // limits@openssh.com "1"
};

struct SessionOptions {
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  std::size_t max_requests_sent = kMaxRequestsSent;
};

// A status other than SSH_FX_OK as an error: the server's message (or the code's name), with the
// kind kStatusKind and the code as payload.
core::Error status_error(const Status& status);
// The status code of such an error; none for other errors.
std::optional<std::uint32_t> status_code(const core::Error& error);

class Session : public std::enable_shared_from_this<Session> {
 public:
  struct State;
  // A request in flight.
  struct Ticket {
    std::shared_ptr<void> slot;
  };

  // Sends INIT, reads VERSION (a version other than 3 fails) and, when the server offers it, asks
  // for its limits; then starts the reader and the writer on a strand of `executor`. Fails with the
  // transport's error or kMalformedReply; the caller bounds it in time.
  static asio::awaitable<std::shared_ptr<Session>> start(asio::any_io_executor executor,
                                                         std::shared_ptr<Transport> transport,
                                                         SessionOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Extensions& extensions() const { return extensions_; }
  // The strand the session's reader runs on: an operation that runs there too gets its replies
  // without a hop to another thread.
  asio::any_io_executor executor() const;
  // The server's limits when it told them (zeros otherwise).
  const Limits& limits() const { return limits_; }

  // Queues one encoded request; `encode` receives the request id. `type` and `extension` say which
  // replies it may get. Never waits; a session that has ended gives a ticket that fails.
  template <class Encode>
  Ticket send(std::uint8_t type, Encode encode, std::string_view extension = {}) {
    std::uint32_t id = next_id();
    return queue(id, expected_replies(type, extension), encode(id));
  }
  // The reply to a ticket (any type the request allows). Fails with kRequestTimedOut once the
  // server has been silent for the request time-out (see above), or with the session's end.
  asio::awaitable<Reply> wait(Ticket ticket);
  // send() then wait().
  template <class Encode>
  asio::awaitable<Reply> call(std::uint8_t type, Encode encode, std::string_view extension = {}) {
    Ticket ticket = send(type, std::move(encode), extension);
    auto waiting = wait(std::move(ticket));
    co_return co_await std::move(waiting);
  }

  // ---- typed requests: a status other than OK fails with status_error() ----
  asio::awaitable<std::vector<NameEntry>> realpath(std::string path);
  asio::awaitable<std::string> open(std::string path, std::uint32_t flags, Attributes attrs = {});
  asio::awaitable<std::string> opendir(std::string path);
  // All entries of a directory but "." and "..", which count for nothing against the bounds (a
  // folder of as many files as the entry limit lists): OPENDIR, READDIR until EOF, CLOSE. Each READDIR has the request
  // time-out; the listing fails (and closes its handle without waiting) once it passes a bound or
  // one of its stops is stopped (which also wakes a READDIR's wait), without waiting for the
  // READDIRs still in flight.
  asio::awaitable<std::vector<NameEntry>> read_dir(std::string path, ListingBounds bounds);
  asio::awaitable<void> close(std::string handle);
  asio::awaitable<Attributes> stat(std::string path);
  asio::awaitable<Attributes> lstat(std::string path);
  asio::awaitable<Attributes> fstat(std::string handle);
  // At most `length` bytes at `offset`; an empty result is the end of the file.
  asio::awaitable<std::vector<std::uint8_t>> read(std::string handle, std::uint64_t offset, std::uint32_t length);
  asio::awaitable<void> write(std::string handle, std::uint64_t offset, std::vector<std::uint8_t> data);
  asio::awaitable<void> setstat(std::string path, Attributes attrs);
  asio::awaitable<void> fsetstat(std::string handle, Attributes attrs);
  asio::awaitable<void> mkdir(std::string path);
  asio::awaitable<void> rmdir(std::string path);
  asio::awaitable<void> remove(std::string path);
  asio::awaitable<void> rename(std::string from, std::string to);
  asio::awaitable<void> posix_rename(std::string from, std::string to);
  asio::awaitable<void> fsync(std::string handle);

  // Sends a CLOSE and does not wait for its reply.
  void close_detached(std::string handle);

  // True until the session has ended.
  bool is_open() const;
  // Ends the session now (every request fails with kSessionEnded) and closes the transport.
  void shutdown();

 private:
  Session(std::shared_ptr<State> state, Extensions extensions, Limits limits);
  std::uint32_t next_id();
  // wait(), given up at once (failing with the stop's reason) when one of `stops` is stopped.
  asio::awaitable<Reply> wait_unless_stopped(Ticket ticket, const std::vector<std::shared_ptr<ListingStop>>& stops);
  Ticket queue(std::uint32_t id, std::uint32_t expected, std::vector<std::uint8_t> packet);

  std::shared_ptr<State> state_;
  Extensions extensions_;
  Limits limits_;
};

// A reply that must be a plain OK status.
void expect_ok(const Reply& reply);
// The attributes of a STAT-like reply, or the handle of an OPEN reply; a status fails with
// status_error(), any other reply with kUnexpectedReply.
Attributes attrs_of(const Reply& reply);
std::string handle_of(const Reply& reply);

}  // namespace transfer::sftp
