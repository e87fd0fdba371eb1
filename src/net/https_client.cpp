/*
 * Carries out the client's exchanges: open_stream resolves, filters, connects and, for TLS, runs
 * the handshake. read_response_head gathers reads until the head ends, and connect_and_request
 * repeats the whole exchange for each redirect. HttpStream wraps either a TLS or a plain socket
 * and maps a clean end to 0. A TLS end without close_notify also maps to 0, unless close_notify is
 * required, in which case it becomes kTruncatedTls. Every I/O call reports its failure as a value,
 * which is then thrown as core::Error with the caller's context.
 */
#include "net/https_client.h"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/x509.h>

#include <vector>

#include "core/error.h"

namespace net {

namespace {

// This completion token returns the error_code inside a tuple instead of throwing, so each failure
// can be reworded before it is thrown.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Only these five codes are followed as redirects; 300 and 304 are handed back like any other
// status.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string bare_host(const std::string& host) {
  // "[::1]" becomes "::1" for the resolver. The size check leaves "[]" as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// context_ is declared before tls_, so it is initialized first, and the stream built on *context_
// finds it ready.
HttpStream::HttpStream(asio::ip::tcp::socket socket, std::unique_ptr<asio::ssl::context> context,
                       bool require_close_notify)
    : context_(std::move(context)),
      tls_(std::make_unique<TlsSocket>(std::move(socket), *context_)),
      require_close_notify_(require_close_notify) {}

HttpStream::HttpStream(asio::ip::tcp::socket socket) : plain_(std::move(socket)) {}

HttpStream::~HttpStream() {
  asio::error_code ignored;
  // Closes the sockets without a TLS shutdown, and any error from closing is discarded.
  if (tls_) tls_->lowest_layer().close(ignored);
  if (plain_) plain_->close(ignored);
}

asio::awaitable<void> HttpStream::handshake(const std::string& host) {
  // tls_ must be set, so this is called only on a stream built with a context. The peer name is
  // bound before the handshake so the certificate is checked against it.
  auto peer = tls_peer_name(host);
  if (!peer) throw core::Error("Invalid TLS hostname: " + host);
  bind_peer_name(tls_->native_handle(), *peer);
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (ec) {
    std::string reason = ec.message();
    long verify = SSL_get_verify_result(tls_->native_handle());
    // The certificate verify result is appended only when it reports a failure, giving the
    // handshake error a concrete certificate reason.
    if (verify != X509_V_OK) reason += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    throw core::Error(reason).context("TLS handshake failed for " + host);
  }
}

asio::awaitable<std::size_t> HttpStream::read_some(std::span<std::uint8_t> buffer) {
  auto [ec, n] = tls_ ? co_await tls_->async_read_some(asio::buffer(buffer.data(), buffer.size()), kNoThrow)
                      : co_await plain_->async_read_some(asio::buffer(buffer.data(), buffer.size()), kNoThrow);
  if (!ec) co_return n;
  // A plain end of stream reads as 0, the same way a TLS end without close_notify does when
  // close_notify is not required.
  if (ec == asio::error::eof) co_return 0;
  if (ec == asio::ssl::error::stream_truncated) {
    if (require_close_notify_) throw core::Error(kTruncatedTls);
    co_return 0;
  }
  throw core::Error(ec.message());
}

asio::awaitable<std::size_t> HttpStream::read_body(std::span<std::uint8_t> buffer, BodyFraming& framing) {
  std::size_t n = 0;
  try {
    n = co_await read_some(buffer);
  } catch (const core::Error& e) {
    // A framed body that was already whole lost nothing to the missing close_notify.
    if (e.outermost() == kTruncatedTls && framing.whole()) co_return 0;
    throw;
  }
  // feed's count is not used to trim n, so bytes past the body's end still reach the caller.
  framing.feed(buffer.first(n));
  co_return n;
}

asio::awaitable<void> HttpStream::write_all(std::string_view bytes) {
  // async_write completes only after every byte is written or a failure occurs.
  auto [ec, n] = tls_ ? co_await asio::async_write(*tls_, asio::buffer(bytes), kNoThrow)
                      : co_await asio::async_write(*plain_, asio::buffer(bytes), kNoThrow);
  if (ec) throw core::Error(ec.message());
}

asio::awaitable<std::unique_ptr<HttpStream>> open_stream(const std::string& host, std::uint16_t port, bool tls,
                                                         const ClientOptions& options) {
  // The TLS configuration comes first so a broken one fails before any traffic. The server name
  // is made from the host after the connection is open, just before the handshake.
  std::unique_ptr<asio::ssl::context> context;
  if (tls) context = make_tls_context(options.trust, options.tls_init);

  // With connect_names_port, this reads for example "Failed to connect to example.com:443".
  std::string connect_message = options.connect + host;
  if (options.connect_names_port) connect_message += ":" + std::to_string(port);

  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  // Arguments are named before each co_await: g++ 12 may destroy temporaries of the awaited
  // expression twice.
  const std::string name = bare_host(host);
  const std::string service = std::to_string(port);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(name, service, kNoThrow);
  if (resolve_error) throw core::Error(resolve_error.message()).context(connect_message);

  std::vector<asio::ip::tcp::endpoint> candidates;
  for (const auto& entry : endpoints) {
    const asio::ip::address address = entry.endpoint().address();
    // With loopback_only, every resolved address outside loopback is dropped before dialling.
    if (options.loopback_only && !is_loopback(address)) continue;
    candidates.push_back(entry.endpoint());
  }
  // An empty candidate list raises not_loopback even when loopback_only is false.
  if (candidates.empty()) throw core::Error(options.not_loopback);

  asio::ip::tcp::socket socket(executor);
  // Tries the candidates in resolver order, and the first connection that succeeds is kept.
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, candidates, kNoThrow);
  if (connect_error) throw core::Error(connect_error.message()).context(connect_message);
  asio::error_code ignored;
  // Nagle's delay is turned off, and failing to set the option does not stop the request.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);

