// The assistant's API keys in hosts.db: AES-256-GCM blobs under the vault key, one row per
// provider. A blob that no longer opens (the vault key was replaced) counts as no key, so the user
// is asked again instead of the request failing for ever.
#include "core/text.h"
#include "storage/hosts.h"

namespace {

using storage::Connection;

inline constexpr std::size_t kMaxProviderIdBytes = 64;
inline constexpr std::size_t kMaxApiKeyBytes = 4096;

void check_provider_id(const std::string& id) {
  bool ok = !id.empty() && id.size() <= kMaxProviderIdBytes;
  for (char c : id) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  if (!ok) throw core::Error("Invalid AI provider id");
}

}  // namespace

void storage::HostStore::save_ai_api_key(const std::string& provider_id, std::string_view api_key) {
  check_provider_id(provider_id);
  const std::string_view key = core::trim(api_key);
  if (key.empty()) throw core::Error("API key cannot be empty");
  if (key.size() > kMaxApiKeyBytes) throw core::Error("API key is too long");
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f) throw core::Error("Invalid characters in API key");
  std::vector<std::uint8_t> blob = storage::encrypt_secret(key_, key, *deps_.random);
  const std::string now = now_text();
  with_connection([&](Connection& conn) {
    auto q = conn.prepare(
        "INSERT INTO ai_api_keys (provider_id, encrypted_key, updated_at) VALUES (?1, ?2, ?3)\n"
        "ON CONFLICT(provider_id) DO UPDATE SET encrypted_key = excluded.encrypted_key, updated_at = excluded.updated_at");
    q.bind(1, provider_id).bind_blob(2, blob).bind(3, now);
    q.run();
  });
}

void storage::HostStore::clear_ai_api_key(const std::string& provider_id) {
  check_provider_id(provider_id);
  with_connection([&](Connection& conn) {
    auto q = conn.prepare("DELETE FROM ai_api_keys WHERE provider_id = ?1");
    q.bind(1, provider_id);
    q.run();
  });
}

std::optional<core::SecretString> storage::HostStore::read_ai_api_key(const std::string& provider_id) {
  check_provider_id(provider_id);
  std::optional<std::vector<std::uint8_t>> blob = with_connection([&](Connection& conn) {
    auto q = conn.prepare("SELECT encrypted_key FROM ai_api_keys WHERE provider_id = ?1");
    q.bind(1, provider_id);
    return q.step() ? q.opt_blob(0) : std::nullopt;
  });
  if (!blob) return std::nullopt;
  try {
    return storage::decrypt_secret(key_, *blob);
  } catch (const core::Error&) {
    return std::nullopt;
  }
}
