// The files the tray's pages are made of, compiled into the program: the shared pages
// and the page-side runtime of each shell.
#pragma once

#include <string_view>

namespace qmh::ui {

struct Asset {
  std::string_view path;         // where it is served, e.g. "/index.html"
  std::string_view contentType;  // with its charset
  std::string_view bytes;
};

// The shared page served at `urlPath` ("/" is index.html), or nullptr. The path is
// matched exactly: no query, no decoding.
const Asset* FindPage(std::string_view urlPath);

// The runtime of `qmh-tray --serve`, served at "/qmh/runtime.js".
const Asset& ServeRuntime();

// The runtime of the desktop windows, served at "/qmh/runtime.js" to their views.
const Asset& GtkRuntime();

}  // namespace qmh::ui
