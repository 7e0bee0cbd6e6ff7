// A computer's file side in memory for tests of the file client and the commands: the
// real request loop and file server over temporary folders, each connection an
// in-memory pipe served on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fileproto/serve.h"
#include "fileproto/transport.h"
#include "filesrv/server.h"
#include "filesrv/testing.h"

namespace qmh::phone::testing {

inline constexpr const char* kHomeID = "0b9e4c7e-8d53-4c1f-9a34-6e1f2d3c4b5a";    // "Dom"
inline constexpr const char* kPhotosID = "5d0c1a2b-3e4f-4a5b-8c6d-7e8f9a0b1c2d";  // "Zdjęcia", read-only
inline constexpr const char* kMusicID = "1";                                      // "Muzyka"

class MemoryComputer {
 public:
  // `maxMessage`: the largest message either way (the secure channel's by default).
  explicit MemoryComputer(std::size_t maxMessage = 0);
  ~MemoryComputer();
  MemoryComputer(const MemoryComputer&) = delete;
  MemoryComputer& operator=(const MemoryComputer&) = delete;

  // The phone's end of a new connection.
  std::unique_ptr<fileproto::Transport> Connect();

  void SetPerms(fileproto::Perms p);
  // What the index hooks were asked, one line per call ("search QUERY", "cat CAT OFF LIMIT").
  std::vector<std::string> Asked();

  filesrv::testing::Tree home, photos, music;
  filesrv::Server server;

 private:
  std::size_t max_;
  fileproto::Catalog catalog_;
  std::mutex mu_;
  fileproto::Perms perms_{true, true, true};
  std::vector<std::string> asked_;
  std::vector<std::shared_ptr<fileproto::Transport>> ends_;
  std::vector<std::thread> serving_;
};

}  // namespace qmh::phone::testing
