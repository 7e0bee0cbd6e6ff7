/*
 * Builds test inputs through libzip: archives whose members are made on demand from a head, a run
 * of one repeated byte and a tail, so a member can be far larger than memory. Generator keeps a
 * member and a read position, and Generate answers libzip's source commands from it while
 * zip_close writes the archive. The written bytes can then be edited in place, in the local and
 * central headers of a named member.
 */
#include "index/text/testing.h"

#include <fcntl.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qmh::index::text::testing {

platform::Fd OpenForReading(const std::string& path) {
  return platform::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
}

namespace {

// Streams a member's bytes to libzip.
struct Generator {
  // Points into the caller's members, which are read only when zip_close writes, so they must
  // outlive that call.
  const Member* m;
  uint64_t pos = 0;
  zip_error_t err;

  uint64_t total() const { return m->head.size() + m->fill + m->tail.size(); }

  // Copies from the head, fill and tail in turn, crossing from one to the next within a call. For
  // head "ab", fill 3 and tail "c" (total 6), a read of 4 gives "ab" and two fill bytes, the next
  // gives one fill byte and "c", and a further read gives 0.
  std::size_t Read(char* out, std::size_t len) {
    std::size_t done = 0;
    while (done < len && pos < total()) {
      const uint64_t fillEnd = m->head.size() + m->fill;
      std::size_t n;
      if (pos < m->head.size()) {
        n = std::min<uint64_t>(len - done, m->head.size() - pos);
        std::memcpy(out + done, m->head.data() + pos, n);
      } else if (pos < fillEnd) {
        n = std::min<uint64_t>(len - done, fillEnd - pos);
        std::memset(out + done, m->fillByte, n);
      } else {
        n = std::min<uint64_t>(len - done, total() - pos);
        std::memcpy(out + done, m->tail.data() + (pos - fillEnd), n);
      }
      done += n;
      pos += n;
    }
    return done;
  }
};

// OPEN rewinds so every read starts at the head. FREE deletes the Generator, so a created source
// owns it. STAT reports only the uncompressed size.
zip_int64_t Generate(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* g = static_cast<Generator*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      g->pos = 0;
      return 0;
    case ZIP_SOURCE_READ:
      return static_cast<zip_int64_t>(g->Read(static_cast<char*>(data), len));
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = g->total();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&g->err, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&g->err);
      delete g;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&g->err, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Bytes 0x05 0x00 give 5.
uint16_t Le16(const std::string& s, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

}  // namespace

bool WriteZip(const std::string& path, const std::vector<Member>& members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) return false;
  for (const Member& m : members) {
    auto* g = new Generator{&m};
    zip_error_init(&g->err);
    zip_source_t* src = zip_source_function(z, Generate, g);
    // With no source, the Generator is still freed here.
    if (src == nullptr) {
      zip_error_fini(&g->err);
      delete g;
      zip_discard(z);
      return false;
    }
    const zip_int64_t idx = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // Freeing the source runs ZIP_SOURCE_FREE, which deletes the Generator.
      zip_source_free(src);
      zip_discard(z);
      return false;
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), m.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 9);
  }
  if (zip_close(z) != 0) {
    zip_discard(z);
    return false;
  }
  return true;
}

std::string ZipBytes(const std::vector<Member>& members) {
  TempDir dir;
  const std::string p = dir.at("a.zip");
  if (!WriteZip(p, members)) return {};
  return core::testing::ReadFile(p);
}

namespace {

// Calls `edit` with the offset of each local and central header of member `name`
// and the offset of the header's compression method field within it; the number of
// headers found.
template <class Edit>
int ForEachHeader(std::string& archive, std::string_view name, Edit edit) {
  struct Kind {
    std::string_view sig;
    std::size_t nameLen, nameAt;
    bool central;
  };
  // Name length and name sit at 26 and 30 in a local header, 28 and 46 in a central one.
  // Signatures found inside member data are tried too, and only a matching name is edited.
  const Kind kinds[] = {{"PK\x03\x04", 26, 30, false}, {"PK\x01\x02", 28, 46, true}};
  int found = 0;
  for (const Kind& k : kinds) {
    for (std::size_t at = archive.find(k.sig); at != std::string::npos; at = archive.find(k.sig, at + 1)) {
      if (at + k.nameAt > archive.size()) continue;
      const std::size_t len = Le16(archive, at + k.nameLen);
      if (std::string_view(archive).substr(at + k.nameAt, len) != name) continue;
      edit(at, k.central);
      ++found;
    }
  }
  return found;
}

}  // namespace

// True only when exactly two headers carry the name; the method field is 8 bytes into a local
// header, 10 into a central one.
bool BreakMethod(std::string& archive, std::string_view name) {
  return ForEachHeader(archive, name, [&](std::size_t at, bool central) {
           const std::size_t method = at + (central ? 10 : 8);
           archive[method] = 77;  // not a compression method anyone defines
           archive[method + 1] = 0;
         }) == 2;
}

bool ClaimSize(std::string& archive, std::string_view name, uint32_t size) {
  return ForEachHeader(archive, name, [&](std::size_t at, bool central) {
           // Uncompressed size, 22 bytes into a local header and 24 into a central one,
           // little-endian: 0x01020304 becomes 04 03 02 01.
           const std::size_t field = at + (central ? 24 : 22);
           for (int i = 0; i < 4; ++i) archive[field + i] = static_cast<char>(size >> (8 * i));
         }) == 2;
}

}  // namespace qmh::index::text::testing
