/*
 * Watches and drives an X display for the tray tests through one Xlib connection. Top-level
 * windows are found among the root's direct children by title, size or transient-for hint, and
 * their attributes are read on demand. Keys are synthesised through XTEST, and a close is
 * requested with WM_DELETE_WINDOW. Selecting SubstructureNotify on the root makes the connection
 * readable whenever a top-level window changes, and WaitFor sleeps on that.
 */
#include "tray/xview.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qmh::tray {

namespace {
Display* D(void* p) { return static_cast<Display*>(p); }
}  // namespace

XView::XView(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
  // Windows come and go between two requests; a vanished one is simply not found.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  if (dpy_ != nullptr) XSelectInput(D(dpy_), DefaultRootWindow(D(dpy_)), SubstructureNotifyMask);
}

XView::~XView() {
  if (dpy_ != nullptr) XCloseDisplay(D(dpy_));
}

namespace {
// The windows straight under the root, in stacking order.
std::vector<Window> TopLevels(Display* dpy) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  std::vector<Window> out;
  // XQueryTree lists children bottom to top, so earlier entries lie lower in the stack.
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n) == 0) return out;
  out.assign(kids, kids + n);
  if (kids != nullptr) XFree(kids);
  return out;
}

std::optional<std::string> Title(Display* dpy, Window w) {
  char* name = nullptr;
  // A window without WM_NAME gives nullopt. That never equals a title, and FindUntitled counts it
  // as untitled.
  if (XFetchName(dpy, w, &name) == 0 || name == nullptr) return std::nullopt;
  std::string t = name;
  XFree(name);
  return t;
}

template <typename Pick>
std::optional<unsigned long> FirstTopLevel(Display* dpy, Pick pick) {
  for (Window w : TopLevels(dpy)) {
    if (pick(w)) return w;
  }
  return std::nullopt;
}
}  // namespace

// Ties keep the lowest window in the stack. Since area starts at -1, even a 0×0 window can be
// found. Example: 22×22 (484) and 800×600 (480000) with the same title give the latter.
std::optional<unsigned long> XView::Find(const std::string& title) {
  Display* dpy = D(dpy_);
  std::optional<unsigned long> found;
  long area = -1;
  // The tray icon's stand-in (where no panel host runs) carries the same title in a
  // small window of its own: the largest window with the title is the one meant.
  for (Window w : TopLevels(dpy)) {
    XWindowAttributes a{};
    if (Title(dpy, w) == title && XGetWindowAttributes(dpy, w, &a) != 0 && long{a.width} * a.height > area) {
      area = long{a.width} * a.height;
      found = w;
    }
  }
  return found;
}

// An empty title and no title both count. InputOutput excludes InputOnly windows of the same size.
std::optional<unsigned long> XView::FindUntitled(ui::WinSize size) {
  Display* dpy = D(dpy_);
  return FirstTopLevel(dpy, [&](Window w) {
    XWindowAttributes a{};
    return Title(dpy, w).value_or("").empty() && XGetWindowAttributes(dpy, w, &a) != 0 && a.width == size.width &&
           a.height == size.height && a.c_class == InputOutput;
  });
}

std::optional<unsigned long> XView::FindTransientFor(const std::string& title) {
  Display* dpy = D(dpy_);
  const auto owner = Find(title);
  if (!owner) return std::nullopt;
  // GTK keeps hidden helper windows transient for it too: the shown one counts.
  return FirstTopLevel(dpy, [&](Window w) {
    Window to = 0;
    XWindowAttributes a{};
    return XGetTransientForHint(dpy, w, &to) != 0 && to == *owner && XGetWindowAttributes(dpy, w, &a) != 0 &&
           a.map_state == IsViewable;
  });
}

bool XView::Viewable(const std::string& title) { return Viewable(Find(title)); }

// IsViewable needs the window and all its ancestors mapped; an empty optional or a vanished window
// gives false.
bool XView::Viewable(std::optional<unsigned long> w) {
  XWindowAttributes a{};
  return w && XGetWindowAttributes(D(dpy_), *w, &a) != 0 && a.map_state == IsViewable;
}

