// What qmh-phone tells the person at the terminal, in Polish ("pl") or English (any
// other language): each failure names its cause and what to do next.
#pragma once

#include <string>

#include "cli.h"
#include "core/error.h"
#include "files.h"
#include "login.h"
#include "pairing.h"
#include "state.h"

namespace qmh::phone {

// Exit statuses of the program.
inline constexpr int kExitOK = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitLocked = 3;
inline constexpr int kExitWrongPassword = 4;
inline constexpr int kExitRefused = 5;
inline constexpr int kExitTimeout = 6;
inline constexpr int kExitExpired = 7;
inline constexpr int kExitConnect = 8;  // no connection to the computer, or it broke off
inline constexpr int kExitRequest = 9;  // the computer refused a file request

int ExitCode(PairOutcome o);

std::string UsageText(const std::string& lang);
// One line on what was wrong with the command line.
std::string UsageProblemText(const UsageProblem& p, const std::string& lang);

// The end of a pairing. `server` is the service asked, `qrOrigin` the one the code names.
std::string PairText(const PairResult& r, const std::string& lang, const std::string& server,
                     const std::string& qrOrigin);
// A failed login: the service's refusal, or a service that cannot be reached.
std::string LoginErrorText(const core::Error& err, const std::string& lang, const std::string& server);

std::string LoggedInText(const LoginResult& r, const std::string& lang);
// The state as `status` shows it.
std::string StatusText(const State& s, const std::string& lang);
// Without a state file, or with one that cannot be used.
std::string NoStateText(const std::string& path, const std::string& lang);
std::string StateErrorText(const core::Error& err, const std::string& path, bool saving, const std::string& lang);
std::string BadQRText(const core::Error& err, const std::string& lang);

// A paired computer that cannot be chosen (ChoosePairing's errors).
std::string ChooseErrorText(const core::Error& err, const std::string& lang);
// A failed Dial: what went wrong on the way to the computer and what to do.
std::string DialErrorText(const core::Error& err, const std::string& lang, const std::string& server,
                          const std::string& computer);
// A failed file command: the computer's refusal, a local file, a FOLDER argument, or the
// connection.
std::string FileErrorText(const core::Error& err, const std::string& lang);
int FileExitCode(const core::Error& err);
// The computer's refusal with the protocol's code, the code kept at the end.
std::string RefusalText(const std::string& code, const std::string& lang);

// What the file commands print.
std::string FolderLine(const filesrv::FolderInfo& f, const std::string& lang);
std::string GotText(const Files::Got& got, const std::string& local, const std::string& lang);
std::string PutText(const filesrv::Entry& e, const std::string& local, const std::string& lang);
std::string RenamedText(const std::string& rel, const filesrv::Entry& e, const std::string& lang);
std::string DeletedText(const std::string& rel, const std::string& lang);
std::string TransferredText(int64_t done, int64_t total, const std::string& lang);
std::string NoLocalNameText(const std::string& rel, const std::string& lang);
std::string OutputFailedText(const std::string& lang);
// "line 3: ", before a failure in the shell.
std::string LinePrefix(int line, const std::string& lang);

struct Texts {
  const char* password;   // the prompt for the account password
  const char* noInput;    // standard input ended before a password
  const char* noHome;     // no default place for the state file
  const char* claimed;    // progress: the service took the code
  const char* confirmed;  // progress: the computer's confirmation checked out
};
const Texts& TextsFor(const std::string& lang);

}  // namespace qmh::phone
