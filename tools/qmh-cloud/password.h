// Account passwords, kept only as Argon2id hashes in the PHC string form (salt and
// parameters inside), so a hash made with one cost still verifies after the cost
// changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qmh::clouddev {

struct PasswordCost {
  uint32_t passes = 2;
  uint32_t memoryKiB = 19 * 1024;
  uint32_t lanes = 1;
};

// A fresh 16-byte salt and a 32-byte hash, encoded as "$argon2id$v=19$m=…".
core::Result<std::string> HashPassword(std::string_view password, const PasswordCost& cost);

// True when `password` matches the encoded hash; false also for a damaged hash.
bool VerifyPassword(std::string_view encoded, std::string_view password);

}  // namespace qmh::clouddev
