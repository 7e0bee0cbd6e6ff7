// ICE server lists: what the caller gives a peer connection, and the URLs in them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qmh::rtc {

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=tcp", …
  std::string username;
  std::string credential;  // a password credential
};

// The peer connection's settings; made afresh for every session.
struct Config {
  std::vector<IceServer> iceServers;
  // The local addresses ICE may use; empty means every interface. Tests use 127.0.0.1.
  std::vector<std::string> localAddresses;
  // The largest incoming message, announced to the peer; 0 takes the default.
  std::size_t maxMessageSize = 0;
  // Only relayed candidates are gathered for use, sent to the peer and paired, so the
  // peer never learns this machine's addresses. Needs a TURN server in iceServers.
  bool relayOnly = false;
};

// The server list of a session: the STUN server first (`stun` as "host:port"; none when
// empty), then, when TURN URLs and a user name are given, one entry with all the TURN
// URLs, the user name and the credential.
std::vector<IceServer> ICE(std::string_view stun, const std::vector<std::string>& turnURLs,
                           std::string_view username, std::string_view credential);

// A configuration with the given servers; everything else at its defaults.
Config config(std::vector<IceServer> servers);

enum class IceScheme { kStun, kStuns, kTurn, kTurns };
enum class IceTransport { kUdp, kTcp };

struct IceUrl {
  IceScheme scheme = IceScheme::kStun;
  std::string host;  // without brackets for IPv6 literals
  uint16_t port = 3478;
  IceTransport transport = IceTransport::kUdp;
};

// Parses a "stun:", "stuns:", "turn:" or "turns:" URI (RFC 7064, RFC 7065). Default ports
// are 3478, or 5349 for the secure schemes, which also imply TCP.
core::Result<IceUrl> ParseIceUrl(std::string_view url);

}  // namespace qmh::rtc
