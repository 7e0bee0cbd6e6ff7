// Text of the XML members of a ZIP archive (Office Open XML and OpenDocument files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qmh::index::text {

// Chooses the members whose text is wanted, by their name in the archive.
using MemberSelector = std::function<bool(std::string_view name)>;

// What reading an archive took.
struct ZipStats {
  uint64_t consumed = 0;    // decompressed bytes given to the XML parser
  std::size_t members = 0;  // members opened and read
};

// The clipped text of the members that `select` accepts and whose name ends in
// ".xml", read in byte order of their names (at most kMaxZipMembers of them). At
// most kXmlMemberLimit decompressed bytes are read per member and kXmlBudget in all,
// counted on the bytes actually inflated, not on the sizes the archive claims. A
// member that cannot be opened is passed over; an archive that cannot be opened
// gives the empty text. `fd` is an open regular file; it stays the caller's.
std::string ZipXmlText(int fd, const MemberSelector& select, ZipStats* stats = nullptr);
// The same for an archive held in memory.
std::string ZipXmlTextFromMemory(std::string_view archive, const MemberSelector& select, ZipStats* stats = nullptr);

// True when the name's extension (from the last "." after the last "/") is ".xml".
bool HasXmlExtension(std::string_view name);

}  // namespace qmh::index::text
