#pragma once
// The one HTTP/1.1 client of the program (update check, installer download, assistant): one
// connection per request, TLS by default, plain TCP only when a caller asks for it, redirects
// followed up to a bound, the head read within a size bound, and the open stream handed back so
// the caller reads the body with its own limits. Callers differ by the options, never by copies.
//
// Deadlines are the caller's: race the whole exchange with a timer (`||`); cancellation aborts the
// pending operation and the stream's socket is closed as the coroutine unwinds.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include "net/http_message.h"
#include "net/tls.h"
#include "net/url.h"

namespace net {

struct ClientOptions {
  UrlMessages url;
  std::string tls_init = "Failed to initialize TLS protocol versions";
  std::string connect = "Failed to connect to ";  // + host (+ ":" port when connect_names_port)
  bool connect_names_port = false;
  std::string too_many_redirects = "Too many redirects while fetching update";
  // The first request and the redirects after it; 1 hands every redirect to the caller.
  int max_requests = 6;
  // A TLS stream that ends without close_notify may have been cut short by someone on the path:
  // reading it then fails instead of reporting a clean end. Only a body that runs to the
  // connection's end depends on it; read_body stops where a framed body ends.
  bool require_close_notify = true;
  // Only addresses of the loopback network are dialled: a plain-text peer must be this machine,
  // whatever the name resolves to. A name with no loopback address fails with this message.
  bool loopback_only = false;
  std::string not_loopback = "Only loopback addresses are allowed";
  TlsTrust trust;
};

inline constexpr const char* kTruncatedTls = "Connection closed without TLS close_notify; the response may be truncated";

// One open connection, TLS or plain.
class HttpStream {
 public:
  HttpStream(asio::ip::tcp::socket socket, std::unique_ptr<asio::ssl::context> context, bool require_close_notify);
  explicit HttpStream(asio::ip::tcp::socket socket);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // Some bytes, or 0 at the end of the stream. Failures carry the I/O reason alone.
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer);
  // The next bytes of a response body, or 0 at the connection's end, as read_some; but a connection
  // that ends without close_notify after the body's framing (Content-Length, chunked) said it was
  // whole ends it cleanly. Before that, and for a body only the connection's end delimits, such
  // an end still fails with kTruncatedTls. The bytes are the caller's as they come: the body still
  // runs to the connection's end.
  asio::awaitable<std::size_t> read_body(std::span<std::uint8_t> buffer, BodyFraming& framing);
  asio::awaitable<void> write_all(std::string_view bytes);
  bool is_tls() const { return tls_ != nullptr; }
  // The TLS handshake with the peer name checked; only for TLS streams.
  asio::awaitable<void> handshake(const std::string& host);

 private:
  using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;
  std::unique_ptr<asio::ssl::context> context_;  // outlives tls_
  std::unique_ptr<TlsSocket> tls_;
  std::optional<asio::ip::tcp::socket> plain_;
  bool require_close_notify_ = true;
};

struct HttpResponse {
  std::unique_ptr<HttpStream> stream;
  HttpResponseHead head;
};

// 127.0.0.0/8, ::1, and 127.0.0.0/8 written as an IPv4-mapped IPv6 address.
bool is_loopback(const asio::ip::address& address);

// Opens a TCP connection (every resolved address in turn) and, with `tls`, runs the handshake.
asio::awaitable<std::unique_ptr<HttpStream>> open_stream(const std::string& host, std::uint16_t port, bool tls,
                                                         const ClientOptions& options);

// Reads the head into `head` after `request` was written: bounded, tolerant of a terminator split
// across reads.
asio::awaitable<HttpResponseHead> read_response_head(HttpStream& stream);

// GET on an https address with redirects followed (an https Location, or a path on the same host
// and port). The response of any other status is handed back with its stream.
asio::awaitable<HttpResponse> connect_and_request(std::string url, const ClientOptions& options = {});

}  // namespace net
