// Crash consistency of the agent and the phone: users stop programs in ways nobody
// planned for, and the programs must lose nothing however they are stopped.
//
// The real qmh-cloud and qmh-agent run as programs; the computer is set up with qmhctl
// and a qmh-phone is paired. Each round takes the next scenario of the table (what runs
// while the kill comes), starts it on a thread and, after a random delay within the time
// the scenario took once uninterrupted, sends SIGKILL to the agent or to the phone. Then:
//   - state.json decodes and is the version before or after the interrupted change (the
//     one after when the change was acknowledged), with the same computer id and name;
//   - the agent starts again, answers `qmhctl status`, leaves no temporary file or
//     set-aside unreadable state beside state.json, and paired phones reach it;
//   - the index catches up with files made before the kill;
//   - no content of the shared folder is lost or damaged (every file hashed before and
//     after; a phone's delete only moves content into the trash);
//   - an interrupted upload leaves nothing but its part file, holding a prefix of the
//     source, and the rerun completes the file byte for byte; an interrupted download
//     is resumed by the rerun and completed byte for byte.
//
// QMH_FAULTS_SEED sets the seed of the kill moments (printed at the start, so a failure
// can be replayed); QMH_FAULTS_KILLS the number of kills (default 40, about 2 minutes;
// QMH_FAULTS_KILLS=300 for the long form, run by hand).
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "../e2e/testfiles.h"
#include "../setup/programs.h"
#include "agent/state.h"
#include "core/json.h"
#include "tree.h"

namespace qmh::faults {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "hasło-do-konta";
constexpr const char* kEmail = "anna.awarie@example.com";
constexpr int kDefaultKills = 40;
constexpr std::size_t kUploadSize = (4u << 20) + 12345;  // not a whole number of chunks
constexpr std::size_t kFilmSize = 4u << 20;
constexpr int kIndexFiles = 150;
constexpr auto kBackWithin = seconds(40);

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

using e2e::WriteRandom;

// Checks `ready` again whenever the file at `watched` is written (and at least five times
// a second), until it holds or `limit` passes. The file is typically the output of
// `qmhctl events`, which the agent writes to on every change of its state.
bool WaitUntil(const std::string& watched, const std::function<bool()>& ready, Clock::duration limit) {
  return setup::WaitOnChanges(watched, IN_MODIFY, ready,
                              std::chrono::duration_cast<std::chrono::milliseconds>(limit));
}

// What runs on the scenario's thread: its programs one after another, until the main
// thread aborts it, which kills the program running then and refuses further ones.
class Act {
 public:
  // Registers a started program; false (and the program killed) once aborted.
  bool Adopt(e2e::Process& p) {
    std::lock_guard lk(mu_);
    if (aborted_) {
      p.Signal(SIGKILL);
      return false;
    }
    current_ = &p;
    return true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    current_ = nullptr;
  }
  // Runs `p` to its end: its exit status, nothing when refused or past `limit`.
  std::optional<int> Finish(std::unique_ptr<e2e::Process> p, Clock::duration limit = seconds(60)) {
    if (!Adopt(*p)) {
      p->Wait(seconds(10));
      return std::nullopt;
    }
    auto st = p->Wait(std::chrono::duration_cast<milliseconds>(limit));
    Release();
    return st;  // a program the abort killed ended by SIGKILL: never a success
  }
  void Abort() {
    std::lock_guard lk(mu_);
    aborted_ = true;
    if (current_ != nullptr) current_->Signal(SIGKILL);
  }
  bool aborted() {
    std::lock_guard lk(mu_);
    return aborted_;
  }

