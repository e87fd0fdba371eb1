#include "storage/vault_tools/blowfish.h"

#include <cstring>

namespace vault_tools {

namespace {

// The next big-endian word of a byte string that is read round and round.
std::uint32_t next_word(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  std::uint32_t w = 0;
  for (int i = 0; i < 4; ++i) {
    w = (w << 8) | bytes[pos];
    pos = pos + 1 == bytes.size() ? 0 : pos + 1;
  }
  return w;
}

}  // namespace

Blowfish::Blowfish() {
  std::memcpy(p_, kBlowfishPi, sizeof p_);
  std::memcpy(s_, kBlowfishPi + 18, sizeof s_);
}

void Blowfish::encrypt(std::uint32_t& left, std::uint32_t& right) const {
  std::uint32_t l = left ^ p_[0];
  std::uint32_t r = right;
  for (int i = 1; i <= 16; i += 2) {
    r ^= f(l) ^ p_[i];
    l ^= f(r) ^ p_[i + 1];
  }
  left = r ^ p_[17];
  right = l;
}

void Blowfish::mix_key(std::span<const std::uint8_t> key) {
  std::size_t pos = 0;
  for (auto& word : p_) word ^= next_word(key, pos);
}

void Blowfish::expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) {
  mix_key(key);
  std::size_t pos = 0;
  std::uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    l ^= next_word(data, pos);
    r ^= next_word(data, pos);
    encrypt(l, r);
    p_[i] = l;
    p_[i + 1] = r;
  }
  for (auto& box : s_) {
    for (int k = 0; k < 256; k += 2) {
      l ^= next_word(data, pos);
      r ^= next_word(data, pos);
      encrypt(l, r);
      box[k] = l;
      box[k + 1] = r;
    }
  }
}

void Blowfish::expand0(std::span<const std::uint8_t> key) {
  mix_key(key);
  std::uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    encrypt(l, r);
    p_[i] = l;
    p_[i + 1] = r;
  }
  for (auto& box : s_) {
    for (int k = 0; k < 256; k += 2) {
      encrypt(l, r);
      box[k] = l;
      box[k + 1] = r;
    }
  }
}

}  // namespace vault_tools
