// The tap monitor as a user runs it: the program on a terminal, the simulator on its serial line,
// keys typed, files in a fresh working directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/pty.h"

namespace fs = std::filesystem;

namespace {

const std::string kApp = VANTOR_BUILD_DIR "/vantor_tap";
const std::string kSim = VANTOR_BUILD_DIR "/xbee_sim";
const char kTapList[] =
    "0013A200 40B18D57 fridge\n0013A200 40B18D5A tv\n0013A200 40C2117E kettle\n";
const char kLamp[] = "0013A20040D4E5F6:lamp:40";

// Start-up takes some 7 s of the program's own waits (reset, settings); on a loaded machine more.
constexpr int kStartMs = 30000;
constexpr int kReplyMs = 10000;

bool wait_file(const std::string& path, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Offset of the first line at or after `from` that matches `pattern`; npos for none (also when
// `from` is npos).
std::size_t find_line(const std::string& text, const std::string& pattern, std::size_t from) {
  std::regex re(pattern);
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    if (std::regex_search(text.begin() + static_cast<long>(from),
                          text.begin() + static_cast<long>(end), re))
      return from;
    from = end + 1;
  }
  return std::string::npos;
}

// True once the file at `path` holds `text` (files being written are read again until then).
bool wait_file_text(const std::string& path, const std::string& text, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (read_file(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The summation values each tap's log holds, by the file's tap digits.
std::map<std::string, std::set<std::string>> logged_energy(const std::string& dir) {
  std::map<std::string, std::set<std::string>> r;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("tap_", 0) != 0 || e.path().extension() != ".csv") continue;
    std::istringstream in(read_file(e.path().string()));
    std::string line;
    while (std::getline(in, line)) {
      // YYYY/MM/DD,hh:mm, power, energy, elapsed
      std::vector<std::string> f;
      std::stringstream ls(line);
      for (std::string x; std::getline(ls, x, ',');) f.push_back(x);
      if (f.size() == 5) r[name.substr(4, 8)].insert(f[3].substr(f[3].find_first_not_of(' ')));
    }
  }
  return r;
}

// "SUM <addr> <value>" records of the simulator's log, by the last 8 address digits.
std::map<std::string, std::set<std::string>> sent_energy(const std::string& log) {
  std::map<std::string, std::set<std::string>> r;
  std::regex re(" SUM ([0-9A-F]{8})([0-9A-F]{8}) ([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
       ++it)
    r[(*it)[2]].insert((*it)[3]);
  return r;
}

class Monitor : public ::testing::Test {
 protected:
  TempCwd dir;
  std::string link = dir.path() + "/xbee0";
  std::string frames = dir.path() + "/frames.log";
  std::unique_ptr<Process> sim;
  std::unique_ptr<Process> app;

  void SetUp() override {
    fs::create_directories(dir.path() + "/data");
    fs::create_directories(dir.path() + "/htdocs");
    fs::create_directories(dir.path() + "/examples/htdocs");
    write_file(dir.path() + "/data/vantor_readme.txt", "Simulated taps ahead.\n");
  }

  void TearDown() override {
    if (app) app->kill();
    if (sim) {
      sim->signal(SIGTERM);
      if (sim->wait_exit(3000) < 0) sim->kill();
    }
    if (HasFailure() && app) {
      std::cerr << "--- program output\n" << app->output() << "--- program stderr\n" << app->err();
      if (sim) std::cerr << "--- simulator\n" << sim->output();
      std::string log = read_file(frames);
      std::size_t from = log.size() > 12000 ? log.find('\n', log.size() - 12000) + 1 : 0;
      std::cerr << "--- frame log (end)\n" << log.substr(from);
    }
  }

  void start_sim(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{kSim, "--link", link, "--log", frames};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim = std::make_unique<Process>(argv);
    ASSERT_TRUE(sim->wait_for("link " + link, 5000)) << sim->output();
  }

  void start_app() {
    ProcessOptions o;
    o.cwd = dir.path();
    o.capture_stderr = true;
    app = std::make_unique<Process>(std::vector<std::string>{kApp, link}, o);
  }

  // Consent and module start-up, up to the main loop.
  void start_up() {
    start_app();
    ASSERT_TRUE(app->wait_for("Simulated taps ahead.", 5000)) << app->output();
    app->send("Y");
    ASSERT_TRUE(app->wait_for("Telvane 1.91", kStartMs)) << app->output();
    ASSERT_TRUE(app->wait_for("40B4A3C1 COORD.", kStartMs)) << app->output();
    ASSERT_TRUE(app->wait_for("Started XBee 00", kStartMs)) << app->output();
  }

  // Types `key` and waits for the program to take it.
  void key(const char* k) {
    app->send(k);
    ASSERT_TRUE(app->wait_for(" -> Accepted", kReplyMs)) << app->output();
  }

  void quit(const char* k = "Q") {
    key(k);
    ASSERT_TRUE(app->wait_for("Bye!", kReplyMs)) << app->output();
    EXPECT_EQ(app->wait_exit(5000), 0);
  }

  // True once the output holds `text` anywhere (answers arrive in any order).
  bool seen(const std::string& text, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (app->output().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= end || !app->running()) return false;
      app->pump(50);
    }
  }

  std::string path(const std::string& rel) const { return dir.path() + "/" + rel; }
};

}  // namespace

TEST_F(Monitor, StartsPollsLogsWritesTheStatusPageSummarisesAndQuits) {
  write_file(path("tap_list.txt"), kTapList);
  start_sim({"--tap", "0013A20040B18D57:fridge:fridge", "--tap", "0013A20040B18D5A:tv:120", "--tap",
             "0013A20040C2117E:kettle:kettle"});
  start_up();
  EXPECT_TRUE(seen("Total 3 devices", 0));
  // The first pass asks every tap for its energy at once; the answers come in any order.
  for (const char* t : {"Tap 1 PowSum=", "Tap 2 PowSum=", "Tap 3 PowSum="})
    EXPECT_TRUE(seen(t, kReplyMs)) << t;
  for (const char* f : {"tap_40B18D57.csv", "tap_40B18D5A.csv", "tap_40C2117E.csv"})
    EXPECT_TRUE(wait_file(path(f), kReplyMs)) << f;

  key("p");
  ASSERT_TRUE(app->wait_for("Get Power for 3 Taps", kReplyMs));
  EXPECT_TRUE(app->wait_for("Recieved from Tap 2 Pow=120[W]", kReplyMs)) << app->output();
  key("t");
  EXPECT_TRUE(app->wait_for("Time=", kReplyMs));
  key("o");
  EXPECT_TRUE(app->wait_for("Temp=", kReplyMs));

  // Seconds 10, 30 and 50 rewrite the status page.
  ASSERT_TRUE(wait_file_text(path("examples/htdocs/index.html"), "</html>", 25000));
  std::string page = read_file(path("examples/htdocs/index.html"));
  for (const char* s : {"fridge", "tv", "kettle", "tap_40B18D57.csv.html"})
    EXPECT_NE(page.find(s), std::string::npos) << s;

  key("c");
  for (const char* f : {"htdocs/tap_40B18D57.csv.html", "htdocs/tap_40C2117E.csv.html"})
    EXPECT_TRUE(wait_file(path(f), kReplyMs)) << f;
  bool daily = false;
  for (const auto& e : fs::directory_iterator(path("data")))
    daily |=
        std::regex_match(e.path().filename().string(), std::regex("[0-9]{6}_tap_40B18D5A\\.csv"));
  EXPECT_TRUE(daily);
  quit("Q");

  // Every logged energy reading is one that a tap sent intact.
  auto logged = logged_energy(dir.path());
  auto sent = sent_energy(read_file(frames));
  ASSERT_EQ(logged.size(), 3u);
  for (const auto& [tap, values] : logged)
    for (const std::string& v : values) EXPECT_TRUE(sent[tap].count(v)) << tap << " " << v;
}

TEST_F(Monitor, PairsTheTapThatJoinsOnJAndRestoresTheModuleOnX) {
  write_file(path("tap_list.txt"), "0013A200 40B18D57 fridge\n");
  start_sim({"--tap", "0013A20040B18D57:fridge:50", "--join-tap", kLamp});
  start_up();
  key("J");
  ASSERT_TRUE(app->wait_for("Network Join Enabled", kReplyMs));
  ASSERT_TRUE(app->wait_for("New Device Found", kReplyMs)) << app->output();
  ASSERT_TRUE(app->wait_for("Pairng: Index Number = 2. (Total 2)", kReplyMs));
  EXPECT_EQ(read_file(path("tap_list.txt")),
            "0013A200 40B18D57 fridge\n0013A200 40D4E5F6 unknown2\n");
  // The new tap has not given its energy this minute; the old one has (a duplicate now).
  key("s");
  EXPECT_TRUE(app->wait_for("Recieved from Tap 2 PowSum=", kReplyMs)) << app->output();
  EXPECT_TRUE(wait_file(path("tap_40D4E5F6.csv"), kReplyMs));

  key("X");
  ASSERT_TRUE(app->wait_for("Restore to XBee mode", kReplyMs));
  ASSERT_TRUE(app->wait_for("Bye!", kReplyMs)) << app->output();
  EXPECT_EQ(app->wait_exit(5000), 0);
  // ATAO 00, ATZS 00, then ATWR.
  std::string log = read_file(frames);
  std::size_t ao = find_line(log, " host 7E 00 05 08 [0-9A-F]{2} 41 4F 00 ", 0);
  std::size_t zs = find_line(log, " host 7E 00 05 08 [0-9A-F]{2} 5A 53 00 ", ao);
  std::size_t wr = find_line(log, " host 7E 00 04 08 [0-9A-F]{2} 57 52 ", zs);
  EXPECT_NE(wr, std::string::npos) << log;
}

TEST_F(Monitor, WithoutATapListJoiningOpensAtStartAndAWaitingTapIsPaired) {
  start_sim({"--join-tap", kLamp});
  start_up();
  EXPECT_TRUE(app->wait_for_err("ERROR:Failed Fopen tap_list.txt", kReplyMs)) << app->err();
  EXPECT_TRUE(seen("Network Join Enabled", 0));
  ASSERT_TRUE(app->wait_for("Network Join Disabled", kReplyMs));
  ASSERT_TRUE(app->wait_for("Pairng: Index Number = 1. (Total 1)", kReplyMs)) << app->output();
  EXPECT_EQ(read_file(path("tap_list.txt")), "0013A200 40D4E5F6 unknown1\n");
  quit("Z");
}

TEST_F(Monitor, RefusedConsentTouchesNoModule) {
  start_sim();
  start_app();
  ASSERT_TRUE(app->wait_for("Simulated taps ahead.", 5000));
  app->send("n");
  EXPECT_EQ(app->wait_exit(5000), 0);
  EXPECT_EQ(read_file(frames).find(" host "), std::string::npos);
}

TEST_F(Monitor, ModuleThatDoesNotAnswerOrIsNoCoordinatorEndsStartUp) {
  struct Case {
    std::vector<std::string> options;
    const char* message;
  } cases[] = {
      {{"--no-vr", "3"}, "EXIT:NO RESPONCE FROM XBEE"},
      {{"--role", "22"}, "EXIT:XBEE NOT IN API MODE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    start_sim(c.options);
    start_app();
    app->send("Y");
    EXPECT_TRUE(app->wait_for(c.message, kStartMs)) << app->output();
    EXPECT_EQ(app->wait_exit(5000), 255);
    app.reset();
    sim->signal(SIGTERM);
    sim->wait_exit(3000);
    sim.reset();
  }
}

TEST_F(Monitor, KeepsTakingReadingsThroughLineFaults) {
  write_file(path("tap_list.txt"), kTapList);
  // Two version queries lost: start-up waits and goes on.  With seed 4 each kind of damage comes
  // within the first few radio frames, however the answers of a run fall.
  start_sim({"--no-vr", "2", "--seed", "4", "--drop", "0.15", "--duplicate", "0.15", "--corrupt",
             "0.15", "--stray", "0.15", "--oversize", "0.15", "--delay", "0.15:700"});
  start_up();
  // About a quarter of the answers are lost or damaged; the rest must still be taken.
  int before = count(app->output(), " Pow="), got = 0;
  for (int i = 0; i < 12 && got < 6; ++i) {
    key("p");
    app->pump(1000);
    got = count(app->output(), " Pow=") - before;
  }
  EXPECT_GE(got, 6);
  std::string log = read_file(frames);
  for (const char* note : {"# bad checksum", "# stray bytes", "# oversized frame", "dropped"})
    EXPECT_NE(log.find(note), std::string::npos) << note;
  quit("Q");
  auto logged = logged_energy(dir.path());
  auto sent = sent_energy(read_file(frames));
  for (const auto& [tap, values] : logged)
    for (const std::string& v : values)
      EXPECT_TRUE(sent[tap].count(v)) << "logged energy no tap sent intact: " << tap << " " << v;
}

TEST_F(Monitor, ComesBackAfterTheModuleIsUnpluggedAndReplugged) {
  write_file(path("tap_list.txt"), kTapList);
  start_sim();
  start_up();
  // The first pass asks every tap for its energy: unplugged while those requests go out, the
  // line would fail on one of them rather than on the 'p' below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app->wait_for("PowSum=", kReplyMs)) << app->output();
  sim->signal(SIGUSR2);
  ASSERT_TRUE(sim->wait_for("unplugged", 5000)) << sim->output();
  key("p");  // the write fails: the port is closed and reopened until the module is back
  ASSERT_TRUE(app->wait_for("RESET serial", kReplyMs)) << app->output();
  sim->signal(SIGUSR2);
  ASSERT_TRUE(sim->wait_for("replugged", 5000));
  // The recovery tries every 6 s; the frame that failed goes out again once it succeeds.
  ASSERT_TRUE(app->wait_for("Recieved from Tap", 20000)) << app->output();
  int before = count(app->output(), " Pow=");
  key("p");
  EXPECT_TRUE(app->wait_for("Get Power for 3 Taps", kReplyMs));
  app->pump(1500);
  EXPECT_GT(count(app->output(), " Pow="), before) << app->output();
  quit("Q");
}
