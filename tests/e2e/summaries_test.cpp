// The summarising beside the loop, seen from outside: the whole program with the simulator, a
// few weeks of logs and syncs slowed (a preloaded library), so that 'C' takes seconds.  Keys are
// answered meanwhile, a 'c' typed during it runs after it, and each run's console lines come as
// one block once its files are in place.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "harness/deadline.h"
#include "harness/names.h"
#include "harness/rig.h"

namespace {

const std::string kShim = VANTOR_BUILD_DIR "/tests/libslow_sync.so";
constexpr int kDays = 20;

// `days` days of readings every ten minutes, ending yesterday.
std::string history(int days) {
  std::string log;
  const std::time_t now = std::time(nullptr);
  for (int d = days; d >= 1; --d) {
    const std::time_t t = now - static_cast<std::time_t>(d) * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    for (int m = 0; m < 24 * 60; m += 10) {
      char line[64];
      std::snprintf(line, sizeof line, "%04d/%02d/%02d,%02d:%02d, %d, 1, 1\n", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, m / 60, m % 60, 40 + m % 7);
      log += line;
    }
  }
  return log;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Summaries : public ::testing::Test, protected MonitorRig {
 protected:
  void TearDown() override {
    if (HasFailure() && app) std::cerr << report();
    stop();
  }
};

TEST_F(Summaries, RunsGoBesideTheLoopOneAfterAnotherTheirLinesTogether) {
  if (const char* e = std::getenv("VANTOR_EMULATOR"); e != nullptr && *e != '\0')
    GTEST_SKIP() << "the library is not preloaded into an emulated program";
  write_file(path("tap_list.txt"), tap_list_line(kFridge) + tap_list_line(kTv));
  for (const TestTap* t : {&kFridge, &kTv}) write_file(path(t->log()), history(kDays));
  ASSERT_TRUE(start_sim({"--tap", sim_tap(kFridge, "60"), "--tap", sim_tap(kTv, "60")}, 5000))
      << sim->output();
  ProcessOptions o;
  o.cwd = dir.path();
  o.capture_stderr = true;
  o.env = {"LD_PRELOAD=" + kShim, "SLOW_SYNC_MS=700",
           asan_options_with("verify_asan_link_order=0")};
  // The history's meters stand near zero and the simulator's far above: in the first hours of a
  // day the meter check would refuse the first summation as too fast a rise.
  app = std::make_unique<Process>(
      std::vector<std::string>{kProgramPath, "--yes", "--max-power", "1000", link}, o);
  ASSERT_TRUE(app->wait_for("Started XBee 00", kStartUpMs)) << app->output() << app->err();
  ASSERT_TRUE(seen("Recieved from Tap 2 PowSum=", 10000)) << app->output();
  const std::size_t from = app->output().size();

  ASSERT_TRUE(key("C", 1000)) << app->output();
  // While it runs: other keys at once, and a 'c' that waits for it.
  const Stopwatch w;
  // (That they came before the run ended is checked on its lines below.)
  ASSERT_TRUE(key("f", 2000)) << app->output();
  ASSERT_TRUE(key("c", 2000)) << app->output();
  ASSERT_TRUE(key("f", 2000)) << app->output();
  EXPECT_LT(w.ms(), 3000);
  const std::string all =
      "Compress Data All " + kTv.log() + "\n-- compress started (" + kTv.log() + ")\n";
  ASSERT_TRUE(seen(all, 30000)) << app->output();
  // Once its lines are printed its files are in place and its run log is written.
  EXPECT_TRUE(std::filesystem::exists(path("htdocs/" + kTv.log() + ".html")));
  const std::string run_log = read_file(path("data/log.txt"));
  EXPECT_EQ(run_log.substr(run_log.size() - 12), "done (ymd2)\n");
  // The 'c' run's last line.
  const std::string tv_started = "-- compress started (" + kTv.log() + ")\n";
  ASSERT_TRUE(
      app->wait_until([&] { return count(app->output().substr(from), tv_started) == 2; }, 30000))
      << app->output();
  ASSERT_TRUE(key("Q", 1000));
  ASSERT_TRUE(app->wait_for(" Bye!\n", 1000)) << app->output();
  EXPECT_EQ(app->wait_exit(20000), 0);

  // The 'C' block: its four lines, each tap's first with its stamp, with nothing of the loop's
  // between them, after the answers to the keys typed while it ran; the 'c' block after it, once
  // (it was asked once).  Stamps are taken out to compare the lines.
  const std::string out =
      std::regex_replace(app->output().substr(from),
                         std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (Compress Data))"), "$1");
  const std::string block = "Compress Data All " + kFridge.log() + "\n-- compress started (" +
                            kFridge.log() + ")\n" + all;
  const std::size_t at = out.find(block);
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_GE(at, 1u);
  EXPECT_EQ(out[at - 1], '\n') << "the run's stamp is not at the start of its line\n" << out;
  std::size_t answers = 0;
  for (std::size_t k = out.find(" -> Accepted\n"); k != std::string::npos && k < at;
       k = out.find(" -> Accepted\n", k + 1))
    ++answers;
  EXPECT_EQ(answers, 4u) << "keys waited for the run\n" << out;
  // (A run of minute 0 before the 'C' is the timetable's own; one asked during it is the same
  // run as the 'c' and waits with it.)
  const std::size_t hourly = out.find("Compress Data 20", at);
  ASSERT_NE(hourly, std::string::npos) << "the 'c' asked during 'C' did not wait for it\n" << out;
  const std::string date = out.substr(hourly + 14, 10);
  const std::string day = "Compress Data " + date + " " + kFridge.log() +
                          "\n-- compress started (" + kFridge.log() + ")\nCompress Data " + date +
                          " " + kTv.log() + "\n-- compress started (" + kTv.log() + ")\n";
  EXPECT_EQ(out.substr(hourly, day.size()), day) << out;
  EXPECT_EQ(count(out.substr(at), "Compress Data 20"), 2u) << out;
}

}  // namespace
