/*
 * Reads the last bytes of a file with one stat and one positioned read, and gives the agent the
 * tail of its own log in the data directory.
 */
#include "agent/logtail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/agent.h"

namespace qmh::agent {

std::string readTail(const std::string& file, std::size_t n) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    off_t from = 0;
    // For an 18-byte file and n = 12 the read starts at offset 6.
    if (st.st_size > static_cast<off_t>(n)) from = st.st_size - static_cast<off_t>(n);
    out.resize(n);
    ssize_t got = ::pread(fd, out.data(), n, from);
    // A failed read (-1) or nothing read gives an empty string.
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  ::close(fd);
  return out;
}

std::string Agent::LogTail(std::size_t n) { return readTail(opt_.DataDir + "/logs/agent.log", n); }

}  // namespace qmh::agent
