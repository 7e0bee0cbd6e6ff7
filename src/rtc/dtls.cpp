/*
 * Runs a DTLS 1.2 endpoint on OpenSSL with memory buffers: an incoming datagram is written into
 * the read buffer, the handshake or SSL_read consumes it, and whatever OpenSSL wrote is cut into
 * datagrams for the send callback. Each public method does its OpenSSL work under mu_ and calls
 * the callback only after releasing the lock. VerifyPeer accepts the self-signed peer certificate
 * only when its leaf matches a signalled fingerprint, and handshakeLocked refuses a finished
 * handshake in which no match was recorded. The flags connected_, failed_ and closed_ decide which
 * calls still act.
 */
#include "rtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "rtc/ossl_error.h"

namespace qmh::rtc {
namespace {

// A DTLS record header: type, version (2), epoch (2), sequence (6), length (2).
constexpr std::size_t kRecordHeader = 13;
// Largest plaintext record OpenSSL reads back.
constexpr std::size_t kMaxRecord = 16384 + 2048;

// Handshake retransmission: start at 100 ms (OpenSSL waits a whole second), then double.
unsigned int RetransmitTimer(SSL* /*ssl*/, unsigned int previousUs) {
  // From 100,000 µs the wait doubles: 200 ms, 400 ms, 800 ms, 1.6 s, 3.2 s, then stays at the
  // 4-second cap.
  if (previousUs == 0) return 100000;
  return std::min(previousUs * 2, 4000000u);
}

int ExDataIndex() {
  // Allocated once, on first use; New stores the Dtls pointer under this index so VerifyPeer can
  // find its object from the session.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

// Accepts any certificate chain whose leaf matches a signalled fingerprint; the peers'
// certificates are self-signed, so the usual chain checks cannot apply.
int VerifyPeer(int /*preverified*/, X509_STORE_CTX* store) {
  // Only the leaf at depth 0 is compared; certificates above it pass, since the fingerprint alone
  // decides.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<Dtls*>(SSL_get_ex_data(ssl, ExDataIndex()));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (self == nullptr || cert == nullptr) return 0;
  for (const RemoteFingerprint& fp : self->remote_) {
    auto got = CertificateFingerprint(cert, fp.algorithm);
    // One matching fingerprint is enough; an algorithm CertificateFingerprint cannot compute gives
    // an error and is skipped.
    if (got && *got == fp.value) {
      self->fingerprintOk_ = true;
      return 1;
    }
  }
  // Recorded so handshakeLocked reports a fingerprint mismatch instead of OpenSSL's generic
  // failure.
  self->fingerprintBad_ = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

bool Dtls::IsDtls(std::span<const uint8_t> datagram) {
  return !datagram.empty() && datagram[0] >= 20 && datagram[0] <= 63;
}

core::Result<std::unique_ptr<Dtls>> Dtls::New(const Certificate& cert, DtlsRole role,
                                              std::vector<RemoteFingerprint> remote, SendFn send,
                                              std::size_t mtu) {
  // With no fingerprint no certificate could ever pass VerifyPeer, so the endpoint is refused up
  // front.
  if (remote.empty()) return core::Error::New("dtls: the peer signalled no certificate fingerprint");
  std::unique_ptr<Dtls> d(new Dtls());
  d->role_ = role;
  d->remote_ = std::move(remote);
  d->send_ = std::move(send);
  d->mtu_ = mtu;

  d->ctx_ = SSL_CTX_new(DTLS_method());
  if (d->ctx_ == nullptr) return OpensslError("dtls: context");
  SSL_CTX* ctx = d->ctx_;
  bool ok = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx, cert.cert()) == 1 && SSL_CTX_use_PrivateKey(ctx, cert.key()) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1 &&
            SSL_CTX_set_cipher_list(ctx,
                                    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                                    "ECDHE-ECDSA-AES256-GCM-SHA384") == 1 &&
            SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") == 1;
  if (!ok) return OpensslError("dtls: context setup");
  // FAIL_IF_NO_PEER_CERT makes a server abort when the client sends no certificate, so the check
  // runs on both sides.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyPeer);
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  SSL_CTX_set_read_ahead(ctx, 1);

  d->ssl_ = SSL_new(ctx);
  if (d->ssl_ == nullptr) return OpensslError("dtls: session");
  SSL_set_ex_data(d->ssl_, ExDataIndex(), d.get());
  d->rbio_ = BIO_new(BIO_s_mem());
  d->wbio_ = BIO_new(BIO_s_mem());
  // The buffers are not yet owned by the session, so they are freed here; the session itself is
  // freed by the destructor.
  if (d->rbio_ == nullptr || d->wbio_ == nullptr) {
    BIO_free(d->rbio_);
    BIO_free(d->wbio_);
    d->rbio_ = d->wbio_ = nullptr;
    return OpensslError("dtls: buffers");
  }
  // With -1 an empty buffer reads as "retry" rather than end of file, so the handshake and
  // SSL_read report WANT_READ while waiting for the next datagram.
  BIO_set_mem_eof_return(d->rbio_, -1);
  BIO_set_mem_eof_return(d->wbio_, -1);
  SSL_set_bio(d->ssl_, d->rbio_, d->wbio_);
  // Room for the ICE and UDP headers below the link MTU.
  DTLS_set_link_mtu(d->ssl_, static_cast<long>(mtu));
  DTLS_set_timer_cb(d->ssl_, RetransmitTimer);
  if (role == DtlsRole::kClient) {
    SSL_set_connect_state(d->ssl_);
  } else {
    SSL_set_accept_state(d->ssl_);
  }
  return d;
}

Dtls::~Dtls() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

std::vector<core::Bytes> Dtls::takeOutputLocked() {
  std::vector<core::Bytes> out;
  char* data = nullptr;
  const long len = BIO_get_mem_data(wbio_, &data);
  if (len <= 0) return out;
  auto* p = reinterpret_cast<const uint8_t*>(data);
  std::size_t pos = 0;
  const auto total = static_cast<std::size_t>(len);
  while (pos < total) {
    std::size_t recLen = total - pos;
    // Bytes 11 and 12 hold the record's body length: a 100-byte body gives a 113-byte record. A
    // tail shorter than a header is taken whole, and min stops a bad length from reaching past the
    // buffer.
    if (total - pos >= kRecordHeader) {
      recLen = std::min(total - pos, kRecordHeader + ((std::size_t{p[pos + 11]} << 8) | p[pos + 12]));
    }
    // Records fill the current datagram until the next would pass mtu_: with 1200, records of 113
    // and 1100 bytes go in two datagrams. A record larger than mtu_ gets a datagram of its own.
    if (out.empty() || out.back().size() + recLen > mtu_) out.emplace_back();
    out.back().insert(out.back().end(), p + pos, p + pos + recLen);
    pos += recLen;
  }
  (void)BIO_reset(wbio_);
  return out;
}

void Dtls::sendAll(const std::vector<core::Bytes>& datagrams) {
  for (const core::Bytes& d : datagrams) send_(d);
}

core::Error Dtls::Start() {
  std::vector<core::Bytes> out;
  {
    std::lock_guard lk(mu_);
    if (role_ != DtlsRole::kClient) return {};
    Input ignored;
    if (auto err = handshakeLocked(ignored)) return err;
    out = takeOutputLocked();
  }
  sendAll(out);
  return {};
}

core::Error Dtls::handshakeLocked(Input& in) {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    // A handshake can complete without VerifyPeer having matched a leaf; that is treated as
    // failure.
    if (!fingerprintOk_) {
      failed_ = true;
      return core::Error::New("dtls: the peer's certificate was not checked");
    }
    connected_ = true;
    in.connected = true;
    return {};
  }
  const int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return {};
  failed_ = true;
  if (fingerprintBad_) {
    ERR_clear_error();
    return core::Error::New("dtls: the peer's certificate does not match its fingerprint");
  }
  return OpensslError("dtls: handshake");
}

core::Result<Dtls::Input> Dtls::Receive(std::span<const uint8_t> datagram) {
  Input in;
  std::vector<core::Bytes> out;
  core::Error err;
  {
    std::lock_guard lk(mu_);
    if (failed_) return core::Error::New("dtls: connection failed earlier");
    if (closed_) return in;
    if (BIO_write(rbio_, datagram.data(), static_cast<int>(datagram.size())) <= 0) {
      return OpensslError("dtls: input");
    }
    // The handshake and the reads share one call, so records arriving with the final flight come
    // back together with connected set.
    if (!connected_) err = handshakeLocked(in);
    while (!err && connected_) {
      uint8_t buf[kMaxRecord];
      ERR_clear_error();
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        in.data.emplace_back(buf, buf + n);
        continue;
      }
      const int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
      if (e == SSL_ERROR_ZERO_RETURN) {
        in.closed = true;
        closed_ = true;
        break;
      }
      failed_ = true;
      err = OpensslError("dtls: read");
    }
    // Whatever happened, OpenSSL may have queued replies (the next flight, an alert).
    out = takeOutputLocked();
  }
  // Sent after the lock is released, since mu_ is not recursive and a callback reaching back into
  // this object would otherwise deadlock.
  sendAll(out);
  if (err) return err;
  return in;
}

core::Error Dtls::Send(std::span<const uint8_t> data) {
  std::vector<core::Bytes> out;
  {
    std::lock_guard lk(mu_);
    if (failed_) return core::Error::New("dtls: connection failed earlier");
    if (closed_) return core::Error::New("dtls: connection closed");
    if (!connected_) return core::Error::New("dtls: not connected yet");
    ERR_clear_error();
    const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (n <= 0) {
      failed_ = true;
      return OpensslError("dtls: write");
    }
    out = takeOutputLocked();
  }
  sendAll(out);
  return {};
}

bool Dtls::connected() const {
  std::lock_guard lk(mu_);
  return connected_;
}

core::Error Dtls::HandleTimeout() {
  std::vector<core::Bytes> out;
  {
    std::lock_guard lk(mu_);
    if (connected_ || failed_ || closed_) return {};
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      failed_ = true;
      return OpensslError("dtls: handshake timed out");
    }
    out = takeOutputLocked();
  }
  sendAll(out);
  return {};
}

void Dtls::Close() {
  std::vector<core::Bytes> out;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // close_notify goes out only over a healthy, established session; closed_ is set either way,
    // so Send refuses afterwards.
    if (connected_ && !failed_) {
      (void)SSL_shutdown(ssl_);
      out = takeOutputLocked();
    }
  }
  sendAll(out);
}

}  // namespace qmh::rtc