  if (!tls) co_return std::make_unique<HttpStream>(std::move(socket));
  // The context moves into the stream, which keeps it alive as long as the TLS socket.
  auto stream = std::make_unique<HttpStream>(std::move(socket), std::move(context), options.require_close_notify);
  co_await stream->handshake(host);
  co_return stream;
}

asio::awaitable<HttpResponseHead> read_response_head(HttpStream& stream) {
  Bytes head;
  head.reserve(kHeadReadSize);
  // Each read fills at most 4096 bytes, held in the coroutine frame.
  std::uint8_t chunk[kHeadReadSize];
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await stream.read_some(chunk);
    } catch (const core::Error& e) {
      // A cut-off TLS stream before the head's end is the same short answer as a plain close.
      if (e.outermost() != kTruncatedTls) throw;
    }
    // A truncated TLS stream leaves n at 0, so it ends here exactly like a plain close before the
    // head.
    if (n == 0) throw core::Error("Connection closed before HTTP response headers completed");
    head.insert(head.end(), chunk, chunk + n);
    if (auto end = find_head_end(head)) co_return parse_response_head(head, *end);
    // The bound is checked after appending, so up to 32768 + 4096 bytes can be held before the
    // head is refused.
    if (head.size() > kMaxHeadBytes) throw core::Error("HTTP response headers too large");
  }
}

asio::awaitable<HttpResponse> connect_and_request(std::string url, const ClientOptions& options) {
  // Each attempt opens a fresh connection. The stream of a redirect response is released at the
  // end of its iteration, and its destructor closes the socket.
  for (int attempt = 0; attempt < options.max_requests; ++attempt) {
    HttpsTarget target = parse_https_url(url, options.url);
    auto stream = co_await open_stream(target.host, target.port, true, options);
    HttpRequest request;
    request.path = target.path;
    // 443 is the https default, so the Host header carries a port only when the URL names a
    // different one.
    request.host_value = host_value(target.host, target.port, 443);
    const std::string request_text = request_bytes(request);
    co_await stream->write_all(request_text);
    HttpResponseHead head = co_await read_response_head(*stream);
    // With max_requests at 1, a redirect is handed back to the caller instead of being followed.
    if (!is_redirect(head.status) || options.max_requests == 1) co_return HttpResponse{std::move(stream), std::move(head)};
    const std::string* location = head.header("location");
    if (!location) throw core::Error("Redirect missing Location header");
    // The resolved Location replaces url, and the next iteration parses it again from scratch.
    url = resolve_redirect(url, *location, options.url);
  }
  // With 6 requests allowed, a sixth response that is still a redirect ends here. A max_requests
  // of 0 or less throws before any request is made.
  throw core::Error(options.too_many_redirects);
}

}  // namespace net