 private:
  std::mutex mu_;
  e2e::Process* current_ = nullptr;
  bool aborted_ = false;
};

enum class Target { kAgent, kPhone };

// One kill round: what the scenario prepared and what its act achieved before the kill.
struct Round {
  int n = 0;
  uint64_t seed = 0;
  agent::State before;
  std::map<std::string, FileSum> files;
  std::atomic<bool> acked{false};  // the change was acknowledged to its user
  std::string local;               // a phone's local file
  std::string name;                // the file the scenario works on
  std::vector<std::string> want;   // shares the change asks for
  bool wantFlag = false;
  std::string wantName;            // the computer's new name, empty when it keeps its name
  std::atomic<int> made{0};  // files the act created
};

struct Scenario {
  const char* name;
  Target target;
  std::function<void(Round&)> prepare;
  std::function<void(Round&, Act&)> act;
  // After the kill (and the agent's restart): the scenario's own checks.
  std::function<void(Round&)> check;
};

struct Tally {
  int kills = 0;
  double seconds = 0;
};

class Crashes : public setup::Programs {
 protected:
  void SetUp() override {
    Programs::SetUp();
    std::ofstream(dir_.file("settings")) << "IceAddresses=127.0.0.1\n";
    share_ = dir_.file("Dom");
    extra_ = dir_.file("Inne");
    fs::create_directories(share_ + "/Dokumenty");
    fs::create_directories(share_ + "/Wysyłki");
    fs::create_directories(extra_);
    fs::create_directories(dir_.file("lokalne"));
    std::ofstream(extra_ + "/notatka.txt") << "inny folder\n";
    for (int i = 0; i < 24; ++i) {
      WriteRandom(share_ + (i % 2 ? "/Dokumenty" : "") + "/plik-" + std::to_string(i) + ".dat",
                  static_cast<std::size_t>(i) * 13001, static_cast<uint64_t>(i) + 100);
    }
    WriteRandom(share_ + "/film.bin", kFilmSize, 5);
  }

  void TearDown() override {
    if (agent_ && agent_->Wait(milliseconds(0)).has_value()) agent_.reset();  // died: nothing to stop
    Programs::TearDown();
  }

  std::string data() { return dir_.file("data"); }

  void StartAgentAgain() {
    agent_ = std::make_unique<e2e::Process>(
        std::vector<std::string>{setup::bin("cmd/qmh-agent/qmh-agent"), "-data", data(), "-pipe=" + sock_, "-server",
                                 svc_->Base()},
        env_, dir_.path());
    ASSERT_TRUE(setup::WaitListening(sock_)) << agent_->Stderr();
  }

  agent::State LoadState() {
    auto s = agent::loadState(data());
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? *s : agent::State{};
  }

  // Waits until the agent tells it is connected to the service.
  bool WaitOnline() {
    auto events = Events();
    return WaitUntil(events->StdoutPath(), [&] { return StatusJson(Owner()).value("online", false); }, kBackWithin);
  }

  // The agent's events as `qmhctl events` prints them, to wait on.
  std::unique_ptr<e2e::Process> Events() { return Start(Owner(), "cmd/qmhctl/qmhctl", {"--json", "events"}); }

  // Files the index finds for `word`, by name.
  std::set<std::string> Search(const std::string& word) {
    std::set<std::string> names;
    auto r = Ctl(Owner(), {"--json", "search", word});
    auto j = core::ParseJson(r.out);
    if (r.status != 0 || !j.ok() || !j->is_array()) return names;
    for (const auto& f : *j) names.insert(f.value("name", ""));
    return names;
  }

  void SetUpComputer() {
    const auto owner = Owner();
    ASSERT_EQ(Ctl(owner, {"register", kEmail}, "Anna\nNowak\n" + std::string(kPassword) + "\n" + kPassword + "\n").status, 0);
    ASSERT_EQ(Ctl(owner, {"verify", Code(kEmail)}, std::string(kPassword) + "\n").status, 0);
    ASSERT_EQ(Ctl(owner, {"setup", "Biurko"}, std::string(kPassword) + "\n").status, 0);
    auto shared = Ctl(owner, {"share", share_});
    ASSERT_EQ(shared.status, 0) << shared.err;
    auto perms = Ctl(owner, {"permissions", "--delete", "on", "--rename", "off", "--upload", "on"});
    ASSERT_EQ(perms.status, 0) << perms.err;
  }

  // Pairs the phone whose state is in `state`, already logged in; the pairing's programs
  // run under `act`. Whether the phone was told it is paired.
  bool Pair(Act& act, const std::string& state) {
    auto pair = Start(Owner(), "cmd/qmhctl/qmhctl", {"--json", "pair"});
    if (!act.Adopt(*pair)) return false;
    bool offered = false;
    WaitUntil(pair->StdoutPath(), [&] {
      offered = pair->Stdout().find("qmh1://pair?") != std::string::npos;
      return offered || act.aborted();
    }, seconds(20));
    act.Release();
    if (!offered) return false;
    const std::string first = pair->Stdout().substr(0, pair->Stdout().find('\n'));
    auto offer = core::ParseJson(first);
    if (!offer.ok()) return false;
    auto paired = act.Finish(StartPhone({"pair", (*offer)["qr"]}, std::string(kPassword) + "\n", state));
    const bool ok = paired == 0;
    act.Finish(std::move(pair), seconds(20));
    return ok;
  }
  bool Login(const std::string& state, const std::string& name) {
    auto r = Phone({"login", kEmail, "--name", name}, std::string(kPassword) + "\n", state);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.status == 0;
  }

