// An answering WebRTC endpoint that echoes every message back, for interop work with any
// WebRTC stack. Signals travel as JSON lines: the peer's on `in`, ours on `out`.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "core/base64.h"
#include "core/error.h"
#include "securechan/chan.h"

namespace qmh::devtools {

struct RtcEchoOptions {
  std::string bind = "127.0.0.1";       // the one local address ICE uses
  std::string stunServer;               // host:port, or none
  std::optional<securechan::Keys> noise;  // run the responder handshake with this key
  core::Bytes prologue;
  int connectSeconds = 60;
};

// Runs until the channel closes; 0 when a channel opened and ended, 1 otherwise.
int RunRtcEcho(const RtcEchoOptions& opt, std::FILE* in, std::FILE* out, std::FILE* err);

// A Noise key file: 64 hex digits (an X25519 private key), surrounding blanks allowed.
core::Result<securechan::Keys> ReadNoiseKeyFile(const std::string& path);

}  // namespace qmh::devtools
