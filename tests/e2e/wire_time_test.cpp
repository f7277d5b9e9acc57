// The timetable as the line sees it: the whole program on the real clock, a module played on the
// pseudo-terminal that stamps each request frame with the wall time of its arrival, and every
// round checked against the second it belongs to, with busy processes on every core for the
// second half; temperature is polled every minute.  VANTOR_WIRE_SECONDS sets the length (default
// 125: two minute ticks and more).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "harness/deadline.h"
#include "harness/files.h"
#include "harness/names.h"
#include "harness/process.h"
#include "harness/pty.h"
#include "harness/rig.h"

namespace {

struct Arrival {
  uint16_t attribute;  // the ZCL attribute asked for
  time_t sec;          // wall clock at arrival
  long ms;
};

// The timetable's requests by attribute, and the second of the minute (mod `every`) they are due.
struct Trigger {
  const char* name;
  uint16_t attribute;
  int every;
  int at;
};
constexpr std::array<Trigger, 4> kTriggers = {{
    {"energy", 0x4001, 60, 0},
    {"power", 0x4000, 20, 5},
    {"elapsed time", 0x4002, 60, 55},
    {"temperature", 0x4003, 60, 35},  // --poll-temperature 1
}};

// Busy loops on every core this test may run on while the object lives.
class Load {
 public:
  Load() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    for (int i = 0; i < cores; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Load() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  std::vector<pid_t> pids_;
};

int local_second(time_t t) {
  tm lt{};
  localtime_r(&t, &lt);
  return lt.tm_sec;
}

TEST(WireTime, EveryTriggerSecondSendsItsRoundOnceWithinThatSecond) {
  const char* env = std::getenv("VANTOR_WIRE_SECONDS");
  const int seconds = env != nullptr ? std::max(30, std::atoi(env)) : 125;
  TempCwd dir;
  lay_out_workdir(dir.path(), "Wire time run.");
  write_file(dir.path() + "/tap_list.txt", tap_list_line(kFridge) + tap_list_line(kTv));

  PtyPair pty;
  std::mutex mu;
  std::vector<Arrival> arrivals;
  FakeModule module(pty, [&](const Bytes& f) -> std::vector<Reply> {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (frame_type(f) == 0x11 && f.size() >= 4) {
      const auto attr = static_cast<uint16_t>(f[f.size() - 3] | f[f.size() - 2] << 8);
      const std::lock_guard<std::mutex> lock(mu);
      arrivals.push_back({attr, now.tv_sec, now.tv_nsec / 1000000});
    }
    const Bytes answer = coordinator_answer(f);
    if (answer.empty()) return {};
    return {Reply{answer}};
  });

  ProcessOptions o;
  o.cwd = dir.path();
  o.capture_stderr = true;
  Process app({kProgramPath, "--yes", "--poll-temperature", "1", pty.slave_name}, o);
  ASSERT_TRUE(app.wait_for("Started XBee 00\n", kStartUpMs)) << app.output() << app.err();
  timespec begin{};
  clock_gettime(CLOCK_REALTIME, &begin);
  app.pump(seconds * 1000 / 2);
  {
    const Load load;
    app.pump(seconds * 1000 / 2);
  }
  timespec end{};
  clock_gettime(CLOCK_REALTIME, &end);
  ASSERT_TRUE(app.running()) << app.output() << app.err();
  app.send("Q");
  EXPECT_TRUE(app.wait_for("Bye!\n", 10000)) << app.unread();
  EXPECT_EQ(app.wait_exit(10000), 0);
  module.stop();

  // Rounds: the frames of one attribute within a second of each other, 2 taps each.
  struct Round {
    time_t sec;
    long last_ms;
    time_t last_sec;
    int frames;
  };
  std::map<uint16_t, std::vector<Round>> rounds;
  for (const Arrival& a : arrivals) {
    auto& list = rounds[a.attribute];
    const long long at = static_cast<long long>(a.sec) * 1000 + a.ms;
    if (!list.empty() &&
        at - (static_cast<long long>(list.back().last_sec) * 1000 + list.back().last_ms) < 1000) {
      list.back().last_sec = a.sec;
      list.back().last_ms = a.ms;
      ++list.back().frames;
      continue;
    }
    list.push_back({a.sec, a.ms, a.sec, 1});
  }

  // Every due second strictly inside the run (the first pass's minute tick comes at any second).
  for (const Trigger& t : kTriggers) {
    std::vector<time_t> due;
    for (time_t s = begin.tv_sec + 1; s < end.tv_sec; ++s) {
      if (local_second(s) % t.every == t.at) due.push_back(s);
    }
    std::vector<time_t> seen;
    std::ostringstream off;
    long worst = 0;
    for (const Round& r : rounds[t.attribute]) {
      if (r.sec <= begin.tv_sec || r.sec >= end.tv_sec) continue;
      seen.push_back(r.sec);
      worst = std::max(worst, r.last_ms);
      EXPECT_EQ(r.last_sec, r.sec) << t.name << " round that began at second "
                                   << local_second(r.sec) << " ended in the next";
      EXPECT_EQ(r.frames, 2) << t.name << " round at second " << local_second(r.sec);
      if (local_second(r.sec) % t.every != t.at) off << " " << local_second(r.sec);
    }
    EXPECT_EQ(off.str(), "") << t.name << " requests on the wire at these seconds";
    EXPECT_EQ(seen, due) << t.name << ": rounds skipped or repeated";
    std::cout << t.name << ": " << seen.size() << " rounds of " << due.size()
              << " due, the last frame of a round at most " << worst << " ms into its second\n";
  }
}

}  // namespace
