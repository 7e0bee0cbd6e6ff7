// The backend with the real pieces joined to it: the folder-access grants (and their
// elevated helper) and the desktop-trash sweep, which talks to the agent through the
// backend's own calls. The tray's shells and qmhctl hold one of these.
#pragma once

#include <memory>

#include "ui/backend.h"
#include "ui/sweep.h"

namespace qmh::ui {

// The grant hooks of the running system.
Backend::GrantHooks RealGrantHooks();

class Tray {
 public:
  // `o.grants` and `o.sweep` are filled in here.
  explicit Tray(Backend::Options o);
  Backend& backend() { return *backend_; }

 private:
  // Declared first, destroyed last: the backend's threads use it until they end.
  std::unique_ptr<Sweeper> sweeper_;
  std::unique_ptr<Backend> backend_;
};

}  // namespace qmh::ui
