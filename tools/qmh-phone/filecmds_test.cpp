/*
 * Runs commands through phone::Run, as the program does, against an in-memory computer. io_.dial
 * is replaced so every run counts its dials and either returns a set error or connects to that
 * computer. Table cases check parts of standard output, standard error and the exit status, and
 * expect exactly one dial per run. Shell tests write their input to a file that serves as io.in.
 * Dropping wraps the transport to simulate a channel lost after a given number of requests.
 */
#include "filecmds.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/testing.h"
#include "login.h"
#include "messages.h"
#include "testcomputer.h"
#include "testconsole.h"
#include "testrows.h"
#include "thumb/testimg.h"

namespace qmh::phone {
namespace {

using testing::kHomeID;
using testing::MemoryComputer;
using testing::PrintTo;

// A transport that fails from its `failFrom`-th request on, as a dropped channel does.
class Dropping final : public fileproto::Transport {
 public:
  // Only messages starting with {"op" count as requests; with failFrom 2, left_ starts at 1, the
  // first request passes and the second returns kStreamClosed.
  Dropping(std::unique_ptr<fileproto::Transport> t, int failFrom) : t_(std::move(t)), left_(failFrom - 1) {}
  core::Error Send(std::span<const uint8_t> msg) override {
    if (std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()).starts_with(R"({"op")") &&
        left_-- <= 0) {
      return core::kStreamClosed;
    }
    return t_->Send(msg);
  }
  core::Result<core::Bytes> Recv() override { return t_->Recv(); }
  core::Error Close() override { return t_->Close(); }
  std::size_t MaxMessageSize() const override { return t_->MaxMessageSize(); }

 private:
  std::unique_ptr<fileproto::Transport> t_;
  int left_;
};

// The commands run as the program runs them, over a connection to an in-memory computer.
class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceKeys k = NewDeviceKeys();
    State s;
    s.server = "http://127.0.0.1:9";
    s.email = "a@b.pl";
    s.deviceID = core::UUID::New();
    s.name = "qmh-phone";
    s.signPriv = std::move(k.signPriv);
    s.dhPriv = std::move(k.dhPriv);
    s.pairings = {Pairing{core::UUID::New(), core::UUID::New(), "Biurko", core::Bytes(32, 1), core::Bytes(32, 2),
                          core::Time::Now()}};
    cmd_statePath_ = dir_.at("phone.json");
    // Save returns an Error that is false on success; the state is saved so each Run loads it from
    // cmd_statePath_.
    ASSERT_FALSE(Save(cmd_statePath_, s, seal_));

    pc_.home.file("docs/a.txt", "abc");
    // A name with a space and a non-ASCII letter exercises quoting in the shell and in the printed
    // lines.
    pc_.home.file("docs/z spacją.txt", "zzz");
    const auto png = thumb::testimg::PngOf(thumb::testimg::Solid(80, 40, thumb::testimg::kBlue));
    pc_.home.file("pic.png", std::string(png.begin(), png.end()));
    // The dial replacement counts calls and checks that the state's only pairing was chosen. It
    // returns dialError_ when that is set, otherwise a connection to pc_, wrapped in Dropping when
    // failFrom_ is positive.
    io_.dial = [this](const core::Context&, const State&, const Pairing& p,
                      const DialOptions&) -> core::Result<std::unique_ptr<fileproto::Transport>> {
      ++dials_;
      EXPECT_EQ(p.computerName, "Biurko");
      if (!dialError_.ok()) return dialError_;
      auto t = pc_.Connect();
      if (failFrom_ > 0) return std::unique_ptr<fileproto::Transport>(new Dropping(std::move(t), failFrom_));
      return t;
    };
  }
  void TearDown() override {
    if (in_ != nullptr) std::fclose(in_);
  }

  int Run(std::vector<std::string> args) {
    // Every run is pointed at the test's saved state file.
    args.insert(args.begin(), {"-state", cmd_statePath_});
    const ParsedArgs p = ParseArgs(args);
    EXPECT_EQ(p.kind, ParsedArgs::kRun) << UsageProblemText(p.problem, "en");
    return phone::Run(core::Context::Background(), p.cmd, io_);
  }
  int Shell(const std::string& input) {
    // The input is written to a file, which is opened as the shell's standard input and closed in
    // TearDown.
    in_ = std::fopen(dir_.write("in", input).c_str(), "r");
    io_.in = in_;
    return Run({"shell"});
  }
  std::string Out() { return console_.Out(); }
  std::string Err() { return console_.Err(); }

  core::testing::TempDir dir_;
  platform::KeyFileProtector seal_ = NewProtector(dir_.at("protector.key"));
  std::string cmd_statePath_;
  MemoryComputer pc_;
  CapturedConsole console_{dir_, &seal_};
  Console& io_ = console_.io;
  std::FILE* in_ = nullptr;
  int dials_ = 0;
  core::Error dialError_;
  int failFrom_ = 0;
};

