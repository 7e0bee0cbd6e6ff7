/*
 * Serves one "read" by opening the file, seeking to the offset and reading up to one chunk plus a
 * byte. It then sends a response announcing N and Eof, followed by the raw bytes as a second
 * message.
 */
#include "fileproto/ops.h"

namespace qmh::fileproto {

std::size_t readChunkSize(int64_t len) {
  // A len of 0 or -1 gives kMaxChunk, and a len of 10 gives 10.
  return static_cast<std::size_t>(len >= 1 && len <= kMaxChunk ? len : kMaxChunk);
}

core::Error serveRead(Transport& t, const filesrv::Server& server, const Request& req, core::Bytes& scratch) {
  auto opened = server.Open(req.Folder, req.Rel);
  if (!opened.ok()) return Send(t, Failure(ErrCode(opened.error())));
  filesrv::File& f = opened->file;
  if (req.Offset > 0) {
    if (auto err = f.Seek(req.Offset); !err.ok()) return Send(t, Failure("not_found"));
  }
  // One byte beyond the chunk tells whether the file ends exactly where the chunk does.
  const std::size_t chunk = readChunkSize(req.Len);
  scratch.resize(chunk + 1);
  std::size_t got = 0;
  bool atEnd = false;
  while (got < scratch.size()) {
    auto n = f.Read({scratch.data() + got, scratch.size() - got});
    if (!n.ok()) return Send(t, Failure("io"));
    if (*n == 0) {
      atEnd = true;
      break;
    }
    got += *n;
  }
  f.Close();

  Response r;
  r.OK = true;
  r.Eof = atEnd;
  // When the extra byte arrived, got exceeds chunk and Eof stays false; that byte is never sent.
  r.N = static_cast<int64_t>(std::min(got, chunk));
  if (auto err = Send(t, r); !err.ok()) return err;
  if (r.N == 0) return {};
  return t.Send({scratch.data(), static_cast<std::size_t>(r.N)});
}

}  // namespace qmh::fileproto
