// The tray's pieces joined, against a real agent: what a phone deleted comes back to its
// place and goes to the desktop trash once the tray connects, and the agent forgets it.
// Runs in the sweep tests' program, whose home trash is the test's own.
#include "ui/tray.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../../tests/e2e/waitwrite.h"
#include "agent/agent.h"
#include "agent/testing.h"
#include "filesrv/server.h"

namespace qmh::ui {
namespace {

namespace fs = std::filesystem;

TEST(Tray, APhonesDeletionReachesTheDesktopTrashAndTheAgentForgetsIt) {
  agent::testing::TempDir dir;
  const std::string shared = fs::canonical(dir.path()).string() + "/Dom";
  fs::create_directories(shared + "/Dokumenty");
  std::ofstream(shared + "/Dokumenty/umowa-tray.txt") << "umowa";
  const std::string data = dir.file("data");
  fs::create_directories(data);

  agent::State st;
  const auto id = core::UUID::New();
  st.folders = {agent::Folder{id, shared, "Dom", false}};
  st.owner_sid = "S-1-22-1-1000";  // somebody owns it; this process calls as the system
  ASSERT_FALSE(agent::save(st, data));
  agent::Options ao;
  ao.DataDir = data;
  ao.Protector = std::make_shared<agent::testing::MarkProtector>();
  ao.Lang = "en";
  auto a = agent::Agent::New(ao);
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto& agent = *a;
  // The agent's own delete for a phone, and its record.
  const auto srv = filesrv::Server::New({filesrv::Folder{id.String(), shared, "Dom", false}});
  auto parked = srv.Delete(id.String(), "Dokumenty/umowa-tray.txt");
  ASSERT_TRUE(parked.ok()) << parked.error().text();
  agent->recordTrash(id.String(), "Dokumenty/umowa-tray.txt", *parked);
  ASSERT_EQ(agent->TrashPending().size(), 1u);

  const std::string sock = dir.file("run/agent.sock");
  auto [stopAgent, endAgent] = core::Context::WithCancel(core::Context::Background());
  std::thread server([&, c = stopAgent] { (void)agent->ServePipe(c, sock); });
  {
    Backend::Options o;
    o.pipe = sock;
    o.serviceUid = ::geteuid();
    o.emit = [](const std::string&, const core::Json&) {};
    Tray tray(std::move(o));
    auto [stop, cancel] = core::Context::WithCancel(core::Context::Background());
    std::thread run([&, s = stop] { tray.backend().Run(s); });
    // Each change of the record rewrites the agent's state file.
    EXPECT_TRUE(e2e::WaitForWrite(
        data, std::chrono::steady_clock::now() + std::chrono::seconds(20),
        [&] { return agent->TrashPending().empty(); }, [] { return true; }));
    cancel();
    run.join();
  }
  endAgent();
  server.join();

  EXPECT_FALSE(fs::exists(shared + "/Dokumenty/umowa-tray.txt")) << "left at its place";
  EXPECT_FALSE(fs::exists(shared + "/.Quillmere-kosz"));
  bool trashed = false;
  const std::string info = std::string(std::getenv("XDG_DATA_HOME")) + "/Trash/info";
  for (const auto& e : fs::directory_iterator(info)) {
    std::ifstream f(e.path());
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    trashed = trashed || text.find("Path=" + shared + "/Dokumenty/umowa-tray.txt") != std::string::npos;
  }
  EXPECT_TRUE(trashed) << "no .trashinfo names the original path";
}

}  // namespace
}  // namespace qmh::ui
