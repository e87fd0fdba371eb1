#pragma once
// The key derivation of encrypted OpenSSH private keys: bcrypt's Blowfish hash stretched over
// SHA-512, with the output bytes spread across the rounds' blocks so every byte costs all rounds.
#include <cstdint>
#include <span>
#include <string_view>

namespace vault_tools {

// Fills `out` (1 to 1024 bytes) from the passphrase and salt. rounds >= 1; fails (core::Error)
// on an empty salt, an empty or too long output, or zero rounds.
void bcrypt_pbkdf(std::string_view passphrase, std::span<const std::uint8_t> salt, unsigned rounds,
                  std::span<std::uint8_t> out);

}  // namespace vault_tools
