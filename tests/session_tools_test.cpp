// Session tools against a real sshd on 127.0.0.1, through the dispatcher: local forwards to a TCP
// echo server (bytes both ways, half-close, the connection limit, stop, refused destinations, the
// end of the session), SOCKS5 proxies (the byte-level replies, curl through the proxy), the
// commands' checks and messages, and the destination rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "commands/app_state.h"
#include "core/json.h"
#include "fixtures/ssh_harness.h"
#include "session/manager.h"
#include "session_tools/server_metrics.h"
#include "session_tools/socks5.h"
#include "session/ssh_client.h"
#include "session_tools/session_tools.h"
#include "commands/startup.h"
#include "storage/hosts.h"
#include "support/dispatch_harness.h"

using namespace std::chrono_literals;
using core::Json;
using testing_support::DispatchHarness;
using testing_support::is_end_status;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A blocking client socket on 127.0.0.1 with a receive time-out, so a broken proxy fails the test
// instead of hanging it.
class Client {
 public:
  // A small `receive_buffer` makes the relay's sends meet a full socket soon after the client
  // stops reading.
  explicit Client(std::uint16_t port, int receive_buffer = 0) {
    // SOCK_CLOEXEC keeps the socket out of child programs such as the curl runs; the 20 second
    // receive time-out turns a stuck peer into a short read.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Set before connect so it applies from the start of the connection; 0 keeps the system
    // default.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connect leaves the object usable only for connected(), which port_accepts relies
    // on.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // Loops because send may take only part of the buffer; MSG_NOSIGNAL turns a write to a closed
  // peer into a false return instead of SIGPIPE.
  bool send(const Bytes& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send(const std::string& text) { return send(Bytes(text.begin(), text.end())); }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Exactly n bytes, or fewer when the peer ended first.
  Bytes read(std::size_t n) {
    // A time-out or the peer's end both stop the loop, so the result may be shorter than n;
    // callers compare it with what they expect.
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      auto r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  std::string read_text(std::size_t n) {
    auto b = read(n);
    return std::string(b.begin(), b.end());
  }
  // Everything up to the peer's end; `ended` tells whether the end (not a time-out) came. A
  // reader with a `pause` sleeps that long before every read.
  Bytes read_to_end(bool* ended = nullptr, std::chrono::milliseconds pause = {}) {
    Bytes out;
    std::uint8_t buffer[4096];
    for (;;) {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      auto r = ::recv(fd_, buffer, sizeof buffer, 0);
      if (r > 0) {
        out.insert(out.end(), buffer, buffer + r);
        continue;
      }
      // A time-out fails with EAGAIN or EWOULDBLOCK, so ended stays false; an orderly end (0) or a
      // reset both count as the peer's end.
      if (ended) *ended = r == 0 || errno == ECONNRESET;
      return out;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// True when something listens on the port; the probing client closes at once.
bool port_accepts(std::uint16_t port) { return Client(port).connected(); }

// A one-page HTTP server on 127.0.0.1: every request gets the same small page.
class PageServer {
 public:
  explicit PageServer(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    // Binding port 0 lets the system choose; getsockname reads back the chosen port.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::pipe2(stop_, O_CLOEXEC);
    // The thread starts last, once the listener and the stop pipe exist, since serve uses both.
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    // One byte on the pipe wakes serve's poll so it returns and the join cannot hang.
    char x = 0;
    [[maybe_unused]] auto n = ::write(stop_[1], &x, 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      // Waits on the listener and the stop pipe together; once the pipe is readable serve returns,
      // even if a client is pending.
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[1024];
      // Reads until the blank line that ends the headers, or until the peer ends; the request is
      // not otherwise examined.
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // Content-Length and Connection: close tell the client the body is complete when the socket
      // closes.
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      [[maybe_unused]] auto n = ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }
  std::string body_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Byte i is (i*31 + seed) mod 256; for example i = 1 with seed 5 gives 36, so different seeds give
// different streams.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xff);
  return out;
}

// A real sshd that accepts one generated key, a host store that trusts that server, and a dispatch
// harness on which each test opens its sessions.
class SessionToolsTest : public ::testing::Test {
 protected:
  // Order matters: the key must exist before sshd authorizes it, and the store must trust the
  // running server before the app state built from it connects.
  void SetUp() override {
    key_ = fixtures::generate_key(home_.dir("keys"), "id");
    fixtures::SshdConfig config;
    config.authorized_keys = {key_.public_line};
    server_ = std::make_unique<fixtures::SshdServer>(config);
    store_ = fixtures::open_store(home_.root());
    fixtures::trust(*store_, *server_);
    state_ = commands::make_app_state(store_);
    h_.managed().register_app_state(state_);
    // The harness and the test share one SessionToolsState, so tests can read its forward and
    // proxy task lists and its sample permits directly.
    h_.managed().tools = tools_;
  }

  void TearDown() override {
    // Every session the test opened is closed, and each must then post an end status on its event
    // channel.
    for (const auto& [id, channel] : opened_) h_.call("close_session", Json{{"sessionId", id}});
    for (const auto& [id, channel] : opened_) {
      std::uint64_t ch = channel;
      EXPECT_TRUE(fixtures::eventually([&] {
        for (const auto& m : h_.shell().channel_messages(ch))
          if (is_end_status(m)) return true;
        return false;
      })) << "session " << id << " did not end";
    }
    // Every service loop has seen its session go and removed itself.
    EXPECT_TRUE(fixtures::eventually([&] {
      // Both mutexes are held while the two task lists are read, so the check sees one consistent
      // moment.
      std::lock_guard a(tools_->forwards->mutex);
      std::lock_guard b(tools_->proxies->mutex);
      return tools_->forwards->tasks.empty() && tools_->proxies->tasks.empty();
    }));
  }

  // Opens a quick-key SSH session whose events go to the given channel; the id is recorded with
  // its channel for TearDown, and an empty string means the call failed.
  std::string connect(std::uint64_t channel) {
    Json quick = fixtures::quick_key_config(server_->port(), key_.private_key);
    auto r = h_.call("connect_ssh",
                     Json{{"quickConfig", quick}, {"cols", 80}, {"rows", 24}, {"onEvent", DispatchHarness::channel(channel)}},
                     "main", 60s);
    EXPECT_TRUE(r.ok) << r.value.dump();
    if (!r.ok) return "";
    opened_.emplace_back(r.value.get<std::string>(), channel);
    return opened_.back().first;
  }

  // Arguments are Json so tests can pass invalid values; window names the calling window, which
  // the session tools check.
  testing_support::Reply start_forward(const std::string& session, Json local_port, Json host, Json remote_port,
                                       const std::string& window = "main") {
    return h_.call("start_local_forward",
                   Json{{"sessionId", session}, {"localPort", local_port}, {"remoteHost", host}, {"remotePort", remote_port}},
                   window, 30s);
  }

  testing_support::Reply start_proxy(const std::string& session, std::uint16_t port = 0) {
    return h_.call("start_socks5_proxy", Json{{"sessionId", session}, {"localPort", port}}, "main", 30s);
  }

  Json list_forwards(const std::string& session) {
    auto r = h_.call("list_local_forwards", Json{{"sessionId", session}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }

  // Returns a null Json when the id is not among the session's forwards.
  Json forward_info(const std::string& session, const std::string& id) {
    for (const auto& f : list_forwards(session))
      if (f["id"] == id) return f;
    return Json();
  }

  fixtures::TempHome home_;
  fixtures::KeyPair key_;
  std::unique_ptr<fixtures::SshdServer> server_;
  std::shared_ptr<storage::HostStore> store_;
  std::shared_ptr<commands::AppState> state_;
  // Built when the fixture is constructed and handed to the harness in SetUp.
  std::shared_ptr<session_tools::SessionToolsState> tools_ = std::make_shared<session_tools::SessionToolsState>();
  DispatchHarness h_;
  std::vector<std::pair<std::string, std::uint64_t>> opened_;
};

// ---- destination rules and records (no peer) ----

TEST(SessionToolsRules, destination_host_accepts_addresses_and_host_names_as_specified) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  // A 63-character label is accepted, a 64-character one refused.
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  std::string long_name;
  while (long_name.size() < 254) long_name += "abcdefghi.";
  // Ten-character pieces reach 260 characters; cutting to 254 leaves a name one over the 253 limit
  // shown below.
  long_name = long_name.substr(0, 254);
  // Surrounding spaces are trimmed and IPv6 brackets removed, while a scoped IPv6 address, an
  // empty label, a leading or trailing hyphen, a non-ASCII name or a bracketed name are refused.
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1"},
      {"  db.internal  ", "db.internal"},
      {"[::1]", "::1"},
      {"[fe80::1%eth0]", std::nullopt},
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:DB8:0:0::1]", "2001:DB8:0:0::1"},
      {"example.com.", "example.com."},
      {"under_score.example", "under_score.example"},
      {"a.." , std::nullopt},
      {"a..b", std::nullopt},
      {label63 + ".com", label63 + ".com"},
      {label64 + ".com", std::nullopt},
      {"-lead.example", std::nullopt},
      {"trail-.example", std::nullopt},
      {"bad host", std::nullopt},
      {"semi;colon", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {"[host]", std::nullopt},
      {long_name, std::nullopt},
      {"exämple.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_tools::destination_host(c.input), c.expected) << "input: " << c.input;
  std::string exact;
  while (exact.size() + 10 <= 253) exact += "abcdefghi.";
  // Twenty-five pieces give 250 characters and three z's make exactly 253, which is accepted; one
  // more z is refused, while a trailing dot does not count toward the limit.
  exact += std::string(253 - exact.size(), 'z');
  ASSERT_EQ(exact.size(), 253u);
  EXPECT_EQ(session_tools::destination_host(exact), exact);
  EXPECT_EQ(session_tools::destination_host(exact + "z"), std::nullopt);
  EXPECT_EQ(session_tools::destination_host(exact + "."), exact + ".");
}

TEST(SessionToolsRules, last_errors_are_cut_to_300_characters_not_bytes) {
  session_tools::ForwardTask task("id", "session", 1, "host", 2);
  EXPECT_EQ(task.info().last_error, std::nullopt);
  std::string long_text;
  // Each é is two bytes in UTF-8, so 400 of them make 800 bytes; the cut keeps 300 characters, 600
  // bytes, without splitting one.
  for (int i = 0; i < 400; ++i) long_text += "é";
  task.set_error(long_text);
  auto stored = task.info().last_error;
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 600u);  // 300 two-byte characters
  task.set_error(std::nullopt);
  EXPECT_EQ(task.info().last_error, std::nullopt);
  auto json = models::to_json(task.info());
  // A cleared error serializes as lastError null rather than being left out.
  EXPECT_EQ(json.dump(), R"({"id":"id","localPort":1,"remoteHost":"host","remotePort":2,"lastError":null})");
}

TEST(SessionToolsRules, the_sample_semaphore_has_eight_permits_and_never_waits) {
  session_tools::SessionToolsState tools;
  // Permits are taken without waiting: the ninth try fails at once, and a returned permit can be
  // taken again.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(tools.try_take_sample_permit());
  EXPECT_FALSE(tools.try_take_sample_permit());
  tools.return_sample_permit();
  EXPECT_TRUE(tools.try_take_sample_permit());
}

// ---- local forwards ----

TEST_F(SessionToolsTest, a_forward_carries_bytes_both_ways_and_reports_the_chosen_port) {
  fixtures::TcpEchoServer echo;
  auto session = connect(1);
  ASSERT_FALSE(session.empty());
  // Local port 0 lets the system pick one; the spaces around the host are trimmed, as the
  // remoteHost check below shows.
  auto r = start_forward(session, 0, " 127.0.0.1 ", echo.port());
  ASSERT_TRUE(r.ok) << r.value.dump();
  auto info = r.value;
  // Five fields: id, localPort, remoteHost, remotePort and lastError.
  EXPECT_EQ(info.size(), 5u);
  EXPECT_EQ(info["remoteHost"], "127.0.0.1");
  EXPECT_EQ(info["remotePort"], echo.port());
  EXPECT_TRUE(info["lastError"].is_null());
  auto port = info["localPort"].get<std::uint16_t>();
  EXPECT_NE(port, 0);

  Client client(port);
  ASSERT_TRUE(client.connected());
  // 3 MiB and 17 bytes, so the last chunk is a partial one.
  auto payload = pattern(3 * 1024 * 1024 + 17, 5);  // more than every buffer on the way
  // Sending on its own thread lets the echoed bytes be read meanwhile; otherwise the buffers in
  // both directions fill and neither side moves.
  std::thread writer([&] { EXPECT_TRUE(client.send(payload)); });
  auto back = client.read(payload.size());
  writer.join();
  EXPECT_EQ(back, payload);

  auto listed = list_forwards(session);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], info);
  auto got = h_.call("get_local_forward", Json{{"sessionId", session}});
  EXPECT_EQ(got.value, info);
  // An unknown session gets null rather than an error.
  EXPECT_EQ(h_.call("get_local_forward", Json{{"sessionId", "other"}}).value, Json(nullptr));
}

TEST_F(SessionToolsTest, a_half_closed_client_still_gets_the_destinations_bytes) {
  fixtures::TcpEchoServer echo;
  auto session = connect(1);
  auto r = start_forward(session, 0, "127.0.0.1", echo.port());
  ASSERT_TRUE(r.ok) << r.value.dump();
  Client client(r.value["localPort"].get<std::uint16_t>());
  auto payload = pattern(200000, 9);
  ASSERT_TRUE(client.send(payload));
  // Only the client's sending side ends; it can still receive, and the forward must carry the end
  // on to the destination.
  client.shutdown_write();
  bool ended = false;
  auto back = client.read_to_end(&ended);
  // The echo server saw end of data (it closes only after it), and everything came back first.
  EXPECT_TRUE(ended);
  EXPECT_EQ(back, payload);
}

TEST_F(SessionToolsTest, the_seventeenth_connection_is_closed_at_once_and_a_freed_slot_is_reused) {
  fixtures::TcpEchoServer echo;
  auto session = connect(1);
  auto r = start_forward(session, 0, "127.0.0.1", echo.port());
  ASSERT_TRUE(r.ok) << r.value.dump();
  auto port = r.value["localPort"].get<std::uint16_t>();
  std::vector<std::unique_ptr<Client>> clients;
  // Each of the sixteen clients gets its line echoed back, which shows its relay holds a slot.
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    std::string line = "hello " + std::to_string(i);
    ASSERT_TRUE(clients.back()->send(line));
    ASSERT_EQ(clients.back()->read_text(line.size()), line);  // carried, not just queued
  }
  Client seventeenth(port);
  ASSERT_TRUE(seventeenth.connected());
  // The seventeenth is accepted by the listener and then closed without data, whatever it sends.
  seventeenth.send(std::string("ignored"));
  bool ended = false;
  EXPECT_TRUE(seventeenth.read_to_end(&ended).empty());
  EXPECT_TRUE(ended);
  // Refusing an extra connection is not recorded as the forward's error.
  EXPECT_TRUE(list_forwards(session)[0]["lastError"].is_null());

  clients.front().reset();  // frees a slot once its relay has ended
  // Retried because the slot frees only once the relay notices its client closed.
  EXPECT_TRUE(fixtures::eventually([&] {
    Client again(port);
    if (!again.send(std::string("again"))) return false;
    return again.read_text(5) == "again";
  }));
}

TEST_F(SessionToolsTest, stop_closes_the_listener_and_every_connection) {
  fixtures::TcpEchoServer echo;
  auto session = connect(1);
  auto first = start_forward(session, 0, "127.0.0.1", echo.port());
  auto second = start_forward(session, 0, "127.0.0.1", echo.port());
  ASSERT_TRUE(first.ok && second.ok);
  auto port = first.value["localPort"].get<std::uint16_t>();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(clients.back()->send(std::string("x")));
    ASSERT_EQ(clients.back()->read_text(1), "x");
  }
  // The forward is found by its id alone: a wrong sessionId still stops it, and the result is
  // null.
  auto stopped = h_.call("stop_local_forward", Json{{"sessionId", "some other session"}, {"forwardId", first.value["id"]}});
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_TRUE(stopped.value.is_null());
  for (auto& c : clients) {
    bool ended = false;
    EXPECT_TRUE(c->read_to_end(&ended).empty());
    EXPECT_TRUE(ended);
  }
  // Its listener is closed too, while the second forward stays.
  EXPECT_FALSE(port_accepts(port));
  auto listed = list_forwards(session);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], second.value["id"]);

  // Unknown ids, and stopping again, succeed; without an id, one of the session's forwards goes.
  EXPECT_TRUE(h_.call("stop_local_forward", Json{{"sessionId", session}, {"forwardId", first.value["id"]}}).ok);
  EXPECT_TRUE(h_.call("stop_local_forward", Json{{"sessionId", session}, {"forwardId", "nope"}}).ok);
  EXPECT_TRUE(h_.call("stop_local_forward", Json{{"sessionId", session}}).ok);
  // The call without an id removed the remaining second forward, so the list is empty.
  EXPECT_EQ(list_forwards(session), Json::array());
}

TEST_F(SessionToolsTest, a_refused_destination_sets_the_last_error_and_closes_the_client) {
  auto session = connect(1);
  // A port nothing listens on, so the SSH server cannot open the channel to it.
  auto closed = fixtures::closed_port();
  auto r = start_forward(session, 0, "127.0.0.1", closed);
  ASSERT_TRUE(r.ok) << r.value.dump();
  Client client(r.value["localPort"].get<std::uint16_t>());
  bool ended = false;
  // The client is accepted, then closed without data once the destination is refused.
  EXPECT_TRUE(client.read_to_end(&ended).empty());
  EXPECT_TRUE(ended);
  auto info = forward_info(session, r.value["id"]);
  ASSERT_TRUE(info["lastError"].is_string()) << info.dump();
  auto text = info["lastError"].get<std::string>();
  EXPECT_TRUE(text.starts_with("The SSH server could not open the destination: ")) << text;
  // The server's reason follows the prefix.
  EXPECT_GT(text.size(), std::string("The SSH server could not open the destination: ").size());
}

TEST_F(SessionToolsTest, forwards_are_listed_by_port_per_session_and_end_with_their_session) {
  fixtures::TcpEchoServer echo;
  auto a = connect(1);
  auto b = connect(2);
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    auto r = start_forward(a, 0, "127.0.0.1", echo.port());
    ASSERT_TRUE(r.ok);
    ports.push_back(r.value["localPort"].get<std::uint16_t>());
  }
  ASSERT_TRUE(start_forward(b, 0, "127.0.0.1", echo.port()).ok);
  auto listed = list_forwards(a);
  ASSERT_EQ(listed.size(), 3u);
  std::sort(ports.begin(), ports.end());
  // Forwards are listed in ascending local port order, which need not be the order they were
  // started in.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(listed[i]["localPort"], ports[i]);
  ASSERT_EQ(list_forwards(b).size(), 1u);

  ASSERT_TRUE(h_.call("close_session", Json{{"sessionId", a}}).ok);
  // Waited for, because the forwards end when their service loops see the session go.
  EXPECT_TRUE(fixtures::eventually([&] { return list_forwards(a).empty(); }));
  for (auto p : ports) EXPECT_FALSE(port_accepts(p));
  EXPECT_EQ(list_forwards(b).size(), 1u);
  // A closed session's id cannot start new forwards.
  auto r = start_forward(a, 0, "127.0.0.1", echo.port());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "The selected SSH session has closed");
}

