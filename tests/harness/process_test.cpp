/*
 * Runs short shell commands and sleeps through Process and compares what comes back: terminal
 * output, captured stderr, exit statuses and the time the waits take. A test starts a child, waits
 * for text that proves it has got far enough, then acts on it and reads its status. The emulator
 * test starts no child: it writes small files with ELF headers and compares the command lines made
 * from them, changing environment variables of the test program itself and putting them back at
 * the end.
 */
#include "harness/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness/deadline.h"
#include "harness/files.h"

// The child process the end-to-end tests stand on, checked against the shell.

TEST(Process, TypedKeysReachAProgramReadingItsTerminal) {
  // The shell prints "tty" if both its standard input and output are terminals, so the first wait
  // checks that too.
  Process p({"/bin/sh", "-c", "test -t 0 && test -t 1 && echo tty; read a; echo got:$a; exit 3"});
  ASSERT_TRUE(p.wait_for("tty", 5000)) << p.output();
  p.send("hello\n");
  ASSERT_TRUE(p.wait_for("got:hello", 5000)) << p.output();
  EXPECT_EQ(p.wait_exit(5000), 3);
  EXPECT_EQ(p.output(), "tty\ngot:hello\n") << "keys echoed or output mapped";
}

TEST(Process, MarkMovesPastEachMatchAndEndOfOutputStopsTheWait) {
  Process p({"/bin/sh", "-c", "echo one; echo one; echo two"});
  EXPECT_TRUE(p.wait_for("one", 5000));
  EXPECT_TRUE(p.wait_for("one", 5000));
  // Both "one" lines are behind the mark by now; what is left holds just "two".
  EXPECT_FALSE(p.wait_for("one", 200));
  const Stopwatch watch;
  EXPECT_FALSE(p.wait_for("never", 10000));
  // The shell has ended, so the wait must give up early; running to its 10 s timeout would break
  // this bound.
  EXPECT_LT(watch.ms(), 5000);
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
  EXPECT_EQ(a.wait_exit(50), -1);
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(5000), 128 + SIGTERM);
  Process b({"/bin/sleep", "30"});
  EXPECT_EQ(b.kill(), 128 + SIGKILL);
  EXPECT_FALSE(b.running());
  Process c({"/nonexistent/program"});
  EXPECT_EQ(c.wait_exit(5000), 127);
}

TEST(Process, KillTakesWhatTheChildStartedAlong) {
  pid_t bg = 0;
  {
    Process p({"/bin/sh", "-c", "sleep 30 & echo bg=$!; wait"});
    ASSERT_TRUE(p.wait_for("bg=", 5000));
    // The newline shows that the whole number has arrived; parsing right after "bg=" could take
    // half of it.
    ASSERT_TRUE(p.wait_for("\n", 5000));
    bg = static_cast<pid_t>(std::stol(p.output().substr(p.output().find("bg=") + 3)));
    ASSERT_GT(bg, 0);
    EXPECT_EQ(::kill(bg, 0), 0);
  }
  // The background job was killed with its shell (a zombie until its new parent reaps it).
  auto alive = [bg] {
    std::string stat = read_file("/proc/" + std::to_string(bg) + "/stat");
    // The state letter stands two characters after the last ')': in "12 (sleep) S 1" it is S.
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  };
  wait_gone(bg, 1000);
  EXPECT_FALSE(alive());
}

TEST(Process, WaitsEndAsSoonAsTheChildDoes) {
  // Woken by the end itself: no look-again interval adds to the wait.
  Process p({"/bin/sh", "-c", "exec sleep 0.2"});
  const Stopwatch watch;
  EXPECT_EQ(p.wait_exit(5000), 0);
  EXPECT_LT(watch.ms(), 2000);
  const pid_t pid = fork();
  // _exit keeps the forked copy of the test program from running its exit handlers and flushing
  // output buffered before the fork.
  if (pid == 0) _exit(7);
  EXPECT_EQ(wait_child(pid, 5000), 7);
}

// A tree built for another machine runs its programs through VANTOR_EMULATOR: only those built
// as this test was, by path or by name on PATH, never scripts or the build machine's own.
TEST(Process, EmulatorTakesOnlyProgramsOfThisTestsMachine) {
  const TempDir dir;
  const std::string header = read_file("/proc/self/exe").substr(0, 64);
  ASSERT_EQ(header.substr(0, 4),
            "\x7F"
            "ELF");
  std::string other = header;
  other[18] = static_cast<char>(other[18] ^ 0x7F);  // another e_machine
  const std::string own = dir.path() + "/own", foreign = dir.path() + "/foreign",
                    script = dir.path() + "/script";
  write_file(own, header);
  write_file(foreign, other);
  write_file(script, "#!/bin/sh\n");
  for (const std::string& f : {own, foreign, script}) chmod(f.c_str(), 0755);

  const char* was = std::getenv("VANTOR_EMULATOR");
  // Copied, since setenv may invalidate the pointer; `was` then just tells whether the variable
  // was set.
  const std::string saved = was ? was : "";
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir.path() + ":" + path).c_str(), 1);
  using Argv = std::vector<std::string>;
  unsetenv("VANTOR_EMULATOR");
  EXPECT_EQ(emulated({own, "-x"}), (Argv{own, "-x"}));
  setenv("VANTOR_EMULATOR", " qemu-x  -L / ", 1);
  EXPECT_EQ(emulated({own, "-x"}), (Argv{"qemu-x", "-L", "/", own, "-x"}));
  // A bare name is found through PATH, where the test's directory stands first, and becomes its
  // full path.
  EXPECT_EQ(emulated({"own"}), (Argv{"qemu-x", "-L", "/", own}));
  EXPECT_EQ(emulated({foreign, "-x"}), (Argv{foreign, "-x"}));
  EXPECT_EQ(emulated({script}), (Argv{script}));
  EXPECT_EQ(emulated({"script"}), (Argv{"script"}));
  EXPECT_EQ(emulated({dir.path() + "/missing"}), (Argv{dir.path() + "/missing"}));
  setenv("PATH", path.c_str(), 1);
  if (was) {
    setenv("VANTOR_EMULATOR", saved.c_str(), 1);
  } else {
    unsetenv("VANTOR_EMULATOR");
  }
}
