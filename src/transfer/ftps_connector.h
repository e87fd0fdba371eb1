#pragma once
// The TLS client configuration of FTPS sessions: TLS 1.2 and 1.3, the server's certificate checked
// against exactly the trust anchors given (never the system's store), no client certificate. One
// configuration is shared by a session's control and data connections.
#include <memory>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace transfer {

class FtpsConnector {
 public:
  // Trusts the anchors of `anchors` (the store is shared, not copied: the caller may drop its own
  // reference).
  explicit FtpsConnector(X509_STORE* anchors);
  // Trusts the certificates of a PEM bundle; fails when the text holds none.
  static std::shared_ptr<const FtpsConnector> from_pem(std::string_view pem);

  SSL_CTX* ctx() const { return ctx_.get(); }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
};

std::shared_ptr<const FtpsConnector> build_ftps_connector(X509_STORE* anchors);

// The TLS sessions one FTPS session's connections have been given, newest last. Servers that
// insist on session reuse for data connections may take each TLS 1.3 ticket only once, so every
// data connection resumes with a ticket not used before, and the tickets that connections receive
// join the pool. Used by one thread at a time (the session's lock holder).
class TlsSessionPool {
 public:
  TlsSessionPool() = default;
  ~TlsSessionPool();
  TlsSessionPool(const TlsSessionPool&) = delete;
  TlsSessionPool& operator=(const TlsSessionPool&) = delete;

  // Tickets that arrive on `ssl` (through a connector's context) are added to this pool.
  void watch(SSL* ssl);
  void add(SSL_SESSION* session, SSL* from = nullptr);  // takes ownership
  // A connection that ended without a clean TLS close may have had its tickets cancelled by the
  // server, so demote() puts the tickets `ssl` brought behind all others. They are still offered
  // once the others are gone: a server that demands reuse takes them, and every data connection
  // cut short would otherwise cost the session one ticket until none was left. settle() keeps
  // the tickets of a connection that closed cleanly in their place.
  void demote(SSL* ssl);
  void settle(SSL* ssl);
  // The newest session not handed out yet (demoted ones last), or nothing; the caller owns it.
  SSL_SESSION* take();

 private:
  struct Entry {
    SSL_SESSION* session;
    SSL* from;  // the connection still open that brought it, or null
  };
  std::vector<Entry> sessions_;
};

}  // namespace transfer
