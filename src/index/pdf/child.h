// PDF text from a child process: the agent starts its own program again as
// "<exe> --pdf-text" with the PDF it opened as the child's standard input, limited in
// address space and time, and reads the text from the child's standard output. A
// hostile PDF can then only take the child down.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "index/pdf/limits.h"

namespace qmh::index::pdf {

struct ChildLimits {
  std::chrono::milliseconds time{kTimeLimit};  // from the start to the last byte and the exit
  std::uint64_t memory = kChildMemoryDefault;     // address space (RLIMIT_AS); 0: no limit
  std::size_t output = kMaxTextBytes;           // bytes kept; the rest is read and dropped
};

extern const core::Error kChildTimeLimit;  // still running, or its output still open, at the limit
extern const core::Error kChildStart;      // could not be started (the cause is wrapped)

// How a child that ran ended badly; found on RunChild's error with As<ChildEnd>().
struct ChildEnd {
  int exitCode = -1;  // when it exited
  int signal = 0;     // when a signal ended it
};

// Runs `exe` with `argv` (argv[0] included) in a process group of its own, at nice +10,
// with its address space limited, stdin on `input` (when not -1; else /dev/null),
// stderr on /dev/null, no other descriptors, default signal handling, and stdout read
// here. Answers the output when the child exited with code 0 within the time limit.
// Whatever happens the child's whole process group is killed and the child reaped
// before this returns. Never throws.
// `stop` ending ends the run like the time limit does (with stop's error).
core::Result<std::string> RunChild(const std::string& exe, const std::vector<std::string>& argv,
                                   const ChildLimits& limits, const core::Context& stop = core::Context::Background(),
                                   int input = -1);

// The text of the PDF open on `fd` read by "<exe> --pdf-text" with that descriptor as
// its standard input, or empty when the child fails in any way. Never throws.
std::string PdfViaProcess(const std::string& exe, int fd, const ChildLimits& limits = {},
                          const core::Context& stop = core::Context::Background());

// The path of the running program (/proc/self/exe).
core::Result<std::string> SelfExecutable();

}  // namespace qmh::index::pdf
