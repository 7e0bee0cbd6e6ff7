#include "cli.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/testing.h"
#include "login.h"
#include "messages.h"
#include "state.h"
#include "testrows.h"

namespace qmh::phone {
namespace {

using testing::PrintTo;

struct ArgsCase {
  std::string name;
  std::vector<std::string> args;
  ParsedArgs::Kind kind;
  Command want;                  // for kRun
  UsageProblem::Kind problem{};  // for kBad
};

class ParseArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ParseArgsTest, Parses) {
  const ParsedArgs got = ParseArgs(GetParam().args);
  ASSERT_EQ(got.kind, GetParam().kind) << got.problem.detail;
  if (got.kind == ParsedArgs::kBad) {
    EXPECT_EQ(got.problem.kind, GetParam().problem) << got.problem.detail;
  }
  if (got.kind != ParsedArgs::kRun) return;
  const Command& w = GetParam().want;
  EXPECT_EQ(got.cmd.kind, w.kind);
  EXPECT_EQ(got.cmd.server, w.server);
  EXPECT_EQ(got.cmd.statePath, w.statePath);
  EXPECT_EQ(got.cmd.email, w.email);
  EXPECT_EQ(got.cmd.qr, w.qr);
  EXPECT_EQ(got.cmd.name, w.name);
  EXPECT_EQ(got.cmd.json, w.json);
}

const std::string kQR = "qmh1://pair?d=x&k=y";

INSTANTIATE_TEST_SUITE_P(
    All, ParseArgsTest,
    ::testing::Values(
        ArgsCase{"Login", {"login", "a@b.pl"}, ParsedArgs::kRun, {Command::kLogin, "", "", "a@b.pl"}},
        ArgsCase{"GlobalsInGoForms",
                 {"-server", "http://s", "--state=/tmp/p.json", "login", "a@b.pl", "--name", "Pixel 8"},
                 ParsedArgs::kRun,
                 {Command::kLogin, "http://s", "/tmp/p.json", "a@b.pl", "", "Pixel 8"}},
        ArgsCase{"NameBeforeTheWord",
                 {"pair", "-name=Tel", kQR},
                 ParsedArgs::kRun,
                 {Command::kPair, "", "", "", kQR, "Tel"}},
        ArgsCase{"StatusJson", {"status", "--json"}, ParsedArgs::kRun, {Command::kStatus, "", "", "", "", "", true}},
        ArgsCase{"DashDashEndsOptions",
                 {"login", "--", "-odd@b.pl"},
                 ParsedArgs::kRun,
                 {Command::kLogin, "", "", "-odd@b.pl"}},
        ArgsCase{"DashDashBeforeTheCommand", {"--", "status"}, ParsedArgs::kRun, {Command::kStatus}},
        ArgsCase{"Help", {"-h"}, ParsedArgs::kHelp, {}},
        ArgsCase{"HelpAfterTheCommand", {"pair", "--help"}, ParsedArgs::kHelp, {}},
        ArgsCase{"NoCommand", {}, ParsedArgs::kBad, {}, UsageProblem::kNoCommand},
        ArgsCase{"OnlyOptions", {"-server", "http://s"}, ParsedArgs::kBad, {}, UsageProblem::kNoCommand},
        ArgsCase{"UnknownCommand", {"unpair"}, ParsedArgs::kBad, {}, UsageProblem::kUnknownCommand},
        ArgsCase{"UnknownGlobal", {"-verbose", "status"}, ParsedArgs::kBad, {}, UsageProblem::kUnknownOption},
        ArgsCase{"ServerAfterTheCommand",
                 {"status", "-server", "http://s"},
                 ParsedArgs::kBad,
                 {},
                 UsageProblem::kUnknownOption},
        ArgsCase{"ServerWithoutValue", {"-server"}, ParsedArgs::kBad, {}, UsageProblem::kMissingValue},
        ArgsCase{"EmptyServer", {"-server=", "status"}, ParsedArgs::kBad, {}, UsageProblem::kEmptyValue},
        ArgsCase{"LoginWithoutEmail", {"login"}, ParsedArgs::kBad, {}, UsageProblem::kArguments},
        ArgsCase{"PairWithTwoCodes", {"pair", kQR, kQR}, ParsedArgs::kBad, {}, UsageProblem::kArguments},
        ArgsCase{"NameWithoutValue", {"pair", kQR, "--name"}, ParsedArgs::kBad, {}, UsageProblem::kMissingValue},
        ArgsCase{
            "JsonIsOnlyForStatus", {"login", "a@b.pl", "--json"}, ParsedArgs::kBad, {}, UsageProblem::kUnknownOption},
        ArgsCase{"NameIsNotForStatus", {"status", "--name", "x"}, ParsedArgs::kBad, {}, UsageProblem::kUnknownOption},
        ArgsCase{"StatusTakesNoWords", {"status", "now"}, ParsedArgs::kBad, {}, UsageProblem::kArguments}),
    [](const auto& tp) { return tp.param.name; });

// Run in-process with its output in files and a password source that counts its use.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::fopen(dir_.at("out").c_str(), "w+");
    err_ = std::fopen(dir_.at("err").c_str(), "w+");
    io_.out = out_;
    io_.err = err_;
    io_.lang = "en";
    io_.seal = &seal_;
    io_.secret = [this](const std::string&) -> core::Result<std::string> {
      ++asked_;
      return std::string("korale-Wisla-2024");
    };
    cmd_.statePath = dir_.at("phone.json");
  }
  void TearDown() override {
    std::fclose(out_);
    std::fclose(err_);
  }
  int Run() { return phone::Run(core::Context::Background(), cmd_, io_); }
  std::string Out() {
    std::fflush(out_);
    return core::testing::ReadFile(dir_.at("out"));
  }
  std::string Err() {
    std::fflush(err_);
    return core::testing::ReadFile(dir_.at("err"));
  }

  core::testing::TempDir dir_;
  platform::KeyFileProtector seal_ = NewProtector(dir_.at("protector.key"));
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  Console io_;
  Command cmd_;
  int asked_ = 0;
};

