// The tap monitor as a user runs it: the program on a terminal, the simulator on its serial line,
// keys typed, files in a fresh working directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "harness/names.h"
#include "harness/rig.h"

namespace fs = std::filesystem;

namespace {

const std::string kTapList = tap_list_line(kFridge) + tap_list_line(kTv) + tap_list_line(kKettle);
const std::string kJoiner = sim_tap(kLamp, "40");

constexpr int kStartMs = kStartUpMs;
constexpr int kReplyMs = 10000;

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

class Monitor : public ::testing::Test, protected MonitorRig {
 protected:
  const std::string& frames = sim_log;

  void TearDown() override {
    if (HasFailure() && app) std::cerr << report();
    stop();
  }

  void start_sim(const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(MonitorRig::start_sim(extra, 5000)) << sim->output();
  }

  // Consent and module start-up, up to the main loop.
  void start_up() {
    ASSERT_TRUE(MonitorRig::start_up("Y", {"Telvane 1.91", "40B4A3C1 COORD.", "Started XBee 00"}))
        << app->output();
  }

  // Types `key` and waits for the program to take it.
  void key(const char* k) { ASSERT_TRUE(MonitorRig::key(k, kReplyMs)) << app->output(); }

  void quit(const char* k = "Q") {
    key(k);
    ASSERT_TRUE(app->wait_for("Bye!", kReplyMs)) << app->output();
    EXPECT_EQ(app->wait_exit(5000), 0);
  }

  // Every logged energy reading is one that a tap sent intact.
  void expect_logged_were_sent() {
    const Readings sent_ones = sent();
    for (const auto& [reading, times] : logged())
      EXPECT_TRUE(sent_ones.count(reading))
          << "logged energy no tap sent intact: " << reading.first << " " << reading.second;
  }
};

}  // namespace

TEST_F(Monitor, StartsPollsLogsWritesTheStatusPageSummarisesAndQuits) {
  write_file(path("tap_list.txt"), kTapList);
  start_sim({"--tap", sim_tap(kFridge, "fridge"), "--tap", sim_tap(kTv, "120"), "--tap",
             sim_tap(kKettle, "kettle")});
  start_up();
  EXPECT_TRUE(seen("Total 3 devices", 0));
  // The first pass asks every tap for its energy at once; the answers come in any order.
  for (const char* t : {"Tap 1 PowSum=", "Tap 2 PowSum=", "Tap 3 PowSum="})
    EXPECT_TRUE(seen(t, kReplyMs)) << t;
  for (const TestTap* t : {&kFridge, &kTv, &kKettle})
    EXPECT_TRUE(wait_file(t->log(), kReplyMs)) << t->log();

  key("p");
  ASSERT_TRUE(app->wait_for("Get Power for 3 Taps", kReplyMs));
  EXPECT_TRUE(app->wait_for("Recieved from Tap 2 Pow=120[W]", kReplyMs)) << app->output();
  key("t");
  EXPECT_TRUE(app->wait_for("Time=", kReplyMs));
  key("o");
  EXPECT_TRUE(app->wait_for("Temp=", kReplyMs));

  // Seconds 10, 30 and 50 rewrite the status page.
  ASSERT_TRUE(wait_file_text("examples/htdocs/index.html", "</html>", 25000));
  std::string page = read_file(path("examples/htdocs/index.html"));
  for (const std::string& s : std::vector<std::string>{"fridge", "tv", "kettle"})
    EXPECT_NE(page.find(s), std::string::npos) << s;
  // No link before the summary has written the page it leads to (unless minute 0's run did).
  if (app->output().find("Compress Data") == std::string::npos) {
    EXPECT_EQ(page.find(kFridge.log() + ".html"), std::string::npos) << page;
  }

  key("c");
  for (const TestTap* t : {&kFridge, &kKettle})
    EXPECT_TRUE(wait_file("htdocs/" + t->log() + ".html", kReplyMs)) << t->log();
  bool daily = false;
  for (const auto& e : fs::directory_iterator(path("data")))
    daily |= std::regex_match(e.path().filename().string(), std::regex("[0-9]{6}_" + kTv.log()));
  EXPECT_TRUE(daily);
  quit("Q");

  ASSERT_EQ(taps_of(logged()), 3);
  expect_logged_were_sent();
}

TEST_F(Monitor, PairsTheTapThatJoinsOnJAndRestoresTheModuleOnX) {
  write_file(path("tap_list.txt"), tap_list_line(kFridge));
  start_sim({"--tap", sim_tap(kFridge, "50"), "--join-tap", kJoiner});
  start_up();
  key("J");
  ASSERT_TRUE(app->wait_for("Network Join Enabled", kReplyMs));
  ASSERT_TRUE(app->wait_for("New Device Found", kReplyMs)) << app->output();
  ASSERT_TRUE(app->wait_for("Pairng: Index Number = 2. (Total 2)", kReplyMs));
  EXPECT_EQ(read_file(path("tap_list.txt")),
            tap_list_line(kFridge) + kLamp.listed() + " unknown1\n");
  // The new tap has not given its energy this minute; the old one has (a duplicate now).
  key("s");
  EXPECT_TRUE(app->wait_for("Recieved from Tap 2 PowSum=", kReplyMs)) << app->output();
  EXPECT_TRUE(wait_file(kLamp.log(), kReplyMs));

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
  start_sim({"--join-tap", kJoiner});
  start_up();
  EXPECT_TRUE(app->wait_for_err("ERROR:Failed Fopen tap_list.txt", kReplyMs)) << app->err();
  EXPECT_TRUE(seen("Network Join Enabled", 0));
  ASSERT_TRUE(app->wait_for("Pairng: Index Number = 1. (Total 1)", kReplyMs)) << app->output();
  EXPECT_EQ(read_file(path("tap_list.txt")), kLamp.listed() + " unknown1\n");
  // The first pass's tick leaves the window of the start open.
  EXPECT_EQ(app->output().find("Network Join Disabled"), std::string::npos) << app->output();
  // The name in the list is the tap's name at once, on the page too.
  key("p");
  ASSERT_TRUE(app->wait_for("Recieved from Tap 1 Pow=40[W]", kReplyMs)) << app->output();
  EXPECT_TRUE(wait_file_text("examples/htdocs/index.html", "unknown1", 25000));
  EXPECT_EQ(read_file(path("examples/htdocs/index.html")).find("TAP_1"), std::string::npos);
  quit("Z");
}

TEST_F(Monitor, RefusedConsentTouchesNoModule) {
  start_sim();
  start_app();
  ASSERT_TRUE(app->wait_for(notice, 5000));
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
  int before = count_text(app->output(), " Pow="), got = 0;
  for (int i = 0; i < 12 && got < 6; ++i) {
    key("p");
    app->pump(1000);
    got = count_text(app->output(), " Pow=") - before;
  }
  EXPECT_GE(got, 6);
  std::string log = read_file(frames);
  for (const char* note : {"# bad checksum", "# stray bytes", "# oversized frame", "dropped"})
    EXPECT_NE(log.find(note), std::string::npos) << note;
  quit("Q");
  expect_logged_were_sent();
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
  int before = count_text(app->output(), " Pow=");
  key("p");
  EXPECT_TRUE(app->wait_for("Get Power for 3 Taps", kReplyMs));
  app->pump(1500);
  EXPECT_GT(count_text(app->output(), " Pow="), before) << app->output();
  quit("Q");
}
