/*
 * Drives a simulated metering tap with times passed in by the test, so hours go by without
 * waiting. Requests built by req go to sim_tap_zcl, and the answers are compared as hex or decoded
 * with le. Asking one tap at a later time moves its meter on, so the order of calls on a tap
 * matters. Other tests sample the load profiles, check the announcement and start values, and
 * carry meters through a file.
 */
#include "sim/tap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "support/pty.h"

namespace {

// Rounds down to midnight UTC and adds twelve hours: 1700000000 is 80000 s past midnight, which
// gives 1699963200. Loads that follow the time of day, such as tv, need this fixed hour.
constexpr double kNoon = 1700000000.0 - std::fmod(1700000000.0, 86400) + 12 * 3600;

SimTap make(const char* load, double t = kNoon) {
  SimTap tap;
  SimAddr a{0x00, 0x13, 0xA2, 0x00, 0x40, 0xB1, 0x8D, 0x57};
  // A fatal ASSERT returns without a value, so it would not compile in a function that returns a
  // SimTap.
  EXPECT_TRUE(sim_tap_make(tap, a, "t", load, t));
  return tap;
}

SimBytes req(uint8_t seq, uint8_t attr_lo) {
  // Command 00 reads attributes, and the 16-bit id follows low byte first: attr_lo 01 asks for
  // 0x4001.
  return {0x00, seq, 0x00, attr_lo, 0x40};
}

uint64_t le(const SimBytes& b, std::size_t at, int n) {
  uint64_t v = 0;
  // Starts at the highest byte, so each shift makes room for the next lower one: 10 27 gives 0x27,
  // then 0x2710, which is 10000.
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

TEST(SimTap, AnswersTheFourReadingsWithTheExpectedHeaders) {
  struct Case {
    uint8_t seq, attr;
    SimBytes header;
    std::size_t value_len;
  } cases[] = {
      {0x11, 0x00, {0x18, 0x11, 0x01, 0x00, 0x40, 0x00, 0x39}, 4},
      {0x22, 0x01, {0x18, 0x22, 0x01, 0x01, 0x40, 0x00, 0x25}, 6},
      {0x33, 0x02, {0x18, 0x33, 0x01, 0x02, 0x40, 0x00, 0x23}, 4},
      {0x44, 0x03, {0x18, 0x44, 0x01, 0x03, 0x40, 0x00, 0x39}, 4},
  };
  SimTap tap = make("100");
  for (const Case& c : cases) {
    SimBytes r = sim_tap_zcl(tap, req(c.seq, c.attr), kNoon);
    // Three header bytes, two of id, one status and one type make 7, so the value starts at offset
    // 7 in these tests.
    ASSERT_EQ(r.size(), 7 + c.value_len) << int(c.seq);
    EXPECT_EQ(SimBytes(r.begin(), r.begin() + 7), c.header) << int(c.seq);
  }
  SimBytes p = sim_tap_zcl(tap, req(0x11, 0x00), kNoon);
  // 100.0 as a 32-bit float is 0x42C80000, sent low byte first.
  EXPECT_EQ(sim_hex(SimBytes(p.begin() + 7, p.end())), "00 00 C8 42") << "100 W";
}

TEST(SimTap, EnergyIntegratesPowerAndElapsedTimeCounts) {
  SimTap tap = make("60", kNoon);
  tap.energy_wh = 10000;
  SimBytes s0 = sim_tap_zcl(tap, req(0x22, 0x01), kNoon);
  EXPECT_EQ(le(s0, 7, 6), 10000u);
  SimBytes e0 = sim_tap_zcl(tap, req(0x33, 0x02), kNoon);
  SimBytes s1 = sim_tap_zcl(tap, req(0x22, 0x01), kNoon + 3600);
  EXPECT_EQ(le(s1, 7, 6), 10060u) << "60 W for an hour";
  SimBytes e1 = sim_tap_zcl(tap, req(0x33, 0x02), kNoon + 3600);
  // Compares two answers because the count at kNoon is not fixed here; only its growth of 3600 s
  // is.
  EXPECT_EQ(le(e1, 7, 4) - le(e0, 7, 4), 3600u);
  // A clock that steps back does not take energy away.
  SimBytes s2 = sim_tap_zcl(tap, req(0x22, 0x01), kNoon + 100);
  EXPECT_EQ(le(s2, 7, 6), 10060u);
}

TEST(SimTap, UnknownAttributesAndOtherCommands) {
  SimTap tap = make("5");
  // Asks for 0x4009 and 0x4000 together. The unknown id gets just its id and status 86, three
  // bytes without type or value, so the second record starts at byte 6.
  SimBytes r = sim_tap_zcl(tap, SimBytes{0x00, 0x55, 0x00, 0x09, 0x40, 0x00, 0x40}, kNoon);
  EXPECT_EQ(sim_hex(SimBytes(r.begin(), r.begin() + 6)), "18 55 01 09 40 86");
  EXPECT_EQ(sim_hex(SimBytes(r.begin() + 6, r.begin() + 10)), "00 40 00 39");
  EXPECT_TRUE(sim_tap_zcl(tap, SimBytes{0x00, 0x55, 0x02, 0x00, 0x40}, kNoon).empty())
      << "not a read";
  EXPECT_TRUE(sim_tap_zcl(tap, SimBytes{0x01, 0x55, 0x00, 0x00, 0x40}, kNoon).empty())
      << "cluster cmd";
  EXPECT_TRUE(sim_tap_zcl(tap, SimBytes{0x00}, kNoon).empty());
  // Manufacturer-specific frames carry a code before the sequence number.
  SimBytes m = sim_tap_zcl(tap, SimBytes{0x04, 0x5E, 0x10, 0x66, 0x00, 0x00, 0x40}, kNoon);
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(m[1], 0x66);
}

TEST(SimTap, LoadsBehaveLikeTheirAppliances) {
  auto sample = [](SimTap& tap, double from, double seconds) {
    std::vector<double> p;
    for (double t = from; t < from + seconds; t += 10) p.push_back(sim_tap_power(tap, t));
    return p;
  };
  SimTap fridge = make("fridge");
  std::vector<double> f = sample(fridge, kNoon, 2 * 3600);
  // Two hours in 10 s steps are 720 samples, so the count over 50 W divided by the size is the
  // share of time the fridge runs.
  double on =
      static_cast<double>(std::count_if(f.begin(), f.end(), [](double w) { return w > 50; }));
  EXPECT_GT(on / static_cast<double>(f.size()), 0.2);
  EXPECT_LT(on / static_cast<double>(f.size()), 0.5);
  EXPECT_LT(*std::min_element(f.begin(), f.end()), 5);

  SimTap tv = make("tv");
  EXPECT_GT(sim_tap_power(tv, kNoon + 8 * 3600), 50) << "20:00";
  EXPECT_LT(sim_tap_power(tv, kNoon - 2 * 3600), 1) << "10:00";

  SimTap kettle = make("kettle");
  std::vector<double> k = sample(kettle, kNoon, 3600);
  EXPECT_GT(*std::max_element(k.begin(), k.end()), 1500);
  // Counts exact zeros, so an idle kettle must draw precisely 0.0, not a small standby power, in
  // over half of the 360 samples.
  EXPECT_GT(std::count(k.begin(), k.end(), 0.0), static_cast<long>(k.size() / 2));

  double temp = sim_tap_temperature(kettle, kNoon);
  EXPECT_GT(temp, 10);
  EXPECT_LT(temp, 45);
  SimTap bad;
  EXPECT_FALSE(sim_tap_make(bad, fridge.ieee, "x", "toaster", kNoon));
  EXPECT_FALSE(sim_tap_make(bad, fridge.ieee, "x", "-5", kNoon));
}

TEST(SimTap, AnnouncementCarriesBothAddressesLeastSignificantFirst) {
  SimTap tap = make("1");
  tap.nwk = 0x1A2B;
  EXPECT_EQ(sim_hex(sim_tap_announce(tap, 7)), "07 2B 1A 57 8D B1 40 00 A2 13 00 8E");
}

TEST(SimTap, StartValuesGiveTheLoadsOwnMeanPower) {
  for (const char* load : {"fridge", "tv", "kettle", "250"}) {
    SimTap tap = make(load);
    const double mean = sim_tap_mean_power(tap, kNoon);
    const double elapsed = sim_tap_elapsed(tap, kNoon);
    EXPECT_GE(elapsed, 86400) << load;
    // Wh per second times 3600 is watts: 250 W over 86400 s would have to start at 6000 Wh.
    EXPECT_NEAR(tap.energy_wh / elapsed * 3600, mean, 1.0) << load;
  }
  // A count given by hand moves the start of metering to fit it.
  SimTap tap = make("100");
  sim_tap_set_energy(tap, 2400, kNoon);
  EXPECT_EQ(sim_tap_elapsed(tap, kNoon), 86400u) << "2.4 kWh at 100 W is a day";
}

TEST(SimTap, MetersSurviveAFileAndGoOnFromThere) {
  TempCwd dir;
  SimTap a = make("60"), b = make("100");
  // Taps from make share one address, and the file tells meters apart by address, so b needs its
  // own.
  b.ieee[7] = 0x58;
  a.energy_wh = 5000;
  std::vector<SimMeter> meters{sim_tap_meter(a, kNoon + 3600), sim_tap_meter(b, kNoon)};
  ASSERT_TRUE(sim_meters_write("meters", meters));
  EXPECT_FALSE(std::filesystem::exists("meters.part"));
  // Lines that do not read are skipped; a later line for the same tap wins.
  write_file("meters", read_file("meters") + "garbage\n0013A20040B18D58 -5 10\n" +
                           "0013A20040B18D58 777.5 4000000000\n");
  std::vector<SimMeter> back;
  ASSERT_TRUE(sim_meters_read("meters", back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_NEAR(back[0].energy_wh, 5060, 0.01) << "an hour at 60 W integrated before storing";
  EXPECT_EQ(back[1].energy_wh, 777.5);
  // Larger than 2147483647, so a signed 32-bit count could not hold it.
  EXPECT_EQ(back[1].elapsed, 4000000000u);

  SimTap again = make("60", kNoon + 90000);
  // The meter was stored at kNoon + 3600 and resumes a day later. That gap adds nothing: 60 s more
  // at 60 W turn 5060 Wh into 5061.
  sim_tap_restore(again, back[0], kNoon + 90000);
  SimBytes s = sim_tap_zcl(again, req(0x22, 0x01), kNoon + 90000 + 60);
  EXPECT_EQ(le(s, 7, 6), 5061u);
  EXPECT_EQ(sim_tap_elapsed(again, kNoon + 90000 + 60), back[0].elapsed + 60);
  EXPECT_FALSE(sim_meters_read("no such file", back));
}
