#include "app/loop_wait.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "app/radio.h"

namespace {

// Passes that find frames held go on without a wait for at most this long.
constexpr int64_t LOOK_AROUND_MS = 10;

// Empties a wake descriptor; true when it reached its end (it is then no longer watched).
bool drainWake(int fd) {
  std::array<char, 64> buf{};
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

}  // namespace

int monitor_wake_fd = -1;

int loopWait(LoopState& st, bool& lineReady, const Deadline& until) {
  // A frame still arriving is no reason not to wait: its next byte, or its cut, ends the wait.
  // Nor is the line while the module restarts: it is not read then.
  const XbeeLineState port = xbee_link_line(xbee_default_link);
  const bool held = !st.radio.mute && (xbee_link_held(xbee_default_link) > 0 ||
                                       (port.buffered > 0 && !st.rxIncomplete));
  lineReady = held;
  if (kbd_held()) return kbd_getkey();
  // Frames already here are taken without a wait first, as long as keys and signals were looked
  // at a moment ago.
  if (held && !st.lookAroundEnds.passed()) return NO_KEY;
  st.lookAroundEnds = Deadline(LOOK_AROUND_MS);
  const Deadline end = st.rxIncomplete ? until.sooner(st.rxCutAt) : until;
  std::array<pollfd, 3 + SINK_MAX> fds{};
  nfds_t n = 0;
  int line = -1;
  int keys = -1;
  int wake = -1;
  if (port.fd >= 0 && st.lineQuietUntil.passed() && !st.radio.mute) {
    line = static_cast<int>(n);
    fds[n++] = {port.fd, POLLIN, 0};
  }
  if (const int fd = kbd_fd(); fd >= 0) {
    keys = static_cast<int>(n);
    fds[n++] = {fd, POLLIN, 0};
  }
  if (monitor_wake_fd >= 0 && !st.wakeEnded) {
    wake = static_cast<int>(n);
    fds[n++] = {monitor_wake_fd, POLLIN, 0};
  }
  const auto firstSink = static_cast<nfds_t>(n);
  std::array<std::size_t, SINK_MAX> sinkOf{};
  for (std::size_t i = 0; i < sinkCount(); ++i) {
    const int fd = sinkAt(i).wakeFd;
    if (fd < 0 || st.sinkWakeEnded[i]) continue;
    sinkOf[n - firstSink] = i;
    fds[n++] = {fd, POLLIN, 0};
  }
  if (port_wait(fds.data(), n, held ? Deadline(0) : end) <= 0) {
    if (st.rxIncomplete && st.rxCutAt.passed()) lineReady = true;
    return NO_KEY;
  }
  if (line >= 0 && fds[line].revents != 0) {
    lineReady = true;
    // A hung-up line polls ready for ever: it is looked at once a second until the loop has
    // closed it and reopened the port.
    if ((fds[line].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      st.lineQuietUntil = until;
      lineHungUp();
    }
  }
  if (wake >= 0 && fds[wake].revents != 0 && drainWake(monitor_wake_fd)) st.wakeEnded = true;
  for (nfds_t k = firstSink; k < n; ++k) {
    if (fds[k].revents != 0 && drainWake(fds[k].fd)) st.sinkWakeEnded[sinkOf[k - firstSink]] = true;
  }
  if (keys >= 0 && fds[keys].revents != 0) {
    const int c = kbd_getkey();
    if (c >= 0) return c;
  }
  return NO_KEY;
}

int loopWait(LoopState& st, bool& lineReady) {
  return loopWait(st, lineReady, next_wall_second(wall_now()));
}
