#include "ipc/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ipc/framing.h"

namespace qmh::ipc {
namespace {

using namespace std::chrono_literals;

// Upper bound for anything a test waits on; reached only when the code is broken.
constexpr auto kDeadline = 10s;

struct CallResult {
  core::Error err;
  core::RawJSON result;
};

// A listening socket in a fresh temporary folder; the test plays the agent on the
// accepted end, reading request lines and writing responses and events.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-ipc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent.sock";
    listen_ = platform::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(listen_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path_.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    ASSERT_EQ(::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listen_.get(), 8), 0);
  }

  void TearDown() override {
    client_.reset();
    server_.reset();
    listen_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Accepts the connection a Dial made (connect completes once it is queued).
  platform::Fd Accept() {
    platform::Fd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) return fd;
    timeval tv{};
    tv.tv_sec = std::chrono::seconds(kDeadline).count();
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // a broken client fails, not hangs
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
  }

  // Dials as the test's own user, which is what the socket's peer is here.
  void Connect() {
    auto c = Client::Dial(core::Context::Background(), path_, ::getuid());
    ASSERT_TRUE(c.ok()) << c.error().text();
    client_ = std::move(c).value();
    server_ = Accept();
    ASSERT_TRUE(server_);
    reader_ = std::make_unique<LineReader>(server_.get());
  }

  std::string ReadLine() {
    auto line = reader_->Next();
    EXPECT_TRUE(line.ok()) << line.error().text();
    return line.ok() ? *line : std::string();
  }

  Request ReadRequest() {
    auto req = DecodeRequest(ReadLine());
    EXPECT_TRUE(req.ok()) << req.error().text();
    return req.ok() ? *req : Request{};
  }

  void Send(const std::string& data) { ASSERT_FALSE(platform::WriteAll(server_.get(), data)); }
  void SendLine(const std::string& line) { Send(line + "\n"); }

  // Runs one call on its own thread; a deadline keeps a broken client from hanging the test.
  std::future<CallResult> StartCall(std::string method, core::RawJSON params = {},
                                    core::Context parent = core::Context::Background()) {
    return std::async(std::launch::async, [this, method = std::move(method),
                                           params = std::move(params), parent] {
      auto [ctx, cancel] = core::Context::WithTimeout(parent, kDeadline);
      CallResult r;
      r.err = client_->Call(ctx, method, params, &r.result);
      cancel();
      return r;
    });
  }

  // A call on this thread, for calls expected to return at once.
  core::Error CallNow(std::string_view method, core::RawJSON params = {}) {
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kDeadline);
    core::Error err = client_->Call(ctx, method, params);
    cancel();
    return err;
  }

  static CallResult Finish(std::future<CallResult>& f) {
    if (f.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "call did not finish";
      return {core::Error::New("timeout"), {}};
    }
    return f.get();
  }

  std::optional<Event> NextEvent() {
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kDeadline);
    auto ev = client_->Events().Pop(ctx);
    cancel();
    return ev;
  }

  std::string dir_;
  std::string path_;
  platform::Fd listen_;
  platform::Fd server_;
  std::unique_ptr<LineReader> reader_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, IdsCountFromOneAndLinesOnTheWire) {
  Connect();
  struct Case {
    std::string method;
    core::RawJSON params;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {"status", {}, R"({"id":1,"method":"status"})"},
      {"status", {"null"}, R"({"id":2,"method":"status","params":null})"},
      {"set_language", {R"({ "language" : "pl" })"},
       R"({"id":3,"method":"set_language","params":{"language":"pl"}})"},
  };
  int64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    ++n;
    auto call = StartCall(c.method, c.params);
    const std::string line = ReadLine();
    EXPECT_EQ(line, c.wire);
    SendLine(EncodeResponse({n, {std::to_string(n * 10)}, std::nullopt}));
    auto r = Finish(call);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.result.text, std::to_string(n * 10));
  }
}

TEST_F(ClientTest, ParamsThatAreNoJsonAreNotSent) {
  Connect();
  core::Error err = CallNow("x", {"{oops"});
  EXPECT_TRUE(err);
  // The next request is the first line on the wire and still has id 1.
  auto call = StartCall("status");
  EXPECT_EQ(ReadRequest().id, 1);
  SendLine(R"({"id":1,"result":true})");
  EXPECT_FALSE(Finish(call).err);
}

