// The one native object the tray's pages talk to: keeps a connection to the agent,
// forwards its events to the pages and turns each page call into agent calls. Folder
// grants and the desktop-trash sweep are separate parts, reached through hooks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/tasks.h"
#include "ipc/client.h"

namespace qmh::ui {

// The codes a bound method fails with besides the agent's own.
inline constexpr const char* kCodeNetwork = "network";
// An argument the page sent that does not fit the method's record.
inline constexpr const char* kCodeBadArgs = "bad_request";

// The program's version, as "AppInfo" reports it.
inline constexpr const char* kVersion = "0.2.17";

// A failure as the page sees it: the text is the code alone.
core::Error CodeError(std::string code);

class Backend {
 public:
  struct FolderIn {
    std::string path;
    bool readOnly = false;
    friend bool operator==(const FolderIn&, const FolderIn&) = default;
  };
  // An item the agent moved into a shared folder's trash ("trashed" event).
  struct TrashItem {
    std::string path, root, origin;
  };

  // Sends an event to every page.
  using Emitter = std::function<void(const std::string& name, const core::Json& data)>;
  // The native folder dialog: the chosen path, empty when cancelled, or an error.
  using FolderPicker = std::function<core::Result<std::string>()>;

  struct GrantHooks {
    // Grants (or revokes) the service account's access to a shared folder.
    std::function<core::Error(const std::string& folder, bool grant, bool write)> setServiceAccess;
    // Lets the service read one item inside the shared folders.
    std::function<core::Error(const std::string& item, const std::vector<std::string>& shared)>
        grantReadAccess;
    // The elevated helper granting these folders.
    std::function<core::Error(const std::vector<FolderIn>& folders)> elevateGrant;
  };
  struct SweepHooks {
    std::function<void()> sweepTrash;
    // `record` is the event's data as the agent sent it.
    std::function<void(const TrashItem& item, const core::RawJSON& record)> recycle;
  };

  struct Options {
    std::string pipe;                  // empty: the default client socket
    std::optional<uid_t> serviceUid;   // the account the agent must run as
    Emitter emit;
    FolderPicker pick;
    GrantHooks grants;
    SweepHooks sweep;
    // Waits `d` or until `stop` ends; true when stopped. Tests replace the clock.
    std::function<bool(const core::Context& stop, core::Clock::duration d)> sleep;
    core::Clock::duration callLimit = std::chrono::seconds(90);
    std::string version = kVersion;
  };

  explicit Backend(Options o);
  ~Backend();  // ends pending calls and waits for the threads it started
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // The connection loop, until `stop` ends.
  void Run(const core::Context& stop);
  // Makes `c` the connection page calls use; a different previous one is closed.
  void SetCli(std::shared_ptr<ipc::Client> c);

  // A bound method by its page name with the page's argument (null when none): the
  // answer, or a CodeError.
  core::Result<core::Json> Invoke(std::string_view name, const core::Json& arg);
  // Whether `name` is a bound method.
  bool Has(std::string_view name) const;
  std::vector<std::string> Methods() const;

  // One agent call as page calls make it: the raw result (null when empty), or a
  // CodeError. For the sweep's hooks too.
  core::Result<core::RawJSON> Call(std::string_view method, const core::RawJSON& params = {});
  // The shared folders' paths in the agent's order; empty on any failure.
  std::vector<std::string> SharedPaths();

  core::Result<core::Json> SetFolders(const std::vector<FolderIn>& folders);
  core::Result<core::Json> SetPermissions(bool del, bool rename, bool upload);
  core::Result<core::Json> NewPairing();
  core::Json PickFolder();
  core::Json AppInfo() const;

 private:
  using Handler = std::function<core::Result<core::Json>(const core::Json& arg)>;

  std::shared_ptr<ipc::Client> current();
  void pump(const core::Context& stop, ipc::Client& c);
  void handleEvent(const ipc::Event& ev);
  bool wait(const core::Context& stop, core::Clock::duration d);
  void bind();

  Options o_;
  core::Context life_;
  std::function<void()> endLife_;
  std::mutex mu_;
  std::shared_ptr<ipc::Client> cli_;
  std::map<std::string, Handler, std::less<>> methods_;
  core::TaskGroup tasks_;  // last: destroyed (waited for) first
};

}  // namespace qmh::ui
