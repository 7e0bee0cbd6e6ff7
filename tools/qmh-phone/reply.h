// The computer's answers to file requests, read strictly: a member of the wrong type or
// a missing one is the computer's fault (kBadReply), told apart from its refusals, which
// carry the protocol's code.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "filesrv/entry.h"

namespace qmh::phone {

// An answer that does not follow the protocol. The connection is out of step afterwards.
extern const core::Error kBadReply;

// The detail of a refusal ("ok": false): the protocol's code, "not_found" say.
struct Refusal {
  std::string code;
};
core::Error RefusalError(std::string code);
// The refusal's code; empty when `err` is no refusal.
std::string RefusalCode(const core::Error& err);

// One response message: the JSON object of an accepted request, a RefusalError for
// "ok": false with its "err", kBadReply for anything else.
core::Result<core::Json> DecodeReply(std::span<const uint8_t> msg);

// Members of an accepted reply. Absent lists and maps are empty, as the computer leaves
// empty members out.
core::Result<filesrv::Entry> DecodeEntry(const core::Json& j);
core::Result<filesrv::Entry> ReplyEntry(const core::Json& reply);  // "entry", required
core::Result<std::vector<filesrv::Entry>> ReplyEntries(const core::Json& reply);
core::Result<std::vector<filesrv::FolderInfo>> ReplyFolders(const core::Json& reply);
core::Result<std::map<std::string, int64_t>> ReplyCounts(const core::Json& reply);
// A non-negative integer member ("n"); 0 when absent.
core::Result<int64_t> ReplyCount(const core::Json& reply, std::string_view key);
// A boolean member ("eof", "more"); false when absent.
core::Result<bool> ReplyFlag(const core::Json& reply, std::string_view key);

}  // namespace qmh::phone
