// Telling the agent that the machine's network changed: interfaces coming and going,
// addresses added or removed. The kernel reports those on an rtnetlink socket.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "core/error.h"
#include "platform/unix_socket.h"

namespace qmh::platform {

class NetworkWatcher {
 public:
  // Opens the socket and starts the reading thread; on error nothing runs. `onChange`
  // runs on that thread once for every batch of messages that reports a change (an
  // overrun of the socket counts as one), never at start. It must return quickly and
  // must not destroy the watcher.
  static core::Result<std::unique_ptr<NetworkWatcher>> Start(std::function<void()> onChange);
  // Stops the thread and waits for it.
  ~NetworkWatcher();
  NetworkWatcher(const NetworkWatcher&) = delete;
  NetworkWatcher& operator=(const NetworkWatcher&) = delete;

 private:
  NetworkWatcher(Fd netlink, Fd wake, std::function<void()> onChange);
  void run();
  // Reads everything waiting; true when any of it reports a change. Fails on an error
  // other than an overrun.
  core::Result<bool> drain();

  Fd netlink_;
  Fd wake_;  // an eventfd: written once to stop the thread
  std::function<void()> onChange_;
  std::thread thread_;
};

}  // namespace qmh::platform
