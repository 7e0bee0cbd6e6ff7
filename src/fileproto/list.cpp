/*
 * Answers a "list" with one page of entries sized to the transport's message limit, or sends a
 * failure response when listing fails.
 */
#include "fileproto/ops.h"

namespace qmh::fileproto {

core::Error serveList(Transport& t, const filesrv::Server& server, const Request& req) {
  auto entries = server.List(req.Folder, req.Rel);
  if (!entries.ok()) return Send(t, Failure(ErrCode(entries.error())));
  const std::string json = EncodeListPage(*entries, req.Offset, req.Len, t.MaxMessageSize());
  return t.Send({reinterpret_cast<const uint8_t*>(json.data()), json.size()});
}

}  // namespace qmh::fileproto
