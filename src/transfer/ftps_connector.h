#pragma once
// The TLS client configuration of FTPS sessions: TLS 1.2 and 1.3, the server's certificate checked
// against exactly the trust anchors given (never the system's store), no client certificate. One
// configuration is shared by a session's control and data connections.
#include <memory>
#include <string_view>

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

}  // namespace transfer
