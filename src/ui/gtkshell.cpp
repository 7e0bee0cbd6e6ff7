/*
 * Runs the desktop UI as a GtkApplication with two WebKit views: a main window and an undecorated
 * toast window, both loading only built-in assets over the qmh: scheme. Pages talk to C++ through
 * the "qmh" script-message handler: "call" messages run on TaskGroup workers and are answered back
 * on the GTK thread through idle sources, while "emit" and "hide" are handled at once. Other
 * threads push events with Emit and ask for a folder with PickFolder; both hop onto the GTK thread
 * with g_idle_add_full. PickFolder then blocks on a shared PickWait until the dialog answers or
 * EndPicks runs after the loop. Run drives everything: "startup" builds the windows through
 * Startup, and each "activate" goes to Activate.
 */
#include "ui/gtkshell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/tasks.h"
#include "ui/assets.h"
#include "ui/panelicon.h"
#include "ui/shell_layout.h"

namespace qmh::ui {

namespace {

using core::Json;

// Registered on the ephemeral context in Startup, so every qmh: request from either view is
// answered by ServeAsset.
constexpr const char* kScheme = "qmh";
// Prefix that OwnPage tests; both ServeAsset and DecidePolicy treat only URIs starting with it as
// the program's own pages.
constexpr std::string_view kPageBase = "qmh://app/";
// Only what the program carries: the views reach neither files nor the network.
constexpr const char* kPolicy = "default-src qmh: 'unsafe-inline' data: blob:";

// Reports what a page has drawn whenever its document changes (QMH_TRAY_TEST only).
constexpr const char* kProbeScript = R"JS((function () {
  if (window.top !== window) return;
  var timer = 0;
  function report() {
    var app = document.getElementById("app") || document.body;
    var heading = app ? app.querySelector("h1, h2") : null;
    var dialog = document.querySelector("[role=dialog] h2");
    var focus = document.activeElement;
    var h = window.webkit.messageHandlers.qmhTest;
    if (!h) return;
    h.postMessage(JSON.stringify({
      path: location.pathname,
      shell: window.qmh ? window.qmh.shell : null,
      heading: heading ? heading.textContent.trim() : "",
      dialog: dialog ? dialog.textContent.trim() : "",
      focus: focus && focus.id ? focus.id : "",
      text: app ? app.innerText.replace(/\s+/g, " ").trim().slice(0, 600) : "",
      children: app ? app.childElementCount : 0
    }));
  }
  function soon() { clearTimeout(timer); timer = setTimeout(report, 150); }
  new MutationObserver(soon).observe(document.documentElement, { subtree: true, childList: true, characterData: true });
  document.addEventListener("focusin", soon);
  soon();
})();)JS";

// Compact dump (indent -1) that replaces invalid UTF-8 instead of throwing, so a malformed string
// from the backend still yields a reply; ensure_ascii is false, so non-ASCII text stays as UTF-8.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool OwnPage(const char* uri) { return uri != nullptr && std::string_view(uri).rfind(kPageBase, 0) == 0; }

// The work area leaves out panels; nullopt when there is no display or no monitor, and callers
// then skip sizing or placing.
std::optional<GdkRectangle> PrimaryWorkArea() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* mon = gdk_display_get_primary_monitor(display);
  // X servers without a RandR primary (Xvfb) name none; the first monitor stands in.
  if (mon == nullptr) mon = gdk_display_get_monitor(display, 0);
  if (mon == nullptr) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_workarea(mon, &r);
  return r;
}