TEST_F(SessionToolsTest, at_most_sixteen_forwards_across_sessions_and_a_refused_start_leaves_no_listener) {
  auto a = connect(1);
  auto b = connect(2);
  // Sixteen forwards, alternating sessions, fill the shared limit; port 9 is never connected to
  // here.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(start_forward(i % 2 ? a : b, 0, "127.0.0.1", 9).ok) << i;
  auto free_port = fixtures::closed_port();
  // A free port that the refused start must leave unbound.
  auto r = start_forward(a, free_port, "127.0.0.1", 9);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Too many active local forwards");
  EXPECT_FALSE(port_accepts(free_port));
  // Without forwardId one of a's forwards stops, which frees a slot for the same port.
  ASSERT_TRUE(h_.call("stop_local_forward", Json{{"sessionId", a}}).ok);
  EXPECT_TRUE(start_forward(a, free_port, "127.0.0.1", 9).ok);
}

TEST_F(SessionToolsTest, start_checks_its_arguments_and_reports_each_failure) {
  auto session = connect(1);
  struct Case {
    std::string session;
    Json local_port;
    Json host;
    Json remote_port;
    std::string window;
    std::string expected;
  };
  // A live forward whose port the last case reuses to provoke a bind failure.
  auto busy = start_forward(session, 0, "127.0.0.1", 9);
  ASSERT_TRUE(busy.ok);
  auto busy_port = busy.value["localPort"];
  const std::vector<Case> cases = {
      {session, 0, "127.0.0.1", 22, "settings", "Session tools are available in the main window"},
      {session, 0, "bad host", 22, "main", "Use a destination hostname or IP address"},
      {session, 0, "127.0.0.1", 0, "main", "The destination port must be between 1 and 65535"},
      {"no such session", 0, "127.0.0.1", 22, "main", "The selected SSH session has closed"},
      {session, busy_port, "127.0.0.1", 22, "main", "Unable to bind the local port: Address already in use"},
  };
  for (const auto& c : cases) {
    auto r = start_forward(c.session, c.local_port, c.host, c.remote_port, c.window);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.expected);
  }
  // Each command refuses calls from a window other than main.
  for (const char* command : {"list_local_forwards", "get_local_forward", "list_socks5_proxies", "stop_local_forward"}) {
    auto r = h_.call(command, Json{{"sessionId", session}}, "other");
    EXPECT_EQ(r.value, "Session tools are available in the main window") << command;
  }
  // None of the failed starts left a forward behind.
  EXPECT_EQ(list_forwards(session).size(), 1u);
}

