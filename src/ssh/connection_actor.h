#pragma once
// The connection's I/O thread as the files of the connection share it: the actor (its loop and
// its end, connection_actor.cpp), the channels it services (connection_channels.cpp) and the relays
// to local sockets (connection_relay.cpp). Private to the connection: nothing outside ssh/ uses it.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "core/unique_fd.h"
#include "ssh/channel_state.h"
#include "ssh/connection.h"
#include "ssh/disconnect.h"
#include "ssh/keepalive.h"
#include "ssh/libssh_handles.h"
#include "ssh/output_bound.h"
#include "ssh/relay.h"
#include "ssh/stream_gather.h"
#include "ssh/window_change.h"

namespace ssh::detail {

// Threads of connections that have not finished yet (SshConnection::live_threads).
extern std::atomic<std::size_t> g_live_threads;

void set_nonblocking(int fd);

// Receive window every channel keeps open towards the server. libssh 0.10 opens channels with
// 64,000 bytes and on its own tops them up to 1,280,000 only once they fall below 640,000, which
// over a long link caps a channel at about 640 KB per round trip.
inline constexpr std::uint32_t kChannelWindowBytes = 0x200000;
// Consumed bytes after which the window is topped up again, as a share of the window: small enough
// that the server never sees much less than the full window, large enough that adjustments stay
// rare (every 256 KiB of a 2 MiB window).
inline constexpr std::uint32_t kWindowTopUpShare = 8;
// How long a relay's socket is kept after the relay ended for its client to take what is queued,
// and how often the loop looks at it meanwhile.
inline constexpr std::chrono::seconds kLingerLimit{30};
inline constexpr int kLingerCheckMs = 10;

// One channel as the I/O thread keeps it: the libssh channel, its callbacks (at a stable address,
// libssh holds a pointer to them), and either a consumer's state or a relay to a local socket.
struct ChannelRecord {
  Actor* actor = nullptr;
  std::uint64_t id = 0;
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  std::shared_ptr<ChannelState> state;  // consumer channels
  std::unique_ptr<Relay> relay;         // relays
  core::UniqueFd socket;                      // relays: the local end
  std::shared_ptr<RelayHandle> handle;  // relays: the owner's hold, if any
  short polled_events = 0;              // relays: what the socket is registered for
  // Relays: the socket may have bytes or its end to read: poll reported it (or it has not been
  // polled yet). A read that finds less than it asked for clears it, so an idle socket costs no
  // read on every pass of the loop.
  bool socket_readable = true;
  bool leftover[2] = {false, false};    // libssh still holds data we had no room for (stdout, stderr)
  // Bytes taken out of libssh (by a window top-up, or whole out of what it held), not yet delivered:
  // stdout, stderr.
  std::vector<std::uint8_t> held[2];
  bool holds_back() const { return leftover[0] || leftover[1] || !held[0].empty() || !held[1].empty(); }
  std::uint32_t window = kChannelWindowBytes;   // the receive window kept open
  std::size_t window_used = kChannelWindowBytes;  // bytes taken from libssh since the last top-up
  bool remote_eof = false;
  bool eof_delivered = false;
  std::optional<ChannelEvent> exit_event;
  bool exit_delivered = false;
  bool remote_closed = false;
  bool closed_delivered = false;
  bool eof_sent = false;
  WindowChange window_change;           // consumer channels with a pty
  std::optional<ChannelRequest> request_in_flight;  // sent (or being sent), its answer not in yet
  bool opening = true;  // set up in progress: nothing is serviced yet, but callbacks record
  bool done = false;
};

// A queued piece of work for the I/O thread, and what to do instead if the thread has ended.
struct Command {
  std::function<void()> run;
  std::function<void(const std::string&)> ended;
};

struct PendingStep {
  std::function<bool(ssh_session)> step;
  std::function<void(const std::string&)> ended;
};

class Actor : public std::enable_shared_from_this<Actor> {
 public:
  explicit Actor(const ConnectionOptions& options);
  ~Actor();

  void start(core::UniqueFd stream);
  void ring();
  // Queues work for the I/O thread; runs `ended` at once when the thread has ended.
  void post(Command command);
  void submit(PendingStep step);
  void request_shutdown();
  bool is_open() const { return open_.load(); }

  // ---- I/O thread only ----
  std::optional<std::monostate> step_connect(ssh_session session);
  void set_authenticated();
  // A channel being opened: its record, with the callbacks registered, exists from the channel's
  // creation on, so nothing the server sends while it is set up is missed. Serviced only once
  // `opening` is cleared.
  ChannelRecord& begin_consumer_channel(ssh_channel channel);
  ChannelRecord& begin_relay_channel(ssh_channel channel, core::UniqueFd socket,
                                     std::shared_ptr<RelayHandle> handle = nullptr);
  ChannelRecord* find_channel(std::uint64_t id);
  // Closes and frees a channel at once (a failed or abandoned opening).
  void drop_channel(std::uint64_t id);

  // Gives the server back the window the channel has consumed (see kChannelWindowBytes); does
  // nothing while the consumer or relay holds back data.
  void top_up_window(ChannelRecord& record);

  // Bytes of channel data libssh may be given now (see OutputBound).
  std::size_t output_room();
  // A channel left with data to send for want of room, or at the end of its share of a pass: the
  // next pass serves it first when it sent nothing, else the channel after it. The first channel
  // to yield in a pass sets the turn, so every channel gets its share in turn.
  void yield_turn(const ChannelRecord& record, bool sent);

  // libssh channel callbacks.
  int take_data(ChannelRecord& record, const std::uint8_t* data, std::size_t size, bool is_stderr);
  // Completes the readers take_data queued data for, each with the first event waiting for it,
  // unless its read hold keeps it waiting.
  void wake_readers();

