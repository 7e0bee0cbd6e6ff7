// The application icon: a white house on a blue rounded square, drawn at any size.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "ui/pngenc.h"

namespace qmh::ui {

// The n × n picture; transparent outside the rounded square.
Rgba IconRGBA(int n);
// The same picture as PNG (the shell asks for 256 and 32).
core::Result<std::vector<uint8_t>> Icon(int n);

}  // namespace qmh::ui
