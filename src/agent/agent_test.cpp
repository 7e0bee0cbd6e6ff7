/*
 * Tests the agent's start-up and status. They check the phase derived from the saved state, the
 * reset when a sealed secret cannot be opened, subscriber queues, the throttling of index
 * progress, the Index seam with its queries over the pipe, and how errors map to pipe codes. Each
 * test saves a State into a fresh TempDir and then starts an Agent from it, so the start reads
 * exactly what the test wrote. Several tests call internals directly (emitState, onIndexProgress,
 * dispatch, toIPCError) instead of going through a socket.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "agent/testing.h"
#include "cloud/records.h"

namespace qmh::agent {
namespace {

using testing::MarkProtector;
using testing::TempDir;

// Points the agent at the temp folder and uses MarkProtector. Values a test seals with
// MarkProtector::Seal can then be unsealed at start. `lang` is the language the agent falls back
// to when the saved state has none.
Options opts(const TempDir& d, std::string lang = "en") {
  Options o;
  o.DataDir = d.path();
  o.Protector = std::make_shared<MarkProtector>();
  o.Lang = std::move(lang);
  return o;
}

// ASSERT_FALSE inside a void helper returns only from the helper: the failure is recorded, but the
// calling test keeps running.
void writeState(const TempDir& d, const State& s) { ASSERT_FALSE(save(s, d.path())); }

TEST(Agent, PhaseTable) {
  // Each row says which saved fields are present and which phase GetStatus must report.
  struct Case {
    const char* name;
    bool pending, session, device, pw, foldersDone;
    const char* want;
  };
  // Order of precedence shown by the rows: a session outranks a pending registration ("computer"
  // even with both). A device id alone still gives "computer". Device plus password secret gives
  // "folders" without a session, and "ready" once folders_done is set, whether or not there is a
  // session.
  const Case cases[] = {
      {"nothing", false, false, false, false, false, "welcome"},
      {"registration sent", true, false, false, false, false, "verify"},
      {"logged in", false, true, false, false, false, "computer"},
      {"logged in while a registration waits", true, true, false, false, false, "computer"},
      {"device without password secret", false, true, true, false, false, "computer"},
      {"set up, no session", false, false, true, true, false, "folders"},
      {"set up, folders saved, no session", false, false, true, true, true, "ready"},
      {"set up with session", false, true, true, true, true, "ready"},
  };
  for (const auto& c : cases) {
    TempDir d;
    State s;
    if (c.pending) s.pending_email = "a@b.c";
    // Sealed with MarkProtector so the agent can unseal it at start; unreadable bytes would
    // trigger the reset tested below instead.
    if (c.session) s.session_enc.bytes = MarkProtector::Seal("sesja");
    if (c.device) s.device_id = core::UUID::New();
    if (c.pw) s.pw_secret_enc.bytes = MarkProtector::Seal("sekret");
    s.folders_done = c.foldersDone;
    writeState(d, s);
    auto a = Agent::New(opts(d));
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().text();
    EXPECT_EQ((*a)->GetStatus().phase, c.want) << c.name;
  }
}

// With no state file at all, list fields are serialized as empty arrays, not null. The pairing and
// email keys are left out entirely. The start must not create state.json.
TEST(Agent, FreshStatusHasEmptyListsAndNoWrites) {
  TempDir d;
  auto a = Agent::New(opts(d, "pl"));
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto j = core::OrderedJson((*a)->GetStatus());
  EXPECT_EQ(j["phase"], "welcome");
  EXPECT_EQ(j["lang"], "pl");
  EXPECT_EQ(j["folders"], core::OrderedJson::array());
  EXPECT_EQ(j["phones"], core::OrderedJson::array());
  EXPECT_EQ(j["history"], core::OrderedJson::array());
  EXPECT_EQ(j["folder_files"], core::OrderedJson::object());
  EXPECT_FALSE(j.contains("pairing"));
  EXPECT_FALSE(j.contains("email"));
  EXPECT_FALSE(std::filesystem::exists(d.file("state.json")));
}

// An empty saved language counts as unset, so the given "pl" is used. A non-empty saved "de"
// overrides the given one.
TEST(Agent, SavedLanguageWinsOverTheGivenOne) {
  TempDir d;
  State s;
  s.lang = "";
  writeState(d, s);
  EXPECT_EQ((*Agent::New(opts(d, "pl")))->GetStatus().lang, "pl");
  s.lang = "de";
  writeState(d, s);
  EXPECT_EQ((*Agent::New(opts(d, "pl")))->GetStatus().lang, "de");
}

// Each case leaves exactly one secret that cannot be unsealed. The agent must still start, but
// from an empty state. The phase is welcome and the given language is used, with no phones and no
// email. The old file is moved aside rather than deleted.
TEST(Agent, UnreadableSecretsMoveTheStateAside) {
  struct Case {
    const char* name;
    State (*make)();
  };
  const Case cases[] = {
      {"session sealed elsewhere",
       [] {
         State s;
         s.session_enc.bytes = {'X', 'Y', 'Z'};
         return s;
       }},
      {"keys of 63 bytes",
       [] {
         State s;
         s.device_id = core::UUID::New();
         // One byte short of the 64 that keysAtRest produces (32-byte seed plus 32-byte X25519
         // key), so the length check must reject it even though the seal opens.
         s.keys_enc.bytes = MarkProtector::Seal(std::string(63, 'k'));
         return s;
       }},
      {"password secret sealed elsewhere",
       [] {
         State s;
         s.pw_secret_enc.bytes = {1};
         return s;
       }},
  };
  for (const auto& c : cases) {
    TempDir d;
    State s = c.make();
    // Values that must not survive the reset; the test expects the given "pl" instead of "de" and
    // no phones or email afterwards.
    s.lang = "de";
    s.email = "old@example.com";
    s.phones.push_back(Phone{core::UUID::New(), {}, "stary"});
    writeState(d, s);
    auto a = Agent::New(opts(d, "pl"));
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().text();
    auto st = (*a)->GetStatus();
    EXPECT_EQ(st.phase, "welcome") << c.name;
    EXPECT_EQ(st.lang, "pl") << c.name;
    EXPECT_TRUE(st.phones.empty()) << c.name;
    EXPECT_TRUE(st.email.empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(d.file("state.json"))) << c.name;
    // Exactly one renamed copy must exist, named state.json plus a fixed word and a suffix of
    // eight digits, a dash and six digits.
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(d.path())) {
      if (std::regex_match(e.path().filename().string(), std::regex(R"(state\.json\.nieczytelny-\d{8}-\d{6})"))) ++aside;
    }
    EXPECT_EQ(aside, 1) << c.name;
  }
}

// With 64 bytes of keys and a password secret that both unseal, and no session, the phase is
// "folders" and the state file stays where it is.
TEST(Agent, ValidKeysUnlock) {
  TempDir d;
  State s;
  s.device_id = core::UUID::New();
  s.keys_enc.bytes = MarkProtector::Seal(std::string(64, 'k'));
  s.pw_secret_enc.bytes = MarkProtector::Seal("pw");
  writeState(d, s);
  auto a = Agent::New(opts(d));
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ((*a)->GetStatus().phase, "folders");
  EXPECT_TRUE(std::filesystem::exists(d.file("state.json")));
}

// Unparsable JSON is a hard error, unlike an unreadable secret. New fails with a prefixed message,
// and the file is left byte for byte as it was.
TEST(Agent, BrokenStateFileStopsTheStart) {
  TempDir d;
  d.write("state.json", "{not json");
  auto a = Agent::New(opts(d));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text().rfind("odczyt stanu: ", 0), 0u) << a.error().text();
  EXPECT_EQ(d.read("state.json"), "{not json");
}

// One subscriber is drained after every emit and the other never is. The drained one receives all
// 100 events. The other holds exactly kSubscriberQueue events, with the rest dropped so emitState
// never blocks on a slow reader.
TEST(Agent, SubscribersDropWhatTheyCannotHold) {
  TempDir d;
  auto a = std::move(Agent::New(opts(d))).value();
  auto [slow, endSlow] = a->Subscribe();
  auto [fast, endFast] = a->Subscribe();
  int got = 0;
  for (int i = 0; i < 100; ++i) {
    a->emitState();
    while (fast->TryPop()) ++got;
  }
  EXPECT_EQ(got, 100);
  EXPECT_EQ(slow->size(), kSubscriberQueue);
  endSlow();
  endSlow();  // harmless
  EXPECT_TRUE(slow->closed());
  // After endSlow, the slow queue is closed and this emit reaches only the fast one, which was
  // empty and now holds 1.
  a->emitState();
  EXPECT_EQ(fast->size(), 1u);
  endFast();
}

// Fifty back-to-back progress reports while running yield only the first as an event, but the
// final report with running false is always sent. Its empty folder is left out of the JSON.
// GetStatus keeps the last report.
TEST(Agent, IndexProgressIsThrottledButTheEndAlwaysGoesOut) {
  TempDir d;
  auto a = std::move(Agent::New(opts(d))).value();
  auto [q, end] = a->Subscribe();
  for (int i = 1; i <= 50; ++i) a->onIndexProgress(true, "/srv/a", i);
  a->onIndexProgress(false, "", 50);
  std::vector<std::string> got;
  while (auto ev = q->TryPop()) got.push_back(core::DumpJson(*ev->data));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"running":true,"folder":"/srv/a","scanned":1})");
  EXPECT_EQ(got[1], R"({"running":false,"scanned":50})");
  EXPECT_EQ(a->GetStatus().index, (IndexProgress{false, "", 50}));
  end();
}

// Stands in for the real index. The agent owns the index once OpenIndex returns it, so Sync writes
// into a vector the test owns. Setting failCounts makes FolderCounts fail.
class FakeIndex : public Index {
 public:
  std::vector<IndexFolder>* synced;
  bool failCounts = false;
  explicit FakeIndex(std::vector<IndexFolder>* s) : synced(s) {}
  void Sync(std::vector<IndexFolder> f) override { *synced = std::move(f); }
  core::Result<std::map<std::string, int64_t>> FolderCounts() override {
    if (failCounts) return core::Error::New("spis zamknięty");
    return std::map<std::string, int64_t>{{"a", 3}};
  }
  core::Error Close() override { return {}; }
};

// During New, the agent opens the index at DataDir/index.db. It then syncs the saved folders as an
// id string plus path, and reports FolderCounts as folder_files.
TEST(Agent, IndexSeam) {
  TempDir d;
  State s;
  Folder f{core::UUID::New(), "/srv/foto", "foto", false};
  s.folders.push_back(f);
  writeState(d, s);
  std::vector<IndexFolder> synced;
  // Raw pointer into the agent-owned index; it stays valid only while `a` is alive, which is until
  // the end of the test.
  FakeIndex* fake = nullptr;
  auto o = opts(d);
  std::string dbPath;
  o.OpenIndex = [&](const std::string& path, ProgressFn) -> core::Result<std::unique_ptr<Index>> {
    dbPath = path;
    auto idx = std::make_unique<FakeIndex>(&synced);
    fake = idx.get();
    return std::unique_ptr<Index>(std::move(idx));
  };
  auto a = std::move(Agent::New(o)).value();
  EXPECT_EQ(dbPath, d.file("index.db"));
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0], (IndexFolder{f.id.String(), "/srv/foto"}));
  EXPECT_EQ(core::OrderedJson(a->GetStatus())["folder_files"], (core::OrderedJson{{"a", 3}}));
  fake->failCounts = true;
  // A failing FolderCounts yields folder_files as null rather than failing GetStatus.
  EXPECT_TRUE(core::OrderedJson(a->GetStatus())["folder_files"].is_null());

  // A failing opener makes New itself fail, with the opener's text behind a label prefix.
  o.OpenIndex = [](const std::string&, ProgressFn) -> core::Result<std::unique_ptr<Index>> {
    return core::Error::New("dysk pełny");
  };
  auto failed = Agent::New(o);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "spis plików: dysk pełny");
}

// The index's queries through the socket's methods: parameters passed on, records as
// JSON, the index's refusals as errors, and empty answers without an index.
TEST(Agent, IndexQueriesThroughThePipe) {
  // Records the parameters each query received. List refuses cats "bad", so the test can check
  // that an index error comes back as a failed call.
  struct QueryIndex : FakeIndex {
    using FakeIndex::FakeIndex;
    std::string lastQ, lastCats, lastFolder;
    int64_t lastLimit = 0, lastOffset = 0;
    core::Result<std::vector<index::File>> Search(const core::Context&, const std::string& q,
                                                  int64_t limit) override {
      lastQ = q;
      lastLimit = limit;
      return std::vector<index::File>{
          index::File{"f1", "a/b.txt", "b.txt", "doc", 5, core::Time::FromUnix(1700000000, 0, 0)}};
    }
    core::Result<std::vector<index::File>> List(const std::string& cats, const std::string& folder, int64_t offset,
                                                int64_t limit) override {
      if (cats == "bad") return core::Error::New("index_error");
      lastCats = cats;
      lastFolder = folder;
      lastOffset = offset;
      lastLimit = limit;
      return std::vector<index::File>{};
    }
    core::Result<std::vector<index::CatCount>> Counts() override {
      return std::vector<index::CatCount>{{"photo", 2, 300}};
    }
  };
  TempDir d;
  State s;
  // Set to the same caller id that `call` passes to dispatch, so the calls run as the owner.
  s.owner_sid = "S-1-22-1-1000";
  writeState(d, s);
  std::vector<IndexFolder> synced;
  QueryIndex* fake = nullptr;
  auto o = opts(d);
  o.OpenIndex = [&](const std::string&, ProgressFn) -> core::Result<std::unique_ptr<Index>> {
    auto idx = std::make_unique<QueryIndex>(&synced);
    fake = idx.get();
    return std::unique_ptr<Index>(std::move(idx));
  };
  auto a = std::move(Agent::New(o)).value();
  // Sends one pipe request with id 1 and the parameters as raw JSON text.
  auto call = [&](Agent& ag, const char* m, const char* params) {
    return ag.dispatch(core::Context::Background(), 1, m, core::RawJSON{params}, "S-1-22-1-1000");
  };

  // q and limit reach Search unchanged, and each index::File comes back as a JSON object with rel
  // and folder fields.
  auto found = call(*a, "search", R"({"q":"wakacje morze","limit":7})");
  ASSERT_TRUE(found.ok());
  auto fj = core::ParseJson(found->text);
  ASSERT_TRUE(fj.ok());
  ASSERT_EQ(fj->size(), 1u);
  EXPECT_EQ((*fj)[0]["rel"], "a/b.txt");
  EXPECT_EQ((*fj)[0]["folder"], "f1");
  EXPECT_EQ(fake->lastQ, "wakacje morze");
  EXPECT_EQ(fake->lastLimit, 7);

  auto listed = call(*a, "list", R"({"cat":"photo,video","folder":"f1","offset":200,"limit":50})");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->text, "[]");
  EXPECT_EQ(fake->lastCats, "photo,video");
  EXPECT_EQ(fake->lastFolder, "f1");
  EXPECT_EQ(fake->lastOffset, 200);
  EXPECT_EQ(fake->lastLimit, 50);
  // The first call checks that the index's refusal turns into an error. The second checks that a
  // non-numeric offset is rejected before the index is asked.
  EXPECT_FALSE(call(*a, "list", R"({"cat":"bad"})").ok());
  EXPECT_FALSE(call(*a, "list", R"({"offset":"x"})").ok());

  // counts accepts empty parameters; the single CatCount comes back with its count as a number.
  auto counts = call(*a, "counts", "");
  ASSERT_TRUE(counts.ok());
  auto cj = core::ParseJson(counts->text);
  ASSERT_TRUE(cj.ok());
  ASSERT_EQ(cj->size(), 1u);
  EXPECT_EQ((*cj)[0]["count"], 2);

  // Without an opener the agent runs with no index; all three queries then answer "[]", even with
  // empty parameters.
  o.OpenIndex = nullptr;
  auto bare = std::move(Agent::New(o)).value();
  for (const char* m : {"search", "list", "counts"}) {
    auto r = call(*bare, m, "");
    ASSERT_TRUE(r.ok()) << m;
    EXPECT_EQ(r->text, "[]") << m;
  }
}

// toIPCError looks for an IPC code first, even when the error is wrapped. Next it uses the cloud
// APIError detail, with its code and message. The k-constants map to fixed codes with empty
// messages, and anything else becomes "network" with its text.
TEST(Agent, ErrorsBecomePipeCodes) {
  struct Case {
    core::Error err;
    std::string code, message;
  };
  const Case cases[] = {
      {ipc::AsError({"other_user", "x"}), "other_user", "x"},
      {core::Error::Wrap("zapis", ipc::AsError({"email_taken", "zajęty"})), "email_taken", "zajęty"},
      {core::Error::Wrap("logowanie", core::Error::WithDetail("401 invalid_credentials: złe hasło",
                                                           cloud::APIError{401, "invalid_credentials", "złe hasło"})),
       "invalid_credentials", "złe hasło"},
      {kWeakPassword, "weak_password", ""},
      {kFolderAccess, "folder_access", ""},
      {kNotReady, "not_ready", ""},
      {kBadParams, "bad_request", ""},
      {core::Error::New("weak_password"), "network", "weak_password"},  // same text, not the same error
      {core::Error::New("dysk pełny"), "network", "dysk pełny"},
  };
  for (const auto& c : cases) {
    auto e = toIPCError(c.err);
    EXPECT_EQ(e.code, c.code) << c.err.text();
    EXPECT_EQ(e.message, c.message) << c.err.text();
  }
}

}  // namespace
}  // namespace qmh::agent
