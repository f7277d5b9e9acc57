// Whole-file replacement and whole-line appends: no reader ever finds a file cut short, and a
// failed or interrupted write leaves the file as it was.
//
// What reaches the disk when (a power cut loses only what the system still holds in memory):
// - a replaced or new file: its data is synced before its name points at it and its directory
//   after, so after a cut the name holds the old file or the whole new one, never an empty one;
//   within a ReplaceBatch the files are placed together, one sync round for all of them;
// - Durability::Cache replacements (a page rewritten every few seconds) are left to the system;
// - appends: Durability::Now is on the disk before the call returns (directory entry included
//   for a file it created), Durability::Cache when the system gets to it (or the caller syncs).
#pragma once

#include <sys/types.h>

#include <array>
#include <csignal>
#include <cstddef>

// Largest whole file built in memory (a graph page of three columns is about 12 KB).
inline constexpr std::size_t kFileOutMax = std::size_t{32} * 1024;
// Longest path handled here, temporary name included.
inline constexpr std::size_t kFilePathMax = 256;

// Holds SIGTERM, SIGINT, SIGHUP and SIGQUIT in this thread while it lives, so a stop request
// arrives between two files rather than inside one.  Nests: only the outermost hold of a thread
// changes its mask, so one held for a thread's whole life makes every inner one free.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
};

enum class Durability { Cache, Now };

// Collects the durable replacements made while it lives (nests: the outermost one counts) and
// puts them in place when it ends, or earlier when too many wait: every file's data synced,
// then the names set, then each directory synced.  Without it each replacement is placed at
// once.  Until then the old files stay at their names; a file that cannot be placed is
// reported on standard error.
class ReplaceBatch {
 public:
  ReplaceBatch();
  ~ReplaceBatch();
  ReplaceBatch(const ReplaceBatch&) = delete;
  ReplaceBatch& operator=(const ReplaceBatch&) = delete;
};

// Places every waiting replacement now, then appends the lines held for after them.  The number
// that could not be placed.
int replace_flush();

// Appends `n` bytes of whole lines to `path` once the replacements waiting in this thread's
// batch are in place (at once outside a batch): a log that tells of the files then never names
// one that is not there yet.  Held lines of another file, or more than fit, place the batch
// first.  0, else as append_file.
int append_after_batch(const char* path, const char* text, std::size_t n);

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

// A file being replaced: its content goes to a file without a name in the same directory, which
// is linked in under the name once complete.  A name that is a symbolic link keeps the link; its
// target is replaced when that is a regular file or a free name in an existing directory, and
// anything else is refused with an "ERROR:" line (once for each name) and left untouched.  Where
// files without a name cannot be made, a temporary name is used (".replace.tmp" in the
// directory, removed by the next replacement there or by replace_clear_leftover).
struct Replacement {
  int fd = -1;      // the temporary file, once made
  int old_fd = -1;  // the file now at the name, for the comparison
  bool open = false;
  bool anonymous = false;  // made without a name (linked in when complete)
  bool fresh = false;      // no file at the name yet
  Durability sync = Durability::Now;
  std::array<char, kFilePathMax> path{};  // the name replaced, links followed
  std::array<char, kFilePathMax> temp{};
  off_t old_size = -1;  // length of the file now at the name, when it is a regular file
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();
};

// Starts replacing `path` (`sync` Now or Cache).  false, with nothing created, when `path` is
// a directory or, for a name that does not exist yet, the new file cannot be made (missing
// directory, no permission).
bool replace_open(Replacement& r, const char* path, Durability sync = Durability::Now);
// Writes `o` to the new file and puts it in place (within a ReplaceBatch, when the batch ends).
// With `keep_same`, a file that already holds exactly `o` is left untouched.  0 when the file
// holds `o` afterwards (or will, once its batch is placed); -1 (the old file unchanged, nothing
// left behind) when writing or placing failed.
int replace_commit(Replacement& r, const FileOut& o, bool keep_same);
// Removes the temporary file, leaving the old file as it was.
void replace_abort(Replacement& r);

// Removes the temporary name that a replacement stopped while using it left in `dir` (its
// rename never happened, so the old file stands), saying so on standard error.  Whether one was
// there.
bool replace_clear_leftover(const char* dir);

// replace_open and replace_commit in one.  0 written; -1 the file could not be created; -2
// writing it failed.  The old file is unchanged on failure.
int replace_file(const char* path, const FileOut& o, bool keep_same,
                 Durability sync = Durability::Now);

// A file that only grows by whole lines.
struct Appender {
  int fd = -1;
  off_t size = 0;        // length of the file after its last whole line
  bool created = false;  // made by append_open: its directory entry is new
  Durability sync = Durability::Cache;
  std::array<char, kFilePathMax> dir{};  // its directory, synced once after creating it
  Appender() = default;
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender();
};

// Opens (creating) `path` for appending.  false when it cannot be opened (errno says why).
bool append_open(Appender& a, const char* path, Durability sync = Durability::Cache);
// Writes `n` bytes at the end of the file, all of them or none: a write that fails part way
// is cut back to the old length.  With `own_line`, a file whose last byte is not a line feed
// gets one first.  false when the text did not reach the file (errno says why).
bool append_whole(Appender& a, const char* text, std::size_t n, bool own_line = false);
// Appends one whole line at once (cut to 1023 characters, still a whole line), so a full disk
// loses only the lines that did not fit.  false when it did not reach the file.
bool append_printf(Appender& a, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Closes (harmless when closed).
void append_close(Appender& a);

// Appends one whole text to `path` (created when missing).  0 written; -1 the file could not
// be opened; -2 the text did not reach it (the file is as it was); errno says why.
int append_file(const char* path, const char* text, std::size_t n, bool own_line = false,
                Durability sync = Durability::Cache);
