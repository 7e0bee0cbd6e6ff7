// Known-answer checking: each vector file names its topic; a checker per topic runs
// every case of the file against the project's code.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"

namespace qmh::devtools {

struct CaseResult {
  std::string name;     // "<topic>/<case name or index>"
  std::string failure;  // empty: the case passed
};

using TopicChecker = std::function<std::vector<CaseResult>(const core::Json& doc)>;

// Every topic the project can check, by the "topic" member of a vector file (files
// without one, such as the public Noise vectors, are named by their file name stem).
const std::map<std::string, TopicChecker>& Checkers();

// Checks every *.json file of `dir`; a file whose topic has no checker is one failed case.
std::vector<CaseResult> CheckDir(const std::string& dir);

// Checkers of each area (defined beside the code they exercise).
std::vector<CaseResult> CheckServiceSID(const core::Json& doc);
std::vector<CaseResult> CheckSigMsg(const core::Json& doc);
std::vector<CaseResult> CheckB64Url(const core::Json& doc);
std::vector<CaseResult> CheckPasswordSecret(const core::Json& doc);
std::vector<CaseResult> CheckClaimKey(const core::Json& doc);
std::vector<CaseResult> CheckQRText(const core::Json& doc);
std::vector<CaseResult> CheckCPace(const core::Json& doc);
std::vector<CaseResult> CheckTransferPrologue(const core::Json& doc);
std::vector<CaseResult> CheckDHSig(const core::Json& doc);
std::vector<CaseResult> CheckDeviceTokenSig(const core::Json& doc);
std::vector<CaseResult> CheckApproveSig(const core::Json& doc);
std::vector<CaseResult> CheckNoiseIK(const core::Json& doc);
std::vector<CaseResult> CheckCacophonyNoise(const core::Json& doc);

// Small helpers for checkers.
std::vector<uint8_t> Hex(const std::string& hex);  // throws std::invalid_argument on bad hex
std::string ToHex(const std::vector<uint8_t>& b);

}  // namespace qmh::devtools
