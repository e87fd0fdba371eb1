// The pure parts of the SSH modules, driven by tables: disconnect reasons, keepalive accounting,
// the relay's flow control, host-key decisions, route checks, prompt limits and the agent reply.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/error.h"
#include "ssh/agent_probe.h"
#include "ssh/auth.h"
#include "ssh/disconnect.h"
#include "ssh/disconnect_slot.h"
#include "ssh/host_keys.h"
#include "ssh/keepalive.h"
#include "ssh/output_bound.h"
#include "ssh/stream_gather.h"
#include "ssh/relay.h"
#include "ssh/route_connect.h"
#include "ssh/route_step.h"

namespace {

using ssh::TransportEnd;

// Runs fn and returns the core::Error message joined with ": ", or an empty string when nothing is
// thrown, so a table can write "" for success. Exceptions of any other type pass through to the
// test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.joined(": ");
  }
  return "";
}

// ---- disconnect reasons ----

struct ParseCase {
  std::string text;  // as libssh 0.10 writes it
  TransportEnd::Kind kind;
  std::uint32_t code;
  std::string description;
  // errno recovered from the text, or 0 when the text names none.
  int os_error;
};

// Each case feeds one text to parse_transport_error and checks every field of the result.
// Examples: "7:a:b: c" gives code 7 and description "a:b: c". "x:y" has no numeric code and falls
// to Other. A "Socket error:" text whose tail is no known strerror string is still IoError, with
// os_error 0.
TEST(SshDisconnect, parses_the_error_texts_libssh_writes) {
  const std::vector<ParseCase> cases = {
      {"Received SSH_MSG_DISCONNECT: 11:Bye", TransportEnd::Kind::ServerDisconnect, 11, "Bye", 0},
      {"Received SSH_MSG_DISCONNECT: 2:", TransportEnd::Kind::ServerDisconnect, 2, "", 0},
      {"Received SSH_MSG_DISCONNECT: 2:Too many authentication failures", TransportEnd::Kind::ServerDisconnect, 2,
       "Too many authentication failures", 0},
      // The description may itself hold colons; only the first one ends the code.
      {"Received SSH_MSG_DISCONNECT: 7:a:b: c", TransportEnd::Kind::ServerDisconnect, 7, "a:b: c", 0},
      {"Received SSH_MSG_DISCONNECT: 42:later code", TransportEnd::Kind::ServerDisconnect, 42, "later code", 0},
      {"Received SSH_MSG_DISCONNECT: x:y", TransportEnd::Kind::Other, 0, "", 0},
      {"Socket error: disconnected", TransportEnd::Kind::HangUp, 0, "", 0},
      {std::string("Socket error: ") + std::strerror(ECONNRESET), TransportEnd::Kind::IoError, 0, "", ECONNRESET},
      {std::string("Socket error: ") + std::strerror(EPIPE), TransportEnd::Kind::IoError, 0, "", EPIPE},
      {std::string("Writing packet: error on socket (or connection closed): ") + std::strerror(ETIMEDOUT),
       TransportEnd::Kind::IoError, 0, "", ETIMEDOUT},
      {"Socket error: something unheard of", TransportEnd::Kind::IoError, 0, "", 0},
      {"HMAC error", TransportEnd::Kind::Other, 0, "", 0},
      {"", TransportEnd::Kind::Other, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto end = ssh::parse_transport_error(c.text);
    EXPECT_EQ(end.kind, c.kind);
    EXPECT_EQ(end.code, c.code);
    EXPECT_EQ(end.description, c.description);
    EXPECT_EQ(end.os_error, c.os_error);
    // The raw text is always kept verbatim, whatever kind was chosen.
    EXPECT_EQ(end.text, c.text);
  }
}

// One disconnect_record case: the transport end, the hop position shown as "hop/total", and the
// expected message and retry flag.
struct RecordCase {
  TransportEnd end;
  std::uint64_t hop, total;
  std::string message;
  bool retryable;
};

// Builds a server disconnect; os_error and text keep their defaults.
TransportEnd server_end(std::uint32_t code, std::string description) {
  TransportEnd e;
  e.kind = TransportEnd::Kind::ServerDisconnect;
  e.code = code;
  e.description = std::move(description);
  return e;
}

// Builds an I/O end carrying only an errno.
TransportEnd io_end(int error) {
  TransportEnd e;
  e.kind = TransportEnd::Kind::IoError;
  e.os_error = error;
  return e;
}

// Builds an end with nothing but its kind, for HangUp and Other.
TransportEnd kind_end(TransportEnd::Kind kind) {
  TransportEnd e;
  e.kind = kind;
  return e;
}

// The expected rows show which ends are retryable. Server codes 11, 7 and 10 are; codes 2 and 14
// are not. HangUp is, and so is IoError with ECONNRESET. IoError with EACCES or 0 is not, and
// neither is Other. An empty or all-blank description drops the ": description" tail entirely.
TEST(SshDisconnect, records_reason_and_retryable_flag) {
  // 500 characters, cut to 160 in the message.
  const std::string long_text(500, 'a');
  const std::vector<RecordCase> cases = {
      {ssh::keepalive_timeout_end(), 1, 1, "SSH hop 1/1: SSH keepalive timed out waiting for the server", true},
      {server_end(11, "Bye"), 1, 1, "SSH hop 1/1: Server disconnected (ByApplication): Bye", true},
      {server_end(7, ""), 2, 3, "SSH hop 2/3: Server disconnected (ServiceNotAvailable)", true},
      {server_end(10, "lost"), 1, 2, "SSH hop 1/2: Server disconnected (ConnectionLost): lost", true},
      {server_end(2, ""), 1, 1, "SSH hop 1/1: Server disconnected (ProtocolError)", false},
      {server_end(2, " \t  "), 1, 1, "SSH hop 1/1: Server disconnected (ProtocolError)", false},
      {server_end(14, "done"), 1, 1, "SSH hop 1/1: Server disconnected (NoMoreAuthMethodsAvailable): done", false},
      // Control characters go (line feeds and tabs too), and at most 160 characters stay.
      {server_end(11, "\x1b[31mred\x1b[0m\nnext\tline"), 1, 1,
       "SSH hop 1/1: Server disconnected (ByApplication): [31mred[0mnextline", true},
      {server_end(11, long_text), 1, 1, "SSH hop 1/1: Server disconnected (ByApplication): " + std::string(160, 'a'),
       true},
      // A description whose only visible part is inner spaces keeps them untrimmed.
      {server_end(11, " x "), 1, 1, "SSH hop 1/1: Server disconnected (ByApplication):  x ", true},
      {kind_end(TransportEnd::Kind::HangUp), 3, 3, "SSH hop 3/3: SSH transport was interrupted", true},
      {io_end(ECONNRESET), 1, 1, "SSH hop 1/1: SSH transport was interrupted", true},
      {io_end(EACCES), 1, 1, "SSH hop 1/1: SSH transport was interrupted", false},
      {io_end(0), 1, 1, "SSH hop 1/1: SSH transport was interrupted", false},
      {kind_end(TransportEnd::Kind::Other), 1, 1, "SSH hop 1/1: SSH transport was interrupted", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto record = ssh::disconnect_record(c.hop, c.total, c.end);
    EXPECT_EQ(record.message, c.message);
    EXPECT_EQ(record.retryable, c.retryable);
  }
}

// Codes 1 through 15 map to names, and anything outside that range prints as Unknown(n). Both 0
// and 16 are checked to cover each edge.
TEST(SshDisconnect, names_every_reason_code) {
  const std::vector<std::pair<std::uint32_t, std::string>> names = {
      {1, "HostNotAllowedToConnect"},     {2, "ProtocolError"},       {3, "KeyExchangeFailed"},
      {4, "Reserved"},                    {5, "MACError"},            {6, "CompressionError"},
      {7, "ServiceNotAvailable"},         {8, "ProtocolVersionNotSupported"}, {9, "HostKeyNotVerifiable"},
      {10, "ConnectionLost"},             {11, "ByApplication"},      {12, "TooManyConnections"},
      {13, "AuthCancelledByUser"},        {14, "NoMoreAuthMethodsAvailable"}, {15, "IllegalUserName"},
      {0, "Unknown(0)"},                  {16, "Unknown(16)"},
  };
  for (const auto& [code, name] : names) EXPECT_EQ(ssh::disconnect_reason_name(code), name) << code;
}

// An empty slot, or no slot at all, reads as a retryable generic interruption without the hop
// prefix. Once something is recorded, later records are ignored.
TEST(SshDisconnect, first_record_wins_and_reading_falls_back) {
  auto slot = std::make_shared<ssh::DisconnectSlot>();
  EXPECT_EQ(ssh::read_disconnect(slot).message, "SSH transport was interrupted");
  EXPECT_TRUE(ssh::read_disconnect(slot).retryable);
  EXPECT_TRUE(ssh::read_disconnect(nullptr).retryable);

  // Hop 2's protocol error arrives first, so hop 3's retryable hang-up cannot replace it. The read
  // therefore stays non-retryable.
  ssh::record_transport_end(*slot, 2, 3, server_end(2, "broken"));
  ssh::record_transport_end(*slot, 3, 3, kind_end(TransportEnd::Kind::HangUp));
  auto record = ssh::read_disconnect(slot);
  EXPECT_EQ(record.message, "SSH hop 2/3: Server disconnected (ProtocolError): broken");
  EXPECT_FALSE(record.retryable);
}

// C0 controls, DEL and the C1 range U+0080 to U+009F are dropped. U+00A0 and CJK text pass
// untouched. An invalid byte such as 0xFF becomes the replacement character EF BF BD.
TEST(SshDisconnect, cleans_error_text_by_characters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a\nb\tc\rd", "abcd"},
      {"\x7f" "del", "del"},
      {"c1:\xc2\x85\xc2\x9f!", "c1:!"},           // U+0085, U+009F
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},            // U+00A0 is not a control character
      {"\xe4\xbd\xa0\xe5\xa5\xbd", "\xe4\xbd\xa0\xe5\xa5\xbd"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ssh::clean_error_text(in, 160), out) << in;
  // Characters, not bytes, are counted.
  std::string wide;
  // 200 three-byte characters make 600 bytes. A limit of 160 characters keeps 160 × 3 = 480 bytes,
  // not 160 bytes.
  for (int i = 0; i < 200; ++i) wide += "\xe4\xbd\xa0";
  EXPECT_EQ(ssh::clean_error_text(wide, 160).size(), 160u * 3);
}

// Refused, reset, unreachable, aborted, not-connected, network-down, broken-pipe and timed-out
// errors count as transient. Local errors such as ENOENT, EACCES, EPERM, EINVAL and EADDRINUSE do
// not.
TEST(SshDisconnect, transient_network_errors) {
  for (int e : {ECONNREFUSED, ECONNRESET, EHOSTUNREACH, ENETUNREACH, ECONNABORTED, ENOTCONN, ENETDOWN, EPIPE, ETIMEDOUT})
    EXPECT_TRUE(ssh::is_transient_network_error(std::error_code(e, std::system_category()))) << e;
  // asio's end-of-file error also counts as transient, not only system_category codes.
  EXPECT_TRUE(ssh::is_transient_network_error(asio::error::eof));
  for (int e : {ENOENT, EACCES, EPERM, EINVAL, EADDRINUSE})
    EXPECT_FALSE(ssh::is_transient_network_error(std::error_code(e, std::system_category()))) << e;
}

// ---- keepalive ----

TEST(SshKeepalive, fourth_unanswered_keepalive_ends_the_connection_at_the_next_expiry) {
  // One expiry: the running packet count passed to tick and the action expected back.
  struct Tick {
    std::uint64_t packets;
    ssh::KeepaliveMonitor::Action action;
  };
  using A = ssh::KeepaliveMonitor::Action;
  // A count that differs from the previous tick counts as an answer and restarts the tally.
  // Sequence 2 shows this: ticks 1 to 4 send, tick 5 sees 2 instead of 1 and sends again, ticks 6
  // to 8 send, and tick 9 times out.
  const std::vector<std::vector<Tick>> sequences = {
      // Silence from the first expiry: keepalives at 1..4 unanswered, the fifth expiry ends it.
      {{5, A::SendKeepalive}, {5, A::SendKeepalive}, {5, A::SendKeepalive}, {5, A::SendKeepalive}, {5, A::TimedOut}},
      // Any packet resets the count.
      {{1, A::SendKeepalive}, {1, A::SendKeepalive}, {1, A::SendKeepalive}, {1, A::SendKeepalive}, {2, A::SendKeepalive},
       {2, A::SendKeepalive}, {2, A::SendKeepalive}, {2, A::SendKeepalive}, {2, A::TimedOut}},
      // A server that answers every keepalive never times out.
      {{1, A::SendKeepalive}, {2, A::SendKeepalive}, {3, A::SendKeepalive}, {4, A::SendKeepalive}, {5, A::SendKeepalive},
       {6, A::SendKeepalive}},
  };
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    // A fresh monitor per sequence, so each starts with no keepalives counted.
    ssh::KeepaliveMonitor monitor;
    for (std::size_t i = 0; i < sequences[s].size(); ++i)
      EXPECT_EQ(monitor.tick(sequences[s][i].packets), sequences[s][i].action) << "sequence " << s << " tick " << i;
  }
}

