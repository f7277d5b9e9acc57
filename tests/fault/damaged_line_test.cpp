// A line that damages about one frame in ten, back to back: the monitor keeps polling, and every
// summation answer that reached it intact is in the tap logs exactly once, but those that a
// damaged frame's window swallowed when it happened to hold together as a frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "fault/rig.h"
#include "harness/deadline.h"

namespace {

using rig::Readings;

// The long run (tools/fault_run.sh) sets these; the suite runs short.
int from_env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// How many damaged frames the simulator sent (its frame log notes each).
int damaged_frames(const std::string& log) {
  int n = 0;
  for (const char* what : {"# bad checksum", "# stray bytes", "# oversized frame", "# bit flipped",
                           "# cut short", "# cut inside its value"})
    n += rig::count_text(log, what);
  return n;
}

// Against what the simulator sent: readings sent intact and not behind undetectable damage but
// not logged (lost); readings logged more often than sent intact, behind such damage or in the
// damaged frame whose window was taken (twice); and readings logged with a value that none of
// those had (wrong: garbage from inside a swallowing window taken for a reading).
struct Tally {
  int lost = 0, twice = 0, wrong = 0;
};
Tally tally(const Readings& sent, const Readings& behind, const Readings& taken,
            const Readings& logged) {
  Tally t;
  for (const auto& [key, times] : sent) {
    auto it = logged.find(key);
    const int got = it == logged.end() ? 0 : it->second;
    if (got < times) t.lost += times - got;
  }
  const auto times_in = [](const Readings& r, const auto& key) {
    auto it = r.find(key);
    return it == r.end() ? 0 : it->second;
  };
  for (const auto& [key, times] : logged) {
    const int most = times_in(sent, key) + times_in(behind, key) + times_in(taken, key);
    if (most == 0)
      t.wrong += times;
    else if (times > most)
      t.twice += times - most;
  }
  return t;
}

// The share of frames damaged: one in ten, or FAULT_RUN_DAMAGE (0.2 for one in five), shared
// out evenly between the kinds of a mix; or a share of its own.  `escaped`: the module and the
// monitor in the escaped API mode.
struct Damage {
  const char* name;
  std::vector<std::string> kinds;
  double own_share = 0;
  bool escaped = false;

  std::vector<std::string> args() const {
    const char* v = std::getenv("FAULT_RUN_DAMAGE");
    const double share = own_share > 0 ? own_share : v && std::atof(v) > 0 ? std::atof(v) : 0.1;
    std::vector<std::string> out;
    for (const std::string& kind : kinds) {
      out.push_back("--" + kind);
      out.push_back(std::to_string(share / static_cast<double>(kinds.size())));
    }
    if (escaped) out.push_back("--escaped");
    return out;
  }
};

void PrintTo(const Damage& d, std::ostream* os) {
  *os << d.name;
}

class DamagedLine : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedLine, EveryIntactSummationIsLoggedOnce) {
  rig::Rig r;
  std::vector<std::string> args{"--seed", "20261220"};
  const std::vector<std::string> damage = GetParam().args();
  args.insert(args.end(), damage.begin(), damage.end());
  if (GetParam().escaped) r.app_options = {"--escaped"};
  r.start(from_env("FAULT_RUN_TAPS", 4), args);
  // The suite runs a number of rounds; the long run (FAULT_RUN_SECONDS) runs for a time.
  const int seconds = from_env("FAULT_RUN_SECONDS", 0);
  const int max_rounds = from_env("FAULT_RUN_ROUNDS", 12);
  const Deadline end(seconds * 1000);
  int rounds = 0;
  while (seconds > 0 ? !end.passed() : rounds < max_rounds) {
    r.round(1500);
    if (::testing::Test::HasFatalFailure()) return;
    ++rounds;
    ASSERT_TRUE(r.tap->running()) << "stopped after " << rounds << " rounds\n" << r.tap->err();
  }
  // The last answers may still be on their way.
  r.line_quiet(600, 10000);
  r.tap->send("Q");
  ASSERT_TRUE(r.wait("Bye!\n", 10000)) << r.tap->unread();
  EXPECT_EQ(r.tap->wait_exit(10000), 0);

