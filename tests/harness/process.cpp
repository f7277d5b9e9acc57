#include "harness/process.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "harness/deadline.h"

extern char** environ;

namespace {

// A descriptor that turns readable when `pid` ends; -1 where the kernel has none.
int open_pidfd(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

#if defined(__arm__)
constexpr uint16_t kOwnMachine = EM_ARM;
#elif defined(__aarch64__)
constexpr uint16_t kOwnMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr uint16_t kOwnMachine = EM_X86_64;
#elif defined(__i386__)
constexpr uint16_t kOwnMachine = EM_386;
#else
constexpr uint16_t kOwnMachine = EM_NONE;
#endif

// The file that exec would run for `name`: itself when it holds a '/', else the first
// executable of that name on PATH.
std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const char* dir = path ? path : "/usr/bin:/bin";
  for (;;) {
    const char* end = std::strchr(dir, ':');
    const int len = static_cast<int>(end ? end - dir : std::strlen(dir));
    char file[4096];
    std::snprintf(file, sizeof file, "%.*s/%s", len ? len : 1, len ? dir : ".", name.c_str());
    if (::access(file, X_OK) == 0) return file;
    if (!end) return name;
    dir = end + 1;
  }
}

// True when `path` is an ELF program for the machine this code was built for.
bool built_for_us(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[EI_NIDENT + 4] = {};
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, ELFMAG, SELFMAG) != 0)
    return false;
  uint16_t machine = 0;  // e_machine follows e_type; both in the file's (here: our) byte order
  std::memcpy(&machine, head + EI_NIDENT + 2, sizeof machine);
  return machine == kOwnMachine;
}

int exit_status(int st) {
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Appends what `fd` has; false (and the descriptor closed) at end of file.  A pty master reads
// EIO once the child and everything it started have closed the slave: that is its end of file.
bool drain_fd(int& fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    ::close(fd);
    fd = -1;
    return false;
  }
}

}  // namespace

std::string asan_options_with(const std::string& option) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return "ASAN_OPTIONS=" +
         std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + option;
}

std::vector<std::string> emulated(const std::vector<std::string>& argv) {
  const char* emulator = std::getenv("VANTOR_EMULATOR");
  if (!emulator || !*emulator || argv.empty()) return argv;
  // The emulator takes a path; it looks up no name.
  const std::string program = program_path(argv[0]);
  if (!built_for_us(program)) return argv;
  std::vector<std::string> out;
  std::string word;
  for (const char* c = emulator;; ++c) {
    if (*c == ' ' || *c == '\0') {
      if (!word.empty()) out.push_back(word);
      word.clear();
      if (*c == '\0') break;
    } else {
      word += *c;
    }
  }
  out.push_back(program);
  out.insert(out.end(), argv.begin() + 1, argv.end());
  return out;
}