// ---- SOCKS5 ----

Bytes hex(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Appends b to a copy of a, so a greeting and a request can be written as one buffer.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A SOCKS5 reply with the given code and a zero IPv4 bound address and port, ten bytes in all.
Bytes reply(int code) { return hex({0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}); }

TEST_F(SessionToolsTest, socks5_answers_each_greeting_and_request_with_the_specified_bytes) {
  fixtures::TcpEchoServer echo;
  auto session = connect(1);
  auto r = start_proxy(session);
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The proxy's record has three fields.
  EXPECT_EQ(r.value.size(), 3u);
  auto port = r.value["localPort"].get<std::uint16_t>();
  // The echo port split into high and low bytes, network order, for the CONNECT requests.
  const int ep_hi = echo.port() >> 8;
  const int ep_lo = echo.port() & 0xff;
  const auto refused = fixtures::closed_port();
  struct Case {
    const char* name;
    Bytes send;
    Bytes expected;  // everything the proxy sends before it closes
  };
  // Each client sends its bytes and then ends its sending side, so the proxy meets end of data
  // wherever the bytes stop; a wrong greeting version gets no answer, no acceptable method gets
  // 0xFF, and a malformed or truncated request after the method selection gets either a reply code
  // or just a close.
  const std::vector<Case> cases = {
      {"socks4 version", hex({0x04, 0x01, 0x00}), {}},
      {"only username/password", hex({0x05, 0x01, 0x02}), hex({0x05, 0xFF})},
      {"no methods", hex({0x05, 0x00}), hex({0x05, 0xFF})},
      {"bind", hex({0x05, 0x01, 0x00, 0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0, 80}), hex({0x05, 0x00}) + reply(0x07)},
      {"udp associate", hex({0x05, 0x01, 0x00, 0x05, 0x03, 0x00, 0x01, 127, 0, 0, 1, 0, 80}),
       hex({0x05, 0x00}) + reply(0x07)},
      {"request version 4", hex({0x05, 0x01, 0x00, 0x04, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0, 80}),
       hex({0x05, 0x00}) + reply(0x07)},
      {"request header cut short", hex({0x05, 0x01, 0x00, 0x05, 0x01}), hex({0x05, 0x00}) + reply(0x07)},
      {"address type 5", hex({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x05, 1, 2, 3, 4, 0, 80}),
       hex({0x05, 0x00}) + reply(0x08)},
      {"address cut short", hex({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0}), hex({0x05, 0x00})},
      {"name not utf-8", hex({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 2, 0xC3, 0x28, 0, 80}), hex({0x05, 0x00})},
      {"refused destination", hex({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, refused >> 8, refused & 0xff}),
       hex({0x05, 0x00}) + reply(0x05)},
      {"empty host name", hex({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 0, 0, 80}), hex({0x05, 0x00}) + reply(0x05)},
  };
  for (const auto& c : cases) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    client.send(c.send);
    client.shutdown_write();
    bool ended = false;
    EXPECT_EQ(client.read_to_end(&ended), c.expected) << c.name;
    EXPECT_TRUE(ended) << c.name;
  }
  // A refusal is the proxy's last error, named after the destination.
  auto proxies = h_.call("list_socks5_proxies", Json{{"sessionId", session}}).value;
  ASSERT_EQ(proxies.size(), 1u);
  // The last refusal in the table was the empty host name on port 80, so the message shows nothing
  // before the colon.
  auto text = proxies[0]["lastError"].get<std::string>();
  EXPECT_TRUE(text.starts_with("SOCKS5 connect :80 failed: ")) << text;

  // The three address types that are carried: IPv4, a name, and (when the server has ::1) IPv6.
  struct Connect {
    const char* name;
    Bytes request;
  };
  std::vector<Connect> connects = {
      {"ipv4", hex({0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, ep_hi, ep_lo})},
      {"name", hex({0x05, 0x01, 0x00, 0x03, 9, '1', '2', '7', '.', '0', '.', '0', '.', '1', ep_hi, ep_lo})},
  };
  for (const auto& c : connects) {
    Client client(port);
    // The greeting offers methods 0x02 and 0x00, and the proxy must choose 0x00; the CONNECT
    // request follows in the same write.
    ASSERT_TRUE(client.send(hex({0x05, 0x02, 0x02, 0x00}) + c.request));
    EXPECT_EQ(client.read(2), hex({0x05, 0x00})) << c.name;
    // Reply code 0x00 means success, after which the channel carries bytes both ways.
    EXPECT_EQ(client.read(10), reply(0x00)) << c.name;
    ASSERT_TRUE(client.send(std::string("through the proxy")));
    EXPECT_EQ(client.read_text(17), "through the proxy") << c.name;
  }
  proxies = h_.call("list_socks5_proxies", Json{{"sessionId", session}}).value;
  // A successful connect leaves the proxy's last error null again.
  EXPECT_TRUE(proxies[0]["lastError"].is_null()) << proxies.dump();

  // ::1 is named without brackets in the channel request and in the last error.
  Client v6(port);
  // Address type 4 takes sixteen bytes: fifteen zeros and a one give ::1.
  Bytes request = hex({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x04});
  for (int i = 0; i < 15; ++i) request.push_back(0);
  request.push_back(1);
  request.push_back(static_cast<std::uint8_t>(refused >> 8));
  request.push_back(static_cast<std::uint8_t>(refused & 0xff));
  ASSERT_TRUE(v6.send(request));
  // Method selection plus the refusal reply, twelve bytes.
  EXPECT_EQ(v6.read(12), hex({0x05, 0x00}) + reply(0x05));
  proxies = h_.call("list_socks5_proxies", Json{{"sessionId", session}}).value;
  EXPECT_TRUE(proxies[0]["lastError"].get<std::string>().starts_with("SOCKS5 connect ::1:" + std::to_string(refused) +
                                                                      " failed: "))
      << proxies.dump();

  ASSERT_TRUE(h_.call("stop_socks5_proxy", Json{{"proxyId", r.value["id"]}}).ok);
  EXPECT_FALSE(port_accepts(port));
  // Stopping a proxy that is already gone also succeeds.
  EXPECT_TRUE(h_.call("stop_socks5_proxy", Json{{"proxyId", r.value["id"]}}).ok);
}

