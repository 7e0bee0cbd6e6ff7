// PDF text in this process, bounded in time: the work runs on a thread of its own and
// the caller waits at most the limit for it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/context.h"
#include "index/pdf/limits.h"

namespace qmh::index::pdf {

// Work that produces a text; its context ends once nobody waits for the answer any more.
using TextWork = std::function<std::string(const core::Context&)>;

// Runs `work` on a new thread and answers its text, or empty when it fails, throws or
// does not answer within `limit`. A late worker is left to finish on its own (it owns
// everything it touches) and its answer is dropped.
// `stop` ending ends the wait the same way.
std::string RunWithLimit(TextWork work, std::chrono::milliseconds limit,
                         const core::Context& stop = core::Context::Background());

// The text of the PDF open on `fd` (at most kMaxTextBytes, not yet clipped to valid
// UTF-8), or empty for any failure: no regular file, damaged, locked, too slow. The
// worker reads a duplicate of the descriptor, so `fd` stays the caller's.
std::string PdfInProcess(int fd, std::chrono::milliseconds limit = kTimeLimit,
                         const core::Context& stop = core::Context::Background());

}  // namespace qmh::index::pdf
