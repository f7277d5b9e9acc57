/*
 * Exercises opening the network for joining, reading the child places left and reading the
 * association state, against a scripted module. xbee_atnj sends NJ with the seconds. Of the values
 * tried, 0, 5 and 9 are followed by a closing NJ of 0, 10 and 30 start a watch on arriving frames
 * that ends with the same closing command, and 255 leaves joining open. A result of 0 stands both
 * for a failed command and for a watch without a device, so the tests also look at the frames sent
 * and at the log.
 */
#include "xbee/module/join.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "harness/deadline.h"
#include "support/memory_line.h"
#include "support/module_fixture.h"
#include "support/pty.h"
#include "xbee/compat.h"

namespace {

class JoinTest : public MemoryModuleTest {};

Bytes to_bytes(const XbeeAddress& a) {
  return Bytes(a.begin(), a.end());
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

Bytes io_sample() {
  Bytes d = {0x92};
  // Not the tap's address, so a watch that took this frame for a joining device would show in
  // ADR_DEST.
  d.insert(d.end(), {0x00, 0x13, 0xA2, 0x00, 0x11, 0x22, 0x33, 0x44});
  d.insert(d.end(), {0x12, 0x34, 0x01, 0x01, 0x00, 0x10, 0x00, 0x00, 0x10});
  return api_frame(d);
}

// A node identification frame from the tap, one-character identifier, router.
Bytes node_identification() {
  Bytes d = {0x95};
  // The tap's addresses stand twice, as the sender of the frame and as the node it names.
  d.insert(d.end(), kTapAddress.begin(), kTapAddress.end());
  d.insert(d.end(), kRemoteShort.begin(), kRemoteShort.end());
  d.push_back(0x02);
  d.insert(d.end(), kRemoteShort.begin(), kRemoteShort.end());
  d.insert(d.end(), kTapAddress.begin(), kTapAddress.end());
  // The identifier is a text closed by a zero byte, so the fields behind it move with its length.
  d.insert(d.end(), {' ', 0x00, 0xFF, 0xFE, 0x01, 0x01, 0xC1, 0x05, 0x10, 0x1E});
  return api_frame(d);
}

// Answers "NJ" with `seconds` OK and then plays `after`.
Script join_answer(uint8_t seconds, std::vector<Reply> after) {
  // `after` is captured by value because the script runs once this function has returned.
  return [seconds, after](const Bytes& f) -> std::optional<std::vector<Reply>> {
    // For nonzero `seconds` this matches the opening NJ only. The closing NJ of 0 gets the
    // ordinary answer, so `after` is not played a second time.
    if (frame_command(f) != "NJ" || frame_param(f) != Bytes{seconds}) return std::nullopt;
    std::vector<Reply> r = reply(coordinator_answer(f));
    r.insert(r.end(), after.begin(), after.end());
    return r;
  };
}

std::vector<Bytes> params(const std::vector<Bytes>& frames) {
  std::vector<Bytes> out;
  for (const Bytes& f : frames) out.push_back(frame_param(f));
  return out;
}

TEST_F(JoinTest, ShortJoinTimesOpenOnlyBetweenTwoCommands) {
  play();
  std::size_t frames = 0;
  for (uint8_t seconds : {uint8_t{0}, uint8_t{5}, uint8_t{9}}) {
    EXPECT_EQ(xbee_atnj(seconds), 1) << int(seconds);
    // Two frames even for 0 seconds, where the opening and the closing command are alike.
    frames += 2;
    ASSERT_TRUE(module->wait_frames(frames, 1000));
    std::vector<Bytes> all = sent();
    // sent() still holds the earlier turns, so this turn's pair is taken from the end.
    std::vector<Bytes> last(all.end() - 2, all.end());
    EXPECT_EQ(params(last), (std::vector<Bytes>{{seconds}, {0x00}})) << int(seconds);
  }
}

TEST_F(JoinTest, UnlimitedJoinWarnsAndStaysOpen) {
  play();
  CaptureFd err(2);
  int64_t t0 = module->now();
  EXPECT_EQ(xbee_atnj(255), -1);
  int64_t took = module->now() - t0;
  std::string log = err.finish();
  // The call pauses for over a second but runs no long watch.
  EXPECT_GE(took, 1100);
  EXPECT_LT(took, 3000);
  EXPECT_TRUE(contains(log, "CAUTION:ATNJ=(FF)")) << log;
  // A second frame would be the closing NJ, which must not come while joining is to stay open.
  EXPECT_FALSE(module->wait_frames(2, 200));
  EXPECT_EQ(params(sent()), std::vector<Bytes>{{0xFF}});
}

TEST_F(JoinTest, FailedJoinCommandLeavesJoiningAlone) {
  play([](const Bytes&) { return silence(); });
  CaptureFd err(2);
  EXPECT_EQ(xbee_atnj(30), 0);
  std::string log = err.finish();
  EXPECT_TRUE(contains(log, "ERROR:xbee_atnj(00)")) << log;
  // After a failed opening command there is nothing to close, so no second NJ follows.
  EXPECT_FALSE(module->wait_frames(2, 200));
}

// The watch lasts 10 to 11 s; frames other than node identification are read and dropped.
TEST_F(JoinTest, TimedWatchWithoutDeviceClosesJoining) {
  play(join_answer(10, reply(io_sample(), 300)));
  const XbeeAddress dest = ADR_DEST;
  int64_t t0 = module->now();
  EXPECT_EQ(xbee_atnj(10), 0);
  int64_t took = module->now() - t0;
  EXPECT_GE(took, 10000);
  EXPECT_LT(took, 12500);
  ASSERT_TRUE(module->wait_frames(2, 1000));
  EXPECT_EQ(params(sent()), (std::vector<Bytes>{{10}, {0x00}}));
  // The sample arrived during the watch but neither became the destination nor went into the
  // cache.
  EXPECT_EQ(ADR_DEST, dest);
  EXPECT_EQ(CACHE_COUNTER, 0);
}

TEST_F(JoinTest, TimedWatchEndsOnNodeIdentification) {
  // The sample comes first to show that the watch passes over it and ends on the 0x95 frame, whose
  // type is also the result.
  std::vector<Reply> after = {{io_sample(), 100}, {node_identification(), 300}};
  play(join_answer(30, after));
  int64_t t0 = module->now();
  EXPECT_EQ(xbee_atnj(30), 0x95);
  EXPECT_LT(module->now() - t0, 5000);
  ASSERT_TRUE(module->wait_frames(2, 1000));
  EXPECT_EQ(params(sent()), (std::vector<Bytes>{{30}, {0x00}}));
  // The device that joined becomes the destination for later commands, with FF FE as its short
  // address.
  EXPECT_EQ(to_bytes(ADR_DEST), kTapAddress);
  EXPECT_EQ(SADR_DEST, (std::array<uint8_t, 2>{0xFF, 0xFE}));
  EXPECT_EQ(CACHE_COUNTER, 0);
}

// A stop asked for on the link's line ends the watch at once, and joining is closed again.
TEST_F(JoinTest, StopEndsTheWatchAndClosesJoining) {
  play(join_answer(30, {}));
  // Set before the call, so the opening command has to succeed with the stop already pending; a
  // failed one would send no closing NJ.
  module->stop = true;
  EXPECT_EQ(xbee_atnj(30), 0);
  EXPECT_LT(module->now(), 1000);
  EXPECT_EQ(params(sent()), (std::vector<Bytes>{{30}, {0x00}}));
}

TEST_F(JoinTest, RemoteJoinTimeAppliesChanges) {
  play();
  const uint8_t network[] = {0x12, 0x34};
  xbee_short_address(network);
  EXPECT_EQ(xbee_ratnj(kTapAddress.data(), 60), -1);
  ASSERT_TRUE(module->wait_frames(2, 1000));
  std::vector<Bytes> f = sent();
  EXPECT_EQ(frame_type(f[0]), 0x17);
  EXPECT_EQ(frame_dest(f[0]), kTapAddress);
  EXPECT_EQ(frame_dest_short(f[0]), Bytes({0xFF, 0xFE}));
  EXPECT_EQ(frame_param(f[0]), Bytes{60});
  // AC is a local command, type 0x08, and goes to the own module, while NJ went to the remote one.
  EXPECT_EQ(frame_type(f[1]), 0x08);
  EXPECT_EQ(frame_command(f[1]), "AC");
}

TEST_F(JoinTest, FewChildrenAreCautioned) {
  // The script reads this at each query, so one play() serves all cases while the loop changes the
  // number.
  std::atomic<int> children{0};
  play([&children](const Bytes& f) -> std::optional<std::vector<Reply>> {
    uint8_t n = static_cast<uint8_t>(children.load());
    if (frame_type(f) == 0x08 && frame_command(f) == "NC")
      return reply(at_response(frame_id(f), "NC", 0, {n}));
    if (frame_type(f) == 0x17 && frame_command(f) == "NC") return reply(remote_answer(f, 0, {n}));
    return std::nullopt;
  });
  struct Case {
    int children;
    bool many;
    bool no_more;
  };
  // The number is the places left: 3 draws no caution, 2 draws the first, and 0 draws both.
  const Case cases[] = {{0, true, true}, {2, true, false}, {3, false, false}};
  for (const Case& c : cases) {
    children = c.children;
    CaptureFd err(2);
    EXPECT_EQ(xbee_atnc(), c.children);
    std::string log = err.finish();
    EXPECT_EQ(contains(log, "CAUTION:Many Children"), c.many) << c.children << log;
    EXPECT_EQ(contains(log, "CAUTION:Cannot Join More(00)"), c.no_more) << c.children << log;
  }

  // A remote module is never told it cannot take more.
  children = 0;
  CaptureFd err(2);
  EXPECT_EQ(xbee_ratnc(kTapAddress.data()), 0);
  std::string log = err.finish();
  EXPECT_TRUE(contains(log, "CAUTION:Many Children(00)")) << log;
  EXPECT_FALSE(contains(log, "Cannot Join More")) << log;
  EXPECT_EQ(frame_dest(sent().back()), kTapAddress);
}

TEST_F(JoinTest, AssociationIndication) {
  std::atomic<bool> answer{true};
  play([&answer](const Bytes&) -> std::optional<std::vector<Reply>> {
    // Switches the same script from ordinary answers to silence, which is the difference between 0
    // and -1 below.
    if (answer) return std::nullopt;
    return silence();
  });
  EXPECT_EQ(xbee_atai(), 0);
  answer = false;
  EXPECT_EQ(xbee_atai(), -1);
}

}  // namespace
