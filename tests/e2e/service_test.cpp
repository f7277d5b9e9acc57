// The monitor as the shipped systemd unit runs it: installed, its working directory laid out by
// the set-up command, the unit's own command line, no terminal and standard input /dev/null,
// stopped with SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "harness/files.h"
#include "harness/names.h"
#include "harness/process.h"
#include "harness/rig.h"

namespace fs = std::filesystem;

namespace {

const std::string kSim = kSimPath;
// The device and the working directory the unit is shipped with.
const std::string kUnitDevice = "/dev/ttyUSB0";
const std::string kUnitDir = "/var/lib/vantor_tap";

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The [Service] settings of a unit file, by key; a repeated key keeps its last value.
std::map<std::string, std::string> service_settings(const std::string& unit) {
  std::map<std::string, std::string> m;
  std::istringstream in(unit);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    std::size_t eq = line.find('=');
    if (section == "[Service]" && eq != std::string::npos)
      m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// A program as a service manager starts it: its own session (no controlling terminal), standard
// input /dev/null, standard output and error to one file.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& out) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  setsid();
  int in = open("/dev/null", O_RDONLY);
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in < 0 || o < 0 || chdir(cwd.c_str()) != 0) _exit(126);
  dup2(in, 0);
  dup2(o, 1);
  dup2(o, 2);
  close_range(3, ~0U, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

}  // namespace

TEST(Service, RunsUnderTheUnitsCommandLineWithoutATerminalAndStopsCleanlyOnSigterm) {
  TempCwd dir;
  const std::string prefix = dir.path() + "/prefix";
  const std::string work = dir.path() + "/work";
  const std::string link = dir.path() + "/ttyUSB0";
  const std::string out = dir.path() + "/journal.txt";
  ASSERT_EQ(std::system(("cmake --install '" VANTOR_BUILD_DIR "' --prefix '" + prefix +
                         "' >install.txt 2>&1")
                            .c_str()),
            0)
      << read_file("install.txt");

  const std::string unit = read_file(prefix + "/lib/systemd/system/vantor_tap.service");
  auto s = service_settings(unit);
  ASSERT_EQ(s["WorkingDirectory"], kUnitDir) << unit;
  ASSERT_NE(s["ExecStart"].find(" " + kUnitDevice), std::string::npos) << unit;
  EXPECT_EQ(s["Restart"], "on-failure");
  EXPECT_NE(s["SupplementaryGroups"].find("dialout"), std::string::npos);
  EXPECT_FALSE(s["User"].empty());
  auto command = [&](const std::string& line) {
    std::vector<std::string> argv = words(replace_all(line, kUnitDevice, link));
    for (std::string& a : argv) a = replace_all(a, kUnitDir, work);
    return argv;
  };
  const std::vector<std::string> start = command(s["ExecStart"]);
  ASSERT_EQ(start[0], prefix + "/bin/vantor_tap") << "the installed program";

  // The unit lays out its directory itself before each start.
  fs::create_directories(work);
  if (!s["ExecStartPre"].empty()) {
    pid_t pre = spawn(command(s["ExecStartPre"]), work, out);
    ASSERT_EQ(wait_child(pre, 10000), 0) << read_file(out);
  }
  for (const char* f : {"data/vantor_readme.txt", "htdocs/graph.gif", "htdocs/graph_bg.gif",
                        "examples/htdocs/graph.gif", "examples/htdocs/graph_bg.gif"})
    EXPECT_TRUE(fs::is_regular_file(work + "/" + f)) << f;
  EXPECT_EQ(fs::read_symlink(work + "/htdocs/index.html"), "../examples/htdocs/index.html");
  const std::string tap_list = tap_list_line(kFridge) + tap_list_line(kTv);
  write_file(work + "/tap_list.txt", tap_list);

  Process sim(
      {kSim, "--link", link, "--tap", sim_tap(kFridge, "fridge"), "--tap", sim_tap(kTv, "120")});
  ASSERT_TRUE(sim.wait_for("link " + link, 5000)) << sim.output();

  pid_t app = spawn(start, work, out);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reap{app};
  const std::string log1 = work + "/" + kFridge.log();
  const std::string log2 = work + "/" + kTv.log();
  int early = -1;  // the program's status should it end on its own
  DirWatch watch(dir.path());
  watch.add(work);
  ASSERT_TRUE(watch.wait(
      [&] {
        if ((early = wait_child(app, 0)) >= 0) return true;
        return read_file(out).find("Recieved from Tap") != std::string::npos && fs::exists(log1) &&
               fs::exists(log2);
      },
      Deadline(40000)))
      << read_file(out);
  reap.pid = early < 0 ? app : -1;
  ASSERT_EQ(early, -1) << "ended by itself with status " << early << ":\n" << read_file(out);

  ASSERT_EQ(kill(app, SIGTERM), 0);
  const int status = wait_child(app, 10000);
  reap.pid = status < 0 ? app : -1;
  EXPECT_EQ(status, 0) << read_file(out);
  const std::string said = read_file(out);
  EXPECT_NE(said.find("Bye!"), std::string::npos) << said;

  // Sound files: every line whole.
  const std::regex reading(R"(\d{4}/\d\d/\d\d,\d\d:\d\d, [^,]+, [^,]+, [^,]+)");
  for (const std::string& log : {log1, log2}) {
    const std::string text = read_file(log);
    ASSERT_FALSE(text.empty()) << log;
    EXPECT_EQ(text.back(), '\n') << log;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      EXPECT_TRUE(std::regex_match(line, reading)) << log << ": " << line;
  }
  EXPECT_EQ(read_file(work + "/tap_list.txt"), tap_list);
  const std::string page = work + "/examples/htdocs/index.html";
  if (fs::exists(page)) {
    const std::string html = read_file(page);
    EXPECT_EQ(html.substr(html.size() - std::min<std::size_t>(html.size(), 16)),
              "</body></html>\r\n");
  }
}
