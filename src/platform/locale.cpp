#include "platform/locale.h"

#include <cstdlib>

namespace qmh::platform {

std::string UserLocaleName() {
  std::string name;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') {
      name = v;
      break;
    }
  }
  // "pl_PL.UTF-8@euro" → "pl_PL": neither encoding nor modifier names a language.
  name = name.substr(0, name.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return {};
  return name;
}

}  // namespace qmh::platform
