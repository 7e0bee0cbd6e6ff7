/*
 * Turns the computer's response messages into checked values. DecodeReply sorts one message into
 * an accepted JSON object, a refusal error carrying the protocol's code, or a kBadReply fault, and
 * the Reply* functions then pull typed members out of an accepted object. Every protocol fault is
 * built by Bad, which wraps kBadReply so callers can test for it with Is. Refusals carry a Refusal
 * detail that RefusalCode reads back. Member treats a JSON null like an absent member, so the
 * optional-member rules apply to both alike.
 */
#include "reply.h"

#include <fmt/format.h>

#include <limits>

namespace qmh::phone {

const core::Error kBadReply = core::Error::New("niezgodna z protokołem");

namespace {

// Every protocol fault goes through here, so each wrapped message still matches kBadReply however
// specific its text is.
core::Error Bad(std::string_view why) {
  return core::Error::Wrap(fmt::format("odpowiedź komputera: {}", why), kBadReply);
}

// Null counts as absent: {"cat":null} reads the same as no "cat". That makes it empty text in
// DecodeEntry, but a fault for a required member such as "name".
const core::Json* Member(const core::Json& obj, std::string_view key) {
  const core::Json* m = core::FindMember(obj, key);
  return m == nullptr || m->is_null() ? nullptr : m;
}

// A required member that is absent or null is a fault, while an optional one becomes empty text. A
// member that is present but not a string is a fault either way, so {"cat":3} is rejected even
// though "cat" is optional.
core::Result<std::string> Text(const core::Json& obj, std::string_view key, bool required) {
  const core::Json* m = Member(obj, key);
  if (m == nullptr) {
    if (required) return Bad(fmt::format("brak \"{}\"", key));
    return std::string();
  }
  if (!m->is_string()) return Bad(fmt::format("\"{}\" nie jest tekstem", key));
  return m->get<std::string>();
}

// Accepts only whole numbers from 0 up to the int64_t maximum. An unsigned value above that, a
// negative integer such as -1, a fraction such as 1.5 and text such as "10" all fall through to
// the fault. `key` is used only in the message.
core::Result<int64_t> Count(const core::Json& m, std::string_view key) {
  if (m.is_number_unsigned()) {
    const auto u = m.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  } else if (m.is_number_integer() && m.get<int64_t>() >= 0) {
    return m.get<int64_t>();
  }
  return Bad(fmt::format("\"{}\" nie jest nieujemną liczbą całkowitą", key));
}

}  // namespace

// The code is kept both in the message text and as a Refusal detail, and the detail is what
// RefusalCode inspects.
core::Error RefusalError(std::string code) {
  std::string text = fmt::format("komputer odmówił [{}]", code);
  return core::Error::WithDetail(std::move(text), Refusal{std::move(code)});
}

std::string RefusalCode(const core::Error& err) {
  const Refusal* r = err.As<Refusal>();
  return r != nullptr ? r->code : std::string();
}

// The checks run in order: parseable JSON, then an object, then a boolean "ok". With "ok" true the
// whole object is handed back for the Reply* readers. With false, "err" must be non-empty text,
// and any code is accepted, including unfamiliar ones such as "teapot".
core::Result<core::Json> DecodeReply(std::span<const uint8_t> msg) {
  auto j = core::ParseJson(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()));
  if (!j.ok()) return Bad("to nie JSON");
  if (!j->is_object()) return Bad("to nie obiekt JSON");
  const core::Json* ok = Member(*j, "ok");
  if (ok == nullptr || !ok->is_boolean()) return Bad("brak \"ok\"");
  if (ok->get<bool>()) return std::move(*j);
  auto code = Text(*j, "err", true);
  if (!code.ok()) return code.error();
  // An empty code would read back from RefusalCode as no refusal at all, so it is treated as a
  // fault instead.
  if (code->empty()) return Bad("pusty \"err\"");
  return RefusalError(std::move(*code));
}

