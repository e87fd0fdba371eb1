#pragma once
// Blowfish with the expensive key schedule of bcrypt: only what bcrypt_pbkdf needs (set-up from the
// constants, the salted and unsalted expansions, block encryption). Not a general-purpose cipher.
#include <cstddef>
#include <cstdint>
#include <span>

namespace vault_tools {

inline constexpr std::size_t kBlowfishPiWords = 18 + 4 * 256;
extern const std::uint32_t kBlowfishPi[kBlowfishPiWords];

class Blowfish {
 public:
  // The state before any key: P-array and S-boxes from the constants.
  Blowfish();

  // Mixes key into P, then re-encrypts the whole state, xoring data into the running block.
  void expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key);
  // The same without data (the "expand 0" step of bcrypt).
  void expand0(std::span<const std::uint8_t> key);

  void encrypt(std::uint32_t& left, std::uint32_t& right) const;

 private:
  std::uint32_t f(std::uint32_t x) const {
    return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xff]) ^ s_[2][(x >> 8) & 0xff]) + s_[3][x & 0xff];
  }
  void mix_key(std::span<const std::uint8_t> key);

  std::uint32_t p_[18];
  std::uint32_t s_[4][256];
};

}  // namespace vault_tools
