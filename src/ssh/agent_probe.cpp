#include "ssh/agent_probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "core/unique_fd.h"

namespace ssh {

namespace {

constexpr std::uint8_t kRequestIdentities = 11;  // SSH2_AGENTC_REQUEST_IDENTITIES
constexpr std::uint8_t kIdentitiesAnswer = 12;   // SSH2_AGENT_IDENTITIES_ANSWER
constexpr std::uint8_t kAgentFailure = 5;        // SSH_AGENT_FAILURE

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc > 0) return;
    if (rc == 0) throw core::Error("the agent did not answer in time");
    if (errno != EINTR) throw core::os_error(errno);
  }
}

void send_all(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      wait_for(fd, POLLOUT, deadline);
    } else {
      throw core::os_error(errno);
    }
  }
}

void receive_all(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n == 0) {
      throw core::Error("the agent closed the connection");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      wait_for(fd, POLLIN, deadline);
    } else {
      throw core::os_error(errno);
    }
  }
}

std::uint32_t read_u32(const std::vector<std::uint8_t>& m, std::size_t& at) {
  if (m.size() - at < 4) throw core::Error("truncated agent reply");
  std::uint32_t v = (std::uint32_t{m[at]} << 24) | (std::uint32_t{m[at + 1]} << 16) | (std::uint32_t{m[at + 2]} << 8) |
                    std::uint32_t{m[at + 3]};
  at += 4;
  return v;
}

std::vector<std::uint8_t> read_string(const std::vector<std::uint8_t>& m, std::size_t& at) {
  std::uint32_t n = read_u32(m, at);
  if (m.size() - at < n) throw core::Error("truncated agent reply");
  std::vector<std::uint8_t> out(m.begin() + static_cast<std::ptrdiff_t>(at),
                                m.begin() + static_cast<std::ptrdiff_t>(at + n));
  at += n;
  return out;
}

}  // namespace

std::vector<AgentIdentity> parse_identities_answer(const std::vector<std::uint8_t>& message) {
  if (message.empty()) throw core::Error("empty agent reply");
  if (message[0] == kAgentFailure) throw core::Error("the agent refused to list its identities");
  if (message[0] != kIdentitiesAnswer)
    throw core::Error("unexpected agent reply type " + std::to_string(message[0]));
  std::size_t at = 1;
  std::uint32_t count = read_u32(message, at);
  // Each identity needs at least two length fields.
  if (count > (message.size() - at) / 8) throw core::Error("truncated agent reply");
  std::vector<AgentIdentity> identities;
  for (std::uint32_t i = 0; i < count; ++i) {
    AgentIdentity id;
    id.key_blob = read_string(message, at);
    auto comment = read_string(message, at);
    id.comment.assign(comment.begin(), comment.end());
    identities.push_back(std::move(id));
  }
  return identities;
}

AgentProbe probe_agent(const std::optional<std::string>& path, std::chrono::milliseconds timeout) {
  AgentProbe probe;
  if (!path || path->empty()) throw core::Error("SSH_AUTH_SOCK is not set").context(kAgentConnectFailed);
  probe.socket_path = *path;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path->size() >= sizeof address.sun_path)
    throw core::Error("the socket path is too long").context(kAgentConnectFailed);
  std::memcpy(address.sun_path, path->data(), path->size());

  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw core::os_error(errno).context(kAgentConnectFailed);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw core::os_error(errno).context(kAgentConnectFailed);

  auto deadline = Clock::now() + timeout;
  try {
    const std::uint8_t request[5] = {0, 0, 0, 1, kRequestIdentities};
    send_all(fd.get(), request, sizeof request, deadline);
    std::uint8_t length_bytes[4];
    receive_all(fd.get(), length_bytes, sizeof length_bytes, deadline);
    std::uint32_t length = (std::uint32_t{length_bytes[0]} << 24) | (std::uint32_t{length_bytes[1]} << 16) |
                           (std::uint32_t{length_bytes[2]} << 8) | std::uint32_t{length_bytes[3]};
    if (length == 0 || length > kMaxAgentReplyBytes) throw core::Error("agent reply of unexpected size");
    std::vector<std::uint8_t> message(length);
    receive_all(fd.get(), message.data(), message.size(), deadline);
    probe.identities = parse_identities_answer(message);
  } catch (core::Error& e) {
    throw std::move(e).context(kAgentListFailed);
  }
  return probe;
}

}  // namespace ssh
