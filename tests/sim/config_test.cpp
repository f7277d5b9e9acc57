// The simulator's options, one by one and from a file, with their errors.
#include "sim/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(SimConfig, OptionsAndTheirErrors) {
  SimConfig c;
  std::string err;
  EXPECT_TRUE(sim_config_set(c, "tap", "0013A20040B18D57:desk:60:1234", err)) << err;
  EXPECT_TRUE(sim_config_set(c, "join-tap", "0013A20040D4E5F6:lamp:kettle@12.5", err)) << err;
  ASSERT_EQ(c.taps.size(), 2u);
  EXPECT_EQ(c.taps[0].name, "desk");
  EXPECT_EQ(c.taps[0].energy, 1234);
  EXPECT_LT(c.taps[0].join_at, 0);
  EXPECT_EQ(c.taps[1].join_at, 12.5);
  EXPECT_TRUE(sim_config_set(c, "delay", "0.25:300", err));
  EXPECT_EQ(c.faults.delay, 0.25);
  EXPECT_EQ(c.faults.delay_ms, 300);
  EXPECT_TRUE(sim_config_set(c, "role", "23", err));
  EXPECT_EQ(c.vr, 0x23A7);
  EXPECT_TRUE(sim_config_set(c, "reply-delay", "30", err));
  EXPECT_EQ(c.reply_min_ms, 30);
  EXPECT_EQ(c.reply_max_ms, 30);

  struct Bad {
    const char* name;
    const char* value;
  } bad[] = {
      {"drop", "1.5"},
      {"drop", "x"},
      {"tap", "0013A20040B18D57:a:toaster"},
      {"tap", "00:a"},
      {"tap", "0013A20040B18D57@3"},
      {"tap", "0013A20040B18D57"},
      {"vr", "12345"},
      {"reply-delay", "50:10"},
      {"nosuch", "1"},
      {"unplug", "-1"},
      {"remote", "nothex"},
  };
  for (const Bad& b : bad) {
    err.clear();
    EXPECT_FALSE(sim_config_set(c, b.name, b.value, err)) << b.name << " " << b.value;
    EXPECT_FALSE(err.empty()) << b.name;
  }
}

TEST(SimConfig, FileOfOptions) {
  std::string path = ::testing::TempDir() + "sim_config_test.conf";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("# taps\n\ntap 0013A20040B18D57:desk:60\r\ndrop = 0.1\nfault-all\n", f);
  std::fclose(f);
  SimConfig c;
  std::string err;
  ASSERT_TRUE(sim_config_file(c, path, err)) << err;
  EXPECT_EQ(c.taps.size(), 1u);
  EXPECT_EQ(c.faults.drop, 0.1);
  EXPECT_TRUE(c.faults.all);

  f = std::fopen(path.c_str(), "w");
  std::fputs("tap 0013A20040B18D57\nbogus 1\n", f);
  std::fclose(f);
  SimConfig d;
  EXPECT_FALSE(sim_config_file(d, path, err));
  EXPECT_NE(err.find(":2:"), std::string::npos) << err;
  EXPECT_FALSE(sim_config_file(d, path + ".missing", err));
  std::remove(path.c_str());
}
