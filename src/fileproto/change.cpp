// Renames and deletions: each checks the owner's switch first, logs what it refused or
// what failed, and tells the catalog what changed.
#include "core/log.h"
#include "core/quote.h"
#include "fileproto/ops.h"

namespace qmh::fileproto {
namespace {

// No hook means every change is off, as Allowed answers.
Perms currentPerms(const Catalog& cat) { return cat.Perms ? cat.Perms() : Perms{}; }

}  // namespace

Response serveRename(const filesrv::Server& server, const Catalog& cat, const Request& req) {
  // One reading of the switches serves both the check and the log line.
  if (const Perms p = currentPerms(cat); !p.Rename) {
    core::Logf("pliki: zmiana nazwy {} odrzucona – wyłączone w ustawieniach ({})", core::Quote(req.Rel),
               FormatPerms(p));
    return Failure("not_allowed");
  }
  auto e = server.Rename(req.Folder, req.Rel, req.Name);
  if (!e.ok()) {
    core::Logf("pliki: zmiana nazwy {} → {}: {}", core::Quote(req.Rel), core::Quote(req.Name), e.error().text());
    return Failure(ErrCode(e.error()));
  }
  if (cat.Changed) cat.Changed(req.Folder, {req.Rel, e->Rel});
  Response r;
  r.OK = true;
  r.Entry = std::move(*e);
  return r;
}

Response serveDelete(const filesrv::Server& server, const Catalog& cat, const Request& req) {
  if (const Perms p = currentPerms(cat); !p.Delete) {
    core::Logf("pliki: usuwanie {} odrzucone – wyłączone w ustawieniach ({})", core::Quote(req.Rel),
               FormatPerms(p));
    return Failure("not_allowed");
  }
  auto trashPath = server.Delete(req.Folder, req.Rel);
  if (!trashPath.ok()) {
    core::Logf("pliki: usuwanie {}: {}", core::Quote(req.Rel), trashPath.error().text());
    return Failure(ErrCode(trashPath.error()));
  }
  if (cat.Changed) cat.Changed(req.Folder, {req.Rel});
  if (cat.Trashed) cat.Trashed(req.Folder, req.Rel, *trashPath);
  Response r;
  r.OK = true;
  return r;
}

}  // namespace qmh::fileproto