Process::Process(const std::vector<std::string>& given, const ProcessOptions& options) {
  if (given.empty()) throw std::runtime_error("Process: no program");
  const std::vector<std::string> argv = emulated(given);
  // Everything the child needs is built before the fork: after it only exec-safe calls run.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  // An extra entry takes the place of the caller's of the same name.
  const auto overridden = [&](const char* e) {
    const std::string_view entry(e);
    for (const std::string& x : options.env) {
      const std::size_t eq = x.find('=');
      if (eq != std::string::npos &&
          entry.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1))
        return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!overridden(*e)) envp.push_back(*e);
  for (const std::string& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int err_pipe[2] = {-1, -1};
  if (options.capture_stderr && pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("Process: pipe");

  int in_pipe[2] = {-1, -1};
  if (options.input == Input::Pipe && pipe2(in_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("Process: pipe");

  termios t{};
  cfmakeraw(&t);
  // A console as a user has it (line editing, signals, input mapping), minus the echo that would
  // mix typed keys into the output, and without the output mapping of "\n" to "\r\n".
  t.c_iflag = ICRNL;
  t.c_oflag = 0;
  t.c_lflag = ICANON | ISIG | IEXTEN | (options.echo ? (ECHO | ECHOE | ECHOK) : 0);
  t.c_cflag = CS8 | CREAD | CLOCAL;
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  t.c_cc[VINTR] = 3;
  t.c_cc[VQUIT] = 28;
  t.c_cc[VERASE] = 127;
  t.c_cc[VKILL] = 21;
  t.c_cc[VEOF] = 4;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  winsize ws{24, 80, 0, 0};

  pid_ = forkpty(&master_, nullptr, &t, &ws);
  if (pid_ < 0) {
    if (err_pipe[0] >= 0) ::close(err_pipe[0]), ::close(err_pipe[1]);
    if (in_pipe[0] >= 0) ::close(in_pipe[0]), ::close(in_pipe[1]);
    throw std::runtime_error("Process: forkpty");
  }
  if (pid_ == 0) {
    if (err_pipe[1] >= 0) dup2(err_pipe[1], 2);
    if (options.input == Input::Pipe) dup2(in_pipe[0], 0);
    if (options.input == Input::DevNull) {
      const int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, 0);
    }
    if (options.input == Input::Closed) ::close(0);
    // Descriptors of the test (other ptys, pipes) must not keep their peers open.
    close_range(3, ~0U, 0);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  err_fd_ = err_pipe[0];
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  in_fd_ = in_pipe[1];
  exit_fd_ = open_pidfd(pid_);
  if (exit_fd_ >= 0) fcntl(exit_fd_, F_SETFD, FD_CLOEXEC);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  if (err_fd_ >= 0) fcntl(err_fd_, F_SETFL, fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
}

Process::~Process() {
  kill();
  if (master_ >= 0) ::close(master_);
  if (err_fd_ >= 0) ::close(err_fd_);
  end_input();
}

void Process::feed(std::string_view bytes) {
  // A child that has ended must fail the test's checks, not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t done = 0;
  while (in_fd_ >= 0 && done < bytes.size()) {
    ssize_t n = ::write(in_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void Process::end_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
  if (exit_fd_ >= 0) ::close(exit_fd_);
}

bool Process::collect(int timeout_ms, int also_fd) {
  pollfd p[3];
  int n = 0;
  if (master_ >= 0) p[n++] = {master_, POLLIN, 0};
  if (err_fd_ >= 0) p[n++] = {err_fd_, POLLIN, 0};
  if (also_fd >= 0) p[n++] = {also_fd, POLLIN, 0};
  if (n == 0) {
    // Nothing left to wake on: whatever the caller waits for is looked at again now and then.
    poll(nullptr, 0, std::min(timeout_ms, 50));
    return false;
  }
  if (poll(p, static_cast<nfds_t>(n), timeout_ms) <= 0) return false;
  std::size_t before = out_.size() + err_.size();
  for (int i = 0; i < n; ++i) {
    if (!p[i].revents) continue;
    if (p[i].fd == master_)
      drain_fd(master_, out_);
    else if (p[i].fd == err_fd_)
      drain_fd(err_fd_, err_);
  }
  return out_.size() + err_.size() != before;
}

void Process::pump(int ms) {
  const Deadline deadline(ms);
  do {
    collect(deadline.left_ms());
  } while (!deadline.passed() && (master_ >= 0 || err_fd_ >= 0));
}

bool Process::wait_until(const std::function<bool()>& done, int timeout_ms, int also_fd) {
  const Deadline deadline(timeout_ms);
  for (;;) {
    if (done()) return true;
    if (deadline.passed()) return false;
    collect(deadline.left_ms(), also_fd);
  }
}

bool Process::wait_text(std::string_view text, int timeout_ms, bool from_err) {
  std::string& buf = from_err ? err_ : out_;
  std::size_t& mark = from_err ? err_mark_ : mark_;
  const Deadline deadline(timeout_ms);
  for (;;) {
    std::size_t at = buf.find(text, mark);
    if (at != std::string::npos) {
      mark = at + text.size();
      return true;
    }
    if (deadline.passed()) return false;
    int fd = from_err ? err_fd_ : master_;
    if (fd < 0) return false;  // the stream has ended and the text is not in it
    collect(deadline.left_ms());
  }
}

bool Process::wait_for(std::string_view text, int timeout_ms) {
  return wait_text(text, timeout_ms, false);
}

bool Process::wait_for_err(std::string_view text, int timeout_ms) {
  return wait_text(text, timeout_ms, true);
}

void Process::send(std::string_view keys) {
  std::size_t done = 0;
  const Deadline deadline(2000);
  while (done < keys.size() && master_ >= 0 && !deadline.passed()) {
    ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return;
    } else {
      // The child does not read; take its output meanwhile so it cannot block on a full line.
      collect(10);
    }
  }
}

const std::string& Process::output() {
  collect(0);
  return out_;
}

const std::string& Process::err() {
  collect(0);
  return err_;
}

std::string Process::unread() {
  collect(0);
  return out_.substr(mark_);
}

bool Process::reap(bool block, rusage* usage) {
  if (pid_ <= 0) return true;
  int st = 0;
  rusage ru{};
  pid_t r;
  do {
    r = wait4(pid_, &st, block ? 0 : WNOHANG, &ru);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r == pid_) {
    status_ = exit_status(st);
    if (usage) *usage = ru;
  }
  pid_ = -1;
  return true;
}

bool Process::running() {
  return !reap(false);
}

int Process::wait_exit(int timeout_ms, rusage* usage) {
  const Deadline deadline(timeout_ms);
  for (;;) {
    if (reap(false, usage)) {
      collect(0);
      return status_;
    }
    if (deadline.passed()) return -1;
    // Without a pidfd the end shows only on a look now and then.
    collect(exit_fd_ >= 0 ? deadline.left_ms() : deadline.slice_ms(20), exit_fd_);
  }
}

void Process::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

void Process::signal_group(int sig) {
  if (pid_ > 0) ::kill(-pid_, sig);
}

int Process::kill(rusage* usage) {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(true, usage);
  }
  return status_;
}

int wait_child(pid_t pid, int timeout_ms) {
  const Deadline deadline(timeout_ms);
  const int fd = open_pidfd(pid);
  int status = -1;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      status = exit_status(st);
      break;
    }
    if ((r < 0 && errno != EINTR) || deadline.passed()) break;
    pollfd p{fd, POLLIN, 0};
    poll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0,
         fd >= 0 ? deadline.left_ms() : deadline.slice_ms(20));
  }
  if (fd >= 0) ::close(fd);
  return status;
}

bool wait_gone(pid_t pid, int timeout_ms) {
  const int fd = open_pidfd(pid);
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool gone = poll(&p, 1, timeout_ms) > 0;
  ::close(fd);
  return gone;
}
