/*
 * Tests the local stream socket helpers inside a temporary folder. Covered are the folder and
 * socket modes set by ListenUnix, connect and accept with close-on-exec descriptors and the peer
 * uid, and replacing a stale socket while refusing a live one or any other entry at the path. Also
 * covered are the path length limit, waking a blocked accept by shutdown, and how WriteAll handles
 * large writes, closed peers and send timeouts. ReadExactly, ModeOf and UmaskGuard are small
 * probes shared by these tests.
 */
#include "platform/unix_socket.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/test_util.h"

namespace qmh::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bound on each wait, so a hang fails the test instead of stalling it.
constexpr auto kDeadline = 10s;

bool HasCloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  // lstat reports a symlink's own mode; a missing path gives 0.
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string ReadExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // Stops at end of stream or on error and returns what arrived so far, so a short result shows
    // up in the comparison.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Restores the process umask.
struct UmaskGuard {
  // umask returns the previous mask, which the destructor puts back.
  explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
  ~UmaskGuard() { ::umask(old); }
  mode_t old;
};

class UnixSocketTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Two missing folders lie above the socket, so ListenUnix has to create them.
  std::string path_ = dir_ / "run/qmh/agent.sock";
};

TEST_F(UnixSocketTest, ListenConnectAccept) {
  core::Result<Fd> listener = core::Error::New("unset");
  {
    // A strict umask must not leak into the folder or the socket others connect to.
    UmaskGuard mask(077);
    // The mask applies only in this block, so the checks and later tests run with the old umask.
    listener = ListenUnix(path_);
  }
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  EXPECT_TRUE(HasCloexec(listener->get()));
  // 0666 despite umask 077 shows the mode is set explicitly after bind.
  EXPECT_EQ(ModeOf(path_), 0666);
  EXPECT_EQ(ModeOf(dir_ / "run"), 0755);
  EXPECT_EQ(ModeOf(dir_ / "run/qmh"), 0755);

  auto client = ConnectUnix(path_);
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto server = AcceptUnix(listener->get());
  ASSERT_TRUE(server.ok()) << server.error().text();
  EXPECT_TRUE(HasCloexec(client->get()));
  EXPECT_TRUE(HasCloexec(server->get()));

  auto peer = PeerUid(server->get());
  ASSERT_TRUE(peer.ok()) << peer.error().text();
  // Both ends are in this process, so the peer uid is our own.
  EXPECT_EQ(*peer, ::getuid());

  ASSERT_FALSE(WriteAll(client->get(), "ping"));
  EXPECT_EQ(ReadExactly(server->get(), 4), "ping");
  ASSERT_FALSE(WriteAll(server->get(), "pong"));
  EXPECT_EQ(ReadExactly(client->get(), 4), "pong");
}

// Root maps to a fixed SID; any other uid, up to 4294967294, is appended in decimal.
TEST(SidForUid, Table) {
  const std::vector<std::pair<uid_t, std::string>> cases = {
      {0, "S-1-5-18"},
      {1, "S-1-22-1-1"},
      {1000, "S-1-22-1-1000"},
      {65534, "S-1-22-1-65534"},
      {4294967294u, "S-1-22-1-4294967294"},
  };
  for (const auto& [uid, want] : cases) EXPECT_EQ(SidForUid(uid), want) << uid;
}

TEST_F(UnixSocketTest, StaleSocketIsReplaced) {
  {
    auto first = ListenUnix(path_);
    ASSERT_TRUE(first.ok()) << first.error().text();
  }  // closed without removing the file, as after a crash
  // The file outlives the listener, because closing an Fd only closes the descriptor.
  ASSERT_TRUE(fs::is_socket(path_));

  // Nobody answers on the old file, so the probe connect is refused and the file is removed before
  // binding.
  auto second = ListenUnix(path_);
  ASSERT_TRUE(second.ok()) << second.error().text();
  auto client = ConnectUnix(path_);
  ASSERT_TRUE(client.ok()) << client.error().text();
  EXPECT_TRUE(AcceptUnix(second->get()).ok());
}

