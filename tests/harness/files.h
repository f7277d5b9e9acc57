// Files of a test: a temporary directory (as the working directory or beside it), the working
// directory the monitor expects, whole-file reads and writes, captured output, and waits for a
// file to appear or change that wake on the change itself (inotify), not on a timer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "harness/deadline.h"

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vantor_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A fresh temporary directory that is the working directory while the object lives.
class TempCwd {
 public:
  TempCwd();
  ~TempCwd();
  TempCwd(const TempCwd&) = delete;
  TempCwd& operator=(const TempCwd&) = delete;
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_;
};

// The monitor's working directory: the notice it shows before it touches the module
// (data/vantor_readme.txt), and the directories it writes into (data/, htdocs/,
// examples/htdocs/).
void lay_out_workdir(const std::string& dir, const std::string& notice);

// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// Captures what a piece of code writes to stdout or stderr (file descriptor level, so printf,
// fputs and std::cout are all caught).
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  // Ends the capture and gives what was written ("" the second time).
  std::string finish();

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
  bool done_ = false;
};

// Changes to the entries of one directory (created, written, renamed in, removed), as a
// descriptor to poll.  A directory that cannot be watched still works: waits then look again
// every 50 ms.
class DirWatch {
 public:
  explicit DirWatch(const std::string& dir);
  ~DirWatch();
  // Watches `dir` as well; false when it cannot be watched.
  bool add(const std::string& dir);
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // The inotify descriptor (readable when something changed), -1 when the watch failed.
  int fd() const { return fd_; }
  // Takes the pending events; true when there were any.
  bool drain() const;
  // Takes the pending events; true when one was about the entry `name`.
  bool drain(std::string_view name) const;
  // Until `done()` holds, looking again on every change: true when it did before `deadline`.
  bool wait(const std::function<bool()>& done, const Deadline& deadline) const;

 private:
  int fd_ = -1;
};

// True once `path` exists, within `timeout_ms`.
bool wait_file(const std::string& path, int timeout_ms);
// True once the file at `path` holds `text` (a file being written is read again on each change).
bool wait_file_text(const std::string& path, const std::string& text, int timeout_ms);
// True once the file at `path` holds at least `size` bytes.
bool wait_file_size(const std::string& path, std::size_t size, int timeout_ms);
