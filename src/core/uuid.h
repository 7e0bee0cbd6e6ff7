// 16-byte UUIDs: canonical lower-case 36-character text, version 4 from the system's
// random source.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qmh::core {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  static UUID New();  // version 4, variant 10
  // Accepts the 36-character form (either case), also with "urn:uuid:" or braces, and
  // 32 hex digits.
  static Result<UUID> Parse(std::string_view text);
  bool IsNil() const;
  std::string String() const;
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

void to_json(nlohmann::json& j, const UUID& u);
void to_json(nlohmann::ordered_json& j, const UUID& u);
void from_json(const nlohmann::json& j, UUID& u);  // throws on bad text
void from_json(const nlohmann::ordered_json& j, UUID& u);

// Fills `out` from the operating system's random source; aborts the process when the
// source fails (there is no safe way on without randomness).
void RandomBytes(void* out, std::size_t n);

}  // namespace qmh::core

template <>
struct std::hash<qmh::core::UUID> {
  std::size_t operator()(const qmh::core::UUID& u) const noexcept;
};
