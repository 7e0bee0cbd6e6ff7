/*
 * Builds the backend with the real grant functions and with a Sweeper whose hooks reach the agent
 * through that same backend. The sweeper is made first, so its hooks go through a shared slot that
 * is filled with the backend's address only at the constructor's end; the backend's own sweep
 * hooks call the sweeper directly. Tray's members keep the sweeper alive until the backend is
 * gone.
 */
#include "ui/tray.h"

#include "core/json.h"
#include "ui/elevate.h"
#include "ui/grants.h"

namespace qmh::ui {

// Adapts the grant functions to Backend's hooks: the bool grant becomes Access::kGrant or kRevoke,
// and the backend's folder list is copied into the elevate helper's own FolderIn type.
Backend::GrantHooks RealGrantHooks() {
  Backend::GrantHooks h;
  h.setServiceAccess = [](const std::string& folder, bool grant, bool write) -> core::Error {
    return SetServiceAccess(folder, grant ? Access::kGrant : Access::kRevoke, write);
  };
  h.grantReadAccess = [](const std::string& item, const std::vector<std::string>& shared) {
    return GrantReadAccess(item, shared);
  };
  h.elevateGrant = [](const std::vector<Backend::FolderIn>& folders) {
    std::vector<FolderIn> in;
    in.reserve(folders.size());
    for (const auto& f : folders) in.push_back(FolderIn{f.path, f.readOnly});
    return ElevateGrant(in);
  };
  return h;
}

Tray::Tray(Backend::Options o) {
  // The sweep reaches the agent through the backend, which is made right after it.
  auto b = std::make_shared<Backend*>(nullptr);
  SweepHooks sh;
  sh.pending = [b]() -> core::Result<std::vector<TrashRecord>> {
    auto r = (*b)->Call("trash_pending");
    // A failed call's error is passed on as is; otherwise the reply's text is decoded as a list of
    // records.
    if (!r.ok()) return r.error();
    return DecodeTrashRecords(r->text);
  };
  // The record is named by its path in a one-member JSON object, and the call's result is
  // discarded.
  sh.done = [b](const std::string& path) {
    (void)(*b)->Call("trash_done", core::RawJSON{core::DumpJson(core::Json{{"path", path}})});
  };
  sh.sharedPaths = [b] { return (*b)->SharedPaths(); };
  sweeper_ = std::make_unique<Sweeper>(std::move(sh));

  Sweeper* sw = sweeper_.get();
  o.grants = RealGrantHooks();
  o.sweep.sweepTrash = [sw] { sw->SweepTrash(); };
  // The event's raw JSON is not used; only the item's path, root and origin become the record.
  o.sweep.recycle = [sw](const Backend::TrashItem& item, const core::RawJSON&) {
    sw->Recycle(TrashRecord{item.path, item.root, item.origin});
  };
  backend_ = std::make_unique<Backend>(std::move(o));
  *b = backend_.get();
}

}  // namespace qmh::ui
