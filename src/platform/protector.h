// Sealing of secrets at rest, bound to this machine and account.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/error.h"

namespace qmh::platform {

using core::Bytes;

// Seals and unseals byte strings.
class Protector {
 public:
  virtual ~Protector() = default;
  virtual core::Result<Bytes> Protect(const Bytes& data) = 0;
  virtual core::Result<Bytes> Unprotect(const Bytes& sealed) = 0;
};

// XChaCha20-Poly1305 under a key derived with HKDF-SHA256 from a 32-byte random key
// file (made on the first Protect), salted with /etc/machine-id, with info
// "qmh-protector-v1" + uid + entropy. Sealed data from another machine, another account
// or another key file does not unseal.
class KeyFileProtector final : public Protector {
 public:
  struct Options {
    std::string keyFile;      // default: ConfigHome()/quillmere-home/protector.key
    std::string machineIdFile = "/etc/machine-id";
    Bytes entropy;            // the application's fixed entropy
  };
  explicit KeyFileProtector(Options opt);
  core::Result<Bytes> Protect(const Bytes& data) override;
  core::Result<Bytes> Unprotect(const Bytes& sealed) override;

  static std::string DefaultKeyFile();

 private:
  Options opt_;
};

}  // namespace qmh::platform
