#include "storage/vault_tools/backup_file.h"

#include <memory>
#include <set>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/error.h"
#include "core/text.h"

namespace vault_tools {

namespace {

using core::Json;
namespace read = core::read;

// Hashed in front of every key derivation; changing it makes every existing backup unreadable.
constexpr std::string_view kKeyPrefix = "tarnwick-vault-backup-v1:";
static_assert(kKeyPrefix.size() == 25);

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Parses one JSON document, refusing a key that appears twice in one object at any depth.
Json parse_without_duplicates(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  auto check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second)
          throw core::ReadError("duplicate field `" + parsed.get<std::string>() + "`");
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check);
  } catch (const nlohmann::json::exception& e) {
    throw core::ReadError(e.what());
  }
}

std::optional<core::SecretString> opt_secret(const Json& v) { return core::SecretString(read::string(v)); }

Json secret_json(const std::optional<core::SecretString>& s) { return s ? Json(s->str()) : Json(nullptr); }

template <class T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json host_json(const BackupHostRecord& h) {
  core::ObjectBuilder b(15);
  b.add("label", h.label)
      .add("group", h.group)
      .add("folderId", opt_json(h.folder_id))
      .add("protocol", std::string(models::kHostProtocol(h.protocol)))
      .add("host", h.host)
      .add("port", h.port)
      .add("username", h.username)
      .add("authType", std::string(models::kAuthType(h.auth_type)))
      .add("password", secret_json(h.password))
      .add("privateKeyPath", opt_json(h.private_key_path))
      .add("passphrase", secret_json(h.passphrase))
      .add("ftpsImplicit", h.ftps_implicit)
      .add("defaultRemoteDir", opt_json(h.default_remote_dir))
      .add("proxyJump", opt_json(h.proxy_jump))
      .add("colorTag", h.color_tag);
  return b.take();
}

BackupHostRecord read_host(const Json& v) {
  BackupHostRecord r;
  read::Struct s(v, "BackupHostRecord",
                 {"label", "group", "folderId", "protocol", "host", "port", "username", "authType", "password",
                  "privateKeyPath", "passphrase", "ftpsImplicit", "defaultRemoteDir", "proxyJump", "colorTag"});
  s.required(0, [&](const Json& x) { r.label = read::string(x); });
  s.required(1, [&](const Json& x) { r.group = read::string(x); });
  s.optional(2, [&](const Json& x) { r.folder_id = read::string(x); });
  s.required(3, [&](const Json& x) { r.protocol = models::kHostProtocol.read(x); });
  s.required(4, [&](const Json& x) { r.host = read::string(x); });
  s.required(5, [&](const Json& x) { r.port = read::u16(x); });
  s.required(6, [&](const Json& x) { r.username = read::string(x); });
  s.required(7, [&](const Json& x) { r.auth_type = models::kAuthType.read(x); });
  s.optional(8, [&](const Json& x) { r.password = opt_secret(x); });
  s.optional(9, [&](const Json& x) { r.private_key_path = read::string(x); });
  s.optional(10, [&](const Json& x) { r.passphrase = opt_secret(x); });
  s.required(11, [&](const Json& x) { r.ftps_implicit = read::boolean(x); });
  s.optional(12, [&](const Json& x) { r.default_remote_dir = read::string(x); });
  s.optional(13, [&](const Json& x) { r.proxy_jump = read::string(x); });
  s.required(14, [&](const Json& x) { r.color_tag = read::string(x); });
  s.finish();
  return r;
}

BackupPayload read_payload(const Json& v) {
  BackupPayload p;
  read::Struct s(v, "BackupPayload", {"version", "folders", "hosts"});
  s.required(0, [&](const Json& x) { p.version = read::u32(x); });
  s.required(1, [&](const Json& x) { p.folders = read::list<models::FolderEntry>(x, models::read_folder_entry); });
  s.required(2, [&](const Json& x) { p.hosts = read::list<BackupHostRecord>(x, read_host); });
  s.finish();
  return p;
}

struct Envelope {
  std::string format;
  std::uint32_t version = 0;
  std::uint32_t iterations = 0;
  std::string salt_hex;
  std::string nonce_hex;
  std::string ciphertext_hex;
};

Envelope read_envelope(const Json& v) {
  Envelope e;
  read::Struct s(v, "EncryptedBackupEnvelope",
                 {"format", "version", "iterations", "saltHex", "nonceHex", "ciphertextHex"});
  s.required(0, [&](const Json& x) { e.format = read::string(x); });
  s.required(1, [&](const Json& x) { e.version = read::u32(x); });
  s.required(2, [&](const Json& x) { e.iterations = read::u32(x); });
  s.required(3, [&](const Json& x) { e.salt_hex = read::string(x); });
  s.required(4, [&](const Json& x) { e.nonce_hex = read::string(x); });
  s.required(5, [&](const Json& x) { e.ciphertext_hex = read::string(x); });
  s.finish();
  return e;
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    char32_t cp;
    std::size_t len = core::utf8_decode(text, i, &cp);
    i += len ? len : 1;
  }
  return count;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

