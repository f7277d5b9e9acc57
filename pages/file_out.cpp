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

bool _holds(const char* path, const FileOut& o) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool same =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == o.len;
  if (same) {
    std::size_t got = 0;
    while (got < o.len) {
      const ssize_t r = ::read(fd, g_old.data() + got, o.len - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    same = got == o.len && std::memcmp(g_old.data(), o.buf.data(), o.len) == 0;
  }
  ::close(fd);
  return same;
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
  // A directory in the way cannot be replaced by a file.
  struct stat st;
  if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return false;
  _hold(r.old_mask);
  r.fd = ::open(r.temp.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (r.fd < 0) {
    _release(r.old_mask);
    return false;
  }
  return true;
}

void replace_abort(Replacement& r) {
  if (r.fd < 0) return;
  ::close(r.fd);
  r.fd = -1;
  ::unlink(r.temp.data());
  _release(r.old_mask);
}

int replace_commit(Replacement& r, const FileOut& o, bool keep_same) {
  if (r.fd < 0) return -1;
  if (o.overflow) {
    replace_abort(r);
    return -1;
  }
  if (keep_same && _holds(r.path.data(), o)) {
    replace_abort(r);
    return 0;
  }
  const bool written = _write_all(r.fd, o.buf.data(), o.len);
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
  if (keep_same && !o.overflow && _holds(path, o)) return 0;
  Replacement r;
  if (!replace_open(r, path)) return -1;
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