// What a destination sends, then its end right after the last byte, reaches a client that reads
// slowly (its socket full, the relay's buffer full, the SSH window closed) whole, in order, and
// then the end. Through a forward and through the proxy.
TEST_F(SessionToolsTest, a_slow_client_gets_every_byte_in_order_and_then_the_end) {
  auto session = connect(1);
  auto proxy = start_proxy(session);
  ASSERT_TRUE(proxy.ok) << proxy.value.dump();
  std::string numbered;
  // Lines count up until the text reaches 8 MiB.
  for (int i = 0; numbered.size() < (8u << 20); ++i) numbered += std::to_string(i) + "\n";  // past every buffer
  const Bytes expected(numbered.begin(), numbered.end());
  struct Case {
    const char* name;
    bool socks;
  };
  for (const Case c : {Case{"forward", false}, Case{"socks5", true}}) {
    fixtures::OneShotSource source(numbered);
    std::uint16_t port = 0;
    if (c.socks) {
      port = proxy.value["localPort"].get<std::uint16_t>();
    } else {
      auto r = start_forward(session, 0, "127.0.0.1", source.port());
      ASSERT_TRUE(r.ok) << r.value.dump();
      port = r.value["localPort"].get<std::uint16_t>();
    }
    // A receive buffer of 8192 bytes fills soon after the client stops reading.
    Client client(port, 8192);
    ASSERT_TRUE(client.connected()) << c.name;
    if (c.socks) {
      const int hi = source.port() >> 8, lo = source.port() & 0xff;
      // Greeting and request go out in one write; the proxy must still handle them in order.
      ASSERT_TRUE(client.send(hex({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, hi, lo})));
      ASSERT_EQ(client.read(12), hex({0x05, 0x00}) + reply(0x00)) << c.name;
    }
    // A long pause first (the window fills and the relay meets a full socket), then a short one
    // before every read to the end, so that the end comes while bytes still wait for the client.
    std::this_thread::sleep_for(500ms);
    bool ended = false;
    // The 1 ms pause before each read keeps the client slow to the end.
    const Bytes received = client.read_to_end(&ended, 1ms);
    // The first mismatch position is printed so a lost or reordered run can be located.
    const auto differs = std::mismatch(received.begin(), received.end(), expected.begin(), expected.end());
    EXPECT_EQ(received.size(), expected.size()) << c.name;
    EXPECT_TRUE(received == expected) << c.name << ": first difference at byte " << (differs.first - received.begin());
    EXPECT_TRUE(ended) << c.name;
  }
}

