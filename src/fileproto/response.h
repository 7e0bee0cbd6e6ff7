// A response: one JSON object per message. Every member but "ok" is left out when it is
// empty, false or zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "filesrv/entry.h"

namespace qmh::fileproto {

struct Response {
  bool OK = false;
  std::string Err;
  std::vector<filesrv::Entry> Entries;
  std::vector<filesrv::FolderInfo> Folders;
  std::optional<filesrv::Entry> Entry;  // present even when the entry's fields are empty
  std::map<std::string, int64_t> Counts;
  bool Eof = false;
  int64_t N = 0;
  bool More = false;  // "list": entries after these remain (see ListPage)
};

std::string EncodeResponse(const Response& r);

// The failure response with code `code`.
Response Failure(std::string code);

// A "list" answer that fits `maxBytes` (0: no limit): the entries from `offset` on (0 or
// below: from the start), at most `len` of them when `len` is above 0, and of those the
// longest prefix whose response fits; "more" tells that entries after it remain.
std::string EncodeListPage(const std::vector<filesrv::Entry>& sorted, int64_t offset, int64_t len,
                           std::size_t maxBytes);

}  // namespace qmh::fileproto
