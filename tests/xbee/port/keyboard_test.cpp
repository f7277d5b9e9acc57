/*
 * Checks that peeking for a key on standard input neither consumes it nor changes the descriptor
 * or terminal behind it, and that the console calls read keys, keep them and stop on request. Each
 * test puts a pipe, file or pseudo-terminal on descriptor 0 through a scoped guard, feeds the
 * other end and reads back through stdin or kbd_getkey. The guard must go out of scope before the
 * test closes the descriptor it stands on, since its destructor still peeks at that input.
 */
#include "xbee/port/keyboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/pty.h"

namespace {

// Puts `fd` on standard input for the test's lifetime.
class StdinFrom {
 public:
  // Keeps a duplicate of the real input, because dup2 closes whatever descriptor 0 held.
  explicit StdinFrom(int fd) : saved_(dup(STDIN_FILENO)) {
    dup2(fd, STDIN_FILENO);
    // An end-of-file flag left in stdin by earlier input could otherwise make getc return EOF
    // without reading.
    clearerr(stdin);
  }
  ~StdinFrom() {
    // Drop whatever a peek left in the stream buffer before the old input returns.
    while (kbhit()) getc(stdin);
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    clearerr(stdin);
  }

 private:
  int saved_;
};

TEST(Kbhit, PipeOnStdin) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    StdinFrom in(p[0]);
    int flags = fcntl(STDIN_FILENO, F_GETFL);
    EXPECT_EQ(kbhit(), 0);
    // Non-blocking mode belongs to the open file, not to the descriptor, so a peek that left it on
    // would reach other holders too.
    EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL), flags);
    ASSERT_EQ(write(p[1], "k", 1), 1);
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(getc(stdin), 'k');
    // A peek that found nothing must not stop later ones from seeing new input.
    EXPECT_EQ(kbhit(), 0);
    ASSERT_EQ(write(p[1], "q", 1), 1);
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(getc(stdin), 'q');
  }
  close(p[0]);
  close(p[1]);
}

TEST(Kbhit, FileOnStdinSeesAppendedInput) {
  TempCwd dir;
  int w = open("keys", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A second open has its own offset, so writing through w does not move the place r reads from.
  int r = open("keys", O_RDONLY);
  ASSERT_GE(w, 0);
  ASSERT_GE(r, 0);
  {
    StdinFrom in(r);
    EXPECT_EQ(kbhit(), 0);
    ASSERT_EQ(write(w, "P", 1), 1);
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(getc(stdin), 'P');
  }
  close(r);
  close(w);
}

bool same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(Kbhit, TerminalOnStdinIsLeftAsFound) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    StdinFrom in(slave);
    termios before{};
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);
    int flags = fcntl(STDIN_FILENO, F_GETFL);

    EXPECT_EQ(kbhit(), 0);
    termios after{};
    tcgetattr(STDIN_FILENO, &after);
    EXPECT_TRUE(same(before, after));
    EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL), flags);

    // In canonical mode a terminal hands input over only as whole lines, so the newline is needed
    // for x to become readable.
    ASSERT_EQ(write(master, "x\n", 2), 2);
    pollfd p{STDIN_FILENO, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(kbhit(), 1);
    tcgetattr(STDIN_FILENO, &after);
    EXPECT_TRUE(same(before, after));
    EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL), flags);
    EXPECT_EQ(getc(stdin), 'x');
  }
  close(slave);
  close(master);
}

TEST(Console, KeysComeStraightFromThePipeUntilItsEnd) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    StdinFrom in(p[0]);
    ASSERT_EQ(write(p[1], "ab", 2), 2);
    EXPECT_EQ(kbd_fd(), STDIN_FILENO);
    EXPECT_EQ(kbd_getkey(), 'a');
    EXPECT_EQ(kbd_getkey(), 'b');
    // With the sole write end closed, the empty pipe reads as end of file rather than blocking.
    close(p[1]);
    EXPECT_EQ(kbd_getkey(), KBD_END);
    EXPECT_EQ(kbd_fd(), -1) << "an ended input is still watched";
  }
  close(p[0]);
}

TEST(Console, TheWaitForTheAdapterEndsOnAQuitKeyOrAHeldStopSignalAndKeepsOtherKeys) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    StdinFrom in(p[0]);
    kbd_begin();
    kbd_quit_keys = "Q";
    EXPECT_FALSE(kbd_wait_stop(20));
    ASSERT_EQ(write(p[1], "pQ", 2), 2);
    EXPECT_TRUE(kbd_wait_stop(60000));
    EXPECT_EQ(kbd_stop, 1);
    kbd_stop = 0;
    // The key before the quit key is kept for the loop, not lost.
    EXPECT_TRUE(kbd_held());
    EXPECT_EQ(kbd_getkey(), 'p');
    EXPECT_FALSE(kbd_held());
    // Held back since kbd_begin: it waits until a wait or a check lets it in.
    raise(SIGTERM);
    EXPECT_EQ(kbd_stop, 0);
    EXPECT_TRUE(kbd_wait_stop(60000));
    EXPECT_EQ(kbd_stop, 1);
    kbd_stop = 0;
    kbd_quit_keys = "";
  }
  close(p[0]);
  close(p[1]);
}

}  // namespace
