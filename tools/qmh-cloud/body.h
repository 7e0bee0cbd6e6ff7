// Request bodies as the roads read them: one JSON object, members found by name, each
// of the type the road expects. Every problem is a 400 bad_request naming the member.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace qmh::clouddev {

inline constexpr std::size_t kMaxBody = 64 * 1024;

class Body {
 public:
  // Text that is not one JSON object (an empty body included) is refused.
  static core::Result<Body> Parse(std::string_view text);

  // A member that must be a JSON string.
  core::Result<std::string> Text(std::string_view key) const;
  // A member that must be a JSON integer.
  core::Result<int64_t> Int(std::string_view key) const;
  // A member of any JSON type; null counts as missing.
  core::Result<core::Json> Value(std::string_view key) const;
  // Optional members: absent or null gives the fallback; the wrong type is refused.
  core::Result<std::string> TextOr(std::string_view key, std::string fallback) const;
  core::Result<int64_t> IntOr(std::string_view key, int64_t fallback) const;
  core::Result<bool> BoolOr(std::string_view key, bool fallback) const;

 private:
  explicit Body(core::Json obj) : obj_(std::move(obj)) {}
  const core::Json* Member(std::string_view key) const;
  core::Json obj_;
};

}  // namespace qmh::clouddev
