// Keeping the computer awake while a phone is served.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace qmh::platform {

// Why the system may not sleep, as logind shows it to the user.
inline constexpr std::string_view kStayAwakeReason = "Quillmere Home: telefon jest połączony";

// What holds the system awake. Called under StayAwake's lock only.
class PowerBackend {
 public:
  virtual ~PowerBackend() = default;
  // Prepares (connects to the system bus). A failure is retried on the next Acquire.
  virtual core::Error Open() = 0;
  // Starts holding.
  virtual core::Error Hold() = 0;
  // Stops holding; harmless when not holding.
  virtual void Release() = 0;
};

// logind's Inhibit("sleep", "Quillmere Home", kStayAwakeReason, "block") on the system
// bus; the inhibition lasts while the returned descriptor is open.
std::unique_ptr<PowerBackend> LogindPower();

// The process's use counter of staying awake: the first user holds, the last one
// releases. Backend failures are logged ("czuwanie: …") when they begin and when they
// end, not at every use, and never stop the caller.
class StayAwake {
 public:
  explicit StayAwake(std::unique_ptr<PowerBackend> backend);
  ~StayAwake();
  StayAwake(const StayAwake&) = delete;
  StayAwake& operator=(const StayAwake&) = delete;

  // Counts one user. The returned function ends that use; it acts once however often
  // it is called, from any thread, and stays safe to call after StayAwake is gone.
  std::function<void()> Acquire();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qmh::platform
