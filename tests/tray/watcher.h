// The panel's side of the tray icon, as a desktop's panel provides it: the
// StatusNotifierWatcher on the test's session bus, where the tray registers its item,
// and the reads and clicks a panel makes on the item and its menu (dbusmenu).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qmh::tray {

struct MenuEntry {
  int id = 0;
  std::string type;   // "separator", or empty for a plain item
  std::string label;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

class PanelWatcher {
 public:
  // Connects to the bus at `address` and takes the watcher's name; ok() tells.
  explicit PanelWatcher(const std::string& address);
  ~PanelWatcher();
  PanelWatcher(const PanelWatcher&) = delete;
  PanelWatcher& operator=(const PanelWatcher&) = delete;
  bool ok() const;

  struct Item {
    std::string service, path;
  };
  // The first item registered within `limit`.
  std::optional<Item> WaitForItem(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // A string property of the item (org.kde.StatusNotifierItem); empty when unreadable.
  std::string ItemProperty(const Item& item, const std::string& name);
  // The menu's top-level entries, once it has `count` of them (within `limit`).
  std::vector<MenuEntry> Menu(const Item& item, std::size_t count,
                              std::chrono::milliseconds limit = std::chrono::seconds(20));
  // A click on a menu entry, as the panel sends it.
  bool Click(const Item& item, int id);
  // A middle click on the icon itself.
  bool SecondaryActivate(const Item& item);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmh::tray
