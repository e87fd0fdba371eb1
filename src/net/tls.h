#pragma once
// The TLS client configuration of the HTTPS client: TLS 1.3 and 1.2 only, the compiled-in web
// roots as the only trust anchors, peer verification always on, and the peer's name checked
// against the host (a DNS name with SNI, or an IP address) for every connection.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ssl/context.hpp>
#include <openssl/ssl.h>

namespace net {

struct TlsTrust {
  // Anchors added beside the web roots: the tests' own CA. Production code leaves it empty.
  std::string extra_roots_pem;
};

// A fresh context per connection. Throws core::Error: `init_message` with the library's reason
// when the protocol versions cannot be set.
std::unique_ptr<asio::ssl::context> make_tls_context(const TlsTrust& trust, const std::string& init_message);

// What the host means for verification: an IP literal (brackets of an IPv6 literal dropped) or a
// DNS name; none when it is neither.
struct TlsPeerName {
  std::string name;
  bool is_ip = false;
};
std::optional<TlsPeerName> tls_peer_name(std::string_view host);

// Sets SNI (DNS names only) and the name or address the certificate must match.
void bind_peer_name(SSL* ssl, const TlsPeerName& peer);

}  // namespace net
