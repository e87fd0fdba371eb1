/*
 * Runs every connection request on the actor's I/O thread. Each public method either posts a
 * command or submits a step that the thread calls again after every wake-up, then awaits a
 * completion that the step fills. Channel openings are kept in shared state objects, so a call
 * that gets SSH_AGAIN resumes at the same point on the next wake-up. A finished channel is handed
 * back as an SshChannel that holds this connection. Opening channels assumes that handshake() and
 * mark_authenticated() have already run.
 */
#include "ssh/connection_actor.h"

#include <sys/socket.h>

#include <cerrno>

#include "core/error.h"

namespace ssh {

// ---- SshConnection ----

using detail::Actor;
using detail::ChannelRecord;
using detail::ChannelState;
using detail::CompletionPtr;

SshConnection::SshConnection(ConnectionOptions options, std::shared_ptr<SshConnection> previous)
    : options_(std::move(options)), previous_(std::move(previous)) {}

std::shared_ptr<SshConnection> SshConnection::start(core::UniqueFd stream, ConnectionOptions options,
                                                    std::shared_ptr<SshConnection> previous) {
  // The constructor is private, so make_shared cannot reach it and plain new is used instead.
  std::shared_ptr<SshConnection> connection(new SshConnection(std::move(options), std::move(previous)));
  // The arguments have already been moved into the members, so the actor has to be built from
  // connection->options_ and not from the moved-from parameter.
  connection->actor_ = std::make_shared<Actor>(connection->options_);
  connection->actor_->start(std::move(stream));
  return connection;
}

// The destructor only asks the thread to stop and does not wait for it; the detached thread closes
// the channels and the session by itself.
SshConnection::~SshConnection() {
  if (actor_) actor_->request_shutdown();
}

bool SshConnection::is_open() const { return actor_ && actor_->is_open(); }

std::size_t SshConnection::live_threads() { return detail::g_live_threads.load(); }

asio::awaitable<void> SshConnection::handshake() {
  Actor* actor = actor_.get();
  // The step yields nullopt while ssh_connect answers SSH_AGAIN. It can keep a raw pointer because
  // it only runs on the actor's own thread, so the actor exists whenever it is called.
  std::function<std::optional<std::monostate>(ssh_session)> step = [actor](ssh_session s) {
    return actor->step_connect(s);
  };
  co_await run<std::monostate>(std::move(step));
}

void SshConnection::mark_authenticated() {
  Actor* actor = actor_.get();
  // The command has an empty ended callback, so when the connection has already stopped, post
  // drops the request without telling anyone.
  actor_->post(detail::Command{[actor] { actor->set_authenticated(); }, {}});
}

namespace {

std::string channel_error(ssh_session s, const char* what) { return std::string(what) + ": " + session_error_text(s); }

void fail(const CompletionPtr<std::shared_ptr<ChannelState>>& done, const std::string& message) {
  done->fail(std::make_exception_ptr(core::Error(message)));
}

// Opening a session channel, one libssh call at a time. A caller that gave up in the middle leaves
// the step to finish the exchange and close what it opened.
struct SessionOpening {
  enum class Stage { Open, Pty, Start };
  Stage stage = Stage::Open;
  // The value 0 means the channel has not been created yet. Later calls look the channel up again
  // by this id.
  std::uint64_t record = 0;
  SessionChannelRequest request;

