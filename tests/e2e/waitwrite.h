// Waiting for a helper program without sleeping: look again whenever a file in its
// folder is written, and now and then for what writes nothing (a socket that opens, a
// process that dies).
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/unix_socket.h"

namespace qmh::e2e {

// True once `ready()` holds; false at the deadline or once `alive()` fails.
template <class Ready, class Alive>
bool WaitForWrite(const std::string& dir, std::chrono::steady_clock::time_point deadline, Ready ready,
                  Alive alive) {
  platform::Fd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (in.get() >= 0) (void)::inotify_add_watch(in.get(), dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
  for (;;) {
    if (ready()) return true;
    if (!alive()) return ready();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ready();
    pollfd p{in.get(), POLLIN, 0};
    ::poll(&p, in.get() >= 0 ? 1 : 0, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    char buf[4096];
    while (in.get() >= 0 && ::read(in.get(), buf, sizeof buf) > 0) {
    }
  }
}

}  // namespace qmh::e2e
