#include "tokens.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/base64.h"
#include "core/uuid.h"

namespace qmh::clouddev {

std::string RandomToken(std::size_t bytes) {
  std::vector<uint8_t> b(bytes);
  core::RandomBytes(b.data(), b.size());
  return core::B64UrlEncode(b.data(), b.size());
}

std::string SixDigits() {
  // Rejection keeps every code equally likely: 4,294,000,000 is a multiple of 10^6.
  constexpr uint32_t kLimit = 4'294'000'000u;
  uint32_t v = 0;
  do {
    core::RandomBytes(&v, sizeof v);
  } while (v >= kLimit);
  std::string out(6, '0');
  v %= 1'000'000u;
  for (int i = 5; i >= 0; --i, v /= 10) out[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
  return out;
}

std::string TokenKey(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  if (EVP_Digest(token.data(), token.size(), md.data(), &n, EVP_sha256(), nullptr) != 1) {
    // Without a digest no token could be checked; there is no sound way on.
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(md.data()), n);
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qmh::clouddev
