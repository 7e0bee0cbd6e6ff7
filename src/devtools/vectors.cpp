/*
 * Runs known-answer vector files. CheckDir lists a directory's *.json files in sorted order and
 * parses each one. It picks a checker from the Checkers table by the file's "topic" member, or by
 * its file name stem, and collects every case result. A parse error, an unknown topic, a checker
 * that returns nothing, or an exception each becomes one failed entry. The file also provides the
 * hex helpers and the service SID checker.
 */
#include "devtools/vectors.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ipc/client.h"

namespace qmh::devtools {

namespace {

// One failed result carrying the given name and reason.
std::vector<CaseResult> oneFailure(const std::string& name, const std::string& why) { return {{name, why}}; }

}  // namespace

std::vector<uint8_t> Hex(const std::string& hex) {
  // Bad input throws, so a checker that lets the exception through has it reported by CheckDir as
  // a malformed file.
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd-length hex");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::vector<uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // For example "3F" gives 3<<4 | 15 = 0x3F.
    out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

std::string ToHex(const std::vector<uint8_t>& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    // High nibble first, in lowercase, so ToHex(Hex(s)) equals s lowercased.
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::vector<CaseResult> CheckServiceSID(const core::Json& doc) {
  std::vector<CaseResult> out;
  for (const auto& c : doc.at("cases")) {
    // at throws when a case lacks "name" or "sid"; CheckDir turns that into a malformed-file
    // failure.
    CaseResult r{"service_sid/" + c.at("name").get<std::string>(), ""};
    auto sid = ipc::ServiceSID(c.at("name").get<std::string>());
    if (!sid.ok()) {
      r.failure = sid.error().text();
    } else if (*sid != c.at("sid").get<std::string>()) {
      r.failure = "got " + *sid + ", want " + c.at("sid").get<std::string>();
    }
    out.push_back(std::move(r));
  }
  return out;
}

const std::map<std::string, TopicChecker>& Checkers() {
  // A function-local static: built once, on the first call, and shared after that.
  static const std::map<std::string, TopicChecker> kCheckers = {
      {"service_sid", CheckServiceSID},
      {"sigmsg", CheckSigMsg},
      {"b64url", CheckB64Url},
      {"password_secret", CheckPasswordSecret},
      {"claim_key", CheckClaimKey},
      {"qr_text", CheckQRText},
      {"cpace", CheckCPace},
      {"transfer_prologue", CheckTransferPrologue},
      {"dh_sig", CheckDHSig},
      {"device_token_sig", CheckDeviceTokenSig},
      {"approve_sig", CheckApproveSig},
      {"noise_ik", CheckNoiseIK},
      {"cacophony_noise_ik", CheckCacophonyNoise},
  };
  return kCheckers;
}

std::vector<CaseResult> CheckDir(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // The error_code overload does not throw. A directory that cannot be opened sets ec and yields
  // no entries, so ec is checked after the loop.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  }
  if (ec) return oneFailure(dir, ec.message());
  // Sorting the paths keeps the order of the results stable from run to run.
  std::sort(files.begin(), files.end());
  std::vector<CaseResult> out;
  for (const auto& f : files) {
    std::ifstream in(f);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = core::ParseJson(text.str());
    if (!doc.ok()) {
      out.push_back({f.filename().string(), doc.error().text()});
      continue;
    }
    const core::Json* topic = core::FindMember(*doc, "topic");
    // A "topic" that is not a string falls back to the stem; for example noise_ik.json gives
    // "noise_ik".
    const std::string name = topic != nullptr && topic->is_string() ? topic->get<std::string>() : f.stem().string();
    auto it = Checkers().find(name);
    if (it == Checkers().end()) {
      out.push_back({name, "no checker for this topic"});
      continue;
    }
    try {
      auto results = it->second(*doc);
      // A file that yields no results is counted as a failure, not as a silent pass.
      if (results.empty()) results.push_back({name, "the file holds no cases"});
      out.insert(out.end(), results.begin(), results.end());
    } catch (const std::exception& e) {
      out.push_back({name, std::string("malformed vector file: ") + e.what()});
    }
  }
  return out;
}

}  // namespace qmh::devtools