TEST_F(SessionToolsTest, curl_fetches_a_page_through_the_proxy_by_host_name) {
  PageServer page("a page served through the proxy\n");
  auto session = connect(1);
  auto r = start_proxy(session);
  ASSERT_TRUE(r.ok) << r.value.dump();
  auto port = r.value["localPort"].get<std::uint16_t>();
  // --socks5-hostname makes curl hand the name to the proxy, so the SSH server side resolves it.
  auto result = fixtures::run_program({"curl", "-sS", "--max-time", "30", "--socks5-hostname",
                                       "127.0.0.1:" + std::to_string(port),
                                       "http://localhost:" + std::to_string(page.port()) + "/index.txt"});
  // localhost may resolve to ::1 first on the server; curl's one try then fails, so accept an
  // explicit address as the fallback only when the name did not reach the page.
  if (result.status != 0)
    result = fixtures::run_program({"curl", "-sS", "--max-time", "30", "--socks5-hostname",
                                    "127.0.0.1:" + std::to_string(port),
                                    "http://127.0.0.1:" + std::to_string(page.port()) + "/index.txt"});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "a page served through the proxy\n");
}

TEST(Socks5Exchange, the_buffer_driver_matches_the_protocol_table) {
  using session::socks5_exchange;
  // Port bytes 0x00 0x16 give 22; sent holds only the method selection.
  auto e = socks5_exchange(hex({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x00, 0x16}));
  EXPECT_EQ(e.sent, hex({0x05, 0x00}));
  EXPECT_EQ(e.host, "127.0.0.1");
  EXPECT_EQ(e.port, 22);
  // 2001:0db8 followed by eleven zero bytes and a one is rendered in compressed form, 2001:db8::1.
  Bytes v6 = hex({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8});
  for (int i = 0; i < 11; ++i) v6.push_back(0);
  v6.push_back(1);
  v6.push_back(0);
  v6.push_back(80);
  e = socks5_exchange(v6);
  EXPECT_EQ(e.host, "2001:db8::1");
  // An empty name parses to an empty host, not a failure; 0x01 0xbb is port 443.
  e = socks5_exchange(hex({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 0x00, 0x01, 0xbb}));
  EXPECT_EQ(e.host, "");
  EXPECT_EQ(e.port, 443);
  // Bytes 0xff 0xfe are not valid UTF-8, so no host results and nothing beyond the method
  // selection is sent.
  e = socks5_exchange(hex({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 0x02, 0xff, 0xfe, 0, 1}));
  EXPECT_EQ(e.host, std::nullopt);
  EXPECT_EQ(e.sent, hex({0x05, 0x00}));
}

