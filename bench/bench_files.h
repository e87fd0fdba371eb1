#pragma once
// The files benchmarks work on: random content from a seed, text as a terminal shows it, and a
// byte-for-byte comparison of a transfer's result with its source.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

// `size` random bytes, the same for the same seed.
inline void write_random(const fs::path& p, std::size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(p, std::ios::binary);
  for (std::size_t done = 0; done < size;) {
    for (auto& w : block) w = gen();
    std::size_t n = std::min(size - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Whether two files hold the same bytes.
inline bool same_content(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 20), by(1 << 20);
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
  }
  return true;
}

// Lines of 79 printable characters and a newline, `size` bytes in all: what a terminal `cat` shows.
inline void write_text_lines(const fs::path& p, std::size_t size) {
  std::string line(79, 'x');
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('!' + (i * 7) % 90);
  line += '\n';
  std::string block;
  for (int i = 0; i < 8192; ++i) block += line;
  std::ofstream out(p, std::ios::binary);
  for (std::size_t written = 0; written < size; written += block.size())
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
}

}  // namespace bench
