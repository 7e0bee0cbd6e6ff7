// The settings file is written by hand: any bytes must read as some settings, and the
// values the programs take from it must stay usable. A value never holds a line feed
// or blanks at its ends, writing the known keys back as "Key=value" lines reads the same
// values, the language is always one the programs speak, the address list holds only
// whole words, and the service and STUN addresses are either refused or parse again
// from their own parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../cmd/qmh-agent/options.h"
#include "agent/language.h"
#include "cloud/url.h"
#include "platform/settings.h"
#include "rtc/ice.h"
#include "ui/menutexts.h"

namespace {

using namespace qmh;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr const char* kKeys[] = {"Language", "StunServer", "IceAddresses", "Server"};

bool plainValue(const std::string& v) {
  if (v.find('\n') != std::string::npos) return false;
  if (v.empty()) return true;
  const std::string_view blanks = " \t\r\v\f";
  return blanks.find(v.front()) == std::string_view::npos && blanks.find(v.back()) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto s = platform::Settings::Parse(text);

  std::string again;
  for (const char* key : kKeys) {
    if (auto v = s.Get(key)) {
      check(plainValue(*v));
      // A value starting with "#" is kept by the file but would read back as a comment
      // only if it stood at the start of a line; after "Key=" it cannot.
      again += std::string(key) + "=" + *v + "\n";
    }
  }
  const auto reread = platform::Settings::Parse(again);
  for (const char* key : kKeys) check(reread.Get(key) == s.Get(key));

  check(agent::SupportedLanguage(agent::ChooseLanguage(s.Get("Language"), "pl_PL.UTF-8")));
  const auto menu = ui::MenuTextsOf(s);
  check(!menu.open.empty() && !menu.addPhone.empty() && !menu.quit.empty());

  for (const auto& word : agentcmd::SplitList(s.Get("IceAddresses").value_or(""))) {
    check(!word.empty() && word.find_first_of(", \t\n") == std::string::npos);
  }

  const std::string server = agentcmd::DefaultServer(s.Get("Server"), "https://localhost:1");
  if (auto base = cloud::ParseBase(server); base.ok()) {
    check(!base->host.empty() && !base->port.empty());
    std::string rebuilt = std::string(base->tls ? "https://" : "http://") + base->hostHeader + base->prefix;
    auto second = cloud::ParseBase(rebuilt);
    check(second.ok() && second->host == base->host && second->port == base->port && second->prefix == base->prefix);
  }

  if (auto stun = s.Get("StunServer"); stun && !stun->empty()) {
    if (auto url = rtc::ParseIceUrl("stun:" + *stun); url.ok()) check(!url->host.empty() && url->port != 0);
  }
  return 0;
}
