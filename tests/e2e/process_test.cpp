/*
 * Runs short shell commands through Process to pin down what longer tests depend on: terminal
 * input, waits that consume output, exit statuses, separate stderr and the end of background jobs.
 * The parameterised test then runs the monitor against the simulator in a temporary directory. It
 * unplugs the simulated adapter, makes a request fail, and stops the monitor by key or signal
 * while it is still waiting. Each step waits for printed text before the next, so the order of the
 * waits matters.
 */
#include "support/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/pty.h"

// The helper the other end-to-end tests stand on, checked against the shell.

TEST(Process, TypedKeysReachAProgramReadingItsTerminal) {
  // "tty" is printed only if both stdin and stdout are terminals.
  Process p({"/bin/sh", "-c", "test -t 0 && test -t 1 && echo tty; read a; echo got:$a; exit 3"});
  ASSERT_TRUE(p.wait_for("tty", 5000)) << p.output();
  p.send("hello\n");
  ASSERT_TRUE(p.wait_for("got:hello", 5000)) << p.output();
  EXPECT_EQ(p.wait_exit(5000), 3);
  // The exact match matters: terminal echo would add a second "hello", and output mapping would
  // turn each "\n" into "\r\n".
  EXPECT_EQ(p.output(), "tty\ngot:hello\n") << "keys echoed or output mapped";
}

TEST(Process, MarkMovesPastEachMatchAndEndOfOutputStopsTheWait) {
  Process p({"/bin/sh", "-c", "echo one; echo one; echo two"});
  EXPECT_TRUE(p.wait_for("one", 5000));
  EXPECT_TRUE(p.wait_for("one", 5000));
  EXPECT_FALSE(p.wait_for("one", 200));
  auto start = std::chrono::steady_clock::now();
  // The shell has no more to print, so this must return well before its 10 s timeout; the 5 s
  // bound below tells the two apart.
  EXPECT_FALSE(p.wait_for("never", 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(p.wait_exit(5000), 0);
}

TEST(Process, StderrCapturedApartAndWorkingDirectorySet) {
  ProcessOptions o;
  o.capture_stderr = true;
  o.cwd = "/";
  o.env = {"PROCESS_TEST_VALUE=42"};
  Process p({"/bin/sh", "-c", "pwd; echo err$PROCESS_TEST_VALUE >&2"}, o);
  EXPECT_TRUE(p.wait_for_err("err42", 5000)) << p.err();
  EXPECT_TRUE(p.wait_for("/\n", 5000));
  EXPECT_EQ(p.wait_exit(5000), 0);
  EXPECT_EQ(p.output().find("err42"), std::string::npos);
}

TEST(Process, SignalsAndKillEndTheChild) {
  Process a({"/bin/sleep", "30"});
  EXPECT_TRUE(a.running());
  // -1 means still running when the 50 ms ran out.
  EXPECT_EQ(a.wait_exit(50), -1);
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(5000), 128 + SIGTERM);
  Process b({"/bin/sleep", "30"});
  EXPECT_EQ(b.kill(), 128 + SIGKILL);
  EXPECT_FALSE(b.running());
  Process c({"/nonexistent/program"});
  // A program that cannot be started shows up as exit status 127, as in a shell.
  EXPECT_EQ(c.wait_exit(5000), 127);
}

TEST(Process, KillTakesWhatTheChildStartedAlong) {
  pid_t bg = 0;
  {
    Process p({"/bin/sh", "-c", "sleep 30 & echo bg=$!; wait"});
    ASSERT_TRUE(p.wait_for("bg=", 5000));
    // Waits for the end of the line so that the whole pid has arrived before it is parsed.
    ASSERT_TRUE(p.wait_for("\n", 5000));
    bg = static_cast<pid_t>(std::stol(p.output().substr(p.output().find("bg=") + 3)));
    ASSERT_GT(bg, 0);
    EXPECT_EQ(::kill(bg, 0), 0);
  }
  // The background job was killed with its shell (a zombie until its new parent reaps it).
  auto alive = [bg] {
    std::string stat = read_file("/proc/" + std::to_string(bg) + "/stat");
    // The state letter follows the last ')', since a command name may itself hold parentheses: in
    // "12 (sleep) S 1" it is 'S'.
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  };
  for (int i = 0; i < 100 && alive(); ++i) ::usleep(10000);
  EXPECT_FALSE(alive());
}

// The monitor waiting for an unplugged adapter still hears a quit key or a stop signal.
namespace {

const std::string kApp = VANTOR_BUILD_DIR "/vantor_tap";
const std::string kSim = VANTOR_BUILD_DIR "/xbee_sim";

// A null key or a zero sig means that way of stopping is not used.
struct Stop {
  const char* name;
  const char* key;
  int sig;
};

// Lets GoogleTest print the case's name instead of the struct's raw bytes.
void PrintTo(const Stop& s, std::ostream* os) {
  *os << s.name;
}

class Unplugged : public ::testing::TestWithParam<Stop> {};

TEST_P(Unplugged, AStopEndsTheWaitForTheAdapterAtOnce) {
  TempCwd dir;
  const std::string link = dir.path() + "/xbee0";
  std::filesystem::create_directories(dir.path() + "/data");
  write_file(dir.path() + "/data/vantor_readme.txt", "Simulated taps ahead.\n");
  write_file(dir.path() + "/tap_list.txt", "0013A200 40B18D57 fridge\n");
  Process sim({kSim, "--link", link, "--tap", "0013A20040B18D57:fridge:fridge"});
  ASSERT_TRUE(sim.wait_for("link " + link, 5000)) << sim.output();
  ProcessOptions o;
  o.cwd = dir.path();
  o.capture_stderr = true;
  Process app({kApp, "--yes", link}, o);
  ASSERT_TRUE(app.wait_for("Started XBee 00", 30000)) << app.output() << app.err();
  ASSERT_TRUE(app.wait_for("PowSum=", 10000)) << app.output();
  sim.signal(SIGUSR2);
  ASSERT_TRUE(sim.wait_for("unplugged", 5000)) << sim.output();
  app.send("p");  // its request fails on the line: the port is reopened until the module is back
  ASSERT_TRUE(app.wait_for("RESET serial", 10000)) << app.output();
  const auto from = std::chrono::steady_clock::now();
  if (GetParam().key) app.send(GetParam().key);
  if (GetParam().sig) app.signal(GetParam().sig);
  ASSERT_TRUE(app.wait_for(" Bye!\n", 3000)) << app.output();
  EXPECT_EQ(app.wait_exit(3000), 0);
  // Bounds both waits together, as each alone may take up to 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - from, std::chrono::seconds(3));
  sim.signal(SIGTERM);
  sim.wait_exit(3000);
}

// The names become test name suffixes, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Stops, Unplugged,
                         ::testing::Values(Stop{"Q", "Q", 0}, Stop{"SIGTERM", nullptr, SIGTERM}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
