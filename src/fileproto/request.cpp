#include "fileproto/request.h"

#include <limits>
#include <string_view>

#include "core/json.h"

namespace qmh::fileproto {
namespace {

// Integer members must be whole numbers in range: 1.5 or 1e30 is a malformed request,
// not a silently truncated offset. Absent or null leaves `out` alone.
core::Error readInt(const core::Json& obj, std::string_view key, int64_t& out) {
  const core::Json* m = core::FindMember(obj, key);
  if (m == nullptr || m->is_null()) return {};
  if (m->is_number_unsigned()) {
    auto u = m->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
  } else if (m->is_number_integer()) {
    out = m->get<int64_t>();
    return {};
  }
  return core::Error::New("request: \"" + std::string(key) + "\" is not a 64-bit integer");
}

}  // namespace

core::Result<Request> DecodeRequest(std::span<const uint8_t> msg) {
  auto parsed = core::ParseJson(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()));
  if (!parsed.ok()) return parsed.error();
  const core::Json& j = *parsed;
  // JSON null decodes to an empty request, as {} does; anything else must be an object.
  if (j.is_null()) return Request{};
  if (!j.is_object()) return core::Error::New("request: not a JSON object");

  Request r;
  core::ObjectReader rd(j);
  rd.field("op", r.Op).field("folder", r.Folder).field("rel", r.Rel).field("query", r.Query);
  rd.field("cat", r.Cat).field("name", r.Name).field("final", r.Final);
  if (!rd.error().ok()) return rd.error();
  if (auto err = readInt(j, "offset", r.Offset); !err.ok()) return err;
  if (auto err = readInt(j, "len", r.Len); !err.ok()) return err;
  return r;
}

}  // namespace qmh::fileproto
