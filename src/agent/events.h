// The events the agent pushes to its subscribers, with their payloads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/state.h"
#include "core/json.h"

namespace qmh::agent {

// Event names.
inline constexpr const char* kEvState = "state";           // no data: ask for the status again
inline constexpr const char* kEvIndex = "index";           // IndexProgress
inline constexpr const char* kEvIncoming = "incoming";     // IncomingEvent
inline constexpr const char* kEvScanned = "scanned";       // PhoneNameEvent
inline constexpr const char* kEvPairLocked = "pair_locked";  // PairLockedEvent
inline constexpr const char* kEvPairFailed = "pair_failed";  // PhoneNameEvent
inline constexpr const char* kEvPaired = "paired";         // PairedEvent
inline constexpr const char* kEvNeedAccess = "need_access";  // NeedAccessEvent
inline constexpr const char* kEvTrashed = "trashed";       // TrashItem

struct Event {
  std::string type;
  // None: sent as null. Shared, so one emit to many subscribers copies no payload.
  std::shared_ptr<const core::OrderedJson> data;
};

// Scanning progress of the index.
struct IndexProgress {
  bool running = false;
  std::string folder;  // left out when empty
  int64_t scanned = 0;
  friend bool operator==(const IndexProgress&, const IndexProgress&) = default;
};

struct IncomingEvent {
  UUID id;
  std::string name;
  std::string ip;
  Time at;
  std::string lang;
};

struct PhoneNameEvent {
  std::string name;
};

struct PairLockedEvent {
  std::string name;
  int64_t retry_after = 0;  // whole seconds
};

struct PairedEvent {
  UUID id;
  std::string name;
};

struct NeedAccessEvent {
  std::string path;
};

void to_json(core::OrderedJson& j, const IndexProgress& p);
void to_json(core::OrderedJson& j, const IncomingEvent& e);
void to_json(core::OrderedJson& j, const PhoneNameEvent& e);
void to_json(core::OrderedJson& j, const PairLockedEvent& e);
void to_json(core::OrderedJson& j, const PairedEvent& e);
void to_json(core::OrderedJson& j, const NeedAccessEvent& e);

}  // namespace qmh::agent
