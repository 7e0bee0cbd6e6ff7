/*
 * Exercises KeyFileProtector, which seals bytes with a key built from a 32-byte key file, the
 * machine id, the effective uid and caller entropy. Each ProtectorTest gets a fresh temporary
 * folder with a machine-id file written in SetUp. Make builds protectors over the same paths, so
 * one instance can open what another sealed. The tests check the sealed layout (version byte,
 * 24-byte nonce, ciphertext, 16-byte tag), how the key file and its folders are created, refusal
 * of wrong, malformed or tampered input, and a concurrent first seal that must end up with one
 * key.
 */
#include "platform/protector.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>
#include <gtest/gtest.h>

#include "platform/test_util.h"

namespace qmh::platform {
namespace {

namespace fs = std::filesystem;

// Copies the characters of s byte for byte; used for plaintexts and entropy.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

void WriteFile(const std::string& path, std::string_view content) {
  // Writes the content as given, with no newline added, and truncates any file already there.
  std::ofstream(path, std::ios::binary) << content;
}

class ProtectorTest : public ::testing::Test {
 protected:
  // The trailing newline must not matter: SealedFormat uses the id without it as the HKDF salt.
  void SetUp() override { WriteFile(machineId_, "0123456789abcdef0123456789abcdef\n"); }

  // Each call builds a new protector over the same key file and machine id, so a round trip cannot
  // pass on state kept inside one instance.
  KeyFileProtector Make(Bytes entropy = B("app-entropy")) const {
    return KeyFileProtector({keyFile_, machineId_, std::move(entropy)});
  }

