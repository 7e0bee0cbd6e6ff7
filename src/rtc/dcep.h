// The data channel establishment messages carried on SCTP with PPID 50: the opener
// announces a channel's type, label and protocol, the other side acknowledges it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/base64.h"
#include "core/error.h"

namespace qmh::rtc {

// SCTP payload protocol identifiers of data channels.
inline constexpr uint32_t kPpidDcep = 50, kPpidString = 51, kPpidBinaryPartial = 52, kPpidBinary = 53,
                          kPpidStringPartial = 54, kPpidStringEmpty = 56, kPpidBinaryEmpty = 57;

enum class DcepType : uint8_t { kAck = 0x02, kOpen = 0x03 };

// Channel types: bit 0x80 makes delivery unordered; the low bits pick the reliability.
inline constexpr uint8_t kChannelReliable = 0x00, kChannelPartialRexmit = 0x01, kChannelPartialTimed = 0x02,
                         kChannelUnordered = 0x80;

struct DcepOpen {
  uint8_t channelType = kChannelReliable;
  uint16_t priority = 0;
  // Retransmissions or lifetime in ms for partially reliable channels; a reliable
  // channel's sender writes 0 and its receiver ignores the field.
  uint32_t reliability = 0;
  std::string label, protocol;  // UTF-8
  friend bool operator==(const DcepOpen&, const DcepOpen&) = default;
};

// The type of a DCEP message; empty or unknown messages are errors.
core::Result<DcepType> DcepMessageType(std::span<const uint8_t> msg);

// A DATA_CHANNEL_OPEN: 12-byte header, then exactly the label and protocol it announces.
core::Result<DcepOpen> ParseDcepOpen(std::span<const uint8_t> msg);

// Whether `open` can be sent as it is: a known channel type, label and protocol UTF-8
// and at most 65,535 bytes each.
core::Error CheckDcepOpen(const DcepOpen& open);

// The DATA_CHANNEL_OPEN for `open`, which should pass CheckDcepOpen. A label or protocol
// over 65,535 bytes is cut at a character boundary so the lengths always match the text.
core::Bytes EncodeDcepOpen(const DcepOpen& open);

// A DATA_CHANNEL_ACK: the message type byte alone.
core::Bytes EncodeDcepAck();

}  // namespace qmh::rtc
