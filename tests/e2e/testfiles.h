// Files the end-to-end tests make and compare: random content from a seed, and the
// SHA-256 of a file (or of its first bytes) to check what travelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qmh::e2e {

// `size` bytes of a fixed pseudo-random sequence for `seed`.
void WriteRandom(const std::string& path, std::size_t size, uint64_t seed);

// The raw SHA-256 digest of the file's first `limit` bytes (all of it by default); empty
// when it cannot be opened.
std::string Sha256(const std::string& path, uint64_t limit = UINT64_MAX);

}  // namespace qmh::e2e
