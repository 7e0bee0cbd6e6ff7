// A phone's relative path and new names arrive as arbitrary bytes: cleaning must never
// yield a path that climbs out of the folder, names an internal or hidden entry it
// should not, or carries a control character, and validName must never accept a name
// that is more than one plain visible element.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "filesrv/errors.h"
#include "filesrv/paths.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qmh::filesrv;
  const std::string in(reinterpret_cast<const char*>(data), size);

  auto c = cleanRel(in);
  if (c.ok()) {
    const std::string& rel = *c;
    check(rel.empty() || (rel.front() != '/' && rel.back() != '/'));
    check(rel.find('\\') == std::string::npos);
    check(rel.find("//") == std::string::npos);
    std::size_t i = 0;
    while (i <= rel.size() && !rel.empty()) {
      std::size_t j = rel.find('/', i);
      if (j == std::string::npos) j = rel.size();
      const std::string_view el = std::string_view(rel).substr(i, j - i);
      check(!el.empty() && el != "." && el != "..");
      check(!internalName(el));
      i = j + 1;
    }
    for (unsigned char ch : rel) check(ch >= 0x20);
    const std::string root = "/srv/share";
    check(under(root, CleanSlashPath(root + "/" + rel)));
    check(CleanRelText(rel) == rel);  // cleaning is stable
  } else {
    check(c.error() == ErrOutside || c.error() == ErrNotFound);
  }

  if (validName(in)) {
    check(!in.empty() && in.size() <= 240);
    check(in.find('/') == std::string::npos && in.find('\\') == std::string::npos);
    check(in.find('\0') == std::string::npos && in.find(':') == std::string::npos);
    check(in != "." && in != ".." && !hiddenName(in) && !internalName(in));
    auto one = cleanRel(in);
    check(one.ok() && *one == in);  // a valid name is one plain element
  }
  (void)qmh::core::TrimSpace(in);
  (void)extOf(in);
  return 0;
}
