/*
 * Fingerprints the files below a folder and compares fingerprints to tell whether content survived
 * a crash. Snapshot walks the tree and records each regular file's SHA-256 and size by relative
 * path. Lost compares two snapshots by counting digests, not paths, so a file moved elsewhere in
 * the tree still counts as kept. IsPrefixOf compares a file's digest with the digest of the same
 * number of leading bytes of another file.
 */
#include "tree.h"


#include <filesystem>
#include <fstream>
#include <memory>

#include "../e2e/testfiles.h"
#include "filesrv/paths.h"

namespace qmh::faults {

namespace fs = std::filesystem;

std::string Sha256File(const std::string& path, uint64_t limit) { return e2e::Sha256(path, limit); }

std::map<std::string, FileSum> Snapshot(const std::string& root) {
  std::map<std::string, FileSum> out;
  std::error_code ec;
  // With the error_code overloads, a missing root yields an empty map instead of throwing, and an
  // error partway through ends the walk with what was gathered so far.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // is_regular_file follows links, so the is_symlink test is what keeps links to regular files
    // out.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    // Lowercasing makes "z.bin.QMHpart" match the part suffix too.
    const std::string lower = filesrv::lowerText(name);
    if (lower.ends_with(filesrv::kPartSuffix) || lower == filesrv::kItemsFile) continue;
    const std::string path = it->path().string();
    out[fs::relative(it->path(), root).string()] = FileSum{Sha256File(path), it->file_size(ec)};
  }
  return out;
}

std::vector<std::string> Lost(const std::map<std::string, FileSum>& before, const std::map<std::string, FileSum>& after) {
  std::map<std::string, int> have;
  // Example: before x=A and y=A, after x=A gives have[A]=1; x takes it to 0 and y to -1, so y is
  // reported. Digests absent from `after` start at zero here and go negative at once.
  for (const auto& [path, sum] : after) ++have[sum.sha256];
  std::vector<std::string> lost;
  for (const auto& [path, sum] : before) {
    if (--have[sum.sha256] < 0) lost.push_back(path);
  }
  return lost;
}

bool IsPrefixOf(const std::string& part, const std::string& whole) {
  std::error_code ec;
  const auto n = fs::file_size(part, ec);
  // file_size with an error code returns the largest value, so the ec test after the comparison is
  // what rejects a missing `whole`; a `part` longer than `whole` fails the size test.
  if (ec || n > fs::file_size(whole, ec) || ec) return false;
  // Hashing only the first n bytes of `whole` makes an empty part a prefix of any readable file.
  return Sha256File(part) == Sha256File(whole, n);
}

}  // namespace qmh::faults