  // True when finished (the completion is then completed).
  bool step(Actor& actor, ssh_session s, const CompletionPtr<std::shared_ptr<ChannelState>>& done) {
    auto give_up = [&](const std::string& message) {
      actor.drop_channel(record);
      fail(done, message);
      return true;
    };
    // Only the first call creates the libssh channel; calls after an SSH_AGAIN reuse the record.
    if (!record) {
      ssh_channel channel = ssh_channel_new(s);
      if (!channel) {
        fail(done, channel_error(s, "Could not create SSH channel"));
        return true;
      }
      ChannelRecord& opened = actor.begin_consumer_channel(channel);
      if (request.receive_window > 0) opened.window = request.receive_window;
      record = opened.id;
    }
    // The record is looked up on every call because finish() may have removed every channel
    // between two wake-ups.
    ChannelRecord* r = actor.find_channel(record);
    if (!r) return give_up(kConnectionClosedMessage);
    ssh_channel channel = r->channel;
    // Each stage that answers SSH_OK moves straight on to the next one within the same call. On
    // SSH_AGAIN, stage stays where it is, so the next wake-up retries the same libssh request.
    for (;;) {
      int rc = SSH_OK;
      switch (stage) {
        case Stage::Open:
          rc = ssh_channel_open_session(channel);
          break;
        case Stage::Pty:
          rc = ssh_channel_request_pty_size(channel, request.pty->term.c_str(), static_cast<int>(request.pty->cols),
                                            static_cast<int>(request.pty->rows));
          break;
        case Stage::Start:
          if (request.start == SessionChannelRequest::Start::Shell) rc = ssh_channel_request_shell(channel);
          else if (request.start == SessionChannelRequest::Start::Exec)
            rc = ssh_channel_request_exec(channel, request.command.c_str());
          else rc = ssh_channel_request_subsystem(channel, request.command.c_str());
          break;
      }
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        const char* what = stage == Stage::Open  ? "SSH session channel was refused"
                           : stage == Stage::Pty ? "SSH pty request failed"
                                                 : "SSH channel request failed";
        return give_up(channel_error(s, what));
      }
      // This check runs after every accepted stage, so a caller that gave up never gets a
      // half-set-up channel and the channel is dropped.
      if (done->done()) return give_up(kConnectionClosedMessage);  // nobody waits any more
      // The full window before the first request, so the server's first answer is not held to
      // libssh's opening window.
      if (stage == Stage::Open) actor.top_up_window(*r);
      // For example, a pty with Exec goes Open, Pty, Start; a Subsystem without a pty goes Open,
      // Start; and None stops right after Open.
      if (stage == Stage::Start || request.start == SessionChannelRequest::Start::None) break;
      stage = stage == Stage::Open && request.pty ? Stage::Pty : Stage::Start;
    }
    // The record is marked no longer opening before its state is handed out to the waiter.
    r->opening = false;
    done->succeed(r->state);
    return true;
  }
};

// Opening a direct-tcpip channel, for a consumer (no socket) or as a relay to `socket`.
struct ForwardOpening {
  std::uint64_t record = 0;
  DirectTcpipTarget target;
  core::UniqueFd socket;
  std::shared_ptr<RelayHandle> handle;

  // True when finished; throws core::Error when the server refused. On success the record is open.
  bool step(Actor& actor, ssh_session s, ChannelRecord*& opened) {
    if (!record) {
      ssh_channel channel = ssh_channel_new(s);
      if (!channel) throw core::Error(channel_error(s, "Could not create SSH channel"));
      // A non-empty socket makes this a relay channel, which takes the socket and the handle.
      // Because both are moved out here, later calls never rebuild the channel.
      record = socket ? actor.begin_relay_channel(channel, std::move(socket), std::move(handle)).id
                      : actor.begin_consumer_channel(channel).id;
    }
    ChannelRecord* r = actor.find_channel(record);
    if (!r) throw core::Error(kConnectionClosedMessage);
    int rc = ssh_channel_open_forward(r->channel, target.host.c_str(), static_cast<int>(target.port),
                                      target.originator.c_str(), target.originator_port);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      // The error text is taken before drop_channel, so the message describes the failed open.
      std::string message = session_error_text(s);
      actor.drop_channel(record);
      throw core::Error(message);
    }
    actor.top_up_window(*r);
    opened = r;
    return true;
  }
};

// Runs a direct-tcpip opening as a step; `deliver` hands the open record to the waiting caller.
template <class T>
std::function<bool(ssh_session)> forward_step(Actor* actor, std::shared_ptr<ForwardOpening> opening,
                                              CompletionPtr<T> done, std::function<T(ChannelRecord&)> deliver) {
  // Each call receives the same opening object, so its record id survives from one wake-up to the
  // next.
  return [actor, opening, done, deliver](ssh_session s) {
    ChannelRecord* opened = nullptr;
    try {
      if (!opening->step(*actor, s, opened)) return false;
    } catch (const core::Error& e) {
      done->fail(std::make_exception_ptr(core::Error(e.outermost())));
      return true;
    }
    // The completion can already be done when the caller gave up. The channel that has just opened
    // is then closed instead of being delivered.
    if (done->done()) {
      actor->drop_channel(opened->id);  // the caller gave up meanwhile
      return true;
    }
    opened->opening = false;
    done->succeed(deliver(*opened));
    return true;
  };
}

}  // namespace

