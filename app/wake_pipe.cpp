/*
 * Wakes a polling thread through a pipe: a byte written stays readable until the woken thread
 * drains it.
 */
#include "app/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

bool wakePipeOpen(int& read_end, int& write_end) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  read_end = fds[0];
  write_end = fds[1];
  return true;
}

void wakeRing(int fd) {
  if (fd < 0) return;
  const char b = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
}

void wakeDrain(int fd) {
  std::array<char, 64> buf{};
  // Ends when the emptied pipe gives -1; a blocking read end would hang here.
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
}
