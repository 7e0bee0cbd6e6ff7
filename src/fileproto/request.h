// A phone's request: one JSON object per message, decoded leniently (unknown keys are
// ignored, key names match regardless of letter case, missing keys leave zero values).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"

namespace qmh::fileproto {

struct Request {
  std::string Op;
  std::string Folder;
  std::string Rel;
  std::string Query;
  std::string Cat;
  std::string Name;
  bool Final = false;
  int64_t Offset = 0;
  int64_t Len = 0;
};

// Fails on text that is not a JSON object or on a member of the wrong type (a fraction
// or an out-of-range number where an integer belongs).
core::Result<Request> DecodeRequest(std::span<const uint8_t> msg);

}  // namespace qmh::fileproto
