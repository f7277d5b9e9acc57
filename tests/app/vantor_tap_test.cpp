// The program as a child process: command line, notice and consent, and a start-up against a
// scripted module on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "harness/deadline.h"
#include "harness/process.h"
#include "harness/pty.h"
#include "harness/rig.h"
#include "support/module_fixture.h"

namespace {

const std::string kProgram = kProgramPath;
const std::string kNotice = "Use at your own risk.\nPress Y to agree.";

ProcessOptions in(const TempCwd& dir) {
  ProcessOptions o;
  o.cwd = dir.path();
  o.capture_stderr = true;
  return o;
}

// The program with standard input at its end (/dev/null) or closed; stdout collected.  The child
// is killed and reaped whatever happens.  Returns the exit status, or -1 when it did not end.
int runWithoutKeys(const std::string& cwd, bool closed, std::string& out) {
  int pipeFd[2];
  if (pipe(pipeFd) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFd[1], 1);
    if (closed) {
      close(0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    close_range(3, ~0U, 0);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execl(kProgram.c_str(), kProgram.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFd[1]);
  const Deadline deadline(10000);
  char buf[512];
  // The pipe ends when the program does: it holds the only writing end.
  for (;;) {
    pollfd p{pipeFd[0], POLLIN, 0};
    if (poll(&p, 1, deadline.left_ms()) <= 0) break;
    ssize_t n = read(pipeFd[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  const int status = wait_child(pid, deadline.left_ms());
  if (status < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(pipeFd[0]);
  return status;
}

class ProgramTest : public ::testing::Test {
 protected:
  TempCwd dir;
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kProgram)) << kProgram << " is not built";
  }
  void notice(const char* where = "data") {
    std::filesystem::create_directories(dir.path() + "/" + where);
    write_file(dir.path() + "/" + where + "/vantor_readme.txt", kNotice);
  }
};

TEST_F(ProgramTest, HelpPrintsUsageAndTouchesNoPort) {
  for (const char* arg : {"-h", "--help"}) {
    Process p({kProgram, arg}, in(dir));
    EXPECT_EQ(p.wait_exit(5000), 0) << arg;
    EXPECT_NE(p.output().find("Usage: vantor_tap"), std::string::npos) << arg;
    EXPECT_NE(p.output().find("tap_list.txt"), std::string::npos) << arg;
    EXPECT_EQ(p.err(), "") << arg;
  }
}

TEST_F(ProgramTest, NoNoticeFileEndsAtOnce) {
  Process p({kProgram}, in(dir));
  EXPECT_EQ(p.wait_exit(5000), 0);
  EXPECT_EQ(p.output(), "no help files\n");
}

TEST_F(ProgramTest, RefusedConsentEndsAfterTheNotice) {
  struct Case {
    const char* where;
    const char* key;
  } cases[] = {{"data", "n"}, {"examples/data", "\n"}};
  for (const Case& c : cases) {
    TempCwd own;
    ProcessOptions o;
    o.cwd = own.path();
    std::filesystem::create_directories(own.path() + "/" + c.where);
    write_file(own.path() + "/" + c.where + "/vantor_readme.txt", kNotice);
    Process p({kProgram, "3"}, o);
    ASSERT_TRUE(p.wait_for("Press Y to agree.\n", 5000)) << c.where;
    p.send(c.key);
    EXPECT_EQ(p.wait_exit(5000), 0) << c.where;
    EXPECT_EQ(p.output(), kNotice + "\n") << c.where;
  }
}

TEST_F(ProgramTest, ConsentAtEndOfInputIsARefusal) {
  notice();
  for (bool closed : {false, true}) {
    std::string out;
    EXPECT_EQ(runWithoutKeys(dir.path(), closed, out), 0) << (closed ? "closed" : "at its end");
    EXPECT_EQ(out, kNotice + "\n");
  }
}

TEST_F(ProgramTest, OverlongDevicePathIsRefused) {
  Process p({kProgram, "/dev/" + std::string(XBEE_PATH_MAX, 'x')}, in(dir));
  EXPECT_EQ(p.wait_exit(5000), 255);
  EXPECT_EQ(p.err().rfind("EXIT:", 0), 0u) << p.err();
  EXPECT_EQ(p.output(), "");
}

TEST_F(ProgramTest, StartsOnTheGivenDeviceAndQuits) {
  notice();
  PtyPair pty;
  FakeModule module(pty, scripted());
  Process p({kProgram, pty.slave_name}, in(dir));
  ASSERT_TRUE(p.wait_for("Press Y to agree.\n", 5000));
  p.send("y");
  ASSERT_TRUE(p.wait_for("Initialize XBee Port " + pty.slave_name + "\n", 5000)) << p.output();
  ASSERT_TRUE(p.wait_for("Network Join Enabled\n", 30000)) << p.output() << p.err();
  ASSERT_TRUE(p.wait_for("Started XBee 00\n", 10000)) << p.output() << p.err();
  ASSERT_TRUE(p.wait_for("Network Join Disabled\n", 10000)) << p.output();
  p.send("Q");
  ASSERT_TRUE(p.wait_for(" -> Accepted\n", 5000)) << p.output();
  ASSERT_TRUE(p.wait_for("Bye!\n", 5000));
  EXPECT_EQ(p.wait_exit(5000), 0);
  EXPECT_NE(p.err().find("ERROR:Failed Fopen tap_list.txt\n"), std::string::npos) << p.err();
  std::vector<std::string> sent;
  for (const Bytes& f : module.received()) sent.push_back(frame_command(f));
  for (const char* cmd : {"AO", "ZS", "WR", "NJ", "AI"}) {
    EXPECT_NE(std::find(sent.begin(), sent.end(), cmd), sent.end()) << cmd;
  }
}

}  // namespace
