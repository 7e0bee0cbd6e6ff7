// What a browser sends the page server: the query string, the Cookie header, the Host
// header, the path a redirect is made for, a page's call over its socket, and (from the
// command line) the listen address. None may crash; whatever passes as loopback must
// really be loopback, a token found in a cookie must have come from the header's own
// bytes, a redirect leads only to a page, and a call's method is a plain name.
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ui/serve_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)qmh::ui::ParseQuery(input);
  if (auto token = qmh::ui::CookieValue(input, "qmh_t"); token && token->size() > input.size()) std::abort();
  if (qmh::ui::IsLoopbackHost(input)) {
    // A loopback Host is a loopback name or address, with at most a port after it.
    std::string name(input.substr(0, input.front() == '[' ? input.find(']') + 1 : input.find(':')));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool known = name == "localhost" || name.rfind("127.", 0) == 0 || (name.front() == '[' && name.back() == ']');
    if (!known) std::abort();
  }
  if (const std::string_view to = qmh::ui::RedirectTarget(input); to != "/" && to != "/index.html" && to != "/toast.html") {
    std::abort();
  }
  if (auto call = qmh::ui::ParsePageCall(input); call.ok()) {
    if (call->method.empty() || call->method.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos) {
      std::abort();
    }
    (void)qmh::ui::PageReply(call->id, call->arg);
  }
  if (auto listen = qmh::ui::ParseListen(input); listen.ok() && !qmh::ui::IsLoopbackPeer(listen->host)) std::abort();
  return 0;
}
