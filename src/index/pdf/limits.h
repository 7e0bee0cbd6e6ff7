// The bounds of PDF text extraction. Hostile PDFs can make a parser run for ever or
// eat memory, so the work is bounded in bytes, time and (in a child) address space.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qmh::index::pdf {

// Text read from one PDF before the rest is cut off.
inline constexpr std::size_t kMaxTextBytes = 600000;
// Time one PDF may take.
inline constexpr std::chrono::milliseconds kTimeLimit{30000};
// Address space of the extracting child process (512 MiB).
inline constexpr std::uint64_t kChildMemoryBytes = 536870912;
// AddressSanitizer reserves terabytes of address space as a program starts, so a
// sanitizer build's child could not start under the limit: such builds (tests only)
// run it without one.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif
#else
inline constexpr bool kAddressSanitized = false;
#endif
// The limit a child runs under by default.
inline constexpr std::uint64_t kChildMemoryDefault = kAddressSanitized ? 0 : kChildMemoryBytes;
// The agent's first argument that makes it the extracting child.
inline constexpr const char* kHelperFlag = "--pdf-text";

}  // namespace qmh::index::pdf
