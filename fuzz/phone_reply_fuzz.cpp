// Feeds arbitrary bytes to the phone simulator's reading of a computer's answer: one
// response message and every member a command takes from it. Nothing may crash, and
// an accepted answer's entries must be usable as they are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qmh-phone/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qmh;
  auto reply = phone::DecodeReply(std::span(data, size));
  if (!reply.ok()) {
    // A refusal carries a code; anything else is a bad reply.
    if (phone::RefusalCode(reply.error()).empty() && !reply.error().Is(phone::kBadReply)) std::abort();
    return 0;
  }
  (void)phone::ReplyEntry(*reply);
  if (auto entries = phone::ReplyEntries(*reply); entries.ok()) {
    for (const auto& e : *entries) {
      if (e.Size < 0) std::abort();
    }
  }
  (void)phone::ReplyFolders(*reply);
  (void)phone::ReplyCounts(*reply);
  if (auto n = phone::ReplyCount(*reply, "n"); n.ok() && *n < 0) std::abort();
  (void)phone::ReplyFlag(*reply, "eof");
  return 0;
}
