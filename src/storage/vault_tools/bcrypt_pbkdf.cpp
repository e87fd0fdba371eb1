#include "storage/vault_tools/bcrypt_pbkdf.h"

#include <algorithm>
#include <array>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "core/error.h"
#include "storage/vault_tools/blowfish.h"

namespace vault_tools {

namespace {

constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kMaxOutput = 1024;
// The block bcrypt encrypts 64 times; the text is part of the algorithm.
constexpr std::string_view kMagic = "OxychromaticBlowfishSwatDynamite";

using Sha512 = std::array<std::uint8_t, SHA512_DIGEST_LENGTH>;
using Block = std::array<std::uint8_t, kHashBytes>;

Block bcrypt_hash(const Sha512& pass, const Sha512& salt) {
  Blowfish state;
  state.expand(salt, pass);
  for (int i = 0; i < 64; ++i) {
    state.expand0(salt);
    state.expand0(pass);
  }
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i)
    words[i] = (std::uint32_t(std::uint8_t(kMagic[4 * i])) << 24) | (std::uint32_t(std::uint8_t(kMagic[4 * i + 1])) << 16) |
               (std::uint32_t(std::uint8_t(kMagic[4 * i + 2])) << 8) | std::uint8_t(kMagic[4 * i + 3]);
  for (int round = 0; round < 64; ++round)
    for (int i = 0; i < 8; i += 2) state.encrypt(words[i], words[i + 1]);
  // The words leave in little-endian order, unlike everything else here.
  Block out;
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  OPENSSL_cleanse(words, sizeof words);
  return out;
}

}  // namespace

void bcrypt_pbkdf(std::string_view passphrase, std::span<const std::uint8_t> salt, unsigned rounds,
                  std::span<std::uint8_t> out) {
  if (rounds < 1 || salt.empty() || out.empty() || out.size() > kMaxOutput)
    throw core::Error("Invalid bcrypt_pbkdf parameters");
  const std::size_t stride = (out.size() + kHashBytes - 1) / kHashBytes;
  const std::size_t per_block = (out.size() + stride - 1) / stride;

  Sha512 pass_hash;
  SHA512(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), pass_hash.data());

  std::vector<std::uint8_t> count_salt(salt.begin(), salt.end());
  count_salt.resize(salt.size() + 4);
  Sha512 salt_hash;
  std::size_t remaining = out.size();
  for (std::uint32_t count = 1; remaining > 0; ++count) {
    for (int b = 0; b < 4; ++b) count_salt[salt.size() + b] = static_cast<std::uint8_t>(count >> (24 - 8 * b));
    SHA512(count_salt.data(), count_salt.size(), salt_hash.data());
    Block tmp = bcrypt_hash(pass_hash, salt_hash);
    Block acc = tmp;
    for (unsigned r = 1; r < rounds; ++r) {
      SHA512(tmp.data(), tmp.size(), salt_hash.data());
      tmp = bcrypt_hash(pass_hash, salt_hash);
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] ^= tmp[i];
    }
    // Output byte i of this block goes to position i * stride + (count - 1).
    std::size_t taken = 0;
    for (std::size_t i = 0; i < std::min(per_block, remaining); ++i) {
      const std::size_t dest = i * stride + (count - 1);
      if (dest >= out.size()) break;
      out[dest] = acc[i];
      ++taken;
    }
    remaining -= taken;
    OPENSSL_cleanse(tmp.data(), tmp.size());
    OPENSSL_cleanse(acc.data(), acc.size());
  }
  OPENSSL_cleanse(pass_hash.data(), pass_hash.size());
  OPENSSL_cleanse(salt_hash.data(), salt_hash.size());
}

}  // namespace vault_tools
