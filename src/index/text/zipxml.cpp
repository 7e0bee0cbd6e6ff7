/*
 * Gets the text of the XML members of a ZIP archive, opened either from a file descriptor or from
 * a buffer in memory. Both entry points open a libzip archive and hand it to ReadArchive.
 * ReadArchive lists the wanted members with Selected and streams each through ReadMember into one
 * accumulator shared by all members, charging every inflated byte to a single budget. The loop
 * stops once the text reaches kMaxText or the budget is spent, and the result is clipped.
 */
#include "index/text/zipxml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "index/text/clip.h"
#include "platform/unix_socket.h"
#include "index/text/limits.h"
#include "index/text/xml.h"

namespace qmh::index::text {

namespace {

// zip_discard closes the archive without writing anything back to it.
struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct MemberCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Member = std::unique_ptr<zip_file_t, MemberCloser>;

// The name is kept for sorting and the index for opening the member after the list is reordered.
struct Entry {
  std::string name;
  zip_uint64_t index;
};

// ZIP_FL_ENC_RAW gives the stored name bytes without conversion, and entries whose name cannot be
// read are skipped. The extension test runs first, so `select` only ever sees ".xml" names.
// Truncating after the sort keeps the first kMaxZipMembers names in byte order, not in archive
// order. The stable sort keeps duplicate names in archive order.
std::vector<Entry> Selected(zip_t* z, const MemberSelector& select) {
  std::vector<Entry> out;
  const zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    const std::string_view n(name);
    if (HasXmlExtension(n) && select(n)) out.push_back({std::string(n), static_cast<zip_uint64_t>(i)});
  }
  // std::string compares bytes as unsigned, so "slide10.xml" sorts before "slide2.xml".
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  if (out.size() > kMaxZipMembers) out.resize(kMaxZipMembers);
  return out;
}

// Feeds at most `limit` decompressed bytes of the member to the XML parser; the
// number of bytes read.
uint64_t ReadMember(zip_file_t* f, uint64_t limit, std::string& acc) {
  uint64_t consumed = 0;
  XmlText(
      [&](std::span<char> buf) -> std::ptrdiff_t {
        // The limit counts bytes already read. Once it is reached the lambda returns 0, which
        // XmlText treats as the end of the member. For example, a 40 MiB member with a 30 MiB
        // limit shows the parser only its first 30 MiB.
        const uint64_t want = std::min<uint64_t>(buf.size(), limit - consumed);
        if (want == 0) return 0;
        const zip_int64_t n = zip_fread(f, buf.data(), want);
        // A libzip read error becomes -1, which ends this member only; the text gathered so far
        // stays in `acc`.
        if (n < 0) return -1;
        consumed += static_cast<uint64_t>(n);
        return static_cast<std::ptrdiff_t>(n);
      },
      acc);
  return consumed;
}

std::string ReadArchive(zip_t* z, const MemberSelector& select, ZipStats* stats) {
  ZipStats local;
  // A local counter stands in when the caller wants no stats, so the loop can count
  // unconditionally.
  ZipStats& st = stats != nullptr ? *stats : local;
  std::string acc;
  uint64_t budget = kXmlBudget;
  for (const Entry& e : Selected(z, select)) {
    // The checks run before each member, so one member may push `acc` past kMaxText; Clip trims
    // the result.
    if (acc.size() >= kMaxText || budget == 0) break;
    // A member that fails to open is skipped without touching the budget or `members`.
    Member f(zip_fopen_index(z, e.index, 0));
    if (f == nullptr) continue;
    // Each member gets the smaller of the per-member limit and what is left of the total, and
    // `used` is bytes actually inflated, never the size the archive claims.
    const uint64_t used = ReadMember(f.get(), std::min(budget, kXmlMemberLimit), acc);
    budget -= used;
    st.consumed += used;
    ++st.members;
  }
  return Clip(acc);
}

}  // namespace

// The base name is what follows the last "/". The comparison is case-sensitive, a trailing "/"
// leaves an empty base and so gives false, and ".xml" alone gives true because its dot is at
// position 0.
bool HasXmlExtension(std::string_view name) {
  const auto slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  return dot != std::string_view::npos && base.substr(dot) == ".xml";
}

std::string ZipXmlText(int fd, const MemberSelector& select, ZipStats* stats) {
  struct stat st {};
  // Anything that is not a regular file, or whose stat fails, gives the empty text.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // The archive takes a descriptor of its own, so the caller's stays open.
  platform::Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  // The duplicate shares its file offset with the caller's descriptor, so the seek back to 0 moves
  // the caller's offset too.
  if (!own || ::lseek(own.get(), 0, SEEK_SET) != 0) return {};
  int err = 0;
  // On success the archive owns the descriptor; on failure it is still ours.
  Archive z(zip_fdopen(own.get(), 0, &err));
  if (z == nullptr) return {};
  (void)own.release();
  return ReadArchive(z.get(), select, stats);
}

// The buffer is read in place; with freep set to 0, libzip never frees it. On a failed open the
// source is still ours to free, while on success the archive holds it and zip_discard releases it.
std::string ZipXmlTextFromMemory(std::string_view archive, const MemberSelector& select, ZipStats* stats) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  if (src == nullptr) {
    zip_error_fini(&err);
    return {};
  }
  Archive z(zip_open_from_source(src, ZIP_RDONLY, &err));
  zip_error_fini(&err);
  if (z == nullptr) {
    zip_source_free(src);
    return {};
  }
  return ReadArchive(z.get(), select, stats);
}

}  // namespace qmh::index::text