asio::awaitable<std::shared_ptr<SshChannel>> SshConnection::open_session(SessionChannelRequest request) {
  auto opening = std::make_shared<SessionOpening>();
  opening->request = std::move(request);
  // This start function runs when await_completion begins. It captures actor_ by shared_ptr, so
  // the actor outlives the submission even if this connection goes away.
  std::function<void(CompletionPtr<std::shared_ptr<ChannelState>>)> start =
      [actor = actor_, opening](CompletionPtr<std::shared_ptr<ChannelState>> done) {
        Actor* raw = actor.get();
        detail::submit_step(
            actor, [raw, opening, done](ssh_session s) { return opening->step(*raw, s, done); },
            [done](const std::string& error) { fail(done, error); });
      };
  auto state = co_await detail::await_completion<std::shared_ptr<ChannelState>>(std::move(start));
  // The returned channel holds shared_from_this(), which keeps the connection alive for as long as
  // the channel exists.
  co_return std::make_shared<SshChannel>(shared_from_this(), std::move(state));
}

asio::awaitable<std::shared_ptr<SshChannel>> SshConnection::open_direct_tcpip(DirectTcpipTarget target) {
  auto opening = std::make_shared<ForwardOpening>();
  opening->target = std::move(target);
  std::function<void(CompletionPtr<std::shared_ptr<ChannelState>>)> start =
      [actor = actor_, opening](CompletionPtr<std::shared_ptr<ChannelState>> done) {
        std::function<std::shared_ptr<ChannelState>(ChannelRecord&)> deliver = [](ChannelRecord& r) { return r.state; };
        detail::submit_step(actor, forward_step(actor.get(), opening, done, std::move(deliver)),
                            [done](const std::string& error) { fail(done, error); });
      };
  auto state = co_await detail::await_completion<std::shared_ptr<ChannelState>>(std::move(start));
  co_return std::make_shared<SshChannel>(shared_from_this(), std::move(state));
}

asio::awaitable<void> SshConnection::relay_direct_tcpip(DirectTcpipTarget target, core::UniqueFd local,
                                                        std::shared_ptr<RelayHandle> handle) {
  auto opening = std::make_shared<ForwardOpening>();
  opening->target = std::move(target);
  // The local socket makes forward_step open a relay channel, so the I/O thread itself moves the
  // bytes between it and the channel.
  opening->socket = std::move(local);
  opening->handle = std::move(handle);
  std::function<void(CompletionPtr<std::monostate>)> start = [actor = actor_, opening](CompletionPtr<std::monostate> done) {
    // The caller only learns that the channel is open; nothing is delivered to it from the record.
    std::function<std::monostate(ChannelRecord&)> deliver = [](ChannelRecord&) { return std::monostate{}; };
    detail::submit_step(actor, forward_step(actor.get(), opening, done, std::move(deliver)),
                        [done](const std::string& error) { done->fail(std::make_exception_ptr(core::Error(error))); });
  };
  co_await detail::await_completion<std::monostate>(std::move(start));
}

asio::awaitable<core::UniqueFd> SshConnection::open_tunnel(DirectTcpipTarget target) {
  int fds[2];
  // Both ends of the pair are non-blocking and close-on-exec. One end goes into the relay and the
  // other becomes the caller's stream.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
    throw core::os_error(errno, "Could not create the tunnel's socket pair");
  core::UniqueFd ours(fds[0]);
  core::UniqueFd theirs(fds[1]);
  // If opening the channel throws, both descriptors are closed as the coroutine unwinds. On
  // success, theirs is returned to the caller, for example as the stream for the next hop's
  // start().
  co_await relay_direct_tcpip(std::move(target), std::move(ours));
  co_return theirs;
}

}  // namespace ssh
