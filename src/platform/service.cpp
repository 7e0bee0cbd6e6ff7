/*
 * Thin wrappers over the systemd notification socket and syslog. Detection needs NOTIFY_SOCKET to
 * be set and non-empty, notifications go through sd_notify with its result dropped, and each error
 * opens the log, writes one entry and closes it.
 */
#include "platform/service.h"

#include <cstdlib>
#include <string>
#include <syslog.h>
#include <systemd/sd-daemon.h>

namespace qmh::platform {

bool UnderServiceManager() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && *s != '\0';
}

void NotifyServiceManager(std::string_view state) {
  const std::string text(state);
  (void)sd_notify(0, text.c_str());
}

void ReportSystemError(std::string_view text) {
  const std::string msg(text);
  openlog("Quillmere Home", LOG_PID, LOG_DAEMON);
  syslog(LOG_ERR, "%s", msg.c_str());
  closelog();
}

}  // namespace qmh::platform
