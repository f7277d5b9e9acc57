// A line that damages about one frame in ten: the monitor keeps polling, and every summation
// answer that reached it intact is in the tap logs exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "fault/rig.h"

namespace {

using rig::Readings;

// The long run (tools/fault_run.sh) sets these; the suite runs short.
int from_env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Milliseconds of the day of a simulator log line ("hh:mm:ss.mmm ...").
long long log_ms(const std::string& line) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1;
  return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

// The shortest quiet on the line after a damaged frame, and how many damaged frames there were:
// what the simulator sends next must come late enough for a receiver to give up the cut frame.
std::pair<long long, int> quiet_after_damage(const std::string& log) {
  std::istringstream in(log);
  long long shortest = -1, damaged_at = -1;
  int damaged = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" sim  ") == std::string::npos) continue;
    const long long at = log_ms(line);
    if (damaged_at >= 0) {
      long long gap = at - damaged_at;
      if (gap < 0) gap += 24LL * 3600 * 1000;
      if (shortest < 0 || gap < shortest) shortest = gap;
      damaged_at = -1;
    }
    if (line.find("# bad checksum") != std::string::npos ||
        line.find("# stray bytes") != std::string::npos ||
        line.find("# oversized frame") != std::string::npos) {
      ++damaged;
      damaged_at = at;
    }
  }
  return {shortest, damaged};
}

struct Damage {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const Damage& d, std::ostream* os) {
  *os << d.name;
}

class DamagedLine : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedLine, EveryIntactSummationIsLoggedOnce) {
  rig::Rig r;
  std::vector<std::string> args{"--seed", "20261220"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  r.start(from_env("FAULT_RUN_TAPS", 4), args);
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::seconds(from_env("FAULT_RUN_SECONDS", 30));
  int rounds = 0;
  while (std::chrono::steady_clock::now() < end) {
    r.round(1500);
    if (::testing::Test::HasFatalFailure()) return;
    ++rounds;
    ASSERT_TRUE(r.tap->running()) << "stopped after " << rounds << " rounds\n" << r.tap->err();
  }
  // The last answers may still be on their way.
  r.tap->pump(1000);
  r.tap->send("Q");
  ASSERT_TRUE(r.wait("Bye!\n", 10000)) << r.tap->unread();
  EXPECT_EQ(r.tap->wait_exit(10000), 0);

  const std::string log = read_file(r.sim_log);
  const auto [quiet, damaged] = quiet_after_damage(log);
  const int frames = rig::count_text(log, " sim  ");
  const Readings sent = r.sent(), logged = r.logged();
  std::cout << GetParam().name << ": " << rounds << " rounds, " << frames
            << " frames from the module, " << damaged << " damaged (shortest quiet after one "
            << quiet << " ms); " << rig::count_of(sent) << " summations sent intact, "
            << rig::count_of(logged) << " logged\n";
  EXPECT_GT(damaged, frames / 20) << "the line hardly damaged anything";
  EXPECT_GE(quiet, 190) << "the simulator does not keep quiet after damage";
  EXPECT_GT(rig::count_of(sent), rounds * r.taps / 2) << "too few answers came through";
  EXPECT_EQ(sent, logged) << rig::difference(sent, logged) << r.tap->err();
  EXPECT_EQ(r.tap->err().find("Duplication"), std::string::npos) << r.tap->err();
  EXPECT_EQ(r.tap->output().find("RESET serial"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DamagedLine,
    ::testing::Values(Damage{"Mixed",
                             {"--corrupt", "0.04", "--stray", "0.03", "--oversize", "0.03"}},
                      Damage{"BadChecksums", {"--corrupt", "0.1"}}),
    [](const ::testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

}  // namespace
