/*
 * Tests the agent's trash record and its access requests. The fixture writes a saved state with
 * one shared folder and optional trash items, then starts an agent on that data directory. It can
 * read the state back from disk, so a test sees what was persisted, not only what is in memory.
 * Tests subscribe and drain the queue to see which calls emit kEvTrashed or kEvNeedAccess. The
 * trash_pending and trash_done pipe methods are checked through dispatch, including their need for
 * an owner.
 */
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/testing.h"

namespace qmh::agent {
namespace {

using testing::MarkProtector;
using testing::TempDir;

struct Fixture {
  TempDir dir;
  Folder folder{core::UUID::New(), "/srv/share", "share", false};
  std::unique_ptr<Agent> agent;

  // Prefilled items get paths "/t/0" up to "/t/N-1" with one timestamp, so a test can tell which
  // one was dropped. `tune` runs after the defaults, so it can replace Now before Agent::New.
  explicit Fixture(std::size_t trashItems = 0, const std::function<void(Options&)>& tune = nullptr) {
    State s;
    s.owner_sid = "S-1-22-1-1000";
    s.folders.push_back(folder);
    for (std::size_t i = 0; i < trashItems; ++i) {
      s.trash.push_back(TrashItem{"/t/" + std::to_string(i), "/srv/share", "x", core::Time::FromUnix(1000, 0)});
    }
    // save returns an error when it fails, so false means written. Agent::New reads this state, so
    // it must be on disk first.
    EXPECT_FALSE(save(s, dir.path()));
    Options o;
    o.DataDir = dir.path();
    o.Protector = std::make_shared<MarkProtector>();
    o.Lang = "pl";
    if (tune) tune(o);
    auto a = Agent::New(std::move(o));
    EXPECT_TRUE(a.ok()) << a.error().text();
    agent = std::move(a).value();
  }
  // Reads the file rather than asking the agent, which shows what saveLocked wrote. On a load
  // failure it flags the test and gives an empty list.
  std::vector<TrashItem> saved() const {
    auto st = loadState(dir.path());
    EXPECT_TRUE(st.ok());
    return st.ok() ? st->trash : std::vector<TrashItem>{};
  }
};

// TryPop does not wait, so only events already queued are collected; call it right after the
// action.
std::vector<Event> drain(const Subscription& q) {
  std::vector<Event> out;
  while (auto ev = q->TryPop()) out.push_back(std::move(*ev));
  return out;
}

// recordTrash cleans rel with CleanRelText. A root ("" or ".") cleans to empty and is skipped, as
// is an unknown folder id, and then neither the state nor the event queue changes.
TEST(RecordTrash, Table) {
  struct Case {
    const char* name;
    bool knownFolder;
    const char* rel;
    const char* wantOrigin;  // nullptr: nothing recorded
  };
  const Case cases[] = {
      {"plain", true, "a/b.txt", "a/b.txt"},
      {"backslashes and dots", true, "a\\.\\c\\..\\b.txt", "a/b.txt"},
      {"leading slash", true, "/x", "x"},
      {"root", true, "", nullptr},
      {"root as dot", true, ".", nullptr},
      {"unknown folder", false, "a", nullptr},
  };
  for (const auto& c : cases) {
    // A new fixture per case, so each case starts with an empty trash and its own subscription.
    Fixture f;
    auto [q, end] = f.agent->Subscribe();
    const std::string id = c.knownFolder ? f.folder.id.String() : core::UUID::New().String();
    f.agent->recordTrash(id, c.rel, "/srv/share/.Quillmere-kosz/s/b.txt");
    auto events = drain(q);
    auto pending = f.agent->TrashPending();
    if (c.wantOrigin == nullptr) {
      EXPECT_TRUE(pending.empty()) << c.name;
      EXPECT_TRUE(events.empty()) << c.name;
      end();
      continue;
    }
    ASSERT_EQ(pending.size(), 1u) << c.name;
    EXPECT_EQ(pending[0].path, "/srv/share/.Quillmere-kosz/s/b.txt");
    EXPECT_EQ(pending[0].root, "/srv/share");
    EXPECT_EQ(pending[0].origin, c.wantOrigin) << c.name;
    EXPECT_FALSE(pending[0].at.IsZero());
    EXPECT_EQ(f.saved().size(), 1u) << c.name;
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].type, kEvTrashed);
    ASSERT_TRUE(events[0].data);
    EXPECT_EQ((*events[0].data)["origin"], c.wantOrigin);
    EXPECT_EQ((*events[0].data)["root"], "/srv/share");
    end();
  }
}