// GLib's and GTK's own warnings go through the process logger, dated like the rest.
GLogWriterOutput LogWriter(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  // Debug and info messages are reported as handled, so they are dropped rather than printed by
  // GLib's default writer.
  if ((level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) != 0) return G_LOG_WRITER_HANDLED;
  std::string_view domain = "glib", message;
  for (gsize i = 0; i < n; ++i) {
    const std::string_view key = fields[i].key;
    // Only NUL-terminated fields (length -1) are read as text; binary fields are skipped, and a
    // message with no domain field is logged under "glib".
    if (fields[i].length != -1 || fields[i].value == nullptr) continue;
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  core::Logf("okna: {}: {}", domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// The GTK-side fields are touched only on the GTK thread; ended and picks are shared with
// PickFolder callers and guarded by picksMu.
struct DesktopShell::Impl {
  enum class Page { kMain, kToast };
  // Given as signal user data, so a static callback learns both the Impl and which view sent the
  // message; the two instances live inside Impl and stay valid as long as it does.
  struct PageRef {
    Impl* impl;
    Page page;
  };

  Options o;
  GtkApplication* app = nullptr;
  GtkWidget* main = nullptr;
  GtkWidget* toast = nullptr;
  WebKitWebView* mainView = nullptr;
  WebKitWebView* toastView = nullptr;
  PageRef mainRef{this, Page::kMain};
  PageRef toastRef{this, Page::kToast};
  bool activated = false;
  // Workers for page calls; the destructor and WaitCalls wait on them, because each worker
  // captures this.
  core::TaskGroup calls;
  std::unique_ptr<PanelIcon> panel;

  // A folder request from another thread, answered on the GTK thread.
  struct PickWait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string path;
    // Only the first answer counts; a later one (EndPicks after the dialog already answered) is
    // ignored, so PickFolder wakes exactly once.
    void Answer(std::string p) {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      path = std::move(p);
      cv.notify_all();
    }
  };
  std::mutex picksMu;
  bool ended = false;  // the loop is over: no dialog opens any more
  std::vector<std::shared_ptr<PickWait>> picks;
  // At most one native dialog exists; chooserFor is the waiter it will answer, and both are
  // cleared together in CloseChooser.
  GtkFileChooserNative* chooser = nullptr;
  std::shared_ptr<PickWait> chooserFor;

  explicit Impl(Options opts) : o(std::move(opts)) {}

  // ---- windows

  void Startup() {
    // An ephemeral context keeps nothing on disk; the scheme is registered before either view
    // exists, and marking it secure gives its pages a secure origin.
    WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(ctx, kScheme, &Impl::ServeAsset, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), kScheme);

    main = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(main), "Quillmere Home");
    gtk_window_set_default_size(GTK_WINDOW(main), kMainSize.width, kMainSize.height);
    GdkGeometry min{};
    min.min_width = kMainMinSize.width;
    min.min_height = kMainMinSize.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(main), nullptr, &min, GDK_HINT_MIN_SIZE);
    // The main view's background while a page is still loading.
    const GdkRGBA paper{245 / 255.0, 248 / 255.0, 1.0, 1.0};
    mainView = MakeView(ctx, &mainRef, paper);
    gtk_container_add(GTK_CONTAINER(main), GTK_WIDGET(mainView));
    HideOnClose(main);

    toast = gtk_application_window_new(app);
    GtkWindow* tw = GTK_WINDOW(toast);
    gtk_window_set_title(tw, "");
    gtk_window_set_default_size(tw, kToastSize.width, kToastSize.height);
    gtk_window_set_decorated(tw, FALSE);
    gtk_window_set_resizable(tw, FALSE);
    gtk_window_set_keep_above(tw, TRUE);
    gtk_window_set_skip_taskbar_hint(tw, TRUE);
    gtk_window_set_skip_pager_hint(tw, TRUE);
    // With an RGBA visual, the transparent view background lets the toast show see-through areas;
    // without a compositor, the default visual is kept.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(toast))) gtk_widget_set_visual(toast, rgba);
    gtk_widget_set_app_paintable(toast, TRUE);
    toastView = MakeView(ctx, &toastRef, GdkRGBA{0, 0, 0, 0});
    gtk_container_add(GTK_CONTAINER(toast), GTK_WIDGET(toastView));
    HideOnClose(toast);
    // Safe to drop here only because both views were already created with this context.
    g_object_unref(ctx);  // the views hold it

    // Pages load now but no window is shown; Activate decides whether the main window appears.
    webkit_web_view_load_uri(mainView, "qmh://app/");
    webkit_web_view_load_uri(toastView, "qmh://app/toast.html");
    gtk_widget_show(GTK_WIDGET(mainView));
    gtk_widget_show(GTK_WIDGET(toastView));

    if (!o.panelIcon.empty()) MakePanelIcon();

    // Windows are only ever hidden, but the application must not end with none shown.
    g_application_hold(G_APPLICATION(app));
    // Runs only after both windows and the optional panel icon exist.
    if (o.started) o.started();
  }

  void MakePanelIcon() {
    PanelIcon::Actions a;
    a.open = [this] { PresentMain(); };
    a.addPhone = [this] {
      PresentMain();
      // The window is presented first, then the page gets the event with JSON null as its data.
      Dispatch(mainView, "app:add-phone", "null");
    };
    a.quit = [this] {
      core::LogLine("okna: koniec z menu");
      g_application_quit(G_APPLICATION(app));
    };
    // On failure the shell keeps running without a tray icon; panel stays empty.
    auto icon = PanelIcon::Create(o.menu, o.panelIcon, PanelIconDir(), std::move(a));
    if (!icon.ok()) {
      core::Logf("okna: bez ikony w zasobniku: {}", icon.error());
      return;
    }
    panel = std::move(*icon);
  }

  // ---- the folder dialog

  void OpenChooser(const std::shared_ptr<PickWait>& w) {
    if (chooser != nullptr || main == nullptr) {
      w->Answer("");  // one dialog at a time; the page asks again when it is closed
      return;
    }
    // GTK's own title for this dialog, in the desktop's language from GTK's translations.
    chooser = gtk_file_chooser_native_new(g_dgettext("gtk30", "Select a Folder"), GTK_WINDOW(main),
                                          GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    // Recorded before the dialog is shown, so the response handler can find the waiter to answer.
    chooserFor = w;
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, FALSE);
    gtk_file_chooser_set_create_folders(fc, FALSE);
    gtk_file_chooser_set_local_only(fc, TRUE);
    // Shared folders are mostly in the home folder; GTK would open on recent files.
    gtk_file_chooser_set_current_folder(fc, g_get_home_dir());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // The lambda captures nothing and gets the Impl as user data; a cancel, or an accepted choice
    // with no local file name, gives an empty path.
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer self) {
                       auto* impl = static_cast<Impl*>(self);
                       std::string path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           path = f;
                           g_free(f);
                         }
                       }
                       impl->CloseChooser(std::move(path));
                     }),
                     this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // chooser is cleared before the dialog is destroyed, so a second call (a response followed by
  // EndPicks) finds nothing and returns; the waiter is answered last, once the dialog is gone.
  void CloseChooser(std::string path) {
    if (chooser == nullptr) return;
    GtkFileChooserNative* c = chooser;
    chooser = nullptr;
    std::shared_ptr<PickWait> w = std::move(chooserFor);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(c));
    g_object_unref(c);
    if (w) w->Answer(std::move(path));
  }

  // After the loop: whoever still waits for a folder gets none.
  void EndPicks() {
    // A dialog still open when the loop ended is closed and its waiter answered with an empty
    // path.
    CloseChooser("");
    std::vector<std::shared_ptr<PickWait>> left;
    {
      std::lock_guard lk(picksMu);
      // Set under the lock, so a PickFolder call after this returns an empty string without
      // queuing; waiters whose idle source can no longer run would otherwise block forever.
      ended = true;
      left.swap(picks);
    }
    for (auto& w : left) w->Answer("");
  }

  WebKitWebView* MakeView(WebKitWebContext* ctx, PageRef* ref, const GdkRGBA& background) {
    // Each view gets its own content manager, so the user data on its message signal tells the
    // pages apart.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-with-reply-received::qmh", G_CALLBACK(&Impl::OnMessage), ref);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qmh", nullptr);
    // The probe handler and script exist only in test mode; normal pages cannot reach "qmhTest".
    if (o.testProbe) {
      g_signal_connect(ucm, "script-message-with-reply-received::qmhTest", G_CALLBACK(&Impl::OnProbe), ref);
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qmhTest", nullptr);
      WebKitUserScript* s = webkit_user_script_new(kProbeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, s);
      webkit_user_script_unref(s);
    }
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* s = webkit_web_view_get_settings(view);
    // No pop-ups, no file-URL access, and no inspector for the views.
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::DecidePolicy), nullptr);
    // Returning TRUE suppresses the context menu entirely.
    g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                          WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    // A crashed web process leaves a blank view; reloading restores the page in the same window.
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason why, gpointer) {
                       core::Logf("okna: proces strony zakończony ({}), wczytuję ją ponownie", static_cast<int>(why));
                       webkit_web_view_reload(v);
                     }),
                     nullptr);
    return view;
  }

  static void HideOnClose(GtkWidget* w) {
    // Returning TRUE stops the default destroy, so closing only hides the window and it can be
    // presented again later.
    g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget* self, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(self);
                       return TRUE;
                     }),
                     nullptr);
  }

  void PresentMain() {
    if (main == nullptr) return;
    // Deiconify first, so a minimised window is restored rather than only raised.
    gtk_window_deiconify(GTK_WINDOW(main));
    gtk_window_present(GTK_WINDOW(main));
  }

  void Activate() {
    // The first activation is this copy's own start; later ones are second starts.
    const bool first = !activated;
    activated = true;
    // startHidden affects only the first activation; a second launch always presents the main
    // window.
    if (first && o.startHidden) return;
    PresentMain();
  }

  void Resize(const Json& data) {
    const int h = ResizeHeight(data);
    const auto wa = PrimaryWorkArea();
    // The work-area height is passed only when known; when MainSizeFor yields no size, or the
    // window is gone, nothing changes.
    const auto size = MainSizeFor(h, wa ? std::optional<int>(wa->height) : std::nullopt);
    if (!size || main == nullptr) return;
    gtk_window_resize(GTK_WINDOW(main), size->width, size->height);
    if (o.testProbe) core::Logf("test: ui:resize h={} okno {}x{}", h, size->width, size->height);
  }

  void ShowToast(const std::string& data) {
    if (toast == nullptr) return;
    // Without a work area the toast is shown wherever the window manager puts it; resizing first
    // resets its size before the move.
    if (const auto wa = PrimaryWorkArea()) {
      const WinPoint p = ToastPlace(WinRect{wa->x, wa->y, wa->width, wa->height});
      gtk_window_resize(GTK_WINDOW(toast), kToastSize.width, kToastSize.height);
      gtk_window_move(GTK_WINDOW(toast), p.x, p.y);
    }
    gtk_widget_show(toast);
    // The window is shown before the page is told, so the page's reaction is visible.
    Dispatch(toastView, "toast:show", data);
  }

  // ---- events into the pages

  static void Dispatch(WebKitWebView* view, const std::string& name, const std::string& dataJson) {
    if (view == nullptr) return;
    // Name and data are JSON texts here, so the page reads them as values, never as code.
    const std::string script =
        "window.qmh && window.qmh.dispatch({\"name\":" + Dump(Json(name)) + ",\"data\":" + dataJson + "});";
    // No callback is given, so the script's result and any error are discarded.
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void Deliver(const std::string& name, const std::string& dataJson) {
    Dispatch(mainView, name, dataJson);
    Dispatch(toastView, name, dataJson);
    // Every event reaches both views; only "qmh:incoming" also shows the toast window.
    if (name == "qmh:incoming") ShowToast(dataJson);
  }

  // ---- the page's messages

  static void Reply(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& answer) {
    // Each answer reaches JavaScript as a string holding JSON, which the page parses itself.
    JSCValue* v = jsc_value_new_string(ctx, answer.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }

  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply,
                            gpointer user) {
    auto* ref = static_cast<PageRef*>(user);
    Impl* self = ref->impl;
    JSCContext* ctx = jsc_value_get_context(msg);
    Json m;
    // A non-string message, or text that fails to parse (exceptions off), leaves m as no object,
    // so op is empty and the reply is bad_request.
    if (jsc_value_is_string(msg)) {
      char* text = jsc_value_to_string(msg);
      m = Json::parse(text, nullptr, false);
      g_free(text);
    }
    const std::string op = m.is_object() && m.value("op", Json()).is_string() ? m["op"].get<std::string>() : "";
    if (op == "call" && m.value("method", Json()).is_string()) {
      self->StartCall(m["method"].get<std::string>(), m.value("arg", Json()), reply, ctx);
      return TRUE;
    }
    if (op == "emit" && m.value("name", Json()).is_string()) {
      // Only the main page may resize its window; emits from the toast are ignored but still
      // answered with null.
      if (ref->page == Page::kMain && m["name"] == "ui:resize") self->Resize(m.value("data", Json()));
      Reply(reply, ctx, "null");
      return TRUE;
    }
    if (op == "hide") {
      // Hides the window of the page that asked, never the other one.
      GtkWidget* w = ref->page == Page::kMain ? self->main : self->toast;
      if (w != nullptr) gtk_widget_hide(w);
      Reply(reply, ctx, "null");
      return TRUE;
    }
    // Every branch replies exactly once, so the page's pending request always settles.
    Reply(reply, ctx, R"({"error":"bad_request"})");
    return TRUE;
  }

  // The backend may wait long (the agent, a password prompt): a worker runs the call
  // and the answer comes back to the GTK thread.
  void StartCall(std::string method, Json arg, WebKitScriptMessageReply* reply, JSCContext* ctx) {
    struct Pending {
      WebKitScriptMessageReply* reply;
      JSCContext* ctx;
      std::string answer;
    };
    // Reply and context are referenced so they outlive this handler; the destroy-notify below
    // releases them and deletes Pending once the idle source is removed.
    auto* p = new Pending{webkit_script_message_reply_ref(reply), JSCContext_ref(ctx), {}};
    // The worker sets p->answer before queuing the idle source, so the GTK side reads a finished
    // string.
    calls.Go([this, p, method = std::move(method), arg = std::move(arg)] {
      // Without a call function, every call answers with the error text "network".
      core::Result<Json> r = o.call ? o.call(method, arg) : core::Result<Json>(core::Error::New("network"));
      // The page sees either {"result": value} or {"error": "text"}.
      p->answer = r.ok() ? Dump(Json{{"result", *r}}) : Dump(Json{{"error", r.error().text()}});
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* q = static_cast<Pending*>(data);
            Reply(q->reply, q->ctx, q->answer);
            return G_SOURCE_REMOVE;
          },
          p,
          [](gpointer data) {
            auto* q = static_cast<Pending*>(data);
            webkit_script_message_reply_unref(q->reply);
            g_object_unref(q->ctx);
            delete q;
          });
    });
  }

  static JSCContext* JSCContext_ref(JSCContext* ctx) { return static_cast<JSCContext*>(g_object_ref(ctx)); }

  static gboolean OnProbe(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply, gpointer user) {
    auto* ref = static_cast<PageRef*>(user);
    char* text = jsc_value_to_string(msg);
    core::Logf("test: strona {}: {}", ref->page == Page::kMain ? "main" : "toast", text != nullptr ? text : "");
    g_free(text);
    Reply(reply, jsc_value_get_context(msg), "null");
    return TRUE;
  }

  // ---- what the views may load

  static void ServeAsset(WebKitURISchemeRequest* req, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    const char* path = webkit_uri_scheme_request_get_path(req);
    const Asset* a = nullptr;
    if (OwnPage(uri) && path != nullptr) {
      const std::string_view p = path;
      // The GtkRuntime asset is matched by its own path first; any other path goes to FindPage,
      // and a URI outside kPageBase gets no asset at all.
      a = p == GtkRuntime().path ? &GtkRuntime() : FindPage(p);
    }
    if (a == nullptr) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "nie ma takiej strony");
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    // The bytes are static: the stream reads them in place.
    GInputStream* in = g_memory_input_stream_new_from_data(a->bytes.data(), static_cast<gssize>(a->bytes.size()), nullptr);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(a->bytes.size()));
    // Parameters after ';' are dropped, e.g. "text/html; charset=utf-8" becomes "text/html".
    const std::string type(a->contentType.substr(0, a->contentType.find(';')));
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Every served asset carries the policy and is never cached.
    soup_message_headers_append(h, "Content-Security-Policy", kPolicy);
    soup_message_headers_append(h, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(in);
  }

  static gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves response decisions to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    // Requests for new windows are always refused.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    WebKitNavigationAction* nav = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(d));
    WebKitURIRequest* r = webkit_navigation_action_get_request(nav);
    const char* uri = webkit_uri_request_get_uri(r);
    // Any navigation outside kPageBase is logged and ignored, so the views stay on the program's
    // own pages.
    if (!OwnPage(uri)) {
      core::Logf("okna: odrzucono przejście do {}", uri != nullptr ? uri : "(brak)");
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    webkit_policy_decision_use(d);
    return TRUE;
  }
};

