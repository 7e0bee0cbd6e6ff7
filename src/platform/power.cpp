#include "platform/power.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <systemd/sd-bus.h>

#include <fmt/format.h>

#include "core/log.h"
#include "core/logonce.h"
#include "platform/unix_socket.h"

namespace qmh::platform {
namespace {

using core::Error;

// A logind that does not answer must not hold up the phone being served for sd-bus's
// default 25 s.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

Error BusError(std::string_view what, int r, const sd_bus_error& err) {
  if (err.message != nullptr) return Error::New(fmt::format("{}: {}", what, err.message));
  return core::ErrnoError(what, -r);
}

class Logind final : public PowerBackend {
 public:
  Logind() = default;
  Logind(const Logind&) = delete;
  Logind& operator=(const Logind&) = delete;
  ~Logind() override {
    inhibition_.reset();
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }

  Error Open() override {
    sd_bus* bus = nullptr;
    if (const int r = sd_bus_open_system(&bus); r < 0) {
      return core::ErrnoError("połączenie z magistralą systemową D-Bus", -r);
    }
    (void)sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    bus_ = bus;
    return {};
  }

  Error Hold() override {
    if (inhibition_) return {};
    // The bus daemon may have restarted since Open.
    if (bus_ == nullptr || sd_bus_is_open(bus_) <= 0) {
      if (Error err = Open()) return err;
    }
    const std::string reason(kStayAwakeReason);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", &err, &reply, "ssss",
                               "sleep", "Quillmere Home", reason.c_str(), "block");
    if (r < 0) {
      Error e = BusError("logind Inhibit", r, err);
      sd_bus_error_free(&err);
      return e;
    }
    int fd = -1;
    r = sd_bus_message_read(reply, "h", &fd);
    // The descriptor belongs to the reply and closes with it: keep a copy of our own.
    const int own = r < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int dupErr = errno;
    sd_bus_message_unref(reply);
    if (r < 0) return core::ErrnoError("odpowiedź logind Inhibit", -r);
    if (own < 0) return core::ErrnoError("fcntl F_DUPFD_CLOEXEC", dupErr);
    inhibition_.reset(own);
    return {};
  }

  void Release() override { inhibition_.reset(); }

 private:
  sd_bus* bus_ = nullptr;
  Fd inhibition_;
};

}  // namespace

std::unique_ptr<PowerBackend> LogindPower() { return std::make_unique<Logind>(); }

struct StayAwake::State {
  std::mutex mu;
  std::unique_ptr<PowerBackend> backend;
  bool open = false;
  int users = 0;
  // Every phone session asks again; a logind out of reach is logged once until it answers.
  core::LogOnce trouble;
};

StayAwake::StayAwake(std::unique_ptr<PowerBackend> backend) : state_(std::make_shared<State>()) {
  state_->backend = std::move(backend);
}

StayAwake::~StayAwake() = default;

std::function<void()> StayAwake::Acquire() {
  std::lock_guard lock(state_->mu);
  if (!state_->open) {
    if (Error err = state_->backend->Open()) {
      state_->trouble.Failed(fmt::format("czuwanie: {}", err));
      return [] {};
    }
    state_->open = true;
  }
  if (state_->users == 0) {
    if (Error err = state_->backend->Hold()) {
      state_->trouble.Failed(fmt::format("czuwanie: {}", err));
    } else {
      state_->trouble.Worked("czuwanie: znowu działa");
    }
  }
  ++state_->users;
  // Copies of the returned function share one flag, so a copy cannot release twice.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [state = state_, done] {
    if (done->exchange(true)) return;
    std::lock_guard held(state->mu);
    if (--state->users == 0) state->backend->Release();
  };
}

}  // namespace qmh::platform