TEST_F(UnixSocketTest, LiveSocketIsRefused) {
  auto first = ListenUnix(path_);
  ASSERT_TRUE(first.ok()) << first.error().text();

  auto second = ListenUnix(path_);
  ASSERT_FALSE(second.ok());
  // The probe connect succeeded, which counts as a live server.
  EXPECT_EQ(second.error().text(), "potok zajęty: " + path_);

  // The running server keeps its socket.
  auto client = ConnectUnix(path_);
  ASSERT_TRUE(client.ok()) << client.error().text();
  EXPECT_TRUE(AcceptUnix(first->get()).ok());
}

TEST_F(UnixSocketTest, LiveSocketWithFullBacklogIsRefused) {
  auto first = ListenUnix(path_);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // Fill the backlog with connections nobody accepts.
  std::vector<Fd> pending;
  // Stops at the first refused non-blocking connect, which comes once the listener's queue is
  // full; the pending Fds keep those connections open.
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    pending.emplace_back(fd);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
  }
  // The probe now fails with EAGAIN, which must still count as a live server.
  auto second = ListenUnix(path_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "potok zajęty: " + path_);
}

struct InTheWayCase {
  const char* name;
  std::function<void(const std::string& path)> make;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const InTheWayCase& c, std::ostream* os) { *os << c.name; }

class SomethingInTheWay : public UnixSocketTest, public ::testing::WithParamInterface<InTheWayCase> {};

// Whatever kind of entry sits at the path must be neither removed nor changed.
TEST_P(SomethingInTheWay, ListenFailsAndLeavesItAlone) {
  fs::create_directories(fs::path(path_).parent_path());
  GetParam().make(path_);
  // symlink_status does not follow links, so a link is compared as a link.
  const auto before = fs::symlink_status(path_).type();

  EXPECT_FALSE(ListenUnix(path_).ok());
  EXPECT_EQ(fs::symlink_status(path_).type(), before);
}

