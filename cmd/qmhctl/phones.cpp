/*
 * Formats the agent's status JSON for qmhctl phones and remove-phone, and resolves a person's
 * query to paired phones. Small readers pull strings, flags and arrays out of records, with
 * defaults when a member is missing or has another type. Rows of cells are built per phone or
 * history record and aligned into columns. Text shown on the terminal passes through Printable,
 * while ids and names used for matching stay raw. Texts are Polish for pl and English otherwise.
 */
#include "phones.h"

#include <utf8proc.h>

#include <fmt/format.h>

#include <algorithm>

#include "core/utf8.h"
#include "render.h"

namespace qmh::ctl {

namespace {

struct Texts {
  const char *phones, *none, *online, *lastSeen, *never, *added, *history, *noHistory;
  const char *connected, *paired, *pairFailed, *removed, *blocked;
  const char *removedOne, *blockedOne, *noMatch, *ambiguous;
};
constexpr Texts kPolish = {"Telefony:", "Brak sparowanych telefonów – dodaj telefon: qmhctl pair",
                           "połączony teraz", "ostatnio {}", "nigdy", "dodany {}",
                           "Ostatnie zdarzenia (od najnowszych):", "Historia jest pusta.",
                           "połączenie", "sparowanie", "nieudane parowanie", "usunięcie", "usunięcie i blokada",
                           "usunięto {}", "zablokowano {}",
                           "żaden sparowany telefon nie ma nazwy ani id „{}” – listę pokaże: qmhctl phones",
                           "kilka telefonów ma nazwę „{}” – podaj id jednego z nich: qmhctl remove-phone ID"};
constexpr Texts kEnglish = {"Phones:", "No paired phones – add one: qmhctl pair",
                            "online now", "last seen {}", "never", "added {}",
                            "Recent history (newest first):", "The history is empty.",
                            "connected", "paired", "pairing failed", "removed", "removed and blocked",
                            "removed {}", "blocked {}",
                            "no paired phone has the name or id \"{}\" – see the list: qmhctl phones",
                            "several phones are named \"{}\" – give the id of one: qmhctl remove-phone ID"};

const Texts& TextsFor(const std::string& lang) { return lang == "pl" ? kPolish : kEnglish; }

// The member unchanged, for matching and time parsing; str is the same passed through Printable
// for display.
std::string raw(const core::Json& j, const char* key) {
  const core::Json* m = core::FindMember(j, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}
std::string str(const core::Json& j, const char* key) { return Printable(raw(j, key)); }
// True only for a boolean true; a missing flag or the string "true" counts as false.
bool flag(const core::Json& j, const char* key) {
  const core::Json* m = core::FindMember(j, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}
const core::Json& list(const core::Json& status, const char* key) {
  // Static because the result is returned by reference; a missing list, null or any other
  // non-array reads as empty.
  static const core::Json kEmpty = core::Json::array();
  const core::Json* m = core::FindMember(status, key);
  return m != nullptr && m->is_array() ? *m : kEmpty;
}

// "never" for the zero time, the text itself when it is no RFC 3339 time.
std::string timeText(const std::string& text, const Texts& t, const TimeText& when) {
  auto parsed = core::Time::Parse(text);
  // A value that does not parse as a time, such as a word, is shown as it came, made printable.
  if (!parsed.ok()) return Printable(text);
  return parsed->IsZero() ? t.never : when(*parsed);
}

// Rows of cells padded to common widths, two blanks apart, each line indented by two.
std::string columns(const std::vector<std::vector<std::string>>& rows) {
  // Widths are counted in runes, not bytes, so a two-byte Ł counts once. Rows may differ in
  // length, as history rows without an address do.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], core::RuneCount(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    // The leading blank plus each cell's own blank gives the two-blank indent. Padding of width -
    // length + 1, plus the next cell's blank, gives two blanks between columns. Example: with
    // width 7, Łucja (5 runes) is padded by 3, so 4 blanks follow it.
    std::string line = " ";
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += " " + row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - core::RuneCount(row[i]) + 1, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::vector<std::string> phoneRow(const core::Json& p, const Texts& t, const TimeText& when) {
  std::string seen = flag(p, "online") ? std::string(t.online)
                                       : fmt::format(fmt::runtime(t.lastSeen), timeText(raw(p, "last_seen"), t, when));
  return {str(p, "name"), seen, fmt::format(fmt::runtime(t.added), timeText(raw(p, "added_at"), t, when))};
}

std::string kindText(const std::string& kind, const Texts& t) {
  if (kind == "connected") return t.connected;
  if (kind == "paired") return t.paired;
  if (kind == "pair_failed") return t.pairFailed;
  if (kind == "removed") return t.removed;
  if (kind == "blocked") return t.blocked;
  // Any other kind is shown as its own name, made printable.
  return Printable(kind);
}

// Equal under simple case folding; invalid bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    // Each side advances by its own rune's byte length, so runes encoded in different numbers of
    // bytes still line up.
    auto [ra, na] = core::DecodeRune(a);
    auto [rb, nb] = core::DecodeRune(b);
    if (ra == core::kRuneError || rb == core::kRuneError) {
      if (a.substr(0, na) != b.substr(0, nb)) return false;
    } else if (ra != rb && utf8proc_tolower(static_cast<utf8proc_int32_t>(ra)) !=
                               utf8proc_tolower(static_cast<utf8proc_int32_t>(rb))) {
      return false;
    }
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  // Text left on one side means unequal, so Pixel does not match Pixel 8.
  return a.empty() && b.empty();
}

}  // namespace

std::string RenderPhones(const core::Json& status, const std::string& lang, const TimeText& when) {
  const Texts& t = TextsFor(lang);
  const core::Json& phones = list(status, "phones");
  if (phones.empty()) return std::string(t.none) + "\n";
  std::vector<std::vector<std::string>> rows;
  for (const auto& p : phones) rows.push_back(phoneRow(p, t, when));
  return std::string(t.phones) + "\n" + columns(rows);
}

std::string RenderHistory(const core::Json& status, const std::string& lang, const TimeText& when) {
  const Texts& t = TextsFor(lang);
  const core::Json& history = list(status, "history");
  if (history.empty()) return std::string(t.noHistory) + "\n";
  const core::Json& phones = list(status, "phones");
  auto nameOf = [&](const core::Json& rec) {
    // A name in the record wins. Otherwise the phone with the record's phone_id supplies it, and a
    // phone no longer listed is shown by its id.
    if (std::string n = str(rec, "name"); !n.empty()) return n;
    const std::string id = raw(rec, "phone_id");
    for (const auto& p : phones) {
      if (raw(p, "id") == id) return str(p, "name");
    }
    return Printable(id);
  };
  std::vector<std::vector<std::string>> rows;
  // Walks from the end: with 30 records, i = 0 takes index 29 and the last row shown, i = 19,
  // takes index 10.
  const std::size_t n = std::min(history.size(), kHistoryShown);
  for (std::size_t i = 0; i < n; ++i) {
    const core::Json& rec = history[history.size() - 1 - i];
    std::vector<std::string> row = {timeText(raw(rec, "at"), t, when), kindText(raw(rec, "kind"), t), nameOf(rec)};
    if (std::string ip = str(rec, "ip"); !ip.empty()) row.push_back(ip);
    rows.push_back(std::move(row));
  }
  return std::string(t.history) + "\n" + columns(rows);
}

std::vector<core::Json> FindPhones(const core::Json& status, std::string_view idOrName) {
  // Without this check an empty query would match every phone whose id or name is missing or
  // empty, since two empty strings compare equal.
  if (idOrName.empty()) return {};
  const core::Json& phones = list(status, "phones");
  // An id match, also without regard to case, wins outright and returns just that phone.
  for (const auto& p : phones) {
    if (equalFold(raw(p, "id"), idOrName)) return {p};
  }
  std::vector<core::Json> named;
  // Otherwise every phone with the same name under case folding, in list order: possibly several,
  // or none.
  for (const auto& p : phones) {
    if (equalFold(raw(p, "name"), idOrName)) named.push_back(p);
  }
  return named;
}

std::string RemovedText(const core::Json& phone, bool blocked, const std::string& lang) {
  const Texts& t = TextsFor(lang);
  return fmt::format(fmt::runtime(blocked ? t.blockedOne : t.removedOne), str(phone, "name"));
}

std::string NoPhoneText(std::string_view query, const std::string& lang) {
  return fmt::format(fmt::runtime(TextsFor(lang).noMatch), Printable(query));
}

std::string AmbiguousText(std::string_view query, const std::vector<core::Json>& phones, const std::string& lang,
                          const TimeText& when) {
  const Texts& t = TextsFor(lang);
  std::vector<std::vector<std::string>> rows;
  for (const auto& p : phones) {
    auto row = phoneRow(p, t, when);
    // The id goes in front, since the message asks for an id.
    row.insert(row.begin(), str(p, "id"));
    rows.push_back(std::move(row));
  }
  return fmt::format(fmt::runtime(t.ambiguous), Printable(query)) + "\n" + columns(rows);
}

}  // namespace qmh::ctl
