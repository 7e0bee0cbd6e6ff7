/*
 * Builds terminal text from the agent's JSON status: one aligned line per field, with labels
 * chosen by language. Missing or mistyped members never fail; they read as empty, false or a dash.
 * It also neutralises control characters and invalid UTF-8 in untrusted strings, and formats one
 * event per line.
 */
#include "render.h"

#include <fmt/format.h>

#include "core/utf8.h"

namespace qmh::ctl {

namespace {

// A missing member or a non-string value gives an empty string, so callers treat "absent" and
// "empty" alike.
std::string str(const core::Json& j, const char* key) {
  const core::Json* m = core::FindMember(j, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}
// True only for a boolean true; a missing member, a string "true" or a number all read as false.
bool flag(const core::Json& j, const char* key) {
  const core::Json* m = core::FindMember(j, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}
// Labels in Polish or English; the agent's own messages stay as the agent sends them.
struct Labels {
  // Aggregate-initialised by position, so the order of these fields must match the order of the
  // strings in kPolish and kEnglish.
  const char *phase, *link, *online, *offline, *lang, *account, *waitingCode, *computer, *folders, *readOnly, *files,
      *phones, *index, *scanning, *idle, *scanned, *perms, *permsFmt, *yes, *no, *history, *entries, *pairing,
      *pairingUntil, *qrScanned;
};
constexpr Labels kPolish = {"faza", "połączenie", "online", "offline", "język", "konto", " (czeka na kod)", "komputer",
                            "foldery", " (tylko odczyt)", ", plików: ", "telefony", "indeks", "skanuje", "bezczynny",
                            "przejrzano", "uprawnienia", "usuwanie {}, zmiana nazw {}, wysyłanie {}", "tak", "nie",
                            "historia", "wpisów", "parowanie", "do ", ", zeskanowano"};
constexpr Labels kEnglish = {"phase", "connection", "online", "offline", "language", "account", " (waiting for the code)",
                             "computer", "folders", " (read-only)", ", files: ", "phones", "index", "scanning", "idle",
                             "scanned", "permissions", "delete {}, rename {}, upload {}", "yes", "no", "history",
                             "entries", "pairing", "until ", ", scanned"};

// Pads the label plus its colon to 14 columns, e.g. "faza:" followed by 9 spaces. An empty label
// adds no colon, so continuation rows line up under the first value.
void line(std::string& out, std::string_view label, std::string_view value) {
  out += fmt::format("{:<14}{}\n", label.empty() ? std::string() : std::string(label) + ":", value);
}

}  // namespace

std::string RenderStatus(const core::Json& s, const std::string& lang) {
  // Any language other than "pl", including an empty one, gets English labels.
  const Labels& L = lang == "pl" ? kPolish : kEnglish;
  std::string out;
  line(out, L.phase, str(s, "phase"));
  line(out, L.link, flag(s, "online") ? L.online : L.offline);
  line(out, L.lang, str(s, "lang"));
  std::string account = str(s, "email");
  // The pending address is shown only when no confirmed email exists, marked as waiting for its
  // code.
  if (account.empty() && !str(s, "pending_email").empty()) account = str(s, "pending_email") + L.waitingCode;
  std::string who = str(s, "first_name") + (str(s, "last_name").empty() ? "" : " " + str(s, "last_name"));
  if (!who.empty() && !account.empty()) account = who + " <" + account + ">";
  line(out, L.account, account.empty() ? "—" : account);
  line(out, L.computer, str(s, "pc_name").empty() ? "—" : str(s, "pc_name"));

  const core::Json* counts = core::FindMember(s, "folder_files");
  const core::Json* folders = core::FindMember(s, "folders");
  if (folders == nullptr || !folders->is_array() || folders->empty()) {
    line(out, L.folders, "—");
  } else {
    bool first = true;
    for (const auto& f : *folders) {
      std::string id = str(f, "id");
      std::string files;
      // Counts are keyed by folder id. When folder_files is absent, null or lacks the id, the
      // count is omitted. dump() prints the raw JSON value, e.g. 12.
      if (counts != nullptr && counts->is_object() && counts->contains(id)) {
        files = L.files + (*counts)[id].dump();
      }
      // Only the first folder carries the label; the others get the blank label and line up
      // beneath it.
      line(out, first ? L.folders : "", fmt::format("{}{}{}", str(f, "path"), flag(f, "read_only") ? L.readOnly : "", files));
      first = false;
    }
  }
  const core::Json* phones = core::FindMember(s, "phones");
  if (phones == nullptr || !phones->is_array() || phones->empty()) {
    line(out, L.phones, "—");
  } else {
    bool first = true;
    for (const auto& p : *phones) {
      line(out, first ? L.phones : "", fmt::format("{} ({})", str(p, "name"), flag(p, "online") ? L.online : L.offline));
      first = false;
    }
  }
  const core::Json* idx = core::FindMember(s, "index");
  if (idx != nullptr && idx->is_object()) {
    // A missing scanned count is shown as 0.
    const core::Json* n = core::FindMember(*idx, "scanned");
    std::string folder = str(*idx, "folder");
    line(out, L.index, fmt::format("{}, {} {}{}", flag(*idx, "running") ? L.scanning : L.idle, L.scanned,
                                    n != nullptr ? n->dump() : "0", folder.empty() ? "" : " (" + folder + ")"));
  }
  auto yn = [&](const char* k) { return flag(s, k) ? L.yes : L.no; };
  // runtime() because the format string is chosen at run time; it must keep exactly three {}
  // placeholders, filled in the order delete, rename, upload.
  line(out, L.perms,
       fmt::format(fmt::runtime(L.permsFmt), yn("allow_delete"), yn("allow_rename"), yn("allow_upload")));
  const core::Json* hist = core::FindMember(s, "history");
  // Only the number of history entries is shown. A missing or non-array history shows a dash.
  line(out, L.history, hist != nullptr && hist->is_array() ? fmt::format("{} {}", hist->size(), L.entries) : "—");
  const core::Json* pairing = core::FindMember(s, "pairing");
  // The pairing line appears only while the status carries a pairing object.
  if (pairing != nullptr && pairing->is_object()) {
    line(out, L.pairing, fmt::format("{}{}{}", L.pairingUntil, str(*pairing, "expires_at"),
                                      flag(*pairing, "scanned") ? L.qrScanned : ""));
  }
  return out;
}

// Walks the input one rune at a time, copying valid printable runes as their original bytes.
// DecodeRune reports how many bytes to skip, so an invalid byte is replaced and the walk goes on
// after it.
std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = core::DecodeRune(s);
    // C0 controls below 0x20, DEL (0x7f) and the C1 range 0x80–0x9f all count as control.
    const bool control = r < 0x20 || (r >= 0x7f && r <= 0x9f);
    if (r == core::kRuneError || control) {
      core::AppendRune(out, core::kRuneError);
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string RenderEvent(const std::string& name, const core::Json& data) {
  // Null data gives the bare name, with no trailing space.
  if (data.is_null()) return name;
  return name + " " + core::DumpJson(data);
}

}  // namespace qmh::ctl
