/*
 * Writes and reads length-prefixed frames on a message stream. WriteFrame sends a 4-byte
 * big-endian length as one message, then the body in pieces no larger than the stream's message
 * limit. ReadFrame reads the header message, checks the announced length, and collects body
 * messages until that many bytes have arrived.
 */
#include "securechan/frame.h"

#include <algorithm>

#include <fmt/format.h>

namespace qmh::securechan {

using core::Error;
using core::Result;

const Error kFrameTooLarge = Error::New("ramka za duża");
const Error kBadFrameHeader = Error::New("nagłówek ramki nie ma 4 bajtów");

Error WriteFrame(core::MessageStream& stream, std::span<const uint8_t> body) {
  if (body.size() > kMaxFrameBody) return kFrameTooLarge;
  // 0 means the stream has no message limit.
  const std::size_t limit = stream.MaxMessageSize();
  // Refuse up front rather than leave a header the peer would wait on forever.
  if (limit != 0 && limit < kFrameHeaderSize) {
    return Error::New(fmt::format("strumień przyjmuje wiadomości do {} B, za mało na nagłówek ramki", limit));
  }
  const auto n = static_cast<uint32_t>(body.size());
  const uint8_t header[kFrameHeaderSize] = {
      static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
      static_cast<uint8_t>(n)};
  if (Error e = stream.Write(header)) return e;
  // With a limit of 256, a 1000-byte body goes out as 256, 256, 256 and 232. An empty body writes
  // the header only.
  const std::size_t piece = limit == 0 ? body.size() : limit;
  for (std::size_t off = 0; off < body.size(); off += piece) {
    if (Error e = stream.Write(body.subspan(off, std::min(piece, body.size() - off)))) return e;
  }
  return {};
}

namespace {

// One Read into `buf`, its length checked against what the buffer can hold.
Result<std::size_t> ReadInto(core::MessageStream& stream, std::span<uint8_t> buf) {
  auto got = stream.Read(buf);
  if (!got.ok()) return got.error();
  // A count larger than the buffer is reported as an error, so `have` in ReadFrame never passes
  // the body size.
  if (*got > buf.size()) {
    return Error::New(fmt::format("strumień zwrócił {} B do bufora {} B", *got, buf.size()));
  }
  return got;
}

}  // namespace

Result<Bytes> ReadFrame(core::MessageStream& stream) {
  uint8_t header[kFrameHeaderSize] = {};
  auto got = ReadInto(stream, header);
  if (!got.ok()) return got.error();
  if (*got != kFrameHeaderSize) return kBadFrameHeader;
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                     (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  // Checked before allocating, so a header such as 0xFFFFFFFF never reserves memory.
  if (n > kMaxFrameBody) return kFrameTooLarge;

  Bytes body(n);
  std::size_t have = 0;
  // Body messages need not match the writer's split. An empty message adds nothing and the loop
  // reads again.
  while (have < body.size()) {
    auto part = ReadInto(stream, std::span<uint8_t>(body).subspan(have));
    if (!part.ok()) return part.error();
    have += *part;
  }
  return body;
}

}  // namespace qmh::securechan