TEST_F(ClientTest, ResponsesMatchedByIdInAnyOrder) {
  Connect();
  std::vector<std::future<CallResult>> calls;
  const std::vector<std::string> methods = {"a", "b", "c"};
  for (const auto& m : methods) calls.push_back(StartCall(m));
  std::map<int64_t, std::string> byID;
  for (std::size_t i = 0; i < methods.size(); ++i) {
    Request req = ReadRequest();
    byID[req.id] = req.method;
  }
  ASSERT_EQ(byID.size(), 3u);
  EXPECT_EQ(byID.begin()->first, 1);
  EXPECT_EQ(byID.rbegin()->first, 3);
  // Answer the newest first, each with its own method name; an unknown id in between.
  for (auto it = byID.rbegin(); it != byID.rend(); ++it) {
    SendLine(R"({"id":999,"result":"stray"})");
    SendLine(EncodeResponse({it->first, {'"' + it->second + '"'}, std::nullopt}));
  }
  for (std::size_t i = 0; i < methods.size(); ++i) {
    auto r = Finish(calls[i]);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.result.text, '"' + methods[i] + '"');
  }
}

TEST_F(ClientTest, AnswerKinds) {
  Connect();
  struct Case {
    std::string name;
    std::string line;  // "%ID%" is replaced by the request's id
    std::string errText;
    std::string code;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"result", R"({"id":%ID%,"result":{"a":1}})", "", "", R"({"a":1})"},
      {"no result", R"({"id":%ID%})", "", "", ""},
      {"error without message", R"({"id":%ID%,"error":{"code":"not_ready"}})", "not_ready: ",
       "not_ready", ""},
      {"error with message, any case", R"({"ID":%ID%,"Error":{"Code":"network","MESSAGE":"brak"}})",
       "network: brak", "network", ""},
      {"empty event name is a response", R"({"id":%ID%,"event":"","result":5})", "", "", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = StartCall("m");
    const Request req = ReadRequest();
    std::string line = c.line;
    line.replace(line.find("%ID%"), 4, std::to_string(req.id));
    SendLine("this line is no JSON");  // skipped, reading goes on
    SendLine(line);
    auto r = Finish(call);
    EXPECT_EQ(r.err.text(), c.errText);
    if (!c.code.empty()) {
      const Error* rec = FindError(r.err);
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->ErrorCode(), c.code);
    } else {
      EXPECT_EQ(r.result.text, c.result);
    }
  }
}

TEST_F(ClientTest, CancelWhileWaitingDropsTheLateResponse) {
  Connect();
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  auto call = StartCall("slow", {}, ctx);
  const Request first = ReadRequest();  // the call is registered and waiting now
  cancel();
  auto r = Finish(call);
  EXPECT_TRUE(r.err.Is(core::kCanceled)) << r.err.text();

  // The late answer goes nowhere; the next call gets its own.
  SendLine(EncodeResponse({first.id, {R"("late")"}, std::nullopt}));
  SendLine(R"({"event":"marker"})");
  auto ev = NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event, "marker");

  auto next = StartCall("fast");
  const Request second = ReadRequest();
  EXPECT_EQ(second.id, first.id + 1);
  SendLine(EncodeResponse({second.id, {R"("fresh")"}, std::nullopt}));
  auto r2 = Finish(next);
  EXPECT_FALSE(r2.err) << r2.err.text();
  EXPECT_EQ(r2.result.text, R"("fresh")");
}

TEST_F(ClientTest, CallWithFinishedContextSendsNothing) {
  Connect();
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  EXPECT_TRUE(client_->Call(ctx, "x", {}).Is(core::kCanceled));
  auto call = StartCall("status");
  EXPECT_EQ(ReadRequest().id, 1);
  SendLine(R"({"id":1,"result":true})");
  EXPECT_FALSE(Finish(call).err);
}

TEST_F(ClientTest, SixtyFifthUnreadEventIsDropped) {
  Connect();
  auto call = StartCall("subscribe");
  const Request req = ReadRequest();
  std::string burst;
  for (int i = 1; i <= 65; ++i) burst += EncodeEvent({"e" + std::to_string(i), {}}) + "\n";
  burst += EncodeResponse({req.id, {"true"}, std::nullopt}) + "\n";
  Send(burst);
  // The response comes after the events, so all of them have been read by now.
  ASSERT_FALSE(Finish(call).err);
  EXPECT_EQ(client_->Events().size(), 64u);
  for (int i = 1; i <= 64; ++i) {
    auto ev = client_->Events().TryPop();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->event, "e" + std::to_string(i));
    EXPECT_EQ(ev->data.text, "null");
  }
  EXPECT_FALSE(client_->Events().TryPop());
  // Reading went on.
  SendLine(R"({"event":"after","data":{"n":1}})");
  auto ev = NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event, "after");
  EXPECT_EQ(ev->data.text, R"({"n":1})");
}

