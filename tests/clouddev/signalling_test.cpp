// The signalling WebSocket: hello and presence, ping, relayed "signal" and "pake" only
// between the parties of a link, one connection per device, the size limit, and the
// test roads that drop, silence or send to a connection.
#include "cloud/records.h"
#include "fixture.h"

namespace qmh::e2e {
namespace {

using Signalling = CloudTest;

auto From(const Device& d) {
  return [id = d.id.String()](const core::Json& m) { return Str(m, "from") == id; };
}

// {"id","online"} of `d` in a hello, or nothing.
std::optional<bool> PeerOnline(const core::Json& hello, const Device& d) {
  for (const auto& p : Member(hello, "peers")) {
    if (Str(p, "id") == d.id.String()) {
      const core::Json& on = Member(p, "online");
      return on.is_boolean() && on.get<bool>();
    }
  }
  return std::nullopt;
}

TEST_F(Signalling, HelloPresenceAndPong) {
  auto session = NewAccount(NewEmail(), "korale-Wisla-2024");
  ASSERT_OK(session);
  auto pc = NewPC(*session);
  auto phone = NewPhone(*session);
  ASSERT_OK(pc);
  ASSERT_OK(phone);
  auto stranger = NewAccount(NewEmail(), "inne-Haslo-Brzoza-9");
  ASSERT_OK(stranger);
  auto strangerPC = NewPC(*stranger, "Obcy");
  ASSERT_OK(strangerPC);
  auto strangerWS = Connect(*strangerPC);
  ASSERT_OK(strangerWS);

  auto pcWS = Connect(*pc);
  ASSERT_OK(pcWS);
  auto hello = (*pcWS)->Await("hello");
  ASSERT_OK(hello);
  EXPECT_EQ(Member(*hello, "peers").size(), 1u) << "the other devices of the account only: " << core::DumpJson(*hello);
  EXPECT_EQ(PeerOnline(*hello, *phone), std::optional<bool>(false)) << core::DumpJson(*hello);

  ASSERT_OK((*pcWS)->Send({{"t", "ping"}}));
  auto pong = (*pcWS)->Await("pong");
  ASSERT_OK(pong);
  EXPECT_EQ(Str(*pong, "t"), "pong");

  // The phone comes: it hears the computer is there, the computer hears it came.
  auto phoneWS = Connect(*phone);
  ASSERT_OK(phoneWS);
  auto phoneHello = (*phoneWS)->Await("hello");
  ASSERT_OK(phoneHello);
  EXPECT_EQ(PeerOnline(*phoneHello, *pc), std::optional<bool>(true)) << core::DumpJson(*phoneHello);
  auto came = (*pcWS)->Await("presence", From(*phone));
  ASSERT_OK(came);
  EXPECT_EQ(Member(*came, "online"), true) << core::DumpJson(*came);

  // What a device may not send is ignored, the connection stays.
  for (const char* text : {R"({"t":"bogus","to":"x"})", "not json", R"({"t":"hello","peers":[]})", "[1,2]"}) {
    ASSERT_OK((*phoneWS)->SendText(text)) << text;
  }
  ASSERT_OK((*phoneWS)->Sync());

  // The phone goes, and comes back.
  (*phoneWS)->Close();
  auto went = (*pcWS)->Await("presence", From(*phone));
  ASSERT_OK(went);
  EXPECT_EQ(Member(*went, "online"), false) << core::DumpJson(*went);
  auto back = Connect(*phone);
  ASSERT_OK(back);
  auto cameBack = (*pcWS)->Await("presence", From(*phone));
  ASSERT_OK(cameBack);
  EXPECT_EQ(Member(*cameBack, "online"), true);

  // The other account heard none of it.
  ASSERT_OK((*strangerWS)->Sync());
  EXPECT_TRUE((*strangerWS)->Seen("presence").empty());
}

// "signal" goes only between the two parties of an active link, both ways, with the
// sender's address; "pake" only between the parties of a link.
TEST_F(Signalling, SignalsTravelOnlyOverActiveLinks) {
  auto o = NewOwner();
  ASSERT_OK(o);
  // A second phone of the same owner with a link that is only pending.
  auto tablet = NewPhone(o->session, "Tablet");
  ASSERT_OK(tablet);
  auto tabletWS = Connect(*tablet);
  ASSERT_OK(tabletWS);
  ASSERT_OK((*tabletWS)->Await("hello"));
  auto offer = NewOffer(o->pc);
  ASSERT_OK(offer);
  ASSERT_OK(phone_.Claim(Bg(), tablet->token, offer->pairingID, offer->claimKey));
  ASSERT_OK(o->pcWS->Await("link_pending", From(*tablet)));

  auto link = Pair(*o);
  ASSERT_OK(link);

  const core::Json payload = {{"type", "offer"}, {"sdp", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n"}, {"n", 7}};
  struct Relayed {
    const char* name;
    Socket& from;
    const Device& sender;
    Socket& to;
    const Device& receiver;
  };
  const Relayed relayed[] = {{"phone to computer", *o->phoneWS, o->phone, *o->pcWS, o->pc},
                             {"computer to phone", *o->pcWS, o->pc, *o->phoneWS, o->phone}};
  for (const Relayed& r : relayed) {
    ASSERT_OK(r.from.Send({{"t", "signal"}, {"to", r.receiver.id.String()}, {"data", payload}})) << r.name;
    auto got = r.to.Await("signal", From(r.sender));
    ASSERT_OK(got) << r.name;
    EXPECT_EQ(Member(*got, "data"), payload) << r.name;
    EXPECT_EQ(Str(*got, "ip"), "127.0.0.1") << r.name;
    EXPECT_EQ(Str(*got, "to"), "") << r.name << ": " << core::DumpJson(*got);
  }

  // "pake" still travels over the active link, the link filled in for a sender that
  // leaves it out.
  ASSERT_OK(o->pcWS->Send({{"t", "pake"}, {"to", o->phone.id.String()}, {"data", {{"step", 4}}}}));
  auto pake = o->phoneWS->Await("pake", From(o->pc));
  ASSERT_OK(pake);
  EXPECT_EQ(Str(*pake, "link"), link->String());
  EXPECT_EQ(Member(*pake, "data"), core::Json({{"step", 4}}));

  struct Refused {
    const char* name;
    Socket& from;
    core::Json msg;
    Socket& watcher;  // must not receive it
  };
  const std::string tabletID = tablet->id.String();
  const Refused refused[] = {
      {"signal over a pending link", *o->pcWS, {{"t", "signal"}, {"to", tabletID}, {"data", payload}}, **tabletWS},
      {"signal from the pending side", **tabletWS, {{"t", "signal"}, {"to", o->pc.id.String()}, {"data", payload}},
       *o->pcWS},
      {"signal between two phones of the owner", *o->phoneWS,
       {{"t", "signal"}, {"to", tabletID}, {"data", payload}}, **tabletWS},
      {"pake between two phones of the owner", *o->phoneWS,
       {{"t", "pake"}, {"to", tabletID}, {"data", {{"step", 1}}}}, **tabletWS},
      {"pake naming a link it is not on", **tabletWS,
       {{"t", "pake"}, {"to", o->phone.id.String()}, {"link", link->String()}, {"data", {{"step", 1}}}},
       *o->phoneWS},
      {"signal without a receiver", *o->phoneWS, {{"t", "signal"}, {"data", payload}}, *o->pcWS},
  };
  for (const Refused& r : refused) {
    ASSERT_OK(r.from.Send(r.msg)) << r.name;
    // The service has dealt with the message once the sender's ping is answered; the
    // watcher's own ping then comes after anything relayed to it.
    ASSERT_OK(r.from.Sync()) << r.name;
    ASSERT_OK(r.watcher.Sync()) << r.name;
  }
  EXPECT_EQ(o->pcWS->Seen("signal").size(), 1u);
  EXPECT_EQ(o->phoneWS->Seen("signal").size(), 1u);
  EXPECT_TRUE((*tabletWS)->Seen("signal").empty());
  EXPECT_TRUE((*tabletWS)->Seen("pake").empty());
  EXPECT_EQ(o->phoneWS->Seen("pake").size(), 2u) << "step 2 of its own pairing and step 4 only";
}

TEST_F(Signalling, ANewConnectionReplacesTheOld) {
  auto o = NewOwner();
  ASSERT_OK(o);
  auto second = Connect(o->pc);
  ASSERT_OK(second);
  auto ended = o->pcWS->AwaitEnd();
  ASSERT_OK(ended);
  EXPECT_NE(ended->find("4000"), std::string::npos) << *ended;
  ASSERT_OK((*second)->Await("hello"));
  ASSERT_OK((*second)->Sync());
  // The computer never looked offline to the phone.
  ASSERT_OK(o->phoneWS->Sync());
  EXPECT_TRUE(o->phoneWS->Seen("presence").empty());
}

// 65,536 bytes pass, one more closes the connection.
TEST_F(Signalling, OversizedMessagesCloseTheConnection) {
  auto o = NewOwner();
  ASSERT_OK(o);
  auto sized = [](std::size_t n) {
    const std::string head = R"({"t":"ping","id":"edge","pad":")";
    const std::string tail = "\"}";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  ASSERT_EQ(sized(65536).size(), 65536u);
  ASSERT_OK(o->phoneWS->SendText(sized(65536)));
  ASSERT_OK(o->phoneWS->Await("pong", [](const core::Json& m) { return Str(m, "id") == "edge"; }));

  ASSERT_OK(o->phoneWS->SendText(sized(65537)));
  auto ended = o->phoneWS->AwaitEnd();
  ASSERT_OK(ended);
  EXPECT_NE(ended->find("1009"), std::string::npos) << *ended;
  auto went = o->pcWS->Await("presence", From(o->phone));
  ASSERT_OK(went);
  EXPECT_EQ(Member(*went, "online"), false);
}

TEST_F(Signalling, DroppedConnectionGoesOffline) {
  auto o = NewOwner();
  ASSERT_OK(o);
  ASSERT_OK(api_->DropWS(o->phone.id));
  ASSERT_OK(o->phoneWS->AwaitEnd());
  auto went = o->pcWS->Await("presence", From(o->phone));
  ASSERT_OK(went);
  EXPECT_EQ(Member(*went, "online"), false);
  EXPECT_TRUE(cloud::IsCode(api_->DropWS(o->phone.id), "not_found"));
  EXPECT_TRUE(cloud::IsCode(api_->DropWS(core::UUID::New()), "not_found"));
}

// A silenced connection stays open but nothing goes either way.
TEST_F(Signalling, SilencedConnectionGetsAndSendsNothing) {
  auto o = NewOwner();
  ASSERT_OK(o);
  auto link = Pair(*o);
  ASSERT_OK(link);
  ASSERT_OK(o->phoneWS->Sync());
  ASSERT_OK(o->pcWS->Sync());
  const std::size_t pongsBefore = o->phoneWS->Seen("pong").size();
  const std::size_t presenceBefore = o->pcWS->Seen("presence").size();

  ASSERT_OK(api_->SilenceWS(o->phone.id));
  ASSERT_OK(o->phoneWS->Send({{"t", "ping"}}));
  ASSERT_OK(o->phoneWS->Send({{"t", "signal"}, {"to", o->pc.id.String()}, {"data", {{"n", 1}}}}));
  ASSERT_OK(o->pcWS->Send({{"t", "signal"}, {"to", o->phone.id.String()}, {"data", {{"n", 2}}}}));
  ASSERT_OK(o->pcWS->Sync());
  EXPECT_TRUE(o->pcWS->Seen("signal").empty()) << "what a silenced device sends is dropped";
  EXPECT_EQ(o->pcWS->Seen("presence").size(), presenceBefore) << "silence is not going offline";

  // End it to see everything that reached it while silenced: nothing.
  ASSERT_OK(api_->DropWS(o->phone.id));
  ASSERT_OK(o->phoneWS->AwaitEnd());
  EXPECT_EQ(o->phoneWS->Seen("pong").size(), pongsBefore);
  EXPECT_TRUE(o->phoneWS->Seen("signal").empty());
  EXPECT_OK(o->pcWS->Await("presence", From(o->phone)));
}

// The test road hands a connection what the service itself never sends, exactly as
// given: a forged "link_pending", and text that is no JSON at all.
TEST_F(Signalling, TestRoadSendsAnyText) {
  auto o = NewOwner();
  ASSERT_OK(o);
  ASSERT_OK(o->pcWS->Sync());
  const core::Json forged = {{"t", "link_pending"},
                             {"from", o->phone.id.String()},
                             {"link", core::UUID::New().String()},
                             {"data", {{"pairing_id", core::UUID::New().String()}, {"name", "Obcy"},
                                       {"sign_pub", "AAAA"}, {"dh_pub", "AAAA"}, {"dh_sig", "AAAA"}}}};
  struct Case {
    const char* name;
    core::Json message;
    std::string text;
  };
  const Case cases[] = {
      {"forged link_pending", forged, core::DumpJson(forged)},
      {"no JSON", "not json {", "not json {"},
      {"JSON text in a string", R"({"t":"pake","data":{"step":9}})", R"({"t":"pake","data":{"step":9}})"},
  };
  for (const Case& c : cases) {
    ASSERT_OK(api_->SendWS(o->pc.id, c.message)) << c.name;
    auto got = o->pcWS->NextText();
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(*got, c.text) << c.name;
  }
  ASSERT_OK(o->pcWS->Sync()) << "the connection carries on";

  EXPECT_EQ(Describe(api_->SendWS(core::UUID::New(), "x")), "404 not_found");
  o->phoneWS->Close();
  ASSERT_OK(o->pcWS->Await("presence", From(o->phone)));
  EXPECT_EQ(Describe(api_->SendWS(o->phone.id, "x")), "404 not_found") << "the phone has no connection now";
}

// A refused handshake reaches the caller as the agent's loop needs it: status and
// Retry-After.
TEST_F(Signalling, RefusedHandshakes) {
  auto o = NewOwner();
  ASSERT_OK(o);
  ASSERT_OK(api_->Fail({"/v1/ws", 1, 503, 30, "", "", ""}));
  struct Case {
    const char* name;
    std::string token;
    int status;
    int retryAfter;
  };
  const Case cases[] = {
      {"injected 503", o->phone.token, 503, 30},
      {"no token", "", 401, 0},
      {"made-up token", "x" + o->phone.token, 401, 0},
      {"session token", o->session, 401, 0},
  };
  for (const Case& cs : cases) {
    auto ws = pc_.DialWS(Bg(), cs.token);
    ASSERT_FALSE(ws.ok()) << cs.name;
    const cloud::APIError* e = cloud::AsAPIError(ws.error());
    ASSERT_NE(e, nullptr) << cs.name << ": " << ws.error().text();
    EXPECT_EQ(e->status, cs.status) << cs.name;
    EXPECT_EQ(e->retryAfter, std::chrono::seconds(cs.retryAfter)) << cs.name;
  }
  // The phone's open connection was not touched.
  EXPECT_OK(o->phoneWS->Sync());
}

}  // namespace
}  // namespace qmh::e2e