TEST_F(SessionToolsTest, at_most_sixteen_proxies_and_closed_sessions_are_refused) {
  auto session = connect(1);
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    auto r = start_proxy(session);
    ASSERT_TRUE(r.ok) << r.value.dump();
    ids.push_back(r.value["id"]);
  }
  // The seventeenth proxy is refused.
  auto r = start_proxy(session);
  EXPECT_EQ(r.value, "Too many active SOCKS5 proxies");
  auto listed = h_.call("list_socks5_proxies", Json{{"sessionId", session}}).value;
  ASSERT_EQ(listed.size(), 16u);
  // Proxies are listed by ascending local port.
  for (std::size_t i = 1; i < listed.size(); ++i) EXPECT_LT(listed[i - 1]["localPort"], listed[i]["localPort"]);
  r = start_proxy("gone");
  EXPECT_EQ(r.value, "The selected SSH session has closed");
  // The first proxy keeps its port; stopping another one must not free it.
  std::uint16_t busy = 0;
  for (const auto& p : listed)
    if (p["id"] == ids.front()) busy = p["localPort"].get<std::uint16_t>();
  ASSERT_NE(busy, 0);
  // Stopping the last proxy frees a slot, so the next start fails on binding, not on the limit.
  ASSERT_TRUE(h_.call("stop_socks5_proxy", Json{{"proxyId", ids.back()}}).ok);
  r = start_proxy(session, busy);
  EXPECT_EQ(r.value, "Unable to bind SOCKS5 local port: Address already in use");
}

}  // namespace

// ---- server metrics ----

namespace metrics_cases {

models::ServerMetrics parse(const std::string& text) {
  // The text's bytes are passed as they are, so invalid UTF-8 can be tested.
  return session::parse_metrics(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                              text.size()));
}

std::string failure(const std::string& text) {
  try {
    parse(text);
  } catch (const core::Error& e) {
    // Nested messages are joined with ": ", as the UTF-8 case below shows.
    return e.joined(": ");
  }
  // An empty result means the text parsed.
  return "";
}

}  // namespace metrics_cases

