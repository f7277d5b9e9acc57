// The monitor as the shipped systemd unit runs it: installed, its working directory laid out by
// the set-up command, the unit's own command line with its environment file, no terminal and
// standard input /dev/null, stopped with SIGTERM; the unit's hardening and where it is installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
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

using Env = std::map<std::string, std::string>;

// NAME=VALUE lines, as an EnvironmentFile= is read (comments and blank lines skipped).
Env env_lines(const std::string& text, Env env = {}) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// A command line as systemd expands it: a word "$NAME" becomes the value's words (none when
// unset or empty), "${NAME}" inside a word the value as it stands.
std::vector<std::string> expand(const std::string& line, const Env& env) {
  auto value = [&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  std::vector<std::string> argv;
  for (std::string w : words(line)) {
    if (w.size() > 1 && w[0] == '$' && w[1] != '{') {
      for (const std::string& x : words(value(w.substr(1)))) argv.push_back(x);
      continue;
    }
    for (std::size_t at; (at = w.find("${")) != std::string::npos;) {
      const std::size_t end = w.find('}', at);
      if (end == std::string::npos) break;
      w.replace(at, end + 1 - at, value(w.substr(at + 2, end - at - 2)));
    }
    argv.push_back(w);
  }
  return argv;
}

// Installs the build under `prefix` (with DESTDIR `destdir` when not empty); the output on
// failure.
std::string install(const std::string& prefix, const std::string& destdir = "") {
  const std::string env = destdir.empty() ? "" : "DESTDIR='" + destdir + "' ";
  const std::string log = destdir.empty() ? prefix + ".install.txt" : destdir + "/install.txt";
  if (std::system((env + "cmake --install '" VANTOR_BUILD_DIR "' --prefix '" + prefix + "' >'" +
                   log + "' 2>&1")
                      .c_str()) == 0)
    return "";
  return "install failed: " + read_file(log);
}

// Kills the service started by spawn() at the end of a test, however the test ends.
struct Reap {
  pid_t pid;
  ~Reap() {
    if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
  }
};

// A program as a service manager starts it: its own session (no controlling terminal), standard
// input /dev/null, standard output and error to one file.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& out) {
  const std::vector<std::string> run = emulated(argv);
  std::vector<char*> args;
  for (const std::string& a : run) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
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
  execvp(args[0], args.data());
  _exit(127);
}

}  // namespace

