/*
 * Tests the qmh-phone command line with three table-driven suites and one fixture. ParseArgsTest
 * and ParseFileArgsTest pass argument vectors to ParseArgs. They check the ParsedArgs kind, then
 * the UsageProblem kind when the parse is bad, or the Command fields when it runs.
 * ParseShellLineTest does the same for single lines given to ParseShellLine. RunTest calls Run
 * in-process against a state file in a temporary directory, a key-file protector and a captured
 * console, and counts each use of the password source. Every row's name field becomes its test
 * name, so names must be unique and usable as gtest identifiers.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "core/testing.h"
#include "login.h"
#include "messages.h"
#include "state.h"
#include "testconsole.h"
#include "testrows.h"

namespace qmh::phone {
namespace {

using testing::PrintTo;

// One row of the ParseArgs table. want is compared only when the parse runs and problem only when
// it is bad; of Command, only kind, server, statePath, email, qr, name and json are checked.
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
  // The problem detail is streamed so that a wrong kind shows the word or option the parser
  // stopped on; ASSERT ends the case there.
  ASSERT_EQ(got.kind, GetParam().kind) << got.problem.detail;
  if (got.kind == ParsedArgs::kBad) {
    EXPECT_EQ(got.problem.kind, GetParam().problem) << got.problem.detail;
  }
  // A kHelp result carries nothing further to compare.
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

// Given as pair's word; the rows expect it back unchanged in Command::qr.
const std::string kQR = "qmh1://pair?d=x&k=y";

// The rows pin down these rules. Global options stand only before the command, so -server after
// status is kUnknownOption. --name may come before or after the word. "--" works before the
// command and before a dashed word. -h or --help anywhere gives kHelp. An empty "-server=" is
// kEmptyValue, not a default. --json and --name are refused by commands that do not take them.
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

// The file commands and the connection options.
struct FileArgsCase {
  // One row of the file-command table. For a kBad row, only kind and problem matter, and cmd keeps
  // its unused default.
  std::string name;
  std::vector<std::string> args;
  ParsedArgs::Kind kind;
  Command::Kind cmd = Command::kFolders;
  std::vector<std::string> words;  // Command::args
  // Applied to a Command after its kind and args are set. An empty function means every other
  // field is expected at its default.
  std::function<void(Command&)> want;  // the other fields expected, from a default Command
  UsageProblem::Kind problem{};
};

class ParseFileArgsTest : public ::testing::TestWithParam<FileArgsCase> {};

// Compares the connection fields, the parsed numbers and server. statePath, email, qr and name are
// left out, as no file-command row sets them.
void ExpectSame(const Command& got, const Command& w) {
  EXPECT_EQ(got.kind, w.kind);
  EXPECT_EQ(got.args, w.args);
  EXPECT_EQ(got.json, w.json);
  EXPECT_EQ(got.computer, w.computer);
  EXPECT_EQ(got.bind, w.bind);
  EXPECT_EQ(got.stun, w.stun);
  EXPECT_EQ(got.relayOnly, w.relayOnly);
  EXPECT_EQ(got.offset, w.offset);
  EXPECT_EQ(got.limit, w.limit);
  EXPECT_EQ(got.side, w.side);
  EXPECT_EQ(got.server, w.server);
}

TEST_P(ParseFileArgsTest, Parses) {
  const FileArgsCase& c = GetParam();
  const ParsedArgs got = ParseArgs(c.args);
  ASSERT_EQ(got.kind, c.kind) << got.problem.detail;
  if (got.kind == ParsedArgs::kBad) {
    EXPECT_EQ(got.problem.kind, c.problem) << got.problem.detail;
    return;
  }
  Command w;
  w.kind = c.cmd;
  w.args = c.words;
  if (c.want) c.want(w);
  ExpectSame(got.cmd, w);
}

// The rows show how file commands are parsed. search joins its words with single spaces into one
// arg. list and thumb keep their words in args and also parse the numbers. Repeated -bind values
// add up in order. -relay-only takes no value but accepts "=false", while "=yes" is
// kUnknownOption. A negative side such as "-5" is read as an option, so it gives kUnknownOption
// rather than kBadNumber.
INSTANTIATE_TEST_SUITE_P(
    All, ParseFileArgsTest,
    ::testing::Values(
        FileArgsCase{"Folders", {"folders"}, ParsedArgs::kRun, Command::kFolders},
        FileArgsCase{"LsRoot", {"ls", "Dom"}, ParsedArgs::kRun, Command::kLs, {"Dom"}},
        FileArgsCase{"LsJson", {"ls", "--json", "Dom", "a b"}, ParsedArgs::kRun, Command::kLs, {"Dom", "a b"},
                     [](Command& c) { c.json = true; }},
        FileArgsCase{"GetToLocal", {"get", "Dom", "a.txt", "/tmp/a"}, ParsedArgs::kRun, Command::kGet,
                     {"Dom", "a.txt", "/tmp/a"}},
        FileArgsCase{"DashedNameAfterDashDash", {"rm", "Dom", "--", "-x.txt"}, ParsedArgs::kRun, Command::kRm,
                     {"Dom", "-x.txt"}},
        FileArgsCase{"SearchWordsAreOneQuery", {"search", "umowa", "najmu"}, ParsedArgs::kRun, Command::kSearch,
                     {"umowa najmu"}},
        FileArgsCase{"ListNumbers", {"list", "photo", "20", "10"}, ParsedArgs::kRun, Command::kList,
                     {"photo", "20", "10"}, [](Command& c) {
                       // For "list photo 20 10", the first number goes to offset and the second to
                       // limit.
                       c.offset = 20;
                       c.limit = 10;
                     }},
        FileArgsCase{"ThumbSide", {"thumb", "Dom", "a.jpg", "512"}, ParsedArgs::kRun, Command::kThumb,
                     {"Dom", "a.jpg", "512"}, [](Command& c) { c.side = 512; }},
        FileArgsCase{"ConnectionOptions",
                     {"-computer", "Biurko", "-bind", "127.0.0.1", "--bind=::1", "-stun=stun.example:3478",
                      "-relay-only", "-server", "http://s", "cats"},
                     ParsedArgs::kRun, Command::kCats, {},
                     [](Command& c) {
                       // The option forms are mixed on purpose: one dash with a separate value,
                       // two dashes with "=", and one dash with "=".
                       c.computer = "Biurko";
                       c.bind = {"127.0.0.1", "::1"};
                       c.stun = "stun.example:3478";
                       c.relayOnly = true;
                       c.server = "http://s";
                     }},
        FileArgsCase{"RelayOnlyFalse", {"-relay-only=false", "shell"}, ParsedArgs::kRun, Command::kShell},
        FileArgsCase{"RelayOnlyOtherValue", {"-relay-only=yes", "shell"}, ParsedArgs::kBad, {}, {}, {},
                     UsageProblem::kUnknownOption},
        FileArgsCase{"BindWithoutValue", {"-bind"}, ParsedArgs::kBad, {}, {}, {}, UsageProblem::kMissingValue},
        FileArgsCase{"PutNeedsThree", {"put", "Dom", "x"}, ParsedArgs::kBad, {}, {}, {}, UsageProblem::kArguments},
        FileArgsCase{"LsNeedsAFolder", {"ls"}, ParsedArgs::kBad, {}, {}, {}, UsageProblem::kArguments},
        FileArgsCase{"ListOffsetNotANumber", {"list", "photo", "x"}, ParsedArgs::kBad, {}, {}, {},
                     UsageProblem::kBadNumber},
        FileArgsCase{"NegativeSide", {"thumb", "Dom", "a.jpg", "-5"}, ParsedArgs::kBad, {}, {}, {},
                     UsageProblem::kUnknownOption},
        FileArgsCase{"ThumbHasNoJson", {"thumb", "Dom", "a.jpg", "--json"}, ParsedArgs::kBad, {}, {}, {},
                     UsageProblem::kUnknownOption},
        FileArgsCase{"NameIsOnlyForLoginAndPair", {"put", "Dom", "", "a", "--name", "b"}, ParsedArgs::kBad, {}, {},
                     {}, UsageProblem::kUnknownOption}),
    [](const auto& tp) { return tp.param.name; });

// json is compared too, because a shell line may carry --json after its command.
struct ShellLineCase {
  std::string name;
  std::string line;
  ParsedArgs::Kind kind;
  Command::Kind cmd = Command::kFolders;
  std::vector<std::string> words;
  UsageProblem::Kind problem{};
  bool json = false;
};

class ParseShellLineTest : public ::testing::TestWithParam<ShellLineCase> {};

TEST_P(ParseShellLineTest, Parses) {
  const ShellLineCase& c = GetParam();
  const ParsedArgs got = ParseShellLine(c.line);
  ASSERT_EQ(got.kind, c.kind) << got.problem.detail;
  if (got.kind == ParsedArgs::kBad) {
    EXPECT_EQ(got.problem.kind, c.problem) << got.problem.detail;
    return;
  }
  // Only kHelp gets past the bad-kind return without running, and it has no fields to check.
  if (got.kind != ParsedArgs::kRun) return;
  EXPECT_EQ(got.cmd.kind, c.cmd);
  EXPECT_EQ(got.cmd.args, c.words);
  EXPECT_EQ(got.cmd.json, c.json);
}

// Single and double quotes group words that hold spaces and non-ASCII letters, and a trailing
// newline is dropped. Blank lines and '#' lines both give kNoCommand, and an unclosed quote gives
// kBadWords. A leading global option is read as the command word, so it is kUnknownCommand. login
// and shell are kNotInShell.
INSTANTIATE_TEST_SUITE_P(
    All, ParseShellLineTest,
    ::testing::Values(
        ShellLineCase{"QuotedNames", R"(get Dom 'Moje zdjęcia/a b.jpg' "kopia a.jpg")", ParsedArgs::kRun,
                      Command::kGet, {"Dom", "Moje zdjęcia/a b.jpg", "kopia a.jpg"}},
        ShellLineCase{"Json", "folders --json\n", ParsedArgs::kRun, Command::kFolders, {}, {}, true},
        ShellLineCase{"Help", "help", ParsedArgs::kHelp},
        ShellLineCase{"Blank", "   \n", ParsedArgs::kBad, {}, {}, UsageProblem::kNoCommand},
        ShellLineCase{"Comment", "# nothing", ParsedArgs::kBad, {}, {}, UsageProblem::kNoCommand},
        ShellLineCase{"Unclosed", "ls 'Dom", ParsedArgs::kBad, {}, {}, UsageProblem::kBadWords},
        ShellLineCase{"NoGlobalOptions", "-computer x ls Dom", ParsedArgs::kBad, {}, {},
                      UsageProblem::kUnknownCommand},
        ShellLineCase{"NoLogin", "login a@b.pl", ParsedArgs::kBad, {}, {}, UsageProblem::kNotInShell},
        ShellLineCase{"NoShellInShell", "shell", ParsedArgs::kBad, {}, {}, UsageProblem::kNotInShell},
        ShellLineCase{"WrongArity", "mv Dom a", ParsedArgs::kBad, {}, {}, UsageProblem::kArguments}),
    [](const auto& tp) { return tp.param.name; });

// Run in-process with its output in files and a password source that counts its use.
class RunTest : public ::testing::Test {
 protected:
  // Always returns one fixed password and counts each call in asked_, so a test can assert that no
  // prompt took place.
  void SetUp() override {
    io_.secret = [this](const std::string&) -> core::Result<std::string> {
      ++asked_;
      return std::string("korale-Wisla-2024");
    };
    // The file does not exist until a test calls Save, which is how the no-state case arises.
    cmd_.statePath = dir_.at("phone.json");
  }
  // Every call uses the fixture's cmd_ and io_, so a test can change cmd_ between runs. Output
  // then builds up in the captured console across those runs.
  int Run() { return phone::Run(core::Context::Background(), cmd_, io_); }
  std::string Out() { return console_.Out(); }
  std::string Err() { return console_.Err(); }

  // Members are initialised in declaration order: dir_ first, then seal_, which keeps its key in
  // dir_, then console_, which uses both, then io_, which refers into console_. Reordering them
  // breaks construction.
  core::testing::TempDir dir_;
  platform::KeyFileProtector seal_ = NewProtector(dir_.at("protector.key"));
  CapturedConsole console_{dir_, &seal_};
  Console& io_ = console_.io;
  Command cmd_;
  int asked_ = 0;
};

// The code is in the same shape as a pairing link, so pair cannot fail on it as a malformed word.
// Err() gathers both runs' messages, so the later find passes if either run names "qmh-phone
// login".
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

// A string that is not a pairing code must be rejected while asked_ is still zero, that is, before
// any password prompt.
TEST_F(RunTest, BadCodeIsRefusedBeforeThePassword) {
  cmd_.kind = Command::kPair;
  cmd_.qr = "https://example.com/not-a-code";
  EXPECT_EQ(Run(), kExitError);
  EXPECT_EQ(asked_, 0);
  EXPECT_NE(Err().find("not a valid pairing code"), std::string::npos) << Err();
}

// Saves a phone with one pairing through the same protector, then checks the text output and the
// --json output of status.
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
  // Out() keeps the text from the first run, so the JSON is taken from what comes after it.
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
  // Checked over both outputs together: neither the Base64 form of dhPriv nor any key containing
  // "priv" may appear.
  EXPECT_EQ(all.find(core::StdB64Encode(s.dhPriv.bytes())), std::string::npos);
  EXPECT_EQ(all.find("priv"), std::string::npos);
}

}  // namespace
}  // namespace qmh::phone
