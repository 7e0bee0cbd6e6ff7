// One phone of a load run: a single connection to the computer, then requests one after
// another as a person browsing would send them (category pages, folder listings,
// searches by document word and by name, thumbnails, small downloads), each timed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "qmh-phone/dial.h"
#include "qmh-phone/files.h"
#include "qmh-phone/state.h"
#include "stats.h"
#include "tree.h"

namespace qmh::load {

class PhoneLoad {
 public:
  // `tree` is what the shared folder named `share` holds; it must outlive the phone.
  PhoneLoad(phone::State state, const Tree& tree, std::string share, uint32_t seed);

  // Connects and finds the shared folder's id.
  core::Error Connect(const core::Context& ctx);
  // Asks until `until`; stops early when the connection broke. Failures are counted in
  // tally() and the first few kept in failures().
  void Run(std::chrono::steady_clock::time_point until);
  void Close();

  const Tally& tally() const { return tally_; }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  // One request of kind `k`: its bytes, whether it found nothing, or the failure.
  struct Answer {
    int64_t bytes = 0;
    bool empty = false;
  };
  core::Result<Answer> Ask(Kind k);
  const std::string& Pick(const std::vector<std::string>& from);
  void Failed(Kind k, const core::Error& err);

  phone::State state_;
  const Tree& tree_;
  std::string share_, folder_;
  std::mt19937 rng_;
  std::unique_ptr<phone::Connection> conn_;
  std::unique_ptr<phone::Files> files_;
  Tally tally_;
  std::vector<std::string> failures_;
};

}  // namespace qmh::load
