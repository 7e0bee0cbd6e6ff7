/*
 * Turns Response values into compact JSON and builds paged "list" answers. EncodeResponse always
 * writes "ok" and writes the other members only when they are not empty. EncodeListPage clamps
 * offset and len to the entry range, then appends encoded entries while the whole message, closing
 * included, still fits maxBytes.
 */
#include "fileproto/response.h"

#include <algorithm>

#include "core/json.h"

namespace qmh::fileproto {

std::string EncodeResponse(const Response& r) {
  core::ObjectWriter w;
  w.field("ok", r.OK);
  w.field("err", r.Err, true);
  w.field("entries", r.Entries, true);
  w.field("more", r.More, true);
  w.field("folders", r.Folders, true);
  if (r.Entry) w.field("entry", *r.Entry);
  w.field("counts", r.Counts, true);
  w.field("eof", r.Eof, true);
  w.field("n", r.N, true);
  return core::DumpJson(w.take());
}

Response Failure(std::string code) {
  Response r;
  r.Err = std::move(code);
  return r;
}

std::string EncodeListPage(const std::vector<filesrv::Entry>& sorted, int64_t offset, int64_t len,
                           std::size_t maxBytes) {
  const std::size_t total = sorted.size();
  // With 50 entries, offset 45 and len 10, first is 45 and last is 45 + min(10, 5) = 50; a
  // negative offset starts at 0.
  std::size_t first = offset > 0 ? static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(offset), total)) : 0;
  std::size_t last = total;
  if (len > 0) last = first + static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(len), total - first));

  // Entries are encoded one by one so the page can stop at the first that would not fit;
  // the envelope is written around them by hand in the same compact form.
  static constexpr std::string_view kHead = R"({"ok":true,"entries":[)";
  static constexpr std::string_view kTailMore = R"(],"more":true})";
  static constexpr std::string_view kTail = "]}";
  std::string body;
  std::size_t end = first;
  for (; end < last; ++end) {
    core::OrderedJson j = sorted[end];
    std::string one = core::DumpJson(j);
    const std::size_t sep = end > first ? 1 : 0;
    // The tail depends on whether entries remain after this one, so the size check counts the
    // exact closing text.
    const bool more = end + 1 < total;
    const std::size_t need = kHead.size() + body.size() + sep + one.size() + (more ? kTailMore.size() : kTail.size());
    if (maxBytes != 0 && need > maxBytes) break;
    if (sep) body += ',';
    body += one;
  }
  // When nothing fits or the range is empty, a plain response is built instead, still carrying
  // "more" when entries remain.
  if (end == first) {
    Response r;
    r.OK = true;
    r.More = end < total;
    return EncodeResponse(r);
  }
  std::string out;
  out.reserve(kHead.size() + body.size() + kTailMore.size());
  out.append(kHead).append(body).append(end < total ? kTailMore : kTail);
  return out;
}

}  // namespace qmh::fileproto