// ---- relay ----

// A channel and a socket in memory, with limits the test sets.
class FakeRelayIo final : public ssh::RelayIo {
 public:
  // Bytes the channel still accepts; channel_write subtracts from it, and tests raise it to reopen
  // the window.
  std::size_t window = 1 << 20;
  bool in_key_exchange = false;  // the session takes nothing for now
  bool channel_closed_by_peer = false;  // libssh refuses every write
  std::string sent_to_channel;
  bool channel_eof_sent = false;
  // socket_read leaves an "" chunk at the front, so once reached, every later read keeps reporting
  // end of file.
  std::deque<std::string> socket_input;  // chunks the socket reads; "" means end of file
  bool socket_would_block_reads = false;
  // Bytes the socket accepts in total; socket_write subtracts from it, and 0 makes every write
  // would-block.
  std::size_t socket_write_room = 1 << 20;
  bool socket_write_fails = false;
  std::string written_to_socket;
  bool socket_shut = false;

  std::size_t channel_window() override { return window; }
  std::ptrdiff_t channel_write(const std::uint8_t* data, std::size_t size) override {
    // Fails the test whenever the relay writes more than the window it was told.
    EXPECT_LE(size, window);
    // -1 stands for a hard refusal and 0 for accepting nothing for now. The relay must tell these
    // apart: the first stops sending to the channel, the second keeps bytes queued.
    if (channel_closed_by_peer) return -1;
    if (in_key_exchange) return 0;
    sent_to_channel.append(reinterpret_cast<const char*>(data), size);
    window -= size;
    return static_cast<std::ptrdiff_t>(size);
  }
  bool channel_send_eof() override {
    channel_eof_sent = true;
    return true;
  }
  Result socket_read(std::uint8_t* data, std::size_t size) override {
    // An empty deque means no data yet: would-block, not end of file.
    if (socket_input.empty()) return {Result::Status::WouldBlock, 0};
    std::string& front = socket_input.front();
    if (front.empty()) return {Result::Status::Eof, 0};
    // Reads may take part of a chunk; the rest stays at the front for the next call.
    std::size_t n = std::min(size, front.size());
    std::memcpy(data, front.data(), n);
    front.erase(0, n);
    if (front.empty()) socket_input.pop_front();
    return {Result::Status::Ok, n};
  }
  Result socket_write(const std::uint8_t* data, std::size_t size) override {
    if (socket_write_fails) return {Result::Status::Error, 0};
    std::size_t n = std::min(size, socket_write_room);
    // With no room left the write reports would-block rather than an error.
    if (n == 0) return {Result::Status::WouldBlock, 0};
    written_to_socket.append(reinterpret_cast<const char*>(data), n);
    socket_write_room -= n;
    return {Result::Status::Ok, n};
  }
  void socket_shutdown_write() override { socket_shut = true; }
};

