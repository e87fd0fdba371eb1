#include "session_tools/socks5.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/text.h"
#include "session_tools/session_tools.h"
#include "ssh/timeout.h"

namespace session {

using asio::ip::tcp;

namespace {

constexpr std::uint8_t kAddressIpv4 = 0x01;
constexpr std::uint8_t kAddressName = 0x03;
constexpr std::uint8_t kAddressIpv6 = 0x04;

bool valid_utf8(std::string_view text) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = core::utf8_decode(text, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A cursor over a byte buffer giving exact reads, as the socket does.
struct BufferReader {
  std::span<const std::uint8_t> input;
  std::size_t at = 0;
  bool read(std::uint8_t* out, std::size_t n) {
    if (input.size() - at < n) return false;
    if (n) std::memcpy(out, input.data() + at, n);
    at += n;
    return true;
  }
};

}  // namespace

std::array<std::uint8_t, 10> socks_reply(SocksReply code) {
  return {kSocksVersion, static_cast<std::uint8_t>(code), 0x00, kAddressIpv4, 0, 0, 0, 0, 0, 0};
}

std::optional<std::size_t> greeting_methods(std::uint8_t version, std::uint8_t count) {
  if (version != kSocksVersion) return std::nullopt;
  return count;
}

std::array<std::uint8_t, 2> method_selection(std::span<const std::uint8_t> methods) {
  bool no_auth = std::find(methods.begin(), methods.end(), kSocksNoAuth) != methods.end();
  return {kSocksVersion, no_auth ? kSocksNoAuth : kSocksNoAcceptableMethod};
}

RequestHeader read_request_header(std::span<const std::uint8_t, 4> header) {
  RequestHeader out;
  out.address_type = header[3];
  // The reserved byte is not checked.
  if (header[0] != kSocksVersion || header[1] != kSocksConnect) out.refuse = SocksReply::CommandNotSupported;
  else if (out.address_type != kAddressIpv4 && out.address_type != kAddressName && out.address_type != kAddressIpv6)
    out.refuse = SocksReply::AddressTypeNotSupported;
  return out;
}

std::optional<std::string> destination_text(std::uint8_t address_type, std::span<const std::uint8_t> address) {
  char text[INET6_ADDRSTRLEN] = {};
  switch (address_type) {
    case kAddressIpv4:
      if (address.size() != 4) return std::nullopt;
      return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
             std::to_string(address[3]);
    case kAddressIpv6:
      // glibc writes RFC 5952's form: lower case, the longest run of two or more zero groups as "::".
      if (address.size() != 16 || !::inet_ntop(AF_INET6, address.data(), text, sizeof text)) return std::nullopt;
      return std::string(text);
    case kAddressName: {
      std::string name(reinterpret_cast<const char*>(address.data()), address.size());
      if (!valid_utf8(name)) return std::nullopt;
      return name;
    }
    default:
      return std::nullopt;
  }
}

// The address bytes that follow the header for an address type (a name's length byte read first).
namespace {
template <class Read>
bool read_address(Read& read, std::uint8_t address_type, std::vector<std::uint8_t>& address) {
  std::size_t size = address_type == kAddressIpv4 ? 4 : address_type == kAddressIpv6 ? 16 : 0;
  if (address_type == kAddressName) {
    std::uint8_t length = 0;
    if (!read(&length, 1)) return false;
    size = length;
  }
  address.resize(size);
  return read(address.data(), size);
}
}  // namespace

SocksExchange socks5_exchange(std::span<const std::uint8_t> input) {
  SocksExchange out;
  BufferReader reader{input};
  auto read = [&](std::uint8_t* p, std::size_t n) { return reader.read(p, n); };
  auto send = [&](std::span<const std::uint8_t> bytes) { out.sent.insert(out.sent.end(), bytes.begin(), bytes.end()); };

  std::uint8_t greeting[2];
  if (!read(greeting, 2)) return out;
  auto count = greeting_methods(greeting[0], greeting[1]);
  if (!count) return out;
  std::vector<std::uint8_t> methods(*count);
  if (!read(methods.data(), methods.size())) return out;
  auto selection = method_selection(methods);
  send(selection);
  if (selection[1] != kSocksNoAuth) return out;

  std::array<std::uint8_t, 4> header{};
  if (!read(header.data(), 4)) {
    send(socks_reply(SocksReply::CommandNotSupported));
    return out;
  }
  auto request = read_request_header(header);
  if (request.refuse) {
    send(socks_reply(*request.refuse));
    return out;
  }
  std::vector<std::uint8_t> address;
  if (!read_address(read, request.address_type, address)) return out;
  auto host = destination_text(request.address_type, address);
  if (!host) return out;
  std::uint8_t port[2];
  if (!read(port, 2)) return out;
  out.host = std::move(host);
  out.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  return out;
}

namespace {

struct Destination {
  std::string host;
  std::uint16_t port = 0;
};

// Exact reads on the socket; false when the peer ended or failed first.
asio::awaitable<bool> read_exact(tcp::socket& socket, std::uint8_t* data, std::size_t size) {
  if (size == 0) co_return true;
  std::error_code ec;
  co_await asio::async_read(socket, asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<bool> send_all(tcp::socket& socket, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Greeting and method selection; true when the request may follow.
asio::awaitable<bool> greet(tcp::socket& socket) {
  std::uint8_t greeting[2];
  if (!co_await read_exact(socket, greeting, 2)) co_return false;
  auto count = greeting_methods(greeting[0], greeting[1]);
  if (!count) co_return false;
  std::vector<std::uint8_t> methods(*count);
  if (!co_await read_exact(socket, methods.data(), methods.size())) co_return false;
  auto selection = method_selection(methods);
  bool sent = co_await send_all(socket, selection);
  co_return sent && selection[1] == kSocksNoAuth;
}

// The request; none when the connection ends here (a refusal already sent where one is due).
asio::awaitable<std::optional<Destination>> read_request(tcp::socket& socket) {
  std::array<std::uint8_t, 4> header{};
  if (!co_await read_exact(socket, header.data(), header.size())) {
    co_await send_all(socket, socks_reply(SocksReply::CommandNotSupported));
    co_return std::nullopt;
  }
  auto request = read_request_header(header);
  if (request.refuse) {
    co_await send_all(socket, socks_reply(*request.refuse));
    co_return std::nullopt;
  }
  std::vector<std::uint8_t> address;
  std::size_t size = request.address_type == kAddressIpv4 ? 4 : request.address_type == kAddressIpv6 ? 16 : 0;
  if (request.address_type == kAddressName) {
    std::uint8_t length = 0;
    if (!co_await read_exact(socket, &length, 1)) co_return std::nullopt;
    size = length;
  }
  address.resize(size);
  if (!co_await read_exact(socket, address.data(), size)) co_return std::nullopt;
  auto host = destination_text(request.address_type, address);
  if (!host) co_return std::nullopt;
  std::uint8_t port[2];
  if (!co_await read_exact(socket, port, 2)) co_return std::nullopt;
  co_return Destination{std::move(*host), static_cast<std::uint16_t>(port[0] << 8 | port[1])};
}

asio::awaitable<void> run_socks5(tcp::socket socket, std::shared_ptr<ssh::SshConnection> connection,
                                 std::shared_ptr<ToolConnection> record, std::shared_ptr<session_tools::SocksTask> task) {
  std::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  std::uint16_t peer_port = ec ? 0 : peer.port();

  auto greeting = greet(socket);
  auto greeted = co_await ssh::within(kSocksPhaseLimit, std::move(greeting));
  if (!greeted || !*greeted) {
    close_local(socket);
    co_return;
  }
  auto reading = read_request(socket);
  auto request = co_await ssh::within(kSocksPhaseLimit, std::move(reading));
  if (!request || !*request) {
    close_local(socket);
    co_return;
  }
  const Destination& destination = **request;
  std::string named = "SOCKS5 connect " + destination.host + ":" + std::to_string(destination.port);

  ssh::DirectTcpipTarget target;
  target.host = destination.host;
  target.port = destination.port;
  target.originator = "127.0.0.1";
  target.originator_port = peer_port;
  auto success = socks_reply(SocksReply::Succeeded);
  // The relay sends the success reply itself, ahead of anything the destination sends.
  std::vector<std::uint8_t> preface(success.begin(), success.end());
  auto timed_out = socks_reply(SocksReply::HostUnreachable);
  auto refused = socks_reply(SocksReply::ConnectionRefused);
  RelayedConnection::Refusals refusals{named + " timed out", named + " failed: ",
                                       std::vector<std::uint8_t>(timed_out.begin(), timed_out.end()),
                                       std::vector<std::uint8_t>(refused.begin(), refused.end())};
  auto carrying = RelayedConnection::carry(socket, std::move(connection), std::move(target), std::move(preface),
                                           std::move(record), *task, std::move(refusals));
  co_await std::move(carrying);
}

}  // namespace

ConnectionRunner socks5_runner(std::shared_ptr<session_tools::SocksTask> task) {
  return [task](tcp::socket socket, std::shared_ptr<ssh::SshConnection> connection,
                std::shared_ptr<ToolConnection> record) {
    return run_socks5(std::move(socket), std::move(connection), std::move(record), task);
  };
}

}  // namespace session
