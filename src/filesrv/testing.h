// Test helpers of the file server: a temporary tree built from short calls.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qmh::filesrv::testing {

// mkdtemp makes a unique directory, and its canonical path is kept so that it matches paths
// reported for descriptors even when the temp directory is reached through a link. The destructor
// removes the whole tree and ignores errors. Copying is deleted, so exactly one object removes it.
class Tree {
 public:
  Tree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-filesrv-XXXXXX").string();
    path_ = std::filesystem::canonical(::mkdtemp(tmpl.data())).string();
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return rel.empty() ? path_ : path_ + "/" + rel; }
  void dir(const std::string& rel) const { std::filesystem::create_directories(at(rel)); }
  void file(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << text;
  }
  // A failed symlink is ignored.
  void link(const std::string& rel, const std::string& target) const { (void)::symlink(target.c_str(), at(rel).c_str()); }
  std::string read(const std::string& rel) const {
    std::ifstream f(at(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // lstat, so a dangling link still counts as existing.
  bool exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(at(rel).c_str(), &st) == 0;
  }

 private:
  std::string path_;
};

}  // namespace qmh::filesrv::testing