// Hands bytes to the relay as if the channel had received them and returns how many it accepted.
// The caller would keep the rest.
std::size_t feed(ssh::Relay& relay, FakeRelayIo& io, const std::string& bytes) {
  return relay.from_channel(io, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// With a window of 10 the first pump sends exactly "hello worl". The remaining 30 bytes stay in
// the relay until the second pump finds a window of 100. In the other direction all 16 channel
// bytes are accepted and end up on the socket.
TEST(SshRelay, carries_bytes_both_ways_within_the_window) {
  ssh::Relay relay(64);
  FakeRelayIo io;
  io.window = 10;
  io.socket_input = {"hello world, this is more than ten bytes"};
  relay.pump(io);
  EXPECT_EQ(io.sent_to_channel, "hello worl");  // the peer's window, not more
  io.window = 100;
  relay.pump(io);
  EXPECT_EQ(io.sent_to_channel, "hello world, this is more than ten bytes");

  EXPECT_EQ(feed(relay, io, "from the channel"), 16u);
  relay.pump(io);
  EXPECT_EQ(io.written_to_socket, "from the channel");
  EXPECT_FALSE(relay.finished());
}

// A write returning 0 keeps the bytes queued. End of file read from the socket is held back until
// those bytes reach the channel.
TEST(SshRelay, bytes_the_session_cannot_take_during_a_key_exchange_stay_queued) {
  ssh::Relay relay(64);
  FakeRelayIo io;
  io.in_key_exchange = true;
  io.socket_input = {"KEXINIT of the inner hop", ""};
  relay.pump(io);
  EXPECT_EQ(io.sent_to_channel, "");
  EXPECT_FALSE(io.channel_eof_sent);  // EOF never overtakes the bytes before it
  io.in_key_exchange = false;
  relay.pump(io);
  EXPECT_EQ(io.sent_to_channel, "KEXINIT of the inner hop");
  EXPECT_TRUE(io.channel_eof_sent);
}

// The buffer holds 8 bytes, so of "0123456789" only 8 are accepted and 2 stay with the channel.
// channel_room then reads 0 and a further feed is refused outright. Once the socket has room, all
// 8 bytes drain and the room is back to 8.
TEST(SshRelay, a_full_buffer_leaves_bytes_with_the_channel_and_stops_reading_the_socket) {
  ssh::Relay relay(8);
  FakeRelayIo io;
  io.socket_write_room = 0;  // the local side does not read
  EXPECT_EQ(feed(relay, io, "0123456789"), 8u);
  EXPECT_EQ(relay.channel_room(), 0u);
  EXPECT_EQ(feed(relay, io, "more"), 0u);
  relay.pump(io);
  EXPECT_TRUE(relay.wants_socket_write());
  io.socket_write_room = 100;
  relay.pump(io);
  EXPECT_EQ(io.written_to_socket, "01234567");
  EXPECT_EQ(relay.channel_room(), 8u);

  // The other way: the channel's window is closed, the buffer fills, the socket is left alone.
  io.window = 0;
  io.socket_input = {"abcdefghijklmnop"};
  relay.pump(io);
  EXPECT_FALSE(relay.wants_socket_read());
  EXPECT_EQ(io.socket_input.front(), "ijklmnop");
}

// With a window of 3 only "abc" goes out and the channel EOF waits for "def". In the other
// direction, 2 bytes of room write "xy". Shutting the socket's write side waits for "z" even
// though channel_eof was already signalled. finished needs both directions ended.
TEST(SshRelay, end_of_stream_travels_both_ways_after_the_bytes_before_it) {
  ssh::Relay relay(64);
  FakeRelayIo io;
  io.window = 3;
  io.socket_input = {"abcdef", ""};
  relay.pump(io);
  EXPECT_FALSE(io.channel_eof_sent);  // "def" still waits for window
  io.window = 10;
  relay.pump(io);
  EXPECT_EQ(io.sent_to_channel, "abcdef");
  EXPECT_TRUE(io.channel_eof_sent);
  EXPECT_FALSE(relay.finished());

  io.socket_write_room = 2;
  feed(relay, io, "xyz");
  relay.channel_eof();
  relay.pump(io);
  EXPECT_FALSE(io.socket_shut);  // "z" not yet written
  io.socket_write_room = 10;
  relay.pump(io);
  EXPECT_EQ(io.written_to_socket, "xyz");
  EXPECT_TRUE(io.socket_shut);
  EXPECT_TRUE(relay.finished());
}

TEST(SshRelay, peer_close_and_socket_failure_finish_it) {
  {
    ssh::Relay relay(64);
    FakeRelayIo io;
    io.socket_write_room = 0;
    feed(relay, io, "last words");
    relay.channel_closed();
    relay.pump(io);
    EXPECT_FALSE(relay.finished());  // what the peer sent is still written first
    io.socket_write_room = 100;
    relay.pump(io);
    EXPECT_EQ(io.written_to_socket, "last words");
    EXPECT_TRUE(relay.finished());
  }
  {
    ssh::Relay relay(64);
    FakeRelayIo io;
    io.socket_write_fails = true;
    feed(relay, io, "x");
    relay.pump(io);
    EXPECT_TRUE(relay.failed());
    EXPECT_TRUE(relay.finished());
    // After a failure the channel's bytes are dropped rather than held.
    EXPECT_EQ(feed(relay, io, "more"), 4u);
  }
}

// Channel bytes go straight to a socket that takes them, so a relay whose client keeps up holds
// no copy of them (sixteen busy forwards each kept a buffer of up to a pass's worth of packets).
// What the socket does not take waits, and later bytes queue behind it even once the socket has
// room again: written at once, they would overtake it.
TEST(SshRelay, channel_bytes_go_straight_to_the_socket_and_never_overtake_what_waits) {
  // The relay's buffer is untouched while the socket keeps up: room stays 64 and no socket write
  // is wanted.
  ssh::Relay relay(64);
  FakeRelayIo io;
  EXPECT_EQ(feed(relay, io, "at once"), 7u);
  EXPECT_EQ(io.written_to_socket, "at once");
  EXPECT_EQ(relay.channel_room(), 64u);
  EXPECT_FALSE(relay.wants_socket_write());
  io.socket_write_room = 3;
  // With 3 bytes of room, "abc" is written and "def" queued; all 6 count as accepted.
  EXPECT_EQ(feed(relay, io, "abcdef"), 6u);
  EXPECT_EQ(io.written_to_socket, "at onceabc");
  io.socket_write_room = 100;
  // The socket now has room, yet "ghi" is only queued behind "def". The next pump writes "defghi"
  // in order.
  EXPECT_EQ(feed(relay, io, "ghi"), 3u);
  EXPECT_EQ(io.written_to_socket, "at onceabc");
  relay.pump(io);
  EXPECT_EQ(io.written_to_socket, "at onceabcdefghi");
  EXPECT_EQ(relay.channel_room(), 64u);
}

// A destination that ends while the client still sends: the server closes the channel, libssh
// refuses what the client sent meanwhile, and what the destination sent before its end still
// reaches the client, however slowly it reads. The relay dropped it as a failure before.
TEST(SshRelay, a_channel_its_peer_closed_still_delivers_what_came_before_the_close) {
  // channel_write returns -1 here, so the client's bytes can never go to the channel. Only 4 bytes
  // of "the reply" fit the socket at first.
  ssh::Relay relay(64);
  FakeRelayIo io;
  io.socket_write_room = 4;
  io.socket_input = {"more from the client"};
  io.channel_closed_by_peer = true;
  feed(relay, io, "the reply");
  relay.pump(io);
  EXPECT_EQ(io.written_to_socket, "the ");
  EXPECT_FALSE(relay.failed());
  EXPECT_FALSE(relay.finished());
  // End of file is not sent to a channel that refused writes.
  EXPECT_FALSE(relay.wants_socket_read());  // nothing more can go to the channel
  EXPECT_FALSE(io.channel_eof_sent);
  relay.channel_closed();
  io.socket_write_room = 100;
  relay.pump(io);
  EXPECT_EQ(io.written_to_socket, "the reply");
  EXPECT_TRUE(relay.finished());
}

// ---- host keys ----

struct HostKeyCase {
  // Case label, used for SCOPED_TRACE.
  std::string name;
  // Fingerprint pinned for this endpoint, if any.
  std::optional<std::string> pinned;
  std::optional<ssh::KnownHostsAnswer> known_hosts;  // none: must not be asked
  ssh::HostKeyVerdict::Kind kind;
  std::string status;
  // Fingerprint or label the challenge shows as expected; none for an unknown host.
  std::optional<std::string> expected;
};

// The pin decides alone when present: an equal fingerprint accepts, a different one challenges as
// "mismatch" showing the pin. Without a pin, known_hosts is consulted. A match is accepted and
// pinned, while a changed entry challenges as "mismatch". Not listed, or no home directory,
// challenges as "unknown" with nothing expected.
TEST(SshHostKeys, decides_by_pin_then_known_hosts) {
  const ssh::HostKeyIdentity presented{"ssh-ed25519", "SHA256:presented"};
  using K = ssh::HostKeyVerdict::Kind;
  using A = ssh::KnownHostsAnswer;
  const std::vector<HostKeyCase> cases = {
      {"pinned same", "SHA256:presented", std::nullopt, K::Accept, "", std::nullopt},
      {"pinned other", "SHA256:other", std::nullopt, K::Challenge, "mismatch", "SHA256:other"},
      {"known_hosts match", std::nullopt, A::Match, K::PinAndAccept, "", std::nullopt},
      {"known_hosts changed", std::nullopt, A::Changed, K::Challenge, "mismatch", "~/.ssh/known_hosts entry"},
      {"not listed", std::nullopt, A::NotFound, K::Challenge, "unknown", std::nullopt},
      {"no home", std::nullopt, A::NoHome, K::Challenge, "unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    auto verdict = ssh::decide_host_key(
        c.pinned, presented,
        [&] {
          asked = true;
          // value_or only gives the lookup something to return; in the pinned cases the asked flag
          // checks that it is never called.
          return ssh::KnownHostsLookup{c.known_hosts.value_or(A::NotFound), {}};
        },
        "h:2222", 2, 3);
    EXPECT_EQ(asked, c.known_hosts.has_value());
    EXPECT_EQ(verdict.kind, c.kind);
    if (c.kind == K::Challenge) {
      EXPECT_EQ(verdict.challenge.status, c.status);
      EXPECT_EQ(verdict.challenge.host_port, "h:2222");
      EXPECT_EQ(verdict.challenge.algorithm, "ssh-ed25519");
      EXPECT_EQ(verdict.challenge.fingerprint, "SHA256:presented");
      EXPECT_EQ(verdict.challenge.expected_fingerprint, c.expected);
      EXPECT_EQ(verdict.challenge.hop, 2u);
      EXPECT_EQ(verdict.challenge.total, 3u);
    }
  }
  // A failed known_hosts read is not a challenge: it throws, carrying the lookup's detail after
  // the prefix.
  EXPECT_EQ(error_of([&] {
              ssh::decide_host_key(std::nullopt, presented,
                                   [] { return ssh::KnownHostsLookup{A::Failed, "bad line"}; }, "h:22", 1, 1);
            }),
            "Failed to read OpenSSH known_hosts: bad line");
}

TEST(SshHostKeys, endpoint_keys_and_preferences) {
  // The key joins host and port with ':' and no brackets, even for an IPv6 literal.
  EXPECT_EQ(ssh::host_port_key("fe80::1", 22), "fe80::1:22");
  EXPECT_EQ(ssh::host_port_key("db.example", 2222), "db.example:2222");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ssh-rsa", "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,"},
      {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256,ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,sk-"},
      {"ssh-ed25519", "ssh-ed25519,ecdsa-sha2-nistp521,"},
  };
  for (const auto& [pinned, prefix] : cases) {
    // The pinned algorithm leads the preference list. An ssh-rsa pin is offered as rsa-sha2-512
    // then rsa-sha2-256. An ecdsa pin is followed by ssh-ed25519 and the other ecdsa curves.
    std::string preference = ssh::host_key_preference(pinned);
    EXPECT_EQ(preference.substr(0, prefix.size()), prefix) << preference;
    // Every default algorithm is still offered, once.
    EXPECT_EQ(preference.find("rsa-sha2-256"), preference.rfind("rsa-sha2-256"));
  }
}

// ---- routes ----

models::ResolvedConnectConfig hop(std::string host, std::uint16_t port = 22, std::string user = "u") {
  // A minimal valid hop: host, port, user and agent authentication, with every other field left at
  // its default.
  models::ResolvedConnectConfig c;
  c.host = std::move(host);
  c.port = port;
  c.username = std::move(user);
  c.auth_type = models::AuthType::Agent;
  return c;
}

TEST(SshRoute, validation_before_anything_is_sent) {
  struct Case {
    std::string name;
    models::ResolvedConnectConfig route;
    std::string error;
  };
  std::vector<Case> cases;
  // Builds a target behind the given number of flat jump hosts named j0, j1 and so on.
  auto route_with = [](std::size_t jumps) {
    auto r = hop("target");
    for (std::size_t i = 0; i < jumps; ++i) r.jump_hosts.push_back(hop("j" + std::to_string(i)));
    return r;
  };
  cases.push_back({"direct", route_with(0), ""});
  cases.push_back({"eight jumps", route_with(8), ""});
  // Eight jump hosts are accepted; nine are refused before any connection.
  cases.push_back({"nine jumps", route_with(9), "SSH route supports up to 8 jump hosts"});
  {
    auto r = route_with(2);
    // A jump host with jump hosts of its own is refused: the route must already be flat.
    r.jump_hosts[1].jump_hosts.push_back(hop("nested"));
    cases.push_back({"nested", r, "SSH jump hosts must be resolved before connecting"});
  }
  {
    auto r = route_with(1);
    r.jump_hosts[0].protocol = models::HostProtocol::Ftp;
    cases.push_back({"ftp jump", r, "SSH route requires an SSH profile at every hop"});
  }
  cases.push_back({"blank host", hop("  "), "SSH route requires a host, port and username at every hop"});
  cases.push_back({"port zero", hop("h", 0), "SSH route requires a host, port and username at every hop"});
  cases.push_back({"blank user", hop("h", 22, " \t"), "SSH route requires a host, port and username at every hop"});
  {
    // The first failing hop decides: the jump host's protocol before the target's empty host.
    auto r = hop("");
    r.jump_hosts.push_back(hop("j"));
    r.jump_hosts[0].protocol = models::HostProtocol::Ftps;
    cases.push_back({"first failing hop", r, "SSH route requires an SSH profile at every hop"});
  }
  // Every case runs validate_ssh_route through error_of, so valid routes expect "".
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { ssh::validate_ssh_route(c.route); }), c.error) << c.name;
}

