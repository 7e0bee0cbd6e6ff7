#include "index/text/plain.h"

#include <errno.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/utf8.h"
#include "index/text/clip.h"
#include "index/text/limits.h"

namespace qmh::index::text {

namespace {

bool Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Reads up to buf.size() bytes from the start; the count read, or -1 on a read error.
ssize_t ReadFull(int fd, std::string& buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// True when the file has more than `read` bytes.
bool HasMore(int fd, std::size_t read) {
  char b;
  ssize_t n;
  do {
    n = ::pread(fd, &b, 1, static_cast<off_t>(read));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

std::size_t CutCharacterTail(std::string_view s) {
  std::size_t k = 1;
  for (; k <= 3 && k <= s.size(); ++k) {
    if (!Continuation(static_cast<unsigned char>(s[s.size() - k]))) break;
  }
  if (k > 3 || k > s.size()) return 0;
  const std::string_view tail = s.substr(s.size() - k);
  const auto lead = static_cast<unsigned char>(tail[0]);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (k >= need) return 0;
  if (k >= 2) {
    const auto second = static_cast<unsigned char>(tail[1]);
    if (second < lo || second > hi) return 0;
  }
  return k;
}

std::optional<std::string> FromCp1250(std::string_view bytes) {
  iconv_t cd = ::iconv_open("UTF-8", "CP1250");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Every Windows-1250 character takes at most three bytes in UTF-8.
  std::string out(bytes.size() * 3, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char* o = out.data();
  std::size_t outLeft = out.size();
  const std::size_t rc = ::iconv(cd, &in, &inLeft, &o, &outLeft);
  ::iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1) || inLeft != 0) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

std::string PlainText(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string buf(kPlainRead, '\0');
  const ssize_t got = ReadFull(fd, buf);
  if (got < 0) return {};
  buf.resize(static_cast<std::size_t>(got));

  // A read cut by the limit may end inside a character: that alone does not make
  // a UTF-8 file something else.
  std::string_view utf8 = buf;
  if (buf.size() == kPlainRead && HasMore(fd, buf.size())) utf8.remove_suffix(CutCharacterTail(utf8));
  if (core::ValidUTF8(utf8)) return Clip(utf8);
  if (auto decoded = FromCp1250(buf)) return Clip(*decoded);
  return Clip(buf);
}

}  // namespace qmh::index::text
