// The whole program on a disk whose every sync takes seconds (a preloaded library slows
// fdatasync, fsync and syncfs), with the simulator on its line: a tap paired into a new list,
// an energy reading logged, keys at random moments and a quit.  The loop must not wait for the
// disk: keys and the quit are answered within a second, every timed request goes out in its own
// second, the pairing is reported only once its line is synced, and the log is synced at the
// stop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <sstream>

#include "harness/deadline.h"
#include "harness/names.h"
#include "harness/rig.h"

namespace {

const std::string kShim = VANTOR_BUILD_DIR "/tests/libslow_sync.so";
constexpr long kAnswerMs = 1000;

// One request frame of the simulator's log: the second of the minute it arrived in and the
// attribute it asks for.
struct Request {
  int second;
  int attribute;
};

// The explicit addressing frames (0x11) the host sent, from "hh:mm:ss.mmm host  7E 00 ..." lines.
std::vector<Request> requests(const std::string& log) {
  std::vector<Request> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 20 || line.compare(13, 5, "host ") != 0) continue;
    std::istringstream hex(line.substr(18));
    std::vector<int> bytes;
    for (std::string b; hex >> b && b != "#";) bytes.push_back(std::stoi(b, nullptr, 16));
    if (bytes.size() < 6 || bytes[3] != 0x11) continue;
    const std::size_t n = bytes.size();
    out.push_back({std::stoi(line.substr(6, 2)), bytes[n - 3] | bytes[n - 2] << 8});
  }
  return out;
}

class SlowDisk : public ::testing::TestWithParam<int>, protected MonitorRig {
 protected:
  void TearDown() override {
    if (HasFailure() && app) std::cerr << report();
    stop();
  }
  // Types `k` and returns the ms until it is taken (-1: not within 5 s).
  long answer(const char* k) {
    const Stopwatch w;
    return MonitorRig::key(k, 5000) ? w.ms() : -1;
  }
};

TEST_P(SlowDisk, KeysAndTheTimetableNeverWaitForTheDisk) {
  if (const char* e = std::getenv("VANTOR_EMULATOR"); e != nullptr && *e != '\0')
    GTEST_SKIP() << "the library is not preloaded into an emulated program";
  const int sync_ms = GetParam();
  const std::string syncs = path("syncs.txt");
  // No tap list: joining is open from the start, and the lamp waiting to join is paired into a
  // new list.
  ASSERT_TRUE(start_sim({"--join-tap", sim_tap(kLamp, "60")}, 5000)) << sim->output();
  ProcessOptions o;
  o.cwd = dir.path();
  o.capture_stderr = true;
  o.env = {"LD_PRELOAD=" + kShim, "SLOW_SYNC_MS=" + std::to_string(sync_ms),
           "SLOW_SYNC_LOG=" + syncs, asan_options_with("verify_asan_link_order=0")};
  app = std::make_unique<Process>(std::vector<std::string>{kProgramPath, "--yes", link}, o);
  ASSERT_TRUE(app->wait_for("Started XBee 00", kStartUpMs)) << app->output() << app->err();
  ASSERT_TRUE(app->wait_for("New Device Found", 10000)) << app->output();

  // Keys while the list's line waits for the disk, and after.
  std::mt19937 rng(static_cast<unsigned>(std::time(nullptr)));
  std::uniform_int_distribution<int> gap(50, 600);
  long worst = 0;
  int keys = 0;
  bool paired = false;
  const std::string pairing = "Pairng: Index Number = 1. (Total 1)";
  const Stopwatch since;
  while (!paired && since.ms() < 4 * sync_ms + 10000) {
    const long ms = answer("f");
    ASSERT_GE(ms, 0) << "a key was not taken\n" << app->output();
    worst = std::max(worst, ms);
    ++keys;
    paired = app->output().find(pairing) != std::string::npos;
    if (paired) {
      // Printed only after its line and the new list's directory entry were synced.
      const std::string done = read_file(syncs);
      EXPECT_NE(done.find("/tap_list.txt "), std::string::npos) << done;
      EXPECT_NE(done.find(dir.path() + " "), std::string::npos) << done;
    }
    app->pump(gap(rng));
  }
  ASSERT_TRUE(paired) << app->output();
  EXPECT_GE(since.ms(), sync_ms) << "reported before the sync could have ended";
  // A reading of the new tap for its log, then keys for a few seconds more.
  ASSERT_GE(answer("s"), 0) << app->output();
  ASSERT_TRUE(seen("Recieved from Tap 1 PowSum=", 5000)) << app->output();
  const Stopwatch more;
  while (more.ms() < 5000) {
    const long ms = answer("f");
    ASSERT_GE(ms, 0) << app->output();
    worst = std::max(worst, ms);
    ++keys;
    app->pump(gap(rng));
  }
  EXPECT_LT(worst, kAnswerMs) << "the slowest of " << keys << " keys";
  const Stopwatch quit;
  app->send("Q");
  ASSERT_TRUE(app->wait_for(" Bye!\n", 5000)) << app->output();
  const long quit_ms = quit.ms();
  EXPECT_LT(quit_ms, kAnswerMs) << "Q answered late";
  // The stop syncs the log's line (and its new directory entry) before the program ends.
  EXPECT_EQ(app->wait_exit(6 * sync_ms + 10000), 0) << app->output() << app->err();
  EXPECT_NE(read_file(syncs).find("/" + kLamp.log() + " "), std::string::npos)
      << "the log was not synced at the stop\n"
      << read_file(syncs);
  std::cout << keys << " keys, the slowest answered in " << worst << " ms; Q in " << quit_ms
            << " ms\n";

  // Every timed request in its own second; the energy requests came from the key 's'.
  sim->pump(0);
  int timed = 0;
  for (const Request& r : requests(read_file(sim_log))) {
    if (r.attribute == 0x4000) {
      ++timed;
      EXPECT_EQ(r.second % 20, 5) << "power request at second " << r.second;
    } else if (r.attribute == 0x4002) {
      ++timed;
      EXPECT_EQ(r.second, 55) << "elapsed-time request at second " << r.second;
    }
  }
  std::cout << timed << " timed requests\n";
}

INSTANTIATE_TEST_SUITE_P(SyncTakes, SlowDisk, ::testing::Values(3000, 7000),
                         [](const auto& test) { return std::to_string(test.param) + "ms"; });

}  // namespace