TEST(SshRoute, step_host_location_and_reports) {
  struct Case {
    std::string configured;
    std::string host;
    std::string location;
  };
  // host strips brackets only when both are present, so "[" stays as it is. location re-brackets
  // any host holding a colon before adding ":22". "[h]" is shown as plain h.
  const std::vector<Case> cases = {
      {"h", "h", "SSH hop 2/3 (h:22)"},
      {"[fe80::1]", "fe80::1", "SSH hop 2/3 ([fe80::1]:22)"},
      {"fe80::1", "fe80::1", "SSH hop 2/3 ([fe80::1]:22)"},
      {"[", "[", "SSH hop 2/3 ([:22)"},
      {"[h]", "h", "SSH hop 2/3 (h:22)"},
  };
  for (const auto& c : cases) {
    auto config = hop(c.configured);
    std::vector<models::SessionEvent> reported;
    // Collects every event the step reports, so each case can check exactly one arrived.
    ssh::ProgressSink sink = [&](const models::SessionEvent& e) { reported.push_back(e); };
    ssh::RouteStep step;
    step.hop = 2;
    step.total = 3;
    step.config = &config;
    step.progress = &sink;
    EXPECT_EQ(step.host(), c.host);
    EXPECT_EQ(step.location(), c.location);
    step.report(models::SshRouteStage::Tunnel);
    ASSERT_EQ(reported.size(), 1u);
    auto& event = std::get<models::SshRouteEvent>(reported[0]);
    EXPECT_EQ(event.host, c.configured);  // as configured, brackets kept
    EXPECT_EQ(event.hop, 2u);
    EXPECT_EQ(event.total, 3u);
    EXPECT_EQ(event.stage, models::SshRouteStage::Tunnel);
  }
  // A sink that fails changes nothing; no sink reports nothing.
  auto config = hop("h");
  // The sink throws, yet report must swallow it; progress is advisory and may not break the
  // connection.
  ssh::ProgressSink failing = [](const models::SessionEvent&) { throw core::Error("window gone"); };
  ssh::RouteStep step;
  step.config = &config;
  step.progress = &failing;
  EXPECT_NO_THROW(step.report(models::SshRouteStage::Dns));
  step.progress = nullptr;
  EXPECT_NO_THROW(step.report(models::SshRouteStage::Dns));
}

