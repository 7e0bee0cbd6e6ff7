// Shared test helpers of the agent module.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/protector.h"

namespace qmh::agent::testing {

// A protector that marks what it seals, so tests can write sealed fields by hand and
// make unsealing fail on purpose.
class MarkProtector final : public platform::Protector {
 public:
  core::Result<core::Bytes> Protect(const core::Bytes& data) override {
    core::Bytes out = {'S', ':'};
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
  core::Result<core::Bytes> Unprotect(const core::Bytes& sealed) override {
    if (sealed.size() < 2 || sealed[0] != 'S' || sealed[1] != ':') return core::Error::New("obcy klucz");
    return core::Bytes(sealed.begin() + 2, sealed.end());
  }
  static core::Bytes Seal(std::string_view plain) {
    core::Bytes out = {'S', ':'};
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
  }
};

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const { std::ofstream(file(name)) << text; }
  std::string read(const std::string& name) const {
    std::ifstream f(file(name));
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

}  // namespace qmh::agent::testing
