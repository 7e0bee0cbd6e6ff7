// This computer's device keys: an Ed25519 signing key and an X25519 key-agreement key,
// and the 64 bytes in which they are kept sealed.
#pragma once

#include "core/base64.h"
#include "core/secret.h"

namespace qmh::agent {

struct DeviceKeys {
  core::SecretBytes sign;  // Ed25519 secret key: 32-byte seed, then the public key
  core::SecretBytes dh;    // X25519 private key, 32 bytes
  core::Bytes dhPub;       // X25519 public key, 32 bytes
};

// Fresh keys from the system's random source (the process aborts if it fails).
DeviceKeys newDeviceKeys();

// What the state keeps sealed: the Ed25519 seed followed by the X25519 private key.
core::SecretBytes keysAtRest(const DeviceKeys& k);

}  // namespace qmh::agent
