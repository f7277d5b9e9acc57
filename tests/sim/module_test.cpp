/*
 * Drives a simulated radio module through its frame handler and its timer tick, and checks the
 * frames it puts out. Each test starts from a module holding one joined tap and one that is still
 * waiting to join; requests go in as raw frame data, and the answers come back with a due time in
 * milliseconds, a radio flag and an optional record text. Two clocks run side by side: a
 * millisecond counter for the module and wall-clock seconds for the taps. Commands change the
 * module's state, so their order within a test matters.
 */
#include "sim/module.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const SimAddr kSelf{0x00, 0x13, 0xA2, 0x00, 0x40, 0xB4, 0xA3, 0xC1};
const SimAddr kTap{0x00, 0x13, 0xA2, 0x00, 0x40, 0xB1, 0x8D, 0x57};
const SimAddr kNewTap{0x00, 0x13, 0xA2, 0x00, 0x40, 0xD4, 0xE5, 0xF6};
constexpr double kT = 1700000000;

struct ModuleTest : ::testing::Test {
  SimModule m;
  std::vector<SimOut> out;
  int64_t now = 10000;

  void SetUp() override {
    sim_module_init(m, kSelf, 0x21A7, 0x00, 42);
    SimTap tap;
    sim_tap_make(tap, kTap, "fridge", "80", kT);
    m.taps.push_back(tap);
    SimTap joining;
    sim_tap_make(joining, kNewTap, "lamp", "40", kT);
    joining.joined = false;
    // Due to power on five seconds after kT, which the joining test counts on.
    joining.power_on = kT + 5;
    m.taps.push_back(joining);
  }

  std::vector<SimOut> send(const SimBytes& data, double t = kT) {
    out.clear();
    sim_module_frame(m, data, now, t, out);
    return out;
  }

  // The answer to a local AT command "cmd" with frame id `id` and parameter bytes.
  std::vector<SimOut> at(uint8_t id, const char* cmd, SimBytes param = {}) {
    SimBytes d{0x08, id, static_cast<uint8_t>(cmd[0]), static_cast<uint8_t>(cmd[1])};
    d.insert(d.end(), param.begin(), param.end());
    return send(d);
  }

  SimBytes zcl(uint8_t id, const SimAddr& to, uint8_t seq, uint8_t attr) {
    // Explicit addressing frame: unknown 16-bit address FFFE, endpoints 14 and 14, cluster FD0C,
    // profile 0104, radius and options 0. The payload is a ZCL read request: frame control 00, the
    // sequence number, command 00, and the attribute id low byte first, so attr 0x01 asks for
    // 0x4001.
    SimBytes d{0x11, id};
    d.insert(d.end(), to.begin(), to.end());
    SimBytes rest{0xFF, 0xFE, 0x14, 0x14, 0xFD, 0x0C, 0x01, 0x04,
                  0x00, 0x00, 0x00, seq,  0x00, attr, 0x40};
    d.insert(d.end(), rest.begin(), rest.end());
    return d;
  }
};

}  // namespace

