/*
 * Tests for Prompter over both kinds of input. A pipe stands in for redirected standard input, and
 * open_memstream captures whatever Prompter writes as questions. A pseudo-terminal pair stands in
 * for a real terminal: the slave end is Prompter's input, and the master end plays the keyboard
 * and screen. A second thread types only after echo has been switched off.
 */
#include "prompt.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qmh::ctl {
namespace {

TEST(Prompt, LinesFromAPipeWithoutQuestions) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The input mixes a CRLF ending, an empty line and a final line with no line feed. The test
  // expects the carriage return dropped, the empty line returned as "", and the unterminated tail
  // still returned as a line.
  const std::string input = "Anna\r\nhasło bardzo tajne\n\nlast-without-newline";
  ASSERT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(p[1]);
  std::FILE* in = ::fdopen(p[0], "r");
  char* shown = nullptr;
  std::size_t shownLen = 0;
  std::FILE* out = ::open_memstream(&shown, &shownLen);
  Prompter pr(in, out);
  EXPECT_EQ(*pr.Line("Imię: "), "Anna");
  EXPECT_EQ(*pr.Secret("Hasło: "), "hasło bardzo tajne");
  EXPECT_EQ(*pr.Line("Nazwisko: "), "");
  EXPECT_EQ(*pr.Line("E-mail: "), "last-without-newline");
  // With the input used up, a further question fails rather than returning an empty answer.
  EXPECT_FALSE(pr.Secret("Hasło: ").ok());
  std::fclose(out);
  // Pipe input is not a terminal, so no question may reach `out`, not even the secret one.
  EXPECT_EQ(std::string(shown, shownLen), "");
  std::free(shown);
  std::fclose(in);
}

TEST(Prompt, SecretsFromATerminalAreNotEchoed) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::FILE* in = ::fdopen(slave, "r");
  char* shown = nullptr;
  std::size_t shownLen = 0;
  std::FILE* out = ::open_memstream(&shown, &shownLen);
  Prompter pr(in, out);

  // Type only once echo is off, then read back what the terminal showed.
  std::string echoed;
  // Typing before echo is off could let the terminal echo the secret before Prompter hides it. The
  // 10-second deadline keeps a broken Prompter from hanging the test forever.
  std::thread typist([&] {
    termios t{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    const char typed[] = "sekret-1234\n";
    (void)::write(master, typed, sizeof typed - 1);
  });
  // This blocks reading the slave until the typist thread writes its line to the master.
  auto secret = pr.Secret("Hasło: ");
  typist.join();
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(*secret, "sekret-1234");
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  EXPECT_NE(t.c_lflag & ECHO, 0u);  // echo is back on
  char buf[256];
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  ssize_t n = ::read(master, buf, sizeof buf);
  if (n > 0) echoed.assign(buf, static_cast<std::size_t>(n));
  // Anything the terminal echoed shows up on the master side, so the secret must be absent from
  // it.
  EXPECT_EQ(echoed.find("sekret"), std::string::npos) << echoed;
  std::fclose(out);
  // On a terminal the question is shown, exactly once.
  EXPECT_EQ(std::string(shown, shownLen), "Hasło: ");
  std::free(shown);
  std::fclose(in);
  ::close(master);
}

}  // namespace
}  // namespace qmh::ctl
