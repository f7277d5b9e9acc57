// A program under test as a child process: its stdin and stdout on a pseudo-terminal (so keys can
// be typed and console modes work), stderr on the same terminal or captured apart.  The child (with
// everything in its process group) is always killed and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// Where the child's standard input comes from.
enum class Input { Terminal, DevNull, Closed, Pipe };

struct ProcessOptions {
  std::string cwd;               // working directory of the child; empty: the caller's
  std::vector<std::string> env;  // extra "NAME=value" entries on top of the caller's environment
  bool capture_stderr = false;   // stderr to its own pipe (see err()) instead of the terminal
  bool echo = false;  // terminal echo of typed keys; off keeps output() to the program's own
  Input input = Input::Terminal;  // Pipe: written with feed(), ended with end_input()
};

class Process {
 public:
  // Starts argv[0] (a path, or a name looked up on PATH) with the rest as its arguments.
  // Throws std::runtime_error when the terminal or the fork fails; a failing exec shows as exit
  // status 127.
  explicit Process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Reads output until `text` appears after the search mark; true when it does within
  // `timeout_ms`, and the mark then moves past it, so repeated calls find later occurrences.
  // False at once when the child has ended and the text is not in what it wrote.
  bool wait_for(std::string_view text, int timeout_ms);
  // Like wait_for on the captured stderr (capture_stderr); has its own search mark.
  bool wait_for_err(std::string_view text, int timeout_ms);
  // Collects whatever output arrives within `ms` (0: only what is already waiting).
  void pump(int ms = 0);

  // Writes keys to the child's terminal as typed.
  void send(std::string_view keys);
  // Writes to the child's standard input pipe (Input::Pipe); end_input closes it.
  void feed(std::string_view bytes);
  void end_input();
  // The master side of the child's terminal (tcgetattr on it reads the child's settings).
  int terminal() const { return master_; }
  // Everything written to the terminal so far (stdout, and stderr unless captured).
  const std::string& output();
  // Everything written to stderr so far (capture_stderr only).
  const std::string& err();
  // The output after the search mark.
  std::string unread();

  // True while the child has not been reaped.
  bool running();
  // Waits for the child to end: its exit status, 128 + signal number when a signal ended it,
  // or -1 when it is still running after `timeout_ms`.
  int wait_exit(int timeout_ms);
  void signal(int sig);
  // `sig` to the child's whole process group: the child and what it started (it leads a session
  // of its own), e.g. a script and its background jobs.
  void signal_group(int sig);
  // SIGKILL to the child's process group and reap; the exit status as wait_exit gives it.
  int kill();

 private:
  bool wait_text(std::string_view text, int timeout_ms, bool from_err);
  bool collect(int timeout_ms);
  bool reap(bool block);

  pid_t pid_ = -1;
  int master_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  int status_ = -1;
  std::string out_;
  std::string err_;
  std::size_t mark_ = 0;
  std::size_t err_mark_ = 0;
};
