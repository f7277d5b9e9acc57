/*
 * Gives tests scratch directories, whole-file reads and writes, output capture and waits on file
 * changes. The directory and capture objects undo their change in the destructor, so the order of
 * scopes is the order of cleanup. The wait functions share one path: start the deadline, watch the
 * parent directory, then let DirWatch::wait test a condition again after each wake. Without a
 * working inotify descriptor the same loop looks again by time.
 */
#include "harness/files.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's inside this buffer, so it holds the
  // real name afterwards.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "_XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken its own write bits away to make writes fail.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

TempCwd::TempCwd() : old_(fs::current_path().string()) {
  fs::current_path(dir_.path());
}

// Leaves the directory first: dir_ is destroyed, and its tree removed, only after this body has
// run.
TempCwd::~TempCwd() {
  std::error_code ec;
  fs::current_path(old_, ec);
}

void lay_out_workdir(const std::string& dir, const std::string& notice) {
  for (const char* sub : {"/data", "/htdocs", "/examples/htdocs"})
    fs::create_directories(dir + sub);
  write_file(dir + "/data/vantor_readme.txt", notice);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

CaptureFd::CaptureFd(int fd) : fd_(fd) {
  char tmpl[] = "/tmp/vantor_capture_XXXXXX";
  int tmp = mkstemp(tmpl);
  path_ = tmpl;
  // Text still buffered from before the capture goes to the old destination, not into the file.
  fflush(nullptr);
  saved_ = dup(fd_);
  dup2(tmp, fd_);
  ::close(tmp);
}

CaptureFd::~CaptureFd() {
  finish();
}

std::string CaptureFd::finish() {
  if (done_) return "";
  done_ = true;
  // Buffered text has to reach the file before fd_ points back at the saved descriptor.
  fflush(nullptr);
  dup2(saved_, fd_);
  ::close(saved_);
  std::string text = read_file(path_);
  std::remove(path_.c_str());
  return text;
}

DirWatch::DirWatch(const std::string& dir) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ >= 0 && !add(dir)) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool DirWatch::add(const std::string& dir) {
  const uint32_t mask =
      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_ATTRIB;
  return fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), mask) >= 0;
}

DirWatch::~DirWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool DirWatch::drain() const {
  if (fd_ < 0) return false;
  alignas(inotify_event) char buf[4096];
  bool any = false;
  while (::read(fd_, buf, sizeof buf) > 0) any = true;
  return any;
}

bool DirWatch::drain(std::string_view name) const {
  if (fd_ < 0) return false;
  alignas(inotify_event) char buf[4096];
  bool seen = false;
  for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
    for (ssize_t off = 0; off < n;) {
      // Records vary in length: the header plus len bytes of name, NUL padding included, so off
      // steps by both.
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      if (e->len > 0 && name == e->name) seen = true;
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return seen;
}

// The condition comes before the deadline, so a timeout of 0 still gets one look. A change made
// between the look and the poll stays queued in inotify and ends the poll at once.
bool DirWatch::wait(const std::function<bool()>& done, const Deadline& deadline) const {
  for (;;) {
    if (done()) return true;
    if (deadline.passed()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0)
      poll(nullptr, 0, deadline.slice_ms(50));
    else if (poll(&p, 1, deadline.left_ms()) > 0)
      drain();
  }
}

namespace {

std::string parent_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

}  // namespace

bool wait_file(const std::string& path, int timeout_ms) {
  const Deadline deadline(timeout_ms);
  const DirWatch watch(parent_of(path));
  return watch.wait([&] { return fs::exists(path); }, deadline);
}

bool wait_file_text(const std::string& path, const std::string& text, int timeout_ms) {
  const Deadline deadline(timeout_ms);
  const DirWatch watch(parent_of(path));
  return watch.wait([&] { return read_file(path).find(text) != std::string::npos; }, deadline);
}

bool wait_file_size(const std::string& path, std::size_t size, int timeout_ms) {
  const Deadline deadline(timeout_ms);
  const DirWatch watch(parent_of(path));
  return watch.wait(
      [&] {
        // A file that does not exist yet sets ec and counts as not ready instead of throwing.
        std::error_code ec;
        const auto n = fs::file_size(path, ec);
        return !ec && n >= size;
      },
      deadline);
}
