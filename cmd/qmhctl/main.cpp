// qmhctl: a small command-line client of the agent for computers without a desktop.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "ipc/client.h"
#include "agent/language.h"
#include "platform/locale.h"
#include "platform/paths.h"
#include "render.h"

namespace {

using namespace qmh;

constexpr const char* kUsage =
    "użycie: qmhctl [--pipe ŚCIEŻKA] [--json] POLECENIE\n"
    "  status                  stan agenta\n"
    "  call METODA [JSON]      wywołuje metodę z parametrami JSON\n"
    "  events                  wypisuje zdarzenia, aż do przerwania\n"
    "Gniazdo: --pipe, potem QMH_PIPE, potem domyślne. Konto usługi: QMH_SERVICE_USER.\n";

int fail(const core::Error& err) {
  if (const ipc::Error* e = ipc::FindError(err)) {
    std::fprintf(stderr, "qmhctl: %s%s%s\n", e->code.c_str(), e->message.empty() ? "" : ": ", e->message.c_str());
  } else {
    std::fprintf(stderr, "qmhctl: %s\n", err.text().c_str());
  }
  return 1;
}

int printResult(const core::RawJSON& raw, bool asJson, bool isStatus) {
  if (raw.empty()) return 0;
  auto j = core::ParseJson(raw.text);
  if (!j.ok()) return fail(j.error());
  if (asJson) {
    std::printf("%s\n", raw.text.c_str());  // as the agent sent it, members in its order
  } else if (isStatus) {
    std::fputs(ctl::RenderStatus(*j, agent::LanguageOfLocale(platform::UserLocaleName())).c_str(), stdout);
  } else {
    std::printf("%s\n", j->dump(2).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string pipe;
  bool asJson = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") {
      asJson = true;
    } else if (a == "--pipe" && i + 1 < argc) {
      pipe = argv[++i];
    } else if (a.rfind("--pipe=", 0) == 0) {
      pipe = a.substr(7);
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string verb = rest[0];
  auto ctx = core::Context::Background();
  auto client = ipc::Client::Dial(ctx, pipe, platform::ServiceUid());
  if (!client.ok()) return fail(client.error());

  if (verb == "status" && rest.size() == 1) {
    auto [cctx, cancel] = core::Context::WithTimeout(ctx, std::chrono::seconds(30));
    core::RawJSON out;
    auto err = (*client)->Call(cctx, "status", {}, &out);
    cancel();
    if (err) return fail(err);
    return printResult(out, asJson, true);
  }
  if (verb == "call" && (rest.size() == 2 || rest.size() == 3)) {
    core::RawJSON params;
    if (rest.size() == 3) {
      auto j = core::ParseJson(rest[2]);
      if (!j.ok()) {
        std::fprintf(stderr, "qmhctl: parametry nie są poprawnym JSON: %s\n", j.error().text().c_str());
        return 2;
      }
      params.text = core::DumpJson(*j);
    }
    // Cloud calls of the agent may take up to a minute.
    auto [cctx, cancel] = core::Context::WithTimeout(ctx, std::chrono::seconds(70));
    core::RawJSON out;
    auto err = (*client)->Call(cctx, rest[1], params, &out);
    cancel();
    if (err) return fail(err);
    return printResult(out, asJson, rest[1] == "status" && !asJson);
  }
  if (verb == "events" && rest.size() == 1) {
    auto [cctx, cancel] = core::Context::WithTimeout(ctx, std::chrono::seconds(30));
    auto err = (*client)->Call(cctx, "subscribe", {}, nullptr);
    cancel();
    if (err) return fail(err);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    while (auto ev = (*client)->Events().Pop()) {
      if (asJson) {
        std::printf("{\"event\":%s,\"data\":%s}\n", core::DumpJson(core::Json(ev->event)).c_str(),
                    ev->data.empty() ? "null" : ev->data.text.c_str());
      } else {
        auto data = core::ParseJson(ev->data.empty() ? "null" : ev->data.text);
        std::printf("%s\n", ctl::RenderEvent(ev->event, data.ok() ? *data : core::Json()).c_str());
      }
    }
    std::fprintf(stderr, "qmhctl: połączenie z usługą zamknięte\n");
    return 1;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