TEST_F(ModuleTest, AnswersEveryLocalCommandWithItsFrameId) {
  // Rows run in order on one module, so a query sees what an earlier row set: AP 01 is stored,
  // then read back as 01. Status 3 refuses a value, 2 an unknown command. Short values come back
  // padded: DL 12 34 reads as 00 00 12 34.
  struct Case {
    const char* cmd;
    SimBytes param;
    uint8_t status;
    const char* value;
  } cases[] = {
      {"VR", {}, 0, "21 A7"},
      {"SH", {}, 0, "00 13 A2 00"},
      {"SL", {}, 0, "40 B4 A3 C1"},
      {"AI", {}, 0, "00"},
      {"AP", {0x01}, 0, ""},
      {"AP", {}, 0, "01"},
      {"AP", {0x05}, 3, ""},
      {"P0", {0x05}, 0, ""},
      {"NJ", {0xFF}, 0, ""},
      {"NJ", {}, 0, "FF"},
      {"AO", {0x01}, 0, ""},
      {"ZS", {0x02}, 0, ""},
      {"WR", {}, 0, ""},
      {"AC", {}, 0, ""},
      {"NC", {}, 0, "09"},
      {"OP", {}, 0, "00 00 00 00 B4 A3 C1 01"},
      {"OI", {}, 0, "A3 C1"},
      {"EE", {}, 0, "00"},
      {"KY", {0x41, 0x42}, 0, ""},
      {"NK", {0x00}, 0, ""},
      {"CB", {0x01}, 0, ""},
      {"CB", {0x03}, 3, ""},
      {"DH", {0x00, 0x13, 0xA2, 0x00}, 0, ""},
      {"DH", {}, 0, "00 13 A2 00"},
      {"DL", {0x12, 0x34}, 0, ""},
      {"DL", {}, 0, "00 00 12 34"},
      {"SP", {0x0A, 0xF0}, 0, ""},
      {"SP", {}, 0, "0A F0"},
      {"DD", {}, 0, "00 03 00 00"},
      {"SH", {0x01}, 3, ""},
      {"ZZ", {}, 2, ""},
  };
  uint8_t id = 1;
  for (const Case& c : cases) {
    std::vector<SimOut> r = at(id, c.cmd, c.param);
    std::string name = std::string(c.cmd) + " " + sim_hex(c.param);
    ASSERT_EQ(r.size(), 1u) << name;
    const SimBytes& d = r[0].data;
    ASSERT_GE(d.size(), 5u) << name;
    EXPECT_EQ(d[0], 0x88) << name;
    EXPECT_EQ(d[1], id) << name;
    EXPECT_EQ(d[2], c.cmd[0]);
    EXPECT_EQ(d[3], c.cmd[1]);
    EXPECT_EQ(d[4], c.status) << name;
    EXPECT_EQ(sim_hex(SimBytes(d.begin() + 5, d.end())), c.value) << name;
    EXPECT_FALSE(r[0].radio);
    EXPECT_LE(r[0].at_ms - now, 10) << name;
    ++id;
  }
  EXPECT_TRUE(at(0, "AO", {0x01}).empty()) << "frame id 0 asks for no answer";
}

TEST_F(ModuleTest, SoftwareResetAnswersThenReportsAndFallsBackToStoredSettings) {
  m.restart_ms = 700;
  at(1, "AO", {0x01});
  // WR stores AO 01 but comes before ZS 02, so after the reset AO still reads 01 and ZS is back at
  // 00.
  at(2, "WR");
  at(3, "ZS", {0x02});  // not stored
  std::vector<SimOut> r = at(4, "FR");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(sim_hex(r[0].data), "88 04 46 52 00");
  EXPECT_EQ(sim_hex(r[1].data), "8A 06");
  EXPECT_GE(r[1].at_ms - now, 700);
  EXPECT_EQ(sim_hex(at(5, "AO")[0].data), "88 05 41 4F 00 01");
  EXPECT_EQ(sim_hex(at(6, "ZS")[0].data), "88 06 5A 53 00 00");
}

TEST_F(ModuleTest, VersionQueriesLeftUnansweredAndAnotherRole) {
  // Counts the VR queries to ignore: the first two get nothing, the third is answered.
  m.vr_silent = 2;
  EXPECT_TRUE(at(1, "VR").empty());
  EXPECT_TRUE(at(2, "VR").empty());
  EXPECT_EQ(sim_hex(at(3, "VR")[0].data), "88 03 56 52 00 21 A7");
  SimModule router;
  sim_module_init(router, kSelf, 0x2270, 0, 1);
  std::vector<SimOut> r;
  sim_module_frame(router, SimBytes{0x08, 9, 'V', 'R'}, 0, kT, r);
  EXPECT_EQ(sim_hex(r.at(0).data), "88 09 56 52 00 22 70");
}