  const std::string log = read_file(r.sim_log);
  const int damaged = damaged_frames(log);
  const int frames = rig::count_text(log, " sim  ");
  const Readings sent = r.sent(), behind = r.behind(), taken = r.taken(), logged = r.logged();
  const Tally t = tally(sent, behind, taken, logged);
  std::cout << GetParam().name << ": " << rounds << " rounds, " << frames
            << " frames from the module, " << damaged << " damaged; " << rig::count_of(sent)
            << " summations sent intact, " << rig::count_of(logged) << " logged, " << t.lost
            << " lost, " << t.twice << " twice, " << t.wrong << " wrong; "
            << rig::count_text(log, "---- undetectable damage") << " undetectable windows, "
            << rig::count_of(behind) << " summations behind them\n";
  const std::string err = r.tap->err();
  const std::size_t counters = err.find("link dropped: ");
  EXPECT_NE(counters, std::string::npos) << err;
  if (counters != std::string::npos)
    std::cout << GetParam().name << ": "
              << err.substr(counters, err.find('\n', counters) - counters) << "\n";
  EXPECT_GT(damaged, frames / 20) << "the line hardly damaged anything";
  // Half of the answers get through a line that damages few, a quarter where half are cut.
  const double intact = GetParam().own_share > 0 ? 1 - GetParam().own_share : 1;
  EXPECT_GT(rig::count_of(sent), rounds * r.taps * intact / 2) << "too few answers came through";
  // A reading behind a window no receiver can tell from a frame is gone for any receiver; every
  // other one sent intact is logged once, and no reading is logged that was not sent.
  EXPECT_EQ(t.lost, 0) << rig::difference(sent, logged) << r.tap->err();
  EXPECT_EQ(t.twice, 0) << rig::difference(sent, logged);
  EXPECT_EQ(t.wrong, 0) << rig::difference(sent, logged) << r.tap->err();
  EXPECT_EQ(r.tap->err().find("Duplication"), std::string::npos) << r.tap->err();
  EXPECT_EQ(r.tap->output().find("RESET serial"), std::string::npos);
}

// A node that is no tap sends, after half of the taps' summation answers, a frame whose data is
// that answer as a whole frame with 999999 Wh in it: in a receive frame, intact or with its
// checksum wrong (or then an announcement of 0013A200DEADBEEF instead), or in frames of the
// module's other types.  The monitor takes no reading from inside any of them and pairs nothing.
struct Forgery {
  const char* name;
  const char* option;
  const char* note;  // what the simulator's frame log says of each
};

void PrintTo(const Forgery& f, std::ostream* os) {
  *os << f.name;
}

class ForgedFrames : public ::testing::TestWithParam<Forgery> {};

TEST_P(ForgedFrames, NoReadingOrPairingInsideAnotherNodesFrameIsTaken) {
  rig::Rig r;
  r.start(4, {"--seed", "20261221", GetParam().option, "0.5"});
  for (int round = 0; round < 6; ++round) r.round(1500);
  r.line_quiet(600, 10000);
  r.tap->send("Q");
  ASSERT_TRUE(r.wait("Bye!\n", 10000)) << r.tap->unread();
  EXPECT_EQ(r.tap->wait_exit(10000), 0);

  const std::string log = read_file(r.sim_log);
  const int forged = rig::count_text(log, GetParam().note);
  const std::string shown = r.tap->output();
  EXPECT_GT(forged, 3) << log;
  EXPECT_EQ(shown.find("999999"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("New Device"), std::string::npos) << shown;
  EXPECT_EQ(read_file(r.path("tap_list.txt")).find("DEADBEEF"), std::string::npos);
  if (std::string(GetParam().option) == "--forge") {
    // Each forgery shows as one receive frame of 35 data bytes: the whole inner frame.
    EXPECT_EQ(rig::count_text(shown, "mode   :23\n"), forged) << shown;
  }
  const Readings sent = r.sent(), logged = r.logged();
  EXPECT_EQ(sent, logged) << rig::difference(sent, logged) << r.tap->err() << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ForgedFrames,
    ::testing::Values(Forgery{"InAReceiveFrame", "--forge", "# forged reading\n"},
                      Forgery{"InsideADamagedFrame", "--forge-damaged", ", bad checksum\n"},
                      Forgery{"InOtherFrameTypes", "--forge-other", "# forged reading in another"}),
    [](const ::testing::TestParamInfo<Forgery>& i) { return std::string(i.param.name); });

// Every kind of damage, one frame in ten damaged in all, then each line-level kind alone at one
// in ten; all back to back, with no quiet after damage.
INSTANTIATE_TEST_SUITE_P(
    Faults, DamagedLine,
    ::testing::Values(Damage{"EveryKind", {"corrupt", "stray", "oversize", "bitflip", "truncate"}},
                      Damage{"StrayDelimiters", {"stray"}}, Damage{"BitFlips", {"bitflip"}},
                      Damage{"CutShort", {"truncate"}},
                      // Half the summation answers cut inside their value, the next frame at once.
                      Damage{"CutInsideTheValue", {"cut-value"}, 0.5},
                      Damage{"EveryKindEscaped",
                             {"corrupt", "stray", "oversize", "bitflip", "truncate"},
                             0,
                             true}),
    [](const ::testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

}  // namespace
