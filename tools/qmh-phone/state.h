// What the phone simulator remembers between runs: the service, the account, its own
// device identity and the computers it is paired with. One JSON file, written whole.
#pragma once

#include <string>
#include <vector>

#include "core/base64.h"
#include "core/error.h"
#include "core/json.h"
#include "core/secret.h"
#include "core/time.h"
#include "core/uuid.h"
#include "platform/protector.h"

namespace qmh::phone {

// Load's answer when there is no state file yet.
extern const core::Error kNoState;

// The entropy bound into the sealing key, so the agent's sealed data and ours never
// unseal each other.
inline constexpr char kSealEntropy[] = "qmh-phone-seal-v1";

// One paired computer, with the keys the service holds for it (checked when pairing).
struct Pairing {
  core::UUID computerID;
  core::UUID linkID;
  std::string computerName;
  core::Bytes computerSignPub;  // Ed25519, 32 bytes
  core::Bytes computerDHPub;    // X25519, 32 bytes
  core::Time pairedAt;
};

struct State {
  std::string server;
  std::string email;
  core::UUID deviceID;
  std::string name;
  core::SecretBytes signPriv;  // Ed25519 seed followed by the public key, 64 bytes
  core::SecretBytes dhPriv;    // X25519, 32 bytes
  std::vector<Pairing> pairings;

  core::Bytes SignPub() const;  // empty when signPriv is not 64 bytes
  core::Bytes DHPub() const;    // empty when dhPriv is not 32 bytes
  // Adds the pairing, replacing an earlier one with the same computer (the service keeps
  // one link per phone and computer).
  void AddPairing(Pairing p);
};

// The private keys are sealed with `seal`; everything else is plain.
core::Result<core::Json> EncodeState(const State& s, platform::Protector& seal);
core::Result<State> DecodeState(std::string_view text, platform::Protector& seal);

// kNoState when the file does not exist.
core::Result<State> Load(const std::string& path, platform::Protector& seal);
// Mode 0600, its folder made 0700 when missing; written to a temporary file, flushed and
// renamed over the old one, so a crash leaves the old or the new state.
core::Error Save(const std::string& path, const State& s, platform::Protector& seal);

// $XDG_STATE_HOME/quillmere-home/phone.json, else ~/.local/state/quillmere-home/phone.json;
// empty when the account has no home.
std::string DefaultStatePath();

// The protector the program seals with: the account's key file (as the agent's) and
// kSealEntropy. An empty `keyFile` means the default one.
platform::KeyFileProtector NewProtector(const std::string& keyFile = "");

}  // namespace qmh::phone
