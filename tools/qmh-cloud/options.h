// The command line of qmh-cloud.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "devices.h"

namespace qmh::clouddev {

inline constexpr const char* kDefaultListen = "127.0.0.1:8440";

struct Options {
  std::string listen = kDefaultListen;
  bool publicListen = false;
  std::string tlsCert;
  std::string tlsKey;
  bool testAPI = false;
  std::string turnURL;
  std::string turnSecret;
  std::chrono::nanoseconds tokenTTL = kDefaultTokenTTL;
  std::string stateFile;  // empty: everything in memory only
};

struct ParseOutcome {
  enum Kind { kRun, kHelp, kBad } kind = kRun;
  Options opt;
  std::string message;  // for kBad
};

// Parses the arguments after the program name; a value that cannot be used (a bad
// address, an option given without its partner, a stray argument) is kBad too.
ParseOutcome ParseOptions(const std::vector<std::string>& args);

std::string UsageText();

struct ListenAddr {
  std::string host;  // numeric, IPv6 without brackets
  uint16_t port = 0;
  bool loopback = false;
};

// "IPv4:PORT", "[IPv6]:PORT", "localhost:PORT" (127.0.0.1) or ":PORT" (every address).
core::Result<ListenAddr> ParseListen(std::string_view addr);

}  // namespace qmh::clouddev
