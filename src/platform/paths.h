// Default places of the agent's files and socket.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace qmh::platform {

// The service's system account name: QMH_SERVICE_USER when set, else "quillmere-home".
std::string ServiceUserName();
// Its uid, or nothing when no such account exists.
std::optional<uid_t> ServiceUid();
// True when this process runs as root or as the service account.
bool RunningAsSystem();

// $STATE_DIRECTORY (its first entry), else /var/lib/quillmere-home when running as
// root or the service account, else $XDG_STATE_HOME/quillmere-home (default
// ~/.local/state/quillmere-home). Empty when the account has no home at all.
// Relative XDG_* values are ignored, as the XDG base-directory rules require.
std::string DefaultDataDir();

// The socket the agent creates: $RUNTIME_DIRECTORY/agent.sock, else
// /run/quillmere-home/agent.sock as root or the service account, else
// $XDG_RUNTIME_DIR/quillmere-home/agent.sock (/run/user/<uid> when XDG_RUNTIME_DIR is
// not set).
std::string DefaultServerSocket();
// The socket clients dial: QMH_PIPE when set, else the system socket when it exists,
// else the per-user one.
std::string DefaultClientSocket();

// $XDG_CONFIG_HOME, else $HOME/.config, else the account's home from the password
// database + "/.config".
std::string ConfigHome();

}  // namespace qmh::platform
