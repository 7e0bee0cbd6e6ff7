/*
 * Seals byte strings with XChaCha20-Poly1305 under a key derived by HKDF from a 32-byte random key
 * file, the machine id and the effective uid plus application entropy. Protect reads the machine
 * id, loads the key file (creating it if missing), derives the key and writes a version byte, a
 * random nonce, then ciphertext with tag. Unprotect checks length and version and repeats the
 * derivation without ever creating a key file. Key material sits in Secret buffers that are zeroed
 * on scope exit, and raw descriptors are closed by FdCloser.
 */
#include "platform/protector.h"

#include "platform/fs.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include "platform/paths.h"

namespace qmh::platform {
namespace {

using core::Error;
using core::Result;

// Written as the first sealed byte and also passed as associated data, so altering it makes
// unsealing fail.
constexpr uint8_t kVersion = 0x01;
constexpr std::size_t kKeyFileSize = 32;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::string_view kInfoLabel = "qmh-protector-v1";

// One Secret type holds both the file key and the derived AEAD key, so the two sizes must match.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeyFileSize);

// 32 secret bytes that are wiped when they go out of scope.
struct Secret {
  std::array<uint8_t, kKeyFileSize> b{};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { sodium_memzero(b.data(), b.size()); }
};

// Closes a raw descriptor on scope exit.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// sodium_init returns 1 when already initialized, so only a negative result is an error; it is
// called before every seal and unseal.
Error InitSodium() {
  if (sodium_init() < 0) return Error::New("nie udało się zainicjować libsodium");
  return {};
}



// Reads the key file into `out`. `missing` tells a file that does not exist apart from
// other failures, so only the sealing side creates one.
Error ReadKeyFile(const std::string& path, Secret& out, bool& missing) {
  missing = false;
  // O_NOFOLLOW makes open fail if the key path itself is a symlink.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    // Only ENOENT counts as missing; permission and other errors are returned, and LoadKey does
    // not create a file for them.
    missing = errno == ENOENT;
    return core::ErrnoError(fmt::format("brak pliku klucza {}", path), errno);
  }
  FdCloser closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return core::ErrnoError(fmt::format("fstat {}", path), errno);
  // Directories, FIFOs and devices are rejected before any read.
  if (!S_ISREG(st.st_mode)) return Error::New(fmt::format("plik klucza {} nie jest zwykłym plikiem", path));