  // Every file of the share whose name starts with `stem` (uploads of one round).
  std::vector<std::string> Uploaded(const std::string& stem) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(share_ + "/Wysyłki")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(stem + ".") || name.starts_with(stem + " (")) out.push_back(e.path().string());
    }
    return out;
  }

  // After an interrupted upload of `r.local`: only the finished file or a part file
  // holding its beginning; then the rerun completes it.
  void CheckUpload(Round& r) {
    const std::string name = fs::path(r.local).filename().string();
    const std::string final = share_ + "/Wysyłki/" + name;
    const std::string part = final + ".qmhpart";
    const std::string want = Sha256File(r.local);
    for (const auto& f : Uploaded(fs::path(name).stem().string())) {
      if (f == final) {
        EXPECT_EQ(Sha256File(f), want) << "a finished upload is damaged: " << f;
      } else if (f == part) {
        EXPECT_FALSE(r.acked) << "an acknowledged upload left its part file";
        EXPECT_TRUE(IsPrefixOf(f, r.local)) << "the part file does not hold the upload's beginning: " << f;
      } else {
        ADD_FAILURE() << "a stray file after an interrupted upload: " << f;
      }
    }
    if (r.acked) {
      EXPECT_TRUE(fs::exists(final)) << "an acknowledged upload is missing";
      return;
    }
    const bool hadPart = fs::exists(part);
    auto again = Phone({"put", "Dom", "Wysyłki", r.local});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_FALSE(fs::exists(part)) << "the part file stayed after the upload was completed";
    const auto files = Uploaded(fs::path(name).stem().string());
    EXPECT_FALSE(files.empty());
    for (const auto& f : files) {
      EXPECT_EQ(Sha256File(f), want) << f;
      verifiedFiles_ += 1;
      verifiedBytes_ += kUploadSize;
    }
    if (hadPart) ++uploadsResumed_;
  }

  // After an interrupted download into `r.local`: a beginning of the file at most, which
  // the rerun continues.
  void CheckDownload(Round& r) {
    const std::string source = share_ + "/film.bin";
    if (fs::exists(r.local)) {
      EXPECT_TRUE(IsPrefixOf(r.local, source)) << "an interrupted download holds other bytes";
    }
    if (!r.acked) {
      auto again = Phone({"get", "Dom", "film.bin", r.local, "--json"});
      ASSERT_EQ(again.status, 0) << again.out << again.err;
      auto j = core::ParseJson(again.out);
      if (j.ok() && j->value("resumed_from", int64_t{0}) > 0) ++downloadsResumed_;
    }
    EXPECT_EQ(Sha256File(r.local), Sha256File(source));
    verifiedFiles_ += 1;
    verifiedBytes_ += kFilmSize;
    fs::remove(r.local);
  }

  std::vector<Scenario> Scenarios() {
    auto upload = [this](Round& r) {
      r.local = dir_.file("lokalne/wysyłka-" + std::to_string(r.n) + ".bin");
      WriteRandom(r.local, kUploadSize, r.seed);
    };
    auto put = [this](Round& r, Act& act) {
      r.acked = act.Finish(StartPhone({"put", "Dom", "Wysyłki", r.local})) == 0;
    };
    auto download = [this](Round& r) { r.local = dir_.file("lokalne/film-" + std::to_string(r.n) + ".bin"); };
    auto get = [this](Round& r, Act& act) {
      r.acked = act.Finish(StartPhone({"get", "Dom", "film.bin", r.local})) == 0;
    };
    auto afterUpload = [this](Round& r) {
      CheckUpload(r);
      for (const auto& f : Uploaded(fs::path(r.local).stem().string())) fs::remove(f);
      fs::remove(r.local);
    };
    return {
        {"udostępnianie", Target::kAgent,
         [this](Round& r) {
           r.want = {share_};
           if (r.before.folders.size() == 1) r.want.push_back(extra_);
         },
         [this](Round& r, Act& act) {
           std::vector<std::string> args = {"share"};
           args.insert(args.end(), r.want.begin(), r.want.end());
           r.acked = act.Finish(Start(Owner(), "cmd/qmhctl/qmhctl", args)) == 0;
         },
         [this](Round& r) {
           auto paths = [](const agent::State& s) {
             std::vector<std::string> p;
             for (const auto& f : s.folders) p.push_back(f.path);
             return p;
           };
           const auto now = paths(LoadState());
           if (r.acked) {
             EXPECT_EQ(now, r.want) << "an acknowledged change of the shares was lost";
           } else {
             EXPECT_TRUE(now == r.want || now == paths(r.before)) << "shares neither before nor after";
           }
         }},
        {"konfiguracja", Target::kAgent,
         [](Round& r) { r.wantName = r.before.pc_name == "Biurko" ? "Biurko domowe" : "Biurko"; },
         [this](Round& r, Act& act) {
           r.acked = act.Finish(Start(Owner(), "cmd/qmhctl/qmhctl", {"setup", r.wantName},
                                      std::string(kPassword) + "\n")) == 0;
         },
         [](Round&) {}},  // the name is checked with every kill
        {"uprawnienia", Target::kAgent, [](Round& r) { r.wantFlag = !r.before.allow_rename; },
         [this](Round& r, Act& act) {
           r.acked = act.Finish(Start(Owner(), "cmd/qmhctl/qmhctl",
                                      {"permissions", "--rename", r.wantFlag ? "on" : "off"})) == 0;
         },
         [this](Round& r) {
           const auto s = LoadState();
           if (r.acked) {
             EXPECT_EQ(s.allow_rename, r.wantFlag) << "an acknowledged permission change was lost";
           }
           EXPECT_TRUE(s.allow_delete && s.allow_upload) << "a permission nobody changed changed";
         }},
        {"parowanie", Target::kAgent,
         [this](Round& r) {
           r.local = "telefon-" + std::to_string(r.n) + ".json";
           ASSERT_TRUE(Login(r.local, "Telefon " + std::to_string(r.n)));
         },
         [this](Round& r, Act& act) { r.acked = Pair(act, r.local); },
         [this](Round& r) {
           const auto s = LoadState();
           std::set<std::string> before, now;
           for (const auto& p : r.before.phones) before.insert(p.id.String());
           for (const auto& p : s.phones) now.insert(p.id.String());
           EXPECT_TRUE(std::includes(now.begin(), now.end(), before.begin(), before.end())) << "a paired phone was lost";
           EXPECT_LE(now.size(), before.size() + 1);
           if (r.acked) {
             EXPECT_EQ(now.size(), before.size() + 1) << "an acknowledged pairing was lost";
             auto f = Phone({"folders"}, "", r.local);
             EXPECT_EQ(f.status, 0) << "the newly paired phone does not reach the computer: " << f.err;
           }
         }},
        {"usuwanie", Target::kAgent,
         [this](Round& r) {
           r.name = "kosz-" + std::to_string(r.n) + ".txt";
           WriteRandom(share_ + "/" + r.name, 1000 + r.seed % 5000, r.seed);
         },
         [this](Round& r, Act& act) { r.acked = act.Finish(StartPhone({"rm", "Dom", r.name})) == 0; },
         [this](Round& r) {
           if (!r.acked) return;
           EXPECT_FALSE(fs::exists(share_ + "/" + r.name)) << "an acknowledged delete did not happen";
           const auto s = LoadState();
           EXPECT_TRUE(std::any_of(s.trash.begin(), s.trash.end(), [&](const agent::TrashItem& t) {
             return t.origin == r.name;
           })) << "an acknowledged delete has no trash record";
         }},
        {"indeksowanie", Target::kAgent, [](Round&) {},
         [this](Round& r, Act& act) {
           const std::string dir = share_ + "/Paczka" + std::to_string(r.n);
           fs::create_directories(dir);
           for (int i = 0; i < kIndexFiles && !act.aborted(); ++i) {
             std::ofstream(dir + "/zestaw" + std::to_string(r.n) + "n" + std::to_string(i) + ".txt") << "plik " << i;
             r.made = i + 1;
           }
           const std::string last = "zestaw" + std::to_string(r.n) + "n" + std::to_string(kIndexFiles - 1);
           auto events = Events();
           r.acked = WaitUntil(events->StdoutPath(), [&] { return act.aborted() || Search(last).count(last + ".txt") > 0; },
                               kBackWithin) &&
                     !act.aborted();
         },
         [this](Round& r) {
           const int made = r.made;
           auto events = Events();
           for (int i : {0, made / 2, made - 1}) {
             if (i < 0 || made == 0) continue;
             const std::string word = "zestaw" + std::to_string(r.n) + "n" + std::to_string(i);
             EXPECT_TRUE(WaitUntil(events->StdoutPath(), [&] { return Search(word).count(word + ".txt") > 0; }, kBackWithin))
                 << "the index did not catch up with " << word << " (" << made << " files made)";
           }
           fs::remove_all(share_ + "/Paczka" + std::to_string(r.n));
         }},
        {"wysyłanie/agent", Target::kAgent, upload, put, afterUpload},
        {"wysyłanie/telefon", Target::kPhone, upload, put, afterUpload},
        {"pobieranie/agent", Target::kAgent, download, get, [this](Round& r) { CheckDownload(r); }},
        {"pobieranie/telefon", Target::kPhone, download, get, [this](Round& r) { CheckDownload(r); }},
    };
  }

  // One round of `s`: `delay` nothing for an uninterrupted run. The time the act took.
  Clock::duration RunRound(const Scenario& s, Round& r, std::optional<milliseconds> delay) {
    r.before = LoadState();
    s.prepare(r);
    if (::testing::Test::HasFatalFailure()) return {};
    r.files = Snapshot(share_);
    Act act;
    const auto start = Clock::now();
    Clock::time_point ended;
    std::thread t([&] {
      s.act(r, act);
      ended = Clock::now();
    });
    if (delay) {
      std::this_thread::sleep_for(*delay);  // the kill moment itself
      if (s.target == Target::kAgent) {
        agent_->Signal(SIGKILL);
        EXPECT_EQ(agent_->Wait(seconds(10)), 128 + SIGKILL) << "the agent ended before the kill: " << agent_->Stderr();
      }
      act.Abort();
    }
    t.join();
    const auto took = ended - start;
    if (delay && s.target == Target::kAgent) {
      AfterAgentKill(r);
      if (::testing::Test::HasFatalFailure()) return took;
    } else {
      EXPECT_FALSE(agent_->Wait(milliseconds(0)).has_value()) << "the agent ended: " << agent_->Stderr();
      EXPECT_EQ(Ctl(Owner(), {"status"}).status, 0);
    }
    s.check(r);
    CheckFiles(r);
    return took;
  }

  void AfterAgentKill(Round& r) {
    // What the kill left, before the agent touches it again.
    auto left = agent::loadState(data());
    ASSERT_TRUE(left.ok()) << "state.json after the kill: " << left.error().text();
    EXPECT_EQ(left->device_id, r.before.device_id);
    CheckName(r, *left);
    // A kill rarely lands inside a save's few milliseconds: leave what one would, the
    // first half of the next state.json, so each restart meets it.
    const std::string tmp = data() + "/" + agent::kStateFile + ".tmp";
    if (!fs::exists(tmp)) {
      const std::string text = e2e::ReadFile(data() + "/" + agent::kStateFile);
      std::ofstream(tmp) << text.substr(0, text.size() / 2);
    }
    ASSERT_NO_FATAL_FAILURE(StartAgentAgain());
    EXPECT_EQ(Ctl(Owner(), {"status"}).status, 0) << agent_->Stderr();
    for (const auto& e : fs::directory_iterator(data())) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == agent::kStateFile || !name.starts_with(agent::kStateFile))
          << "beside state.json after a restart: " << name;
    }
    const auto s = LoadState();
    EXPECT_EQ(s.device_id, r.before.device_id) << "the computer's id changed";
    CheckName(r, s);
    ASSERT_TRUE(WaitOnline()) << agent_->Stderr();
    auto reach = Phone({"folders"});
    EXPECT_EQ(reach.status, 0) << "the paired phone does not reach the computer: " << reach.err;
  }

  // The computer's name as it was, or as asked; as asked once acknowledged.
  static void CheckName(const Round& r, const agent::State& s) {
    if (r.wantName.empty() || r.acked) {
      EXPECT_EQ(s.pc_name, r.wantName.empty() ? r.before.pc_name : r.wantName) << "the computer's name";
    } else {
      EXPECT_TRUE(s.pc_name == r.before.pc_name || s.pc_name == r.wantName) << s.pc_name;
    }
  }

  void CheckFiles(const Round& r) {
    const auto now = Snapshot(share_);
    for (const auto& path : Lost(r.files, now)) ADD_FAILURE() << "lost or damaged: " << path;
    for (const auto& [path, sum] : now) {
      verifiedFiles_ += 1;
      verifiedBytes_ += sum.size;
    }
  }

  std::string share_, extra_;
  uint64_t verifiedFiles_ = 0, verifiedBytes_ = 0;
  int uploadsResumed_ = 0, downloadsResumed_ = 0;
};

