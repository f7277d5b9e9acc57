#include "pages/file_out.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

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

void _hold(sigset_t& old) {
  const sigset_t set = _stop_signals();
  sigprocmask(SIG_BLOCK, &set, &old);
}

void _release(const sigset_t& old) {
  sigprocmask(SIG_SETMASK, &old, nullptr);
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

// The old file's bytes, compared with new content without a second buffer on the stack.
std::array<char, kFileOutMax> g_old;

enum class Old { Missing, Directory, Other };

// Opens the file now at `path` for the comparison; its descriptor in `fd` (-1 when missing
// or a directory).
Old _open_old(const char* path, int& fd) {
  // Non-blocking, so a FIFO at the name cannot hold the program up.
  fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EISDIR ? Old::Directory : Old::Missing;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    fd = -1;
    return Old::Directory;
  }
  return Old::Other;
}

// Whether the open old file holds exactly `o`.
bool _holds(int fd, const FileOut& o) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) != o.len)
    return false;
  std::size_t got = 0;
  while (got < o.len) {
    const ssize_t r = ::pread(fd, g_old.data() + got, o.len - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got == o.len && std::memcmp(g_old.data(), o.buf.data(), o.len) == 0;
}

void _close_old(Replacement& r) {
  if (r.old_fd >= 0) ::close(r.old_fd);
  r.old_fd = -1;
}

// Creates the temporary file; signals are held from here to the rename.  For a name that does
// not exist yet the file is made without a name where the system allows it, and linked in
// under its final name once complete: nothing of it is ever seen before, nor left behind.
// Cleared once an unnamed file could not be linked in (no /proc), so later files take names.
bool g_anonymous_ok = true;

bool _create_temp(Replacement& r, bool fresh) {
  _hold(r.old_mask);
  r.anonymous = false;
  if (fresh && g_anonymous_ok) {
    std::array<char, kFilePathMax> dir{};
    const char* slash = std::strrchr(r.path.data(), '/');
    if (slash) {
      std::memcpy(dir.data(), r.path.data(), static_cast<std::size_t>(slash - r.path.data()));
    } else {
      dir[0] = '.';
    }
    r.fd = ::open(dir.data(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    r.anonymous = r.fd >= 0;
  }
  if (r.fd < 0) r.fd = ::open(r.temp.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (r.fd < 0) {
    _release(r.old_mask);
    return false;
  }
  return true;
}

// Gives the complete unnamed file its name: the final one when still free, else the temporary
// one, to be renamed over the final.
bool _link_anonymous(Replacement& r) {
  std::array<char, 32> self{};
  std::snprintf(self.data(), self.size(), "/proc/self/fd/%d", r.fd);
  if (::linkat(AT_FDCWD, self.data(), AT_FDCWD, r.path.data(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == ENOENT) g_anonymous_ok = false;
  ::unlink(r.temp.data());
  return ::linkat(AT_FDCWD, self.data(), AT_FDCWD, r.temp.data(), AT_SYMLINK_FOLLOW) == 0 &&
         ::rename(r.temp.data(), r.path.data()) == 0;
}

// Writes `o` to a new temporary file under its own name and renames it over the file.
bool _write_named(Replacement& r, const FileOut& o) {
  const int fd = ::open(r.temp.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = _write_all(fd, o.buf.data(), o.len);
  const bool closed = ::close(fd) == 0;
  if (written && closed && ::rename(r.temp.data(), r.path.data()) == 0) return true;
  ::unlink(r.temp.data());
  return false;
}

}  // namespace

SignalHold::SignalHold() {
  _hold(old_);
}
SignalHold::~SignalHold() {
  _release(old_);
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

bool replace_open(Replacement& r, const char* path) {
  replace_abort(r);
  const std::size_t len = std::strlen(path);
  const char* slash = std::strrchr(path, '/');
  const std::size_t dir = slash ? static_cast<std::size_t>(slash - path) + 1 : 0;
  // ".<name>.tmp" in the same directory, so the rename never crosses a file system.
  if (len + 6 > r.temp.size()) return false;
  std::memcpy(r.path.data(), path, len + 1);
  std::snprintf(r.temp.data(), r.temp.size(), "%.*s.%s.tmp", static_cast<int>(dir), path,
                path + dir);
  r.open = true;
  const Old old = _open_old(path, r.old_fd);
  // A directory in the way cannot be replaced by a file.
  if (old == Old::Directory) {
    r.open = false;
    return false;
  }
  // A file that exists may turn out to hold the new content already; a new one is made now,
  // so that a name that cannot be created shows at once.
  if (old == Old::Missing && !_create_temp(r, true)) {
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
  _release(r.old_mask);
}

int replace_commit(Replacement& r, const FileOut& o, bool keep_same) {
  if (!r.open || o.overflow) {
    replace_abort(r);
    return -1;
  }
  if (keep_same && r.old_fd >= 0 && _holds(r.old_fd, o)) {
    replace_abort(r);
    return 0;
  }
  _close_old(r);
  if (r.fd < 0 && !_create_temp(r, false)) {
    r.open = false;
    return -1;
  }
  r.open = false;
  bool written = _write_all(r.fd, o.buf.data(), o.len);
  if (r.anonymous) {
    // A complete file that could not be linked in is written again under a name.
    const bool placed = written && (_link_anonymous(r) || _write_named(r, o));
    ::close(r.fd);
    r.fd = -1;
    _release(r.old_mask);
    return placed ? 0 : -1;
  }
  const bool closed = ::close(r.fd) == 0;
  r.fd = -1;
  if (!written || !closed || ::rename(r.temp.data(), r.path.data()) != 0) {
    ::unlink(r.temp.data());
    _release(r.old_mask);
    return -1;
  }
  _release(r.old_mask);
  return 0;
}

int replace_file(const char* path, const FileOut& o, bool keep_same) {
  Replacement r;
  if (!replace_open(r, path)) return -1;
  if (keep_same && !o.overflow && _holds(r.old_fd, o)) {
    replace_abort(r);
    return 0;
  }
  // Not made yet when the name exists: made now, so a failure here is one of creating.
  if (r.fd < 0 && !_create_temp(r, false)) {
    replace_abort(r);
    return -1;
  }
  return replace_commit(r, o, false) == 0 ? 0 : -2;
}

Appender::~Appender() {
  append_close(*this);
}

bool append_open(Appender& a, const char* path) {
  append_close(a);
  // Read access lets a missing last line feed be seen; a file that allows only writing is
  // appended all the same.
  a.fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (a.fd < 0) a.fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  out_reset(a.pending);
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
    if (regular) {
      while (::ftruncate(a.fd, a.size) != 0 && errno == EINTR) {
      }
    }
    return false;
  }
  a.size = regular ? a.size + static_cast<off_t>(n) : 0;
  return true;
}

void append_printf(Appender& a, const char* fmt, ...) {
  std::array<char, 1024> line;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line.data(), line.size(), fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) >= line.size()) {
    // Cut, but still a whole line.
    n = static_cast<int>(line.size() - 1);
    line[n - 1] = '\n';
  }
  if (static_cast<std::size_t>(n) > a.pending.buf.size() - a.pending.len) append_flush(a);
  out_write(a.pending, line.data(), static_cast<std::size_t>(n));
}

bool append_flush(Appender& a) {
  if (a.pending.len == 0) return true;
  const bool ok = append_whole(a, a.pending.buf.data(), a.pending.len);
  out_reset(a.pending);
  return ok;
}

bool append_close(Appender& a) {
  if (a.fd < 0) return true;
  const bool ok = append_flush(a);
  ::close(a.fd);
  a.fd = -1;
  return ok;
}

int append_file(const char* path, const char* text, std::size_t n, bool own_line) {
  Appender a;
  if (!append_open(a, path)) return -1;
  const bool ok = append_whole(a, text, n, own_line);
  ::close(a.fd);
  a.fd = -1;
  return ok ? 0 : -2;
}
