// qmh-dev: tools for developing and measuring the agent.
//   qmh-dev vectors DIR...   checks every known-answer vector file of the folders
//   qmh-dev rtc-echo ...     an answering WebRTC endpoint that echoes messages
//   qmh-dev serve DIR...     the file request protocol on standard input and output
//   qmh-dev thumb FILE [SIDE] the thumbnail of a picture as JPEG on standard output
//   qmh-dev index ...        the file index: scan a folder, search, list, counts
//   qmh-dev fold TEXT        the index's normal form of a text
//   qmh-dev text FILE        the document text the index stores for a file
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <cstdlib>

#include "devtools/rtc_echo.h"
#include "devtools/serve.h"
#include "devtools/vectors.h"
#include "index/pdf/child.h"
#include "index/pdf/helper.h"
#include "index/pdf/limits.h"
#include "index_cmd.h"
#include "platform/settings.h"

namespace {

constexpr const char* kUsage =
    "usage: qmh-dev vectors DIR...\n"
    "       qmh-dev rtc-echo [--bind ADDR] [--noise KEYFILE [--prologue HEX]]\n"
    "  vectors   check every known-answer vector file (*.json) in the folders\n"
    "  rtc-echo  answer one WebRTC offer and echo every data-channel message back;\n"
    "            signals are JSON lines: the peer's on standard input, ours on standard\n"
    "            output. --bind: the one local address for ICE (default 127.0.0.1);\n"
    "            --noise: run the Noise responder with the X25519 private key in KEYFILE\n"
    "            (64 hex digits) and echo decrypted messages back encrypted; --prologue:\n"
    "            the handshake prologue in hex (empty by default). The STUN server is\n"
    "            StunServer= of the settings file (none when unset).\n";

int vectors(const std::vector<std::string>& dirs) {
  int failed = 0, total = 0;
  for (const auto& dir : dirs) {
    for (const auto& r : qmh::devtools::CheckDir(dir)) {
      ++total;
      if (r.failure.empty()) {
        std::printf("ok %s\n", r.name.c_str());
      } else {
        ++failed;
        std::printf("FAIL %s: %s\n", r.name.c_str(), r.failure.c_str());
      }
    }
  }
  std::fprintf(stderr, "%d cases, %d failed\n", total, failed);
  return failed == 0 && total > 0 ? 0 : 1;
}

int rtcEcho(const std::vector<std::string>& args) {
  qmh::devtools::RtcEchoOptions opt;
  std::string keyFile;
  std::string prologueHex;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if ((a == "--bind" || a == "-bind") && hasValue) {
      opt.bind = args[++i];
    } else if ((a == "--noise" || a == "-noise") && hasValue) {
      keyFile = args[++i];
    } else if ((a == "--prologue" || a == "-prologue") && hasValue) {
      prologueHex = args[++i];
    } else if (a == "--help" || a == "-help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "qmh-dev rtc-echo: unknown or incomplete option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (!keyFile.empty()) {
    auto keys = qmh::devtools::ReadNoiseKeyFile(keyFile);
    if (!keys) {
      std::fprintf(stderr, "qmh-dev rtc-echo: %s\n", keys.error().text().c_str());
      return 2;
    }
    opt.noise = std::move(*keys);
  }
  try {
    opt.prologue = qmh::devtools::Hex(prologueHex);
  } catch (const std::invalid_argument&) {
    std::fprintf(stderr, "qmh-dev rtc-echo: --prologue must be hex\n");
    return 2;
  }
  opt.stunServer = qmh::platform::Settings::Load().Get("StunServer").value_or("");
  return qmh::devtools::RunRtcEcho(opt, stdin, stdout, stderr);
}

int thumbOf(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  int side = 0;
  if (args.size() == 2) {
    char* end = nullptr;
    const long v = std::strtol(args[1].c_str(), &end, 10);
    if (args[1].empty() || *end != '\0') {
      std::fprintf(stderr, "qmh-dev thumb: SIDE must be a whole number\n");
      return 2;
    }
    side = static_cast<int>(std::clamp<long>(v, -1, 1 << 20));
  }
  auto jpeg = qmh::devtools::ThumbOfFile(args[0], side);
  if (!jpeg.ok()) {
    std::fprintf(stderr, "%s\n", jpeg.error().text().c_str());
    return 1;
  }
  if (std::fwrite(jpeg->data(), 1, jpeg->size(), stdout) != jpeg->size() || std::fflush(stdout) != 0) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The child that reads one PDF for `qmh-dev text`, exactly as the agent's child does.
  if (argc == 2 && std::string_view(argv[1]) == qmh::index::pdf::kHelperFlag) return qmh::index::pdf::RunPdfHelper();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "vectors") return vectors({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "rtc-echo") return rtcEcho({args.begin() + 1, args.end()});
  if (args.size() >= 2 && args[0] == "serve") {
    return qmh::devtools::RunServe({args.begin() + 1, args.end()}, STDIN_FILENO, STDOUT_FILENO, stderr);
  }
  if (!args.empty() && args[0] == "thumb") return thumbOf({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "index") return qmh::devtools::RunIndexCommand({args.begin() + 1, args.end()}, stdout, stderr);
  if (!args.empty() && args[0] == "text") {
    auto self = qmh::index::pdf::SelfExecutable();
    return qmh::devtools::RunTextCommand({args.begin() + 1, args.end()}, self.ok() ? *self : "", stdout, stderr);
  }
  if (!args.empty() && args[0] == "fold") return qmh::devtools::RunFoldCommand({args.begin() + 1, args.end()}, stdout, stderr);
  std::fputs(kUsage, stderr);
  std::fputs(qmh::devtools::kIndexUsage, stderr);
  return 2;
}