 private:
  void thread_main();
  void loop();
  // ssh_event_dopoll, repeated while the session's socket keeps filling libssh's reads; a sleep
  // while a stream flows lets the socket gather first (see StreamGather).
  int poll_session(int timeout_ms);
  // Waits up to kGatherWait (or `timeout_ms`, when shorter and not -1) for a command, watching
  // nothing else.
  void wait_for_commands(int timeout_ms);
  // Relays' local sockets (and lingering ones) are watched by the poll: they never wait while the
  // session's socket gathers, so a connection that has any does not gather.
  bool serves_sockets() const;
  void run_commands();
  void run_steps();
  bool transport_down() const;
  void service_channels();
  void service_consumer(ChannelRecord& record);
  void service_requests(ChannelRecord& record);
  void service_relay(ChannelRecord& record);
  // Channel data for a relay (see Relay::from_channel); how many bytes it took.
  std::size_t relay_take(ChannelRecord& record, const std::uint8_t* data, std::size_t size);
  void pull_leftovers(ChannelRecord& record);
  void pull_leftovers(ChannelRecord& record, int stream);
  std::size_t room_for(ChannelRecord& record);
  void deliver(ChannelRecord& record, const std::uint8_t* data, std::size_t size, bool is_stderr);
  void update_socket_poll(ChannelRecord& record);
  OutputBound::Counters output_counters() const;
  // After a pass in which data waited for room: libssh's socket is polled for writing only while
  // libssh holds bytes, so when it holds none (the estimate overstated it) or its socket took
  // bytes since, the next pass comes at once.
  void settle_output();
  // Keeps the local socket of a relay that ended in order until its client has taken what is still
  // queued for it (reading and dropping what the client still sends), at most kLingerLimit; a
  // socket with nothing queued is closed at once.
  void linger(core::UniqueFd socket);
  void service_lingering();
  ChannelRecord& add_channel(ssh_channel channel);
  void attach_consumer(ChannelRecord& record);
  void attach_relay(ChannelRecord& record, core::UniqueFd socket, std::shared_ptr<RelayHandle> handle);
  // Sends our close (answering the server's, where it closed first) and frees the channel; one
  // whose close could not go out yet waits in closing_.
  void free_channel(ssh_channel channel, bool closed_by_server);
  // Retries the close of each channel in closing_, freeing those whose close has gone out.
  void service_closing();
  // At the end of the connection: frees what still waits in closing_.
  void free_closing();
  void remove_channel(ChannelRecord& record);
  bool keepalive_due();
  int poll_timeout_ms() const;
  void end_transport(const TransportEnd& end);
  void finish(const std::string& reason);
  void cleanup();

  // Set before the thread starts, then owned by the I/O thread.
  ConnectionOptions options_;
  SessionPtr session_;
  EventPtr event_;
  core::UniqueFd stream_;
  core::UniqueFd wake_fd_;
  ssh_counter_struct socket_counter_{};
  ssh_counter_struct packet_counter_{};
  bool connect_started_ = false;
  bool session_in_event_ = false;
  bool authenticated_ = false;
  int poll_failures_ = 0;
  // Set when the wake-up descriptor was read. libssh polls the whole event, this descriptor too,
  // from inside some channel calls made while the loop services its channels (a window top-up, a
  // channel request); a wake-up read there must not leave the loop asleep with work queued.
  bool woken_ = false;
  // Set by a pass that stopped with work left that no descriptor will report.
  bool pass_again_ = false;
  // A window top-up is reading while options_.tuning.top_up_holds_next_packet: every channel takes nothing.
  bool top_up_finds_full_ = false;
  StreamGather gather_;
  OutputBound output_bound_;
  bool output_full_ = false;  // this pass, data waited for room in libssh's output
  // The channel each pass serves first (the first at or after this id), and whether a channel has
  // set it for the next pass yet (see yield_turn).
  std::uint64_t write_turn_ = 0;
  bool turn_yielded_ = false;
  std::vector<PendingStep> steps_;
  // The commands being run, swapped out of queue_: kept, so that a pass with none allocates nothing.
  std::deque<Command> running_;
  std::map<std::uint64_t, std::unique_ptr<ChannelRecord>> channels_;
  // Channels whose waiting reader gets what this pass took in once it ends (wake_readers), and
  // when the first of those a read hold keeps waiting is due.
  std::vector<std::shared_ptr<ChannelState>> readers_due_;
  std::optional<std::chrono::steady_clock::time_point> held_readers_due_;
  struct Lingering {
    core::UniqueFd socket;
    std::chrono::steady_clock::time_point until;
  };
  std::vector<Lingering> lingering_;
  // Channels freed by us whose close waits for libssh's output to drain (see free_channel).
  std::vector<ssh_channel> closing_;
  std::uint64_t next_channel_id_ = 1;
  // Where a top-up's read lands, as large as the largest window. Left uninitialised: the read
  // seldom returns anything, so its pages mostly stay untouched and cost no memory.
  std::unique_ptr<std::uint8_t[]> window_scratch_;
  std::size_t window_scratch_size_ = 0;
  KeepaliveMonitor keepalive_;
  std::chrono::steady_clock::time_point next_keepalive_{};

  // Shared with other threads.
  std::mutex queue_mutex_;
  std::deque<Command> queue_;
  bool stopped_ = false;            // guarded by queue_mutex_: the thread takes nothing more
  bool shutdown_requested_ = false;  // guarded by queue_mutex_
  std::string end_text_;            // guarded by queue_mutex_: why the thread ended
  std::atomic<bool> open_{true};
};

}  // namespace ssh::detail
