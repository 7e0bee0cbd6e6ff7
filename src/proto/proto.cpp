/*
 * Builds the length-framed byte messages that both sides sign or MAC, and wraps Base64url and UUID
 * bytes. SigMsg first adds up the body size (4 + size per part). Head writes the label and a zero
 * byte into a buffer reserved for the whole message, and AppendPart adds each part behind its
 * 4-byte big-endian length. The two SigMsg overloads yield the same bytes for the same parts.
 */
#include "proto/proto.h"

#include <limits>

namespace qmh::proto {

namespace {

void AppendPart(Bytes& out, std::span<const uint8_t> part) {
  // Parts are far below 4 GiB in this protocol; a larger one cannot be framed.
  const auto n = static_cast<uint32_t>(part.size());
  // Most significant byte first: a 300-byte part gets 00 00 01 2c.
  out.push_back(static_cast<uint8_t>(n >> 24));
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), part.begin(), part.end());
}

Bytes Head(std::string_view label, std::size_t bodySize) {
  Bytes out;
  // The reservation covers the whole message, so appending the parts does not reallocate.
  out.reserve(label.size() + 1 + bodySize);
  out.insert(out.end(), label.begin(), label.end());
  out.push_back(0);
  return out;
}

}  // namespace

Bytes SigMsg(std::string_view label, std::initializer_list<std::span<const uint8_t>> parts) {
  std::size_t body = 0;
  for (const auto& p : parts) body += 4 + p.size();
  Bytes out = Head(label, body);
  for (const auto& p : parts) AppendPart(out, p);
  return out;
}

Bytes SigMsg(std::string_view label, const std::vector<Bytes>& parts) {
  std::size_t body = 0;
  for (const auto& p : parts) body += 4 + p.size();
  Bytes out = Head(label, body);
  for (const auto& p : parts) AppendPart(out, p);
  return out;
}

std::string B64(std::span<const uint8_t> b) { return core::B64UrlEncode(b.data(), b.size()); }

core::Result<Bytes> UnB64(std::string_view text) { return core::B64UrlDecode(text); }

Bytes UUIDBytes(const core::UUID& u) { return Bytes(u.bytes.begin(), u.bytes.end()); }

Bytes TransferPrologue(const core::UUID& link, std::span<const uint8_t> pcSignPub,
                       std::span<const uint8_t> phoneSignPub) {
  // The order is the link, then the computer's key, then the phone's. Swapping the two keys
  // changes the bytes.
  return SigMsg("qmh-transfer-v1", {std::span<const uint8_t>(link.bytes), pcSignPub, phoneSignPub});
}

}  // namespace qmh::proto
