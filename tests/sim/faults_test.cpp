#include "sim/faults.h"

#include <gtest/gtest.h>

namespace {

SimOut reply(bool radio = true) {
  SimOut o;
  o.at_ms = 100;
  o.data = {0x91, 0x00, 0x13, 0xA2, 0x00, 0x40, 0xB1, 0x8D, 0x57, 0x10, 0x64,
            0x14, 0x14, 0xFD, 0x0C, 0x01, 0x04, 0x01, 0x18, 0x22, 0x01, 0x01,
            0x40, 0x00, 0x25, 0x10, 0x27, 0x00, 0x00, 0x00, 0x00};
  o.radio = radio;
  o.record = "SUM 0013A20040B18D57 10000";
  return o;
}

std::vector<SimWire> apply(const SimFaults& f, const SimOut& o, uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  std::vector<SimWire> w;
  sim_faults_apply(f, rng, o, w);
  return w;
}

std::vector<SimParsed> parse(const SimBytes& b) {
  SimParser p;
  std::vector<SimParsed> out;
  sim_parse(p, b, out);
  sim_parse_flush(p, out);
  return out;
}

}  // namespace

TEST(SimFaults, EachFaultAtCertainty) {
  SimOut o = reply();
  SimBytes intact = sim_frame(o.data);
  {
    std::vector<SimWire> w = apply({}, o);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].bytes, intact);
    EXPECT_EQ(w[0].record, o.record);
    EXPECT_FALSE(w[0].damaged);
  }
  {
    SimFaults f;
    f.drop = 1;
    std::vector<SimWire> w = apply(f, o);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].bytes.empty());
    EXPECT_TRUE(w[0].record.empty()) << "a dropped answer is no record";
  }
  {
    SimFaults f;
    f.corrupt = 1;
    std::vector<SimWire> w = apply(f, o);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].damaged);
    EXPECT_TRUE(w[0].record.empty());
    EXPECT_EQ(parse(w[0].bytes).at(0).kind, SimItem::bad_checksum);
  }
  {
    SimFaults f;
    f.duplicate = 1;
    f.delay = 1;
    f.delay_ms = 900;
    std::vector<SimWire> w = apply(f, o);
    ASSERT_EQ(w.size(), 2u);
    for (const SimWire& x : w) {
      EXPECT_EQ(x.bytes, intact);
      EXPECT_EQ(x.at_ms, 1000);
      EXPECT_EQ(x.record, o.record);
    }
  }
  {
    SimFaults f;
    f.stray = 1;
    f.oversize = 1;
    std::vector<SimWire> w = apply(f, o);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_TRUE(w[0].damaged);
    for (uint8_t b : w[0].bytes) EXPECT_NE(b, 0x7E) << "a stray delimiter could swallow frames";
    std::vector<SimParsed> big = parse(w[1].bytes);
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0].kind, SimItem::frame);
    EXPECT_GT(big[0].data.size(), 124u);
    EXPECT_EQ(w[2].bytes, intact);
    EXPECT_FALSE(w[2].damaged);
  }
}

TEST(SimFaults, ModuleAnswersSpareUnlessAllAndSeedReplays) {
  SimFaults f;
  f.drop = 1;
  EXPECT_EQ(apply(f, reply(false)).at(0).bytes, sim_frame(reply(false).data));
  f.all = true;
  EXPECT_TRUE(apply(f, reply(false)).at(0).bytes.empty());

  SimFaults half;
  half.drop = half.corrupt = half.duplicate = 0.5;
  auto run = [&](uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<SimWire> w;
    for (int i = 0; i < 50; ++i) sim_faults_apply(half, rng, reply(), w);
    std::string s;
    for (const SimWire& x : w) s += sim_hex(x.bytes) + x.note + ";";
    return s;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}
