// Frames on a message stream: a 4-byte big-endian body length sent as a message of its
// own, then the body, split over as many messages as the stream's message limit needs.
// A frame never shares a message with another, so a reader that has lost its place
// fails instead of reading across frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base64.h"
#include "core/error.h"
#include "core/msgstream.h"

namespace qmh::securechan {

using core::Bytes;

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kMaxFrameBody = 1 << 20;  // 1,048,576 bytes

// Fixed errors, compared with Is().
extern const core::Error kFrameTooLarge;   // a body over kMaxFrameBody, written or announced
extern const core::Error kBadFrameHeader;  // a header message that is not 4 bytes long

// Writes `body` as one frame. A body over kMaxFrameBody is refused before anything is
// written; a failed Write leaves the frame cut off, so the stream is no longer usable.
core::Error WriteFrame(core::MessageStream& stream, std::span<const uint8_t> body);

// Reads one frame and returns its body. A header announcing more than kMaxFrameBody is
// refused without reading the body.
core::Result<Bytes> ReadFrame(core::MessageStream& stream);

}  // namespace qmh::securechan
