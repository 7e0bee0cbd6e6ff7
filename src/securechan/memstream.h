// An in-memory pair of connected message streams, for tests and the phone simulator.
// Each direction holds at most a fixed number of messages: Write waits while the peer's
// queue is full. Closing either end ends the pipe for both: blocked calls on both ends
// return core::kStreamClosed, the closing end reads nothing more, and the other end
// still reads what was queued for it before it sees kStreamClosed. Dropping an end
// closes it.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "core/error.h"
#include "core/msgstream.h"

namespace qmh::securechan {

// Fixed errors, compared with Is().
extern const core::Error kPipeMessageTooLarge;  // Write over the pipe's message limit
extern const core::Error kPipeBufferTooSmall;   // Read buffer shorter than the message

using MemoryPipe = std::pair<std::shared_ptr<core::MessageStream>, std::shared_ptr<core::MessageStream>>;

// `maxMessageSize` 0: no limit (MaxMessageSize() reports 0). `capacityMessages` is per
// direction, at least 1.
MemoryPipe MakeMemoryPipe(std::size_t maxMessageSize = 0, std::size_t capacityMessages = 64);

}  // namespace qmh::securechan
