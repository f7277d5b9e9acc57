// The loop goes on while the line drips, while a replugged module stays silent or is set up anew,
// and through bursts of join signals: keys typed at random moments are answered, and Q ends the
// program, within a second.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "harness/deadline.h"
#include "harness/files.h"
#include "harness/names.h"
#include "harness/rig.h"

namespace {

constexpr long kAnswerMs = 1000;
constexpr int kKeys = 5;

class LoopGoesOn : public ::testing::Test, protected MonitorRig {
 protected:
  std::mt19937 rng{std::random_device{}()};

  void TearDown() override {
    if (HasFailure() && app) std::cerr << report() << app->err();
    stop();
  }

  void start(const std::vector<std::string>& sim_args, const std::string& tap_list) {
    write_file(path("tap_list.txt"), tap_list);
    ASSERT_TRUE(start_sim(sim_args, 5000)) << sim->output();
    ASSERT_TRUE(start_up("y")) << app->output() << app->err();
  }

  // `n` keys 'f' at random moments within about `span_ms`: each one's " -> Accepted" must come
  // within a second.  The slowest answer.
  long keysAnswered(int n, int span_ms) {
    std::uniform_int_distribution<int> gap(50, std::max(60, 2 * span_ms / n));
    long worst = 0;
    for (int i = 0; i < n; ++i) {
      pump(gap(rng));
      const Stopwatch watch;
      EXPECT_TRUE(key("f", 5000)) << app->output();
      worst = std::max(worst, watch.ms());
    }
    EXPECT_LT(worst, kAnswerMs);
    std::cout << "slowest of " << n << " keys: " << worst << " ms\n";
    return worst;
  }

  // The local AT commands the monitor sent after the replug, in order, each followed by a blank;
  // the polls of the taps (explicit addressing frames) left out.
  std::string commandsAfterReplug() {
    const std::string log = read_file(sim_log);
    std::istringstream lines(log.substr(log.rfind("---- replugged")));
    std::string line, out;
    while (std::getline(lines, line)) {
      const std::size_t at = line.find(" host ");
      if (at == std::string::npos) continue;
      std::istringstream hex(line.substr(at + 6));
      std::vector<int> b;
      std::string tok;
      while (hex >> tok && tok != "#") b.push_back(std::stoi(tok, nullptr, 16));
      if (b.size() > 6 && b[3] == 0x08) out += std::string{char(b[5]), char(b[6]), ' '};
    }
    return out;
  }

  // Q at a random moment: "Bye!" within a second and the exit.
  void quits() {
    pump(std::uniform_int_distribution<int>(0, 300)(rng));
    const Stopwatch watch;
    app->send("Q");
    ASSERT_TRUE(app->wait_for(" Bye!\n", 5000)) << app->output();
    EXPECT_LT(watch.ms(), kAnswerMs);
    EXPECT_EQ(app->wait_exit(5000), 0);
  }
};

// A frame of the longest length, a byte every 30 ms (8.3 s in all): taken whole, and nothing
// waits for it meanwhile.
TEST_F(LoopGoesOn, WhileAFrameDripsIn) {
  ASSERT_NO_FATAL_FAILURE(start({"--drip", "100000:273:30"}, ""));
  sim->signal(SIGWINCH);
  keysAnswered(kKeys, 5000);
  app->wait_until([] { return false; }, 4000);  // the rest of it
  sim->signal(SIGWINCH);
  keysAnswered(2, 1500);
  ASSERT_NO_FATAL_FAILURE(quits());
  EXPECT_NE(app->err().find(" 0 cut short"), std::string::npos) << app->err();
}

// The module comes back from a replug but answers nothing: the check and each set-up take
// seconds of the module's timeouts, tried again and again, and the keys are answered meanwhile.
TEST_F(LoopGoesOn, WhileARepluggedModuleStaysSilent) {
  ASSERT_NO_FATAL_FAILURE(start({"--mute-replugged"}, tap_list_line(kFridge)));
  sim->signal(SIGUSR2);
  ASSERT_TRUE(sim->wait_for("unplugged", 5000));
  pump(500);
  sim->signal(SIGUSR2);
  ASSERT_TRUE(sim->wait_for("replugged", 5000));
  ASSERT_TRUE(wait("Initialize XBee Port", 15000)) << app->output() << app->err();
  keysAnswered(kKeys, 4000);
  ASSERT_TRUE(app->wait_until(
      [&] { return app->err().find("did not come up again") != std::string::npos; }, 20000))
      << app->err();
  keysAnswered(2, 1000);
  ASSERT_NO_FATAL_FAILURE(quits());
}

// A module with its factory settings behind the replug is set up as at start (some 8 s of
// steps), its frames in order, and the taps are polled once it is up.
TEST_F(LoopGoesOn, WhileAFreshModuleIsSetUp) {
  ASSERT_NO_FATAL_FAILURE(start({"--fresh-replugged"}, tap_list_line(kFridge)));
  sim->signal(SIGUSR2);
  ASSERT_TRUE(sim->wait_for("unplugged", 5000));
  pump(500);
  sim->signal(SIGUSR2);
  ASSERT_TRUE(sim->wait_for("replugged", 5000));
  ASSERT_TRUE(wait("Initialize XBee Port", 15000)) << app->output() << app->err();
  keysAnswered(kKeys, 4000);
  // The banner's second half, the first poll and its answer, after those of the start.
  const auto twice = [&](const std::string& text) {
    return app->wait_until(
        [&] {
          const std::size_t first = app->output().find(text);
          return first != std::string::npos &&
                 app->output().find(text, first + 1) != std::string::npos;
        },
        15000);
  };
  ASSERT_TRUE(twice("40B4A3C1 COORD.")) << app->output();
  ASSERT_TRUE(seen("Pow=", 15000)) << app->output();
  ASSERT_NO_FATAL_FAILURE(quits());
  // The check finds the factory API options, then the set-up of the start.
  EXPECT_EQ(commandsAfterReplug(), "AO VR VR VR FR AP P0 P0 SH SL NJ NJ AO ZS WR ");
}

// A thousand SIGUSR1 in a burst: joining opened once or a few times, never a queue of a thousand
// join commands, and keys answered throughout.
TEST_F(LoopGoesOn, ThroughABurstOfJoinSignals) {
  ASSERT_NO_FATAL_FAILURE(start({}, tap_list_line(kFridge)));
  // Five waves of 200, a key typed a moment after each.
  long worst = 0;
  for (int wave = 0; wave < 5; ++wave) {
    for (int i = 0; i < 200; ++i) app->signal(SIGUSR1);
    pump(std::uniform_int_distribution<int>(0, 200)(rng));
    const Stopwatch watch;
    EXPECT_TRUE(key("f", 5000)) << app->output();
    worst = std::max(worst, watch.ms());
  }
  EXPECT_LT(worst, kAnswerMs);
  std::cout << "slowest of 5 keys: " << worst << " ms\n";
  ASSERT_TRUE(seen("Network Join Enabled", 5000)) << app->output();
  const std::string out = app->output();
  std::size_t opened = 0;
  for (std::size_t at = out.find("Network Join Enabled"); at != std::string::npos;
       at = out.find("Network Join Enabled", at + 1))
    ++opened;
  EXPECT_LE(opened, 20u) << "the signals were not taken together";
  ASSERT_NO_FATAL_FAILURE(quits());
}

}  // namespace
