/*
 * Serializes shared-folder info and listing entries to ordered JSON through ObjectWriter, so keys
 * appear in the order written here.
 */
#include "filesrv/entry.h"

namespace qmh::filesrv {

void to_json(core::OrderedJson& j, const FolderInfo& f) {
  j = core::ObjectWriter().field("id", f.ID).field("name", f.Name).field("read_only", f.ReadOnly).take();
}

void to_json(core::OrderedJson& j, const Entry& e) {
  // The trailing true drops cat and folder when they are empty, as the tests confirm.
  j = core::ObjectWriter()
          .field("name", e.Name)
          .field("rel", e.Rel)
          .field("is_dir", e.IsDir)
          .field("size", e.Size)
          .field("mtime", e.MTime)
          .field("cat", e.Cat, true)
          .field("folder", e.Folder, true)
          .take();
}

}  // namespace qmh::filesrv
