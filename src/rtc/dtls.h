// DTLS 1.2 over datagrams we carry ourselves (ICE delivers them, ICE sends them): OpenSSL
// with memory buffers on both sides. The peer's certificate is self-signed and trusted only
// when its fingerprint matches one the peer signalled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/error.h"
#include "rtc/cert.h"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;
using BIO = struct bio_st;
using X509_STORE_CTX = struct x509_store_ctx_st;

namespace qmh::rtc {

int VerifyPeer(int preverified, X509_STORE_CTX* store);

enum class DtlsRole { kClient, kServer };

struct RemoteFingerprint {
  std::string algorithm;  // "sha-256", …
  std::string value;      // upper-case hex pairs joined by ':'
};

class Dtls {
 public:
  // Sends one datagram towards the peer; called with no lock of this object held.
  using SendFn = std::function<void(std::span<const uint8_t>)>;

  // Datagrams this endpoint writes stay within `mtu` bytes where the protocol allows.
  static core::Result<std::unique_ptr<Dtls>> New(const Certificate& cert, DtlsRole role,
                                                 std::vector<RemoteFingerprint> remote, SendFn send,
                                                 std::size_t mtu = 1200);
  ~Dtls();
  Dtls(const Dtls&) = delete;
  Dtls& operator=(const Dtls&) = delete;

  // The client sends its first flight; the server waits.
  core::Error Start();

  struct Input {
    bool connected = false;      // the handshake finished with this datagram
    bool closed = false;         // the peer sent close_notify
    std::vector<core::Bytes> data;  // decrypted application records, in order
  };
  // One datagram from the peer. A fatal error (bad fingerprint, alert, broken record
  // stream) is returned; the endpoint is then unusable.
  core::Result<Input> Receive(std::span<const uint8_t> datagram);

  // Encrypts `data` as one record and sends it. Only once connected.
  core::Error Send(std::span<const uint8_t> data);

  bool connected() const;
  // Retransmits a lost handshake flight when its timer has run out; harmless otherwise.
  core::Error HandleTimeout();
  // Sends close_notify once; later sends fail.
  void Close();

  // Whether a datagram is DTLS by its first byte (RFC 7983), as opposed to STUN and others.
  static bool IsDtls(std::span<const uint8_t> datagram);

 private:
  Dtls() = default;
  // Moves what OpenSSL wrote into datagrams of at most mtu_ bytes, never splitting a record.
  std::vector<core::Bytes> takeOutputLocked();
  void sendAll(const std::vector<core::Bytes>& datagrams);
  core::Error handshakeLocked(Input& in);
  friend int VerifyPeer(int, X509_STORE_CTX*);

  mutable std::mutex mu_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;  // owned by ssl_
  DtlsRole role_ = DtlsRole::kClient;
  std::vector<RemoteFingerprint> remote_;
  SendFn send_;
  std::size_t mtu_ = 1200;
  bool connected_ = false;
  bool failed_ = false;
  bool closed_ = false;
  bool fingerprintOk_ = false;
  bool fingerprintBad_ = false;  // the peer's certificate matched none of its fingerprints
};

}  // namespace qmh::rtc
