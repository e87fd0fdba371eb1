#pragma once
// A local SOCKS version 5 server (no authentication, CONNECT only) whose connections leave through
// a direct-tcpip channel of the session's SSH connection, so destinations are reached (and names
// resolved) from the SSH server's side.
//
// The protocol steps are pure functions over the bytes read so far; run_socks5 drives them with
// exact reads on the accepted socket, and socks5_exchange drives them over a byte buffer (tests and
// the fuzz target). The greeting and the request each get 10 seconds, so idle local connections
// cannot hold every connection slot of a proxy.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "session_tools/forward_service.h"

namespace session_tools {
class SocksTask;
}

namespace session {

inline constexpr std::uint8_t kSocksVersion = 0x05;
inline constexpr std::uint8_t kSocksNoAuth = 0x00;
inline constexpr std::uint8_t kSocksNoAcceptableMethod = 0xFF;
inline constexpr std::uint8_t kSocksConnect = 0x01;
inline constexpr std::chrono::seconds kSocksPhaseLimit{10};

enum class SocksReply : std::uint8_t {
  Succeeded = 0x00,
  HostUnreachable = 0x04,
  ConnectionRefused = 0x05,
  CommandNotSupported = 0x07,
  AddressTypeNotSupported = 0x08,
};

// The 10-byte reply: version, code, reserved, address type 1, address 0.0.0.0, port 0.
std::array<std::uint8_t, 10> socks_reply(SocksReply code);

// After the greeting's two bytes: whether to go on (version 5) and how many method bytes follow.
std::optional<std::size_t> greeting_methods(std::uint8_t version, std::uint8_t count);
// The method selection for the offered methods: 05 00 when "no authentication" is among them,
// else 05 FF (after which the connection ends).
std::array<std::uint8_t, 2> method_selection(std::span<const std::uint8_t> methods);

// What the request's 4-byte header asks for.
struct RequestHeader {
  std::optional<SocksReply> refuse;  // a refusal to send before closing
  std::uint8_t address_type = 0;
};
RequestHeader read_request_header(std::span<const std::uint8_t, 4> header);

// The destination text of an address: dotted IPv4, RFC 5952 IPv6 without brackets, or a host
// name (the bytes after the length byte) that must be UTF-8. None: close without a reply.
std::optional<std::string> destination_text(std::uint8_t address_type, std::span<const std::uint8_t> address);

// A whole exchange over a byte buffer, as run_socks5 would see it up to the channel opening: the
// bytes the proxy sends, and the destination when it would open a channel.
struct SocksExchange {
  std::vector<std::uint8_t> sent;
  std::optional<std::string> host;
  std::uint16_t port = 0;
};
SocksExchange socks5_exchange(std::span<const std::uint8_t> input);

// The connection task of a SOCKS5 proxy.
ConnectionRunner socks5_runner(std::shared_ptr<session_tools::SocksTask> task);

}  // namespace session
