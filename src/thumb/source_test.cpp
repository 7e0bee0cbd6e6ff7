/*
 * Tests FdSource against a temporary file, Reader across refills of a small buffer, and ReadPrefix
 * and ReadWhole. FailingSource tells a failed read apart from the end of the file.
 */
#include "thumb/source.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <string>

#include "thumb/reader.h"

namespace qmh::thumb {
namespace {

core::Bytes Pattern(std::size_t n) {
  core::Bytes b(n);
  // Byte i holds i modulo 256, so the bytes read show the offset they came from.
  std::iota(b.begin(), b.end(), uint8_t{0});
  return b;
}

// A source whose reads fail from `failAt` on.
class FailingSource final : public Source {
 public:
  FailingSource(core::Bytes b, uint64_t failAt) : bytes_(std::move(b)), failAt_(failAt) {}
  core::Result<std::size_t> ReadAt(uint64_t off, std::span<uint8_t> buf) override {
    // Fails any read whose span reaches past failAt_, even one that starts before it.
    if (off + buf.size() > failAt_) return core::Error::New("disk gone");
    return MemorySource(bytes_).ReadAt(off, buf);
  }
  uint64_t Size() const override { return bytes_.size(); }

 private:
  core::Bytes bytes_;
  uint64_t failAt_;
};

TEST(FdSource, ReadsAtOffsetsWithinTheSizeAtOpen) {
  char path[] = "/tmp/qmh-thumb-src-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const core::Bytes data = Pattern(1000);
  ASSERT_EQ(write(fd, data.data(), data.size()), 1000);
  FdSource src(fd);
  ASSERT_EQ(src.Size(), 1000u);
  ASSERT_EQ(write(fd, data.data(), 10), 10);  // grows after "opening": not seen

  struct Case {
    uint64_t off;
    std::size_t len;
    std::size_t want;
  };
  // The read of 100 at 990 is cut to the 10 bytes left at open. Offsets at or past 1000, and a
  // zero-length buffer, read nothing.
  const Case cases[] = {{0, 10, 10}, {990, 100, 10}, {1000, 10, 0}, {5000, 10, 0}, {500, 0, 0}};
  for (const Case& c : cases) {
    core::Bytes buf(c.len);
    auto n = src.ReadAt(c.off, buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    ASSERT_EQ(*n, c.want) << c.off;
    for (std::size_t i = 0; i < *n; ++i) EXPECT_EQ(buf[i], data[c.off + i]);
  }
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 1010);  // pread leaves the descriptor's offset alone
  close(fd);
  unlink(path);

  // fd is closed by now, so fstat fails and the size stays 0.
  FdSource closed(fd);
  EXPECT_EQ(closed.Size(), 0u);
}

TEST(Reader, ReadsSkipsAndEndsAcrossBufferRefills) {
  const core::Bytes data = Pattern(100);
  MemorySource mem(data);
  Reader r(mem, 16);
  core::Bytes buf(10);
  ASSERT_EQ(r.Read(buf), 10u);
  EXPECT_EQ(buf[9], 9);
  r.Skip(3);  // within the buffer
  ASSERT_EQ(r.Read(std::span<uint8_t>(buf).first(1)), 1u);
  EXPECT_EQ(buf[0], 13);
  // Two bytes are still buffered, so 38 more are skipped from offset 16, landing on 54.
  r.Skip(40);  // past the buffer
  auto chunk = r.Next();
  ASSERT_FALSE(chunk.empty());
  EXPECT_EQ(chunk[0], 54);
  r.Skip(1000);
  EXPECT_TRUE(r.AtEnd());
  EXPECT_TRUE(r.Next().empty());
  EXPECT_EQ(r.Read(buf), 0u);
  EXPECT_FALSE(r.failed());
}

TEST(Reader, ReportsAFailedReadApartFromTheEnd) {
  FailingSource src(Pattern(100), 40);
  Reader r(src, 16);
  core::Bytes buf(64);
  // With a 16-byte buffer, the reads at 0 and 16 end by 32 and pass. The read at 32 reaches 48,
  // past 40, so only 32 bytes arrive.
  EXPECT_EQ(r.Read(buf), 32u);
  EXPECT_TRUE(r.failed());
  EXPECT_TRUE(r.Next().empty());
}

TEST(ReadPrefix, StopsAtTheSizeOrTheLimit) {
  const core::Bytes data = Pattern(50);
  MemorySource mem(data);
  EXPECT_EQ(ReadPrefix(mem, 20)->size(), 20u);
  EXPECT_EQ(ReadPrefix(mem, 200)->size(), 50u);
  EXPECT_EQ(*ReadWhole(mem), data);
  FailingSource bad(Pattern(50), 10);
  // The single ReadAt of all 50 bytes reaches past 10, so its error comes back.
  EXPECT_FALSE(ReadWhole(bad).ok());
}

}  // namespace
}  // namespace qmh::thumb
