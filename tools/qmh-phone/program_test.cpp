// The qmh-phone program as people and scripts run it: password on standard input,
// messages in the locale's language, the state in the XDG folder, the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "cli.h"
#include "core/testing.h"
#include "e2e/process.h"
#include "messages.h"
#include "proto/proto.h"
#include "state.h"
#include "testfixture.h"
#include "testrows.h"

namespace qmh::phone {
namespace {

using testing::PrintTo;

// Each run gets a temporary home with its XDG state and config folders inside it; LANG decides the
// language because LC_ALL and LC_MESSAGES are emptied, and POSIX treats empty locale variables as
// unset.
class Program : public testing::PhoneCloudTest {
 public:
  void SetUp() override {
    PhoneCloudTest::SetUp();
    env_ = {{"HOME", dir_.path()},
            {"XDG_STATE_HOME", dir_.at("state")},
            {"XDG_CONFIG_HOME", dir_.at("config")},
            {"LANG", "en_US.UTF-8"},
            {"LC_ALL", ""},
            {"LC_MESSAGES", ""}};
  }

  // The state file under XDG_STATE_HOME, where the permission checks below expect mode 0600 and
  // its folder 0700.
  std::string StatePath() const { return dir_.at("state/quillmere-home/phone.json"); }
  // Saved loads the program's state with a protector on this key file under XDG_CONFIG_HOME.
  platform::KeyFileProtector Seal() const { return NewProtector(dir_.at("config/quillmere-home/protector.key")); }

  // qmh-phone started with `input` on its standard input.
  std::unique_ptr<e2e::Process> Start(std::vector<std::string> args, const std::string& input,
                                      const std::string& lang = "en_US.UTF-8") {
    // Every call writes a new numbered input file, so one process's input is never overwritten by
    // the next.
    const std::string in = dir_.write("input" + std::to_string(++inputs_), input);
    // The shell connects standard input to the file and then execs the binary, with $0 as the
    // binary and $@ as the rest, so the status and output are the program's own.
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "exec \"$0\" \"$@\" < \"$QMH_TEST_INPUT\"",
                                     std::string(QMH_BINARY_DIR) + "/tools/qmh-phone/qmh-phone",
                                     "-server",
                                     base()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = env_;
    env["QMH_TEST_INPUT"] = in;
    env["LANG"] = lang;
    return std::make_unique<e2e::Process>(argv, env, dir_.path());
  }
  e2e::Ran RunToEnd(std::vector<std::string> args, const std::string& input) {
    auto p = Start(std::move(args), input);
    e2e::Ran r;
    // -1 stands for a program that did not exit within e2e::kEventLimit.
    r.status = p->Wait(e2e::kEventLimit).value_or(-1);
    r.out = p->Stdout();
    r.err = p->Stderr();
    return r;
  }
  // The phone's state as the program saved it.
  core::Result<State> Saved() {
    auto seal = Seal();
    return Load(StatePath(), seal);
  }

  core::testing::TempDir dir_;
  std::map<std::string, std::string> env_;
  int inputs_ = 0;
};

// Permission bits including setuid, setgid and sticky; a failed stat records a failure and yields
// 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(Program, LogsInPairsAndShowsTheComputer) {
  const e2e::Ran login = RunToEnd({"login", email_}, password_ + "\n");
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_NE(login.out.find("registered as \"qmh-phone\""), std::string::npos) << login.out;
  EXPECT_EQ(Mode(StatePath()), 0600u);
  EXPECT_EQ(Mode(dir_.at("state/quillmere-home")), 0700u);
  auto phone = Saved();
  ASSERT_OK(phone);

  auto qr = NewQR();
  ASSERT_OK(qr);
  // pair runs in the background while the test plays the computer through the service.
  auto pair = Start({"pair", qr->String(), "--name", "Telefon testowy"}, password_ + "\n");
  auto link = AwaitClaim(*qr, *phone, "Telefon testowy");
  ASSERT_OK(link) << pair->Stderr();
  auto pc = AwaitStart(*qr, *phone, *link);
  ASSERT_OK(pc);
  ASSERT_OK(Answer(*phone, *pc));
  ASSERT_OK(ConfirmAndApprove(*qr, *phone, *link, *pc));
  ASSERT_EQ(pair->Wait(e2e::kEventLimit), 0) << pair->Stderr();
  EXPECT_EQ(pair->Stdout(), "paired with Biurko\n");
  EXPECT_EQ(Mode(StatePath()), 0600u);

  auto after = Saved();
  ASSERT_OK(after);
  EXPECT_EQ(after->name, "Telefon testowy");
  ASSERT_EQ(after->pairings.size(), 1u);
  EXPECT_EQ(after->pairings[0].computerDHPub, pc_dev_.keys.dhPub);
  EXPECT_EQ(after->pairings[0].linkID, *link);
  // The typed password must not appear anywhere in the saved state file.
  EXPECT_EQ(core::testing::ReadFile(StatePath()).find(password_), std::string::npos);

