#include "core/log.h"
#include "core/quote.h"
#include "fileproto/ops.h"

namespace qmh::fileproto {

core::Error servePut(Transport& t, const filesrv::Server& server, const Catalog& cat, const Request& req) {
  if (req.Len > kMaxChunk) return kChunkTooLarge;
  core::Bytes data;
  if (req.Len > 0) {
    auto chunk = t.Recv();
    if (!chunk.ok()) return chunk.error();
    if (chunk->size() != static_cast<std::size_t>(req.Len)) return kBadChunk;
    data = std::move(*chunk);
  }
  // The chunk is consumed even when refused, so the next message is a request again.
  // A failed send is left for the next Recv to notice.
  if (!Allowed(&cat, Change::Upload)) {
    (void)Send(t, Failure("not_allowed"));
    return {};
  }

  auto e = server.PutChunk(req.Folder, req.Rel, req.Name, req.Offset, req.Final, data);
  if (!e.ok()) {
    core::Logf("pliki: zapis {} w {}: {}", core::Quote(req.Name), core::Quote(req.Rel), e.error().text());
    (void)Send(t, Failure(ErrCode(e.error())));
    return {};
  }
  Response r;
  r.OK = true;
  if (req.Final) {
    if (cat.Changed) cat.Changed(req.Folder, {e->Rel});
    r.Entry = std::move(*e);
  }
  (void)Send(t, r);
  return {};
}

}  // namespace qmh::fileproto
