#include "xbee/port/wait.h"

#include <cerrno>

#include "xbee/port/keyboard.h"

namespace {

sigset_t g_mask;
bool g_masked = false;

int wait_with(pollfd* fds, nfds_t n, const Deadline& end, const sigset_t* mask) {
  for (;;) {
    timespec ts{};
    timespec* tp = nullptr;
    if (!end.is_never()) {
      const int64_t left = end.left_ns();
      ts.tv_sec = static_cast<time_t>(left / NS_PER_S);
      ts.tv_nsec = static_cast<long>(left % NS_PER_S);
      tp = &ts;
    }
    const int r = ppoll(fds, n, tp, mask);
    // ppoll may wake a little before its timeout (it counts in the kernel's own ticks): the
    // wait is the deadline's, not the timeout's.
    if (r == 0 && !end.passed()) continue;
    return r;
  }
}

}  // namespace

int port_wait(pollfd* fds, nfds_t n, const Deadline& end) {
  return wait_with(fds, n, end, g_masked ? &g_mask : nullptr);
}

int port_wait_held(pollfd* fds, nfds_t n, const Deadline& end) {
  return wait_with(fds, n, end, nullptr);
}

bool port_sleep(const Deadline& end) {
  while (!end.passed()) {
    if (kbd_stop) return false;
    if (port_wait(nullptr, 0, end) < 0 && errno != EINTR) return false;
  }
  return true;
}

void port_wait_lets_in(const sigset_t& mask) {
  g_mask = mask;
  g_masked = true;
}