// "name", "rel", "is_dir", "size" and "mtime" are required. "cat" and "folder" are optional and
// become empty text when absent. For the text members only presence and type are checked, so
// "name" may be empty too.
core::Result<filesrv::Entry> DecodeEntry(const core::Json& j) {
  if (!j.is_object()) return Bad("wpis nie jest obiektem");
  filesrv::Entry e;
  auto name = Text(j, "name", true);
  if (!name.ok()) return name.error();
  e.Name = std::move(*name);
  // The folder root has an empty "rel", yet it is always written.
  auto rel = Text(j, "rel", true);
  if (!rel.ok()) return rel.error();
  e.Rel = std::move(*rel);
  const core::Json* dir = Member(j, "is_dir");
  if (dir == nullptr || !dir->is_boolean()) return Bad("wpis bez \"is_dir\"");
  e.IsDir = dir->get<bool>();
  const core::Json* size = Member(j, "size");
  if (size == nullptr) return Bad("wpis bez \"size\"");
  auto n = Count(*size, "size");
  if (!n.ok()) return n.error();
  e.Size = *n;
  // The time must be text that core::Time::Parse accepts; text that is no time, such as
  // "yesterday", is a fault.
  auto mtime = Text(j, "mtime", true);
  if (!mtime.ok()) return mtime.error();
  auto t = core::Time::Parse(*mtime);
  if (!t.ok()) return Bad("\"mtime\" nie jest czasem RFC 3339");
  e.MTime = *t;
  auto cat = Text(j, "cat", false);
  if (!cat.ok()) return cat.error();
  e.Cat = std::move(*cat);
  auto folder = Text(j, "folder", false);
  if (!folder.ok()) return folder.error();
  e.Folder = std::move(*folder);
  return e;
}

core::Result<filesrv::Entry> ReplyEntry(const core::Json& reply) {
  const core::Json* m = Member(reply, "entry");
  if (m == nullptr) return Bad("brak \"entry\"");
  return DecodeEntry(*m);
}

// One bad element fails the whole list, and no partial result is returned.
core::Result<std::vector<filesrv::Entry>> ReplyEntries(const core::Json& reply) {
  std::vector<filesrv::Entry> out;
  const core::Json* m = Member(reply, "entries");
  if (m == nullptr) return out;
  if (!m->is_array()) return Bad("\"entries\" nie jest listą");
  out.reserve(m->size());
  for (const auto& item : *m) {
    auto e = DecodeEntry(item);
    if (!e.ok()) return e.error();
    out.push_back(std::move(*e));
  }
  return out;
}

// Each folder needs a non-empty "id" and a "name" that may be empty. "read_only" is optional and
// false when absent or null, but must be a boolean when given, so 1 is a fault.
core::Result<std::vector<filesrv::FolderInfo>> ReplyFolders(const core::Json& reply) {
  std::vector<filesrv::FolderInfo> out;
  const core::Json* m = Member(reply, "folders");
  if (m == nullptr) return out;
  if (!m->is_array()) return Bad("\"folders\" nie jest listą");
  for (const auto& item : *m) {
    if (!item.is_object()) return Bad("folder nie jest obiektem");
    filesrv::FolderInfo f;
    auto id = Text(item, "id", true);
    if (!id.ok()) return id.error();
    if (id->empty()) return Bad("folder bez \"id\"");
    f.ID = std::move(*id);
    auto name = Text(item, "name", true);
    if (!name.ok()) return name.error();
    f.Name = std::move(*name);
    const core::Json* ro = Member(item, "read_only");
    if (ro != nullptr && !ro->is_boolean()) return Bad("\"read_only\" nie jest wartością logiczną");
    f.ReadOnly = ro != nullptr && ro->get<bool>();
    out.push_back(std::move(f));
  }
  return out;
}

// Every value must pass Count, so {"photo":-3} fails the whole map. A count of zero is kept as an
// entry, not dropped.
core::Result<std::map<std::string, int64_t>> ReplyCounts(const core::Json& reply) {
  std::map<std::string, int64_t> out;
  const core::Json* m = Member(reply, "counts");
  if (m == nullptr) return out;
  if (!m->is_object()) return Bad("\"counts\" nie jest obiektem");
  for (const auto& [cat, v] : m->items()) {
    auto n = Count(v, "counts");
    if (!n.ok()) return n.error();
    out[cat] = *n;
  }
  return out;
}

// Absent and null both give 0, so a caller cannot tell them from an explicit 0.
core::Result<int64_t> ReplyCount(const core::Json& reply, std::string_view key) {
  const core::Json* m = Member(reply, key);
  if (m == nullptr) return int64_t{0};
  return Count(*m, key);
}

// Absent or null gives false; a value such as 1 or "true" is a fault rather than being read as
// true.
core::Result<bool> ReplyFlag(const core::Json& reply, std::string_view key) {
  const core::Json* m = Member(reply, key);
  if (m == nullptr) return false;
  if (!m->is_boolean()) return Bad(fmt::format("\"{}\" nie jest wartością logiczną", key));
  return m->get<bool>();
}

}  // namespace qmh::phone
