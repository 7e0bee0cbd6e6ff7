/*
 * Reads and writes DCEP messages, the in-band handshake that opens a WebRTC data channel.
 * DcepMessageType classifies a message by its first byte. ParseDcepOpen reads an OPEN's fixed
 * big-endian header and then its label and protocol, and EncodeDcepOpen writes the same layout.
 * CheckDcepOpen applies the parser's rules to an outgoing DcepOpen, so a caller can refuse one
 * that EncodeDcepOpen would otherwise cut to fit.
 */
#include "rtc/dcep.h"

#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "core/utf8.h"

namespace qmh::rtc {

namespace {

// The header holds type (1 byte), channel type (1), priority (2), reliability (4), label length
// (2) and protocol length (2).
constexpr std::size_t kOpenHeader = 12;
constexpr std::size_t kMaxText = std::numeric_limits<uint16_t>::max();

core::Error Fail(std::string_view why) { return core::Error::New(fmt::format("dcep: {}", why)); }

// The top bit is masked off, so a type counts as known when its low seven bits do not exceed
// kChannelPartialTimed.
bool KnownChannelType(uint8_t t) { return (t & 0x7f) <= kChannelPartialTimed; }

// Big-endian; callers check the message length before reading.
uint16_t Get16(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

uint32_t Get32(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

void Put16(core::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(core::Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A length field holds at most 65,535: longer text is cut, never left to wrap the field.
std::string_view Fit(std::string_view text) {
  if (text.size() <= kMaxText) return text;
  // A cut at 65,535 bytes can split a multi-byte UTF-8 character, so the cut text goes through
  // core::ValidPrefix.
  return core::ValidPrefix(text.substr(0, kMaxText));
}

}  // namespace

core::Result<DcepType> DcepMessageType(std::span<const uint8_t> msg) {
  // Only the first byte is examined; the rest of an ACK is not checked here.
  if (msg.empty()) return Fail("empty message");
  switch (msg[0]) {
    case static_cast<uint8_t>(DcepType::kAck):
      return DcepType::kAck;
    case static_cast<uint8_t>(DcepType::kOpen):
      return DcepType::kOpen;
    default:
      return Fail(fmt::format("unknown message type 0x{:02x}", msg[0]));
  }
}

core::Result<DcepOpen> ParseDcepOpen(std::span<const uint8_t> msg) {
  if (msg.size() < kOpenHeader) return Fail("DATA_CHANNEL_OPEN shorter than its header");
  if (msg[0] != static_cast<uint8_t>(DcepType::kOpen)) return Fail("not a DATA_CHANNEL_OPEN");
  DcepOpen open;
  open.channelType = msg[1];
  if (!KnownChannelType(open.channelType)) return Fail(fmt::format("unknown channel type 0x{:02x}", open.channelType));
  open.priority = Get16(msg, 2);
  open.reliability = Get32(msg, 4);
  const std::size_t labelLen = Get16(msg, 8);
  const std::size_t protocolLen = Get16(msg, 10);
  // The length must match exactly, so missing bytes and trailing bytes both fail; a 3-byte label
  // with no protocol needs exactly 15 bytes. Each length is at most 65,535, so the sum cannot
  // overflow.
  if (msg.size() != kOpenHeader + labelLen + protocolLen) {
    return Fail(fmt::format("DATA_CHANNEL_OPEN of {} bytes announces {}", msg.size(),
                            kOpenHeader + labelLen + protocolLen));
  }
  const auto text = [&](std::size_t at, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(msg.data()) + at, n);
  };
  open.label = text(kOpenHeader, labelLen);
  open.protocol = text(kOpenHeader + labelLen, protocolLen);
  if (!core::ValidUTF8(open.label)) return Fail("label is not UTF-8");
  if (!core::ValidUTF8(open.protocol)) return Fail("protocol is not UTF-8");
  return open;
}

core::Error CheckDcepOpen(const DcepOpen& open) {
  if (!KnownChannelType(open.channelType)) return Fail(fmt::format("unknown channel type 0x{:02x}", open.channelType));
  if (open.label.size() > kMaxText) return Fail("label longer than 65535 bytes");
  if (open.protocol.size() > kMaxText) return Fail("protocol longer than 65535 bytes");
  if (!core::ValidUTF8(open.label)) return Fail("label is not UTF-8");
  if (!core::ValidUTF8(open.protocol)) return Fail("protocol is not UTF-8");
  // An empty Error means every check passed.
  return {};
}

core::Bytes EncodeDcepOpen(const DcepOpen& open) {
  const std::string_view label = Fit(open.label);
  const std::string_view protocol = Fit(open.protocol);
  core::Bytes out;
  out.reserve(kOpenHeader + label.size() + protocol.size());
  out.push_back(static_cast<uint8_t>(DcepType::kOpen));
  out.push_back(open.channelType);
  Put16(out, open.priority);
  Put32(out, open.reliability);
  // Fit keeps both lengths within 65,535, so these casts never drop bits.
  Put16(out, static_cast<uint16_t>(label.size()));
  Put16(out, static_cast<uint16_t>(protocol.size()));
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), protocol.begin(), protocol.end());
  return out;
}

core::Bytes EncodeDcepAck() { return {static_cast<uint8_t>(DcepType::kAck)}; }

}  // namespace qmh::rtc
