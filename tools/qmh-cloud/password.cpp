/*
 * Hashes and checks account passwords with libargon2's Argon2id. HashPassword draws a random
 * 16-byte salt, sizes the output from the same cost and lengths that it passes to the hash call,
 * and returns the encoded text. VerifyPassword takes the parameters and salt from that text
 * itself.
 */
#include "password.h"

#include <argon2.h>

#include <fmt/format.h>

#include <array>
#include <vector>

#include "core/uuid.h"

namespace qmh::clouddev {

namespace {
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHashSize = 32;
}  // namespace

core::Result<std::string> HashPassword(std::string_view password, const PasswordCost& cost) {
  std::array<uint8_t, kSaltSize> salt{};
  core::RandomBytes(salt.data(), salt.size());
  std::vector<char> encoded(
      argon2_encodedlen(cost.passes, cost.memoryKiB, cost.lanes, kSaltSize, kHashSize, Argon2_id) + 1);
  const int rc = argon2id_hash_encoded(cost.passes, cost.memoryKiB, cost.lanes, password.data(), password.size(),
                                       salt.data(), salt.size(), kHashSize, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return core::Error::New(fmt::format("argon2id: {}", argon2_error_message(rc)));
  // The string is built from data() and stops at the first NUL that the library wrote, so spare
  // buffer bytes are left out.
  return std::string(encoded.data());
}

bool VerifyPassword(std::string_view encoded, std::string_view password) {
  const std::string z(encoded);  // argon2 wants a terminated string
  // The password is passed with an explicit length, so an embedded or trailing NUL counts. The
  // test for a trailing NUL relies on this.
  return argon2id_verify(z.c_str(), password.data(), password.size()) == ARGON2_OK;
}

}  // namespace qmh::clouddev
