// Helpers shared by the proto tests: hex text and the known-answer files.
#pragma once

#include <cstdint>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/base64.h"
#include "core/json.h"

namespace qmh::proto::testing {

inline core::Bytes H(std::string_view hex) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex");
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex");
  core::Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  return out;
}

inline std::string ToHex(const uint8_t* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}
template <class B>
std::string ToHex(const B& b) {
  return ToHex(b.data(), b.size());
}

// Table rows print as their name (gtest shows parameters in test listings).
template <class Row>
  requires requires(const Row& r) { r.name; }
void PrintTo(const Row& r, std::ostream* os) {
  *os << r.name;
}

// A vector file of the repository's known-answer set.
inline core::Json LoadVectors(const std::string& name) {
  std::ifstream f(std::string(QMH_SOURCE_DIR) + "/tests/vectors/" + name + ".json");
  if (!f) throw std::runtime_error("missing vector file " + name);
  std::stringstream ss;
  ss << f.rdbuf();
  auto j = core::ParseJson(ss.str());
  if (!j.ok()) throw std::runtime_error(j.error().text());
  return std::move(j).value();
}

}  // namespace qmh::proto::testing
