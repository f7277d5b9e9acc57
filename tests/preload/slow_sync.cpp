// Preloaded into a program under test, it makes the disk slow to sync, as a loaded SD card is:
// fdatasync, fsync and syncfs each wait SLOW_SYNC_MS milliseconds (default 3000) before doing
// their work; a negative SLOW_SYNC_MS makes them do nothing at all (for timing a program
// without its syncs).  With SLOW_SYNC_LOG set, each sync appends "NAME MS" to that file once done:
// the synced file's name and the wall clock in ms.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using SyncFn = int (*)(int);

long wait_ms() {
  const char* ms = std::getenv("SLOW_SYNC_MS");
  return ms != nullptr ? std::atol(ms) : 3000;
}

void slow(long wait) {
  timespec t{wait / 1000, (wait % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void record(int fd) {
  const char* log = std::getenv("SLOW_SYNC_LOG");
  if (log == nullptr || *log == '\0') return;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  char path[512];
  const ssize_t n = readlink(self, path, sizeof path - 1);
  path[n > 0 ? n : 0] = '\0';
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char line[600];
  const int len = std::snprintf(line, sizeof line, "%s %lld\n", path,
                                static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
  const int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) return;
  if (len > 0) [[maybe_unused]]
    const ssize_t w = write(out, line, static_cast<std::size_t>(len));
  close(out);
}

int slowly(const char* name, int fd) {
  const long wait = wait_ms();
  if (wait < 0) return 0;
  const int saved = errno;
  slow(wait);
  errno = saved;
  const auto real = reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, name));
  const int r = real != nullptr ? real(fd) : 0;
  const int err = errno;
  record(fd);
  errno = err;
  return r;
}

}  // namespace

extern "C" int fdatasync(int fd) {
  return slowly("fdatasync", fd);
}

extern "C" int fsync(int fd) {
  return slowly("fsync", fd);
}

extern "C" int syncfs(int fd) {
  return slowly("syncfs", fd);
}