// ---- authentication ----

TEST(SshAuth, expands_only_a_leading_tilde_slash) {
  // Only HOME is looked up.
  core::MapEnvironment env;
  env.values["HOME"] = "/home/me";
  core::MapEnvironment no_home;
  // Only "~/" followed by a path is expanded, and only when HOME is set. A lone "~", "~user" and
  // absolute paths are returned unchanged.
  const std::vector<std::tuple<std::string, const core::Environment*, std::string>> cases = {
      {"~/.ssh/id_ed25519", &env, "/home/me/.ssh/id_ed25519"},
      {"~", &env, "~"},
      {"~user/key", &env, "~user/key"},
      {"/abs/key", &env, "/abs/key"},
      {"", &env, ""},
      {"~/.ssh/id", &no_home, "~/.ssh/id"},
  };
  for (const auto& [path, environment, expected] : cases) EXPECT_EQ(ssh::expand_tilde(path, *environment), expected);
}

TEST(SshAuth, cleans_prompt_texts) {
  // Unlike clean_error_text, prompt cleaning keeps newline and tab so multi-line prompts keep
  // their layout. Carriage return, ESC, BEL, DEL and C1 characters are still removed, while é
  // passes through.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Password: ", "Password: "},
      {"\x1b]0;title\x07name", "]0;titlename"},
      {"line one\nline\ttwo\r", "line one\nline\ttwo"},
      {"del\x7f and c1 \xc2\x9b", "del and c1 "},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ssh::clean_prompt_text(in), out);
}

