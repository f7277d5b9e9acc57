#include "xbee/port/keyboard.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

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
