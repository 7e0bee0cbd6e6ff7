// The application icon for the desktop's icon theme: one PNG per size under
// ROOT/hicolor/NxN/apps/, drawn at build time so the pictures match the tray's own.
#pragma once

#include <array>
#include <string>

#include "core/error.h"

namespace qmh::ui {

inline constexpr const char* kIconName = "quillmere-home";
inline constexpr std::array<int, 8> kIconSizes = {16, 22, 24, 32, 48, 64, 128, 256};

// Writes every size below `root`, creating the folders.
core::Error WriteIconSet(const std::string& root);

}  // namespace qmh::ui
