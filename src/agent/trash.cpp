// The agent's side of the file service: asking the tray for access to a path the
// service may not read, and the record of items phones moved into the hidden trash.
#include <algorithm>

#include "agent/agent.h"
#include "core/log.h"
#include "core/quote.h"
#include "filesrv/paths.h"

namespace qmh::agent {

using core::Error;

namespace {
constexpr auto kAskEvery = std::chrono::seconds(1);
}  // namespace

bool Agent::askAccess(const std::string& absPath) {
  std::size_t listeners = 0;
  {
    std::lock_guard lk(subMu_);
    listeners = subs_.size();
  }
  core::Logf("pliki: brak dostępu do {} – {}", core::Quote(absPath),
             listeners > 0 ? "proszę aplikację o dopisanie" : "aplikacja nie działa");
  if (listeners == 0) return false;
  {
    std::lock_guard lk(askMu_);
    const auto now = opt_.Now ? opt_.Now() : std::chrono::steady_clock::now();
    auto [it, fresh] = askedAt_.try_emplace(absPath, now);
    if (!fresh) {
      if (now - it->second < kAskEvery) return true;
      it->second = now;
    }
  }
  emit(kEvNeedAccess, core::OrderedJson(NeedAccessEvent{absPath}));
  return true;
}

void Agent::recordTrash(const std::string& folderID, const std::string& rel, const std::string& trashPath) {
  const std::string origin = filesrv::CleanRelText(rel);
  TrashItem item;
  {
    std::lock_guard lk(mu_);
    auto f = std::find_if(st_.folders.begin(), st_.folders.end(),
                          [&](const Folder& x) { return x.id.String() == folderID; });
    if (f == st_.folders.end() || origin.empty()) return;
    item = TrashItem{trashPath, f->path, origin, core::Time::Now()};
    st_.trash.push_back(item);
    if (st_.trash.size() > kTrashMax) {
      st_.trash.erase(st_.trash.begin(), st_.trash.end() - static_cast<std::ptrdiff_t>(kTrashMax));
    }
    if (Error err = saveLocked()) core::Logf("kosz: zapis stanu: {}", err);
  }
  emit(kEvTrashed, core::OrderedJson(item));
}

std::vector<TrashItem> Agent::TrashPending() {
  std::lock_guard lk(mu_);
  return st_.trash;
}

Error Agent::TrashDone(const std::string& path) {
  std::lock_guard lk(mu_);
  // Paths are case-sensitive here: only the very same path is the same item.
  auto it = std::find_if(st_.trash.begin(), st_.trash.end(), [&](const TrashItem& t) { return t.path == path; });
  if (it == st_.trash.end()) return {};
  st_.trash.erase(it);
  return saveLocked();
}

}  // namespace qmh::agent
