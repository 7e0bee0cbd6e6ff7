/*
 * Decodes one entry of a folder list; a non-object or a mistyped member throws std::runtime_error.
 */
#include "agent/params.h"

#include <stdexcept>

namespace qmh::agent {

void from_json(const core::Json& j, FolderSpec& f) {
  if (!j.is_object()) throw std::runtime_error("oczekiwano obiektu folderu");
  core::ObjectReader r(j);
  r.field("path", f.path).field("read_only", f.read_only);
  if (!r.error().ok()) throw std::runtime_error(r.error().text());
}

}  // namespace qmh::agent
