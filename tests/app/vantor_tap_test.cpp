// The program as a child process: command line, notice and consent, and a start-up against a
// scripted module on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "harness/deadline.h"
#include "harness/process.h"
#include "harness/pty.h"
#include "harness/records.h"
#include "harness/rig.h"
#include "support/module_fixture.h"

namespace {

const std::string kProgram = kProgramPath;
// Has no line feed at its end; the program adds one, which is why the tests wait for kNotice +
// "\n".
const std::string kNotice = "Use at your own risk.\nPress Y to agree.";

// Options for a run in the given directory, with stderr kept apart from stdout so that each can be
// checked alone.
ProcessOptions in(const TempCwd& dir) {
  ProcessOptions o;
  o.cwd = dir.path();
  o.capture_stderr = true;
  return o;
}

// Wake-ups the process asked for (sleeps and waits that ended), from the kernel's count.
long wakeups(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  // The nonvoluntary count has a name that contains this one, but it stands on a later line, so
  // the first match is the right one.
  const std::size_t at = status.find("voluntary_ctxt_switches:");
  // The label has 24 characters; stol then skips the blank space before the number. Without the
  // line the result is -1.
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 24));
}

// The process state letter of /proc/<pid>/stat ('T' stopped, 'S' sleeping, ...).
char procState(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold blanks or a closing one, so the
  // search runs from the end. The state letter comes after the last parenthesis and one blank.
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

// Compares the input, output and local flags and the control characters; c_cflag and the line
// speeds are left out.
bool sameTerminal(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

class ProgramTest : public ::testing::Test {
 protected:
  TempCwd dir;
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so a program that is not built
    // gives one clear message instead of many timeouts.
    ASSERT_TRUE(std::filesystem::exists(kProgram)) << kProgram << " is not built";
  }
  // Without this call the program finds no notice and ends before it touches a port.
  void notice(const char* where = "data") {
    std::filesystem::create_directories(dir.path() + "/" + where);
    write_file(dir.path() + "/" + where + "/vantor_readme.txt", kNotice);
  }
};

// The version that CMakeLists.txt declares in project(... VERSION x.y.z ...).
std::string declaredVersion() {
  const std::string cmake = read_file(VANTOR_SOURCE_DIR "/CMakeLists.txt");
  std::smatch m;
  // The class [^)]* keeps the match inside the parentheses of project(), so a VERSION further down
  // in the file cannot be taken.
  if (!std::regex_search(cmake, m, std::regex(R"(project\(vantor_tap[^)]*VERSION ([0-9.]+))")))
    return "(none declared)";
  return m[1];
}

// Each command line as the program answers it, with no notice in its directory: one accepted
// goes as far as the missing notice ("no help files", status 0) and touches no port.
struct Answer {
  // Also becomes the last part of the test's name, so it may hold only letters and digits and must
  // differ from row to row.
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;  // the start of standard output
  std::string err;  // the start of standard error
  bool usage;       // standard error holds the usage too
};

void PrintTo(const Answer& a, std::ostream* os) {
  *os << a.name;
}

class CommandLines : public ProgramTest, public ::testing::WithParamInterface<Answer> {};

TEST_P(CommandLines, AreAnsweredAsDocumented) {
  const Answer& a = GetParam();
  std::vector<std::string> argv = {kProgram};
  argv.insert(argv.end(), a.args.begin(), a.args.end());
  ProcessOptions o = in(dir);
  // Set for every command line, not only for those that name a broker.
  o.env = {"VANTOR_MQTT_PASSWORD=secret"};
  Process p(argv, o);
  EXPECT_EQ(p.wait_exit(5000), a.status) << p.output() << p.err();
  // Compares only as many characters as the expected text has, so longer output passes.
  EXPECT_EQ(p.output().substr(0, a.out.size()), a.out) << p.output();
  EXPECT_EQ(p.err().substr(0, a.err.size()), a.err) << p.err();
  // Works both ways: the usage must appear where it is expected and must be absent everywhere
  // else.
  EXPECT_EQ(p.err().find("Usage: vantor_tap") != std::string::npos, a.usage) << p.err();
}

const std::string kVersionLine = "vantor_tap " + declaredVersion() + "\n";
const std::string kNoNotice = "no help files\n";

INSTANTIATE_TEST_SUITE_P(
    Program, CommandLines,
    ::testing::Values(
        Answer{"Version", {"--version"}, 0, kVersionLine, "", false},
        Answer{"VersionAfterYes", {"-y", "--version"}, 0, kVersionLine, "", false},
        Answer{"Help", {"--help"}, 0, kVersionLine + "Usage: vantor_tap", "", false},
        Answer{"ShortHelp", {"-h"}, 0, kVersionLine + "Usage: vantor_tap", "", false},
        Answer{"YesAfterDevice", {"/dev/ttyUSB0", "--yes"}, 255, "", "EXIT:--yes comes", true},
        Answer{"MqttAfterPort", {"3", "--mqtt", "mqtt://localhost"}, 255, "", "EXIT:--mqtt", true},
        Answer{"HelpAfterPort", {"3", "-h"}, 255, "", "EXIT:-h comes", true},
        Answer{"Unknown", {"--yse", "/dev/ttyUSB0"}, 255, "", "EXIT:--yse is no option", true},
        Answer{"UnknownShort", {"-q"}, 255, "", "EXIT:-q is no option", true},
        // The forms the README shows.
        Answer{"Device", {"/dev/ttyUSB0"}, 0, kNoNotice, "", false},
        Answer{"Port", {"3"}, 0, kNoNotice, "", false},
        Answer{"NegativePort", {"-1"}, 0, kNoNotice, "", false},
        Answer{"YesDevice", {"-y", "/dev/ttyUSB0"}, 0, kNoNotice, "", false},
        Answer{"Mqtt", {"--mqtt", "mqtt://localhost", "/dev/ttyUSB0"}, 0, kNoNotice, "", false},
        Answer{"MqttAll",
               {"--yes", "--mqtt", "mqtts://meter@broker.lan", "--mqtt-commands", "--mqtt-prefix",
                "vantor_tap/kitchen", "--mqtt-discovery-prefix", "ha", "--no-mqtt-discovery",
                "/dev/ttyUSB0"},
               0,
               kNoNotice,
               "",
               false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ProgramTest, NoNoticeFileEndsAtOnceAndSaysHowToLayOneOut) {
  Process p({kProgram}, in(dir));
  EXPECT_EQ(p.wait_exit(5000), 0);
  EXPECT_EQ(p.output(), "no help files\n");
  EXPECT_NE(p.err().find("vantor_tap-setup DIR"), std::string::npos) << p.err();
  // One line feed, so the advice is a single line.
  EXPECT_EQ(std::count(p.err().begin(), p.err().end(), '\n'), 1) << p.err();
}

TEST_F(ProgramTest, RefusedConsentEndsAfterTheNotice) {
  struct Case {
    const char* where;
    const char* key;
  } cases[] = {{"data", "n"}, {"examples/data", "\n"}};
  for (const Case& c : cases) {
    // A directory for each case, so the notice lies in just one of the two places and the program
    // has to find it there.
    TempCwd own;
    ProcessOptions o;
    o.cwd = own.path();
    std::filesystem::create_directories(own.path() + "/" + c.where);
    write_file(own.path() + "/" + c.where + "/vantor_readme.txt", kNotice);
    Process p({kProgram, "3"}, o);
    ASSERT_TRUE(p.wait_for("Press Y to agree.\n", 5000)) << c.where;
    p.send(c.key);
    EXPECT_EQ(p.wait_exit(5000), 0) << c.where;
    // The whole output is compared: after a refusal nothing more is printed, not even the line
    // that announces the port.
    EXPECT_EQ(p.output(), kNotice + "\n") << c.where;
  }
}

// With nobody there to answer, the end of input must count as a no. The program may neither wait
// for a key nor go on, and one line on stderr names the option that consents in advance.
TEST_F(ProgramTest, ConsentAtEndOfInputIsARefusalThatSaysHowToAccept) {
  notice();
  for (Input input : {Input::DevNull, Input::Closed}) {
    ProcessOptions o = in(dir);
    o.input = input;
    Process p({kProgram, "3"}, o);
    EXPECT_EQ(p.wait_exit(5000), 0);
    EXPECT_EQ(p.output(), kNotice + "\n");
    EXPECT_NE(p.err().find("--yes"), std::string::npos) << p.err();
    EXPECT_EQ(std::count(p.err().begin(), p.err().end(), '\n'), 1) << p.err();
  }
}

TEST_F(ProgramTest, OverlongDevicePathIsRefused) {
  // The path is five characters longer than XBEE_PATH_MAX, as "/dev/" comes on top of it.
  Process p({kProgram, "/dev/" + std::string(XBEE_PATH_MAX, 'x')}, in(dir));
  EXPECT_EQ(p.wait_exit(5000), 255);
  // With position 0, rfind tests whether the text begins with "EXIT:".
  EXPECT_EQ(p.err().rfind("EXIT:", 0), 0u) << p.err();
  // No notice is laid out here, yet "no help files" does not appear: the path is checked before
  // the notice is looked for.
  EXPECT_EQ(p.output(), "");
}

TEST_F(ProgramTest, StartsOnTheGivenDeviceAndQuits) {
  notice();
  PtyPair pty;
  // Answers on the other end of the pseudo-terminal whose slave side the program opens as its
  // serial device. It has to be there before the program sends its first command.
  FakeModule module(pty, scripted());
  Process p({kProgram, pty.slave_name}, in(dir));
  ASSERT_TRUE(p.wait_for("Press Y to agree.\n", 5000));
  p.send("y");
  ASSERT_TRUE(p.wait_for("Initialize XBee Port " + pty.slave_name + "\n", 5000)) << p.output();
  // Start-up exchanges a whole series of commands with the module, hence the longer time limit.
  ASSERT_TRUE(p.wait_for("Network Join Enabled\n", 30000)) << p.output() << p.err();
  ASSERT_TRUE(p.wait_for("Started XBee 00\n", 10000)) << p.output() << p.err();
  ASSERT_TRUE(p.wait_for("Get PowSum for 0 Taps\n", 10000)) << p.output();
  p.send("Q");
  ASSERT_TRUE(p.wait_for(" -> Accepted\n", 5000)) << p.output();
  ASSERT_TRUE(p.wait_for("Bye!\n", 5000));
  EXPECT_EQ(p.wait_exit(5000), 0);
  // There is no tap list in the directory; that is reported but does not stop the start.
  EXPECT_NE(p.err().find("ERROR:Failed Fopen tap_list.txt\n"), std::string::npos) << p.err();
  std::vector<std::string> sent;
  for (const Bytes& f : module.received()) sent.push_back(frame_command(f));
  // Asks only that each command was sent at some time; order and repeats are left open.
  for (const char* cmd : {"AO", "ZS", "WR", "NJ", "AI"}) {
    EXPECT_NE(std::find(sent.begin(), sent.end(), cmd), sent.end()) << cmd;
  }
}

// A started program after its first pass: "Started XBee 00", then the minute tick of that pass
// (which leaves open the joining that the missing tap list opened).
void upAndRunning(Process& p) {
  // A failed ASSERT leaves only this helper, and the calling test continues to its own checks.
  ASSERT_TRUE(p.wait_for("Started XBee 00\n", 30000)) << p.output() << p.err();
  ASSERT_TRUE(p.wait_for("Get PowSum for 0 Taps\n", 10000)) << p.output();
}

// An idle program sleeps until the next second: a handful of wake-ups, hardly any processor time.
void expectIdle(Process& p) {
  // Both counts grow over the life of the process, so only the difference over the two seconds
  // says anything.
  const long w0 = wakeups(p.pid());
  const long long c0 = cpu_ticks(p.pid());
  // Goes on reading the output meanwhile, so a full terminal buffer cannot block the program and
  // make it look idle.
  p.pump(2000);
  // Waking each second gives about 2 in this time; 20 leaves room for the odd extra wait but not
  // for short polling.
  EXPECT_LT(wakeups(p.pid()) - w0, 20) << "woke more than for each second";
  // At the usual 100 ticks a second, 20 ticks are a tenth of the two seconds; a busy loop would
  // use far more.
  EXPECT_LT(cpu_ticks(p.pid()) - c0, 20) << "spins";
}

struct NoTerminal {
  const char* yes;
  Input input;
};

void PrintTo(const NoTerminal& c, std::ostream* os) {
  *os << c.yes;
}

class WithoutTerminal : public ProgramTest, public ::testing::WithParamInterface<NoTerminal> {};

// Consent comes from the command line, so an input that is at its end or closed must be neither an
// answer nor a key, and must not keep the loop awake. Only the signal ends the run, with status 0.
TEST_P(WithoutTerminal, YesConsentsAndNoKeysComeUntilSIGTERMStopsIt) {
  notice();
  PtyPair pty;
  FakeModule module(pty, scripted());
  ProcessOptions o = in(dir);
  o.input = GetParam().input;
  Process p({kProgram, GetParam().yes, pty.slave_name}, o);
  ASSERT_TRUE(p.wait_for(kNotice + "\n", 5000)) << p.output();
  upAndRunning(p);
  expectIdle(p);
  p.signal(SIGTERM);
  ASSERT_TRUE(p.wait_for(" Bye!\n", 5000)) << p.output();
  EXPECT_EQ(p.wait_exit(5000), 0);
  // An accepted key prints this text, so its absence shows that nothing was read as a command.
  EXPECT_EQ(p.output().find(" -> Accepted"), std::string::npos) << p.output();
  EXPECT_EQ(p.output().find("Help Command"), std::string::npos) << p.output();
}

INSTANTIATE_TEST_SUITE_P(Inputs, WithoutTerminal,
                         ::testing::Values(NoTerminal{"-y", Input::DevNull},
                                           NoTerminal{"--yes", Input::Closed}),
                         [](const auto& test) {
                           // Named after the input, since test names may not contain the dashes of
                           // "-y" and "--yes".
                           return std::string(test.param.input == Input::DevNull ? "DevNull"
                                                                                 : "Closed");
                         });

TEST_F(ProgramTest, YFromAPipeTakesItsLineEndAlongAndTheEndOfInputIsNoKey) {
  notice();
  PtyPair pty;
  FakeModule module(pty, scripted());
  ProcessOptions o = in(dir);
  o.input = Input::Pipe;
  Process p({kProgram, pty.slave_name}, o);
  ASSERT_TRUE(p.wait_for(kNotice + "\n", 5000)) << p.output();
  // The line end belongs to the answer. If CR or LF were left over, they would reach the main loop
  // as keys.
  p.feed("y\r\n");
  upAndRunning(p);
  p.feed("f");
  ASSERT_TRUE(p.wait_for(" Reset Flags for 0 Taps\n", 5000)) << p.output();
  // A pipe at its end stays readable for good. If the program went on waiting for it, each wait
  // would return at once, which the idle check below would show.
  p.end_input();
  expectIdle(p);
  // Just the one for "f": neither the line end after "y" nor the end of input was accepted as a
  // key.
  EXPECT_EQ(count_text(p.output(), " -> Accepted"), 1) << p.output();
  EXPECT_EQ(p.output().find("Help Command"), std::string::npos) << p.output();
  p.signal(SIGINT);
  ASSERT_TRUE(p.wait_for(" Bye!\n", 5000)) << p.output();
  EXPECT_EQ(p.wait_exit(5000), 0);
}

// The ways out of a program on its terminal, each of which must leave the terminal as it was.
struct WayOut {
  const char* name;
  // Null when the program is ended in another way; sig is 0 in the same sense.
  const char* keys;  // typed, or
  int sig;           // sent
  int status;
  bool silentModule;  // start-up fails: the fatal exit
};

void PrintTo(const WayOut& w, std::ostream* os) {
  *os << w.name;
}

class OnATerminal : public ProgramTest, public ::testing::WithParamInterface<WayOut> {};

// The settings are read at three points: at the question, after the program has been running idle,
// and once it has gone. The first two must be equal, so that it does not switch them back and
// forth for each key, and the last must have line input, echo and signal keys on again.
TEST_P(OnATerminal, SettingsChangeOnceAndComeBackOnTheWayOut) {
  const WayOut& w = GetParam();
  notice();
  PtyPair pty;
  // The silent module never replies, so start-up fails and the program leaves by its fatal exit
  // instead of the main loop.
  FakeModule module(pty,
                    w.silentModule ? scripted([](const Bytes&) { return silence(); }) : scripted());
  ProcessOptions o = in(dir);
  // Starts the terminal with echo on; otherwise there would be no echo setting to see restored.
  o.echo = true;
  Process p({kProgram, pty.slave_name}, o);
  // Held open, the terminal keeps its settings for reading after the program has gone.
  const int tty = open(ptsname(p.terminal_fd()), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  ASSERT_TRUE(p.wait_for(kNotice + "\n", 5000)) << p.output();
  termios running{};
  ASSERT_EQ(tcgetattr(tty, &running), 0);
  // Seen as soon as the notice is out, so the change has been made before the question is
  // answered.
  EXPECT_EQ(running.c_lflag & (ICANON | ECHO), 0u) << "keys would be echoed or wait for Enter";
  p.send("y");
  if (w.silentModule) {
    // Allows much more time, because the program gives up only after its commands have gone
    // unanswered.
    EXPECT_EQ(p.wait_exit(60000), w.status) << p.output() << p.err();
  } else {
    upAndRunning(p);
    expectIdle(p);
    termios still{};
    ASSERT_EQ(tcgetattr(tty, &still), 0);
    EXPECT_TRUE(sameTerminal(running, still)) << "settings changed while running";
    // Ctrl-C goes in as a typed character here, whereas the SIGINT row sends the signal to the
    // process directly.
    if (w.keys != nullptr) p.send(w.keys);
    if (w.sig != 0) p.signal(w.sig);
    ASSERT_TRUE(p.wait_for(" Bye!\n", 5000)) << p.output();
    EXPECT_EQ(p.wait_exit(5000), w.status);
  }
  termios after{};
  ASSERT_EQ(tcgetattr(tty, &after), 0);
  close(tty);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), tcflag_t{ICANON | ECHO | ISIG}) << w.name;
  // A reader that expects to wait for at least one character would be left with a different VMIN
  // if only the flags were restored.
  EXPECT_EQ(after.c_cc[VMIN], 1) << w.name;
}

INSTANTIATE_TEST_SUITE_P(WaysOut, OnATerminal,
                         ::testing::Values(WayOut{"Q", "Q", 0, 0, false},
                                           WayOut{"CtrlC", "\x03", 0, 0, false},
                                           WayOut{"SIGTERM", nullptr, SIGTERM, 0, false},
                                           WayOut{"SIGINT", nullptr, SIGINT, 0, false},
                                           WayOut{"SIGHUP", nullptr, SIGHUP, 0, false},
                                           WayOut{"Fatal", nullptr, 0, 255, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// The program started as a background job: its terminal's foreground belongs to another process
// group (the shell's place, here a session leader that only waits), and TOSTOP is set, so
// touching the settings, reading a key or even writing would stop a careless program.
class BackgroundJob {
 public:
  // Builds three levels: this process, a session leader that owns the terminal, and the job in a
  // process group of its own. When the constructor returns with a valid job number, the job is
  // already in the background.
  BackgroundJob(const std::vector<std::string>& argv, const std::string& cwd) {
    int slave = -1;
    termios t{};
    // Begins with everything off, output processing too, so a line feed from the job arrives as a
    // bare "\n" and the texts waited for match.
    cfmakeraw(&t);
    t.c_iflag = ICRNL;
    t.c_lflag = ICANON | ISIG | IEXTEN | ECHO | TOSTOP;
    t.c_cflag = CS8 | CREAD | CLOCAL;
    t.c_cc[VINTR] = 3;
    t.c_cc[VMIN] = 1;
    if (openpty(&master_, &slave, nullptr, &t, nullptr) != 0) throw std::runtime_error("openpty");
    // Read back from the terminal and not copied from t, so that later comparisons start from what
    // the kernel really holds.
    tcgetattr(master_, &before_);
    // Brings back the number of the job, which is a grandchild and so not known from fork here.
    int pidPipe[2];
    if (pipe(pidPipe) != 0) throw std::runtime_error("pipe");
    const std::vector<std::string> run = emulated(argv);
    std::vector<char*> args;
    // The pointers refer to the strings in run, which must therefore live until execvp. The list
    // is built before the fork, so the child has nothing left to allocate.
    for (const std::string& a : run) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    leader_ = fork();
    if (leader_ == 0) {
      // A session leader without a terminal is what the next call needs: it makes the slave the
      // controlling terminal, with the leader's group in the foreground.
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      for (int fd = 0; fd <= 2; ++fd) dup2(slave, fd);
      // Puts the pipe at a fixed number so that everything from 4 up can be closed, the master
      // side included.
      dup2(pidPipe[1], 3);
      close_range(4, ~0U, 0);
      const pid_t job = fork();
      if (job == 0) {
        // Done here and in the leader as well: whichever runs first, the job has its own group
        // both before it executes the program and before its number is reported.
        setpgid(0, 0);
        close(3);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        execvp(args[0], args.data());
        _exit(127);
      }
      setpgid(job, job);
      // Written only after setpgid, so the reader never learns of a job that is still in the
      // foreground group.
      if (write(3, &job, sizeof job) != sizeof job) _exit(126);
      close(3);
      int st = 0;
      waitpid(job, &st, 0);
      // Passes the job's status on as a shell would: a job killed by signal 9 gives 128 + 9 = 137.
      _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
    close(slave);
    // With the write end closed here, the read below ends instead of hanging if the leader dies
    // without reporting.
    close(pidPipe[1]);
    if (read(pidPipe[0], &job_, sizeof job_) != sizeof job_) job_ = -1;
    close(pidPipe[0]);
    // Reads must not block: wait_for keeps its time limit with poll.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~BackgroundJob() {
    // The check matters, as kill with -1 would signal every process this user may reach.
    if (job_ > 0) ::kill(job_, SIGKILL);
    if (leader_ > 0) {
      ::kill(leader_, SIGKILL);
      // Only the leader is a child of this process and has to be waited for; the job is not.
      waitpid(leader_, nullptr, 0);
    }
    close(master_);
  }
  pid_t job() const { return job_; }
  const termios& before() const { return before_; }
  int terminal() const { return master_; }
  bool wait_for(const std::string& text, int timeout_ms) {
    const Deadline deadline(timeout_ms);
    // Searches all output since the start, so a text that has already come is found at once.
    while (out_.find(text) == std::string::npos) {
      if (deadline.passed()) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, deadline.left_ms()) > 0) {
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
        // An error other than EAGAIN, or the end of the data, means that no more output can come,
        // so waiting longer is pointless.
        if (n <= 0 && errno != EAGAIN) return false;
      }
    }
    return true;
  }
  // The job's exit status, through the leader that waited for it (woken by the leader's end).
  int wait_exit(int timeout_ms) {
    const int status = wait_child(leader_, timeout_ms);
    if (status >= 0) {
      // The process has been collected and its number may be given to another one, so the
      // destructor must not signal it.
      leader_ = -1;
      job_ = -1;
    }
    return status;
  }
  const std::string& output() const { return out_; }

 private:
  int master_ = -1;
  pid_t leader_ = -1;
  pid_t job_ = -1;
  termios before_{};
  std::string out_;
};

TEST_F(ProgramTest, InTheBackgroundKeepsRuningAndLeavesTheTerminalAlone) {
  notice();
  PtyPair pty;
  FakeModule module(pty, scripted());
  // Consent has to come from the command line, since a background job cannot read the answer.
  BackgroundJob bg({kProgram, "--yes", pty.slave_name}, dir.path());
  ASSERT_GT(bg.job(), 0);
  ASSERT_TRUE(bg.wait_for("Started XBee 00\n", 30000)) << bg.output();
  ASSERT_TRUE(bg.wait_for("Get PowSum for 0 Taps\n", 10000)) << bg.output();
  ASSERT_EQ(write(bg.terminal(), "Q", 1), 1);  // typed for the shell, not for the job
  // This text never comes; the call serves to let 1.5 seconds pass while the output is still being
  // read.
  bg.wait_for("\x01never", 1500);
  // By default the kernel stops a background job that reads its terminal, changes its settings or,
  // with TOSTOP, writes to it; the state would then be 'T'.
  EXPECT_NE(procState(bg.job()), 'T') << "stopped for the terminal";
  termios now{};
  ASSERT_EQ(tcgetattr(bg.terminal(), &now), 0);
  EXPECT_TRUE(sameTerminal(bg.before(), now)) << "terminal settings touched from the background";
  ::kill(bg.job(), SIGTERM);
  ASSERT_TRUE(bg.wait_for(" Bye!\n", 5000)) << bg.output();
  // Generous: a sanitizer build's exit checks run slowly on a loaded machine.
  const pid_t job = bg.job();
  // Clears the job number when it succeeds, hence the copy taken above for the message.
  const int status = bg.wait_exit(20000);
  EXPECT_EQ(status, 0) << "job state " << (status < 0 ? procState(job) : '-') << "\n"
                       << bg.output();
  EXPECT_EQ(bg.output().find(" -> Accepted"), std::string::npos) << bg.output();
  // Checked a second time because restoring settings on exit would be a change too, even if the
  // program had left them alone while running.
  ASSERT_EQ(tcgetattr(bg.terminal(), &now), 0);
  EXPECT_TRUE(sameTerminal(bg.before(), now)) << "terminal settings touched on the way out";
}

}  // namespace