struct CommandCase {
  std::string name;
  std::vector<std::string> args;  // "@LOCAL" stands for a file in the test's folder
  int status;
  std::vector<std::string> out;  // parts of standard output
  std::string err;               // a part of standard error; empty: none at all
};

class FileCommandTest : public FileCommands, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(FileCommandTest, PrintsAndExits) {
  const CommandCase& c = GetParam();
  std::vector<std::string> args = c.args;
  for (auto& a : args) {
    // Replaced by a freshly written 11-byte file, which is where Put's "(11 B)" comes from.
    if (a == "@LOCAL") a = dir_.write("local.txt", "local bytes");
  }
  EXPECT_EQ(Run(args), c.status) << Err();
  const std::string out = Out();
  for (const auto& part : c.out) EXPECT_NE(out.find(part), std::string::npos) << "missing " << part << " in\n" << out;
  if (c.err.empty()) {
    EXPECT_EQ(Err(), "");
  } else {
    EXPECT_NE(Err().find(c.err), std::string::npos) << Err();
  }
  // Every command, failing or not, dials exactly once.
  EXPECT_EQ(dials_, 1);
}

INSTANTIATE_TEST_SUITE_P(
    All, FileCommandTest,
    ::testing::Values(
        CommandCase{"Folders", {"folders"}, 0, {"Dom\n", "Zdjęcia (read-only)\n", "1  Muzyka\n"}},
        CommandCase{"FoldersJson", {"folders", "--json"}, 0, {R"({"id":"1","name":"Muzyka","read_only":false})"}},
        CommandCase{"Ls", {"ls", "Dom", "docs"}, 0, {"-            3 ", " a.txt\n", " z spacją.txt\n"}},
        CommandCase{"LsRootShowsDirectories", {"ls", "dom"}, 0, {"d ", " docs\n", " pic.png\n"}},
        CommandCase{"LsJson",
                    {"ls", "Dom", "docs", "--json"},
                    0,
                    {R"([{"name":"a.txt","rel":"docs/a.txt","is_dir":false,"size":3,)"}},
        CommandCase{"Get", {"get", "Dom", "docs/a.txt", "@LOCAL"}, 0, {"downloaded docs/a.txt to "}},
        CommandCase{"GetJson", {"get", "Dom", "docs/a.txt", "@LOCAL", "--json"}, 0, {R"("resumed_from":0)"}},
        CommandCase{"GetMissing", {"get", "Dom", "docs/none.txt", "@LOCAL"}, kExitRequest, {}, "[not_found]"},
        CommandCase{"GetFromUnknownFolder",
                    {"get", "Filmy", "a.txt", "@LOCAL"},
                    kExitError,
                    {},
                    "no shared folder \"Filmy\"; shared: Dom (0b9e4c7e"},
        CommandCase{"GetWithoutAName", {"get", "Dom", "docs/"}, kExitUsage, {}, "name the local file"},
        CommandCase{"Put", {"put", "Dom", "docs", "@LOCAL"}, 0, {"as docs/local.txt (11 B)"}},
        CommandCase{"PutIntoReadOnly", {"put", "Zdjęcia", "", "@LOCAL"}, kExitRequest, {}, "read-only [read_only]"},
        CommandCase{"PutMissingLocal", {"put", "Dom", "", "/nonexistent/x"}, kExitError, {}, "/nonexistent/x"},
        CommandCase{"Mv", {"mv", "Dom", "docs/a.txt", "b.txt"}, 0, {"renamed docs/a.txt to docs/b.txt"}},
        CommandCase{"RmJson", {"rm", "Dom", "docs/a.txt", "--json"}, 0, {"{\"ok\":true}\n"}},
        CommandCase{
            "Search", {"search", "umowa", "najmu"}, 0, {" Dom: docs/umowa.pdf\n", " Zdjęcia: 2024/morze.jpg\n"}},
        CommandCase{"Cats", {"cats"}, 0, {"document 1\nphoto 2\n"}},
        CommandCase{"CatsJson", {"cats", "--json"}, 0, {R"({"document":1,"photo":2})"}},
        CommandCase{"List", {"list", "photo", "5", "2"}, 0, {" Zdjęcia: 2024/morze.jpg\n"}},
        CommandCase{"ThumbIsJpeg", {"thumb", "Dom", "pic.png", "32"}, 0, {"\xFF\xD8\xFF"}},
        CommandCase{"ThumbOfText", {"thumb", "Dom", "docs/a.txt"}, kExitRequest, {}, "[no_thumb]"}),
    [](const auto& tp) { return tp.param.name; });

