/*
 * Manages the vault key and encrypts secrets with it. load_or_create_key makes the data directory
 * and returns an existing vault.key. Otherwise it creates one only after
 * verify_key_creation_is_safe finds no encrypted secret that an earlier key could have sealed.
 * encrypt_secret and decrypt_secret use that key with AES-256-GCM through OpenSSL, and keep nonce,
 * ciphertext and tag in one buffer. Key bytes and plaintext in temporary buffers are cleansed once
 * used or when an error is thrown.
 */
#include "storage/vault.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "storage/data_dir.h"
#include "storage/schema.h"
#include "storage/sqlite.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace storage {

namespace {

using core::UniqueFd;

// A hidden file beside the key that is removed unless it was linked into place.
class StagedFile {
 public:
  // Owns only the path. The destructor runs on every exit from create_key_file, so a failed write
  // leaves no hidden file behind.
  explicit StagedFile(std::filesystem::path path) : path_(std::move(path)) {}
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // After a successful link() this drops only the hidden name; vault.key keeps the same data.
  ~StagedFile() { ::unlink(path_.c_str()); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

core::Error vault_startup_error(const char* message) { return core::Error(kVaultStartupError, message); }

// Takes the oldest queued OpenSSL error and clears the rest, so a later failure does not report a
// stale error; with an empty queue the fallback text is used.
std::string openssl_error_text(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Reads vault.key when it exists: the key, or nothing when the file is absent.
std::optional<VaultKey> read_key_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw core::os_error(errno, "Failed to read vault.key");
  }
  // One byte more than a key tells a long file from a good one without reading all of it.
  std::array<std::uint8_t, kVaultKeyLength + 1> buf{};
  std::size_t got = 0;
  // Reads until end of file or until kVaultKeyLength + 1 bytes are in, retrying reads that a
  // signal interrupted.
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      OPENSSL_cleanse(buf.data(), buf.size());
      throw core::os_error(err, "Failed to read vault.key");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A 31-byte file and one of 33 or more bytes both fail here, as a startup error that names the
  // key.
  if (got != kVaultKeyLength) {
    OPENSSL_cleanse(buf.data(), buf.size());
    throw vault_startup_error(kInvalidKeyLengthMessage);
  }
  // The stack buffer is cleansed once the key holds its own copy.
  VaultKey key(std::span<const std::uint8_t, kVaultKeyLength>(buf.data(), kVaultKeyLength));
  OPENSSL_cleanse(buf.data(), buf.size());
  return key;
}

// Uses lstat, so a link named hosts.db counts as present. Only a missing file skips the check,
// since then no secret can be stored yet.
void check_existing_database(const std::filesystem::path& hosts_db) {
  struct stat st {};
  if (::lstat(hosts_db.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw core::os_error(errno, "Failed to inspect hosts.db");
  }
  verify_key_creation_is_safe(hosts_db);
}

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  if (int err = core::write_all(fd, data, size); err != 0) throw core::os_error(err, "Failed to write vault.key");
}

VaultKey create_key_file(const std::filesystem::path& dir, core::Random& random) {
  std::array<std::uint8_t, kVaultKeyLength> bytes{};
  random.fill(bytes);
  VaultKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());

