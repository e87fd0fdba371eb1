#include "transfer/ftps_connector.h"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "core/error.h"

namespace transfer {
FtpsConnector::FtpsConnector(X509_STORE* anchors) : ctx_(SSL_CTX_new(TLS_client_method())) {
  if (!ctx_ || !anchors) throw core::Error("Failed to build the FTPS TLS configuration");
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_3_VERSION);
  SSL_CTX_set1_cert_store(ctx_.get(), anchors);
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  // Each data connection is handed its control connection's session explicitly; nothing is cached
  // in the context, so no session can pass from one connection or FTPS session to another.
  SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Without read-ahead every record costs two reads from the socket (its header, then its body);
  // with it one read takes in as many records as the buffer holds.
  SSL_CTX_set_read_ahead(ctx_.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx_.get(), 256 * 1024);
}

std::shared_ptr<const FtpsConnector> FtpsConnector::from_pem(std::string_view pem) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!store || !bio) throw core::Error("Failed to build the FTPS TLS configuration");
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  if (added == 0) throw core::Error("No trust anchors in the certificate bundle");
  return std::make_shared<const FtpsConnector>(store.get());
}

std::shared_ptr<const FtpsConnector> build_ftps_connector(X509_STORE* anchors) {
  return std::make_shared<const FtpsConnector>(anchors);
}

}  // namespace transfer