TEST_F(FileCommands, AFailedDialHasItsOwnStatus) {
  // A service refusal with code "offline" maps to kExitConnect and a message naming the computer.
  dialError_ = core::Error::WithDetail("x", DialFailure{DialFailure::kService, "offline", core::Error::New("y")});
  EXPECT_EQ(Run({"folders"}), kExitConnect);
  EXPECT_NE(Err().find("the computer Biurko is not connected"), std::string::npos) << Err();
}

TEST_F(FileCommands, ShellRunsEveryLineOverOneConnection) {
  const std::string local = dir_.at("z.txt");
  const int status = Shell(
      "# the docs\n"
      "ls Dom docs\n"
      "\n"
      "get Dom 'docs/z spacją.txt' " +
      local +
      "\n"
      "ls Filmy\n"
      "login a@b.pl\n"
      "get Dom \"docs/a.txt\n"
      "rm Dom docs/none.txt\n"
      "cats --json\n");
  EXPECT_EQ(status, kExitError);  // the first failure: an unknown folder
  EXPECT_EQ(dials_, 1);
  EXPECT_EQ(core::testing::ReadFile(local), "zzz");
  const std::string out = Out();
  EXPECT_NE(out.find(" z spacją.txt\n"), std::string::npos) << out;
  EXPECT_NE(out.find("downloaded docs/z spacją.txt"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"document":1,"photo":2})"), std::string::npos) << out;
  const std::string err = Err();
  EXPECT_NE(err.find("line 5: no shared folder \"Filmy\""), std::string::npos) << err;
  EXPECT_NE(err.find("line 6: login is not available in the shell"), std::string::npos) << err;
  EXPECT_NE(err.find("line 7: cannot split the line into words"), std::string::npos) << err;
  EXPECT_NE(err.find("line 8: no such file or folder [not_found]"), std::string::npos) << err;
  // The comment line is neither a command nor a mistake, so it draws no complaint.
  EXPECT_EQ(err.find("line 1:"), std::string::npos) << err;
}

TEST_F(FileCommands, ShellStopsWhenTheConnectionIsGone) {
  failFrom_ = 2;
  EXPECT_EQ(Shell("cats\ncats\ncats\n"), kExitConnect);
  EXPECT_EQ(Out(), "document 1\nphoto 2\n");
  const std::string err = Err();
  EXPECT_NE(err.find("line 2: the connection to the computer broke off"), std::string::npos) << err;
  EXPECT_EQ(err.find("line 3:"), std::string::npos) << err;
}

}  // namespace
}  // namespace qmh::phone