  // Stage under a hidden random name, flush, then link: link() never replaces an existing file,
  // so a concurrent creator fails instead of overwriting, and vault.key only ever appears whole.
  std::array<std::uint8_t, 8> suffix{};
  // Eight random bytes become 16 hex digits, two per byte; 0x3c, for example, gives 3c.
  random.fill(suffix);
  std::string name = ".vault.key.";
  static constexpr char kHex[] = "0123456789abcdef";
  for (auto b : suffix) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  StagedFile staged(dir / name);
  // O_EXCL and O_NOFOLLOW refuse an existing name or a link at that name; mode 0600 limits the key
  // to its owner.
  UniqueFd fd(::open(staged.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw core::os_error(errno, "Failed to create vault.key");
  write_all(fd.get(), key.bytes().data(), key.bytes().size());
  // The data reaches the disk before the name vault.key can point at it.
  if (::fsync(fd.get()) != 0) throw core::os_error(errno, "Failed to persist vault.key");
  if (fd.close() != 0) throw core::os_error(errno, "Failed to persist vault.key");
  // If vault.key already exists, link() fails and the error is thrown; the staged file is then
  // removed.
  if (::link(staged.path().c_str(), (dir / kVaultKeyFile).c_str()) != 0)
    throw core::os_error(errno, "Failed to create vault.key");
  // Make the new name durable too; a failure here leaves a complete key in place.
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() >= 0) ::fsync(dirfd.get());
  return key;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace

VaultKey::VaultKey(std::span<const std::uint8_t, kVaultKeyLength> bytes) {
  std::memcpy(bytes_.data(), bytes.data(), kVaultKeyLength);
}

VaultKey::~VaultKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Order matters: the directory must exist before the read, and the database check runs only when
// no key file is found, since an existing key is returned as it is.
VaultKey load_or_create_key(const std::filesystem::path& data_dir, core::Random& random) {
  try {
    create_private_dirs(data_dir);
  } catch (core::Error& e) {
    e.context("Failed to create app data directory");
    throw;
  }
  if (auto key = read_key_file(data_dir / kVaultKeyFile)) return *key;
  try {
    check_existing_database(data_dir / kHostsDbFile);
  } catch (core::Error& e) {
    e.context("Could not verify safe vault creation");
    throw;
  }
  return create_key_file(data_dir, random);
}

// The hosts query answers first. The ai_api_keys table is looked up in sqlite_schema before it is
// queried, because preparing a query on a missing table would fail.
bool has_encrypted_secrets(Connection& conn) {
  auto q = conn.prepare(
      "SELECT EXISTS(SELECT 1 FROM hosts\n         WHERE encrypted_password IS NOT NULL OR encrypted_passphrase IS NOT "
      "NULL)");
  if (q.step() && q.integer(0) != 0) return true;
  // Files from before the assistant's keys have no such table.
  auto table = conn.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'ai_api_keys')");
  if (!table.step() || table.integer(0) == 0) return false;
  auto keys = conn.prepare("SELECT EXISTS(SELECT 1 FROM ai_api_keys)");
  return keys.step() && keys.integer(0) != 0;
}

// substr(name, 1, 7) is the first seven characters, so sqlite_sequence is excluded and hosts
// counts.
bool has_user_schema_objects(Connection& conn) {
  auto q = conn.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE substr(name, 1, 7) != 'sqlite_')");
  return q.step() && q.integer(0) != 0;
}

void verify_key_creation_is_safe(const std::filesystem::path& hosts_db) {
  std::optional<Connection> conn;
  try {
    conn.emplace(Connection::open(hosts_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  } catch (core::Error& e) {
    e.context("Failed to open existing hosts.db for credential verification");
    throw;
  }
  // Waits up to 500 ms on a lock held by another connection instead of failing at once.
  conn->busy_timeout(500);
  // Read-only: the transaction is always rolled back (by the guard), never committed.
  Transaction tx(*conn, Transaction::Kind::Deferred);
  {
    // quick_check(1) stops after one problem row; an intact file gives exactly the text ok.
    auto check = conn->prepare("PRAGMA quick_check(1)");
    if (!check.step() || check.is_null(0) || check.text(0) != "ok")
      throw core::Error("Could not verify hosts.db integrity");
  }
  // Without a hosts table that read_host_columns accepts, the file passes only if it has no user
  // objects at all, as in an empty database.
  if (read_host_columns(*conn)) {
    if (has_encrypted_secrets(*conn)) throw vault_startup_error(kMissingKeyMessage);
  } else if (has_user_schema_objects(*conn)) {
    throw core::Error(kUnsupportedSchema);
  }
}

// The layout is nonce, ciphertext and tag, with a fresh random nonce on each call; a 5-byte secret
// gives 12 + 5 + 16 = 33 bytes.
std::vector<std::uint8_t> encrypt_secret(const VaultKey& key, std::string_view secret, core::Random& random) {
  std::vector<std::uint8_t> blob(kNonceLength + secret.size() + kTagLength);
  random.fill(std::span<std::uint8_t>(blob.data(), kNonceLength));
  auto fail = [] { return core::Error("Encrypt failed: " + openssl_error_text("cipher failure")); };
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw fail();
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLength), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), blob.data()) != 1)
    throw fail();
  std::uint8_t* out = blob.data() + kNonceLength;
  // GCM ciphertext has the plaintext's length, so an empty secret skips the update and yields a
  // 28-byte blob of nonce and tag.
  if (!secret.empty() &&
      EVP_EncryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size())) != 1)
    throw fail();
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength),
                          blob.data() + kNonceLength + secret.size()) != 1)
    throw fail();
  return blob;
}

core::SecretString decrypt_secret(const VaultKey& key, std::span<const std::uint8_t> blob) {
  if (blob.size() < kNonceLength) throw core::Error("Encrypted secret blob too short");
  auto fail = [](const char* fallback) { return core::Error("Decrypt failed: " + openssl_error_text(fallback)); };
  if (blob.size() < kNonceLength + kTagLength) throw fail("ciphertext shorter than the authentication tag");
  // The body is what remains after the nonce and the tag: 5 bytes of a 33-byte blob, for example.
  // Blobs of 12 to 27 bytes fail just above as shorter than the tag.
  const std::size_t body = blob.size() - kNonceLength - kTagLength;
  // Reserved past the small-string buffer so the plaintext lives on the heap and the moves below
  // hand over that one buffer instead of leaving copies behind.
  std::string plain;
  plain.reserve(std::max<std::size_t>(body, 32));
  plain.resize(body);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw fail("cipher failure");
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLength), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), blob.data()) != 1)
    throw fail("cipher failure");
  const std::uint8_t* ciphertext = blob.data() + kNonceLength;
  if (body > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, ciphertext,
                                    static_cast<int>(body)) != 1) {
    core::wipe(plain);
    throw fail("cipher failure");
  }
  // The tag is copied out because the control call takes a non-const pointer while blob is const.
  std::array<std::uint8_t, kTagLength> tag{};
  std::memcpy(tag.data(), ciphertext + body, kTagLength);
  int tail = 0;
  // DecryptFinal fails when the tag does not match the key, nonce and ciphertext; the decrypted
  // bytes are then wiped instead of returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) != 1) {
    core::wipe(plain);
    throw fail("authentication failed");
  }
  // Checked only after authentication, so a wrong key reports an authentication failure and not
  // bad text.
  if (!core::is_valid_utf8(plain)) {
    core::wipe(plain);
    throw core::Error("Decrypted secret is not valid UTF-8");
  }
  return core::SecretString(std::move(plain));
}

}  // namespace storage
