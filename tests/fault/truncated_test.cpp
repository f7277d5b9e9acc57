// Summation replies cut short on the line and followed at once by the next frame: the cut ones
// are never logged, and the intact frames behind each are taken whole.  The module is played here,
// so every value sent is known.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "harness/names.h"
#include "harness/rig.h"
#include "support/process.h"
#include "support/pty.h"

namespace {

constexpr int kRounds = 10;

// The tap's Read Attributes Response to a summation request, as an explicit receive frame.
Bytes summation_reply(const Bytes& tap, uint64_t wh) {
  Bytes d{0x91};
  d.insert(d.end(), tap.begin(), tap.end());
  d.insert(d.end(), {0x12, 0x34, 0x14, 0x14, 0xFD, 0x0C, 0x01, 0x04, 0x01, 0x18, 0x22, 0x01, 0x01,
                     0x40, 0x00, 0x25});
  for (int i = 0; i < 6; ++i) d.push_back(static_cast<uint8_t>(wh >> (8 * i)));
  return api_frame(d);
}

// Plays the coordinator and the taps: every third summation reply is cut at a random byte, with
// no quiet after it.  Values grow by one per reply, so each names one reply.
struct Line {
  std::mutex mu;
  std::mt19937 rng{20261220};
  uint64_t next_wh = 50000;
  int cut = 0;
  int whole = 0;                                        // summation replies sent whole
  std::map<std::string, std::vector<uint64_t>> intact;  // log name -> values sent whole

  std::vector<Reply> answer(const Bytes& f) {
    if (frame_type(f) == 0x08) {
      Bytes a = coordinator_answer(f);
      if (a.empty()) return {};
      return {{a, 0}};
    }
    // 0x11 to a tap: the transmit status, then, for a summation request, the reply.
    if (frame_type(f) != 0x11 || f.size() < 29) return {};
    Bytes status = api_frame({0x8B, frame_id(f), 0x12, 0x34, 0x00, 0x00, 0x01});
    Bytes tap(f.begin() + 5, f.begin() + 13);
    if (f[24] != 0x22) return {{status, 0}};
    std::lock_guard<std::mutex> lock(mu);
    Bytes reply = summation_reply(tap, next_wh);
    if (++cut % 3 == 0) {
      reply.resize(std::uniform_int_distribution<std::size_t>(1, reply.size() - 1)(rng));
      ++next_wh;
      return {{status, 0}, {reply, 20}};
    }
    Address a{};
    std::copy(tap.begin(), tap.end(), a.begin());
    intact[tap_log_of(a)].push_back(next_wh++);
    ++whole;
    return {{status, 0}, {reply, 20}};
  }
};

std::vector<uint64_t> logged_values(const std::string& path) {
  std::vector<uint64_t> v;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, ',');) f.push_back(part);
    if (f.size() == 5) v.push_back(std::stoull(f[3]));
  }
  return v;
}

TEST(TruncatedReplies, AreDroppedAndTheNextReplyIsTaken) {
  TempCwd dir;
  lay_out_workdir(dir.path(), "Notice.");
  write_file(dir.path() + "/tap_list.txt", listed_text(numbered_tap(kScriptedTaps, 1)) + " one\n" +
                                               listed_text(numbered_tap(kScriptedTaps, 2)) +
                                               " two\n");
  PtyPair pty;
  Line line;
  FakeModule module(pty, [&line](const Bytes& f) { return line.answer(f); });
  ProcessOptions o;
  o.cwd = dir.path();
  o.capture_stderr = true;
  // Values that rise by one a reply, rounds apart by a fraction of a second, stand for a load far
  // beyond a plug's: the most power is set out of their way.
  Process p({kProgramPath, "--max-power", "1000", pty.slave_name}, o);
  ASSERT_TRUE(p.wait_for("Notice.", 10000)) << p.output();
  p.send("y");
  ASSERT_TRUE(p.wait_for("Started XBee 00\n", 30000)) << p.output() << p.err();
  // The first pass asks both taps at once; a round begun before both answers are in would take
  // a late one for its own and refuse its own as a duplicate.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(p.wait_for("PowSum=", 5000)) << p.output();

  for (int round = 0; round < kRounds;) {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    // A minute tick between a request and its reply would refuse the tick's own reply: the
    // round waits until the minute has turned.
    if (t.tm_sec < 1 || t.tm_sec > 57) {
      p.pump(t.tm_sec < 1 ? 1000 : (61 - t.tm_sec) * 1000);
      continue;
    }
    const auto answered = [&line] {
      std::lock_guard<std::mutex> lock(line.mu);
      return std::pair{line.cut, line.whole};
    };
    const auto [asked, whole] = answered();
    p.send("f");
    ASSERT_TRUE(p.wait_for("Reset Flags for", 5000)) << p.unread();
    p.send("s");
    ASSERT_TRUE(p.wait_for("Get PowSum for", 5000)) << p.unread();
    // Two replies, one of them perhaps cut.  Every whole one is shown before the next round
    // resets the flags: a late one would be taken for the next round's and refuse that one.
    ASSERT_TRUE(p.wait_until([&] { return answered().first >= asked + 2; }, 5000)) << p.unread();
    for (int i = whole; i < answered().second; ++i)
      ASSERT_TRUE(p.wait_for("PowSum=", 5000)) << p.unread();
    ++round;
  }
  // The last reply may still be on its way to the log.
  const DirWatch watch(dir.path());
  p.wait_until(
      [&] {
        watch.drain();
        std::lock_guard<std::mutex> lock(line.mu);
        for (const auto& [name, values] : line.intact)
          if (logged_values(dir.path() + "/" + name) != values) return false;
        return true;
      },
      5000, watch.fd());
  p.send("Q");
  ASSERT_TRUE(p.wait_for("Bye!\n", 10000)) << p.unread();
  EXPECT_EQ(p.wait_exit(10000), 0);
  module.stop();

  int cut;
  {
    std::lock_guard<std::mutex> lock(line.mu);
    cut = line.cut / 3;
  }
  EXPECT_GT(cut, 3);
  for (const auto& [name, values] : line.intact) {
    EXPECT_EQ(logged_values(dir.path() + "/" + name), values) << name << "\n" << p.err();
  }
  EXPECT_EQ(p.err().find("Duplication"), std::string::npos) << p.err();
}

}  // namespace