// With kTrashMax items already stored, one more goes over the cap. recordTrash then erases from
// the front, the oldest end, so only "/t/0" goes.
TEST(RecordTrash, KeepsTheNewest2000) {
  Fixture f(kTrashMax);
  f.agent->recordTrash(f.folder.id.String(), "new.txt", "/t/new");
  auto pending = f.agent->TrashPending();
  ASSERT_EQ(pending.size(), kTrashMax);
  EXPECT_EQ(pending.front().path, "/t/1");  // "/t/0", the oldest, dropped
  EXPECT_EQ(pending.back().path, "/t/new");
  EXPECT_EQ(f.saved().size(), kTrashMax);
}

// Two items share "/t/A". TrashDone removes only the first match from the front, so the later
// "/t/A" stays.
TEST(TrashDone, RemovesFirstExactMatchAndSaves) {
  Fixture f;
  const std::string id = f.folder.id.String();
  f.agent->recordTrash(id, "a", "/t/A");
  f.agent->recordTrash(id, "b", "/t/a");
  f.agent->recordTrash(id, "c", "/t/A");
  // Subscribes after the three records so their kEvTrashed events are not queued. The final drain
  // then shows that TrashDone emits nothing.
  auto [q, end] = f.agent->Subscribe();
  struct Step {
    const char* path;
    std::vector<std::string> left;
  };
  const Step steps[] = {
      {"/t/missing", {"/t/A", "/t/a", "/t/A"}},
      {"/t/A", {"/t/a", "/t/A"}},
      {"/T/a", {"/t/a", "/t/A"}},  // letter case matters on Linux
      {"/t/a", {"/t/A"}},
  };
  for (const auto& s : steps) {
    // No error even for a path that is not stored. The list and the saved file are simply left as
    // they were.
    EXPECT_FALSE(f.agent->TrashDone(s.path)) << s.path;
    std::vector<std::string> left, saved;
    for (const auto& t : f.agent->TrashPending()) left.push_back(t.path);
    for (const auto& t : f.saved()) saved.push_back(t.path);
    EXPECT_EQ(left, s.left) << s.path;
    EXPECT_EQ(saved, s.left) << s.path;
  }
  EXPECT_TRUE(drain(q).empty());  // no events
  end();
}

TEST(TrashPipe, Methods) {
  Fixture f;
  f.agent->recordTrash(f.folder.id.String(), "a/b", "/t/1");
  const auto ctx = core::Context::Background();
  const std::string sid = "S-1-22-1-1000";
  // The sid matches the fixture's owner_sid, so the owner check passes.
  auto pending = f.agent->dispatch(ctx, 1, "trash_pending", core::RawJSON{}, sid);
  ASSERT_TRUE(pending.ok()) << pending.error().text();
  auto j = core::ParseJson(pending->text);
  ASSERT_TRUE(j.ok());
  ASSERT_TRUE(j->is_array());
  ASSERT_EQ(j->size(), 1u);
  EXPECT_EQ((*j)[0]["path"], "/t/1");
  EXPECT_EQ((*j)[0]["origin"], "a/b");
  EXPECT_TRUE((*j)[0].contains("at"));

  struct Case {
    const char* name;
    const char* params;
    const char* wantResult;  // nullptr: an error
    const char* wantCode;
  };
  // The last trash_pending gives "[]" only if the "PATH" case removed "/t/1", so trash_done
  // matches this parameter name whatever its letter case. An unknown path still answers true.
  const Case cases[] = {
      {"wrong type", R"({"path": 5})", nullptr, "bad_request"},
      {"not an object", "[1]", nullptr, "bad_request"},
      {"unknown path", R"({"path": "/t/other"})", "true", nullptr},
      {"key in capitals", R"({"PATH": "/t/1"})", "true", nullptr},
  };
  for (const auto& c : cases) {
    auto r = f.agent->dispatch(ctx, 2, "trash_done", core::RawJSON{c.params}, sid);
    if (c.wantResult != nullptr) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->text, c.wantResult) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(toIPCError(r.error()).code, c.wantCode) << c.name;
    }
  }
  auto empty = f.agent->dispatch(ctx, 3, "trash_pending", core::RawJSON{}, sid);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->text, "[]");
}

