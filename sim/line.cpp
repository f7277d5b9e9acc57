/*
 * Opens a raw pseudo-terminal pair and keeps a symbolic link to its slave end. The link functions
 * take plain paths, and closing clears slave_name, so a caller that removes the link by that name
 * must do it first or keep a copy.
 */
#include "sim/line.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

bool sim_line_open(SimLine& l, std::string& err) {
  char name[256] = {};
  if (openpty(&l.master, &l.slave, name, nullptr, nullptr) != 0) {
    err = std::string("openpty: ") + std::strerror(errno);
    return false;
  }
  l.slave_name = name;
  termios t{};
  tcgetattr(l.slave, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  tcsetattr(l.slave, TCSANOW, &t);
  fcntl(l.master, F_SETFL, fcntl(l.master, F_GETFL) | O_NONBLOCK);
  fcntl(l.master, F_SETFD, FD_CLOEXEC);
  fcntl(l.slave, F_SETFD, FD_CLOEXEC);
  return true;
}

void sim_line_close(SimLine& l) {
  if (l.master >= 0) close(l.master);
  if (l.slave >= 0) close(l.slave);
  // Back to -1 on both ends, so a second close does nothing instead of closing a reused
  // descriptor.
  l = SimLine{};
}

bool sim_link_make(const std::string& link, const std::string& target, std::string& err) {
  struct stat st {};
  // lstat looks at the link itself, so one whose target is gone is still found and replaced.
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      err = link + " exists and is not a symbolic link";
      return false;
    }
    unlink(link.c_str());
  }
  if (symlink(target.c_str(), link.c_str()) != 0) {
    err = "cannot make the link " + link + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void sim_link_remove(const std::string& link, const std::string& target) {
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte is kept for it.
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return;
  buf[n] = '\0';
  if (target == buf) unlink(link.c_str());
}
