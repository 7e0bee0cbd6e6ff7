/*
 * Drives the hub with fake peers that record what they are sent, their close code and any abort.
 * The tests check the order and content of hello and presence, that presence stays within an
 * account, and that replacing a connection is silent. They also cover the test controls and
 * shutdown. Every device connects with the same list of the three fixture devices, so each hello
 * lists the other two.
 */
#include "hub.h"

#include <gtest/gtest.h>

#include <memory>

namespace qmh::clouddev {
namespace {

// A connection that records what the hub does to it.
struct FakePeer : Peer {
  std::vector<std::string> sent;
  int closed = 0;
  bool aborted = false;
  void Send(std::string text) override { sent.push_back(std::move(text)); }
  void Close(int code, std::string) override { closed = code; }
  void Abort() override { aborted = true; }
};

class HubTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakePeer> Connect(const core::UUID& d, const core::UUID& account, uint64_t* conn = nullptr) {
    auto p = std::make_shared<FakePeer>();
    // The peer list always names all three fixture devices, and Attach leaves the connecting
    // device out of its own hello.
    const uint64_t c = hub_.Attach(d, account, "127.0.0.1", p, {pc_, phone_, other_});
    if (conn != nullptr) *conn = c;
    return p;
  }
  static std::string Presence(const core::UUID& d, bool on) {
    // The JSON is built by hand, so any change in the field order or spelling of the presence
    // message fails these tests.
    return R"({"t":"presence","from":")" + d.String() + R"(","online":)" + (on ? "true" : "false") + "}";
  }

  Hub hub_;
  core::UUID account_ = core::UUID::New();
  core::UUID pc_ = core::UUID::New(), phone_ = core::UUID::New(), other_ = core::UUID::New();
};

TEST_F(HubTest, HelloComesFirstWithPresence) {
  auto pc = Connect(pc_, account_);
  ASSERT_EQ(pc->sent.size(), 1u);
  EXPECT_EQ(pc->sent[0], R"({"t":"hello","peers":[{"id":")" + phone_.String() + R"(","online":false},{"id":")" +
                             other_.String() + R"(","online":false}]})");
  auto phone = Connect(phone_, account_);
  ASSERT_EQ(phone->sent.size(), 1u);
  // The phone's hello shows the computer already online, and the computer's second message is the
  // phone's online presence.
  EXPECT_NE(phone->sent[0].find(R"({"id":")" + pc_.String() + R"(","online":true})"), std::string::npos);
  ASSERT_EQ(pc->sent.size(), 2u);
  EXPECT_EQ(pc->sent[1], Presence(phone_, true));
}

TEST_F(HubTest, PresenceStaysInTheAccount) {
  auto pc = Connect(pc_, account_);
  // The device of a fresh account sends no presence to pc and gets none from it, so each side
  // holds only its hello.
  auto stranger = Connect(core::UUID::New(), core::UUID::New());
  EXPECT_EQ(pc->sent.size(), 1u);
  EXPECT_EQ(stranger->sent.size(), 1u);
}

TEST_F(HubTest, ReplacingSendsNoPresence) {
  auto pc = Connect(pc_, account_);
  uint64_t c1 = 0, c2 = 0;
  auto phone1 = Connect(phone_, account_, &c1);
  auto phone2 = Connect(phone_, account_, &c2);
  EXPECT_EQ(phone1->closed, kCloseReplaced);
  // The second attach of the phone replaces the first, so pc holds its hello plus a single online
  // presence.
  EXPECT_EQ(pc->sent.size(), 2u) << "one presence online only";
  EXPECT_FALSE(hub_.Accepts(phone_, c1));
  EXPECT_TRUE(hub_.Accepts(phone_, c2));
  hub_.Detach(phone_, c1);  // the old connection ends late: still online
  EXPECT_TRUE(hub_.Online(phone_));
  EXPECT_EQ(pc->sent.size(), 2u);
  // Only the current number takes the phone offline, which gives pc its third message.
  hub_.Detach(phone_, c2);
  EXPECT_FALSE(hub_.Online(phone_));
  ASSERT_EQ(pc->sent.size(), 3u);
  EXPECT_EQ(pc->sent[2], Presence(phone_, false));
}

TEST_F(HubTest, SendDropSilence) {
  uint64_t c = 0;
  auto phone = Connect(phone_, account_, &c);
  auto pc = Connect(pc_, account_);
  EXPECT_TRUE(hub_.Send(phone_, "x"));
  EXPECT_FALSE(hub_.Send(other_, "x"));
  EXPECT_EQ(phone->sent.back(), "x");

  ASSERT_TRUE(hub_.Silence(phone_));
  const std::size_t before = phone->sent.size();
  EXPECT_TRUE(hub_.Send(phone_, "y")) << "swallowed, not refused";
  EXPECT_EQ(phone->sent.size(), before);
  // Silencing keeps the device online but makes the hub ignore whatever the connection sends.
  EXPECT_FALSE(hub_.Accepts(phone_, c));
  EXPECT_TRUE(hub_.Online(phone_));

  // Drop only aborts the socket. The entry remains, so IP below still answers for the phone.
  ASSERT_TRUE(hub_.Drop(phone_));
  EXPECT_TRUE(phone->aborted);
  EXPECT_FALSE(hub_.Drop(other_));
  EXPECT_FALSE(hub_.Silence(other_));
  EXPECT_EQ(hub_.IP(phone_), "127.0.0.1");
  EXPECT_EQ(hub_.IP(other_), std::nullopt);

  hub_.CloseAll(kCloseGoingAway, "bye");
  EXPECT_EQ(pc->closed, kCloseGoingAway);

  // Forgetting the connections says nothing to anyone.
  const std::size_t pcBefore = pc->sent.size();
  // CloseAll only asked the peers to close, and the entries stayed until Clear.
  hub_.Clear();
  EXPECT_FALSE(hub_.Online(pc_));
  EXPECT_EQ(pc->sent.size(), pcBefore);
  EXPECT_EQ(pc.use_count(), 1) << "the hub let go of it";
}

}  // namespace
}  // namespace qmh::clouddev
