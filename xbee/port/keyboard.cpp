#include "xbee/port/keyboard.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xbee/port/wait.h"

int kbhit() {
  // On a pipe or a file tcgetattr fails; the flow stays the same and the restore is harmless.
  termios saved{};
  bool tty = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  int flags = fcntl(STDIN_FILENO, F_GETFL);
  if (flags != -1) fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);

  int c = getc(stdin);

  if (tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (flags != -1) fcntl(STDIN_FILENO, F_SETFL, flags);

  if (c == EOF) {
    // The non-blocking read leaves an error (EAGAIN) or end-of-file mark that would make every
    // later getc fail at once.
    clearerr(stdin);
    return 0;
  }
  ungetc(c, stdin);
  return 1;
}

volatile sig_atomic_t kbd_stop = 0;
volatile sig_atomic_t kbd_request = 0;
const char* kbd_quit_keys = "";

namespace {

termios g_saved{};         // the terminal as found, valid while g_changed
bool g_changed = false;    // echo and line mode are off
bool g_input_end = false;  // no key can ever come
bool g_began = false;
bool g_tty = false;  // standard input is a terminal (as kbd_begin found it)

void on_stop(int) {
  kbd_stop = 1;
}

void on_request(int) {
  kbd_request = 1;
}

volatile sig_atomic_t g_continued = 0;

// Interrupts a wait and has the terminal looked at again, so a program brought to the foreground
// looks at its keys at once.
void on_continue(int) {
  g_continued = 1;
}

// This process's relation to the terminal on standard input.
enum class Tty { None, Foreground, Background, NotControlling };

Tty stdin_tty() {
  if (g_began && !g_tty) return Tty::None;
  if (!isatty(STDIN_FILENO)) return Tty::None;
  const pid_t fg = tcgetpgrp(STDIN_FILENO);
  // A terminal that is not ours to control: no job control applies to reading it.
  if (fg == -1) return Tty::NotControlling;
  return fg == getpgrp() ? Tty::Foreground : Tty::Background;
}

// stdin_tty as last looked at: again after SIGCONT, a read refused from the background, or a
// second, rather than three system calls in every wait.
Tty g_seen = Tty::None;
int64_t g_seen_ns = 0;
bool g_seen_valid = false;

Tty stdin_tty_seen() {
  const int64_t now = mono_ns();
  if (!g_seen_valid || g_continued != 0 || now - g_seen_ns >= NS_PER_S) {
    g_continued = 0;
    g_seen = stdin_tty();
    g_seen_ns = now;
    g_seen_valid = true;
  }
  return g_seen;
}

void handle(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  // Reads and writes go on after a signal; poll and sleeps return, which is what wakes a wait.
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

void stop_signals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGCONT);
  sigaddset(set, SIGUSR1);
}

}  // namespace

void kbd_begin() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (n >= 0 && n != fd) {
      dup2(n, fd);
      close(n);
    }
  }
  signal(SIGTTOU, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
  handle(SIGINT, on_stop);
  handle(SIGTERM, on_stop);
  handle(SIGHUP, on_stop);
  handle(SIGCONT, on_continue);
  handle(SIGUSR1, on_request);
  sigset_t held;
  stop_signals(&held);
  sigset_t old;
  sigprocmask(SIG_BLOCK, &held, &old);
  sigset_t wait_mask = old;
  for (int sig : std::array{SIGINT, SIGTERM, SIGHUP, SIGCONT, SIGUSR1}) sigdelset(&wait_mask, sig);
  port_wait_lets_in(wait_mask);
  g_tty = isatty(STDIN_FILENO) != 0;
  g_began = true;

  if (stdin_tty() != Tty::Foreground || g_changed) return;
  if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
  termios raw = g_saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
  g_changed = true;
  std::atexit(kbd_end);
}

void kbd_end() {
  if (!g_changed) return;
  g_changed = false;
  // From the background (SIGTTOU ignored) this would succeed and change the settings of the
  // shell that owns the terminal now.
  if (stdin_tty() == Tty::Foreground) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

int kbd_fd() {
  if (g_input_end) return -1;
  if (g_began && stdin_tty_seen() == Tty::Background) return -1;
  return STDIN_FILENO;
}

namespace {

// Keys typed during kbd_wait_stop that were no quit key, kept for the loop in the order typed.
std::array<int, 16> g_held{};
std::size_t g_held_count = 0;

int read_key() {
  if (g_input_end) return KBD_END;
  unsigned char c = 0;
  const ssize_t n = read(STDIN_FILENO, &c, 1);
  if (n == 1) return c;
  // EIO: read from the background (SIGTTIN ignored); the keys come back with the foreground.
  if (n < 0 && errno == EIO) g_seen_valid = false;
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO)) return KBD_NONE;
  g_input_end = true;
  return KBD_END;
}

}  // namespace

int kbd_getkey() {
  if (g_held_count == 0) return read_key();
  const int key = g_held[0];
  std::copy(g_held.begin() + 1, g_held.begin() + static_cast<long>(g_held_count), g_held.begin());
  --g_held_count;
  return key;
}

bool kbd_held() {
  return g_held_count > 0;
}

bool kbd_stopping() {
  if (kbd_stop) return true;
  if (!g_began) return false;
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGINT) || sigismember(&pending, SIGTERM) ||
      sigismember(&pending, SIGHUP)) {
    port_wait(nullptr, 0, Deadline(0));
  }
  return kbd_stop != 0;
}

bool kbd_take_request() {
  if (!g_began) return false;
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGUSR1)) port_wait(nullptr, 0, Deadline(0));
  if (kbd_request == 0) return false;
  kbd_request = 0;
  return true;
}

bool kbd_wait_stop(int32_t ms) {
  const Deadline end(ms < 0 ? 0 : ms);
  for (;;) {
    if (kbd_stopping()) return true;
    if (end.passed()) return false;
    pollfd p{kbd_fd(), POLLIN, 0};
    const bool keys = p.fd >= 0;
    if (port_wait(&p, keys ? 1 : 0, end) > 0 && keys && p.revents != 0) {
      const int key = read_key();
      if (key >= 0 && key != 0 && std::strchr(kbd_quit_keys, key) != nullptr) {
        kbd_stop = 1;
      } else if (key >= 0 && g_held_count < g_held.size()) {
        g_held[g_held_count++] = key;
      }
    }
  }
}
