#include "transfer/ftps_connector.h"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "core/error.h"

namespace transfer {
namespace {

int pool_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* pool = static_cast<TlsSessionPool*>(SSL_get_ex_data(ssl, pool_index()));
  if (!pool) return 0;
  pool->add(session, ssl);
  return 1;  // the pool keeps the reference
}

}  // namespace

TlsSessionPool::~TlsSessionPool() {
  for (auto& e : sessions_) SSL_SESSION_free(e.session);
}

void TlsSessionPool::watch(SSL* ssl) { SSL_set_ex_data(ssl, pool_index(), this); }

void TlsSessionPool::add(SSL_SESSION* session, SSL* from) {
  // A bounded pool: a long session receives tickets on every data connection.
  constexpr std::size_t kMaxSessions = 8;
  if (sessions_.size() >= kMaxSessions) {
    SSL_SESSION_free(sessions_.front().session);
    sessions_.erase(sessions_.begin());
  }
  sessions_.push_back({session, from});
}

void TlsSessionPool::demote(SSL* ssl) {
  // take() serves from the back and a full pool evicts from the front.
  std::stable_partition(sessions_.begin(), sessions_.end(), [&](const Entry& e) { return e.from == ssl; });
  for (auto& e : sessions_)
    if (e.from == ssl) e.from = nullptr;
}

void TlsSessionPool::settle(SSL* ssl) {
  for (auto& e : sessions_)
    if (e.from == ssl) e.from = nullptr;
}

SSL_SESSION* TlsSessionPool::take() {
  while (!sessions_.empty()) {
    SSL_SESSION* s = sessions_.back().session;
    sessions_.pop_back();
    if (SSL_SESSION_is_resumable(s)) return s;
    SSL_SESSION_free(s);
  }
  return nullptr;
}

FtpsConnector::FtpsConnector(X509_STORE* anchors) : ctx_(SSL_CTX_new(TLS_client_method())) {
  if (!ctx_ || !anchors) throw core::Error("Failed to build the FTPS TLS configuration");
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_3_VERSION);
  SSL_CTX_set1_cert_store(ctx_.get(), anchors);
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  // Data connections resume the sessions of their FTPS session's pool; nothing is cached globally.
  SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx_.get(), on_new_session);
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
