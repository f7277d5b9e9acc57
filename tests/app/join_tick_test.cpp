// The minute tick that closes a join window opened with J, against the simulator with 8 taps:
// the round's requests go out, the two NJ exchanges run while the taps answer, and every answer
// still reaches the tap logs.  The monitor's own passes run here, on a clock the test moves.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/monitor.h"
#include "app/sinks.h"
#include "harness/deadline.h"
#include "harness/records.h"
#include "support/process.h"
#include "support/pty.h"
#include "xbee/compat.h"

namespace {

const std::string kSim = VANTOR_BUILD_DIR "/xbee_sim";
constexpr int kTaps = 8;

std::tm at(int min, int sec) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 20;
  t.tm_hour = 12;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

int logged_lines(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".csv") continue;
    std::istringstream in(read_file(e.path()));
    for (std::string line; std::getline(in, line);) ++n;
  }
  return n;
}

// The simulator on a pseudo-terminal, the default port opened on it; both closed at the end.
class SimLine {
 public:
  SimLine(const std::string& link, std::vector<std::string> argv) : sim_(argv) {
    xbee_reset_globals();
    xbee_com_path.fill('\0');
    if (!sim_.wait_for("link " + link, 10000)) return;
    CaptureFd quiet(2);
    open_ = sci_init_path(link.c_str()) == 1;
  }
  ~SimLine() {
    close_serial_port();
    xbee_com_path.fill('\0');
    sim_.signal(SIGTERM);
    sim_.wait_exit(5000);
  }
  SimLine(const SimLine&) = delete;
  SimLine& operator=(const SimLine&) = delete;
  bool open() const { return open_; }
  std::string output() { return sim_.output(); }

 private:
  Process sim_;
  bool open_ = false;
};

TEST(JoinTick, ClosingTheWindowLosesNoReply) {
  TempCwd dir;
  const std::string link = dir.path() + "/xbee";
  std::vector<std::string> argv{kSim, "--link", link, "--seed", "7"};
  TapTable t;
  tapTableDefaults(t);
  for (int i = 0; i < kTaps; ++i) {
    const uint8_t a[8] = {0x00, 0x13, 0xA2, 0x00, 0x4F, 0x00, 0x40, static_cast<uint8_t>(i + 1)};
    std::copy(a, a + 8, tapAddr(t, i));
    char text[40];
    std::snprintf(text, sizeof text, "0013A2004F0040%02X:t%d:60", i + 1, i + 1);
    argv.push_back("--tap");
    argv.push_back(text);
  }
  t.count = kTaps;
  SimLine line(link, argv);
  ASSERT_TRUE(line.open()) << line.output();
  {
    CaptureFd quiet(2);
    // Explicit receive frames, as the monitor's start-up sets.
    ASSERT_EQ(local_at("ATAO01"), 0x00);
  }

  CaptureFd out(1);
  LoopState st;
  st.lastMinute = 33;
  st.lastSecond = 50;
  loopPass(t, st, at(33, 50), 'J');
  ASSERT_EQ(st.joinOpen, 1);
  // The tick: 8 requests, then joining closed with two NJ exchanges.
  loopPass(t, st, at(34, 7), NO_KEY);
  EXPECT_EQ(st.joinOpen, 0);
  const Deadline end(10000);
  while (logged_lines(dir.path()) < kTaps && !end.passed()) loopPass(t, st, at(34, 7), NO_KEY);
  const std::string text = out.finish();

  EXPECT_EQ(logged_lines(dir.path()), kTaps) << text;
  for (int i = 0; i < kTaps; ++i)
    EXPECT_EQ(t.tap[static_cast<std::size_t>(i)].flag, 1) << "tap " << i + 1 << "\n" << text;
  // The console keeps its order: the round, then joining closed, then the answers.
  const auto round = text.find("Get PowSum for 8 Taps");
  const auto closed = text.find("Network Join Disabled");
  const auto first = text.find("PowSum=");
  ASSERT_NE(round, std::string::npos) << text;
  EXPECT_LT(round, closed);
  EXPECT_LT(closed, first);
}

// The window a missing list opens at start: the tick of the first pass and any other tick less
// than 60 s after the start leave it open; the first one after them closes it.
TEST(JoinTick, TheStartWindowLastsUntilAMinuteChangeAtLeastSixtySecondsLater) {
  TempCwd dir;
  const std::string link = dir.path() + "/xbee";
  SimLine line(link, {kSim, "--link", link});
  ASSERT_TRUE(line.open()) << line.output();
  struct Case {
    int start_sec;  // the start at 12:33:start_sec
    int closes_at;  // the minute whose tick closes the window
  } cases[] = {{0, 34}, {1, 35}, {59, 35}};
  CaptureFd out(1);
  TapTable t;
  tapTableDefaults(t);
  for (const Case& c : cases) {
    LoopState st;
    st.joinOpen = 1;
    std::tm start = at(33, c.start_sec);
    start.tm_isdst = -1;
    st.joinHoldUntil = std::mktime(&start) + 60;
    for (int min = 33; min <= 35; ++min) {
      loopPass(t, st, at(min, 0), NO_KEY);
      EXPECT_EQ(st.joinOpen, min < c.closes_at ? 1 : 0) << c.start_sec << " s, minute " << min;
    }
  }
  out.finish();
}

// The sinks hear every opening and closing of joining, whoever asked for it: the J key and the
// tick that closes it, a sink's request of a timed window and that window's end, a sink's close.
TEST(JoinTick, TheSinksHearJoiningOpenAndClose) {
  TempCwd dir;
  const std::string link = dir.path() + "/xbee";
  SimLine line(link, {kSim, "--link", link});
  ASSERT_TRUE(line.open()) << line.output();
  struct Heard {
    std::string events;  // 'o' opened, 'c' closed
    int ask = SINK_JOIN_NONE;
  } heard;
  EventSink s;
  s.ctx = &heard;
  s.joining = [](void* ctx, bool open) { static_cast<Heard*>(ctx)->events += open ? 'o' : 'c'; };
  s.pass = [](void* ctx) {
    Heard& h = *static_cast<Heard*>(ctx);
    const int ask = h.ask;
    h.ask = SINK_JOIN_NONE;
    return ask;
  };
  sinksClear();
  ASSERT_TRUE(sinkAdd(s));
  CaptureFd out(1);
  TapTable t;
  tapTableDefaults(t);
  LoopState st;
  st.lastMinute = 33;
  st.lastSecond = 50;
  const auto pass = [&](int min, int sec, int key = NO_KEY) { loopPass(t, st, at(min, sec), key); };
  pass(33, 50, 'J');
  pass(33, 55);
  pass(34, 0);  // the tick closes it
  EXPECT_EQ(heard.events, "oc");
  heard.ask = 3;
  pass(34, 10);
  pass(34, 12);
  EXPECT_EQ(heard.events, "oco") << "the window closed before its 3 s";
  pass(34, 13);
  EXPECT_EQ(heard.events, "ococ");
  heard.ask = SINK_JOIN_OPEN;
  pass(34, 20);
  heard.ask = 0;
  pass(34, 21);
  EXPECT_EQ(heard.events, "ocococ");
  pass(35, 0);
  EXPECT_EQ(heard.events, "ocococ") << "a closed window closed again";
  sinksClear();
  const std::string text = out.finish();
  EXPECT_EQ(count_text(text, "Network Join Enabled"), 3) << text;
}

}  // namespace