TEST_F(RunTest, WithoutStateStatusAndPairSayLoginFirst) {
  for (Command::Kind k : {Command::kStatus, Command::kPair}) {
    cmd_.kind = k;
    cmd_.qr =
        "qmh1://pair?d=99d23e64-dbe3-4e07-9d8b-eb14031463d3&k=-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s"
        "&p=5e5f61d7-eaac-4874-9630-6012c6824329&pk=__________________________________________8&s=x";
    EXPECT_EQ(Run(), kExitError);
  }
  EXPECT_NE(Err().find("qmh-phone login"), std::string::npos) << Err();
  EXPECT_EQ(asked_, 0) << "no password is asked for without a phone";
}

TEST_F(RunTest, BadCodeIsRefusedBeforeThePassword) {
  cmd_.kind = Command::kPair;
  cmd_.qr = "https://example.com/not-a-code";
  EXPECT_EQ(Run(), kExitError);
  EXPECT_EQ(asked_, 0);
  EXPECT_NE(Err().find("not a valid pairing code"), std::string::npos) << Err();
}

TEST_F(RunTest, StatusShowsThePhoneAndNoSecrets) {
  DeviceKeys k = NewDeviceKeys();
  State s;
  s.server = "http://127.0.0.1:8440";
  s.email = "anna@example.com";
  s.deviceID = core::UUID::New();
  s.name = "Pixel";
  s.signPriv = std::move(k.signPriv);
  s.dhPriv = std::move(k.dhPriv);
  const core::UUID link = core::UUID::New();
  s.pairings.push_back(
      Pairing{core::UUID::New(), link, "Biurko", core::Bytes(32, 7), core::Bytes(32, 8), core::Time::Now()});
  ASSERT_TRUE(Save(cmd_.statePath, s, seal_).ok());

  cmd_.kind = Command::kStatus;
  ASSERT_EQ(Run(), kExitOK) << Err();
  const std::string text = Out();
  for (const std::string& want : {s.server, s.email, s.deviceID.String(), std::string("Biurko"), link.String()}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }

  cmd_.json = true;
  const std::size_t before = Out().size();
  ASSERT_EQ(Run(), kExitOK) << Err();
  auto j = core::ParseJson(Out().substr(before));
  ASSERT_TRUE(j.ok()) << Out();
  EXPECT_EQ((*j)["device_id"], s.deviceID.String());
  EXPECT_EQ((*j)["name"], "Pixel");
  ASSERT_EQ((*j)["pairings"].size(), 1u);
  EXPECT_EQ((*j)["pairings"][0]["link_id"], link.String());
  EXPECT_EQ((*j)["pairings"][0]["computer_name"], "Biurko");
  const std::string all = Out();
  EXPECT_EQ(all.find(core::StdB64Encode(s.dhPriv.bytes())), std::string::npos);
  EXPECT_EQ(all.find("priv"), std::string::npos);
}

}  // namespace
}  // namespace qmh::phone