TEST_F(ClientTest, OverlongLineEndsTheConnection) {
  Connect();
  // A response of exactly 1 MiB with its line feed still counts.
  auto first = StartCall("big");
  const Request req1 = ReadRequest();
  std::string big = EncodeResponse({req1.id, {"true"}, std::nullopt});
  big.insert(1, kMaxLine - 1 - big.size(), ' ');
  ASSERT_EQ(big.size() + 1, kMaxLine);
  SendLine(big);
  auto r1 = Finish(first);
  EXPECT_FALSE(r1.err) << r1.err.text();
  EXPECT_EQ(r1.result.text, "true");

  // One byte more, and the caller waiting at that moment is cut off.
  auto second = StartCall("big");
  const Request req2 = ReadRequest();
  std::string tooBig = EncodeResponse({req2.id, {"true"}, std::nullopt});
  tooBig.insert(1, kMaxLine - tooBig.size(), ' ');
  SendLine(tooBig);
  auto r2 = Finish(second);
  EXPECT_TRUE(r2.err == kConnInterrupted) << r2.err.text();
  EXPECT_EQ(r2.err.text(), "usługa przerwała połączenie");

  EXPECT_TRUE(client_->Done().WaitFor(kDeadline));
  EXPECT_FALSE(client_->Events().Pop());  // closed and empty
  core::Error later = CallNow("status");
  EXPECT_TRUE(later == kConnClosed) << later.text();
  EXPECT_EQ(later.text(), "połączenie z usługą zamknięte");
}

TEST_F(ClientTest, ServerClosingEndsWaitingCallsAfterTheLastLine) {
  Connect();
  auto call = StartCall("status");
  ReadRequest();
  Send(R"({"event":"bye"})");  // no line feed: still handed out at the end
  server_.reset();
  auto r = Finish(call);
  EXPECT_TRUE(r.err == kConnInterrupted) << r.err.text();
  auto ev = NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event, "bye");
  EXPECT_FALSE(NextEvent());
  EXPECT_TRUE(client_->Done().done());
  EXPECT_TRUE(CallNow("status") == kConnClosed);
}

TEST_F(ClientTest, CloseEndsTheReaderAndWaitingCalls) {
  Connect();
  auto call = StartCall("status");
  ReadRequest();
  EXPECT_FALSE(client_->Close());
  auto r = Finish(call);
  EXPECT_TRUE(r.err == kConnInterrupted) << r.err.text();
  EXPECT_TRUE(client_->Done().WaitFor(kDeadline));
  // The agent sees the connection end.
  auto line = reader_->Next();
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(line.error() == kEndOfStream) << line.error().text();
  EXPECT_FALSE(client_->Close()) << "closing twice is harmless";
}

TEST_F(ClientTest, DroppingTheClientEndsTheConnection) {
  // The reader blocks in read when the client goes; the destructor must still return.
  Connect();
  client_.reset();
  auto line = reader_->Next();
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(line.error() == kEndOfStream) << line.error().text();
}

TEST_F(ClientTest, DialRefusesWithoutServiceAccount) {
  struct Case {
    std::string name;
    std::optional<uid_t> uid;
    bool connects;  // a connection reaches the listener before the refusal
  };
  const std::vector<Case> cases = {
      {"no service account: never connects", std::nullopt, false},
      {"peer is another account", ::getuid() + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Client::Dial(core::Context::Background(), path_, c.uid);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error() == kNotService) << r.error().text();
    EXPECT_EQ(r.error().text(), "potok nie należy do usługi Quillmere Home");
    platform::Fd conn = Accept();  // the listener does not block
    ASSERT_EQ(static_cast<bool>(conn), c.connects);
    if (!conn) {
      EXPECT_EQ(errno, EAGAIN);
      continue;
    }
    // The refused connection was closed by the client.
    char b;
    EXPECT_EQ(::read(conn.get(), &b, 1), 0);
  }
}

TEST_F(ClientTest, DialErrorsOfTheConnectionPassThrough) {
  auto r = Client::Dial(core::Context::Background(), dir_ + "/missing.sock", ::getuid());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error() == kNotService);
}

}  // namespace
}  // namespace qmh::ipc
