// The SID of a per-service account, derived from the service name alone (no lookup).
#include <openssl/evp.h>
#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "core/utf8.h"
#include "ipc/client.h"

namespace qmh::ipc {

namespace {

// Appends one code point as UTF-16 little-endian bytes, low byte first, with a surrogate pair
// above 0xFFFF. Example: 0x1F600 - 0x10000 = 0xF600, giving the high unit 0xD800 + 0x3D = 0xD83D
// and the low unit 0xDC00 + 0x200 = 0xDE00.
void AppendUTF16LE(std::string& out, char32_t r) {
  auto unit = [&out](uint16_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  if (r < 0x10000) {
    unit(static_cast<uint16_t>(r));
  } else {
    r -= 0x10000;
    unit(static_cast<uint16_t>(0xD800 + (r >> 10)));
    unit(static_cast<uint16_t>(0xDC00 + (r & 0x3FF)));
  }
}

}  // namespace

// Hashes the upper-cased name as UTF-16LE with SHA-1, then appends the 20 digest bytes after
// "S-1-5-80" as five little-endian 32-bit words in decimal. It fails only on malformed UTF-8 or
// when the digest cannot be computed.
core::Result<std::string> ServiceSID(std::string_view serviceName) {
  // Simple (one-to-one) upper-casing, as the service manager does; no
  // length-changing mappings such as ß → SS.
  std::string utf16;
  // Each UTF-8 byte yields at most two output bytes, so this is an upper bound.
  utf16.reserve(serviceName.size() * 2);
  for (std::string_view rest = serviceName; !rest.empty();) {
    auto [r, n] = core::DecodeRune(rest);
    // Only the error rune with width 1 is refused.
    if (r == core::kRuneError && n == 1) {
      return core::Error::New("nazwa usługi nie jest poprawnym tekstem UTF-8");
    }
    rest.remove_prefix(n);
    AppendUTF16LE(utf16, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r))));
  }

  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int mdLen = 0;
  if (EVP_Digest(utf16.data(), utf16.size(), md.data(), &mdLen, EVP_sha1(), nullptr) != 1 ||
      mdLen != 20) {
    return core::Error::New("SHA-1 niedostępne");
  }
  std::string sid = "S-1-5-80";
  for (unsigned int i = 0; i < 20; i += 4) {
    // Example: digest bytes 01 02 03 04 form 0x04030201, written as "-67305985".
    const uint32_t w = static_cast<uint32_t>(md[i]) | static_cast<uint32_t>(md[i + 1]) << 8 |
                       static_cast<uint32_t>(md[i + 2]) << 16 |
                       static_cast<uint32_t>(md[i + 3]) << 24;
    sid += fmt::format("-{}", w);
  }
  return sid;
}

}  // namespace qmh::ipc