  testing::TempDir dir_;
  // Two levels below the temporary folder, so the test sees folders being made.
  std::string keyFile_ = dir_ / "config/quillmere-home/protector.key";
  std::string machineId_ = dir_ / "machine-id";
};

TEST_F(ProtectorTest, RoundTrip) {
  // Covers empty input, one byte, a short text and 70000 bytes, more than a 16-bit length could
  // hold.
  const std::vector<Bytes> inputs = {Bytes{}, B("x"), B("pairing secret"), Bytes(70000, 0xA5)};
  auto p = Make();
  for (const Bytes& in : inputs) {
    auto sealed = p.Protect(in);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text();
    // Sealing adds a fixed 41 bytes: the version byte, a 24-byte nonce and a 16-byte tag; "x"
    // seals to 42 bytes.
    EXPECT_EQ(sealed->size(), 1 + 24 + in.size() + 16);
    EXPECT_EQ((*sealed)[0], 0x01);
    // A second instance reads the same key file.
    auto opened = Make().Unprotect(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, in);
  }
}

// A fresh random nonce on each call makes equal plaintexts seal to different bytes.
TEST_F(ProtectorTest, SealingTwiceDiffers) {
  auto p = Make();
  auto a = p.Protect(B("same"));
  auto b = p.Protect(B("same"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST_F(ProtectorTest, KeyFileCreatedPrivate) {
  // The key file exists only once the first Protect has created it.
  ASSERT_TRUE(Make().Protect(B("x")).ok());
  struct stat st{};
  ASSERT_EQ(::stat(keyFile_.c_str(), &st), 0);
  // Owner read and write only; the mask drops the file-type bits from st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_EQ(st.st_size, 32);
  // Both folders the protector had to create are owner-only as well.
  for (const std::string& d : {dir_ / "config", dir_ / "config/quillmere-home"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700) << d;
  }
  // Nothing but the key is left in its folder (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "config/quillmere-home"), fs::directory_iterator{}), 1);
}

// Each case changes one input of the key derivation after sealing; unsealing must fail.
struct MismatchCase {
  const char* name;
  // Gets the test's temporary folder, for files it writes.
  std::function<void(const std::string& dir, KeyFileProtector::Options&)> change;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }

class ProtectorMismatch : public ProtectorTest, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(ProtectorMismatch, UnprotectFails) {
  auto sealed = Make().Protect(B("secret"));
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  // These are the options Make uses, so with no change the open would succeed; each row alters
  // exactly one field.
  KeyFileProtector::Options o{keyFile_, machineId_, B("app-entropy")};
  GetParam().change(dir_.path(), o);
  auto opened = KeyFileProtector(o).Unprotect(*sealed);
  EXPECT_FALSE(opened.ok());
}

// Rows cover entropy differing in the case of one letter, no entropy, another machine id, a
// missing or blank machine id, and a different key file of the right size.
INSTANTIATE_TEST_SUITE_P(
    Table, ProtectorMismatch,
    ::testing::Values(
        MismatchCase{"OtherEntropy", [](const std::string&, KeyFileProtector::Options& o) { o.entropy = B("app-entropY"); }},
        MismatchCase{"NoEntropy", [](const std::string&, KeyFileProtector::Options& o) { o.entropy.clear(); }},
        MismatchCase{"OtherMachine",
                     [](const std::string& dir, KeyFileProtector::Options& o) {
                       o.machineIdFile = dir + "/other-machine-id";
                       WriteFile(o.machineIdFile, "fedcba9876543210fedcba9876543210\n");
                     }},
        MismatchCase{"MissingMachineId",
                     [](const std::string& dir, KeyFileProtector::Options& o) {
                       o.machineIdFile = dir + "/nowhere";
                     }},
        MismatchCase{"EmptyMachineId",
                     [](const std::string& dir, KeyFileProtector::Options& o) {
                       o.machineIdFile = dir + "/empty-id";
                       // Only blanks, which trim to an empty id; unsealing must fail rather than
                       // derive a key from nothing.
                       WriteFile(o.machineIdFile, " \n");
                     }},
        MismatchCase{"OtherKeyFile",
                     [](const std::string& dir, KeyFileProtector::Options& o) {
                       o.keyFile = dir + "/other.key";
                       // Thirty-two bytes, so the size check passes and only the key material
                       // differs.
                       WriteFile(o.keyFile, std::string(32, 'k'));
                     }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ProtectorTest, MachineIdIsTrimmed) {
  auto sealed = Make().Protect(B("secret"));
  ASSERT_TRUE(sealed.ok());
  // The same id with leading spaces, a CR and extra newlines; unsealing still works, so the id is
  // used after trimming.
  WriteFile(machineId_, "  0123456789abcdef0123456789abcdef \r\n\n");
  EXPECT_TRUE(Make().Unprotect(*sealed).ok());
}

TEST_F(ProtectorTest, MissingKeyFileIsNotCreatedByUnprotect) {
  auto sealed = Make().Protect(B("secret"));
  ASSERT_TRUE(sealed.ok());
  // Removes the key file together with both folders above it.
  fs::remove_all(dir_ / "config");

  auto opened = Make().Unprotect(*sealed);
  EXPECT_FALSE(opened.ok());
  // Unprotect only reads: it must not recreate the folders it finds missing.
  EXPECT_FALSE(fs::exists(dir_ / "config"));
}

TEST_F(ProtectorTest, ProtectWithoutMachineIdMakesNoKey) {
  fs::remove(machineId_);
  // Protect must fail without a machine id and leave no key file behind.
  EXPECT_FALSE(Make().Protect(B("x")).ok());
  EXPECT_FALSE(fs::exists(keyFile_));
}

TEST_F(ProtectorTest, KeyFileOfWrongSizeIsAnError) {
  fs::create_directories(dir_ / "config/quillmere-home");
  // Sizes below and above the required 32 bytes, including an empty file.
  for (std::size_t size : {0, 16, 31, 33, 64}) {
    WriteFile(keyFile_, std::string(size, 'k'));
    EXPECT_FALSE(Make().Protect(B("x")).ok()) << size;
    // The bad file is reported, never silently replaced.
    EXPECT_EQ(fs::file_size(keyFile_), size);
  }
}

TEST_F(ProtectorTest, KeyFileSymlinkRefused) {
  const std::string real = dir_ / "real.key";
  WriteFile(real, std::string(32, 'k'));
  fs::create_directories(dir_ / "config/quillmere-home");
  // The key path is a link to a well-formed 32-byte key; Protect must still refuse it.
  fs::create_symlink(real, keyFile_);
  EXPECT_FALSE(Make().Protect(B("x")).ok());
}

TEST_F(ProtectorTest, EveryTamperedByteFails) {
  auto sealed = Make().Protect(B("tamper me"));
  ASSERT_TRUE(sealed.ok());
  auto p = Make();
  // Flipping the low bit of every byte in turn, from the version through nonce and ciphertext to
  // the tag, must be caught.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    Bytes bad = *sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(p.Unprotect(bad).ok()) << "byte " << i;
  }
  Bytes longer = *sealed;
  // One extra trailing byte moves where the tag is read from, so authentication fails.
  longer.push_back(0);
  EXPECT_FALSE(p.Unprotect(longer).ok());
}

TEST_F(ProtectorTest, MalformedInputErrors) {
  ASSERT_TRUE(Make().Protect(B("x")).ok());
  auto p = Make();
  struct Case {
    Bytes in;
    const char* text;
  };
  // The minimum length is 41 (version, nonce, tag): 0 and 40 bytes fail the length check, 41 bytes
  // with version 2 fail the version check, and 41 bytes with version 1 reach decryption, which
  // rejects the all-zero tag.
  const std::vector<Case> cases = {
      {Bytes{}, "za krótkie"},
      {Bytes(40, 0x01), "za krótkie"},
      {[] { Bytes b(41, 0); b[0] = 0x02; return b; }(), "wersja"},
      {[] { Bytes b(41, 0); b[0] = 0x01; return b; }(), "odpieczętowanie nie powiodło się"},
  };
  for (const Case& c : cases) {
    auto r = p.Unprotect(c.in);
    ASSERT_FALSE(r.ok());
    // Each error must contain its own text, so the three checks stay distinguishable.
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
  }
}

// Processes sealing for the first time at once must end up sharing one key.
TEST_F(ProtectorTest, ConcurrentFirstSealSharesOneKey) {
  constexpr int kThreads = 8;
  // Every slot starts as an error, so a thread that never assigns its result is caught.
  std::vector<core::Result<Bytes>> sealed(kThreads, core::Error::New("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Eight protectors race to create the missing key file; every seal must later open with the
    // one key that remains.
    threads.emplace_back([&, i] { sealed[i] = Make().Protect(B("shared")); });
  }
  for (auto& t : threads) t.join();
  auto p = Make();
  for (const auto& s : sealed) {
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto opened = p.Unprotect(*s);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, B("shared"));
  }
  // Exactly one entry remains, so no racing instance left a temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "config/quillmere-home"), fs::directory_iterator{}), 1);
}

// The sealed layout and key derivation are a stored format: check them against an
// independent derivation (OpenSSL's EVP_PKEY HKDF interface) and a plain libsodium open.
TEST_F(ProtectorTest, SealedFormat) {
  fs::create_directories(dir_ / "config/quillmere-home");
  // A preset key file fixes the input key material, so the derivation can be recomputed here.
  const std::string ikm(32, '\x42');
  WriteFile(keyFile_, ikm);
  auto sealed = Make(B("E")).Protect(B("hello"));
  ASSERT_TRUE(sealed.ok());

  // The salt is the machine id from SetUp without its newline.
  const std::string salt = "0123456789abcdef0123456789abcdef";
  // Info is the version label, then the effective uid in decimal, then the entropy "E".
  const std::string info = "qmh-protector-v1" + std::to_string(geteuid()) + "E";
  uint8_t key[32];
  size_t keyLen = sizeof key;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const uint8_t*>(salt.data()), salt.size()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const uint8_t*>(ikm.data()), ikm.size()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const uint8_t*>(info.data()), info.size()), 1);
  // HKDF with SHA-256 yields the 32-byte key the protector must have used.
  ASSERT_EQ(EVP_PKEY_derive(ctx, key, &keyLen), 1);
  EVP_PKEY_CTX_free(ctx);

  const Bytes& s = *sealed;
  uint8_t plain[5];
  unsigned long long plainLen = 0;
  // Decrypts from offset 25, after the version byte and nonce, with the version byte as associated
  // data and bytes 1 to 24 as the nonce.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &plainLen, nullptr, s.data() + 25,
                                                       s.size() - 25, s.data(), 1, s.data() + 1, key),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), plainLen), "hello");
}

TEST(Protector, DefaultKeyFile) {
  testing::EnvGuard env;
  env.Set("XDG_CONFIG_HOME", "/x/config");
  // The key file sits under XDG_CONFIG_HOME in the program's own folder.
  EXPECT_EQ(KeyFileProtector::DefaultKeyFile(), "/x/config/quillmere-home/protector.key");
}

}  // namespace
}  // namespace qmh::platform
