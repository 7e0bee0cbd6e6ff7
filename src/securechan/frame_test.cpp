/*
 * Checks the frame format on in-memory pipes. WriteFrame's output is read raw, message by message,
 * to check the header and the split; the same messages are then written back the other way for
 * ReadFrame to rebuild the body. Refused writes are checked to leave nothing on the stream.
 * ReadFrame is also fed hand-made header and body messages followed by a marker message, which
 * shows it consumed exactly its own messages.
 */
#include "securechan/frame.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "securechan/memstream.h"

namespace qmh::securechan {
namespace {

// Byte i is the low 8 bits of i * 31 + 7.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

// Big-endian, as WriteFrame sends it: Header(0x100000) gives {0x00, 0x10, 0x00, 0x00}.
Bytes Header(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

// The next raw message, read with room for the largest frame body.
core::Result<Bytes> RawRead(core::MessageStream& s) {
  // 16 spare bytes beyond the largest frame body, so any body piece fits.
  Bytes buf(kMaxFrameBody + 16);
  auto n = s.Read(buf);
  if (!n.ok()) return n.error();
  buf.resize(*n);
  return buf;
}

TEST(Frame, WrittenAsHeaderThenBodyInPiecesAndReadBack) {
  struct Case {
    const char* name;
    std::size_t body;
    std::size_t maxMessage;
    std::vector<std::size_t> messages;  // sizes as written
  };
  // A limit of 4 still fits the header, and a 5-byte body then goes out as 4 + 1. 1000 bytes at a
  // 256-byte limit leaves a 232-byte tail after three full pieces.
  const Case cases[] = {
      {"empty body: header only", 0, 0, {4}},
      {"one byte", 1, 0, {4, 1}},
      {"largest body unsplit", kMaxFrameBody, 0, {4, kMaxFrameBody}},
      {"body under the limit unsplit", 256, 256, {4, 256}},
      {"split with a short tail", 1000, 256, {4, 256, 256, 256, 232}},
      {"split evenly", 1024, 256, {4, 256, 256, 256, 256}},
      {"largest body at 256 KiB messages", kMaxFrameBody, 262144, {4, 262144, 262144, 262144, 262144}},
      {"limit of exactly a header", 5, 4, {4, 4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // a writes and b reads; the test then writes back from b so a can run ReadFrame.
    auto [a, b] = MakeMemoryPipe(c.maxMessage);
    const Bytes body = Pattern(c.body);
    ASSERT_TRUE(WriteFrame(*a, body).ok());

    std::vector<Bytes> raw;
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      auto m = RawRead(*b);
      ASSERT_TRUE(m.ok()) << m.error().text();
      raw.push_back(std::move(m).value());
    }
    std::vector<std::size_t> sizes;
    for (const Bytes& m : raw) sizes.push_back(m.size());
    EXPECT_EQ(sizes, c.messages);
    EXPECT_EQ(raw[0], Header(static_cast<uint32_t>(c.body)));
    Bytes joined;
    for (std::size_t i = 1; i < raw.size(); ++i) joined.insert(joined.end(), raw[i].begin(), raw[i].end());
    EXPECT_EQ(joined, body);

    // The same messages the other way give the body back.
    for (const Bytes& m : raw) ASSERT_TRUE(b->Write(m).ok());
    auto back = ReadFrame(*a);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, body);
  }
}

TEST(Frame, WriteRefusesOversizedBodyAndWritesNothing) {
  struct Case {
    const char* name;
    std::size_t body;
    std::size_t maxMessage;
    const core::Error* err;  // nullptr: any error
  };
  const Case cases[] = {
      {"one over the largest body", kMaxFrameBody + 1, 0, &kFrameTooLarge},
      {"stream messages too small for a header", 1, 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = MakeMemoryPipe(c.maxMessage);
    const core::Error err = WriteFrame(*a, Pattern(c.body));
    ASSERT_TRUE(err);
    if (c.err != nullptr) {
      EXPECT_TRUE(err.Is(*c.err)) << err.text();
    }
    ASSERT_TRUE(a->Close().ok());
    // Closing a still lets b read anything queued first, so kStreamClosed on the first read shows
    // the pipe held nothing.
    EXPECT_TRUE(RawRead(*b).error().Is(core::kStreamClosed)) << "something was written";
  }
}

TEST(Frame, ReadChecksHeaderAndBody) {
  const Bytes marker = {0xAB, 0xCD};
  struct Case {
    const char* name;
    std::vector<Bytes> messages;  // fed raw, then the marker unless closeAfter
    bool closeAfter;
    const core::Error* err;  // nullptr: the frame is read
    std::size_t bodySize;
    bool markerNext;  // the marker is still the next message afterwards
  };
  // A quarter of kMaxFrameBody; four of them make the largest body.
  const Bytes quarter = Pattern(262144);
  // The two kPipeBufferTooSmall cases come from the pipe. A 5-byte header message does not fit
  // ReadFrame's 4-byte buffer, and a 3-byte message does not fit the 2 bytes left of a 5-byte
  // body. The pipe drops a message that does not fit, so the marker is still next.
  const Case cases[] = {
      {"largest body announced", {Header(0x100000), quarter, quarter, quarter, quarter}, false, nullptr,
       kMaxFrameBody, true},
      {"one over announced", {Header(0x100001)}, false, &kFrameTooLarge, 0, true},
      {"largest header value", {Header(0xFFFFFFFF)}, false, &kFrameTooLarge, 0, true},
      {"empty body", {Header(0)}, false, nullptr, 0, true},
      {"body in pieces, one empty", {Header(5), Pattern(2), {}, Pattern(3)}, false, nullptr, 5, true},
      {"short header", {Bytes{0, 0, 1}}, false, &kBadFrameHeader, 0, true},
      {"empty header message", {Bytes{}}, false, &kBadFrameHeader, 0, true},
      {"long header", {Bytes{0, 0, 0, 1, 9}}, false, &kPipeBufferTooSmall, 0, true},
      {"body message longer than the rest", {Header(5), Pattern(3), Pattern(3)}, false,
       &kPipeBufferTooSmall, 0, true},
      {"stream ends in the body", {Header(10), Pattern(4)}, true, &core::kStreamClosed, 0, false},
      {"stream ends before the header", {}, true, &core::kStreamClosed, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = MakeMemoryPipe();
    for (const Bytes& m : c.messages) ASSERT_TRUE(b->Write(m).ok());
    // Closing instead of writing the marker lets ReadFrame hit the stream's end in mid-frame or
    // before the header.
    if (c.closeAfter) {
      ASSERT_TRUE(b->Close().ok());
    } else {
      ASSERT_TRUE(b->Write(marker).ok());
    }
    auto got = ReadFrame(*a);
    if (c.err != nullptr) {
      EXPECT_TRUE(got.error().Is(*c.err)) << got.error().text();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->size(), c.bodySize);
    }
    if (c.markerNext) {
      auto next = RawRead(*a);
      ASSERT_TRUE(next.ok()) << next.error().text();
      EXPECT_EQ(*next, marker);
    }
  }
}

}  // namespace
}  // namespace qmh::securechan
