// Pairing a phone on a computer without a desktop: qmh-agent as a program, "qmhctl
// pair" showing the offer, and qmh-phone pairing with its QR text and the password,
// all through the real qmh-cloud.
#include <gtest/gtest.h>

#include "../setup/programs.h"
#include "core/json.h"

namespace qmh::setup {
namespace {

// The one account password for the whole flow: qmhctl's register, verify and setup read it from
// standard input, and the phone's login and pair must type the same text for pairing to succeed.
constexpr const char* kPassword = "hasło-do-konta";

class PairingPrograms : public Programs {
 protected:
  // A confirmed account set up through qmhctl, and the agent online.
  void SetUpComputer(const std::string& email) {
    // Each line of input answers one prompt: register reads first name, last name, the password
    // and its repeat; verify takes the mailed code and the password again.
    const auto owner = Owner();
    ASSERT_EQ(Ctl(owner, {"register", email}, "Anna\nNowak\n" + std::string(kPassword) + "\n" + kPassword + "\n").status, 0);
    ASSERT_EQ(Ctl(owner, {"verify", Code(email)}, std::string(kPassword) + "\n").status, 0);
    // "Biurko" is the computer name the phone later prints after pairing and in its status.
    ASSERT_EQ(Ctl(owner, {"setup", "Biurko"}, std::string(kPassword) + "\n").status, 0);
  }
  e2e::Ran Phone(std::vector<std::string> args, const std::string& input = "") {
    // Every call in a test shares one phone state file, so login, pair and status run as the same
    // phone.
    std::vector<std::string> all = {"-server", svc_->Base(), "-state", dir_.file("phone/state.json")};
    all.insert(all.end(), args.begin(), args.end());
    return Run(std::nullopt, "tools/qmh-phone/qmh-phone", all, input);
  }
};

TEST_F(PairingPrograms, QmhctlPairAndQmhPhone) {
  StartAgent();
  const std::string email = "anna.pairing@example.com";
  SetUpComputer(email);
  const auto owner = Owner();

  auto login = Phone({"login", email, "--name", "Pixel Anny"}, std::string(kPassword) + "\n");
  ASSERT_EQ(login.status, 0) << login.out << login.err;

  // With --json each line of qmhctl's output is one JSON object; the first carries the offer and
  // its "qr" text.
  auto pair = Start(owner, "cmd/qmhctl/qmhctl", {"--json", "pair"});
  ASSERT_TRUE(WaitForText(pair->StdoutPath(), "qmh1://pair?")) << pair->Stdout() << pair->Stderr();
  const std::string first = pair->Stdout().substr(0, pair->Stdout().find('\n'));
  auto offer = core::ParseJson(first);
  ASSERT_TRUE(offer.ok()) << first;
  const std::string qr = (*offer)["qr"];

  auto paired = Phone({"pair", qr}, std::string(kPassword) + "\n");
  EXPECT_EQ(paired.status, 0) << paired.out << paired.err;
  EXPECT_NE(paired.out.find("Biurko"), std::string::npos) << paired.out;

  // qmhctl pair exits by itself once the phone is paired, and the event lines it printed stay
  // readable afterwards.
  EXPECT_EQ(pair->Wait(std::chrono::seconds(20)), 0) << pair->Stdout() << pair->Stderr();
  const std::string events = pair->Stdout();
  const auto scanned = events.find("\"scanned\"");
  const auto done = events.find("\"paired\"");
  EXPECT_NE(scanned, std::string::npos) << events;
  EXPECT_NE(done, std::string::npos) << events;
  // The phone must have been seen scanning before it was paired.
  EXPECT_LT(scanned, done);

  auto phones = Ctl(owner, {"phones"});
  EXPECT_EQ(phones.status, 0) << phones.err;
  EXPECT_NE(phones.out.find("Pixel Anny"), std::string::npos) << phones.out;
  const core::Json st = StatusJson(owner);
  ASSERT_EQ(st["phones"].size(), 1u);
  EXPECT_EQ(st["phones"][0]["name"], "Pixel Anny");
  EXPECT_EQ(st["history"][0]["kind"], "paired");

  auto status = Phone({"status", "--json"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Biurko"), std::string::npos) << status.out;
}

TEST_F(PairingPrograms, AWrongPasswordOnThePhone) {
  StartAgent();
  const std::string email = "anna.wrong@example.com";
  SetUpComputer(email);
  const auto owner = Owner();
  ASSERT_EQ(Phone({"login", email}, std::string(kPassword) + "\n").status, 0);
  // The English locale makes the failure message contain "password", which is waited for below.
  auto pair = Start(owner, "cmd/qmhctl/qmhctl", {"pair"}, "", {{"LANG", "en_GB.UTF-8"}});
  ASSERT_TRUE(WaitForText(pair->StdoutPath(), "qmh1://pair?")) << pair->Stderr();
  std::string qr = pair->Stdout();
  qr = qr.substr(qr.find("qmh1://pair?"));
  // The QR text ends at the first blank, line break or escape character, so trailing terminal
  // formatting is cut off.
  qr = qr.substr(0, qr.find_first_of(" \n\r\t\x1b"));

  auto wrong = Phone({"pair", qr}, "nie-to-hasło-123\n");
  EXPECT_EQ(wrong.status, 4) << wrong.out << wrong.err;
  EXPECT_TRUE(WaitForText(pair->StdoutPath(), "password")) << pair->Stdout();
  // qmhctl pair keeps waiting after a failed attempt; only an interrupt ends it, with 130 (128
  // plus SIGINT's 2).
  pair->Signal(SIGINT);
  EXPECT_EQ(pair->Wait(std::chrono::seconds(10)), 130) << pair->Stderr();
  const core::Json st = StatusJson(owner);
  EXPECT_TRUE(st["phones"].empty());
  EXPECT_FALSE(st.contains("pairing")) << "Ctrl-C withdrew the offer";
  EXPECT_EQ(st["history"][0]["kind"], "pair_failed");
}

}  // namespace
}  // namespace qmh::setup
