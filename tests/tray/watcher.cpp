/*
 * Plays the panel's side of the tray protocol on its own bus connection. It exports a
 * StatusNotifierWatcher object, claims the watcher's name, records each item that registers, and
 * reads items and their dbusmenu or clicks them through blocking calls. Incoming calls are
 * dispatched on Impl's private GMainContext, which a worker thread runs for the object's life,
 * while the test thread makes the outgoing calls. The registered items are the only state the two
 * threads share: they are kept under Impl::mu, and each registration wakes WaitForItem through
 * Impl::cv.
 */
#include "tray/watcher.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qmh::tray {

namespace {

// Introspection data for the exported object; only its first interface is registered, and its
// readable properties are answered by OnGet.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

constexpr const char* kItemIface = "org.kde.StatusNotifierItem";

}  // namespace

// ctx and loop exist from construction even when the connection later fails, so the destructor can
// always quit and free them.
struct PanelWatcher::Impl {
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  GDBusConnection* conn = nullptr;
  guint object = 0;
  bool owned = false;
  std::thread worker;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Item> items;

  ~Impl() {
    if (conn != nullptr && object != 0) g_dbus_connection_unregister_object(conn, object);
    // Quit from inside the loop: a quit made before the worker has entered it is lost,
    // and the join below would wait for ever.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        +[](gpointer l) {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop, nullptr);
    g_source_attach(quit, ctx);
    g_source_unref(quit);
    if (worker.joinable()) worker.join();
    if (conn != nullptr) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }

  // Runs on the worker thread. Every method gets an empty reply, but only
  // RegisterStatusNotifierItem changes state; each call appends, so a repeated registration is
  // listed twice.
  static void OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      // An item names its object path (served on the caller's own name) or a bus name.
      Item it = arg[0] == '/' ? Item{sender, arg} : Item{arg, "/StatusNotifierItem"};
      {
        std::lock_guard lk(impl->mu);
        impl->items.push_back(it);
      }
      impl->cv.notify_all();
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  // Any name other than the two fixed ones returns the item list, each entry being service and
  // path joined, so ":1.7" and "/tray" read as ":1.7/tray".
  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                         gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lk(impl->mu);
    for (const Item& it : impl->items) g_variant_builder_add(&b, "s", (it.service + it.path).c_str());
    return g_variant_builder_end(&b);
  }

  // Blocking call with a 5000 ms timeout and the reply checked against replyType. Any error is
  // dropped and shows only as a null result, which each caller treats as failure.
  GVariant* Call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* params, const char* replyType) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn, dest.c_str(), path.c_str(), iface, method, params,
                                              G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (err != nullptr) g_error_free(err);
    return r;
  }
};

PanelWatcher::PanelWatcher(const std::string& address) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  GError* err = nullptr;
  m.conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (m.conn == nullptr) {
    g_error_free(err);
    return;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&Impl::OnCall, &Impl::OnGet, nullptr, {}};
  // Calls to the object are handled on the worker's context, pushed while registering.
  g_main_context_push_thread_default(m.ctx);
  m.object = g_dbus_connection_register_object(m.conn, "/StatusNotifierWatcher", node->interfaces[0], &vtable, &m,
                                               nullptr, nullptr);
  g_main_context_pop_thread_default(m.ctx);
  g_dbus_node_info_unref(node);
  // The worker starts after registration and before the name is requested, so calls that arrive
  // once the name is owned are dispatched on ctx.
  m.worker = std::thread([&m] {
    g_main_context_push_thread_default(m.ctx);
    g_main_loop_run(m.loop);
    g_main_context_pop_thread_default(m.ctx);
  });
  GVariant* r = m.Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                       g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), "(u)");
  if (r != nullptr) {
    guint32 answer = 0;
    g_variant_get(r, "(u)", &answer);
    m.owned = answer == 1;  // the primary owner
    g_variant_unref(r);
  }
}

PanelWatcher::~PanelWatcher() = default;

bool PanelWatcher::ok() const { return impl_->conn != nullptr && impl_->object != 0 && impl_->owned; }

// Returns the first item ever registered, at once if one is already known; a timeout with none
// gives nullopt.
std::optional<PanelWatcher::Item> PanelWatcher::WaitForItem(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, limit, [&] { return !impl_->items.empty(); })) return std::nullopt;
  return impl_->items.front();
}

// Goes through org.freedesktop.DBus.Properties.Get. Only string and object-path values become
// text, so a value of any other type gives an empty string, as a failed call does. The Menu
// property, an object path, is read this way.
std::string PanelWatcher::ItemProperty(const Item& item, const std::string& name) {
  GVariant* r = impl_->Call(item.service, item.path, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", kItemIface, name.c_str()), "(v)");
  if (r == nullptr) return "";
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(v, nullptr);
  }
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// Polls the layout every 100 ms until at least `count` visible top-level entries appear or the
// deadline passes, and returns the last poll's entries. A failed call leaves the list empty and is
// retried. An empty Menu property skips the loop.
std::vector<MenuEntry> PanelWatcher::Menu(const Item& item, std::size_t count, std::chrono::milliseconds limit) {
  const std::string menu = ItemProperty(item, "Menu");
  std::vector<MenuEntry> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!menu.empty()) {
    out.clear();
    // Parent id 0 with recursion depth 1 asks for the root's direct children. The reply's child 1
    // is the root (id, properties, children), and its child 2 holds the boxed children.
    GVariant* r = impl_->Call(item.service, menu, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (r != nullptr) {
      GVariant* root = g_variant_get_child_value(r, 1);
      GVariant* kids = g_variant_get_child_value(root, 2);
      for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
        GVariant* boxed = g_variant_get_child_value(kids, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry e;
        GVariant* props = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
        const gchar* s = nullptr;
        // The borrowed strings are copied before props is released. An absent "visible" counts as
        // shown, so only entries hidden explicitly are dropped.
        if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
        if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
        gboolean visible = TRUE;
        g_variant_lookup(props, "visible", "b", &visible);
        if (visible) out.push_back(e);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
      }
      g_variant_unref(kids);
      g_variant_unref(root);
      g_variant_unref(r);
    }
    if (out.size() >= count || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return out;
}

// Re-reads the Menu path for each click, then sends the id, "clicked", an int32 zero as data and a
// zero timestamp. True means only that the call returned without error.
bool PanelWatcher::Click(const Item& item, int id) {
  const std::string menu = ItemProperty(item, "Menu");
  if (menu.empty()) return false;
  GVariant* r = impl_->Call(item.service, menu, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

// Position 0,0 is sent; true when the item replied.
bool PanelWatcher::SecondaryActivate(const Item& item) {
  GVariant* r = impl_->Call(item.service, item.path, kItemIface, "SecondaryActivate", g_variant_new("(ii)", 0, 0), "()");
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

}  // namespace qmh::tray