DesktopShell::DesktopShell(Options o) : impl_(std::make_unique<Impl>(std::move(o))) {}

DesktopShell::~DesktopShell() {
  // Workers capture Impl, so they must finish before impl_ is freed along with it.
  impl_->calls.Wait();
  if (impl_->app != nullptr) g_object_unref(impl_->app);
}

void DesktopShell::WaitCalls() { impl_->calls.Wait(); }

// The caller blocks until it gets an answer; called on the GTK thread, the wait would stop the
// loop that runs the idle source opening the dialog.
core::Result<std::string> DesktopShell::PickFolder() {
  auto w = std::make_shared<Impl::PickWait>();
  {
    std::lock_guard lk(impl_->picksMu);
    if (impl_->ended) return std::string();
    // Registered so that EndPicks can answer this waiter if the loop ends before the dialog does.
    impl_->picks.push_back(w);
  }
  struct Pending {
    Impl* impl;
    std::shared_ptr<Impl::PickWait> wait;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        auto* q = static_cast<Pending*>(d);
        q->impl->OpenChooser(q->wait);
        return G_SOURCE_REMOVE;
      },
      new Pending{impl_.get(), w}, [](gpointer d) { delete static_cast<Pending*>(d); });
  std::unique_lock lk(w->mu);
  w->cv.wait(lk, [&] { return w->done; });
  std::string path = std::move(w->path);
  lk.unlock();
  std::lock_guard plk(impl_->picksMu);
  // Removes this waiter again; when EndPicks already swapped the list out, nothing is found.
  std::erase(impl_->picks, w);
  return path;
}