// A regular file, a folder and a symlink are none of them sockets, and lstat sees the link itself
// rather than its target.
INSTANTIATE_TEST_SUITE_P(
    Table, SomethingInTheWay,
    ::testing::Values(
        InTheWayCase{"RegularFile", [](const std::string& p) { std::ofstream(p) << "data"; }},
        InTheWayCase{"Directory", [](const std::string& p) { fs::create_directory(p); }},
        InTheWayCase{"Symlink", [](const std::string& p) { fs::create_symlink("/dev/null", p); }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(UnixSocketTest, PathLengthLimit) {
  // sun_path holds 108 bytes including the terminating NUL.
  // A folder in between keeps each name well below NAME_MAX.
  const std::string base = dir_.path() + "/" + std::string(40, 'd') + "/";
  // With the prefix under 100 bytes, at least 8 bytes remain for the file name.
  ASSERT_LT(base.size(), 100u);
  // Pads with 's' so the whole path is exactly n bytes long.
  auto pathOfLength = [&](std::size_t n) { return base + std::string(n - base.size(), 's'); };
  // 107 bytes plus the NUL fill the 108-byte sun_path exactly.
  const std::string longest = pathOfLength(107);
  ASSERT_EQ(longest.size(), 107u);
  auto ok = ListenUnix(longest);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_TRUE(ConnectUnix(longest).ok());

  // 108 bytes leave no room for the NUL and must be rejected before anything is created.
  const std::string tooLong = pathOfLength(108);
  auto bad = ListenUnix(tooLong);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("za długa"), std::string::npos) << bad.error().text();
  EXPECT_FALSE(fs::exists(tooLong));
  EXPECT_FALSE(ConnectUnix(tooLong).ok());
}

TEST_F(UnixSocketTest, ConnectToNothingFails) {
  EXPECT_FALSE(ConnectUnix(dir_ / "absent.sock").ok());
  // An empty path fails while the address is built, before any socket is made.
  EXPECT_FALSE(ConnectUnix("").ok());
}

// True once thread `tid` of this process sits in the accept4 system call.
bool InAccept(pid_t tid) {
  // The first field of this file is the number of the system call the thread is blocked in.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string nr;
  // A running thread reports "running" instead of a number, which never matches.
  return static_cast<bool>(in >> nr) && nr == std::to_string(SYS_accept4);
}

TEST_F(UnixSocketTest, ShutdownWakesBlockedAccept) {
  auto listener = ListenUnix(path_);
  ASSERT_TRUE(listener.ok()) << listener.error().text();

  std::promise<pid_t> tid;
  auto accepted = std::async(std::launch::async, [&] {
    // The kernel thread id, since /proc lists tasks under that id.
    tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    return AcceptUnix(listener->get());
  });
  const pid_t acceptor = tid.get_future().get();
  // Shut down only once the acceptor is really blocked, so the wake-up is what is tested.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!InAccept(acceptor) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(InAccept(acceptor)) << "acceptor never blocked in accept4";

  // Shutting down the listening socket makes the blocked accept4 fail with EINVAL, which
  // AcceptUnix reports as a closed listener.
  ASSERT_EQ(::shutdown(listener->get(), SHUT_RDWR), 0);
  if (accepted.wait_for(kDeadline) != std::future_status::ready) {
    // Unblock the thread before failing so the test ends.
    auto c = ConnectUnix(path_);
    FAIL() << "accept was not woken by shutdown";
  }
  EXPECT_FALSE(accepted.get().ok());

  // Later calls fail at once as well, and the socket no longer counts as live.
  EXPECT_FALSE(AcceptUnix(listener->get()).ok());
  // After shutdown the probe connect is refused, so the path counts as stale and is replaced.
  EXPECT_TRUE(ListenUnix(path_).ok());
}

// WriteAll must move every byte even when the kernel takes them in pieces.
TEST(WriteAll, LargeWriteArrivesWhole) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  // 4 MiB is far more than the socket buffer holds at once, which forces partial sends.
  std::string data(4 << 20, '\0');
  // Byte i is i*131 mod 251, so a lost or misordered piece changes the content.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);

  // The reader runs alongside, or the writer would block for good on a full buffer.
  auto reader = std::async(std::launch::async, [&] { return ReadExactly(b.get(), data.size()); });
  EXPECT_FALSE(WriteAll(a.get(), data));
  ASSERT_EQ(reader.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(reader.get() == data);
}

TEST(WriteAll, ClosedPeerIsAnErrorNotASignal) {
  // Both a one-byte and a 1 MiB write must come back as an error.
  for (std::size_t size : {std::size_t{1}, std::size_t{1} << 20}) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd a(sv[0]);
    ::close(sv[1]);
    // Without MSG_NOSIGNAL SIGPIPE would end the test process here.
    core::Error e = WriteAll(a.get(), std::string(size, 'x'));
    EXPECT_TRUE(e) << size;
  }
}

TEST(WriteAll, SendTimeoutEndsBlockedWrite) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);  // b never reads
  // Blocked sends give up after one second with EAGAIN, which WriteAll turns into an error.
  ASSERT_FALSE(SetSendTimeout(a.get(), 1));
  // 16 MiB cannot fit in the buffers of a peer that never reads.
  auto written = std::async(std::launch::async, [&] { return WriteAll(a.get(), std::string(16 << 20, 'x')); });
  ASSERT_EQ(written.wait_for(kDeadline), std::future_status::ready) << "write never timed out";
  EXPECT_TRUE(written.get());
  // A negative time-out is rejected before setsockopt is reached.
  EXPECT_TRUE(SetSendTimeout(a.get(), -1));
}

TEST(Fd, OwnsAndMoves) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  Fd a(sv[0]);
  Fd b(std::move(a));
  // The moved-from Fd holds -1 and tests false.
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), sv[0]);
  Fd c;
  c = std::move(b);
  EXPECT_EQ(c.get(), sv[0]);
  c.reset();
  // F_GETFD fails with -1 on a closed descriptor, showing that reset closed it.
  EXPECT_EQ(::fcntl(sv[0], F_GETFD), -1);  // closed
}

}  // namespace
}  // namespace qmh::platform
