// The machine-wide settings file: "Key=value" lines, "#" comments, read by both
// programs and written by neither. Default /etc/quillmere-home/settings; the
// environment variable QMH_SETTINGS names another file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qmh::platform {

class Settings {
 public:
  // Reads the file named by QMH_SETTINGS, else the default; a missing or unreadable
  // file gives no settings.
  static Settings Load();
  static Settings LoadFile(const std::string& path);
  static Settings Parse(std::string_view text);
  static std::string DefaultPath();

  // The value of `key` (exact, case-sensitive), blanks around it trimmed.
  std::optional<std::string> Get(std::string_view key) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace qmh::platform