std::optional<ui::WinPoint> XView::Origin(std::optional<unsigned long> w) {
  Display* dpy = D(dpy_);
  int x = 0, y = 0;
  Window child = 0;
  if (!w || XTranslateCoordinates(dpy, *w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child) == 0) return std::nullopt;
  return ui::WinPoint{x, y};
}

// XSync makes the server apply the focus before this returns, so keys sent next land in the
// window.
bool XView::Focus(std::optional<unsigned long> w) {
  if (!Viewable(w)) return false;
  XSetInputFocus(D(dpy_), *w, RevertToParent, CurrentTime);
  XSync(D(dpy_), False);
  return true;
}

namespace {
// Control and Shift go down first and come up last, around the key. Returns false, with nothing
// sent, when the keymap has no key for sym.
bool Stroke(Display* dpy, KeySym sym, bool control) {
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  if (code == 0) return false;
  // Keys whose symbol is on the second level need Shift.
  const bool shift = XkbKeycodeToKeysym(dpy, code, 0, 0) != sym;
  const KeyCode shiftKey = XKeysymToKeycode(dpy, XK_Shift_L), ctrlKey = XKeysymToKeycode(dpy, XK_Control_L);
  if (control) XTestFakeKeyEvent(dpy, ctrlKey, True, CurrentTime);
  if (shift) XTestFakeKeyEvent(dpy, shiftKey, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(dpy, shiftKey, False, CurrentTime);
  if (control) XTestFakeKeyEvent(dpy, ctrlKey, False, CurrentTime);
  XSync(dpy, False);
  // Let the client read each key before the next: GTK compresses nothing, but the
  // entry's completion runs between keys.
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  return true;
}
}  // namespace

bool XView::Type(const std::string& text) {
  for (const char c : text) {
    const std::string one(1, c);
    // XStringToKeysym takes keysym names, not characters, so these four are named here; a letter
    // or digit is its own name. Any other unnamed character stops typing with false, after the
    // earlier characters were sent.
    KeySym sym = c == '/' ? XK_slash : c == '-' ? XK_minus : c == '_' ? XK_underscore : c == '.' ? XK_period
                                                                                     : XStringToKeysym(one.c_str());
    if (sym == NoSymbol || !Stroke(D(dpy_), sym, false)) return false;
  }
  return true;
}

bool XView::Press(const std::string& keysym, bool control) {
  const KeySym sym = XStringToKeysym(keysym.c_str());
  return sym != NoSymbol && Stroke(D(dpy_), sym, control);
}

ui::WinSize XView::Size(const std::string& title) {
  auto w = Find(title);
  XWindowAttributes a{};
  if (!w || XGetWindowAttributes(D(dpy_), *w, &a) == 0) return {};
  return {a.width, a.height};
}

// Samples every third pixel each way: a 9×9 window gives the 9 points with x and y in {0, 3, 6}. A
// missing or unshown window gives 0.
int XView::Colours(const std::string& title) {
  auto w = Find(title);
  XWindowAttributes a{};
  if (!w || XGetWindowAttributes(D(dpy_), *w, &a) == 0 || a.map_state != IsViewable) return 0;
  XImage* img = XGetImage(D(dpy_), *w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (img == nullptr) return 0;
  std::set<unsigned long> seen;
  for (int y = 0; y < a.height; y += 3) {
    for (int x = 0; x < a.width; x += 3) seen.insert(XGetPixel(img, x, y));
  }
  XDestroyImage(img);
  return static_cast<int>(seen.size());
}

// True once the message is flushed, not once the window is gone. With no event mask, the event
// goes only to the client that created the window.
bool XView::Close(const std::string& title) {
  Display* dpy = D(dpy_);
  auto w = Find(title);
  if (!w) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = *w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, *w, False, NoEventMask, &ev);
  XFlush(dpy);
  return true;
}

bool XView::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  Display* dpy = D(dpy_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // done is checked before each wait and once more after the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, 200);  // also a re-check for what X does not announce (the page's log)
    // The events are read only to empty the connection, so the next poll waits for new activity.
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
    }
  }
  return done();
}

}  // namespace qmh::tray
