// `qmh-dev serve` and `qmh-dev thumb`: the file request protocol and the thumbnailer
// driven from the command line, so scripts can exercise them without a phone.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/error.h"
#include "fileproto/transport.h"

namespace qmh::devtools {

// Messages as frames on file descriptors: a 4-byte big-endian length, then the message
// (at most 1 MiB), unencrypted. The end of input at a frame boundary is kStreamClosed.
class FdFrameTransport final : public fileproto::Transport {
 public:
  FdFrameTransport(int in, int out) : in_(in), out_(out) {}
  core::Error Send(std::span<const uint8_t> msg) override;
  core::Result<core::Bytes> Recv() override;
  core::Error Close() override { return {}; }
  std::size_t MaxMessageSize() const override;

 private:
  int in_, out_;
};

// Serves the folders (IDs "1", "2", … in order, every permission on) on the descriptors
// until the input ends (0) or the protocol is broken (1, with the reason on `err`).
// Changes are reported on `err` as "changed ID REL…" and "trashed ID REL PATH".
int RunServe(const std::vector<std::string>& dirs, int in, int out, std::FILE* err);

// The thumbnail of a file as JPEG bytes; failures carry the protocol's codes as their
// text ("too_big", "no_thumb") or the reason the file could not be opened.
core::Result<core::Bytes> ThumbOfFile(const std::string& path, int side);

}  // namespace qmh::devtools