TEST(Service, RunsUnderTheUnitsCommandLineWithoutATerminalAndStopsCleanlyOnSigterm) {
  TempCwd dir;
  const std::string prefix = dir.path() + "/prefix";
  const std::string work = dir.path() + "/work";
  const std::string link = dir.path() + "/ttyUSB0";
  const std::string out = dir.path() + "/journal.txt";
  ASSERT_EQ(install(prefix), "");

  const std::string unit = read_file(prefix + "/lib/systemd/system/vantor_tap.service");
  auto s = service_settings(unit);
  ASSERT_EQ(s["WorkingDirectory"], kUnitDir) << unit;
  EXPECT_EQ(s["Restart"], "on-failure");
  EXPECT_NE(s["SupplementaryGroups"].find("dialout"), std::string::npos);
  EXPECT_FALSE(s["User"].empty());
  ASSERT_EQ(s["EnvironmentFile"], "-/etc/default/vantor_tap") << unit;
  const Env defaults = env_lines(s["Environment"]);
  ASSERT_EQ(expand(s["ExecStart"], defaults).back(), kUnitDevice) << unit;
  // The device as the README has it changed: in the environment file, the unit untouched.
  const Env env = env_lines("# the module\nVANTOR_DEVICE=" + link + "\n", defaults);
  auto command = [&](const std::string& line) {
    std::vector<std::string> argv = expand(line, env);
    for (std::string& a : argv) a = replace_all(a, kUnitDir, work);
    return argv;
  };
  const std::vector<std::string> start = command(s["ExecStart"]);
  ASSERT_EQ(start[0], prefix + "/bin/vantor_tap") << "the installed program";
  ASSERT_EQ(start.back(), link);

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
  Reap reap{app};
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

namespace {

// Every value of `key` in the unit, in any section.
std::vector<std::string> unit_values(const std::string& unit, const std::string& key) {
  std::vector<std::string> v;
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) v.push_back(line.substr(key.size() + 1));
  return v;
}

bool has(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

class InstalledUnit : public ::testing::Test {
 protected:
  TempDir dir;
  std::string unit_path = dir.path() + "/prefix/lib/systemd/system/vantor_tap.service";
  std::string unit;
  void SetUp() override {
    ASSERT_EQ(install(dir.path() + "/prefix"), "");
    unit = read_file(unit_path);
    ASSERT_FALSE(unit.empty());
  }
};

}  // namespace

// What an /etc/default/vantor_tap may hold, as the README shows it: the unit's command line is
// one the program takes (with no notice in its directory it stops there, status 0, before any
// port is touched; a refused line would end with 255).
TEST_F(InstalledUnit, TakesItsOptionsFromTheEnvironmentFile) {
  const auto s = service_settings(unit);
  const Env defaults = env_lines(s.at("Environment"));
  struct Case {
    const char* name;
    const char* file;
    const char* device;
  } cases[] = {
      {"no file", "", "/dev/ttyUSB0"},
      {"device", "VANTOR_DEVICE=/dev/ttyACM0\n", "/dev/ttyACM0"},
      {"mqtt",
       "VANTOR_OPTIONS=--mqtt mqtt://meter@127.0.0.1 --mqtt-commands\n"
       "VANTOR_MQTT_PASSWORD=secret\n",
       "/dev/ttyUSB0"},
      {"mqtts",
       "# a broker with TLS\nVANTOR_OPTIONS=--mqtt mqtts://broker.lan "
       "--mqtt-prefix vantor_tap/kitchen --no-mqtt-discovery\n"
       "VANTOR_DEVICE=/dev/ttyS0\n",
       "/dev/ttyS0"},
      {"pi gpio uart", "VANTOR_DEVICE=/dev/serial0\n", "/dev/serial0"},
  };
  for (const Case& c : cases) {
    const Env env = env_lines(c.file, defaults);
    const std::vector<std::string> argv = expand(s.at("ExecStart"), env);
    ASSERT_EQ(argv[0], dir.path() + "/prefix/bin/vantor_tap") << c.name;
    EXPECT_EQ(argv.back(), c.device) << c.name;
    TempDir work;
    ProcessOptions o;
    o.cwd = work.path();
    o.capture_stderr = true;
    o.input = Input::DevNull;
    for (const auto& [k, v] : env) o.env.push_back(k + "=" + v);
    Process p(argv, o);
    EXPECT_EQ(p.wait_exit(5000), 0) << c.name << ": " << p.output() << p.err();
    EXPECT_EQ(p.output(), "no help files\n") << c.name << ": " << p.err();
  }
}

TEST_F(InstalledUnit, IsOrderedAfterTheNetworkAndHardenedWithItsDeviceAndDirectoryReachable) {
  EXPECT_TRUE(has(unit_values(unit, "Wants"), "network-online.target")) << unit;
  EXPECT_TRUE(has(unit_values(unit, "After"), "network-online.target")) << unit;
  const auto devices = unit_values(unit, "DeviceAllow");
  for (const char* d : {"char-ttyUSB rw", "char-ttyACM rw", "char-ttyS rw", "char-ttyAMA rw"})
    EXPECT_TRUE(has(devices, d)) << d;
  EXPECT_TRUE(unit_values(unit, "PrivateDevices").empty()) << "hides the serial devices";
  EXPECT_TRUE(has(unit_values(unit, "StateDirectory"), "vantor_tap"));
  EXPECT_TRUE(has(unit_values(unit, "SupplementaryGroups"), "dialout"));

  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no systemd-analyze here";
  const std::string report = dir.path() + "/security.txt";
  // Its status says only how exposed the unit is; the report below says how much.
  [[maybe_unused]] const int exposed = std::system(
      ("systemd-analyze security --offline=yes '" + unit_path + "' >'" + report + "' 2>&1")
          .c_str());
  const std::string said = read_file(report);
  std::smatch m;
  if (!std::regex_search(said, m, std::regex(R"(Overall exposure level for \S+: ([0-9.]+))"))) {
    if (said.find("offline") != std::string::npos) GTEST_SKIP() << "no --offline: " << said;
    FAIL() << said;
  }
  EXPECT_LE(std::stod(m[1]), 5.0) << said;
}

// A user's prefix gets the programs, not a unit that systemd would never read from there (nor
// run: ProtectHome=yes hides the programs).
TEST(Service, UnitIsInstalledOnlyForASystemPrefix) {
  // /usr is a distribution's prefix: its units live in /lib/systemd/system on Debian 12.
  struct Case {
    const char* prefix;
    const char* units;  // the unit's folder, none when null
  } cases[] = {{"/usr/local", "/usr/local/lib/systemd/system"},
               {"/usr", "/lib/systemd/system"},
               {"/home/someone/.local", nullptr},
               {"/root/.local", nullptr}};
  for (const Case& c : cases) {
    TempDir dest;
    ASSERT_EQ(install(c.prefix, dest.path()), "") << c.prefix;
    const std::string root = dest.path() + c.prefix;
    const bool unit = c.units != nullptr;
    EXPECT_TRUE(fs::exists(root + "/bin/vantor_tap")) << c.prefix;
    EXPECT_TRUE(fs::exists(root + "/share/vantor-tap/site/vantor_readme.txt")) << c.prefix;
    if (unit) {
      EXPECT_TRUE(fs::exists(dest.path() + c.units + "/vantor_tap.service")) << c.prefix;
    }
    EXPECT_EQ(fs::exists(root + "/lib/systemd") || fs::exists(dest.path() + "/lib/systemd"), unit)
        << c.prefix;
    EXPECT_EQ(fs::exists(root + "/lib/sysusers.d/vantor_tap.conf"), unit) << c.prefix;
  }
}

namespace {

// The unit's start command, installed under `root`/prefix, for the working directory `work`
// laid out by the unit's ExecStartPre, on the device `link`.
void unit_start(const std::string& root, const std::string& work, const std::string& link,
                std::vector<std::string>& argv) {
  const std::string prefix = root + "/prefix";
  ASSERT_EQ(install(prefix), "");
  auto s = service_settings(read_file(prefix + "/lib/systemd/system/vantor_tap.service"));
  const Env env = env_lines("VANTOR_DEVICE=" + link + "\n", env_lines(s["Environment"]));
  auto command = [&](const std::string& line) {
    std::vector<std::string> a = expand(line, env);
    for (std::string& w : a) w = replace_all(w, kUnitDir, work);
    return a;
  };
  fs::create_directories(work);
  if (!s["ExecStartPre"].empty()) {
    const std::string out = root + "/setup.txt";
    ASSERT_EQ(wait_child(spawn(command(s["ExecStartPre"]), work, out), 10000), 0) << read_file(out);
  }
  argv = command(s["ExecStart"]);
}

// A service paired with no keyboard: `list` (null: none) as its tap list, the simulator with
// `sim_args`; `open` (may be empty) is done once it has started.  True when the tap list got the
// lamp's line and its pairing was told; the service is stopped with SIGTERM after it.
void pairs_as_a_service(const char* list, const std::vector<std::string>& sim_args,
                        const std::function<void(pid_t)>& open, int timeout_ms) {
  TempCwd dir;
  const std::string work = dir.path() + "/work";
  const std::string link = dir.path() + "/ttyUSB0";
  const std::string out = dir.path() + "/journal.txt";
  std::vector<std::string> start;
  ASSERT_NO_FATAL_FAILURE(unit_start(dir.path(), work, link, start));
  if (list != nullptr) write_file(work + "/tap_list.txt", list);
  std::vector<std::string> argv{kSim, "--link", link};
  argv.insert(argv.end(), sim_args.begin(), sim_args.end());
  Process sim(argv);
  ASSERT_TRUE(sim.wait_for("link " + link, 5000)) << sim.output();

  pid_t app = spawn(start, work, out);
  Reap reap{app};
  DirWatch watch(dir.path());
  int early = -1;
  const auto said = [&](const std::string& text) {
    return [&, text] {
      return (early = wait_child(app, 0)) >= 0 || read_file(out).find(text) != std::string::npos;
    };
  };
  ASSERT_TRUE(watch.wait(said("Started XBee"), Deadline(kStartUpMs))) << read_file(out);
  ASSERT_EQ(early, -1) << read_file(out);
  if (open) open(app);
  ASSERT_TRUE(watch.wait(said("Pairng: Index Number = 1. (Total 1)"), Deadline(timeout_ms)))
      << read_file(out);
  ASSERT_EQ(early, -1) << read_file(out);
  EXPECT_EQ(read_file(work + "/tap_list.txt"), kLamp.listed() + " unknown1\n");

  ASSERT_EQ(kill(app, SIGTERM), 0);
  const int status = wait_child(app, 10000);
  reap.pid = status < 0 ? app : -1;
  EXPECT_EQ(status, 0) << read_file(out);
  EXPECT_NE(read_file(out).find("Bye!"), std::string::npos) << read_file(out);
}

}  // namespace

// The window that a missing list opens at start outlasts the first pass's minute tick: a tap
// switched on half a minute later still pairs.
TEST(Service, WithoutATapListPairsATapThatAnnouncesItselfHalfAMinuteAfterStart) {
  pairs_as_a_service(nullptr, {"--join-tap", sim_tap(kLamp, "40") + "@30"}, {}, 60000);
}

// `systemctl kill -s USR1 vantor_tap` opens joining as the J key does; SIGTERM still stops.
TEST(Service, SigusrOneOpensJoining) {
  pairs_as_a_service(
      "", {"--join-tap", sim_tap(kLamp, "40")},
      [](pid_t app) {
        // A list that holds no line does not open joining: the waiting tap stays out.
        usleep(1500 * 1000);
        ASSERT_EQ(kill(app, SIGUSR1), 0);
      },
      20000);
}
