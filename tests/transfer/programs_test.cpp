// A phone reaching the shared folders the way users do it: qmh-agent as a program,
// set up and shared through qmhctl, and qmh-phone pairing with it and then browsing,
// searching, downloading and changing files, all through the real qmh-cloud.
#include <gtest/gtest.h>


#include <fstream>

#include "../e2e/coturn.h"
#include "../e2e/testfiles.h"
#include "../setup/programs.h"
#include "core/json.h"

namespace qmh::setup {
namespace {

constexpr const char* kPassword = "hasło-do-konta";
// Exit status of qmh-phone that the tests expect for each refused change.
constexpr int kRefused = 9;  // qmh-phone: the computer refused the request

using e2e::Sha256;
using e2e::WriteRandom;

class PhonePrograms : public Programs {
 protected:
  void SetUp() override {
    Programs::SetUp();
    // Pins the ICE addresses to loopback, as in the transfer fixture.
    std::ofstream(dir_.file("settings")) << "IceAddresses=127.0.0.1\n";
    share_ = dir_.file("Dom");
    std::filesystem::create_directories(share_ + "/Dokumenty");
    std::ofstream(share_ + "/Dokumenty/umowa-najmu.txt") << "Umowa najmu mieszkania\n";
    std::ofstream(share_ + "/zakupy.txt") << "chleb, mleko\n";
    // Neither an unfinished upload nor the hidden trash is ever shown, whatever the
    // letter case of their marks.
    std::ofstream(share_ + "/Dokumenty/umowa-kupna.txt.QMHPART") << "w drodze\n";
    std::filesystem::create_directories(share_ + "/.QUILLMERE-KOSZ/2026-12-01_101010");
    std::ofstream(share_ + "/.QUILLMERE-KOSZ/2026-12-01_101010/umowa-stara.txt") << "usunięta\n";
  }

  // A confirmed account, the computer set up, `share_` shared and indexed.
  void SetUpComputer(const std::string& email) {
    const auto owner = Owner();
    // Standard input answers the prompts in order: first name, last name, then the password twice.
    ASSERT_EQ(Ctl(owner, {"register", email}, "Anna\nNowak\n" + std::string(kPassword) + "\n" + kPassword + "\n").status, 0);
    ASSERT_EQ(Ctl(owner, {"verify", Code(email)}, std::string(kPassword) + "\n").status, 0);
    ASSERT_EQ(Ctl(owner, {"setup", "Biurko"}, std::string(kPassword) + "\n").status, 0);
    auto shared = Ctl(owner, {"share", share_});
    ASSERT_EQ(shared.status, 0) << shared.err;
  }


  // Logs a phone in and pairs it through "qmhctl pair".
  void PairPhone(const std::string& email, const std::string& name, const std::string& state = "phone.json") {
    // Each phone keeps its login in its own state file, so several phones can pair with one
    // computer.
    auto login = Phone({"login", email, "--name", name}, std::string(kPassword) + "\n", state);
    ASSERT_EQ(login.status, 0) << login.out << login.err;
    auto pair = Start(Owner(), "cmd/qmhctl/qmhctl", {"--json", "pair"});
    ASSERT_TRUE(WaitForText(pair->StdoutPath(), "qmh1://pair?")) << pair->Stdout() << pair->Stderr();
    const std::string first = pair->Stdout().substr(0, pair->Stdout().find('\n'));
    auto offer = core::ParseJson(first);
    ASSERT_TRUE(offer.ok()) << first;
    auto paired = Phone({"pair", (*offer)["qr"]}, std::string(kPassword) + "\n", state);
    ASSERT_EQ(paired.status, 0) << paired.out << paired.err;
    // Once the phone has paired, the owner's pair process must finish with status 0 within 20 s.
    ASSERT_EQ(pair->Wait(std::chrono::seconds(20)), 0) << pair->Stdout() << pair->Stderr();
  }

  // The JSON a command printed with --json.
  core::Json JsonOf(const e2e::Ran& r) {
    auto j = core::ParseJson(r.out);
    EXPECT_TRUE(j.ok()) << r.out << r.err;
    // An empty Json is returned on a parse failure, after the expectation has already recorded it.
    return j.ok() ? *j : core::Json();
  }

