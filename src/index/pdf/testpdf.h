// Small valid PDFs made on the spot for tests and benchmarks.
#pragma once

#include <string>
#include <vector>

namespace qmh::index::pdf::testing {

// A PDF with one page per entry, each line of a page set top to bottom in Helvetica.
// Line bytes are WinAnsi (Latin-1 for letters): "caf\xe9" reads back as "café".
std::string MakePdf(const std::vector<std::vector<std::string>>& pages);

// Writes `bytes` to `path`; false on failure.
bool WriteFile(const std::string& path, const std::string& bytes);
// The whole file, empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A fresh folder under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qmh::index::pdf::testing
