#include "tray/xview.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <set>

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

std::optional<unsigned long> XView::Find(const std::string& title) {
  Display* dpy = D(dpy_);
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  std::optional<unsigned long> found;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n) == 0) return found;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(dpy, kids[i], &name) != 0 && name != nullptr) {
      if (title == name) found = kids[i];
      XFree(name);
    }
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

bool XView::Viewable(const std::string& title) {
  auto w = Find(title);
  XWindowAttributes a{};
  return w && XGetWindowAttributes(D(dpy_), *w, &a) != 0 && a.map_state == IsViewable;
}

ui::WinSize XView::Size(const std::string& title) {
  auto w = Find(title);
  XWindowAttributes a{};
  if (!w || XGetWindowAttributes(D(dpy_), *w, &a) == 0) return {};
  return {a.width, a.height};
}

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
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, 200);  // also a re-check for what X does not announce (the page's log)
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
    }
  }
  return done();
}

}  // namespace qmh::tray
