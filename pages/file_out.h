// Whole-file replacement and whole-line appends: no reader ever finds a file cut short, and a
// failed or interrupted write leaves the file as it was.
#pragma once

#include <sys/types.h>

#include <array>
#include <csignal>
#include <cstddef>

// Largest whole file built in memory (a graph page of three columns is about 12 KB).
inline constexpr std::size_t kFileOutMax = std::size_t{32} * 1024;
// Longest path handled here, temporary name included.
inline constexpr std::size_t kFilePathMax = 256;

// Holds SIGTERM, SIGINT, SIGHUP and SIGQUIT while it lives, so a stop request arrives between
// two files rather than inside one.  Nests.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  sigset_t old_;
};

// The new content of one file, built in memory.
struct FileOut {
  std::array<char, kFileOutMax> buf;
  std::size_t len = 0;
  bool overflow = false;  // content did not fit: it is never put in place
};

void out_reset(FileOut& o);
void out_write(FileOut& o, const char* p, std::size_t n);
void out_puts(FileOut& o, const char* text);
void out_printf(FileOut& o, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A file being replaced: its content goes to a temporary file beside it, which is renamed over
// it only once complete.  The temporary file never outlives the object.
struct Replacement {
  int fd = -1;      // the temporary file, once made
  int old_fd = -1;  // the file now at the name, for the comparison
  bool open = false;
  bool anonymous = false;  // made without a name (linked in when complete)
  std::array<char, kFilePathMax> path{};
  std::array<char, kFilePathMax> temp{};
  sigset_t old_mask{};  // signals as they were before the temporary file was created
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();
};

// Starts replacing `path`; its content goes to a temporary file beside it (".<name>.tmp" in
// its directory).  false, with nothing created, when `path` is a directory or, for a name that
// does not exist yet, the temporary file cannot be made (missing directory, no permission).
bool replace_open(Replacement& r, const char* path);
// Writes `o` to the temporary file and renames it over the file.  With `keep_same`, a file
// that already holds exactly `o` is left untouched.  0 when the file holds `o` afterwards;
// -1 (the old file unchanged, the temporary file gone) when writing or renaming failed.
int replace_commit(Replacement& r, const FileOut& o, bool keep_same);
// Removes the temporary file, leaving the old file as it was.
void replace_abort(Replacement& r);

// replace_open and replace_commit in one.  0 written; -1 the file could not be created; -2
// writing it failed.  The old file is unchanged on failure.
int replace_file(const char* path, const FileOut& o, bool keep_same);

// A file that only grows by whole lines.
struct Appender {
  int fd = -1;
  off_t size = 0;   // length of the file after its last whole line
  FileOut pending;  // whole lines not yet written
  Appender() = default;
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender();
};

// Opens (creating) `path` for appending.  false when it cannot be opened.
bool append_open(Appender& a, const char* path);
// Writes `n` bytes at the end of the file, all of them or none: a write that fails part way
// is cut back to the old length.  With `own_line`, a file whose last byte is not a line feed
// gets one first.  false when the text did not reach the file.
bool append_whole(Appender& a, const char* text, std::size_t n, bool own_line = false);
// Keeps a whole line (or several) for the next append_flush; flushes first when full.
void append_printf(Appender& a, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes the kept lines whole.  false when they did not reach the file.
bool append_flush(Appender& a);
// Flushes and closes.  false when the last lines did not reach the file.
bool append_close(Appender& a);

// Appends one whole text to `path` (created when missing).  0 written; -1 the file could not
// be opened; -2 the text did not reach it (the file is as it was).
int append_file(const char* path, const char* text, std::size_t n, bool own_line = false);