void DesktopShell::Emit(const std::string& name, const Json& data) {
  struct Pending {
    Impl* impl;
    std::string name, data;
  };
  // Serialised here, on the caller's thread; delivered on the GTK thread.
  auto* p = new Pending{impl_.get(), name, Dump(data)};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        auto* q = static_cast<Pending*>(d);
        q->impl->Deliver(q->name, q->data);
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<Pending*>(d); });
}

int DesktopShell::Run() {
  // Installed before any GTK code runs, so its own warnings also go through the process logger.
  g_log_set_writer_func(&LogWriter, nullptr, nullptr);
  Impl* impl = impl_.get();
  impl->app = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl->app, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<Impl*>(self)->Startup();
                   }),
                   impl);
  g_signal_connect(impl->app, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<Impl*>(self)->Activate();
                   }),
                   impl);
  // The handler returns G_SOURCE_CONTINUE; both sources are removed explicitly once the loop
  // returns.
  auto quit = +[](gpointer app) -> gboolean {
    core::LogLine("okna: koniec na sygnał");
    g_application_quit(G_APPLICATION(app));
    return G_SOURCE_CONTINUE;
  };
  const guint term = g_unix_signal_add(SIGTERM, quit, impl->app);
  const guint intr = g_unix_signal_add(SIGINT, quit, impl->app);
  // The command line is ours ("--tray" is read before); GApplication gets none of it.
  const int status = g_application_run(G_APPLICATION(impl->app), 0, nullptr);
  g_source_remove(term);
  g_source_remove(intr);
  // Waiters are answered after the loop, then the tray icon is destroyed before Run returns.
  impl->EndPicks();
  impl->panel.reset();
  return status;
}

}  // namespace qmh::ui
