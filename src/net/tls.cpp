/*
 * Builds the TLS client context and the per-connection peer-name check. make_tls_context sets the
 * protocol versions and options, fills a new certificate store from the compiled-in web roots plus
 * optional extra PEM anchors, and requires peer verification. tls_peer_name sorts a host into an
 * IP literal or a DNS name, and bind_peer_name applies that result to one SSL object.
 */
#include "net/tls.h"

#include <optional>

#include <asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/error.h"
#include "net/web_roots.h"

namespace net {

namespace {

std::string openssl_reason() {
  // Takes the oldest queued error and clears the rest, so a later failure is not reported with a
  // stale reason.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Adds every certificate of a PEM text to the store; returns how many were added.
std::size_t add_pem_certificates(X509_STORE* store, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) throw core::Error("Unable to read trust anchors");
  std::size_t added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) break;
    // The store keeps its own reference, so ours is freed either way.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  return added;
}

bool is_dns_name(std::string_view host) {
  // The 253-character limit counts a trailing root dot, which is then dropped. "a..b" fails on its
  // empty label and "-a.b" on its leading hyphen.
  if (host.empty() || host.size() > 253) return false;
  if (host.back() == '.') host.remove_suffix(1);
  std::size_t start = 0;
  while (start <= host.size()) {
    auto dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::unique_ptr<asio::ssl::context> make_tls_context(const TlsTrust& trust, const std::string& init_message) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    throw core::Error(openssl_reason()).context(init_message);
  // No session tickets are kept: every request is its own connection with its own context.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  X509_STORE* store = X509_STORE_new();
  if (!store) throw core::Error(openssl_reason()).context(init_message);
  add_pem_certificates(store, web_roots_pem());
  // Only extra anchors that yield no certificate are an error. The store is freed here because the
  // context does not own it yet.
  if (!trust.extra_roots_pem.empty() && add_pem_certificates(store, trust.extra_roots_pem) == 0) {
    X509_STORE_free(store);
    throw core::Error("No certificate in the extra trust anchors").context(init_message);
  }
  SSL_CTX_set_cert_store(ctx, store);  // the context owns the store from here
  // With no callback, a failed chain or name check ends the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return context;
}

std::optional<TlsPeerName> tls_peer_name(std::string_view host) {
  std::string_view bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  asio::error_code ec;
  auto address = asio::ip::make_address(std::string(bare), ec);
  // An IP literal is kept in asio's normalised text, e.g. "[::1]" becomes "::1".
  if (!ec) return TlsPeerName{address.to_string(), true};
  // "[example]" is refused here rather than tried as a DNS name.
  if (bare.size() != host.size()) return std::nullopt;  // brackets around something else
  if (is_dns_name(host)) return TlsPeerName{std::string(host), false};
  return std::nullopt;
}

void bind_peer_name(SSL* ssl, const TlsPeerName& peer) {
  if (peer.is_ip) {
    // IP addresses get no SNI; the certificate must carry this address.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), peer.name.c_str());
    return;
  }
  SSL_set_tlsext_host_name(ssl, peer.name.c_str());
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  SSL_set1_host(ssl, peer.name.c_str());
}

}  // namespace net
