/*
 * Writes reproducible pseudo-random files and hashes files with OpenSSL's EVP SHA-256, so tests
 * can compare what was sent with what arrived.
 */
#include "testfiles.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

namespace qmh::e2e {

void WriteRandom(const std::string& path, std::size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(path, std::ios::binary);
  // Each round refills 16384 words (128 KiB) and writes only what is still needed: a size of
  // 200000 writes 131072 and then 68928 bytes, and the same seed always gives the same bytes.
  std::vector<uint64_t> block(1 << 14);
  for (std::size_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    const std::size_t n = std::min(size - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

std::string Sha256(const std::string& path, uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  uint64_t left = limit;
  while (in && left > 0) {
    // Reads at most what remains of limit; a short file ends the loop through the stream failing,
    // and the partial read's gcount is still hashed.
    in.read(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(buf.size(), left)));
    const auto n = static_cast<std::size_t>(in.gcount());
    EVP_DigestUpdate(c.get(), buf.data(), n);
    left -= n;
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(c.get(), d, &n);
  return std::string(reinterpret_cast<char*>(d), n);
}

}  // namespace qmh::e2e
