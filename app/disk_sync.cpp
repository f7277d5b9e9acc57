#include "app/disk_sync.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "xbee/port/deadline.h"

namespace {

constexpr std::size_t kPathMax = 128;
using Path = std::array<char, kPathMax>;

struct LogWaiting {
  Path path{};
  Deadline due = Deadline(0);
  bool created = false;
  bool used = false;
};

struct PairingJob {
  int fd = -1;
  Path dir{};
  int slot = -1;
  off_t sizeBefore = 0;
  bool created = false;
};

// Everything below is shared with the thread under `g_lock`.
std::mutex g_lock;
std::condition_variable g_work;
std::thread g_thread;
bool g_running = false;
bool g_stopping = false;
int g_wake = -1;
std::array<LogWaiting, DISK_SYNC_LOGS> g_logs;
std::array<PairingJob, DISK_SYNC_PAIRINGS> g_jobs;
std::size_t g_jobs_head = 0, g_jobs_n = 0;
std::array<PairingSync, DISK_SYNC_PAIRINGS> g_done;
std::size_t g_done_head = 0, g_done_n = 0;
// Results wait: the loop may look in every pass without the lock.
std::atomic<bool> g_done_hint = false;
bool g_logs_full_said = false;

void dirOf(const char* path, Path& dir) {
  dir.fill('\0');
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    dir[0] = '.';
  } else if (slash == path) {
    dir[0] = '/';
  } else {
    const auto n = std::min(static_cast<std::size_t>(slash - path), dir.size() - 1);
    std::memcpy(dir.data(), path, n);
  }
}

