#pragma once
// Ed25519 keys in OpenSSH's own encodings: the public-key line, the SHA256 fingerprint and the
// "openssh-key-v1" private-key file, optionally sealed with aes256-ctr under a bcrypt_pbkdf key.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/secure.h"

namespace vault_tools {

inline constexpr std::size_t kEd25519KeyBytes = 32;
inline constexpr std::size_t kKeySaltBytes = 16;
inline constexpr unsigned kKeyKdfRounds = 32;
inline constexpr std::size_t kPemLineWidth = 70;

struct Ed25519Key {
  std::array<std::uint8_t, kEd25519KeyBytes> seed{};  // the private half
  std::array<std::uint8_t, kEd25519KeyBytes> public_key{};
  std::string comment;
  ~Ed25519Key();
};

// A new key whose seed is drawn from `random`; fails with "Failed to generate Ed25519 key".
Ed25519Key generate_ed25519(core::Random& random);

// The SSH wire form of the public key: string "ssh-ed25519", string key.
std::vector<std::uint8_t> public_key_blob(const Ed25519Key& key);
// "ssh-ed25519 <base64> <comment>" (no line feed).
std::string public_key_line(const Ed25519Key& key);
// "SHA256:" and the unpadded Base64 of the blob's digest.
std::string fingerprint_sha256(const Ed25519Key& key);

// The private-key file text, PEM-armoured, Base64 wrapped at 70 columns, line feeds only. With a
// passphrase the private section is encrypted with aes256-ctr under bcrypt_pbkdf (16-byte salt,
// 32 rounds); the check words and the salt come from `random`.
std::string encode_private_key(const Ed25519Key& key, const std::optional<std::string_view>& passphrase,
                               core::Random& random);

// Standard Base64 with padding.
std::string base64(const std::uint8_t* data, std::size_t size);

}  // namespace vault_tools
