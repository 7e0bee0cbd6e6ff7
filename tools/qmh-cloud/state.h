// What the service keeps across a restart (-state FILE), and its text: one JSON object
// with accounts, sessions, devices, device tokens, links and how far the test road has
// moved the clock. Bearer tokens appear only as their SHA-256, never usable as such.
// Codes, counters, nonces, pairing offers and connections are not kept.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "accounts.h"
#include "core/error.h"
#include "devices.h"
#include "links.h"

namespace qmh::clouddev {

inline constexpr int kStateVersion = 1;

struct ServiceState {
  AccountsState accounts;
  DevicesState devices;
  std::vector<LinkInfo> links;
  std::chrono::nanoseconds clockAdvance{0};
};

std::string EncodeState(const ServiceState& s);

// Refuses text that is not a state this service wrote: a member missing or malformed,
// keys that do not verify, an id twice, a record that names an account or device the
// file does not hold. The error says where.
core::Result<ServiceState> DecodeState(std::string_view text);

}  // namespace qmh::clouddev
