// Everything the agent remembers across restarts, kept in "state.json" in its data
// folder. Secrets are stored sealed (see platform::Protector).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"

namespace qmh::agent {

using core::B64Bytes;
using core::Time;
using core::UUID;

constexpr int kStateVersion = 1;
constexpr std::size_t kHistoryMax = 200;
inline constexpr const char* kStateFile = "state.json";

struct Folder {
  UUID id;
  std::string path;
  std::string name;
  bool read_only = false;
  friend bool operator==(const Folder&, const Folder&) = default;
};

struct Phone {
  UUID id;
  UUID link_id;
  std::string name;
  B64Bytes sign_pub;
  B64Bytes dh_pub;
  Time added_at;
  Time last_seen;  // zero when never seen
};

// Kinds of history records.
inline constexpr const char* kHistConnected = "connected";
inline constexpr const char* kHistPaired = "paired";
inline constexpr const char* kHistPairFailed = "pair_failed";
inline constexpr const char* kHistRemoved = "removed";
inline constexpr const char* kHistBlocked = "blocked";

struct History {
  Time at;
  std::string kind;
  UUID phone_id;
  std::string name;  // left out when empty
  std::string ip;    // left out when empty
};

// An item a phone deleted into the hidden trash that still waits for the desktop trash.
struct TrashItem {
  std::string path;
  std::string root;
  std::string origin;
  Time at;
};

struct State {
  int version = kStateVersion;
  std::string lang;
  std::string owner_sid;
  std::string pending_email;
  std::string email;
  std::string first_name;
  std::string last_name;
  B64Bytes session_enc;
  UUID device_id;
  std::string pc_name;
  B64Bytes keys_enc;
  B64Bytes pw_secret_enc;
  bool folders_done = false;
  std::vector<Folder> folders;
  std::vector<Phone> phones;
  std::vector<History> history;
  std::vector<Time> pair_fails;
  std::vector<TrashItem> trash;
  bool allow_delete = false;
  bool allow_rename = false;
  bool allow_upload = false;

  // The paired phone with this id, or nullptr.
  const Phone* phone(const UUID& id) const;
  // Removes the first phone with this id.
  std::optional<Phone> removePhone(const UUID& id);
  // Appends a record, keeping only the newest kHistoryMax.
  void addHistory(History h);
};

// JSON forms; decoding matches member names without regard to case and ignores
// unknown members. Decoders throw inside nlohmann conversions only.
void to_json(core::OrderedJson& j, const Folder& f);
void from_json(const core::Json& j, Folder& f);
void to_json(core::OrderedJson& j, const Phone& p);
void from_json(const core::Json& j, Phone& p);
void to_json(core::OrderedJson& j, const History& h);
void from_json(const core::Json& j, History& h);
void to_json(core::OrderedJson& j, const TrashItem& t);
void from_json(const core::Json& j, TrashItem& t);
core::OrderedJson EncodeState(const State& s);
core::Result<State> DecodeState(std::string_view text);

// Reads "state.json" from `dataDir`; a missing file gives a fresh state (nothing is
// written yet). Read and decoding errors are returned.
core::Result<State> loadState(const std::string& dataDir);
// Writes the state to "state.json.tmp", flushes it to disk, renames it over
// "state.json" and flushes the folder, so a crash leaves either the old or the new file.
core::Error save(const State& s, const std::string& dataDir);
// Removes the "state.json.tmp" a save cut short by a crash left behind: it was never
// renamed into place, so it is not the state, and nothing else would ever remove it.
void dropUnfinishedSave(const std::string& dataDir);

}  // namespace qmh::agent
