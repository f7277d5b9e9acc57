// A line that damages about one frame in ten: the monitor keeps polling, and every summation
// answer that reached it intact is in the tap logs exactly once.
#include <gtest/gtest.h>

#include <chrono>

#include "fault/rig.h"

namespace {

using rig::Readings;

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
  r.start(4, args);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
  const int damaged = rig::count_text(log, "# bad checksum") + rig::count_text(log, "# stray") +
                      rig::count_text(log, "# oversized");
  EXPECT_GT(damaged, 5) << "the line hardly damaged anything";
  const Readings sent = r.sent(), logged = r.logged();
  EXPECT_GT(rig::count_of(sent), rounds * 2) << "too few answers came through";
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
