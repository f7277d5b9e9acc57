#include "pages/file_out.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

sigset_t _stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  return set;
}

// Holds of this thread that are in force: only the outermost changes the mask, so a thread that
// holds the signals for its whole life (a background worker) pays nothing per file or line.
thread_local int g_hold_depth = 0;
thread_local sigset_t g_held_from;  // the mask before the outermost hold

void _hold() {
  if (g_hold_depth++ > 0) return;
  const sigset_t set = _stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, &g_held_from);
}

void _release() {
  if (--g_hold_depth > 0) return;
  pthread_sigmask(SIG_SETMASK, &g_held_from, nullptr);
}

bool _write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

using Path = std::array<char, kFilePathMax>;

enum class Old { Missing, Directory, Link, Other };

// Opens the file now at `path` for the comparison; its descriptor in `r.old_fd` (-1 when
// missing or a directory) and, for a regular file, its length in `r.old_size`.  With
// `no_follow`, a symbolic link at the name is Link (nothing opened).
Old _open_old(Replacement& r, const char* path, bool no_follow) {
  r.old_size = -1;
  // Non-blocking, so a FIFO at the name cannot hold the program up.
  r.old_fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
  if (r.old_fd < 0) {
    if (errno == EISDIR) return Old::Directory;
    return no_follow && errno == ELOOP ? Old::Link : Old::Missing;
  }
  struct stat st;
  if (::fstat(r.old_fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(r.old_fd);
    r.old_fd = -1;
    return Old::Directory;
  }
  if (S_ISREG(st.st_mode)) r.old_size = st.st_size;
  return Old::Other;
}

// Whether the open old file holds exactly `o`, compared a piece at a time (any thread may
// compare, so there is no shared buffer).
bool _holds(const Replacement& r, const FileOut& o) {
  if (r.old_fd < 0 || r.old_size < 0 || static_cast<std::size_t>(r.old_size) != o.len) return false;
  std::array<char, std::size_t{16} * 1024> piece;
  std::size_t got = 0;
  while (got < o.len) {
    const std::size_t want = std::min(piece.size(), o.len - got);
    const ssize_t n = ::pread(r.old_fd, piece.data(), want, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (std::memcmp(piece.data(), o.buf.data() + got, static_cast<std::size_t>(n)) != 0)
      return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void _close_old(Replacement& r) {
  if (r.old_fd >= 0) ::close(r.old_fd);
  r.old_fd = -1;
}

// The directory part of `path` ("." for none).
void _dir_of(const char* path, Path& dir) {
  dir.fill('\0');
  const char* slash = std::strrchr(path, '/');
  if (!slash) {
    dir[0] = '.';
  } else if (slash == path) {
    dir[0] = '/';
  } else {
    std::memcpy(dir.data(), path, static_cast<std::size_t>(slash - path));
  }
}

// Names already refused and why, so a page rewritten every few seconds says it only once.
constexpr std::size_t kRefusedMax = 8;
struct Refused {
  Path path{};
  const char* why = nullptr;
};
std::array<Refused, kRefusedMax> g_refused{};
std::size_t g_refused_next = 0;
std::mutex g_refused_mu;  // the loop writes pages while the summarising thread writes its own

void _forget_locked(const char* path) {
  for (Refused& r : g_refused)
    if (std::strcmp(r.path.data(), path) == 0) r = Refused{};
}

void _forget_refusal(const char* path) {
  const std::lock_guard<std::mutex> hold(g_refused_mu);
  _forget_locked(path);
}

void _refuse(const char* path, const char* why, int err) {
  const std::lock_guard<std::mutex> hold(g_refused_mu);
  bool said = false;
  for (const Refused& r : g_refused)
    said = said || (r.why == why && r.path.data() == std::string_view(path));
  if (!said) {
    _forget_locked(path);
    std::fprintf(stderr, "ERROR:%s %s: left as it is\n", path, why);
    Refused& r = g_refused[g_refused_next];
    std::snprintf(r.path.data(), kFilePathMax, "%s", path);
    r.why = why;
    g_refused_next = (g_refused_next + 1) % kRefusedMax;
  }
  errno = err;
}

bool _is_dir(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

enum class Follow { Ok, Refused, TooLong };

constexpr const char* kTooManyLinks = "is a chain of links longer than the system follows";
constexpr const char* kNoFile = "is a link to something that is not a regular file";
constexpr const char* kNoDirectory = "is a link into a directory that does not exist";

// `path` with its symbolic links followed, so the link stays and its target is replaced.  A
// link is followed only to a regular file or to a free name in an existing directory: renaming
// over anything else would turn a device or a FIFO into a file.  A chain the system itself does
// not follow to its end is refused too, so a link is never replaced by a file.
Follow _follow_links(const char* path, Path& out) {
  if (std::strlen(path) >= out.size()) return Follow::TooLong;
  std::snprintf(out.data(), out.size(), "%s", path);
  struct stat st {};
  if (::lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return Follow::Ok;
  const bool resolves = ::stat(path, &st) == 0;
  if (!resolves && errno == ELOOP) {
    _refuse(path, kTooManyLinks, ELOOP);
    return Follow::Refused;
  }
  if (resolves && !S_ISREG(st.st_mode)) {
    _refuse(path, kNoFile, EPERM);
    return Follow::Refused;
  }
  // The system has just followed the chain (or given up on a missing name), so it ends; the
  // bound only guards against links changed meanwhile.
  constexpr int kLinksMax = 64;
  for (int i = 0; i < kLinksMax; ++i) {
    Path target{};
    const ssize_t n = ::readlink(out.data(), target.data(), target.size());
    if (n < 0) break;
    if (static_cast<std::size_t>(n) >= target.size()) return Follow::TooLong;
    target[static_cast<std::size_t>(n)] = '\0';
    if (target[0] == '/') {
      out = target;
      continue;
    }
    // Relative to the link's own directory.
    const char* slash = std::strrchr(out.data(), '/');
    const std::size_t keep = slash ? static_cast<std::size_t>(slash - out.data()) + 1 : 0;
    if (keep + static_cast<std::size_t>(n) >= out.size()) return Follow::TooLong;
    std::memcpy(out.data() + keep, target.data(), static_cast<std::size_t>(n) + 1);
  }
  if (::lstat(out.data(), &st) == 0 && !S_ISREG(st.st_mode)) {
    _refuse(path, kNoFile, EPERM);
    return Follow::Refused;
  }
  if (!resolves) {
    Path dir;
    _dir_of(out.data(), dir);
    if (!_is_dir(dir.data())) {
      _refuse(path, kNoDirectory, ENOENT);
      return Follow::Refused;
    }
  }
  return Follow::Ok;
}

bool _fsync_dir(const char* dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool _data_sync(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Files without a name need O_TMPFILE and /proc to link them in: cleared at the first sign
// that either is missing, so later files take a temporary name.
std::atomic<bool> g_anonymous_ok = true;
std::atomic<bool> g_proc_checked = false;

bool _anonymous_possible() {
  if (!g_proc_checked) {
    g_proc_checked = true;
    if (::access("/proc/self/fd", X_OK) != 0) g_anonymous_ok = false;
  }
  return g_anonymous_ok;
}

// Creates the new file; signals are held from here to its placing, so a stop request never
// finds a temporary name in use.
bool _create_temp(Replacement& r) {
  _hold();
  r.anonymous = false;
  if (_anonymous_possible()) {
    Path dir;
    _dir_of(r.path.data(), dir);
    r.fd = ::open(dir.data(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    // Out of descriptors with a batch waiting: the batch is placed to make room.
    if (r.fd < 0 && (errno == EMFILE || errno == ENFILE) && replace_flush() >= 0)
      r.fd = ::open(dir.data(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    r.anonymous = r.fd >= 0;
    // Not supported by the file system (or the kernel): a temporary name from now on.  A
    // missing directory shows as ENOENT on both ways.
    if (r.fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
      g_anonymous_ok = false;
  }
  if (r.fd < 0) r.fd = ::open(r.temp.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (r.fd < 0) {
    _release();
    return false;
  }
  return true;
}

// Gives a complete unnamed file the name `path`: linked in directly when the name is free,
// else under the temporary name and renamed over it.
bool _link_anonymous(int fd, const char* path, const char* temp, bool fresh) {
  std::array<char, 32> self{};
  std::snprintf(self.data(), self.size(), "/proc/self/fd/%d", fd);
  if (fresh && ::linkat(AT_FDCWD, self.data(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return true;
  if (::linkat(AT_FDCWD, self.data(), AT_FDCWD, temp, AT_SYMLINK_FOLLOW) != 0) {
    // A temporary name left by a run that was killed while it used it goes first.
    if (errno != EEXIST || ::unlink(temp) != 0 ||
        ::linkat(AT_FDCWD, self.data(), AT_FDCWD, temp, AT_SYMLINK_FOLLOW) != 0)
      return false;
  }
  if (::rename(temp, path) == 0) return true;
  ::unlink(temp);
  return false;
}

// Replacements whose files are written and wait to be placed together: a year's full run
// makes some 730 files, placed in one round.  Fewer when descriptors are scarce; a file whose
// name is longer than the room kept for it here is placed at once.  A batch belongs to the
// thread that opened it (one thread at a time makes batches: the summarising); other threads
// place their files at once.
constexpr std::size_t kBatchMax = 1024;
constexpr std::size_t kWaitPathMax = 96;
constexpr std::size_t kSyncEachMax = 32;  // an hourly run of 8 taps places about 16
struct Waiting {
  int fd = -1;
  bool fresh = false;
  std::array<char, kWaitPathMax> path{};
};
std::array<Waiting, kBatchMax> g_waiting;
thread_local std::size_t g_waiting_n = 0;
std::size_t g_waiting_max = 0;  // kBatchMax or what the descriptor limit leaves room for
thread_local int g_batch_depth = 0;

// Lines appended once the files waiting now are in place (a run log that tells of them).
constexpr std::size_t kAfterMax = std::size_t{64} * 1024;
constexpr std::size_t kAfterTextsMax = 4096;
std::array<char, kAfterMax> g_after;
thread_local std::size_t g_after_n = 0;
// Where each text held ends, so that on a full disk each is tried on its own, as it would have
// been at once.
std::array<std::size_t, kAfterTextsMax> g_after_ends;
thread_local std::size_t g_after_texts = 0;
std::array<char, kFilePathMax> g_after_path{};

std::size_t _waiting_max() {
  if (g_waiting_max == 0) {
    rlimit lim{};
    g_waiting_max = kBatchMax;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur / 2 < kBatchMax)
      g_waiting_max = std::max<std::size_t>(1, static_cast<std::size_t>(lim.rlim_cur / 2));
  }
  return g_waiting_max;
}

// The temporary name of the directory of `path`.
void _temp_of(const char* path, Path& temp) {
  static constexpr char kTempName[] = "/.replace.tmp";
  Path dir;
  _dir_of(path, dir);
  const std::size_t n = std::min(std::strlen(dir.data()), temp.size() - sizeof kTempName);
  std::memcpy(temp.data(), dir.data(), n);
  std::memcpy(temp.data() + n, kTempName, sizeof kTempName);
}

bool _waits(const char* path) {
  for (std::size_t i = 0; i < g_waiting_n; ++i)
    if (std::strcmp(g_waiting[i].path.data(), path) == 0) return true;
  return false;
}

// Directories synced after one placing round, each once.
constexpr std::size_t kDirsMax = 8;
struct DirSet {
  std::array<Path, kDirsMax> dirs{};
  std::size_t n = 0;
  bool ok = true;
  void add(const char* path) {
    Path d;
    _dir_of(path, d);
    for (std::size_t i = 0; i < n; ++i)
      if (dirs[i] == d) return;
    if (n == kDirsMax) sync_all();
    dirs[n++] = d;
  }
  void sync_all() {
    for (std::size_t i = 0; i < n; ++i) ok = _fsync_dir(dirs[i].data()) && ok;
    n = 0;
  }
};

// Places one complete file now (data synced first when durable).
bool _place(Replacement& r, DirSet* dirs) {
  const bool durable = r.sync != Durability::Cache;
  if (durable && !_data_sync(r.fd)) return false;
  bool placed;
  if (r.anonymous) {
    placed = _link_anonymous(r.fd, r.path.data(), r.temp.data(), r.fresh);
  } else {
    placed = ::rename(r.temp.data(), r.path.data()) == 0;
  }
  if (placed && durable && dirs) dirs->add(r.path.data());
  return placed;
}

void _report_unplaced(const char* path) {
  std::fprintf(stderr, "ERROR:Failed to put %s in place (%s)\n", path, std::strerror(errno));
}

}  // namespace

ReplaceBatch::ReplaceBatch() {
  ++g_batch_depth;
}

ReplaceBatch::~ReplaceBatch() {
  if (--g_batch_depth == 0) replace_flush();
}

namespace {

// Appends the texts held for after the placing: all at once, or one by one when that fails
// (a full disk then loses only the texts that did not fit).
void _append_after() {
  if (g_after_n == 0) return;
  const std::size_t n = g_after_n;
  const std::size_t texts = g_after_texts;
  g_after_n = 0;
  g_after_texts = 0;
  Appender a;
  if (!append_open(a, g_after_path.data())) return;
  if (append_whole(a, g_after.data(), n)) return;
  std::size_t from = 0;
  for (std::size_t i = 0; i < texts; ++i) {
    append_whole(a, g_after.data() + from, g_after_ends[i] - from);
    from = g_after_ends[i];
  }
}

}  // namespace

int append_after_batch(const char* path, const char* text, std::size_t n) {
  if (g_batch_depth == 0 || n > kAfterMax) return append_file(path, text, n);
  if (g_after_n > 0 && (std::strcmp(g_after_path.data(), path) != 0 || n > kAfterMax - g_after_n ||
                        g_after_texts == kAfterTextsMax))
    replace_flush();
  if (g_after_n == 0) {
    if (std::strlen(path) >= g_after_path.size()) return append_file(path, text, n);
    std::snprintf(g_after_path.data(), g_after_path.size(), "%s", path);
  }
  std::memcpy(g_after.data() + g_after_n, text, n);
  g_after_n += n;
  g_after_ends[g_after_texts++] = g_after_n;
  return 0;
}

namespace {

// Syncs the first `n` waiting files, a few at once: the first sync takes the journal to the
// disk for all of them, and the disk's cache flushes that the others wait for are shared.
void _sync_together(std::array<bool, kBatchMax>& synced, std::size_t n) {
  constexpr std::size_t kAtOnce = 4;
  const auto part = [&](std::size_t k) {
    for (std::size_t i = k; i < n; i += kAtOnce) synced[i] = _data_sync(g_waiting[i].fd);
  };
  std::array<std::thread, kAtOnce - 1> others;
  std::size_t started = 0;
  if (n >= kAtOnce) {
    // They take no signal: those go to the threads that wait for them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
      for (; started < others.size(); ++started) others[started] = std::thread(part, started + 1);
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  part(0);
  for (std::size_t k = 0; k < started; ++k) others[k].join();
  // A part no thread could take is synced here.
  for (std::size_t k = started + 1; k < kAtOnce && n >= kAtOnce; ++k) part(k);
  if (n < kAtOnce)
    for (std::size_t k = 1; k < kAtOnce; ++k) part(k);
}

}  // namespace

int replace_flush() {
  if (g_waiting_n == 0) {
    _append_after();
    return 0;
  }
  _hold();
  // The data of all of them first, then the names.  A few files are synced one by one, their
  // writing started for all of them first, so the disk takes them together; for many (a full
  // run) one sync of the file system is far cheaper than one each.
  std::array<bool, kBatchMax> synced{};
  if (g_waiting_n > kSyncEachMax) {
    // Once for each file system they are on (a page may be linked into another).
    std::array<dev_t, kDirsMax> devs{};
    std::array<bool, kDirsMax> dev_ok{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < g_waiting_n; ++i) {
      struct stat st {};
      if (::fstat(g_waiting[i].fd, &st) != 0) continue;
      std::size_t k = 0;
      while (k < n && devs[k] != st.st_dev) ++k;
      if (k == n) {
        if (n == kDirsMax) continue;  // left unsynced, so reported as not placed
        devs[n] = st.st_dev;
        dev_ok[n++] = ::syncfs(g_waiting[i].fd) == 0;
      }
      synced[i] = dev_ok[k];
    }
  } else {
    for (std::size_t i = 0; i < g_waiting_n; ++i)
      ::sync_file_range(g_waiting[i].fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    _sync_together(synced, g_waiting_n);
  }
  int failed = 0;
  const char* first_failed = nullptr;
  DirSet dirs;
  for (std::size_t i = 0; i < g_waiting_n; ++i) {
    Waiting& w = g_waiting[i];
    Path temp;
    _temp_of(w.path.data(), temp);
    const bool placed = synced[i] && _link_anonymous(w.fd, w.path.data(), temp.data(), w.fresh);
    if (placed) {
      dirs.add(w.path.data());
    } else {
      ++failed;
      if (!first_failed) {
        _report_unplaced(w.path.data());
        first_failed = w.path.data();
      }
    }
  }
  dirs.sync_all();
  for (std::size_t i = 0; i < g_waiting_n; ++i) {
    ::close(g_waiting[i].fd);
    g_waiting[i].fd = -1;
  }
  g_waiting_n = 0;
  _append_after();
  _release();
  return failed;
}

SignalHold::SignalHold() {
  _hold();
}
SignalHold::~SignalHold() {
  _release();
}

void out_reset(FileOut& o) {
  o.len = 0;
  o.overflow = false;
}

void out_write(FileOut& o, const char* p, std::size_t n) {
  if (n > o.buf.size() - o.len) {
    o.overflow = true;
    return;
  }
  std::memcpy(o.buf.data() + o.len, p, n);
  o.len += n;
}

void out_puts(FileOut& o, const char* text) {
  out_write(o, text, std::strlen(text));
}

void out_printf(FileOut& o, const char* fmt, ...) {
  const std::size_t room = o.buf.size() - o.len;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(o.buf.data() + o.len, room, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<std::size_t>(n) >= room) {
    o.overflow = true;
    return;
  }
  o.len += static_cast<std::size_t>(n);
}

Replacement::~Replacement() {
  replace_abort(*this);
}

bool replace_open(Replacement& r, const char* path, Durability sync) {
  replace_abort(r);
  r.sync = sync == Durability::Cache ? Durability::Cache : Durability::Now;
  if (std::strlen(path) >= r.path.size()) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::snprintf(r.path.data(), r.path.size(), "%s", path);
  // A file of this name still waiting in the batch is placed first: it is the old file now.
  if (_waits(r.path.data())) replace_flush();
  // Most names are no link: the file is opened without following, and only a link is read.
  Old old = _open_old(r, r.path.data(), true);
  if (old == Old::Link) {
    const Follow f = _follow_links(path, r.path);
    if (f == Follow::TooLong) errno = ENAMETOOLONG;
    if (f != Follow::Ok) return false;
    if (_waits(r.path.data())) replace_flush();
    old = _open_old(r, r.path.data(), false);
  }
  _forget_refusal(path);
  Path dir;
  _dir_of(r.path.data(), dir);
  // The temporary name is in the same directory, so the rename never crosses a file system.
  if (std::strlen(dir.data()) + 16 > r.temp.size()) return false;  // room for the temporary name
  _temp_of(r.path.data(), r.temp);
  r.open = true;
  // A directory in the way cannot be replaced by a file.
  if (old == Old::Directory) {
    r.open = false;
    errno = EISDIR;
    return false;
  }
  r.fresh = old == Old::Missing;
  // A file that exists may turn out to hold the new content already; a new one is made now,
  // so that a name that cannot be created shows at once.
  if (r.fresh && !_create_temp(r)) {
    r.open = false;
    return false;
  }
  return true;
}

void replace_abort(Replacement& r) {
  _close_old(r);
  r.open = false;
  if (r.fd < 0) return;
  ::close(r.fd);
  r.fd = -1;
  if (!r.anonymous) ::unlink(r.temp.data());
  _release();
}

bool replace_clear_leftover(const char* dir) {
  Path temp;
  std::snprintf(temp.data(), temp.size(), "%s/x", dir);
  _temp_of(temp.data(), temp);
  if (::unlink(temp.data()) != 0) return false;
  std::fprintf(stderr, "ERROR:Removed %s, left by a replacement that was cut off\n", temp.data());
  return true;
}

int replace_commit(Replacement& r, const FileOut& o, bool keep_same) {
  if (!r.open || o.overflow) {
    replace_abort(r);
    return -1;
  }
  if (keep_same && r.old_fd >= 0 && _holds(r, o)) {
    replace_abort(r);
    return 0;
  }
  _close_old(r);
  if (r.fd < 0 && !_create_temp(r)) {
    r.open = false;
    return -1;
  }
  r.open = false;
  const bool written = _write_all(r.fd, o.buf.data(), o.len);
  if (!written) {
    replace_abort(r);
    return -1;
  }
  // Within a batch a durable file waits, written, for the others.
  if (r.anonymous && r.sync == Durability::Now && g_batch_depth > 0 &&
      std::strlen(r.path.data()) < kWaitPathMax) {
    if (g_waiting_n >= _waiting_max()) replace_flush();
    Waiting& w = g_waiting[g_waiting_n++];
    w.fd = r.fd;
    w.fresh = r.fresh;
    std::memcpy(w.path.data(), r.path.data(), kWaitPathMax - 1);
    r.fd = -1;
    _release();
    return 0;
  }
  DirSet dirs;
  bool placed = _place(r, &dirs);
  if (!placed) _report_unplaced(r.path.data());
  if (!r.anonymous) {
    placed = ::close(r.fd) == 0 && placed;
    if (!placed) ::unlink(r.temp.data());
  } else {
    ::close(r.fd);
  }
  r.fd = -1;
  dirs.sync_all();
  _release();
  return placed ? 0 : -1;
}

int replace_file(const char* path, const FileOut& o, bool keep_same, Durability sync) {
  Replacement r;
  if (!replace_open(r, path, sync)) return -1;
  if (keep_same && !o.overflow && _holds(r, o)) {
    replace_abort(r);
    return 0;
  }
  // Not made yet when the name exists: made now, so a failure here is one of creating.
  if (r.fd < 0 && !_create_temp(r)) {
    replace_abort(r);
    return -1;
  }
  return replace_commit(r, o, false) == 0 ? 0 : -2;
}

namespace {

// The durability asked for, once the text is in the file.
bool _sync_append(Appender& a) {
  if (a.sync == Durability::Cache) return true;
  if (!_data_sync(a.fd)) return false;
  if (!a.created) return true;
  // A new file's name is on the disk only with its directory.
  if (!_fsync_dir(a.dir.data())) return false;
  a.created = false;
  return true;
}

int _open_append(const char* path, int flags) {
  // Read access lets a missing last line feed be seen; a file that allows only writing is
  // appended all the same.
  int fd = ::open(path, O_RDWR | O_APPEND | O_CLOEXEC | flags, 0666);
  if (fd < 0 && errno != ENOENT && errno != EEXIST)
    fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC | flags, 0666);
  return fd;
}

}  // namespace

Appender::~Appender() {
  append_close(*this);
}

bool append_open(Appender& a, const char* path, Durability sync) {
  append_close(a);
  a.sync = sync;
  a.created = false;
  a.fd = _open_append(path, 0);
  if (a.fd < 0 && errno == ENOENT) {
    a.fd = _open_append(path, O_CREAT | O_EXCL);
    a.created = a.fd >= 0;
    if (a.created) _dir_of(path, a.dir);
    // Made by someone else in between.
    if (a.fd < 0 && errno == EEXIST) a.fd = _open_append(path, 0);
  }
  return a.fd >= 0;
}

bool append_whole(Appender& a, const char* text, std::size_t n, bool own_line) {
  if (a.fd < 0) return false;
  SignalHold hold;
  struct stat st;
  const bool regular = ::fstat(a.fd, &st) == 0 && S_ISREG(st.st_mode);
  a.size = regular ? st.st_size : 0;
  bool ok = true;
  if (own_line && a.size > 0) {
    char last = '\n';
    if (::pread(a.fd, &last, 1, a.size - 1) == 1 && last != '\n') ok = _write_all(a.fd, "\n", 1);
  }
  ok = ok && _write_all(a.fd, text, n);
  if (!ok) {
    // What did reach the file is taken back, so the next line starts where this one would have.
    const int err = errno;
    if (regular) {
      while (::ftruncate(a.fd, a.size) != 0 && errno == EINTR) {
      }
    }
    errno = err;
    return false;
  }
  if (!_sync_append(a)) {
    // Not on the disk as asked: taken back, as the caller goes on as if it had never been.
    const int err = errno;
    if (regular) {
      while (::ftruncate(a.fd, a.size) != 0 && errno == EINTR) {
      }
    }
    errno = err;
    return false;
  }
  a.size = regular ? a.size + static_cast<off_t>(n) : 0;
  return true;
}

bool append_printf(Appender& a, const char* fmt, ...) {
  std::array<char, 1024> line;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line.data(), line.size(), fmt, ap);
  va_end(ap);
  if (n <= 0) return n == 0;
  if (static_cast<std::size_t>(n) >= line.size()) {
    // Cut, but still a whole line.
    n = static_cast<int>(line.size() - 1);
    line[static_cast<std::size_t>(n) - 1] = '\n';
  }
  return append_whole(a, line.data(), static_cast<std::size_t>(n));
}

void append_close(Appender& a) {
  if (a.fd >= 0) ::close(a.fd);
  a.fd = -1;
}

int append_file(const char* path, const char* text, std::size_t n, bool own_line, Durability sync) {
  Appender a;
  if (!append_open(a, path, sync)) return -1;
  const bool ok = append_whole(a, text, n, own_line);
  const int err = errno;
  append_close(a);
  errno = err;
  return ok ? 0 : -2;
}
