/*
 * Tests how qmh-phone turns results into exit statuses and words for the terminal. ExitCode is
 * checked for every pairing outcome. PairText is checked over a table of results and languages for
 * a fragment that names the cause. RefusalText must give each file-protocol code words of its own
 * that end in the bracketed code. FileExitCode and FileErrorText must tell a refusal, a local
 * mistake and a broken or silent connection apart. The helpers build PairResult values with the
 * outcome, step, code and error that the pairing code produces.
 */
#include "messages.h"

#include <gtest/gtest.h>

#include <set>

#include "cloud/records.h"
#include "core/msgstream.h"
#include "fileproto/idle.h"
#include "files.h"
#include "reply.h"
#include "testrows.h"

namespace qmh::phone {
namespace {

using testing::PrintTo;

// Scripts tell the ends apart by status alone.
TEST(ExitCode, EachEndHasItsStatus) {
  // The cloud error, key mismatch and other failure outcomes have no status of their own, so they
  // all share status 1.
  const std::pair<PairOutcome, int> cases[] = {
      {PairOutcome::kPaired, 0},     {PairOutcome::kLocked, 3},      {PairOutcome::kWrongPassword, 4},
      {PairOutcome::kRefused, 5},    {PairOutcome::kTimeout, 6},     {PairOutcome::kExpired, 7},
      {PairOutcome::kCloudError, 1}, {PairOutcome::kKeyMismatch, 1}, {PairOutcome::kFailed, 1},
  };
  // On failure the outcome's integer value is streamed, so the failing row can be found.
  for (const auto& [o, code] : cases) EXPECT_EQ(ExitCode(o), code) << static_cast<int>(o);
}

// A non-empty code outside the exchange step gets an APIError with status 400 as its error, as a
// refused HTTP request would. In the exchange step the code arrives over signalling, so no
// APIError is attached.
PairResult Result(PairOutcome o, PairStep step = PairStep::kNone, std::string code = "") {
  PairResult r;
  r.outcome = o;
  r.step = step;
  r.code = code;
  if (!code.empty() && step != PairStep::kExchange) {
    r.error = core::Error::WithDetail("refused", cloud::APIError{400, code, "m"});
  }
  return r;
}

// One row of the PairText table; `name` becomes the generated test name.
struct TextCase {
  std::string name;
  PairResult result;
  std::string lang;
  std::string want;  // a part of the text
};

class PairTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(PairTextTest, NamesTheCause) {
  // The asked server and the QR's origin differ on purpose, so each row can show which one its
  // text names.
  const std::string text = PairText(GetParam().result, GetParam().lang, "http://127.0.0.1:9", "https://cloud.example");
  EXPECT_NE(text.find(GetParam().want), std::string::npos) << text;
}

PairResult Paired() {
  PairResult r = Result(PairOutcome::kPaired);
  r.pairing.computerName = "Biurko";
  return r;
}
// The 420 seconds must appear as "420 seconds" in English and as "420 s" in Polish.
PairResult Locked() {
  PairResult r = Result(PairOutcome::kLocked);
  r.retryAfter = 420;
  return r;
}
// A cloud error with an empty code and a plain error stands for a service that cannot be reached
// at the token step.
PairResult Unreachable() {
  PairResult r = Result(PairOutcome::kCloudError, PairStep::kToken);
  r.error = core::Error::New("connection refused");
  return r;
}

// "de" shows that any language other than "pl" falls back to English. The same "not_found" code
// means different things by step: at kToken the device is unknown, so the text points to login,
// while at kClaim the offer is unknown here, so the QR's origin is named.
INSTANTIATE_TEST_SUITE_P(
    All, PairTextTest,
    ::testing::Values(
        TextCase{"PairedEn", Paired(), "en", "paired with Biurko"},
        TextCase{"PairedPl", Paired(), "pl", "sparowano z Biurko"},
        TextCase{"OtherLanguageIsEnglish", Paired(), "de", "paired with Biurko"},
        TextCase{"LockedSeconds", Locked(), "en", "420 seconds"}, TextCase{"LockedSecondsPl", Locked(), "pl", "420 s"},
        TextCase{"Expired", Result(PairOutcome::kExpired), "en", "the code has expired, ask for a new one"},
        TextCase{"ExpiredPl", Result(PairOutcome::kExpired), "pl", "kod wygasł, poproś o nowy"},
        TextCase{"UnreachableNamesTheAddress", Unreachable(), "en", "http://127.0.0.1:9"},
        TextCase{"UnknownCodeFromAnotherService", Result(PairOutcome::kCloudError, PairStep::kClaim, "not_found"), "en",
                 "https://cloud.example"},
        TextCase{"DeviceGone", Result(PairOutcome::kCloudError, PairStep::kToken, "not_found"), "en",
                 "qmh-phone login"},
        TextCase{"Taken", Result(PairOutcome::kCloudError, PairStep::kClaim, "pairing_taken"), "en", "another phone"},
        TextCase{"ComputerOffline", Result(PairOutcome::kCloudError, PairStep::kExchange, "offline"), "en",
                 "not connected"},
        TextCase{"UnknownRefusalKeepsItsCode", Result(PairOutcome::kCloudError, PairStep::kClaim, "teapot"), "en",
                 "[teapot]"}),
    [](const auto& tp) { return tp.param.name; });

// Each code of the file protocol has words of its own in both languages, the code kept
// for scripts.
TEST(RefusalText, EveryProtocolCodeHasItsOwnText) {
  // The file-protocol codes whose texts are checked; a code missing here is not checked at all.
  const char* codes[] = {"bad_request", "unsupported", "error",     "not_allowed",   "no_folder", "outside",
                         "not_found",   "is_dir",      "read_only", "bad_name",      "exists",    "disk_full",
                         "access_denied", "io",        "too_big",   "no_thumb"};
  for (const std::string lang : {"pl", "en"}) {
    const std::string fallback = RefusalText("teapot", lang);
    // The generic words are the unknown code's text cut before its "[". For a fallback of the form
    // "W [teapot]" this gives "W ", and no known code's text may start with it.
    const std::string generic = fallback.substr(0, fallback.find('['));
    std::set<std::string> seen;
    for (const std::string code : codes) {
      const std::string text = RefusalText(code, lang);
      EXPECT_FALSE(text.starts_with(generic)) << lang << " " << code << ": " << text;
      EXPECT_TRUE(text.ends_with(" [" + code + "]")) << text;
      // Within one language, the words before " [" must differ for every code; a repeated text
      // fails the set insert.
      EXPECT_TRUE(seen.insert(text.substr(0, text.find(" ["))).second) << "shared text: " << text;
    }
  }
}

// Scripts tell a computer that could not be reached from one that said no.
TEST(FileExitCode, RefusalsLocalMistakesAndLostConnectionsDiffer) {
  // A computer's refusal maps to status 9. A LocalFile or FolderChoice detail and a remote change
  // are local and map to 1. A bad reply, a closed stream or a silent computer map to 8.
  const std::pair<core::Error, int> cases[] = {
      {RefusalError("not_found"), kExitRequest},
      {core::Error::WithDetail("f", LocalFile{"/x", 2}), kExitError},
      {core::Error::WithDetail("f", FolderChoice{"Filmy", {}, false}), kExitError},
      {core::Error::Wrap("x", kChangedRemotely), kExitError},
      {core::Error::Wrap("x", kBadReply), kExitConnect},
      {core::kStreamClosed, kExitConnect},
      {fileproto::kSilent, kExitConnect},
  };
  for (const auto& [err, code] : cases) EXPECT_EQ(FileExitCode(err), code) << err.text();
}

// A computer that went silent is told apart from one whose connection broke.
TEST(FileErrorText, ASilentComputerIsNamedAsSuch) {
  // The English text must name the silence and its 30 s, not a broken connection.
  EXPECT_NE(FileErrorText(fileproto::kSilent, "en").find("stopped answering (nothing for 30 s)"), std::string::npos)
      << FileErrorText(fileproto::kSilent, "en");
  EXPECT_NE(FileErrorText(fileproto::kSilent, "pl").find("przestał odpowiadać"), std::string::npos);
}

}  // namespace
}  // namespace qmh::phone