TEST_F(ModuleTest, TapAnswersAReadRequestAfterItsTransmitStatus) {
  at(1, "AO", {0x01});
  std::vector<SimOut> r = send(zcl(0x21, kTap, 0x11, 0x00));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].data[0], 0x8B);
  EXPECT_EQ(r[0].data[1], 0x21);
  EXPECT_EQ(r[0].data[5], 0x00) << "delivered";
  const SimBytes& a = r[1].data;
  // 18 fixed bytes of the 0x91 frame, 7 for the ZCL header, attribute id, status and type, and 4
  // for the value.
  ASSERT_EQ(a.size(), 18u + 7 + 4);
  SimBytes expect_head{0x91};
  expect_head.insert(expect_head.end(), kTap.begin(), kTap.end());
  EXPECT_EQ(SimBytes(a.begin(), a.begin() + 9), expect_head);
  // Starts at 11 to skip the tap's 16-bit address at 9 and 10. Type 39 is a single-precision float
  // sent low byte first: 00 00 A0 42 is 0x42A00000, which is 80.0.
  EXPECT_EQ(sim_hex(SimBytes(a.begin() + 11, a.end())),
            "14 14 FD 0C 01 04 01 18 11 01 00 40 00 39 00 00 A0 42")
      << "80 W";
  EXPECT_GE(r[1].at_ms - now, m.reply_min_ms);
  EXPECT_LE(r[1].at_ms - now, m.reply_max_ms);
  EXPECT_TRUE(r[1].radio);
  EXPECT_TRUE(r[1].record.empty());

  std::vector<SimOut> s = send(zcl(0x22, kTap, 0x22, 0x01));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].record.rfind("SUM 0013A20040B18D57 ", 0), 0u) << s[1].record;

  // Without explicit addressing the answer comes as a plain receive packet.
  at(2, "AO", {0x00});
  std::vector<SimOut> p = send(zcl(0x23, kTap, 0x11, 0x00));
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].data[0], 0x90);
}

TEST_F(ModuleTest, RequestsThatReachNoTap) {
  at(1, "AO", {0x01});
  std::vector<SimOut> r = send(zcl(0x30, kNewTap, 0x11, 0x00));  // not joined yet
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].data[0], 0x8B);
  EXPECT_NE(r[0].data[5], 0x00);
  EXPECT_EQ(send(zcl(0x00, kNewTap, 0x11, 0x00)).size(), 0u) << "id 0: no status either";
  std::vector<SimOut> n = send(zcl(0x00, kTap, 0x11, 0x00));
  ASSERT_EQ(n.size(), 1u) << "id 0: the tap answers, the module reports nothing";
  EXPECT_EQ(n[0].data[0], 0x91);

  // A remote AT command to a tap: the tap is joined, yet the module answers with status 04 at
  // offset 14, after type, id, addresses and command letters.
  SimBytes rat{0x17, 0x31};
  rat.insert(rat.end(), kTap.begin(), kTap.end());
  rat.insert(rat.end(), {0xFF, 0xFE, 0x02, 'D', '1'});
  std::vector<SimOut> ra = send(rat);
  ASSERT_EQ(ra.size(), 1u);
  EXPECT_EQ(ra[0].data[0], 0x97);
  EXPECT_EQ(ra[0].data[1], 0x31);
  EXPECT_EQ(ra[0].data[14], 0x04) << "transmission failure";
  EXPECT_TRUE(send({0x08, 0x01}).empty()) << "too short to answer";
  EXPECT_TRUE(send({0x11, 0x01, 0x00}).empty());
}

