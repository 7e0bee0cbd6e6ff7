// The phone's file client: one method per request of the file protocol over any
// transport (the secure channel to a computer, an in-memory pipe in tests), and whole
// downloads and uploads on top of the chunked ones.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/error.h"
#include "core/json.h"
#include "fileproto/transport.h"
#include "filesrv/entry.h"
#include "reply.h"

namespace qmh::phone {

// The largest chunk either way, as the computer accepts and sends them.
inline constexpr int64_t kChunk = 262144;

// The detail of a local file that could not be read or written.
struct LocalFile {
  std::string path;
  int errnum = 0;
};
// The file changed on the computer while it was downloaded.
extern const core::Error kChangedRemotely;
// The detail of a FOLDER argument that names no shared folder, or several.
struct FolderChoice {
  std::string given;
  std::vector<filesrv::FolderInfo> candidates;  // the matches, or every folder when none
  bool ambiguous = false;
};

// Bytes done so far and the whole size.
using Progress = std::function<void(int64_t done, int64_t total)>;

class Files {
 public:
  explicit Files(fileproto::Transport& t) : t_(t) {}

  core::Result<std::vector<filesrv::FolderInfo>> Folders();
  // A shared folder by its id, else by its name (letter case counts only when it tells
  // two apart). An argument that is a UUID is taken as the id without asking.
  core::Result<std::string> ResolveFolder(const std::string& idOrName);

  // The whole listing, page after page.
  core::Result<std::vector<filesrv::Entry>> List(const std::string& folder, const std::string& rel);
  core::Result<filesrv::Entry> Stat(const std::string& folder, const std::string& rel);
  struct Chunk {
    core::Bytes data;
    bool eof = false;
  };
  core::Result<Chunk> Read(const std::string& folder, const std::string& rel, int64_t offset, int64_t len);
  // A JPEG thumbnail fitting a square of `side` pixels (0: the computer's default).
  core::Result<core::Bytes> Thumb(const std::string& folder, const std::string& rel, int64_t side);
  core::Result<std::vector<filesrv::Entry>> Search(const std::string& query);
  core::Result<std::map<std::string, int64_t>> Counts();
  core::Result<std::vector<filesrv::Entry>> Category(const std::string& cat, int64_t offset, int64_t limit);
  core::Result<filesrv::Entry> Rename(const std::string& folder, const std::string& rel, const std::string& newName);
  core::Error Delete(const std::string& folder, const std::string& rel);
  // One upload chunk of at most kChunk bytes into directory `dir`; the finished file's
  // entry after the final one (its name may differ from `name`), an empty one before.
  core::Result<filesrv::Entry> PutChunk(const std::string& folder, const std::string& dir, const std::string& name,
                                        int64_t offset, bool final, std::span<const uint8_t> data);

  struct Got {
    filesrv::Entry entry;     // the remote file as it was when the download began
    int64_t resumedFrom = 0;  // bytes the local file already held
  };
  // Downloads into `local`: a shorter local file is taken as an earlier partial download
  // and continued, a longer one started over. Fails unless the local file ends up as
  // large as the remote one.
  core::Result<Got> Get(const std::string& folder, const std::string& rel, const std::string& local,
                        const Progress& progress = {});
  // Uploads the local file into directory `dir` under its own name.
  core::Result<filesrv::Entry> Put(const std::string& folder, const std::string& dir, const std::string& local,
                                   const Progress& progress = {});

  // Set once a transport error or a reply out of protocol ended the conversation; every
  // later call fails with it.
  const core::Error& broken() const { return broken_; }

 private:
  // Sends the request (and `payload` as the next message when not empty) and reads the
  // reply.
  core::Result<core::Json> Call(const core::Json& request, std::span<const uint8_t> payload = {});
  // The binary message of `n` bytes that follows a "read" or "thumb" reply.
  core::Result<core::Bytes> Payload(int64_t n);
  core::Result<std::vector<filesrv::Entry>> Entries(const core::Json& request);
  core::Error Break(core::Error err);

  fileproto::Transport& t_;
  core::Error broken_;
};

}  // namespace qmh::phone