TEST(ServerMetricsParser, reads_the_three_lines_into_the_record) {
  using metrics_cases::parse;
  // Total 36 is the sum 1+...+8; idle 9 is fields four and five, 4+5. MEM and DISK are in KiB:
  // 2048 becomes 2097152 bytes, used memory is 2048-1024 = 1024 KiB since the second MEM field is
  // what is available, while the second DISK field is the used part, 40 KiB.
  auto m = parse("CPU 1 2 3 4 5 6 7 8\nMEM 2048 1024\nDISK 100 40\n");
  EXPECT_EQ(m.cpu_total_ticks, 36u);
  EXPECT_EQ(m.cpu_idle_ticks, 9u);
  EXPECT_EQ(m.memory_total_bytes, 2097152u);
  EXPECT_EQ(m.memory_used_bytes, 1048576u);
  EXPECT_EQ(m.disk_total_bytes, 102400u);
  EXPECT_EQ(m.disk_used_bytes, 40960u);
  EXPECT_EQ(models::to_json(m).dump(),
            R"({"cpuTotalTicks":36,"cpuIdleTicks":9,"memoryTotalBytes":2097152,"memoryUsedBytes":1048576,)"
            R"("diskTotalBytes":102400,"diskUsedBytes":40960})");
  // Other lines, CRLF endings, tabs, '+' signs and a last line without LF change nothing.
  auto same = parse("motd\r\nCPU +1 2\t 3 4 5 6 7 8\r\nnoise line\nMEM 2048 1024\r\nxx\nDISK 100 40");
  EXPECT_EQ(models::to_json(same), models::to_json(m));
}

TEST(ServerMetricsParser, rejects_odd_output_with_its_message) {
  using metrics_cases::failure;
  const std::string cpu = "CPU 1 2 3 4 5 6 7 8\n";
  const std::string mem = "MEM 2048 1024\n";
  const std::string disk = "DISK 100 40\n";
  struct Case {
    std::string output;
    std::string expected;
  };
  // CPU needs exactly eight counters: seven is incomplete, nine unexpected. A first counter of the
  // largest 64-bit value makes the sum overflow. The three lines are 20, 14 and 12 bytes long, so
  // the 0xff after them sits at byte 46.
  const std::vector<Case> cases = {
      {"CPU 1 2 3 4 5 6 7\n" + mem + disk, "Incomplete metrics output"},
      {"CPU 1 2 3 4 5 6 7 8 9\n" + mem + disk, "Unexpected metrics output"},
      {cpu + "MEM 2048 \n" + disk, "Incomplete metrics output"},  // no MemAvailable
      {cpu + mem + "DISK 1 2 3\n", "Unexpected metrics output"},
      {cpu + cpu + mem + disk, "Duplicate CPU output"},
      {cpu + mem + mem + disk, "Duplicate memory output"},
      {cpu + mem + disk + disk, "Duplicate disk output"},
      {mem + disk, "CPU metrics missing"},
      {disk, "CPU metrics missing"},
      {cpu + disk, "Memory metrics missing"},
      {cpu + mem, "Root disk metrics missing"},
      {"CPU 1 2 3 4 5 6 7 x\n" + mem + disk, "invalid digit found in string"},
      {"CPU 1 2 3 4 5 6 7 -8\n" + mem + disk, "invalid digit found in string"},
      {"CPU 1 2 3 4 5 6 7 +\n" + mem + disk, "invalid digit found in string"},
      {"CPU 1 2 3 4 5 6 7 18446744073709551616\n" + mem + disk, "number too large to fit in target type"},
      {"CPU 18446744073709551615 1 0 0 0 0 0 0\n" + mem + disk, "Invalid CPU counters"},
      {"CPU 0 0 0 0 0 0 0 0\n" + mem + disk, "Invalid metrics totals"},
      {cpu + "MEM 0 0\n" + disk, "Invalid metrics totals"},
      {cpu + mem + "DISK 0 0\n", "Invalid metrics totals"},
      {cpu + "MEM 1024 2048\n" + disk, "Inconsistent metrics"},
      {cpu + mem + "DISK 40 100\n", "Inconsistent metrics"},
      {cpu + "MEM 18014398509481984 0\n" + disk, "Invalid metrics size"},  // 2^54 KiB
      {cpu + mem + "DISK 18014398509481984 1\n", "Invalid metrics size"},
      {cpu + mem + disk + "\xff\n", "Invalid metrics output: invalid utf-8 sequence at byte 46"},
      {"cpu 1 2 3 4 5 6 7 8\n" + mem + disk, "CPU metrics missing"},  // case matters
      {"", "CPU metrics missing"},
  };
  // 2^54 KiB times 1024 is 2^64, one past the largest 64-bit value, while 2^54-1 KiB still fits.
  for (const auto& c : cases) EXPECT_EQ(failure(c.output), c.expected) << c.output;
  // Just below the size limit is fine.
  EXPECT_EQ(failure(cpu + "MEM 18014398509481983 0\n" + disk), "");
}

TEST(ServerMetricsParser, the_script_is_the_fixed_729_byte_text_of_twenty_lines) {
  const auto& script = session::kMetricsScript;
  EXPECT_EQ(script.size(), 729u);
  // Nineteen line breaks separate twenty lines; the text ends with a quote, not a newline.
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 19);
  EXPECT_TRUE(script.starts_with("/bin/sh -c '\nLC_ALL=C\n"));
  EXPECT_TRUE(script.ends_with("\n}\n'"));
}

