// What qmhctl says when it cannot talk to the agent: the cause and the next step, in
// Polish or English.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"
#include "ipc/client.h"

namespace qmh::ctl {

// The accounts a failed dial is explained with.
struct Accounts {
  std::string service;    // the account the agent is expected to run as
  bool named = false;     // `service` came from QMH_SERVICE_USER
  std::string self;       // the account qmhctl runs as
  std::string other;      // the name of DialFailure::account, when it has one
};

// Why ipc::Client::Dial failed (`f`, and its error `err` for causes without a text of
// their own), for the person at the terminal.
std::string DialText(const ipc::DialFailure& f, const core::Error& err, const Accounts& a, const std::string& lang);

// A failed call: the agent's refusal (ErrorText), the connection lost, no answer in time;
// anything else as its own text.
std::string CallText(const core::Error& err, const std::string& lang);

// The connection to the agent ended while qmhctl still needed it.
std::string ConnectionLostText(const std::string& lang);

// The name of the account `uid`, or "uid N" when it has none.
std::string AccountName(uid_t uid);

}  // namespace qmh::ctl
