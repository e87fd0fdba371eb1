#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/error.h"
#include "core/unique_fd.h"
#include "fixtures/ftp_fixture.h"
#include "transfer/file_writer.h"

using transfer::DurableFileWriter;

namespace {

// Writes of every size, past several writeback steps, so the thread starts writeback of ranges
// while more is written behind them.
std::string write_through(int fd) {
  DurableFileWriter writer(fd);
  std::string expected;
  std::string chunk;
  for (std::size_t i = 0; expected.size() < 3 * DurableFileWriter::kWritebackStep + 12345; ++i) {
    std::size_t size = i % 5 == 0 ? 1 : (i * 7919) % (512 * 1024) + 1;
    chunk.resize(size);
    for (std::size_t k = 0; k < size; ++k) chunk[k] = static_cast<char>('a' + (i + k) % 26);
    writer.write(chunk.data(), chunk.size());
    expected += chunk;
  }
  writer.wait();
  return expected;
}

}  // namespace

TEST(DurableFileWriter, writes_every_byte_in_order_and_syncs) {
  fixtures::TempDir dir;
  const auto path = dir.path() / "out.bin";
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  std::string expected = write_through(fd.get());
  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_TRUE(got.str() == expected) << got.str().size() << " of " << expected.size() << " bytes";
}

TEST(DurableFileWriter, a_full_disk_is_reported_not_lost) {
  // /dev/full refuses every write with ENOSPC: the error must reach the caller, and nothing may
  // wait forever.
  core::UniqueFd fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  std::string message;
  try {
    write_through(fd.get());
  } catch (const core::Error& e) {
    message = e.joined(": ");
  }
  EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
}

TEST(DurableFileWriter, dropping_it_mid_transfer_neither_hangs_nor_writes_more) {
  fixtures::TempDir dir;
  const auto path = dir.path() / "out.bin";
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  {
    DurableFileWriter writer(fd.get());
    const std::string block(1 << 20, 'x');
    for (std::uint64_t i = 0; i < 2 * DurableFileWriter::kWritebackStep / block.size(); ++i)
      writer.write(block.data(), block.size());
  }
  // Whatever had been written when it was dropped, the descriptor is the caller's again: a write
  // after the drop lands at the end and nothing is written behind it.
  auto before = ::lseek(fd.get(), 0, SEEK_END);
  ASSERT_EQ(::write(fd.get(), "end", 3), 3);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_END), before + 3);
}