  // One byte more than a key, so that a longer file is noticed.
  std::array<uint8_t, kKeyFileSize + 1> buf{};
  std::size_t got = 0;
  // Reads up to 33 bytes: a 32-byte file ends with got 32, a longer one reaches 33 and a shorter
  // one stops at EOF below 32, so only exactly 32 passes.
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      sodium_memzero(buf.data(), buf.size());
      return core::ErrnoError(fmt::format("odczyt {}", path), err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // out is filled even when the length check below fails; callers must go by the returned error.
  std::copy_n(buf.begin(), kKeyFileSize, out.b.begin());
  sodium_memzero(buf.data(), buf.size());
  if (got != kKeyFileSize) {
    return Error::New(fmt::format("plik klucza {} ma złą długość (oczekiwano {} bajtów)", path, kKeyFileSize));
  }
  return {};
}

// Loops over short writes and EINTR until all n bytes are written.
Error WriteFull(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return core::ErrnoError("write", errno);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Makes a new key file unless one exists. The key is written to a private temporary
// file and published with link(), which, unlike rename(), never replaces a key another
// process published meanwhile: the loser simply uses the winner's file.
Error CreateKeyFile(const std::string& path) {
  const std::string dir = ParentDir(path);
  if (Error e = MakeDirs(dir, 0700)) return e;

  // mkostemp rewrites the XXXXXX in tmp in place; a name in the same directory keeps link() on one
  // filesystem.
  std::string tmp = dir + "/.protector.key.XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return core::ErrnoError(fmt::format("mkstemp w {}", dir), errno);
  // The temporary name goes in every case; after link() the key lives on under `path`.
  struct Cleanup {
    const std::string& tmp;
    // Declared before closer, so closer is destroyed first and the descriptor closes before the
    // temporary name is unlinked.
    ~Cleanup() { ::unlink(tmp.c_str()); }
  } cleanup{tmp};
  FdCloser closer{fd};

  // Sets owner-only access before any key byte is written.
  if (::fchmod(fd, 0600) != 0) return core::ErrnoError("fchmod", errno);
  Secret key;
  randombytes_buf(key.b.data(), key.b.size());
  if (Error e = WriteFull(fd, key.b.data(), key.b.size())) return e;
  // Data reaches disk before the name is published, so a crash cannot leave the key path pointing
  // at an empty file.
  if (::fsync(fd) != 0) return core::ErrnoError("fsync", errno);

  if (::link(tmp.c_str(), path.c_str()) != 0) {
    // Success here makes LoadKey re-read the path, which then yields the other process's key.
    if (errno == EEXIST) return {};  // someone else won: their key stands
    return core::ErrnoError(fmt::format("utworzenie pliku klucza {}", path), errno);
  }
  // Make the new name durable, so a crash cannot lose the key after data was sealed.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Creates only when the read failed because the file was missing and create is set; after
// creating, it reads again, so the key used is always the one on disk.
Error LoadKey(const std::string& path, bool create, Secret& out) {
  if (path.empty()) return Error::New("brak ścieżki pliku klucza");
  bool missing = false;
  Error e = ReadKeyFile(path, out, missing);
  if (!e || !missing || !create) return e;
  if (Error c = CreateKeyFile(path)) return c;
  return ReadKeyFile(path, out, missing);
}

// Reads the whole file up to a 4096-byte limit and trims surrounding whitespace: "abc\n" gives
// "abc", and a file of only whitespace is an error.
Result<std::string> ReadMachineId(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return core::ErrnoError(fmt::format("brak identyfikatora maszyny {}", path), errno);
  FdCloser closer{fd};
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::ErrnoError(fmt::format("odczyt {}", path), errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 4096) return Error::New(fmt::format("{}: za długi identyfikator maszyny", path));
  }
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return Error::New(fmt::format("{}: pusty identyfikator maszyny", path));
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// HKDF-SHA256(ikm = key file, salt = machine id, info = label || uid || entropy).
Error DeriveKey(const Secret& ikm, const std::string& machineId, const Bytes& entropy, Secret& out) {
  // For euid 1000 the info is the label, then "1000" in decimal, then the raw entropy bytes.
  std::string info(kInfoLabel);
  info += std::to_string(::geteuid());
  info.append(entropy.begin(), entropy.end());

  // The context keeps its own reference to the algorithm, so the fetched handle can be freed at
  // once.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return Error::New("HKDF niedostępne");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return Error::New("HKDF niedostępne");

  // A writable array because the parameter constructor takes char*; a length of 0 lets OpenSSL
  // measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.b.data()),
                                        ikm.b.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(machineId.data()),
                                        machineId.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // Derives exactly 32 bytes, the size of out.
  const int ok = EVP_KDF_derive(ctx, out.b.data(), out.b.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return Error::New("wyprowadzenie klucza HKDF nie powiodło się");
  return {};
}

}  // namespace

KeyFileProtector::KeyFileProtector(Options opt) : opt_(std::move(opt)) {
  // If ConfigHome is empty the path stays empty, and LoadKey then fails with its missing-path
  // error.
  if (opt_.keyFile.empty()) opt_.keyFile = DefaultKeyFile();
}

std::string KeyFileProtector::DefaultKeyFile() {
  const std::string base = ConfigHome();
  if (base.empty()) return {};
  return base + "/quillmere-home/protector.key";
}

Result<Bytes> KeyFileProtector::Protect(const Bytes& data) {
  if (Error e = InitSodium()) return e;
  // The machine id is checked before a key file is made, so a failing seal leaves nothing behind.
  auto machineId = ReadMachineId(opt_.machineIdFile);
  if (!machineId) return machineId.error();
  Secret fileKey;
  if (Error e = LoadKey(opt_.keyFile, /*create=*/true, fileKey)) return e;
  Secret key;
  if (Error e = DeriveKey(fileKey, *machineId, opt_.entropy, key)) return e;

  // Layout is version byte, nonce, then ciphertext followed by the tag; ciphertext length equals
  // the plaintext length.
  Bytes out(1 + kNonceSize + data.size() + kTagSize);
  out[0] = kVersion;
  uint8_t* nonce = out.data() + 1;
  randombytes_buf(nonce, kNonceSize);
  unsigned long long clen = 0;
  // The associated data is the one version byte already stored at out[0].
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 1 + kNonceSize, &clen, data.data(),
                                             data.size(), out.data(), 1, nullptr, nonce,
                                             key.b.data());
  // Trims the buffer to the length the library reports.
  out.resize(1 + kNonceSize + clen);
  return out;
}

Result<Bytes> KeyFileProtector::Unprotect(const Bytes& sealed) {
  if (Error e = InitSodium()) return e;
  // The shortest valid input is header plus tag, which seals an empty plaintext.
  if (sealed.size() < 1 + kNonceSize + kTagSize) return Error::New("zapieczętowane dane są za krótkie");
  if (sealed[0] != kVersion) {
    return Error::New(fmt::format("nieznana wersja zapieczętowanych danych: {}", sealed[0]));
  }
  auto machineId = ReadMachineId(opt_.machineIdFile);
  if (!machineId) return machineId.error();
  Secret fileKey;
  // create is false, so a missing key file is an error rather than a fresh key that could not
  // unseal anything.
  if (Error e = LoadKey(opt_.keyFile, /*create=*/false, fileKey)) return e;
  Secret key;
  if (Error e = DeriveKey(fileKey, *machineId, opt_.entropy, key)) return e;

  const uint8_t* nonce = sealed.data() + 1;
  const uint8_t* cipher = nonce + kNonceSize;
  // clen counts the tag, so the plaintext buffer is clen minus the tag size, which the length
  // check keeps non-negative.
  const std::size_t clen = sealed.size() - 1 - kNonceSize;
  Bytes out(clen - kTagSize);
  unsigned long long plen = 0;
  // The tag covers the ciphertext and the version byte; a different key file, machine id, uid or
  // entropy fails here and no plaintext is returned.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &plen, nullptr, cipher, clen,
                                                 sealed.data(), 1, nonce, key.b.data()) != 0) {
    return Error::New("odpieczętowanie nie powiodło się");
  }
  out.resize(plen);
  return out;
}

}  // namespace qmh::platform