BackupKey derive_backup_key(std::string_view passphrase, std::span<const std::uint8_t> salt, std::uint32_t iterations) {
  using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const EVP_MD* sha256 = EVP_sha256();
  BackupKey h;
  auto fail = [] { throw core::Error("Backup key derivation failed"); };
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), kKeyPrefix.data(), kKeyPrefix.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), passphrase.data(), passphrase.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), h.data(), nullptr) != 1)
    fail();
  for (std::uint32_t i = 0; i < iterations; ++i) {
    const std::uint8_t counter[4] = {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                                     static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    if (EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), h.data(), h.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), counter, sizeof counter) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), h.data(), nullptr) != 1)
      fail();
  }
  return h;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::vector<std::uint8_t> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) throw core::Error("Invalid hex payload");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::string_view pair = text.substr(i, 2);
    // A pair that cuts a multi-byte character in two is not text on its own.
    if (!core::is_valid_utf8(pair)) throw core::Error("Invalid hex characters");
    int hi = hex_value(pair[0]), lo = hex_value(pair[1]);
    if (hi < 0 || lo < 0) throw core::Error("Invalid hex digit");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string seal_backup(const BackupPayload& payload, std::string_view passphrase, core::Random& random) {
  if (count_scalar_values(passphrase) < kMinBackupPassphraseChars) throw core::Error(kPassphraseTooShort);

  Json hosts = Json::array();
  for (const auto& h : payload.hosts) hosts.push_back(host_json(h));
  Json folders = Json::array();
  for (const auto& f : payload.folders) folders.push_back(models::to_json(f));
  core::ObjectBuilder body(3);
  body.add("version", payload.version).add("folders", std::move(folders)).add("hosts", std::move(hosts));
  std::string plain = core::dump_json(body.take());
  struct WipePlain {
    std::string& s;
    ~WipePlain() { core::wipe(s); }
  } wipe_plain{plain};
  // The tree held the secrets too; wipe it before it goes.
  for (auto& h : hosts) {
    for (const char* k : {"password", "passphrase"})
      if (h[k].is_string()) core::wipe(h[k].get_ref<std::string&>());
  }

  std::uint8_t salt[kBackupSaltBytes];
  std::uint8_t nonce[kBackupNonceBytes];
  random.fill(salt);
  random.fill(nonce);
  BackupKey key = derive_backup_key(passphrase, salt, kBackupIterations);

  std::vector<std::uint8_t> sealed(plain.size() + kBackupTagBytes);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0, final_len = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(sizeof nonce), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), sealed.data(), &len, reinterpret_cast<const std::uint8_t*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + len, &final_len) == 1 &&
      static_cast<std::size_t>(len + final_len) == plain.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kBackupTagBytes),
                          sealed.data() + plain.size()) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) throw core::Error("Backup encryption failed");

  core::ObjectBuilder envelope(6);
  envelope.add("format", std::string(kBackupFormat))
      .add("version", kBackupVersion)
      .add("iterations", kBackupIterations)
      .add("saltHex", encode_hex(salt))
      .add("nonceHex", encode_hex(nonce))
      .add("ciphertextHex", encode_hex(sealed));
  return core::dump_json_pretty(envelope.take());
}

BackupPayload open_backup(std::string_view text, std::string_view passphrase) {
  Envelope e;
  try {
    // The JSON reader would skip a byte-order mark; the format has none.
    if (text.starts_with(kByteOrderMark)) throw core::ReadError("byte-order mark");
    e = read_envelope(parse_without_duplicates(text));
  } catch (const core::ReadError&) {
    throw core::Error("Invalid backup file format");
  }
  if (e.format != kBackupFormat || e.version != kBackupVersion)
    throw core::Error("Unsupported backup format or version");
  if (e.iterations < kMinBackupIterations || e.iterations > kMaxBackupIterations)
    throw core::Error("Unsupported backup KDF iteration count");
  const auto salt = decode_hex(e.salt_hex);
  const auto nonce = decode_hex(e.nonce_hex);
  const auto sealed = decode_hex(e.ciphertext_hex);
  if (nonce.size() != kBackupNonceBytes) throw core::Error("Invalid backup nonce length");

  BackupKey key = derive_backup_key(passphrase, salt, e.iterations);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const bool init = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
                    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!init) throw core::Error("Cipher init failed");

  // Shorter than a tag cannot be genuine.
  if (sealed.size() < kBackupTagBytes) throw core::Error(kWrongPassphrase);
  const std::size_t body = sealed.size() - kBackupTagBytes;
  std::string plain(body, '\0');
  struct WipePlain {
    std::string& s;
    ~WipePlain() { core::wipe(s); }
  } wipe_plain{plain};
  int len = 0, final_len = 0;
  std::uint8_t tag[kBackupTagBytes];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag);
  const bool ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<std::uint8_t*>(plain.data()), &len, sealed.data(),
                                    static_cast<int>(body)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(sizeof tag), tag) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<std::uint8_t*>(plain.data()) + len, &final_len) == 1;
  if (!ok) throw core::Error(kWrongPassphrase);

  try {
    Json parsed = parse_without_duplicates(plain);
    BackupPayload payload = read_payload(parsed);
    Json* hosts = parsed.is_object() ? &parsed["hosts"] : &parsed[2];
    for (auto& h : *hosts) {
      if (!h.is_object()) continue;
      for (const char* k : {"password", "passphrase"})
        if (h.contains(k) && h[k].is_string()) core::wipe(h[k].get_ref<std::string&>());
    }
    return payload;
  } catch (const core::ReadError&) {
    throw core::Error("Corrupted decrypted backup payload");
  }
}

}  // namespace vault_tools
