// The pairing code as a picture the page can show without fetching anything.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "ui/pngenc.h"

namespace qmh::ui {

// The code (error correction M) with 8-pixel modules and a 4-module quiet zone, dark
// modules #14213D on white.
core::Result<Rgba> QRPicture(std::string_view text);
// QRPicture as "data:image/png;base64,…".
core::Result<std::string> QRDataURL(std::string_view text);

}  // namespace qmh::ui
