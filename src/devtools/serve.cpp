/*
 * Drives the file request protocol and the thumbnailer from the command line. FdFrameTransport
 * frames each message on a pair of descriptors behind a 4-byte big-endian length. RunServe
 * resolves the folders, builds a Server, and gives it a Catalog whose callbacks print changes to
 * err, then runs fileproto::Serve on the transport until it ends. ThumbOfFile opens a file,
 * refuses it when it exceeds the thumbnailer's size limit, and maps failures to the protocol's
 * codes.
 */
#include "devtools/serve.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "fileproto/serve.h"
#include "securechan/frame.h"
#include "thumb/thumb.h"

namespace qmh::devtools {
namespace {

// Reads exactly buf.size() bytes; kStreamClosed when the input ends before the first.
core::Error readFull(int fd, std::span<uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::ErrnoError("read", errno);
    // End of input before any byte is a clean close; end of input partway through means a cut-off
    // frame.
    if (n == 0) return got == 0 ? core::kStreamClosed : core::Error::New("input ends inside a frame");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::size_t FdFrameTransport::MaxMessageSize() const { return securechan::kMaxFrameBody; }

core::Error FdFrameTransport::Send(std::span<const uint8_t> msg) {
  if (msg.size() > securechan::kMaxFrameBody) return securechan::kFrameTooLarge;
  const uint32_t n = static_cast<uint32_t>(msg.size());
  // Most significant byte first; for example 70000 = 0x00011170 goes out as 00 01 11 70.
  uint8_t head[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                     static_cast<uint8_t>(n)};
  // The header and body go out in one writev, without copying them together.
  iovec iov[2] = {{head, 4}, {const_cast<uint8_t*>(msg.data()), msg.size()}};
  std::size_t left = 4 + msg.size();
  int first = 0;
  while (left > 0) {
    ssize_t w = ::writev(out_, iov + first, 2 - first);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return core::ErrnoError("write", errno);
    left -= static_cast<std::size_t>(w);
    auto done = static_cast<std::size_t>(w);
    // After a partial write, fully written entries are skipped and the next one is advanced. For
    // example, w=2 leaves head at offset 2 with length 2. With a 100-byte body, w=10 moves to the
    // body at offset 6.
    while (first < 2 && done >= iov[first].iov_len) {
      done -= iov[first].iov_len;
      ++first;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  return {};
}

core::Result<core::Bytes> FdFrameTransport::Recv() {
  uint8_t head[4];
  if (auto err = readFull(in_, head); !err.ok()) return err;
  // Reassembles the big-endian length exactly as Send wrote it.
  const uint32_t n = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  // The length is checked before the body buffer is allocated.
  if (n > securechan::kMaxFrameBody) return securechan::kFrameTooLarge;
  core::Bytes body(n);
  if (auto err = readFull(in_, body); !err.ok()) {
    // Once the header has been read, end of input is a cut-off frame rather than a clean close.
    return err.Is(core::kStreamClosed) ? core::Error::New("input ends inside a frame") : err;
  }
  return body;
}

int RunServe(const std::vector<std::string>& dirs, int in, int out, std::FILE* err) {
  std::vector<filesrv::Folder> folders;
  // Folder IDs count from 1 in the order given. canonical fails on a path that does not exist, and
  // any failure exits with 2 before serving.
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    std::error_code ec;
    auto abs = std::filesystem::canonical(dirs[i], ec);
    if (ec) {
      std::fprintf(err, "qmh-dev serve: %s: %s\n", dirs[i].c_str(), ec.message().c_str());
      return 2;
    }
    // The folder's display name is the last component of the canonical path.
    folders.push_back({std::to_string(i + 1), abs.string(), abs.filename().string(), false});
  }
  auto server = filesrv::Server::New(std::move(folders));
  fileproto::Catalog cat;
  cat.Perms = [] { return fileproto::Perms{true, true, true}; };
  cat.Changed = [err](const std::string& id, const std::vector<std::string>& rels) {
    std::string line = "changed " + id;
    for (const auto& r : rels) line += " " + r;
    std::fprintf(err, "%s\n", line.c_str());
  };
  cat.Trashed = [err](const std::string& id, const std::string& rel, const std::string& path) {
    std::fprintf(err, "trashed %s %s %s\n", id.c_str(), rel.c_str(), path.c_str());
  };
  FdFrameTransport t(in, out);
  auto end = fileproto::Serve(t, server, &cat);
  // End of input at a frame boundary is the normal end of a session, so it returns 0.
  if (end.Is(core::kStreamClosed)) return 0;
  std::fprintf(err, "qmh-dev serve: %s\n", end.text().c_str());
  return 1;
}

core::Result<core::Bytes> ThumbOfFile(const std::string& path, int side) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::ErrnoError(path, errno);
  thumb::FdSource src(fd);
  // The size is checked before MakeThumb runs; the descriptor is closed on both paths.
  auto jpeg = src.Size() > thumb::kMaxFileSize ? core::Result<core::Bytes>(thumb::kTooBig) : thumb::MakeThumb(src, side);
  ::close(fd);
  if (jpeg.ok()) return jpeg;
  // Every failure other than kTooBig is reported as "no_thumb".
  return core::Error::New(jpeg.error().Is(thumb::kTooBig) ? "too_big" : "no_thumb");
}

}  // namespace qmh::devtools