// The state here is never saved with an owner_sid. Both methods then answer not_ready, even with
// empty params.
TEST(TrashPipe, NeedsAnOwner) {
  TempDir d;
  Options o;
  o.DataDir = d.path();
  o.Protector = std::make_shared<MarkProtector>();
  auto a = Agent::New(std::move(o));
  ASSERT_TRUE(a.ok());
  for (const char* m : {"trash_pending", "trash_done"}) {
    auto r = (*a)->dispatch(core::Context::Background(), 1, m, core::RawJSON{}, "S-1-22-1-1000");
    ASSERT_FALSE(r.ok()) << m;
    EXPECT_EQ(toIPCError(r.error()).code, "not_ready") << m;
  }
}

TEST(AskAccess, OnlyWithListenersAndOncePerSecondPerPath) {
  // The clock is shared with Options::Now, so assigning *clock moves the agent's clock between
  // steps.
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  Fixture f(0, [clock](Options& o) { o.Now = [clock] { return *clock; }; });
  // Nobody listens: the caller should not wait, and no request is remembered.
  EXPECT_FALSE(f.agent->askAccess("/srv/share/a"));

  // A subscriber makes the listener count nonzero, so askAccess now returns true and may emit.
  auto [q, end] = f.agent->Subscribe();
  struct Step {
    const char* path;
    int atMs;  // on the agent's clock
    bool wantEvent;
  };
  // The gap is measured from the last emitted request of the same path. A suppressed request does
  // not move it, so "b" at 2000 is compared with 999 (1001 ms) and emits. At "a" 1000 the gap
  // equals one second, which is not less than kAskEvery, so it emits.
  const Step steps[] = {
      {"/srv/share/a", 0, true},     // first request for this path
      {"/srv/share/a", 999, false},  // again within the second
      {"/srv/share/b", 999, true},   // another path
      {"/srv/share/A", 999, true},   // another spelling is another path
      {"/srv/share/a", 1000, true},  // a second after the last event for it
      {"/srv/share/a", 1500, false},
      {"/srv/share/b", 1500, false},
      {"/srv/share/b", 2000, true},
  };
  for (const auto& s : steps) {
    *clock = std::chrono::steady_clock::time_point() + std::chrono::milliseconds(s.atMs);
    EXPECT_TRUE(f.agent->askAccess(s.path)) << s.path;
    auto events = drain(q);
    ASSERT_EQ(events.size(), s.wantEvent ? 1u : 0u) << s.path;
    if (s.wantEvent) {
      EXPECT_EQ(events[0].type, kEvNeedAccess);
      ASSERT_TRUE(events[0].data);
      EXPECT_EQ(core::DumpJson(*events[0].data), std::string(R"({"path":")") + s.path + "\"}");
    }
  }
  end();
  // After end() no one listens, so askAccess logs, returns false and emits nothing.
  EXPECT_FALSE(f.agent->askAccess("/srv/share/c"));
}

}  // namespace
}  // namespace qmh::agent
