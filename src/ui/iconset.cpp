/*
 * Writes the application icon into an icon-theme tree. For each size in kIconSizes it creates
 * ROOT/hicolor/NxN/apps and writes the bytes from Icon there as kIconName.png. It stops at the
 * first failure and leaves the sizes already written in place.
 */
#include "ui/iconset.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "ui/icon.h"

namespace qmh::ui {

core::Error WriteIconSet(const std::string& root) {
  for (int n : kIconSizes) {
    auto png = Icon(n);
    if (!png.ok()) return png.error();
    const std::filesystem::path dir = std::filesystem::path(root) / "hicolor" / fmt::format("{0}x{0}", n) / "apps";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return core::Error::New(fmt::format("ikony: {}: {}", dir.string(), ec.message()));
    const std::filesystem::path file = dir / (std::string(kIconName) + ".png");
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    out.close();
    // This is checked after close, so a failed open, write or final flush all end up here.
    if (!out) return core::Error::New(fmt::format("ikony: nie zapisano {}", file.string()));
  }
  return {};
}

}  // namespace qmh::ui
