/*
 * Keeps the compiled-in pages as path, content type and bytes, built lazily in function-local
 * statics; FindPage matches a URL path exactly against the shared pages, while the two runtimes
 * share one path and are chosen by which accessor the shell calls.
 */
#include "ui/assets.h"

#include <array>

namespace qmh::ui {

namespace embedded {
extern const std::string_view kIndexHtml;
extern const std::string_view kI18nJs;
extern const std::string_view kToastHtml;
extern const std::string_view kServeRuntimeJs;
extern const std::string_view kGtkRuntimeJs;
}  // namespace embedded

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kScript = "text/javascript; charset=utf-8";

// Built on first use: the embedded views live in other units.
const std::array<Asset, 3>& Pages() {
  static const std::array<Asset, 3> pages{{
      {"/index.html", kHtml, embedded::kIndexHtml},
      {"/i18n.js", kScript, embedded::kI18nJs},
      {"/toast.html", kHtml, embedded::kToastHtml},
  }};
  return pages;
}

}  // namespace

const Asset* FindPage(std::string_view urlPath) {
  // Only the bare root is aliased; any other path, even one with a query, must match an entry
  // exactly.
  if (urlPath == "/") urlPath = "/index.html";
  for (const Asset& a : Pages()) {
    if (a.path == urlPath) return &a;
  }
  return nullptr;
}

const Asset& ServeRuntime() {
  static const Asset runtime{"/qmh/runtime.js", kScript, embedded::kServeRuntimeJs};
  return runtime;
}

const Asset& GtkRuntime() {
  static const Asset runtime{"/qmh/runtime.js", kScript, embedded::kGtkRuntimeJs};
  return runtime;
}

}  // namespace qmh::ui