  void Permissions(const std::string& onOff) {
    // All three switches are set together, so "on" allows upload, rename and delete at once.
    auto r = Ctl(Owner(), {"permissions", "--delete", onOff, "--rename", onOff, "--upload", onOff});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string share_;
};

TEST_F(PhonePrograms, BrowseSearchDownloadAndChangeFiles) {
  StartAgent();
  const std::string email = "anna.pliki@example.com";
  SetUpComputer(email);
  ASSERT_NO_FATAL_FAILURE(PairPhone(email, "Pixel Anny"));
  // ImageMagick makes a 64×48 red JPEG for the thumbnail request.
  ASSERT_EQ(::system(("convert -size 64x48 xc:red '" + share_ + "/zdjęcie.jpg'").c_str()), 0);
  // 3×262144+17 = 786449 bytes, so the file ends 17 bytes past a whole multiple of 262144.
  WriteRandom(share_ + "/duży.bin", 3 * 262144 + 17, 1);

  // Browsing and the index.
  auto folders = Phone({"folders", "--json"});
  ASSERT_EQ(folders.status, 0) << folders.err;
  EXPECT_NE(folders.out.find("\"Dom\""), std::string::npos) << folders.out;
  auto ls = Phone({"ls", "Dom", "--json"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  for (const char* name : {"Dokumenty", "zakupy.txt", "zdjęcie.jpg", "duży.bin"}) {
    EXPECT_NE(ls.out.find(name), std::string::npos) << name << " in " << ls.out;
  }
  auto inDocs = Phone({"ls", "Dom", "Dokumenty"});
  EXPECT_EQ(inDocs.status, 0) << inDocs.err;
  EXPECT_NE(inDocs.out.find("umowa-najmu.txt"), std::string::npos) << inDocs.out;

  e2e::Ran search;
  // Retries up to 100 times while the first scan indexes the folder; stops at the first hit.
  for (int i = 0; i < 100; ++i) {  // the first scan may still run
    search = Phone({"search", "umowa", "--json"});
    if (search.status == 0 && search.out.find("Dokumenty/umowa-najmu.txt") != std::string::npos) break;
  }
  EXPECT_NE(search.out.find("Dokumenty/umowa-najmu.txt"), std::string::npos) << search.out << search.err;
  // The .QMHPART file and the trash copy hold "umowa" too, so their absence shows they are left
  // out of search.
  EXPECT_EQ(search.out.find("umowa-kupna"), std::string::npos) << search.out;
  EXPECT_EQ(search.out.find("umowa-stara"), std::string::npos) << search.out;
  auto cats = Phone({"cats", "--json"});
  EXPECT_EQ(cats.status, 0) << cats.err;
  EXPECT_NE(cats.out.find("\"text\""), std::string::npos) << cats.out;
  auto list = Phone({"list", "text", "--json"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("zakupy.txt"), std::string::npos) << list.out;

  // Downloads, the second resuming a partial file.
  const std::string local = dir_.file("pobrane.bin");
  auto get = Phone({"get", "Dom", "duży.bin", local});
  ASSERT_EQ(get.status, 0) << get.out << get.err;
  EXPECT_EQ(Sha256(local), Sha256(share_ + "/duży.bin"));
  // Cutting the copy to 262149 bytes leaves a partial file. The second get must resume it, and the
  // equal hash shows the resumed part is right.
  std::filesystem::resize_file(local, 262144 + 5);
  get = Phone({"get", "Dom", "duży.bin", local});
  ASSERT_EQ(get.status, 0) << get.out << get.err;
  EXPECT_EQ(Sha256(local), Sha256(share_ + "/duży.bin"));

  auto thumb = Phone({"thumb", "Dom", "zdjęcie.jpg", "32"});
  ASSERT_EQ(thumb.status, 0) << thumb.err;
  ASSERT_GT(thumb.out.size(), 3u);
  // A JPEG starts with the bytes FF D8 FF.
  EXPECT_EQ(thumb.out.substr(0, 3), std::string("\xff\xd8\xff"));

  // Changes while the owner's switches are off: each refused, nothing changed.
  const std::string upload = dir_.file("nowy.txt");
  std::ofstream(upload) << "z telefonu\n";
  // Each change is refused with kRefused and "not_allowed" while the switches are off; afterwards
  // the files on disk show nothing was applied.
  const struct {
    std::vector<std::string> args;
  } changes[] = {
      {{"put", "Dom", "Dokumenty", upload}},
      {{"mv", "Dom", "zakupy.txt", "lista.txt"}},
      {{"rm", "Dom", "zakupy.txt"}},
  };
  for (const auto& c : changes) {
    auto r = Phone(c.args);
    EXPECT_EQ(r.status, kRefused) << c.args[0] << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("not_allowed"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(share_ + "/Dokumenty/nowy.txt"));
  EXPECT_TRUE(std::filesystem::exists(share_ + "/zakupy.txt"));

  // And with them on, over one connection.
  Permissions("on");
  // All three commands go to one shell session, so they share one connection. The quotes keep the
  // space in "z telefonu.txt".
  auto shell = Phone({"shell"}, "put Dom Dokumenty " + upload + "\nmv Dom Dokumenty/nowy.txt \"z telefonu.txt\"\nrm Dom zakupy.txt\n");
  EXPECT_EQ(shell.status, 0) << shell.out << shell.err;
  // nowy.txt is gone because the second command renamed it.
  EXPECT_FALSE(std::filesystem::exists(share_ + "/Dokumenty/nowy.txt"));
  std::ifstream renamed(share_ + "/Dokumenty/z telefonu.txt");
  std::string text;
  std::getline(renamed, text);
  EXPECT_EQ(text, "z telefonu");
  EXPECT_FALSE(std::filesystem::exists(share_ + "/zakupy.txt"));
  bool inTrash = false;
  // The removed file must appear in the trash under this spelling. On a case-sensitive filesystem
  // that is a different folder from the upper-case one made in SetUp.
  for (const auto& e : std::filesystem::recursive_directory_iterator(share_ + "/.Quillmere-kosz")) {
    inTrash = inTrash || e.path().filename() == "zakupy.txt";
  }
  EXPECT_TRUE(inTrash);
}

TEST_F(PhonePrograms, FourPhonesDownloadAtOnce) {
  StartAgent();
  const std::string email = "anna.cztery@example.com";
  SetUpComputer(email);
  // 64 << 20 = 67108864 bytes, large enough that the four downloads overlap.
  constexpr std::size_t kSize = 64u << 20;
  WriteRandom(share_ + "/film.bin", kSize, 7);
  const std::string want = Sha256(share_ + "/film.bin");
  constexpr int kPhones = 4;
  for (int i = 0; i < kPhones; ++i) {
    ASSERT_NO_FATAL_FAILURE(PairPhone(email, "Telefon " + std::to_string(i), "phone" + std::to_string(i) + ".json"));
  }
  std::vector<std::unique_ptr<e2e::Process>> gets;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPhones; ++i) {
    // All four downloads start before any is awaited, each with its own state file and target, so
    // they run at once.
    gets.push_back(Start(std::nullopt, "tools/qmh-phone/qmh-phone",
                         PhoneArgs("phone" + std::to_string(i) + ".json",
                                   {"get", "Dom", "film.bin", dir_.file("film" + std::to_string(i) + ".bin")})));
  }
  for (auto& g : gets) EXPECT_EQ(g->Wait(std::chrono::seconds(240)), 0) << g->Stdout() << g->Stderr();
  // Wall time covers all four, e.g. 4×64 MiB in 10 s prints 26.8 MB/s in all.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int i = 0; i < kPhones; ++i) EXPECT_EQ(Sha256(dir_.file("film" + std::to_string(i) + ".bin")), want) << i;
  std::printf("four phones: %d x %zu MiB in %.2f s, %.1f MB/s in all\n", kPhones, kSize >> 20, took,
              kPhones * static_cast<double>(kSize) / 1e6 / took);
}

TEST_F(PhonePrograms, ADownloadThroughTheServicesTurnRelayOnly) {
  const std::string secret = "sekret-przekaznika";
  auto turn = e2e::Coturn::Start(secret);
  ASSERT_TRUE(turn.ok()) << turn.error().text();
  // The agent gets the TURN address and the shared secret of the coturn instance started above.
  StartAgent({"-test-api", "-turn-url", (*turn)->URL(), "-turn-secret", secret});
  const std::string email = "anna.turn@example.com";
  SetUpComputer(email);
  ASSERT_NO_FATAL_FAILURE(PairPhone(email, "Pixel Anny"));
  WriteRandom(share_ + "/film.bin", 4u << 20, 3);

  const std::string local = dir_.file("film.bin");
  // With -relay-only the phone connects through the TURN relay alone, so the file must cross
  // coturn.
  auto get = Phone({"-relay-only", "get", "Dom", "film.bin", local});
  ASSERT_EQ(get.status, 0) << get.out << get.err;
  EXPECT_EQ(Sha256(local), Sha256(share_ + "/film.bin"));
  // The relay carried the file (it reports its counts in steps: half is enough).
  auto relayed = [](const std::string& log) {
    uint64_t total = 0;
    // Adds the rb= and sb= byte counts of every usage line; a usage line lacking either ends the
    // sum.
    for (std::size_t at = log.find(": usage: "); at != std::string::npos; at = log.find(": usage: ", at + 1)) {
      const std::size_t rb = log.find("rb=", at);
      const std::size_t sb = log.find("sb=", at);
      if (rb == std::string::npos || sb == std::string::npos) break;
      total += std::strtoull(log.c_str() + rb + 3, nullptr, 10) + std::strtoull(log.c_str() + sb + 3, nullptr, 10);
    }
    return total;
  };
  // 2 << 20 is half of the 4 MiB file, enough given the counts arrive in steps.
  EXPECT_TRUE((*turn)->WaitForLog([&](const std::string& log) { return relayed(log) >= (2u << 20); }))
      << (*turn)->Log();
}

}  // namespace
}  // namespace qmh::setup
