// The service manager and the system log.
#pragma once

#include <string_view>

namespace qmh::platform {

// True when a service manager started us and listens for notifications (NOTIFY_SOCKET).
bool UnderServiceManager();
// Sends a notification such as "READY=1" or "STOPPING=1"; failures are ignored.
void NotifyServiceManager(std::string_view state);
// One error entry in the system log under the ident "Quillmere Home".
void ReportSystemError(std::string_view text);

}  // namespace qmh::platform