  const e2e::Ran status = RunToEnd({"status", "--json"}, "");
  ASSERT_EQ(status.status, 0) << status.err;
  auto j = core::ParseJson(status.out);
  ASSERT_OK(j);
  EXPECT_EQ((*j)["pairings"][0]["computer_id"], pc_dev_.id.String());
  EXPECT_EQ((*j)["pairings"][0]["dh_pub"], proto::B64(pc_dev_.keys.dhPub));

  // A second login on the same state keeps the device and its pairing.
  const e2e::Ran again = RunToEnd({"login", email_}, password_ + "\n");
  ASSERT_EQ(again.status, 0) << again.err;
  auto kept = Saved();
  ASSERT_OK(kept);
  EXPECT_EQ(kept->deviceID, phone->deviceID);
  EXPECT_EQ(kept->pairings.size(), 1u);
}

struct EndCase {
  std::string name;
  // An empty password means the account's own one is typed.
  std::string password;  // typed into the phone; empty: the account's
  std::string lang;
  // Plays the computer once the phone has claimed.
  std::function<core::Error(Program&, const proto::QR&, const State&, const core::UUID&)> play;
  bool expire = false;  // the offer runs out before the claim
  int status;
  std::string says;  // on standard error
};

class ProgramEnds : public Program, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ProgramEnds, WithItsStatusAndMessage) {
  const EndCase& c = GetParam();
  // The phone is logged in in-process and its state saved where the program will find it.
  auto login = Login(e2e::Bg(), LoginRequest{base(), email_, password_, ""}, nullptr);
  ASSERT_OK(login);
  auto seal = Seal();
  ASSERT_OK(Save(StatePath(), login->state, seal));
  const State& phone = login->state;
  auto qr = NewQR();
  ASSERT_OK(qr);
  if (c.expire) {
    ASSERT_OK(api().AdvanceClock("5m"));
  }

  auto p = Start({"pair", qr->String()}, (c.password.empty() ? password_ : c.password) + "\n", c.lang);
  // Cases without play (the expired ones) end at the claim, so no computer is needed.
  if (c.play) {
    auto link = AwaitClaim(*qr, phone);
    ASSERT_OK(link) << p->Stderr();
    ASSERT_OK(c.play(*this, *qr, phone, *link));
  }
  ASSERT_EQ(p->Wait(e2e::kEventLimit), c.status) << p->Stderr();
  EXPECT_NE(p->Stderr().find(c.says), std::string::npos) << p->Stderr();
  // A failed pairing prints only to standard error and stores no pairing.
  EXPECT_EQ(p->Stdout(), "");
  auto saved = Saved();
  ASSERT_OK(saved);
  EXPECT_TRUE(saved->pairings.empty());
}

// Waits for the phone's step 1, then refuses it with a lock of 420 seconds, which the messages
// must show.
core::Error Lock(Program& t, const proto::QR&, const State& ph, const core::UUID& link) {
  if (auto s = t.AwaitStep(ph, link, cloud::kPakeStart); !s.ok()) return s.error();
  cloud::PakeMsg p;
  p.step = cloud::kPakeAnswer;
  p.err = cloud::kPakeLocked;
  p.retryAfter = 420;
  return t.SendPake(ph, p);
}

// The phone got the wrong password: its step 9 must reach the computer.
core::Error AnswerAndExpectStep9(Program& t, const proto::QR& qr, const State& ph, const core::UUID& link) {
  auto pc = t.AwaitStart(qr, ph, link);
  if (!pc.ok()) return pc.error();
  if (auto err = t.Answer(ph, *pc)) return err;
  auto s9 = t.AwaitStep(ph, link, cloud::kPakeAbandon);
  return s9.ok() ? core::Error() : s9.error();
}

INSTANTIATE_TEST_SUITE_P(
    All, ProgramEnds,
    ::testing::Values(
        EndCase{"Locked", "", "en_US.UTF-8", Lock, false, kExitLocked, "locked on the computer for 420 seconds"},
        EndCase{"LockedPolish", "", "pl_PL.UTF-8", Lock, false, kExitLocked, "zablokowane na komputerze przez 420 s"},
        EndCase{"WrongPassword", "inne-haslo-2024", "en_US.UTF-8", AnswerAndExpectStep9, false, kExitWrongPassword,
                "wrong password"},
        EndCase{"Expired", "", "en_US.UTF-8", nullptr, true, kExitExpired, "the code has expired, ask for a new one"},
        EndCase{"ExpiredPolish", "", "pl_PL.UTF-8", nullptr, true, kExitExpired, "kod wygasł, poproś o nowy"}),
    [](const auto& tp) { return tp.param.name; });

TEST_F(Program, WithoutPasswordOnInputStops) {
  // Empty standard input means there is no password, which ends with kExitError.
  const e2e::Ran r = RunToEnd({"login", email_}, "");
  EXPECT_EQ(r.status, kExitError);
  EXPECT_NE(r.err.find("no password"), std::string::npos) << r.err;
}

TEST_F(Program, UsageErrorsExitWithTwo) {
  // pair without a code is a usage error.
  const e2e::Ran r = RunToEnd({"pair"}, "");
  EXPECT_EQ(r.status, kExitUsage);
  EXPECT_NE(r.err.find("usage: qmh-phone"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qmh::phone
