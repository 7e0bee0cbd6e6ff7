#include "ui/panelicon.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "platform/fs.h"

namespace qmh::ui {

struct PanelIcon::Impl {
  Actions actions;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;

  ~Impl() {
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu != nullptr) g_object_unref(menu);
  }

  GtkWidget* AddItem(const std::string& label, std::function<void()>* action) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) {
                       auto* f = static_cast<std::function<void()>*>(fn);
                       if (*f) (*f)();
                     }),
                     action);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
    return item;
  }
};

namespace {

// Where no panel host runs, the indicator library falls back to an X11 tray icon and
// first looks for its icon folder (resolved) in GTK's icon theme path. When the folder
// is not there, that search runs past the end of the path list: random reads, and a
// crash under AddressSanitizer. Listed beforehand, the folder is found and the search
// stops inside the list.
void ListIconDirInTheme(const std::string& iconDir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  std::error_code ec;
  const std::string resolved = std::filesystem::canonical(iconDir, ec).string();
  if (ec) return;
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool listed = false;
  for (gint i = 0; i < count && !listed; ++i) listed = resolved == path[i];
  g_strfreev(path);
  if (!listed) gtk_icon_theme_append_search_path(theme, resolved.c_str());
}

}  // namespace

std::string PanelIconDir() { return std::string(g_get_user_runtime_dir()) + "/quillmere-home/icons"; }

core::Result<std::unique_ptr<PanelIcon>> PanelIcon::Create(const MenuTexts& texts, const std::vector<uint8_t>& png,
                                                           const std::string& iconDir, Actions actions) {
  if (core::Error e = platform::MakeDirs(iconDir, 0700); e) return e;
  const std::string file = iconDir + "/" + kPanelIconName + ".png";
  if (core::Error e = platform::WriteFileDurably(
          file, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), 0644);
      e) {
    return e;
  }

  std::unique_ptr<PanelIcon> icon(new PanelIcon());
  icon->impl_ = std::make_unique<Impl>();
  Impl& m = *icon->impl_;
  m.actions = std::move(actions);
  m.menu = gtk_menu_new();
  g_object_ref_sink(m.menu);
  GtkWidget* open = m.AddItem(texts.open, &m.actions.open);
  m.AddItem(texts.addPhone, &m.actions.addPhone);
  GtkWidget* sep = gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(m.menu), sep);
  gtk_widget_show(sep);
  m.AddItem(texts.quit, &m.actions.quit);

  ListIconDirInTheme(iconDir);
  m.indicator = app_indicator_new_with_path(kPanelIconName, kPanelIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                            iconDir.c_str());
  app_indicator_set_title(m.indicator, "Quillmere Home");
  app_indicator_set_menu(m.indicator, GTK_MENU(m.menu));
  // A middle click (or a panel's plain click, where it sends one) opens the window.
  app_indicator_set_secondary_activate_target(m.indicator, open);
  app_indicator_set_status(m.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return icon;
}

PanelIcon::~PanelIcon() = default;

}  // namespace qmh::ui
