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

using transfer::BackgroundFileWriter;

namespace {

// Buffers of every fill, more of them than the writer keeps in flight, so it must recycle them.
std::string write_through(int fd) {
  BackgroundFileWriter writer(fd);
  std::string expected;
  for (std::size_t i = 0; i < 3 * BackgroundFileWriter::kBuffers; ++i) {
    auto buf = writer.take();
    std::size_t used = i % 3 == 0 ? buf.size() : (i * 7919) % buf.size();
    for (std::size_t k = 0; k < used; ++k) buf[k] = static_cast<char>('a' + (i + k) % 26);
    expected.append(buf.data(), used);
    writer.write(std::move(buf), used);
  }
  writer.wait();
  return expected;
}

}  // namespace

TEST(BackgroundFileWriter, writes_every_buffer_in_order_and_syncs) {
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

TEST(BackgroundFileWriter, a_full_disk_is_reported_not_lost) {
  // /dev/full refuses every write with ENOSPC: the error must reach the caller, whichever call
  // notices it first, and nothing may wait forever.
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

TEST(BackgroundFileWriter, dropping_it_mid_transfer_neither_hangs_nor_writes_more) {
  fixtures::TempDir dir;
  const auto path = dir.path() / "out.bin";
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  {
    BackgroundFileWriter writer(fd.get());
    for (std::size_t i = 0; i < BackgroundFileWriter::kBuffers; ++i) {
      auto buf = writer.take();
      const std::size_t used = buf.size();
      writer.write(std::move(buf), used);
    }
  }
  // Whatever had been written when it was dropped, the descriptor is the caller's again: a write
  // after the drop lands at the end and nothing is written behind it.
  auto before = ::lseek(fd.get(), 0, SEEK_END);
  ASSERT_EQ(::write(fd.get(), "end", 3), 3);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_END), before + 3);
}