TEST_F(Crashes, NothingIsLostHoweverTheProgramsAreKilled) {
  const uint64_t seed = EnvNumber("QMH_FAULTS_SEED", std::random_device{}());
  const int kills = static_cast<int>(EnvNumber("QMH_FAULTS_KILLS", kDefaultKills));
  std::printf("awarie: ziarno %llu (QMH_FAULTS_SEED), zabójstw %d (QMH_FAULTS_KILLS)\n",
              static_cast<unsigned long long>(seed), kills);
  std::mt19937_64 rng(seed);
  const auto start = Clock::now();

  StartAgent();
  ASSERT_NO_FATAL_FAILURE(SetUpComputer());
  {
    Act act;
    ASSERT_TRUE(Login("phone.json", "Pixel Anny"));
    ASSERT_TRUE(Pair(act, "phone.json"));
  }

  const auto scenarios = Scenarios();
  std::vector<Clock::duration> spans(scenarios.size());
  std::vector<Tally> tally(scenarios.size());
  int round = 0;
  // Each scenario once uninterrupted: it works, and how long it runs bounds the kill moments.
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    Round r;
    r.n = round++;
    r.seed = rng();
    spans[i] = RunRound(scenarios[i], r, std::nullopt);
    ASSERT_FALSE(HasFailure()) << scenarios[i].name << " without a kill";
    ASSERT_TRUE(r.acked) << scenarios[i].name << " without a kill did not finish";
    std::printf("awarie: %s trwa %lld ms\n", scenarios[i].name,
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(spans[i]).count()));
    std::fflush(stdout);
  }

  for (int k = 0; k < kills; ++k) {
    const std::size_t i = static_cast<std::size_t>(k) % scenarios.size();
    Round r;
    r.n = round++;
    r.seed = rng();
    const auto span = std::chrono::duration_cast<milliseconds>(spans[i]).count();
    const milliseconds delay(static_cast<int64_t>(rng() % static_cast<uint64_t>(std::max<int64_t>(span, 1))));
    SCOPED_TRACE(::testing::Message() << "zabójstwo " << k + 1 << "/" << kills << ": " << scenarios[i].name << " po "
                                      << delay.count() << " ms (ziarno " << seed << ")");
    std::printf("awarie: zabójstwo %d/%d: %s po %lld ms\n", k + 1, kills, scenarios[i].name,
                static_cast<long long>(delay.count()));
    std::fflush(stdout);
    const auto t0 = Clock::now();
    RunRound(scenarios[i], r, delay);
    tally[i].kills += 1;
    tally[i].seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_FALSE(HasFatalFailure());
    if (HasFailure()) break;  // the first round that lost something is the one to read
  }

  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    std::printf("awarie: %-20s zabójstw %3d, %.1f s\n", scenarios[i].name, tally[i].kills, tally[i].seconds);
  }
  std::printf(
      "awarie: podsumowanie: zabójstw %d, plików sprawdzonych %llu, bajtów sprawdzonych %llu, wysyłek dokończonych "
      "z pliku częściowego %d, pobrań wznowionych %d, %.0f s (ziarno %llu)\n",
      kills, static_cast<unsigned long long>(verifiedFiles_), static_cast<unsigned long long>(verifiedBytes_),
      uploadsResumed_, downloadsResumed_, took, static_cast<unsigned long long>(seed));
}

}  // namespace
}  // namespace qmh::faults
