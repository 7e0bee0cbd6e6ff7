/*
 * Serves one "thumb" request. The file is opened through the file server and refused as too_big
 * from its size alone when it exceeds the thumbnail limit. Otherwise a JPEG is decoded while
 * holding a thumbnail slot, and two messages are sent: a JSON answer whose "n" gives the JPEG's
 * length, then the JPEG bytes. Only a transport error is returned, which ends Serve.
 */
#include "core/context.h"
#include "fileproto/ops.h"
#include "thumb/thumb.h"

namespace qmh::fileproto {
namespace {

// Holds one of the agent's thumbnail slots while decoding; waits while both are taken.
core::Result<core::Bytes> makeInSlot(thumb::Source& src, int64_t len) {
  // With the background context, waiting for a slot is not cancelled if the phone goes away.
  auto slot = thumb::AcquireSlot(core::Context::Background());
  if (!slot.ok()) return slot.error();
  return thumb::MakeThumb(src, thumb::BoxSide(len));
}

}  // namespace

core::Error ServeThumb(Transport& t, const filesrv::Server& server, const Request& req) {
  auto opened = server.Open(req.Folder, req.Rel);
  if (!opened.ok()) return Send(t, Failure(ErrCode(opened.error())));
  thumb::FdSource src(opened->file.fd());
  if (src.Size() > thumb::kMaxFileSize) return Send(t, Failure("too_big"));

  auto jpeg = makeInSlot(src, req.Len);
  // The file is closed once decoding is done, before anything is sent.
  opened->file.Close();
  if (!jpeg.ok()) return Send(t, Failure(jpeg.error().Is(thumb::kTooBig) ? "too_big" : "no_thumb"));

  Response r;
  r.OK = true;
  r.N = static_cast<int64_t>(jpeg->size());
  if (auto err = Send(t, r); !err.ok()) return err;
  // The JSON's "n" equals this message's length.
  return t.Send(*jpeg);
}

}  // namespace qmh::fileproto