TEST_F(ModuleTest, WaitingTapJoinsAndAnnouncesOnlyWhileJoiningIsPermitted) {
  at(1, "AO", {0x01});
  std::vector<SimOut> r;
  sim_module_tick(m, now, kT + 10, r);
  EXPECT_TRUE(r.empty()) << "joining closed";
  EXPECT_EQ(sim_module_next_ms(m, now, kT + 10), -1);

  at(2, "NJ", {0xFF});
  EXPECT_EQ(sim_module_next_ms(m, now, kT + 1), 4000) << "powers on at +5 s";
  sim_module_tick(m, now, kT + 1, r);
  EXPECT_TRUE(r.empty()) << "not powered on yet";
  sim_module_tick(m, now, kT + 6, r);
  ASSERT_EQ(r.size(), 1u);
  const SimBytes& a = r[0].data;
  EXPECT_EQ(a[0], 0x91);
  EXPECT_EQ(SimBytes(a.begin() + 1, a.begin() + 9), SimBytes(kNewTap.begin(), kNewTap.end()));
  // Endpoints 0, cluster 0013 and profile 0000 mark a device announcement, and option 02 a
  // broadcast. Its 12 bytes are a sequence number, the 16-bit address, the 64-bit address and a
  // capability byte: 1+2+8+1.
  EXPECT_EQ(sim_hex(SimBytes(a.begin() + 11, a.begin() + 18)), "00 00 00 13 00 00 02");
  EXPECT_EQ(a.size(), 18u + 12);
  r.clear();
  sim_module_tick(m, now, kT + 7, r);
  EXPECT_TRUE(r.empty()) << "announces once";
  EXPECT_EQ(send(zcl(0x40, kNewTap, 0x11, 0x00)).size(), 2u) << "now answers";

  // A timed window closes by itself.
  SimTap late;
  sim_tap_make(late, SimAddr{0, 0x13, 0xA2, 0, 1, 2, 3, 4}, "late", "1", kT);
  late.joined = false;
  m.taps.push_back(late);
  // NJ counts in seconds on the module's millisecond clock: 02 lasts until now + 2000, so moving
  // now by 2500 closes the window before the tick.
  at(3, "NJ", {0x02});
  now += 2500;
  r.clear();
  sim_module_tick(m, now, kT + 9, r);
  EXPECT_TRUE(r.empty());
}

TEST_F(ModuleTest, FramesToARemoteModuleGoToItAndGetOneTransmitStatus) {
  const SimAddr remote{0x00, 0x13, 0xA2, 0x00, 0x11, 0x22, 0x33, 0x44};
  std::string err;
  ASSERT_TRUE(sim_remote_add(m.remotes, remote.data(), "", err)) << err;
  SimBytes rat{0x17, 0x51};
  rat.insert(rat.end(), remote.begin(), remote.end());
  for (int b : {0xFF, 0xFE, 0x02, 0x56, 0x52}) rat.push_back(static_cast<uint8_t>(b));
  std::vector<SimOut> r = send(rat);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].data[0], 0x97);
  EXPECT_EQ(r[0].data[1], 0x51);
  EXPECT_EQ(r[0].data[14], 0x00);

  SimBytes tx{0x10, 0x52};
  tx.insert(tx.end(), remote.begin(), remote.end());
  for (int b : {0xFF, 0xFE, 0x00, 0x00, 0x68, 0x69}) tx.push_back(static_cast<uint8_t>(b));
  std::vector<SimOut> t = send(tx);
  ASSERT_EQ(t.size(), 1u) << "one transmit status, not two";
  EXPECT_EQ(t[0].data[0], 0x8B);
  EXPECT_EQ(t[0].data[1], 0x52);
  // The transmit request has 14 bytes before its payload, so 68 69 is what reaches the remote's
  // serial side.
  EXPECT_EQ(sim_remote_serial(m.remotes, remote.data()), (std::vector<uint8_t>{'h', 'i'}));

  // A remote module is no tap: the ZCL request gets its transmit status but no ZCL answer.
  std::vector<SimOut> z = send(zcl(0x53, remote, 0x11, 0x00));
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(z[0].data[0], 0x8B);
}
