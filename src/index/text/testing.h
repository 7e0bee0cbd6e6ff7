// Test helpers: a temporary folder and ZIP archives written with libzip, including
// members far larger than the archive (made from a stream, never held in memory).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/testing.h"
#include "platform/unix_socket.h"

namespace qmh::index::text::testing {

using core::testing::TempDir;

// The file at `path` opened for reading as extraction gets it: the last element not
// followed, no wait on a FIFO. Empty when it cannot be opened.
platform::Fd OpenForReading(const std::string& path);

// A member: `head`, then `fill` copies of `fillByte`, then `tail`.
struct Member {
  std::string name;
  std::string head;
  uint64_t fill = 0;
  char fillByte = ' ';
  std::string tail;
  bool stored = false;  // no compression
};

// Writes an archive with these members in this order; false on failure.
bool WriteZip(const std::string& path, const std::vector<Member>& members);
// The bytes of such an archive.
std::string ZipBytes(const std::vector<Member>& members);
// Marks the member `name` as compressed with a method no reader knows, in both its
// local and central headers; false when it was not found.
bool BreakMethod(std::string& archive, std::string_view name);
// Makes the local and central headers of member `name` claim `size` decompressed
// bytes; false when it was not found.
bool ClaimSize(std::string& archive, std::string_view name, uint32_t size);

}  // namespace qmh::index::text::testing
