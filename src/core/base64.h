// Base64: the standard alphabet with padding (state file, pipe) and strict Base64url
// without padding (cloud and phone wire).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qmh::core {

using Bytes = std::vector<uint8_t>;

std::string StdB64Encode(const uint8_t* data, std::size_t n);
inline std::string StdB64Encode(const Bytes& b) { return StdB64Encode(b.data(), b.size()); }
// Padding required; line breaks (\r, \n) are ignored as the state file's readers do.
Result<Bytes> StdB64Decode(std::string_view text);

std::string B64UrlEncode(const uint8_t* data, std::size_t n);
inline std::string B64UrlEncode(const Bytes& b) { return B64UrlEncode(b.data(), b.size()); }
// Strict: no padding, no other characters, unused trailing bits must be zero.
Result<Bytes> B64UrlDecode(std::string_view text);

// A byte string written as standard Base64 in JSON (empty = absent).
struct B64Bytes {
  Bytes bytes;
  bool empty() const { return bytes.empty(); }
  friend bool operator==(const B64Bytes&, const B64Bytes&) = default;
};
void to_json(nlohmann::json& j, const B64Bytes& b);
void to_json(nlohmann::ordered_json& j, const B64Bytes& b);
void from_json(const nlohmann::json& j, B64Bytes& b);  // throws on bad text
void from_json(const nlohmann::ordered_json& j, B64Bytes& b);

}  // namespace qmh::core
