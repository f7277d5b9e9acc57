// A program under test as a child process: its stdin and stdout on a pseudo-terminal (so keys can
// be typed and console modes work), stderr on the same terminal or captured apart.  The child (with
// everything in its process group) is always killed and reaped when the object goes.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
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
  // Collects output until `done()` holds, looking again whenever output arrives or `also_fd`
  // (e.g. a DirWatch's descriptor, which the caller drains) becomes readable; true when it held
  // within `timeout_ms`.
  bool wait_until(const std::function<bool()>& done, int timeout_ms, int also_fd = -1);
  // Waits at most `timeout_ms` for output or for `also_fd`, and takes the output; true when any
  // came.
  bool collect(int timeout_ms, int also_fd = -1);
  // The terminal's master, to poll beside other descriptors (then collect(0) takes the output).
  int terminal_fd() const { return master_; }

  // Writes to the child's standard input pipe (Input::Pipe); end_input closes it.
  void feed(std::string_view bytes);
  void end_input();
  // Writes keys to the child's terminal as typed.
  void send(std::string_view keys);
  // Everything written to the terminal so far (stdout, and stderr unless captured).
  const std::string& output();
  // Everything written to stderr so far (capture_stderr only).
  const std::string& err();
  // The output after the search mark.
  std::string unread();

  // True while the child has not been reaped.
  bool running();
  // Waits for the child to end: its exit status, 128 + signal number when a signal ended it,
  // or -1 when it is still running after `timeout_ms`.  `usage` gets the child's resource use.
  int wait_exit(int timeout_ms, rusage* usage = nullptr);
  void signal(int sig);
  // `sig` to the child's whole process group: the child and what it started (it leads a session
  // of its own), e.g. a script and its background jobs.
  void signal_group(int sig);
  // SIGKILL to the child's process group and reap; the exit status as wait_exit gives it.
  int kill(rusage* usage = nullptr);

 private:
  bool wait_text(std::string_view text, int timeout_ms, bool from_err);
  bool reap(bool block, rusage* usage = nullptr);

  pid_t pid_ = -1;
  int master_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  int exit_fd_ = -1;  // pidfd: readable once the child has ended
  int status_ = -1;
  std::string out_;
  std::string err_;
  std::size_t mark_ = 0;
  std::size_t err_mark_ = 0;
};

// The command line that runs `argv`: with VANTOR_EMULATOR set (blank-separated, e.g.
// "qemu-arm -L /"), a program built for this test's own machine is run through the emulator,
// since the build machine cannot run it; scripts and the build machine's programs run as they
// are.  Built before a fork: it reads files and allocates.
std::vector<std::string> emulated(const std::vector<std::string>& argv);

// The caller's ASAN_OPTIONS with `option` added ("ASAN_OPTIONS=…", for ProcessOptions::env): a
// sanitizer build refuses a library preloaded before its own runtime (verify_asan_link_order=0)
// and cannot check for leaks under a tracer (detect_leaks=0).
std::string asan_options_with(const std::string& option);

// Waits for a child that the caller forked itself to end (woken by its end, not a timer): its
// exit status, 128 + signal number when a signal ended it, or -1 while it still runs after
// `timeout_ms`.
int wait_child(pid_t pid, int timeout_ms);
// Waits for any process (not only a child) to end, woken by its end: true when it had ended
// within `timeout_ms` (a zombie counts as ended).
bool wait_gone(pid_t pid, int timeout_ms);