TEST(SshAuth, interactive_request_limits_in_order) {
  // Makes a request with the given number of questions and the given name, instruction and
  // question-text lengths, each filled with one letter.
  auto request = [](std::size_t questions, std::size_t name, std::size_t instructions, std::size_t text) {
    ssh::InteractiveRequest r;
    r.name = std::string(name, 'n');
    r.instructions = std::string(instructions, 'i');
    for (std::size_t i = 0; i < questions; ++i) r.questions.push_back({std::string(text, 'q'), false});
    return r;
  };
  struct Case {
    unsigned round;
    ssh::InteractiveRequest request;
    std::string error;
  };
  // Limits are 8 rounds and 8 questions. Lengths are 512 for name and question text and 4096 for
  // instructions. The checks run in that order: round 9 fails on the round even with a 600-byte
  // name, and 9 questions fail on the count before the name length.
  const std::vector<Case> cases = {
      {8, request(8, 512, 4096, 512), ""},
      {9, request(1, 1, 1, 1), "Too many rounds of interactive SSH authentication"},
      {9, request(9, 600, 1, 1), "Too many rounds of interactive SSH authentication"},
      {1, request(9, 1, 1, 1), "Too many questions in SSH prompt"},
      {1, request(9, 600, 1, 1), "Too many questions in SSH prompt"},
      {1, request(1, 513, 1, 1), "SSH authentication request is too long"},
      {1, request(1, 1, 4097, 1), "SSH authentication request is too long"},
      {1, request(1, 1, 1, 513), "SSH authentication request is too long"},
      {1, request(0, 0, 0, 0), ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(error_of([&] { ssh::check_interactive_request(cases[i].round, cases[i].request); }), cases[i].error)
        << i;
  // Lengths count received bytes, before cleaning: 513 escape characters are too long although
  // nothing of them would be shown.
  auto escapes = request(1, 1, 1, 0);
  // 513 ESC bytes would clean down to nothing, yet they still exceed 512.
  escapes.questions[0].text = std::string(513, '\x1b');
  EXPECT_EQ(error_of([&] { ssh::check_interactive_request(1, escapes); }), "SSH authentication request is too long");
}

TEST(SshAuth, silent_rounds_and_prompt_contents) {
  ssh::InteractiveRequest empty;
  // No name and no instructions make a silent round; either one alone makes it not silent.
  EXPECT_TRUE(ssh::is_silent_round(empty));
  ssh::InteractiveRequest named;
  named.name = "PAM";
  EXPECT_FALSE(ssh::is_silent_round(named));
  ssh::InteractiveRequest instructed;
  instructed.instructions = "read this";
  EXPECT_FALSE(ssh::is_silent_round(instructed));

  // A bracketed IPv6 host on a custom port and user, to see what the prompt copies as configured.
  auto config = hop("[::1]", 2200, "alice");
  ssh::RouteStep step;
  step.hop = 1;
  step.total = 2;
  step.config = &config;
  ssh::InteractiveRequest request;
  request.name = "\x1b[1mOTP\x1b[0m";
  request.instructions = "Enter\tthe\ncode";
  request.questions = {{"Code: \x07", false}, {"Again: ", true}};
  // Host, port and user come from the hop's config as configured, brackets included. Name,
  // instructions and question texts are cleaned the way clean_prompt_text does. Each echo flag is
  // passed through per question.
  auto prompt = ssh::build_auth_prompt(step, request);
  EXPECT_EQ(prompt.host, "[::1]");
  EXPECT_EQ(prompt.port, 2200);
  EXPECT_EQ(prompt.username, "alice");
  EXPECT_EQ(prompt.hop, 1u);
  EXPECT_EQ(prompt.total, 2u);
  EXPECT_EQ(prompt.name, "[1mOTP[0m");
  EXPECT_EQ(prompt.instructions, "Enter\tthe\ncode");
  ASSERT_EQ(prompt.prompts.size(), 2u);
  EXPECT_EQ(prompt.prompts[0].text, "Code: ");
  EXPECT_FALSE(prompt.prompts[0].echo);
  EXPECT_TRUE(prompt.prompts[1].echo);
}

// ---- agent ----

std::vector<std::uint8_t> agent_message(std::uint8_t type, const std::vector<std::pair<std::string, std::string>>& ids,
                                        std::optional<std::uint32_t> count = std::nullopt) {
  // Lays out an agent reply: one type byte, a 32-bit identity count, then for each identity a
  // length-prefixed key blob and a length-prefixed comment.
  std::vector<std::uint8_t> m{type};
  auto u32 = [&](std::uint32_t v) {
    // Big-endian: shifts 24, 16, 8, 0 write the high byte first.
    for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  auto str = [&](const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    m.insert(m.end(), s.begin(), s.end());
  };
  // A given count overrides the real number of identities, so a reply can claim more entries than
  // it holds.
  u32(count.value_or(static_cast<std::uint32_t>(ids.size())));
  for (const auto& [blob, comment] : ids) {
    str(blob);
    str(comment);
  }
  return m;
}

TEST(SshAgent, reads_identity_listings) {
  // Type 12 lists identities. Blob and comment come back in order, and a zero count gives an empty
  // list.
  auto ids = ssh::parse_identities_answer(agent_message(12, {{"blob1", "first"}, {"blob2", "second"}}));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].comment, "first");
  EXPECT_EQ(std::string(ids[1].key_blob.begin(), ids[1].key_blob.end()), "blob2");
  EXPECT_TRUE(ssh::parse_identities_answer(agent_message(12, {})).empty());

  // Type 5 is a refusal and any other type is reported by number. A count of 1,000,000 with one
  // entry, or a count field of only two bytes, is truncated.
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> bad = {
      {agent_message(5, {}), "the agent refused to list its identities"},
      {agent_message(99, {}), "unexpected agent reply type 99"},
      {agent_message(12, {{"blob", "c"}}, 1000000), "truncated agent reply"},
      {{12, 0, 0}, "truncated agent reply"},
  };
  for (const auto& [message, error] : bad)
    EXPECT_EQ(error_of([&, &message = message] { ssh::parse_identities_answer(message); }), error);
}

TEST(SshAgent, probe_names_the_missing_or_dead_socket) {
  // Without SSH_AUTH_SOCK the probe fails before touching any socket, naming the unset variable.
  EXPECT_EQ(error_of([] { ssh::probe_agent(std::optional<std::string>()); }),
            "Failed to connect to local SSH agent (SSH_AUTH_SOCK): SSH_AUTH_SOCK is not set");
  std::string missing = "/nonexistent-dir-for-tarnwick/agent.sock";
  std::string error = error_of([&] { ssh::probe_agent(missing); });
  // rfind(..., 0) == 0 checks only the prefix, so text after the ENOENT message may vary.
  EXPECT_EQ(error.rfind("Failed to connect to local SSH agent (SSH_AUTH_SOCK): No such file or directory", 0), 0u)
      << error;
}

// What libssh holds unsent is estimated from its counters, never below what it holds: each packet
// counts more overhead than it has, so the estimate drifts upwards until libssh reports its buffer
// empty. Steps of one connection, in order.
TEST(SshOutputBound, room_follows_what_libssh_queued_and_sent_and_starts_again_when_it_drained) {
  // The estimate is payload plus packets × overhead minus bytes sent, counted from the last drain
  // and clamped at zero. Room is the bound minus that estimate, never below zero.
  constexpr std::size_t kBound = 1000;
  constexpr std::uint64_t kOverhead = ssh::kPacketOverheadBytes;
  struct Step {
    const char* what;
    std::uint64_t payload, packets, sent;
    bool drained;
    std::size_t room;
  };
  // Traces, with 336 real bytes for the first packet, that is 300 payload plus 36 overhead. Step 2
  // holds 300 + kOverhead − 40, the 40 version bytes being subtracted too. Step 3 subtracts 376 in
  // all, leaving kOverhead − 76. After the drain at (5300, 2, 5412), two packets of 100 with 56
  // sent each hold 200 + 2 × kOverhead − 112, which is 2 × (kOverhead + 44).
  const Step steps[] = {
      {"the version line sent, no packet yet", 0, 0, 40, false, kBound},
      {"one packet queued, none of it sent", 300, 1, 40, false, kBound - (300 + kOverhead - 40)},
      {"its real 336 bytes sent: overhead overstated", 300, 1, 40 + 336, false, kBound - (kOverhead - 36 - 40)},
      {"queued far past the bound", 300 + 5000, 2, 40 + 336, false, 0},
      {"all of it sent", 5300, 2, 40 + 336 + 5036, false, kBound - (2 * kOverhead - 72 - 40)},
      {"libssh reports its buffer empty", 5300, 2, 5412, true, kBound},
      {"two more of 100 bytes, 80 of each still held", 5500, 4, 5412 + 2 * 56, false, kBound - 2 * (kOverhead + 44)},
      {"libssh reports it empty again", 5500, 4, 5412 + 2 * 136, true, kBound},
  };
  ssh::OutputBound bound(kBound);
  for (const auto& step : steps) {
    const ssh::OutputBound::Counters counters{step.payload, step.packets, step.sent};
    // drained is called only on steps where libssh reports an empty buffer; its counters become
    // the new baseline.
    if (step.drained) bound.drained(counters);
    EXPECT_EQ(bound.room(counters), step.room) << step.what;
  }
}

// A sleep lets the socket gather only while a stream flows and nothing of ours awaits an answer:
// the sleep before brought bytes and no packet went out since it began. Sleeps of one connection,
// in order.
TEST(SshStreamGather, gathers_only_while_bytes_keep_coming_and_nothing_was_sent_since_the_last_sleep) {
  struct Sleep {
    const char* what;
    // Running count of packets sent.
    std::uint64_t sent;  // packets sent when the sleep begins
    bool gathers;
    bool brought_bytes;  // what the sleep then brought
  };
  const Sleep sleeps[] = {
      {"the first sleep of a connection", 10, false, true},
      {"bytes came and nothing was sent", 10, true, true},
      {"they keep coming", 10, true, true},
      {"a key went out since", 11, false, true},
      {"the stream goes on, nothing more sent", 11, true, true},
      {"a packet libssh answered inside the last sleep", 12, false, true},
      {"the stream goes on again", 12, true, false},
      {"the last sleep brought nothing: the stream ended", 12, false, true},
      {"bytes after a quiet spell came at once; the sleep after them gathers", 12, true, true},
      {"our request went out", 13, false, false},
      {"its answer has not come: no gathering while waiting for it", 13, false, true},
  };
  ssh::StreamGather gather;
  for (const auto& sleep : sleeps) {
    // Gathers only when the previous slept call reported bytes and the sent count equals the one
    // that sleep recorded. The first sleep, a changed count or a quiet previous sleep each return
    // false. Examples: sleep 4 sees 11 against 10, and sleep 8 follows a sleep that brought
    // nothing.
    EXPECT_EQ(gather.gather(sleep.sent), sleep.gathers) << sleep.what;
    // A packet libssh sends while handling what the sleep brought counts from the next sleep on.
    gather.slept(sleep.brought_bytes, sleep.sent);
  }
}

}  // namespace
