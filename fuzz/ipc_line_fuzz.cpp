// Feeds arbitrary bytes through the socket's line framing and every record decoder.
// The first byte picks the line limit and the size of the pieces fed, so both the
// real 1 MiB limit and tiny ones (where the too-long path is easy to reach) are tried.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/framing.h"
#include "ipc/records.h"

namespace {

using namespace qmh::ipc;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Decoding a record again after encoding it must give the same record.
void DecodeAll(std::string_view line) {
  const bool isEvent = IsEventLine(line);
  if (auto req = DecodeRequest(line); req.ok()) {
    auto again = DecodeRequest(EncodeRequest(*req));
    Check(again.ok() && again->id == req->id && again->method == req->method &&
          again->params == req->params);
    Check(!req->params.is_null());
  }
  if (auto resp = DecodeResponse(line); resp.ok()) {
    auto again = DecodeResponse(EncodeResponse(*resp));
    Check(again.ok() && again->id == resp->id && again->error.has_value() == resp->error.has_value());
    if (resp->error) {
      Check(again->error->Text() == resp->error->Text());
    } else {
      Check(again->result == resp->result);
    }
  }
  auto ev = DecodeEvent(line);
  // Every decodable event is an event line, and the other way round.
  Check(ev.ok() == isEvent);
  if (ev.ok()) {
    Check(!ev->event.empty() && !ev->data.empty());
    auto again = DecodeEvent(EncodeEvent(*ev));
    Check(again.ok() && again->event == ev->event && again->data == ev->data);
    Check(IsEventLine(EncodeEvent(*ev)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t maxLine = (mode & 0x80) != 0 ? kMaxLine : (mode & 0x3F) + 1u;
  const std::size_t piece = ((mode >> 6) & 1) != 0 ? 1 : 7;

  LineSplitter split(maxLine);
  std::string seen;  // the bytes handed out so far, line feeds put back
  bool failed = false;
  for (std::size_t off = 0; off < input.size() && !failed; off += piece) {
    split.Feed(input.substr(off, piece));
    for (;;) {
      auto line = split.Next();
      if (!line.ok()) {
        failed = true;
        break;
      }
      if (!*line) break;
      const std::string& l = **line;
      Check(l.size() < maxLine && l.find('\n') == std::string::npos);
      DecodeAll(l);
      seen += l;
      seen += '\n';
    }
  }
  if (failed) {
    Check(!split.Next().ok());  // stays failed
    Check(!split.Rest());
    return 0;
  }
  if (auto rest = split.Rest()) {
    Check(rest->size() < maxLine && rest->find('\n') == std::string::npos);
    DecodeAll(*rest);
    seen += *rest;
  }
  // Lines give back the input, less the carriage returns dropped before line feeds.
  std::string expect;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const bool crBeforeLF = input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n';
    const bool finalCR = input[i] == '\r' && i + 1 == input.size();
    if (!crBeforeLF && !finalCR) expect += input[i];
  }
  Check(seen == expect);
  return 0;
}
