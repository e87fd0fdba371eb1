#include "storage/vault_tools/openssh_key.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/base64.h"
#include "core/error.h"
#include "storage/vault_tools/bcrypt_pbkdf.h"

namespace vault_tools {

namespace {

constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::string_view kAuthMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kPemBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kPemEnd = "-----END OPENSSH PRIVATE KEY-----\n";
constexpr std::size_t kAesKeyBytes = 32;
constexpr std::size_t kAesIvBytes = 16;
constexpr std::size_t kAesBlock = 16;
constexpr std::size_t kPlainBlock = 8;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The SSH wire encoding (RFC 4251): big-endian lengths before strings. Wipes itself, because the
// private section passes through one.
class Wire {
 public:
  ~Wire() { core::wipe(bytes_); }
  void u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) bytes_.push_back(static_cast<std::uint8_t>(v >> s));
  }
  void raw(const void* data, std::size_t size) {
    auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  void string(const void* data, std::size_t size) {
    u32(static_cast<std::uint32_t>(size));
    raw(data, size);
  }
  void string(std::string_view s) { string(s.data(), s.size()); }
  void string(const Wire& w) { string(w.bytes_.data(), w.bytes_.size()); }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

void encrypt_aes256_ctr(std::vector<std::uint8_t>& data, const std::uint8_t* key, const std::uint8_t* iv) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key, iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), data.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
      static_cast<std::size_t>(len) != data.size())
    throw core::Error("Failed to encrypt private key");
}

}  // namespace

Ed25519Key::~Ed25519Key() { OPENSSL_cleanse(seed.data(), seed.size()); }

std::string base64(const std::uint8_t* data, std::size_t size) { return core::base64({data, size}); }

Ed25519Key generate_ed25519(core::Random& random) {
  Ed25519Key key;
  random.fill(key.seed);
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()),
               &EVP_PKEY_free);
  std::size_t len = key.public_key.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key.data(), &len) != 1 ||
      len != key.public_key.size())
    throw core::Error("Failed to generate Ed25519 key");
  return key;
}

std::vector<std::uint8_t> public_key_blob(const Ed25519Key& key) {
  Wire w;
  w.string(kKeyType);
  w.string(key.public_key.data(), key.public_key.size());
  return std::move(w.bytes());
}

std::string public_key_line(const Ed25519Key& key) {
  auto blob = public_key_blob(key);
  std::string line(kKeyType);
  line += ' ';
  line += base64(blob.data(), blob.size());
  if (!key.comment.empty()) {
    line += ' ';
    line += key.comment;
  }
  return line;
}

std::string fingerprint_sha256(const Ed25519Key& key) {
  auto blob = public_key_blob(key);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(blob.data(), blob.size(), digest);
  std::string text = base64(digest, sizeof digest);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

std::string encode_private_key(const Ed25519Key& key, const std::optional<std::string_view>& passphrase,
                               core::Random& random) {
  const bool encrypted = passphrase.has_value();
  auto pub = public_key_blob(key);

  // The private section: two equal check words (a wrong passphrase shows as a mismatch), the key,
  // the comment, then padding 1, 2, 3, ... to the cipher's block size.
  Wire section;
  std::uint8_t check[4];
  random.fill(check);
  const std::uint32_t checkint = (std::uint32_t(check[0]) << 24) | (std::uint32_t(check[1]) << 16) |
                                 (std::uint32_t(check[2]) << 8) | check[3];
  section.u32(checkint);
  section.u32(checkint);
  section.string(kKeyType);
  section.string(key.public_key.data(), key.public_key.size());
  std::uint8_t secret[2 * kEd25519KeyBytes];
  std::copy(key.seed.begin(), key.seed.end(), secret);
  std::copy(key.public_key.begin(), key.public_key.end(), secret + kEd25519KeyBytes);
  section.string(secret, sizeof secret);
  OPENSSL_cleanse(secret, sizeof secret);
  section.string(key.comment);
  const std::size_t block = encrypted ? kAesBlock : kPlainBlock;
  for (std::uint8_t pad = 1; section.bytes().size() % block != 0; ++pad) section.raw(&pad, 1);

  Wire file;
  file.raw(kAuthMagic.data(), kAuthMagic.size());
  if (encrypted) {
    std::uint8_t salt[kKeySaltBytes];
    random.fill(salt);
    std::uint8_t derived[kAesKeyBytes + kAesIvBytes];
    bcrypt_pbkdf(*passphrase, salt, kKeyKdfRounds, derived);
    try {
      encrypt_aes256_ctr(section.bytes(), derived, derived + kAesKeyBytes);
    } catch (...) {
      OPENSSL_cleanse(derived, sizeof derived);
      throw;
    }
    OPENSSL_cleanse(derived, sizeof derived);
    Wire options;
    options.string(salt, sizeof salt);
    options.u32(kKeyKdfRounds);
    file.string("aes256-ctr");
    file.string("bcrypt");
    file.string(options);
  } else {
    file.string("none");
    file.string("none");
    file.string("");
  }
  file.u32(1);
  file.string(pub.data(), pub.size());
  file.string(section);

  std::string body = base64(file.bytes().data(), file.bytes().size());
  std::string out(kPemBegin);
  for (std::size_t i = 0; i < body.size(); i += kPemLineWidth) {
    out.append(body, i, kPemLineWidth);
    out += '\n';
  }
  core::wipe(body);
  out += kPemEnd;
  return out;
}

}  // namespace vault_tools
