/*
 * Turns the share and permissions command arguments into the agent's JSON parameters, and turns
 * the agent's JSON answers into terminal lines. The small readers str and flag forgive a missing
 * member or one of the wrong type, so rendering never fails on a partial answer. Error texts are
 * in Polish only when lang is exactly "pl".
 */
#include "verbs.h"

#include <fmt/format.h>

#include <map>

namespace qmh::ctl {

namespace {

// Gives an empty string when the member is missing or is not a string.
std::string str(const core::Json& j, const char* key) {
  const core::Json* m = core::FindMember(j, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}
// True only for a boolean true; the string "true" or the number 1 read as false.
bool flag(const core::Json& j, const char* key) {
  const core::Json* m = core::FindMember(j, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

// Case-sensitive, exact match: "ON" or an empty value gives std::nullopt, which the caller turns
// into an error.
std::optional<bool> onOff(const std::string& v) {
  for (const char* yes : {"on", "yes", "true", "tak", "1"}) {
    if (v == yes) return true;
  }
  for (const char* no : {"off", "no", "false", "nie", "0"}) {
    if (v == no) return false;
  }
  return std::nullopt;
}

}  // namespace

core::Result<core::Json> ShareParams(const std::vector<std::string>& args, const std::string& cwd,
                                     const std::string& lang) {
  const bool pl = lang == "pl";
  if (args.empty()) {
    return core::Error::New(pl ? "share: podaj foldery (np. qmhctl share ~/Zdjęcia) albo --none"
                               : "share: name the folders (e.g. qmhctl share ~/Pictures) or --none");
  }
  core::Json folders = core::Json::array();
  // "--none" counts only when it is the sole argument; anywhere else the check below rejects it.
  if (args.size() == 1 && args[0] == "--none") return core::Json{{"folders", folders}};
  for (std::string a : args) {
    bool readOnly = false;
    // Only the last suffix is removed: "/srv/kopia:ro:rw" becomes "/srv/kopia:ro" and is shared
    // read-write. ":ro" alone becomes empty and is rejected.
    if (a.size() >= 3 && (a.ends_with(":ro") || a.ends_with(":rw"))) {
      readOnly = a.ends_with(":ro");
      a.resize(a.size() - 3);
    }
    if (a.empty() || a == "--none") {
      return core::Error::New((pl ? "share: nieprawidłowy folder: \"" : "share: not a folder: \"") + a +
                              (pl ? "\" (--none stoi samo)" : "\" (--none stands alone)"));
    }
    // Joined as plain text, without normalising: "muzyka" in "/home/anna" gives
    // "/home/anna/muzyka".
    if (a.front() != '/') a = cwd + "/" + a;
    folders.push_back(core::Json{{"path", a}, {"read_only", readOnly}});
  }
  return core::Json{{"folders", folders}};
}

core::Result<std::optional<core::Json>> PermissionParams(const std::vector<std::string>& args,
                                                         const core::Json& status, const std::string& lang) {
  const bool pl = lang == "pl";
  std::map<std::string, bool> set;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    // Accepts both "--delete=off" and "--delete off".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      // Takes the next argument as the value, even one that looks like a switch, such as
      // "--rename"; onOff then rejects it. A switch at the end has an empty value.
      value = args[++i];
    }
    if (name != "--delete" && name != "--rename" && name != "--upload") {
      return core::Error::New((pl ? "permissions: nieznany przełącznik " : "permissions: unknown switch ") + name +
                              (pl ? " (są: --delete, --rename, --upload)" : " (there are --delete, --rename, --upload)"));
    }
    auto v = onOff(value);
    if (!v) return core::Error::New("permissions: " + name + (pl ? " wymaga on albo off" : " needs on or off"));
    // "--upload" is stored under "upload"; a repeated switch keeps its last value.
    set[name.substr(2)] = *v;
  }
  // No switch named: nothing is returned, so the caller can leave the permissions unchanged.
  if (set.empty()) return std::optional<core::Json>();
  core::Json out;
  for (const char* key : {"delete", "rename", "upload"}) {
    auto it = set.find(key);
    // Switches not named keep the status's "allow_" value, and read false when the status lacks
    // it.
    out[key] = it != set.end() ? it->second : flag(status, (std::string("allow_") + key).c_str());
  }
  return std::optional<core::Json>(out);
}

std::string RenderPermissions(const core::Json& status, const std::string& lang) {
  const bool pl = lang == "pl";
  auto yn = [&](const char* key) { return flag(status, key) ? (pl ? "tak" : "yes") : (pl ? "nie" : "no"); };
  // fmt::runtime is needed because the format string is chosen at run time, by language.
  return fmt::format(fmt::runtime(pl ? "usuwanie {}, zmiana nazw {}, wysyłanie {}" : "delete {}, rename {}, upload {}"),
                     yn("allow_delete"), yn("allow_rename"), yn("allow_upload"));
}

std::string RenderFolders(const core::Json& folders) {
  std::string out;
  // An answer that is not an array renders as nothing.
  if (!folders.is_array()) return out;
  for (const auto& f : folders) out += "  " + str(f, "path") + (flag(f, "read_only") ? " (ro)" : "") + "\n";
  return out;
}

std::string RenderFiles(const core::Json& files, const core::Json& status) {
  std::map<std::string, std::string> paths;
  if (const core::Json* fs = core::FindMember(status, "folders"); fs != nullptr && fs->is_array()) {
    // Maps each folder id to its path; with a repeated id, the last folder wins.
    for (const auto& f : *fs) paths[str(f, "id")] = str(f, "path");
  }
  std::string out;
  if (!files.is_array()) return out;
  for (const auto& f : files) {
    const std::string id = str(f, "folder");
    auto it = paths.find(id);
    // A file in an unknown folder is shown under the bare id, as "f9/a.txt".
    out += (it != paths.end() ? it->second : id) + "/" + str(f, "rel") + "\n";
  }
  return out;
}

}  // namespace qmh::ctl
