#include "fileproto/serve.h"

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "core/log.h"
#include "core/quote.h"
#include "fileproto/ops.h"

namespace qmh::fileproto {

const core::Error kChunkTooLarge = core::Error::New("za duży kawałek");
const core::Error kBadChunk = core::Error::New("uszkodzony kawałek");
const core::Error kBadQuery = core::Error::New("złe zapytanie");

std::string FormatPerms(const Perms& p) {
  return fmt::format("{{Delete:{} Rename:{} Upload:{}}}", p.Delete, p.Rename, p.Upload);
}

std::string ErrCode(const core::Error& err) {
  static const std::pair<const core::Error*, const char*> kCodes[] = {
      {&filesrv::ErrNoFolder, "no_folder"},         {&filesrv::ErrOutside, "outside"},
      {&filesrv::ErrNotFound, "not_found"},         {&filesrv::ErrIsDir, "is_dir"},
      {&filesrv::ErrReadOnly, "read_only"},         {&filesrv::ErrNotAllowed, "not_allowed"},
      {&filesrv::ErrBadName, "bad_name"},           {&filesrv::ErrExists, "exists"},
      {&filesrv::ErrDiskFull, "disk_full"},         {&filesrv::ErrAccessDenied, "access_denied"},
  };
  for (const auto& [kind, code] : kCodes) {
    if (err.Is(*kind)) return code;
  }
  return "error";
}

bool Allowed(const Catalog* catalog, Change which) {
  if (catalog == nullptr || !catalog->Perms) return false;
  const Perms p = catalog->Perms();
  switch (which) {
    case Change::Delete: return p.Delete;
    case Change::Rename: return p.Rename;
    case Change::Upload: return p.Upload;
  }
  return false;
}

core::Error Send(Transport& t, const Response& r) {
  std::string json = EncodeResponse(r);
  const std::size_t max = t.MaxMessageSize();
  if (max != 0 && json.size() > max) json = EncodeResponse(Failure("too_big"));
  return t.Send({reinterpret_cast<const uint8_t*>(json.data()), json.size()});
}

namespace {

// Operations whose whole answer is one response; Serve sends it.
Response answer(const filesrv::Server& server, const Catalog& cat, const Request& req) {
  Response r;
  if (req.Op == "folders") {
    r.Folders = server.Folders();
  } else if (req.Op == "stat") {
    auto e = server.Stat(req.Folder, req.Rel);
    if (!e.ok()) return Failure(ErrCode(e.error()));
    r.Entry = std::move(*e);
  } else if (req.Op == "counts") {
    if (!cat.Counts) return Failure("unsupported");
    auto counts = cat.Counts();
    if (!counts.ok()) return Failure("error");
    r.Counts = std::move(*counts);
  } else if (req.Op == "cat") {
    if (!cat.ByCat) return Failure("unsupported");
    auto found = cat.ByCat(req.Cat, req.Offset, req.Len);
    if (!found.ok()) return Failure("error");
    r.Entries = std::move(*found);
  } else if (req.Op == "rename") {
    return serveRename(server, cat, req);
  } else if (req.Op == "delete") {
    return serveDelete(server, cat, req);
  } else {
    return Failure("bad_request");
  }
  r.OK = true;
  return r;
}

using Received = core::Result<core::Bytes>;

// A search runs while another thread waits for the phone's next message: when that
// wait fails the phone has gone, and the search stops with it. The message, or the
// failure, is what the request loop takes next.
Received serveSearch(Transport& t, const Catalog& cat, const Request& req) {
  if (!cat.Search) {
    (void)Send(t, Failure("unsupported"));
    return t.Recv();
  }
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::optional<Received> next;
  std::thread watch([&t, &next, cancel = cancel] {
    next.emplace(t.Recv());
    if (!next->ok()) cancel();
  });
  auto found = cat.Search(ctx, req.Query);
  Response r;
  if (found.ok()) {
    r.OK = true;
    r.Entries = std::move(*found);
  } else {
    r = Failure(found.error().Is(kBadQuery) ? "bad_request" : "error");
  }
  (void)Send(t, r);  // a phone that has gone does not get it; a script of messages still does
  watch.join();
  cancel();
  return std::move(*next);
}

}  // namespace

core::Error Serve(Transport& t, const filesrv::Server& server, const Catalog* catalog) {
  static const Catalog kNone;
  const Catalog& cat = catalog != nullptr ? *catalog : kNone;
  core::Bytes scratch;  // the "read" buffer, kept across requests
  std::optional<Received> next;  // already received while a search ran
  for (;;) {
    Received msg = next ? std::move(*next) : t.Recv();
    next.reset();
    if (!msg.ok()) return msg.error();
    auto req = DecodeRequest(*msg);
    if (!req.ok()) {
      (void)Send(t, Failure("bad_request"));
      continue;
    }
    // Only "read" and "thumb" end the loop on a failed send: the phone would otherwise
    // take the next message for the announced bytes. Elsewhere the next Recv notices.
    if (req->Op == "read") {
      if (auto err = serveRead(t, server, *req, scratch); !err.ok()) return err;
    } else if (req->Op == "thumb") {
      if (auto err = ServeThumb(t, server, *req); !err.ok()) return err;
    } else if (req->Op == "put") {
      if (auto err = servePut(t, server, cat, *req); !err.ok()) return err;
    } else if (req->Op == "list") {
      (void)serveList(t, server, *req);
    } else if (req->Op == "search") {
      next.emplace(serveSearch(t, cat, *req));
    } else {
      (void)Send(t, answer(server, cat, *req));
    }
  }
}

}  // namespace qmh::fileproto
