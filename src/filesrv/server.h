// The shared-folder file server: maps (folder id, relative path) onto the disk and
// refuses everything that would leave a shared folder or touch hidden, internal or
// special files. One Server per phone connection; it holds no files between calls.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "filesrv/beneath.h"
#include "filesrv/entry.h"
#include "filesrv/errors.h"

namespace qmh::filesrv {

// Category key of a file extension (without the dot, letter case as found).
using CategoryFn = std::function<std::string(std::string_view ext)>;
// Asked when the system refuses access to an absolute path; true means "ask granted,
// worth waiting".
using DeniedFn = std::function<bool(const std::string& absPath)>;
// Free bytes available to the service on the file system of a directory.
using FreeBytesFn = std::function<std::optional<uint64_t>(int dirFd)>;

// Waits and thresholds; the defaults are the product's, tests shorten them.
struct Limits {
  std::chrono::milliseconds deniedWait{5000};  // how long retryDenied keeps trying
  std::chrono::milliseconds deniedStep{200};   // pause between its attempts
  uint64_t minFree = uint64_t{1} << 30;        // kept free beyond each upload chunk
  FreeBytesFn freeBytes;                       // absent: statvfs
  // Test seam: runs after a path was resolved and before it is opened again.
  std::function<void(const std::string& rel)> afterResolve;
};

// A regular file opened for reading.
class File {
 public:
  File() = default;
  explicit File(Fd fd) : fd_(std::move(fd)) {}
  // Up to `buf.size()` bytes; 0 at the end.
  core::Result<std::size_t> Read(std::span<uint8_t> buf);
  // Positions the next Read `offset` bytes from the start.
  core::Error Seek(int64_t offset);
  void Close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

struct Opened {
  File file;
  Entry entry;
};

// One resolved request path; package-internal, shared by the read and write sides.
struct Resolved {
  const Folder* folder = nullptr;
  std::string rel;  // cleaned; empty for the root
  std::string abs;  // folder path joined with rel
  Fd root;          // O_PATH descriptor of the shared folder
  Fd node;          // O_PATH descriptor of the entry itself (links not followed)
  struct stat st {};  // of node
};

class Server {
 public:
  // Later folders with the same ID replace earlier ones; no category hook means
  // every file is "other".
  static Server New(std::vector<Folder> folders, CategoryFn category = nullptr);

  std::vector<FolderInfo> Folders() const;
  core::Result<std::vector<Entry>> List(const std::string& folderID, std::string_view rel) const;
  core::Result<Entry> Stat(const std::string& folderID, std::string_view rel) const;
  core::Result<Opened> Open(const std::string& folderID, std::string_view rel) const;

  // Moves an entry into the folder's hidden trash; answers its absolute path there.
  core::Result<std::string> Delete(const std::string& folderID, std::string_view rel) const;
  core::Result<Entry> Rename(const std::string& folderID, std::string_view rel, std::string_view newName) const;
  // One chunk of an upload into directory `rel`; the finished file's Entry when `final`.
  core::Result<Entry> PutChunk(const std::string& folderID, std::string_view rel, std::string_view name,
                               int64_t offset, bool final, std::span<const uint8_t> data) const;

  // Set by the owner after construction, before the first request.
  DeniedFn OnDenied;
  Limits limits;

  // Package-internal operations, public for the writing side and the tests.
  core::Result<Resolved> resolve(const std::string& folderID, std::string_view rel) const;
  // On a permission error: ask OnDenied, then retry `step` until it stops failing with
  // one or the wait is over (ErrAccessDenied). Other errors come back unchanged.
  core::Error retryDenied(const std::string& absPath, const core::Error& err,
                          const std::function<core::Error()>& step) const;
  std::string category(std::string_view name) const;
  Entry entryOf(const std::string& name, const std::string& rel, const struct stat& st) const;

 private:
  using FolderMap = std::map<std::string, Folder>;
  Server(std::shared_ptr<const FolderMap> folders, CategoryFn category)
      : folders_(std::move(folders)), category_(std::move(category)) {}

  std::shared_ptr<const FolderMap> folders_;  // fixed at construction
  CategoryFn category_;
};

// The final path of the folder `root` is a prefix of that of `fd` (or the same).
core::Result<bool> handleInside(int root, int fd);

// Deletes part files older than 24 hours in a directory; every failure is ignored.
void cleanStaleParts(int dirFd);

}  // namespace qmh::filesrv
