// Stops that must be heard at once, even while the monitor waits for an unplugged adapter, a
// tap list that is a FIFO, or a line that takes no bytes; and keys answered meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness/deadline.h"
#include "harness/files.h"
#include "harness/names.h"
#include "harness/process.h"
#include "harness/pty.h"
#include "harness/rig.h"

namespace {

struct Stop {
  const char* name;
  const char* key;
  int sig;
};

void PrintTo(const Stop& s, std::ostream* os) {
  *os << s.name;
}

class Unplugged : public ::testing::TestWithParam<Stop> {};

TEST_P(Unplugged, AStopEndsTheWaitForTheAdapterAtOnce) {
  TempCwd dir;
  const std::string link = dir.path() + "/xbee0";
  std::filesystem::create_directories(dir.path() + "/data");
  write_file(dir.path() + "/data/vantor_readme.txt", "Simulated taps ahead.\n");
  write_file(dir.path() + "/tap_list.txt", tap_list_line(kFridge));
  Process sim({kSimPath, "--link", link, "--tap", sim_tap(kFridge, "fridge")});
  ASSERT_TRUE(sim.wait_for("link " + link, 5000)) << sim.output();
  ProcessOptions o;
  o.cwd = dir.path();
  o.capture_stderr = true;
  Process app({kProgramPath, "--yes", link}, o);
  ASSERT_TRUE(app.wait_for("Started XBee 00", 30000)) << app.output() << app.err();
  ASSERT_TRUE(app.wait_for("PowSum=", 10000)) << app.output();
  sim.signal(SIGUSR2);
  ASSERT_TRUE(sim.wait_for("unplugged", 5000)) << sim.output();
  app.send("p");  // its request fails on the line: the port is reopened until the module is back
  ASSERT_TRUE(app.wait_for("RESET serial", 10000)) << app.output();
  const Stopwatch watch;
  if (GetParam().key) app.send(GetParam().key);
  if (GetParam().sig) app.signal(GetParam().sig);
  ASSERT_TRUE(app.wait_for(" Bye!\n", 3000)) << app.output();
  EXPECT_EQ(app.wait_exit(3000), 0);
  EXPECT_LT(watch.ms(), 3000);
  sim.signal(SIGTERM);
  sim.wait_exit(3000);
}

INSTANTIATE_TEST_SUITE_P(Stops, Unplugged,
                         ::testing::Values(Stop{"Q", "Q", 0}, Stop{"SIGTERM", nullptr, SIGTERM}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- many runs at once, each stopped by a signal at a random moment ----

constexpr int kTries = 20;
constexpr long kAnswerMs = 1000;  // a stop, and any key, is answered within a second
constexpr std::array<int, 3> kStopSignals = {SIGTERM, SIGINT, SIGHUP};
const std::string kRandomNotice = "Stop run notice.";

// One monitor in a directory of its own, on the simulator's link or on a module the test plays.
struct Run {
  TempDir dir;
  std::string link = dir.path() + "/xbee";
  std::unique_ptr<Process> sim;
  std::unique_ptr<PtyPair> pty;
  std::unique_ptr<FakeModule> module;
  std::unique_ptr<Process> app;

  void lay_out(bool fifo_list) {
    lay_out_workdir(dir.path(), kRandomNotice);
    const std::string list = dir.path() + "/tap_list.txt";
    if (fifo_list) {
      ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
    } else {
      write_file(list, tap_list_line(kFridge) + tap_list_line(kTv) + tap_list_line(kKettle));
    }
  }
  void start_sim() {
    sim = std::make_unique<Process>(
        std::vector<std::string>{kSimPath, "--link", link, "--tap", sim_tap(kFridge, "fridge"),
                                 "--tap", sim_tap(kTv, "60"), "--tap", sim_tap(kKettle, "60")});
  }
  void play_module() {
    pty = std::make_unique<PtyPair>();
    module = std::make_unique<FakeModule>(*pty, coordinator_handler());
    link = pty->slave_name;
  }
  void start_app() {
    ProcessOptions o;
    o.cwd = dir.path();
    o.capture_stderr = true;
    app = std::make_unique<Process>(std::vector<std::string>{kProgramPath, "--yes", link}, o);
  }
  ~Run() {
    if (app) app->kill();
    if (module) module->stop();
    if (sim) {
      sim->signal(SIGTERM);
      sim->wait_exit(3000);
    }
  }
};

// What a run is sent, at `at_ms` after the common start, and what it must answer.
struct Event {
  std::size_t run;
  long at_ms;
  int sig;   // 0: a key
  char key;  // with sig 0
};

// Fires the events in time order, and takes each answer: " -> Accepted" for a key, a time stamp
// and "Bye!" for a stop, followed by the exit with status 0.  Returns the slowest answer in ms.
long drive(std::vector<std::unique_ptr<Run>>& runs, std::vector<Event> events) {
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.at_ms < b.at_ms; });
  const Stopwatch clock;
  long worst = 0;
  for (const Event& e : events) {
    Run& r = *runs[e.run];
    while (clock.ms() < e.at_ms) {
      for (auto& other : runs) other->app->pump(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!r.app->running()) {
      ADD_FAILURE() << "run " << e.run << " ended before its stop\n"
                    << r.app->output() << r.app->err();
      continue;
    }
    r.app->pump(0);
    const std::size_t from = r.app->output().size();
    const Stopwatch answer;
    const std::string want = e.sig != 0 ? " Bye!\n" : " -> Accepted\n";
    if (e.sig != 0) {
      r.app->signal(e.sig);
    } else {
      r.app->send(std::string(1, e.key));
    }
    const bool got = r.app->wait_until(
        [&] { return r.app->output().find(want, from) != std::string::npos; }, 5000);
    const long ms = answer.ms();
    worst = std::max(worst, ms);
    EXPECT_TRUE(got) << "run " << e.run << " at " << e.at_ms << " ms: no \"" << want << "\" for "
                     << (e.sig != 0 ? strsignal(e.sig) : "a key") << "\n"
                     << r.app->output().substr(from) << r.app->err();
    EXPECT_LT(ms, kAnswerMs) << "run " << e.run << " at " << e.at_ms << " ms";
    if (e.sig != 0) {
      EXPECT_EQ(r.app->wait_exit(3000), 0) << "run " << e.run;
    }
  }
  return worst;
}

// The seed of a test's random moments, printed so a failure can be replayed
// (VANTOR_STOP_SEED).
std::mt19937 seeded(const char* what) {
  const char* env = std::getenv("VANTOR_STOP_SEED");
  const unsigned seed = env != nullptr ? static_cast<unsigned>(std::strtoul(env, nullptr, 10))
                                       : std::random_device{}();
  std::cout << what << ": seed " << seed << "\n";
  return std::mt19937(seed);
}

std::vector<std::unique_ptr<Run>> make_runs() {
  std::vector<std::unique_ptr<Run>> runs;
  for (int i = 0; i < kTries; ++i) runs.push_back(std::make_unique<Run>());
  return runs;
}

// Each run up to its main loop with its first energy round asked.
void through_start(std::vector<std::unique_ptr<Run>>& runs) {
  for (auto& r : runs) {
    ASSERT_TRUE(r->app->wait_for("Started XBee 00\n", kStartUpMs))
        << r->app->output() << r->app->err();
  }
}

TEST(RandomStops, SignalsWhileTheAdapterIsUnplugged) {
  auto rng = seeded("unplugged");
  auto runs = make_runs();
  for (auto& r : runs) {
    ASSERT_NO_FATAL_FAILURE(r->lay_out(false));
    r->start_sim();
  }
  for (auto& r : runs) ASSERT_TRUE(r->sim->wait_for("link " + r->link, 10000)) << r->sim->output();
  for (auto& r : runs) r->start_app();
  ASSERT_NO_FATAL_FAILURE(through_start(runs));
  for (auto& r : runs) r->sim->signal(SIGUSR2);
  // Over the first reopenings: a key, a round of requests for the line that is gone, and a
  // stop at a random moment after it.
  std::uniform_int_distribution<long> when(0, 6000);
  std::vector<Event> events;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const long key = when(rng);
    events.push_back({i, key, 0, 'f'});
    events.push_back({i, key + kAnswerMs, 0, 'p'});
    events.push_back({i, key + 2 * kAnswerMs + when(rng) / 3, kStopSignals[i % 3], 0});
  }
  std::cout << "slowest answer " << drive(runs, events) << " ms\n";
}

TEST(RandomStops, SignalsDuringAStartThatMeetsAFifoAsTheTapList) {
  auto rng = seeded("fifo");
  auto runs = make_runs();
  for (auto& r : runs) {
    ASSERT_NO_FATAL_FAILURE(r->lay_out(true));
    r->play_module();
    r->start_app();
  }
  for (auto& r : runs) ASSERT_TRUE(r->app->wait_for(kRandomNotice, 10000)) << r->app->output();
  // Start-up takes some 7 s; the list is read near its end.
  std::uniform_int_distribution<long> when(0, 9000);
  std::vector<Event> events;
  for (std::size_t i = 0; i < runs.size(); ++i)
    events.push_back({i, when(rng), kStopSignals[i % 3], 0});
  std::cout << "slowest answer " << drive(runs, events) << " ms\n";
  for (auto& r : runs) {
    if (r->app->output().find("Started XBee") == std::string::npos) continue;
    EXPECT_NE(r->app->err().find("ERROR:Failed Fopen tap_list.txt"), std::string::npos)
        << r->app->err();
  }
}

TEST(RandomStops, SignalsAndKeysWhileTheLineTakesNoBytes) {
  auto rng = seeded("stalled line");
  auto runs = make_runs();
  for (auto& r : runs) {
    ASSERT_NO_FATAL_FAILURE(r->lay_out(false));
    r->play_module();
    r->start_app();
  }
  ASSERT_NO_FATAL_FAILURE(through_start(runs));
  // Output suspended: every write meets a line that takes nothing.
  for (auto& r : runs) ASSERT_EQ(tcflow(r->pty->slave, TCOOFF), 0);
  std::uniform_int_distribution<long> when(0, 7000);
  std::vector<Event> events;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const long first = when(rng);
    events.push_back({i, first, 0, 'p'});  // a round of writes that stall
    // The next key typed while those writes wait for the line, or while the port is reopened.
    events.push_back({i, first + 10 + when(rng) / 7, 0, 'f'});
    events.push_back({i, first + 2 * kAnswerMs + when(rng) / 2, kStopSignals[i % 3], 0});
  }
  std::cout << "slowest answer " << drive(runs, events) << " ms\n";
  for (auto& r : runs) EXPECT_NE(r->app->err().find("sci_write ERR"), std::string::npos);
}

}  // namespace