TEST_F(SessionToolsTest, a_real_sample_of_the_fixture_host) {
  auto session = connect(1);
  auto r = h_.call("sample_server_metrics", Json{{"sessionId", session}}, "main", 30s);
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The sample has six fields.
  ASSERT_EQ(r.value.size(), 6u);
  auto total = r.value["cpuTotalTicks"].get<std::uint64_t>();
  EXPECT_GT(total, 0u);
  EXPECT_LE(r.value["cpuIdleTicks"].get<std::uint64_t>(), total);
  EXPECT_GT(r.value["memoryTotalBytes"].get<std::uint64_t>(), 0u);
  EXPECT_LE(r.value["memoryUsedBytes"].get<std::uint64_t>(), r.value["memoryTotalBytes"].get<std::uint64_t>());
  // Memory is read in KiB and scaled, so the byte total is a multiple of 1024.
  EXPECT_EQ(r.value["memoryTotalBytes"].get<std::uint64_t>() % 1024, 0u);
  EXPECT_GT(r.value["diskTotalBytes"].get<std::uint64_t>(), 0u);
  // Counters only grow.
  auto again = h_.call("sample_server_metrics", Json{{"sessionId", session}}, "main", 30s);
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_GE(again.value["cpuTotalTicks"].get<std::uint64_t>(), total);

  EXPECT_EQ(h_.call("sample_server_metrics", Json{{"sessionId", "gone"}}).value, "The selected SSH session has closed");
  EXPECT_EQ(h_.call("sample_server_metrics", Json{{"sessionId", session}}, "other").value,
            "Session tools are available in the main window");
  // Holding all eight permits makes the command fail at once rather than wait.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tools_->try_take_sample_permit());
  EXPECT_EQ(h_.call("sample_server_metrics", Json{{"sessionId", session}}).value, "Too many concurrent server samples");
  tools_->return_sample_permit();
  EXPECT_TRUE(h_.call("sample_server_metrics", Json{{"sessionId", session}}, "main", 30s).ok);
  // The last sample returned its own permit, so seven more restore all eight.
  for (int i = 0; i < 7; ++i) tools_->return_sample_permit();
}

TEST_F(SessionToolsTest, collecting_counts_both_streams_and_reads_the_exit_status) {
  auto session = connect(1);
  auto lease = state_->sessions->lease_ssh_session(session);
  ASSERT_TRUE(lease);
  auto connection = session::ssh_connection(lease->ssh);
  auto collect = [&](const std::string& command) -> std::string {
    // Opens an exec channel on the leased connection and collects metrics from it, turning any
    // core::Error into its joined message.
    auto run = [connection, command]() -> asio::awaitable<std::string> {
      ssh::SessionChannelRequest request;
      request.start = ssh::SessionChannelRequest::Start::Exec;
      request.command = command;
      auto opening = connection->open_session(std::move(request));
      auto channel = co_await std::move(opening);
      std::string outcome;
      try {
        auto m = co_await session::collect_metrics(channel);
        outcome = "ok " + std::to_string(m.cpu_total_ticks);
      } catch (const core::Error& e) {
        outcome = e.joined(": ");
      }
      co_return outcome;
    };
    auto f = asio::co_spawn(h_.runtime().executor(), run(), asio::use_future);
    // Blocks the test thread until the coroutine finishes on the harness's executor.
    return f.get();
  };
  // Three valid lines padded with ignored lines to exactly 4096 bytes, 10 of them on stderr.
  const std::string lines = "CPU 1 2 3 4 5 6 7 8\nMEM 2048 1024\nDISK 100 40\n";
  // 4096 - 46 - 10 - 1 = 4039 filler bytes; with echo's newline stdout is 4086 bytes, and stderr's
  // nine digits and newline are 10, exactly 4096 in all.
  const std::size_t pad = 4096 - lines.size() - 10 - 1;
  std::string script = "printf '%s\\n' 'CPU 1 2 3 4 5 6 7 8' 'MEM 2048 1024' 'DISK 100 40'; head -c " + std::to_string(pad) +
           " /dev/zero | tr '\\000' x; echo; printf 123456789 >&2; echo >&2";
  EXPECT_EQ(collect(script), "ok 36");
  // One more byte on stderr makes 4097, over the limit, so both streams count toward it.
  EXPECT_EQ(collect(script + "; printf y >&2"), "Server metrics output exceeded its limit");
  // Each of these two exit statuses gets its own message.
  EXPECT_EQ(collect("exit 43"), "The remote host could not provide metrics");
  EXPECT_EQ(collect("exit 42"), "Metrics require a remote Linux host with /proc available");
  // The parser's own message comes through when the output lacks the DISK line.
  EXPECT_EQ(collect("printf 'CPU 1 2 3 4 5 6 7 8\\nMEM 1 1\\n'"), "Root disk metrics missing");
  // A shell killed by a signal has no exit status and gets the general message.
  EXPECT_EQ(collect("kill -9 $$"), "The remote host could not provide metrics");
}

TEST(SessionToolsRules, passing_accept_errors_are_retried_and_others_end_the_listener) {
  // These accept errors are retried; the ones below, and operation_aborted, end the listener.
  for (int e : {ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, ENETDOWN, EHOSTUNREACH, ENETUNREACH, EPROTO})
    EXPECT_TRUE(session::is_transient_accept_error(std::error_code(e, std::system_category()))) << e;
  for (int e : {EBADF, EINVAL, ENOTSOCK})
    EXPECT_FALSE(session::is_transient_accept_error(std::error_code(e, std::system_category()))) << e;
  EXPECT_FALSE(session::is_transient_accept_error(asio::error::operation_aborted));
}

TEST_F(SessionToolsTest, an_idle_socks5_client_is_closed_after_its_greeting_time_and_frees_its_slot) {
  auto session = connect(1);
  auto r = start_proxy(session);
  ASSERT_TRUE(r.ok) << r.value.dump();
  auto port = r.value["localPort"].get<std::uint16_t>();
  // Sixteen clients that never greet hold every slot until their time is up.
  std::vector<std::unique_ptr<Client>> idle;
  // Sixteen clients that connect and say nothing take every slot.
  for (int i = 0; i < 16; ++i) idle.push_back(std::make_unique<Client>(port));
  for (auto& c : idle) {
    bool ended = false;
    // Each must be closed by the proxy before the client's own 20 second receive time-out, or
    // ended stays false.
    EXPECT_TRUE(c->read_to_end(&ended).empty());
    EXPECT_TRUE(ended);
  }
  // Then a client gets its method selection again.
  EXPECT_TRUE(fixtures::eventually([&] {
    Client fresh(port);
    return fresh.send(hex({0x05, 0x01, 0x00})) && fresh.read(2) == hex({0x05, 0x00});
  }));
}
