#include "render.h"

#include <fmt/format.h>

namespace qmh::ctl {

namespace {

std::string str(const core::Json& j, const char* key) {
  const core::Json* m = core::FindMember(j, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}
bool flag(const core::Json& j, const char* key) {
  const core::Json* m = core::FindMember(j, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}
const char* yesNo(bool b) { return b ? "tak" : "nie"; }

void line(std::string& out, std::string_view label, std::string_view value) {
  out += fmt::format("{:<14}{}\n", label.empty() ? std::string() : std::string(label) + ":", value);
}

}  // namespace

std::string RenderStatus(const core::Json& s) {
  std::string out;
  line(out, "faza", str(s, "phase"));
  line(out, "połączenie", flag(s, "online") ? "online" : "offline");
  line(out, "język", str(s, "lang"));
  std::string account = str(s, "email");
  if (account.empty() && !str(s, "pending_email").empty()) account = str(s, "pending_email") + " (czeka na kod)";
  std::string who = str(s, "first_name") + (str(s, "last_name").empty() ? "" : " " + str(s, "last_name"));
  if (!who.empty() && !account.empty()) account = who + " <" + account + ">";
  line(out, "konto", account.empty() ? "—" : account);
  line(out, "komputer", str(s, "pc_name").empty() ? "—" : str(s, "pc_name"));

  const core::Json* counts = core::FindMember(s, "folder_files");
  const core::Json* folders = core::FindMember(s, "folders");
  if (folders == nullptr || !folders->is_array() || folders->empty()) {
    line(out, "foldery", "—");
  } else {
    bool first = true;
    for (const auto& f : *folders) {
      std::string id = str(f, "id");
      std::string files;
      if (counts != nullptr && counts->is_object() && counts->contains(id)) {
        files = fmt::format(", plików: {}", (*counts)[id].dump());
      }
      line(out, first ? "foldery" : "", fmt::format("{}{}{}", str(f, "path"),
                                                  flag(f, "read_only") ? " (tylko odczyt)" : "", files));
      first = false;
    }
  }
  const core::Json* phones = core::FindMember(s, "phones");
  if (phones == nullptr || !phones->is_array() || phones->empty()) {
    line(out, "telefony", "—");
  } else {
    bool first = true;
    for (const auto& p : *phones) {
      line(out, first ? "telefony" : "", fmt::format("{} ({})", str(p, "name"), flag(p, "online") ? "online" : "offline"));
      first = false;
    }
  }
  const core::Json* idx = core::FindMember(s, "index");
  if (idx != nullptr && idx->is_object()) {
    const core::Json* n = core::FindMember(*idx, "scanned");
    std::string folder = str(*idx, "folder");
    line(out, "indeks", fmt::format("{}, przejrzano {}{}", flag(*idx, "running") ? "skanuje" : "bezczynny",
                                    n != nullptr ? n->dump() : "0", folder.empty() ? "" : " (" + folder + ")"));
  }
  line(out, "uprawnienia", fmt::format("usuwanie {}, zmiana nazw {}, wysyłanie {}", yesNo(flag(s, "allow_delete")),
                                       yesNo(flag(s, "allow_rename")), yesNo(flag(s, "allow_upload"))));
  const core::Json* hist = core::FindMember(s, "history");
  line(out, "historia", hist != nullptr && hist->is_array() ? fmt::format("{} wpisów", hist->size()) : "—");
  const core::Json* pairing = core::FindMember(s, "pairing");
  if (pairing != nullptr && pairing->is_object()) {
    line(out, "parowanie", fmt::format("do {}{}", str(*pairing, "expires_at"),
                                       flag(*pairing, "scanned") ? ", zeskanowano" : ""));
  }
  return out;
}

std::string RenderEvent(const std::string& name, const core::Json& data) {
  if (data.is_null()) return name;
  return name + " " + core::DumpJson(data);
}

}  // namespace qmh::ctl