bool dataSync(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool dirSync(const char* dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// One log, as the round or the caller syncs it; false (errno set) when it did not reach the disk.
bool syncLog(const char* path, bool created) {
  // Read access is enough to sync, and a log that allows only writing is still found.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = dataSync(fd);
  const int err = errno;
  ::close(fd);
  if (ok && created) {
    Path dir;
    dirOf(path, dir);
    ok = dirSync(dir.data());
  } else {
    errno = err;
  }
  return ok;
}

PairingSync syncPairing(const PairingJob& j) {
  PairingSync r;
  r.slot = j.slot;
  r.ok = dataSync(j.fd) && (!j.created || dirSync(j.dir.data()));
  if (!r.ok) {
    r.err = errno;
    // Not on the disk: taken back, as the pairing is not made.
    while (::ftruncate(j.fd, j.sizeBefore) != 0 && errno == EINTR) {
    }
  }
  ::close(j.fd);
  return r;
}

void wakeLoop() {
  if (g_wake < 0) return;
  const uint64_t one = 1;
  // A full eventfd or pipe already wakes the loop.
  [[maybe_unused]] const ssize_t n = ::write(g_wake, &one, sizeof one);
}

// Takes every log waiting when the first is due (or all at the stop) into `round`; the count.
std::size_t takeRound(std::array<LogWaiting, DISK_SYNC_LOGS>& round, bool all) {
  bool due = all;
  for (const LogWaiting& w : g_logs) due = due || (w.used && w.due.passed());
  if (!due) return 0;
  std::size_t n = 0;
  for (LogWaiting& w : g_logs) {
    if (!w.used) continue;
    round[n++] = w;
    w.used = false;
  }
  return n;
}

Deadline nextDue() {
  Deadline t = Deadline::never();
  for (const LogWaiting& w : g_logs)
    if (w.used) t = t.sooner(w.due);
  return t;
}

// Whether no log waited before: the thread then sleeps without a time and must be woken.
bool markLog(const char* path, bool created, const Deadline& due) {
  LogWaiting* free = nullptr;
  bool first = true;
  for (LogWaiting& w : g_logs) {
    if (w.used && std::strcmp(w.path.data(), path) == 0) {
      // Its first line not yet synced sets the time; a later one only joins it.
      w.created = w.created || created;
      return false;
    }
    first = first && !w.used;
    if (!w.used && free == nullptr) free = &w;
  }
  if (free == nullptr) {
    if (!g_logs_full_said) {
      g_logs_full_said = true;
      std::fprintf(stderr, "ERROR:More than %zu logs wait for the disk: %s is left to the system\n",
                   DISK_SYNC_LOGS, path);
    }
    return false;
  }
  std::snprintf(free->path.data(), free->path.size(), "%s", path);
  free->created = created;
  free->due = due;
  free->used = true;
  return first;
}

void run() {
  std::unique_lock<std::mutex> lock(g_lock);
  std::array<LogWaiting, DISK_SYNC_LOGS> round{};
  for (;;) {
    if (g_jobs_n > 0) {
      const PairingJob job = g_jobs[g_jobs_head];
      g_jobs_head = (g_jobs_head + 1) % g_jobs.size();
      --g_jobs_n;
      lock.unlock();
      const PairingSync r = syncPairing(job);
      lock.lock();
      // The queue of results has as many places as that of jobs.
      g_done[(g_done_head + g_done_n) % g_done.size()] = r;
      ++g_done_n;
      g_done_hint = true;
      wakeLoop();
      continue;
    }
    const std::size_t n = takeRound(round, g_stopping);
    if (n > 0) {
      lock.unlock();
      for (std::size_t i = 0; i < n; ++i) {
        if (syncLog(round[i].path.data(), round[i].created)) continue;
        std::fprintf(stderr, "ERROR:Failed to sync %s (%s)\n", round[i].path.data(),
                     std::strerror(errno));
      }
      lock.lock();
      continue;
    }
    if (g_stopping) return;
    const Deadline due = nextDue();
    if (due.is_never()) {
      g_work.wait(lock);
    } else {
      g_work.wait_for(lock, std::chrono::nanoseconds(due.left_ns()));
    }
  }
}

}  // namespace

int disk_sync_log_ms = DISK_SYNC_LOG_SECONDS * 1000;

bool diskSyncStart(int wakeFd) {
  const std::lock_guard<std::mutex> lock(g_lock);
  if (g_running) return true;
  g_wake = wakeFd;
  g_stopping = false;
  // The thread takes no signal: they all go to the loop, which waits for them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    g_thread = std::thread(run);
    g_running = true;
  } catch (const std::system_error&) {
    g_running = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return g_running;
}

void diskSyncStop() {
  {
    const std::lock_guard<std::mutex> lock(g_lock);
    if (!g_running) return;
    g_stopping = true;
  }
  g_work.notify_one();
  g_thread.join();
  const std::lock_guard<std::mutex> lock(g_lock);
  g_running = false;
}

bool diskSyncRunning() {
  const std::lock_guard<std::mutex> lock(g_lock);
  return g_running && !g_stopping;
}

void diskSyncLog(const char* path, bool created) {
  {
    std::unique_lock<std::mutex> lock(g_lock);
    if (g_running && !g_stopping) {
      // The thread sleeps until the first due time it knew of, which a later line never moves
      // sooner; only when nothing waited does it sleep without a time.
      const bool first = markLog(path, created, Deadline(disk_sync_log_ms));
      lock.unlock();
      if (first) g_work.notify_one();
      return;
    }
  }
  if (!syncLog(path, created))
    std::fprintf(stderr, "ERROR:Failed to sync %s (%s)\n", path, std::strerror(errno));
}

bool diskSyncPairing(int fd, const char* path, int slot, off_t sizeBefore, bool created) {
  {
    const std::lock_guard<std::mutex> lock(g_lock);
    // A result waiting to be taken keeps its place, so results never outnumber their room.
    if (!g_running || g_stopping || g_jobs_n + g_done_n >= g_jobs.size()) return false;
    PairingJob& j = g_jobs[(g_jobs_head + g_jobs_n) % g_jobs.size()];
    j.fd = fd;
    dirOf(path, j.dir);
    j.slot = slot;
    j.sizeBefore = sizeBefore;
    j.created = created;
    ++g_jobs_n;
  }
  g_work.notify_one();
  return true;
}

PairingSync diskSyncPairingNow(int fd, const char* path, int slot, off_t sizeBefore, bool created) {
  PairingJob j;
  j.fd = fd;
  dirOf(path, j.dir);
  j.slot = slot;
  j.sizeBefore = sizeBefore;
  j.created = created;
  return syncPairing(j);
}

bool diskSyncTakePairing(PairingSync& done) {
  if (!g_done_hint.load(std::memory_order_acquire)) return false;
  const std::lock_guard<std::mutex> lock(g_lock);
  if (g_done_n == 0) {
    g_done_hint = false;
    return false;
  }
  done = g_done[g_done_head];
  g_done_head = (g_done_head + 1) % g_done.size();
  --g_done_n;
  g_done_hint = g_done_n > 0;
  return true;
}
